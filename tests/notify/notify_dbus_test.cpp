// Show over the session bus. ctest runs this program under dbus-run-session,
// so each test has a bus of its own for the fake notification service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/notify/notify.hpp"
#include "tests/notify/hostile_texts.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using notifytest::kHostileTexts;
using testsupport::readFile;
using testsupport::TempDir;

// The fields the fake service records for one Notify call.
struct Notified {
  // notified() fills these by position, so their order must match the order in the recording.
  // Numbers stay text: "0", "-1".
  std::string appName, replacesID, icon, summary, body, expireTimeout;
  friend bool operator==(const Notified&, const Notified&) = default;
};

std::ostream& operator<<(std::ostream& out, const Notified& n) {
  return out << "{" << n.appName << ", " << n.replacesID << ", " << n.icon << ", " << n.summary
             << ", " << n.body << ", " << n.expireTimeout << "}";
}

// Each test has its own directory with two recordings, notified.txt for calls over the bus and
// notify-send.txt for the fallback, so a test can tell which way a text went.
class OverDBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus != nullptr && *bus != '\0') << "run under dbus-run-session";
    // A notify-send that records that it ran, for the cases that fall back.
    savedPath_ = std::getenv("PATH");
    testsupport::writeScript(dir_ / "notify-send",
                             "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"" +
                                 (dir_ / "notify-send.txt").string() + "\"\n");
    ::setenv("PATH", (dir_.path().string() + ":" + savedPath_).c_str(), 1);
  }

  void TearDown() override {
    // server_ stays null in a test that never starts the service.
    if (server_) server_->signalAndWait(SIGTERM);
    ::setenv("PATH", savedPath_.c_str(), 1);
  }

  void startServer(bool hang = false) {
    std::vector<std::string> argv{FAKE_NOTIFICATION_SERVER, (dir_ / "notified.txt").string()};
    if (hang) argv.push_back("--hang");
    server_ =
        std::make_unique<testsupport::Subprocess>(testsupport::Subprocess::Options{argv, {}, true});
    // Waiting for "ready" keeps a test from calling Notify too early, which would look like a bus
    // with nobody serving.
    ASSERT_EQ(server_->readLine(10s), "ready");
  }

  std::vector<Notified> notified() const {
    std::vector<std::string> fields;
    const std::string raw = readFile(dir_ / "notified.txt");
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A NUL ends a field, so an empty field such as the icon still counts as one. Bytes after
      // the last NUL are dropped.
      if (raw[i] != '\0') continue;
      fields.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
    std::vector<Notified> calls;
    // Six fields make one call. An incomplete group at the end is left out, so 13 fields give two
    // calls.
    for (std::size_t i = 0; i + 6 <= fields.size(); i += 6) {
      calls.push_back(
          {fields[i], fields[i + 1], fields[i + 2], fields[i + 3], fields[i + 4], fields[i + 5]});
    }
    return calls;
  }

  bool notifySendRan() const { return std::filesystem::exists(dir_ / "notify-send.txt"); }

  TempDir dir_;
  std::string savedPath_;
  std::unique_ptr<testsupport::Subprocess> server_;
};

TEST_F(OverDBus, ShowCallsNotifyWithTheTextsCleanedAndTheBodyEscaped) {
  startServer();
  std::vector<Notified> expected;
  for (const auto& c : kHostileTexts) {
    ASSERT_TRUE(notify::Show(c.in, "Received photo from " + c.in)) << c.in;
    // The title is compared as plain text and only the message is escaped. In Notify, a replaces
    // ID of 0 asks for a new notification and a timeout of -1 leaves its lifetime to the service.
    expected.push_back({"Glimmerdock", "0", "", c.plain, "Received photo from " + c.markup, "-1"});
  }
  EXPECT_EQ(notified(), expected);
  EXPECT_FALSE(notifySendRan());
}

TEST_F(OverDBus, WithNobodyServingNotificationsShowFallsBackToNotifySend) {
  ASSERT_TRUE(notify::Show("Glimmerdock", "Received photo from <b>Ann</b>"));
  // The explicit length keeps the NULs inside the literal: 23 bytes for the app name option, 3 for
  // "--", 12 for the title and 43 for the message make 81.
  EXPECT_EQ(readFile(dir_ / "notify-send.txt"),
            std::string("--app-name=Glimmerdock\0--\0Glimmerdock\0Received photo from "
                        "&lt;b&gt;Ann&lt;/b&gt;\0",
                        81));
}

TEST_F(OverDBus, WithoutASessionBusShowFallsBackToNotifySend) {
  // The service runs although it must not be reached: a call that still found the bus would show
  // up in notified().
  startServer();
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);  // no "bus" socket in it
  const auto shown = notify::showOverDBus("Glimmerdock", "x", 5s);
  const auto status = notify::Show("Glimmerdock", "x");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (runtime) {
    ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // The environment is put back before this first ASSERT, because a failed ASSERT leaves the test
  // at once.
  ASSERT_TRUE(shown);
  // False without an error says the notification did not go over the bus, and Show then takes
  // notify-send.
  EXPECT_FALSE(*shown);
  EXPECT_TRUE(status);
  EXPECT_TRUE(notifySendRan());
  EXPECT_TRUE(notified().empty());
}

TEST_F(OverDBus, AHungServiceIsGivenUpAtTheTimeoutWithoutFallingBack) {
  startServer(/*hang=*/true);
  const auto shown = notify::showOverDBus("Glimmerdock", "Received photo from Ann", 200ms);
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().message.find("Notify org.freedesktop.Notifications: "), std::string::npos)
      << shown.error().message;
  // The call did reach the service, so the result is an error and not false, and no second
  // notification goes out through notify-send.
  EXPECT_EQ(notified().size(), 1u);
  EXPECT_FALSE(notifySendRan());
}

}  // namespace
