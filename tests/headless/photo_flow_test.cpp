/*
 * Sends photos from a phone that is already paired and follows each one to its results: the saved
 * file, the transfer log, the events, the notification and the acknowledgement the phone prints.
 * The first tests take the successful path, including opening a saved picture from the history.
 * The others break one step each, namely the secret, the pairing, the destination folder or the
 * notifier, and check which results still appear. Fake scripts under home_/bin stand in for the
 * desktop's tools, and since these may run after a reply or acknowledgement has arrived, their
 * effects are polled for.
 */
#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"
#include "tests/headless/headless_fixture.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

class Photos : public Headless {
 protected:
  Photos() : Headless({Start::Stage::kPaired}) {}

  // A phone state that knows the way but holds a secret nobody paired.
  fs::path strangerPhone() {
    // The relay address and receiver ID stay as they were, so the photo still reaches the app. The
    // replacement is 32 bytes in base64, again 44 characters, so the text around it remains valid
    // JSON.
    std::string state = testsupport::readFile(phone_);
    const std::size_t at = state.find("\"sharedSecret\": \"") + 17;
    state.replace(at, 44, wire::base64Encode(base::Bytes(32, 0x5a)));
    testsupport::writeFile(home_ / "stranger.json", state);
    return home_ / "stranger.json";
  }
};

TEST_F(Photos, AutoModeSavesRecordsNotifiesAndAcknowledges) {
  auto sent = phoneSend(phone_, {"--generate", "50000", "--count", "2"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "ack received IMG_0001.jpg\nack received IMG_0002.jpg\n");

  const auto pictures = picturesIn(destination_);
  ASSERT_EQ(pictures.size(), 2u);
  for (const std::string& name : pictures) {
    // The space in "Test Phone" becomes a dash, followed by eight digits, six digits and eight hex
    // digits, as in Test-Phone_20250301_142530_0a1b2c3d.jpg.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Test-Phone_\d{8}_\d{6}_[0-9a-f]{8}\.jpg)")))
        << name;
    EXPECT_EQ(fs::file_size(destination_ / name), 50000u);
  }

  std::vector<std::string> order;
  for (const Event& event : takeEvents()) order.push_back(event.name);
  // For each photo the log entry is announced before the photo itself, and the two photos do not
  // interleave.
  EXPECT_EQ(order, (std::vector<std::string>{"log:appended", "photo:received", "log:appended",
                                             "photo:received"}));
  // Two notifications, or one for both when the second came while the first
  // was on its way.
  const std::string notified = notifications(1);
  if (notified.find("Received 2 photos") == std::string::npos) {
    // Asks again for two calls, because the text fetched above may hold just the first.
    EXPECT_EQ(notifications(2),
              "--app-name=Glimmerdock|--|Glimmerdock|Received photo from Test Phone|\n"
              "--app-name=Glimmerdock|--|Glimmerdock|Received photo from Test Phone|\n");
  } else {
    EXPECT_EQ(notified,
              "--app-name=Glimmerdock|--|Glimmerdock|Received 2 photos from Test Phone|\n");
  }

  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 2u);
  // The newest entry comes first, so index 0 is the second photo sent.
  EXPECT_EQ(log[0].at("filename").as_string(), "IMG_0002.jpg");
  EXPECT_EQ(log[0].at("deviceName").as_string(), "Test Phone");
  EXPECT_EQ(log[0].at("size").as_int64(), 50000);
  EXPECT_EQ(log[0].at("status").as_string(), "received");
  EXPECT_NE(stateFile().find("\"filename\": \"IMG_0001.jpg\""), std::string::npos);
}

TEST_F(Photos, TheHistoryNamesTheSavedFileAndOpensIt) {
  // A PNG screenshot: saved as .png, and the history knows under which name.
  const fs::path screenshot = home_ / "Screenshot.png";
  ASSERT_EQ(
      testsupport::runToEnd({"convert", "-size", "32x24", "xc:orange", screenshot.string()}).status,
      0);
  auto sent = phoneSend(phone_, {screenshot.string()});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto pictures = picturesIn(destination_);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(pictures[0], std::regex(R"(Test-Phone_\d{8}_\d{6}_[0-9a-f]{8}\.png)")))
      << pictures[0];
  // The bytes on disk must equal the original, so the picture is stored without being converted.
  EXPECT_EQ(testsupport::readFile(destination_ / pictures[0]), testsupport::readFile(screenshot));
  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 1u);
  // The log keeps two names: filename is what the phone called the photo, savedName is what the
  // app called it on disk. Opening it later depends on the second.
  EXPECT_EQ(log[0].at("filename").as_string(), "Screenshot.png");
  EXPECT_EQ(log[0].at("savedName").as_string(), pictures[0]);
  EXPECT_NE(stateFile().find("\"savedName\": \"" + pictures[0] + "\""), std::string::npos);
  const std::string id(log[0].at("id").as_string());

  // A fake xdg-open records what it is given; the app has no session bus and
  // no desktop applications, so both actions come to it.
  const fs::path record = home_ / "xdg-open.txt";
  // Each call appends one line with the number of arguments, a colon and the first argument. A
  // line starting with "1:" therefore shows that the whole path arrived as a single argument.
  testsupport::writeScript(home_ / "bin/xdg-open",
                           "printf '%s\\n' \"$#:$1\" >> \"" + record.string() + "\"\n");
  // The script may write after the method has replied, so this polls up to 1000 times at 10 ms,
  // about 10 seconds. It returns once n lines are there; on timeout it returns whatever was
  // written, so the caller's comparison fails and shows it.
  const auto awaitLines = [&](std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      const std::string text = fs::exists(record) ? testsupport::readFile(record) : "";
      if (std::count(text.begin(), text.end(), '\n') >= static_cast<long>(n)) return text;
      std::this_thread::sleep_for(10ms);
    }
    return fs::exists(record) ? testsupport::readFile(record) : std::string();
  };
  callOk("OpenPhoto", "[\"" + id + "\"]");
  EXPECT_EQ(awaitLines(1), "1:" + (destination_ / pictures[0]).string() + "\n");
  callOk("ShowPhotoInFolder", "[\"" + id + "\"]");
  // The record is cumulative: the first line is the opened photo, the second the folder, passed
  // without the file's name.
  EXPECT_EQ(awaitLines(2),
            "1:" + (destination_ / pictures[0]).string() + "\n1:" + destination_.string() + "\n");

  // Once the file is gone, both say so.
  fs::remove(destination_ / pictures[0]);
  for (const std::string method : {"OpenPhoto", "ShowPhotoInFolder"}) {
    const Reply gone = call(method, "[\"" + id + "\"]");
    ASSERT_TRUE(gone.error) << method;
    EXPECT_EQ(*gone.error,
              "glimmerdock: " + pictures[0] + " is no longer in " + destination_.string());
  }
  // An ID that is not in the history gets a message of its own, different from that of a known
  // photo whose file is missing.
  const Reply unknown = call("OpenPhoto", R"(["0123456789abcdef"])");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(*unknown.error, R"(glimmerdock: no photo with id "0123456789abcdef")");
  EXPECT_EQ(awaitLines(2).size(), testsupport::readFile(record).size());
}

