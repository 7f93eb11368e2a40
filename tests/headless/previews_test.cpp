// Previews of photos through the bound method GetPhotoPreview, against the
// real app, relay and phone: photos waiting for review are previewed from
// memory, and nothing of them reaches the disk before the user accepts.

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"
#include "tests/headless/headless_fixture.hpp"
#include "tests/preview/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

// Whether `needle` occurs in any file under `folder`.
bool anyFileHolds(const fs::path& folder, const std::string& needle) {
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (content.find(needle) != std::string::npos) return true;
  }
  return false;
}

class Previews : public Headless {
 protected:
  // The app's temporary folder is inside its home, where the search for
  // stray bytes looks.
  Previews() : Headless({Start::Stage::kPaired, "manual"}) {
    const char* before = std::getenv("TMPDIR");
    if (before != nullptr) oldTmp_ = before;
    fs::create_directories(home_ / "tmp");
    ::setenv("TMPDIR", (home_ / "tmp").c_str(), 1);
  }
  ~Previews() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Sends the files and returns each one's pending ID, by its name.
  std::map<std::string, std::string> sendForReview(const std::vector<fs::path>& files) {
    std::vector<std::string> args = {"--timeout", "30"};
    for (const auto& file : files) args.push_back(file.string());
    phone = phoneSendInBackground(phone_, args);
    std::map<std::string, std::string> ids;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto event = waitEvent("photo:pending");
      if (!event) break;
      ids[std::string(event->payload.at("filename").as_string())] =
          std::string(event->payload.at("id").as_string());
    }
    return ids;
  }

  std::unique_ptr<testsupport::Subprocess> phone;
  testsupport::TempDir sources_;  // the phone's photos, outside the app's home

 private:
  std::optional<std::string> oldTmp_;
};

TEST_F(Previews, WaitingPhotosArePreviewedUprightFromMemoryOnly) {
  const std::string landscape = testsupport::makeWithTool(
      sources_.path(), "convert -size 400x200 gradient:red-blue -quality 95 p.jpg", "p.jpg");
  const std::string png = testsupport::makeWithTool(
      sources_.path(), "convert -size 300x100 gradient:green-yellow q.png", "q.png");
  ASSERT_FALSE(landscape.empty() || png.empty()) << "the tools could not make the photos";
  // Stored landscape, shown portrait.
  const std::string portrait = testsupport::withExifOrientation(landscape, 6);
  testsupport::writeFile(sources_ / "IMG_portrait.jpg", portrait);
  testsupport::writeFile(sources_ / "IMG_wide.png", png);
  testsupport::writeFile(sources_ / "IMG_broken.jpg", portrait.substr(0, 300));

  auto ids = sendForReview(
      {sources_ / "IMG_portrait.jpg", sources_ / "IMG_wide.png", sources_ / "IMG_broken.jpg"});
  ASSERT_EQ(ids.size(), 3u);

  const struct {
    std::string name;
    int maxSize;
    int width, height;  // 0 × 0: an error reply
  } cases[] = {
      {"IMG_portrait.jpg", 128, 64, 128},
      {"IMG_wide.png", 150, 150, 50},
      {"IMG_wide.png", 4000, 300, 100},
      {"IMG_broken.jpg", 128, 0, 0},
  };
  std::string previewBytes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.maxSize));
    auto reply = call("GetPhotoPreview",
                      R"([")" + ids.at(c.name) + R"(",)" + std::to_string(c.maxSize) + "]");
    if (c.width == 0) {
      ASSERT_TRUE(reply.error);
      EXPECT_TRUE(reply.error->starts_with("preview: ")) << *reply.error;
      continue;
    }
    ASSERT_FALSE(reply.error) << *reply.error;
    const auto& preview = reply.result.as_object();
    EXPECT_EQ(preview.at("mimeType").as_string(), "image/jpeg");
    EXPECT_EQ(preview.at("width").as_int64(), c.width);
    EXPECT_EQ(preview.at("height").as_int64(), c.height);
    auto bytes = wire::base64Decode(preview.at("dataBase64").as_string());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(base::asText(*bytes).substr(0, 3), "\xff\xd8\xff");
    if (c.name == "IMG_portrait.jpg") previewBytes = std::string(base::asText(*bytes));
  }

  const struct {
    std::string args, error;
  } refused[] = {
      {R"(["nope",64])", "glimmerdock: no photo with id \"nope\""},
      {R"([")" + ids.at("IMG_wide.png") + R"(","64"])",
       "glimmerdock: argument 2 of GetPhotoPreview must be a number"},
      {R"([")" + ids.at("IMG_wide.png") + R"("])",
       "glimmerdock: GetPhotoPreview takes 2 arguments, got 1"},
  };
  for (const auto& c : refused) {
    auto reply = call("GetPhotoPreview", c.args);
    ASSERT_TRUE(reply.error) << c.args;
    EXPECT_EQ(*reply.error, c.error);
  }

  // Nothing of the photo or its preview is on disk in the app's home (its
  // data folder, destination and temporary folder among them), nor a
  // temporary file of the image library.
  const std::string photoPart = portrait.substr(portrait.size() / 2, 64);
  const std::string previewPart = previewBytes.substr(previewBytes.size() / 2, 64);
  EXPECT_FALSE(anyFileHolds(home_.path(), photoPart));
  EXPECT_FALSE(anyFileHolds(home_.path(), previewPart));
  EXPECT_TRUE(fs::is_empty(home_ / "tmp"));

  // Once accepted, the photo is on disk, where the same search finds it.
  EXPECT_EQ(callOk("AcceptPendingPhoto", R"([")" + ids.at("IMG_portrait.jpg") + R"("])"),
            boost::json::value(nullptr));
  EXPECT_TRUE(anyFileHolds(home_.path(), photoPart));
  EXPECT_TRUE(fs::is_empty(home_ / "tmp"));
  EXPECT_TRUE(call("GetPhotoPreview", R"([")" + ids.at("IMG_portrait.jpg") + R"(",64])").error);

  callOk("RejectPendingPhoto", R"([")" + ids.at("IMG_wide.png") + R"("])");
  callOk("RejectPendingPhoto", R"([")" + ids.at("IMG_broken.jpg") + R"("])");
  EXPECT_EQ(phone->wait(), 0) << phone->stderrText();

  // The history's entry previews its saved file, upright, at the shared
  // cache's size and any other; once the file has gone, it says so.
  std::string historyID, savedName;
  const boost::json::value log = callOk("ListTransferLog");
  for (const auto& entry : log.as_array()) {
    if (entry.at("status").as_string() != "received") continue;
    historyID = std::string(entry.at("id").as_string());
    savedName = std::string(entry.at("savedName").as_string());
  }
  ASSERT_FALSE(historyID.empty());
  for (const int size : {128, 100}) {
    SCOPED_TRACE(size);
    auto reply = call("GetPhotoPreview", R"([")" + historyID + R"(",)" + std::to_string(size) + "]");
    ASSERT_FALSE(reply.error) << *reply.error;
    EXPECT_EQ(reply.result.at("width").as_int64(), size / 2);
    EXPECT_EQ(reply.result.at("height").as_int64(), size);
  }
  fs::remove(destination_ / savedName);
  auto gone = call("GetPhotoPreview", R"([")" + historyID + R"(",100])");
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(*gone.error, "glimmerdock: " + savedName + " is no longer in " + destination_.string());
}

}  // namespace
}  // namespace headlesstest
