// Photos sent again, as a phone does that missed an acknowledgement, reach
// the folder once, also across a restart of the app.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"
#include "internal/wire/json_reader.hpp"
#include "tests/headless/headless_fixture.hpp"
#include "tests/relay/test_client.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

// Sorted, so that a comparison ignores the order in which acknowledgements arrive. Duplicates
// stay: a photo acknowledged twice gives one line too many.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// The two app processes share only what is on disk under home_. The same frame files go out again
// after the restart, so a photo taken for new would show up in the folder, the log or the events.
TEST_F(Headless, PhotosSentAgainAfterARestartAreAnsweredAndNotSavedAgain) {
  startRegistered();
  const fs::path& phone = phone_;
  pairPhone("Test Phone", phone);
  const fs::path frames = home_ / "frames";
  fs::create_directories(frames);

  auto first = phoneSend(phone, {"--generate", "2000", "--count", "3", "--keep-frames",
                                 frames.string(), "--timeout", "20"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> received{"ack received IMG_0001.jpg", "ack received IMG_0002.jpg",
                                          "ack received IMG_0003.jpg"};
  EXPECT_EQ(lines(first.out), received);
  const auto saved = picturesIn(destination_);
  ASSERT_EQ(saved.size(), 3u);

  // The first app must have ended before the second starts on the same files. startApp alone
  // follows, not startRegistered, which would write config.json anew with no devices and an empty
  // log.
  app_->closeStdin();
  ASSERT_EQ(app_->wait(), 0) << app_->stderrText();
  startApp();
  auto status = waitEvent("relay:status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, boost::json::value(true));

  auto again = phoneSend(
      phone, {"--resend", (frames / "0001.frame").string(), (frames / "0002.frame").string(),
              (frames / "0003.frame").string(), "--timeout", "20"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(lines(again.out), received);
  EXPECT_EQ(picturesIn(destination_), saved);
  EXPECT_EQ(callOk("ListTransferLog").as_array().size(), 3u);
  // Nothing new to show: the only events are the connection's.
  for (const Event& event : takeEvents()) EXPECT_EQ(event.name, "relay:state");
}

// A photo is acknowledged "received" only once its history entry is on disk.
// With the state file unwritable, three photos are answered "error" and leave
// no picture and no entry; sent again, after a restart, each is saved once.
TEST_F(Headless, PhotosWhoseHistoryCannotBeWrittenAreAnsweredErrorAndSavedOnceWhenSentAgain) {
  startRegistered();
  pairPhone("Test Phone", phone_);
  const fs::path frames = home_ / "frames";
  fs::create_directories(frames);
  // The state file is moved aside rather than deleted, so the restarted app begins with the
  // pairing and receiver ID from before the failed photos.
  const fs::path state = dataDir() / "config.json";
  const fs::path saved = dataDir() / "config.json.saved";

  // A folder in the state file's place: every rename onto it fails.
  fs::rename(state, saved);
  fs::create_directories(state / "x");
  auto first = phoneSend(phone_, {"--generate", "2000", "--count", "3", "--keep-frames",
                                  frames.string(), "--timeout", "20"});
  // The phone ends with 0 although each answer is an error, so the outcome has to be read from its
  // output.
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(lines(first.out),
            (std::vector<std::string>{"ack error IMG_0001.jpg", "ack error IMG_0002.jpg",
                                      "ack error IMG_0003.jpg"}));
  EXPECT_TRUE(picturesIn(destination_).empty());
  EXPECT_EQ(boost::json::serialize(callOk("ListTransferLog")), "[]");
  EXPECT_NE(appLog().find("glimmerdock: append log entry: rename "), std::string::npos) << appLog();
  // The folder goes first, since a file cannot be renamed onto a folder.
  fs::remove_all(state);
  fs::rename(saved, state);

  app_->closeStdin();
  ASSERT_EQ(app_->wait(), 0) << app_->stderrText();
  startApp();
  auto status = waitEvent("relay:status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, boost::json::value(true));
  // The same question to a new process: an entry that had reached the disk after all would appear
  // here.
  EXPECT_EQ(boost::json::serialize(callOk("ListTransferLog")), "[]");

  const std::vector<std::string> resend{"--resend",
                                        (frames / "0001.frame").string(),
                                        (frames / "0002.frame").string(),
                                        (frames / "0003.frame").string(),
                                        "--timeout",
                                        "20"};
  const std::vector<std::string> received{"ack received IMG_0001.jpg", "ack received IMG_0002.jpg",
                                          "ack received IMG_0003.jpg"};
  // Round one saves the three photos and round two sends them as duplicates. Both must be answered
  // "received", while the folder and the log stay at three.
  for (int round = 0; round < 2; ++round) {
    auto again = phoneSend(phone_, resend);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lines(again.out), received);
  }
  EXPECT_EQ(picturesIn(destination_).size(), 3u);
  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& entry : log) EXPECT_EQ(entry.at("status").as_string(), "received");
}

// Thread stacks mapped in the process, counted by their one-page guards: a
// thread that ended without being joined keeps its stack for good.
int threadStacks(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int stacks = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, pathname;
    fields >> range >> perms >> offset >> device >> inode >> pathname;
    const std::size_t dash = range.find('-');
    const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // "7f0000000000-7f0000001000 ---p 00000000 00:00 0" has no name at its end and spans 0x1000 =
    // 4096 bytes, so it counts as one guard. Other nameless one-page mappings without access would
    // count too, so the test compares two counts instead of trusting one.
    if (perms == "---p" && pathname.empty() && end - begin == 4096) ++stacks;
  }
  return stacks;
}

TEST_F(Headless, EndedPairingsLeaveNoThreadsBehind) {
  startRegistered();
  const auto pairings = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(callOk("StartPairing", R"(["Desk"])").is_object());
    }
    callOk("CancelPairing");
  };
  // The first five pairings let threads and stacks that the app makes once and keeps enter the
  // base count.
  pairings(5);
  const int before = threadStacks(app_->pid());
  pairings(30);
  // One stack left per pairing would add 30; the margin of 10 allows for stacks that come and go
  // for other reasons.
  EXPECT_LT(threadStacks(app_->pid()) - before, 10) << before << " stacks before";
}

TEST_F(Headless, AFloodOfFramesNobodyCanOpenLeavesTheRealHistoryWhole) {
  startRegistered();
  const fs::path& phone = phone_;
  pairPhone("Test Phone", phone);
  ASSERT_EQ(phoneSend(phone, {"--generate", "1000", "--count", "3"}).status, 0);

  // Someone who knows only the receiver ID, on ten connections: the relay
  // stops reading a sender with eight frames unanswered, so each sends seven.
  std::uint32_t n = 0;
  for (int connection = 0; connection < 10; ++connection) {
    relaytest::TestClient stranger(relay_->url());
    stranger.sendText(R"({"type":"register_sender","receiverId":")" + receiverID_ + R"("})");
    for (int frame = 0; frame < 7; ++frame, ++n) {
      // n counts on across the connections, from 0 to 69, and its four bytes go in lowest first:
      // 69 gives 45 00 00 00 in hex. No two frames share a nonce.
      base::Bytes nonce(12, 0);
      for (int k = 0; k < 4; ++k) nonce[k] = static_cast<std::uint8_t>(n >> (8 * k));
      stranger.sendBinary(relaytest::photoFrameWithNonce(wire::base64Encode(nonce), 1024));
    }
    stranger.sync();
  }
  ASSERT_EQ(phoneSend(phone, {"--generate", "1000", "--count", "1"}).status, 0);

  const auto countStatus = [](const boost::json::array& log, std::string_view status) {
    return std::count_if(log.begin(), log.end(), [&](const auto& entry) {
      return entry.at("status").as_string() == status;
    });
  };
  const auto log = callOk("ListTransferLog").as_array();
  // Three photos before the flood and one after it make four. The 70 frames leave only 50 error
  // entries, and those do not push the received ones out.
  EXPECT_EQ(countStatus(log, "received"), 4);
  EXPECT_EQ(countStatus(log, "error"), 50);

  app_->closeStdin();
  ASSERT_EQ(app_->wait(), 0) << app_->stderrText();
  auto file = wire::parseJson(stateFile());
  ASSERT_TRUE(file);
  EXPECT_EQ(countStatus(file->at("log").as_array(), "received"), 4);
  EXPECT_EQ(countStatus(file->at("log").as_array(), "error"), 50);
  // With app_ empty, TearDown does not close and wait for the ended app again.
  app_.reset();
}

}  // namespace
}  // namespace headlesstest
