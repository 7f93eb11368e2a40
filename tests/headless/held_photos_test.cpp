// Photos waiting for review outlive the app: their frames stay on disk,
// sealed, until the user decides, and a killed app finds them again.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <regex>

#include "tests/headless/headless_fixture.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

class HeldPhotos : public Headless {
 protected:
  HeldPhotos() : Headless({Start::Stage::kPaired, "manual"}) {}

  fs::path spool() const { return dataDir() / "waiting-photos"; }

  std::vector<fs::path> spooled() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(spool())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // Every regular file under the data folder and the destination folder
  // that holds `bytes` anywhere.
  std::vector<std::string> filesHolding(const std::string& bytes) const {
    std::vector<std::string> holding;
    for (const fs::path& folder : {dataDir(), destination_}) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        if (testsupport::readFile(entry.path()).find(bytes) != std::string::npos) {
          holding.push_back(entry.path().string());
        }
      }
    }
    return holding;
  }

  // How many photos the notifications so far say are waiting: a burst is
  // summed up in one notification per phone.
  static int photosToldWaiting(const std::string& record) {
    static const std::regex one(R"(\|Photo from Test Phone is waiting for your review\|)");
    static const std::regex many(R"(\|(\d+) photos from Test Phone are waiting for your review\|)");
    int photos = 0;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, one)) {
        ++photos;
      } else if (std::regex_search(line, match, many)) {
        photos += std::stoi(match[1]);
      }
    }
    return photos;
  }

  std::vector<std::string> pendingIDs() {
    std::vector<std::string> ids;
    const boost::json::value listed = callOk("ListPendingPhotos");
    for (const auto& photo : listed.as_array()) {
      ids.emplace_back(photo.at("id").as_string());
    }
    return ids;
  }
};

std::string modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
  return text;
}