TEST_F(Photos, APhotoNoDeviceCanOpenIsLoggedButNotAcknowledged) {
  // With no acknowledgement to come, the phone would wait on; the timeout of 2 makes it give up
  // and exit with 1.
  auto sent = phoneSend(strangerPhone(), {"--generate", "1234", "--timeout", "2"});
  EXPECT_EQ(sent.status, 1);
  EXPECT_NE(sent.err.find("no acknowledgement"), std::string::npos) << sent.err;
  EXPECT_NE(appLog().find(" glimmerdock: no paired device could decrypt an incoming photo\n"),
            std::string::npos);
  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("status").as_string(), "error");
  // The entry still carries the 1234 bytes the phone generated, although the content could not be
  // opened.
  EXPECT_EQ(log[0].at("size").as_int64(), 1234);
  EXPECT_TRUE(picturesIn(destination_).empty());
  EXPECT_EQ(notifications(), "");
}

TEST_F(Photos, ARemovedDeviceCanNoLongerSend) {
  const auto devices = callOk("ListDevices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  const std::string id(devices[0].at("id").as_string());
  EXPECT_EQ(callOk("RemoveDevice", R"([")" + id + R"("])"), boost::json::value(nullptr));
  // Removing an ID that does not exist is no error, so a repeated removal does no harm.
  EXPECT_EQ(callOk("RemoveDevice", R"(["no-such-device"])"), boost::json::value(nullptr));
  EXPECT_EQ(boost::json::serialize(callOk("ListDevices")), "[]");
  // The phone's own file still holds its old secret; the desktop no longer has the matching one,
  // so the photo ends like a stranger's.
  auto sent = phoneSend(phone_, {"--generate", "1000", "--timeout", "2"});
  EXPECT_EQ(sent.status, 1);
  EXPECT_NE(appLog().find("no paired device could decrypt"), std::string::npos);
}

TEST_F(Photos, AFolderThatCannotBeWrittenGivesAnErrorEntryAndAck) {
  fs::remove_all(destination_);
  // A plain file now sits at the folder's path, so creating the folder fails with "Not a
  // directory" whatever the user's permissions are.
  testsupport::writeFile(destination_, "not a folder");
  auto sent = phoneSend(phone_, {"--generate", "777"});
  // The phone exits with 0 because it did get an answer, even though that answer is "error";
  // status 1 is what a missing acknowledgement gives.
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "ack error IMG_0001.jpg\n");
  EXPECT_NE(appLog().find(" glimmerdock: save photo: mkdir " + destination_.string() +
                          ": Not a directory\n"),
            std::string::npos)
      << appLog();
  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("status").as_string(), "error");
  EXPECT_EQ(log[0].at("size").as_int64(), 777);
  std::vector<std::string> order;
  for (const Event& event : takeEvents()) order.push_back(event.name);
  // The failure is recorded in the history, but no photo:received follows and no notification is
  // shown.
  EXPECT_EQ(order, std::vector<std::string>{"log:appended"});
  EXPECT_EQ(notifications(), "");
}

TEST_F(Photos, AFailingNotificationStillCountsAsSaved) {
  // Replaces the notifier with one that fails; the status 4 must turn up in the app's log.
  testsupport::writeScript(home_ / "bin/notify-send", "exit 4\n");
  auto sent = phoneSend(phone_, {"--generate", "100"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "ack received IMG_0001.jpg\n");
  // The notification follows the acknowledgement, on a worker of its own.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The deadline keeps a missing log line from hanging the test; the check after the loop then
  // fails and prints the log.
  while (appLog().find(" glimmerdock: notify: exit status 4\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(appLog().find(" glimmerdock: notify: exit status 4\n"), std::string::npos) << appLog();
  EXPECT_EQ(picturesIn(destination_).size(), 1u);
}

}  // namespace
}  // namespace headlesstest