TEST_F(HeldPhotos, WaitingPhotosOutliveAKilledAppUntilTheUserDecides) {
  // Three photos of noise, each with a stretch to look for on disk.
  std::mt19937 noise(18);
  std::vector<std::string> photos;
  std::vector<std::string> paths;
  fs::create_directories(home_ / "camera");
  for (int i = 1; i <= 3; ++i) {
    std::string photo(200'000, '\0');
    for (char& byte : photo) byte = static_cast<char>(noise());
    const fs::path path = home_ / "camera" / ("IMG_000" + std::to_string(i) + ".jpg");
    testsupport::writeFile(path, photo);
    photos.push_back(photo);
    paths.push_back(path.string());
  }
  const auto stretchOf = [&](int i) { return photos[i].substr(100'000, 64); };
  const fs::path sent = home_ / "sent";
  fs::create_directories(sent);
  std::vector<std::string> sendArgs{"--window",         "3", "--timeout", "90", "--keep-frames",
                                    sent.string() + "/"};
  sendArgs.insert(sendArgs.end(), paths.begin(), paths.end());
  auto phone = phoneSendInBackground(phone_, sendArgs);

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto pending = waitEvent("photo:pending", 20s);
    ASSERT_TRUE(pending) << appLog() << phone->stderrText();
    ids.emplace_back(pending->payload.at("id").as_string());
  }
  EXPECT_EQ(pendingIDs(), ids);

  // Kept as they arrived, where only the user may read them, and nothing
  // decrypted anywhere.
  EXPECT_EQ(modeOf(spool()), "0700");
  const auto files = spooled();
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> frames;
  for (const auto& entry : fs::directory_iterator(sent)) {
    frames.push_back(testsupport::readFile(entry.path()));
  }
  std::vector<std::string> kept;
  for (const auto& file : files) {
    EXPECT_EQ(modeOf(file), "0600") << file;
    kept.push_back(testsupport::readFile(file));
  }
  std::sort(frames.begin(), frames.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, frames);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(filesHolding(stretchOf(i)), std::vector<std::string>{});
  EXPECT_EQ(photosToldWaiting(notifications(2)), 3) << notifications();

  ASSERT_EQ(app_->signalAndWait(SIGKILL), 128 + SIGKILL);
  startApp();
  // The queue is back before the first look at it, in the same order under
  // the same IDs.
  EXPECT_EQ(pendingIDs(), ids);
  const auto listed = callOk("ListPendingPhotos").as_array();
  const auto deviceID = callOk("ListDevices").as_array().at(0).at("id");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listed[i].at("filename").as_string(), "IMG_000" + std::to_string(i + 1) + ".jpg");
    EXPECT_EQ(listed[i].at("originalSize").as_int64(), 200'000);
    EXPECT_EQ(listed[i].at("deviceId"), deviceID);
  }
  auto up = waitEvent("relay:status");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, boost::json::value(true));

  // A copy sent again of a photo that still waits waits with it.
  const std::string third = (sent / "0003.frame").string();
  auto again = phoneSendInBackground(phone_, {"--show-held", "--timeout", "20", "--resend", third});
  EXPECT_EQ(again->readLine(20s), "held IMG_0003.jpg") << again->stderrText() << appLog();
  EXPECT_EQ(pendingIDs(), ids);

  // Each decision: the phone's answer, what the destination holds, and the
  // frames still kept.
  const struct {
    const char* method;
    int photo;
    std::string answer;
    std::vector<std::string> saved;
    std::size_t framesLeft;
  } decisions[] = {
      {"AcceptPendingPhoto", 0, "ack received IMG_0001.jpg", {photos[0]}, 2},
      {"RejectPendingPhoto", 1, "ack rejected IMG_0002.jpg", {photos[0]}, 1},
  };
  for (const auto& d : decisions) {
    SCOPED_TRACE(d.method);
    EXPECT_EQ(callOk(d.method, R"([")" + ids[d.photo] + R"("])"), boost::json::value(nullptr));
    EXPECT_EQ(phone->readLine(20s), d.answer) << phone->stderrText();
    std::vector<std::string> saved;
    for (const auto& name : picturesIn(destination_)) {
      saved.push_back(testsupport::readFile(destination_ / name));
    }
    EXPECT_EQ(saved, d.saved);
    EXPECT_EQ(spooled().size(), d.framesLeft);
  }
  EXPECT_EQ(pendingIDs(), std::vector<std::string>{ids[2]});
  EXPECT_EQ(filesHolding(stretchOf(1)), std::vector<std::string>{});
  EXPECT_EQ(filesHolding(stretchOf(2)), std::vector<std::string>{});

  // Unpairing the phone ends its photo that still waits: no secret would
  // open it again.
  const std::string device(callOk("ListDevices").as_array().at(0).at("id").as_string());
  takeEvents();
  EXPECT_EQ(callOk("RemoveDevice", R"([")" + device + R"("])"), boost::json::value(nullptr));
  auto discarded = waitEvent("photo:discarded");
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->payload, boost::json::value(ids[2]));
  EXPECT_EQ(pendingIDs(), std::vector<std::string>{});
  EXPECT_TRUE(spooled().empty());

  // And after another start nothing comes back.
  app_->closeStdin();
  EXPECT_EQ(app_->wait(), 0) << appLog();
  startApp();
  EXPECT_EQ(pendingIDs(), std::vector<std::string>{});
}

// A frame the app cannot keep is refused as a photo it cannot save is: the
// phone hears "error", and nobody hears of a photo waiting.
TEST_F(HeldPhotos, APhotoWhoseFrameCannotBeKeptIsAnsweredError) {
  fs::remove_all(spool());
  testsupport::writeFile(spool(), "a file where the folder should be");
  // The app made its folder at start; one made unusable since then fails
  // the write.
  auto result = phoneSend(phone_, {"--generate", "3000", "--timeout", "20"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "ack error IMG_0001.jpg\n");
  EXPECT_FALSE(waitEvent("photo:pending", 500ms));
  EXPECT_EQ(pendingIDs(), std::vector<std::string>{});
  EXPECT_NE(appLog().find("glimmerdock: hold photo: "), std::string::npos) << appLog();
  fs::remove(spool());
}

}  // namespace
}  // namespace headlesstest
