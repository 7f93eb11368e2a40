#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool onPath(const std::string& program) {
  return testsupport::runToEnd({"sh", "-c", "command -v " + program}).status == 0;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::map<std::string, std::optional<std::string>> hostEnv(const testsupport::TempDir& home,
                                                          std::optional<std::string> display) {
  return {{"HOME", home.path().string()},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},
          {"DISPLAY", std::move(display)},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"NO_AT_BRIDGE", "1"},
          // GTK and WebKit keep caches for the life of the process.
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}

TEST(ShellWindow, PageCallsAndEventsMakeTheRoundTripAndOtherFramesAreRefused) {
  if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testsupport::VirtualDisplay display;
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  testsupport::TempDir home;
  testsupport::Subprocess host(
      {.argv = {WINDOW_HOST_BINARY, GLIMMERDOCK_SOURCE_DIR "/frontend/bridge/bridge.js"},
       .env = hostEnv(home, display.display()),
       .echoStderr = true});

  std::vector<std::string> reports;
  auto has = [&](const std::string& prefix) {
    return std::ranges::any_of(reports, [&](const auto& r) { return r.starts_with(prefix); });
  };
  while (!(has("receiver ") && has("rejected ") && has("events ") && has("missing ") &&
           has("preview ") && has("painted"))) {
    auto line = host.readLine(60s);
    ASSERT_TRUE(line) << "the page stopped reporting; stderr:\n" << host.stderrText();
    if (line->starts_with("report: ")) reports.push_back(line->substr(8));
  }
  for (const auto& report : reports) {
    if (report.starts_with("receiver ")) {
      EXPECT_TRUE(std::regex_match(report, std::regex("receiver [0-9a-f]{64}"))) << report;
    } else if (report.starts_with("rejected ")) {
      EXPECT_TRUE(report.starts_with("rejected Error: ")) << report;
    } else if (report.starts_with("events ")) {
      EXPECT_EQ(report, "events 1,2,3");  // in the order emitted
    } else if (report.starts_with("missing ")) {
      EXPECT_EQ(report, "missing 404");
    } else if (report.starts_with("preview ")) {
      // A photo the app does not know; the web view stores no preview.
      EXPECT_EQ(report, "preview 404 no-store");
    }
  }

  // The frame's message and the one past the bridge script are refused.
  const std::string refusal = "refused a bridge message from outside the app's main frame";
  for (int i = 0; i < 600 && count(host.stderrText(), refusal) < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count(host.stderrText(), refusal), 2u) << host.stderrText();

  fs::path artifacts = fs::path(GLIMMERDOCK_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  fs::path shot = artifacts / "shell-window.png";
  // The compositor may still be putting the first frame on screen: capture
  // until the window shows something other than the black root.
  std::string brightness = "0";
  for (int i = 0; i < 100 && brightness == "0"; ++i) {
    auto capture = testsupport::runToEnd(
        {"import", "-display", display.display(), "-window", "root", shot.string()});
    ASSERT_EQ(capture.status, 0) << capture.err;
    brightness =
        testsupport::runToEnd({"convert", shot.string(), "-format", "%[fx:mean>0]", "info:"})
            .out.substr(0, 1);
    if (brightness == "0") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(brightness, "1") << "the window never showed on " << display.display();

  // A service manager's SIGTERM ends the window quietly.
  EXPECT_EQ(host.signalAndWait(SIGTERM), 0);
  EXPECT_EQ(host.stderrText().find("Ctrl+C detected"), std::string::npos) << host.stderrText();
  while (auto line = host.readLine(5s)) {
    if (line->starts_with("report: ")) reports.push_back(line->substr(8));
  }
  for (const auto& report : reports) {
    EXPECT_EQ(report.find("from "), std::string::npos) << report;
    EXPECT_EQ(report.find("forged"), std::string::npos) << report;
  }
}

// Waits until the window host has shown the page (it holds its data folder
// from before the window opens, but this proves the whole start is through).
void waitUntilRunning(testsupport::Subprocess& host) {
  while (true) {
    auto line = host.readLine(60s);
    ASSERT_TRUE(line) << "the window did not come up; stderr:\n" << host.stderrText();
    if (*line == "report: painted") return;
  }
}

// Waits for the host's count of "glimmerdock: activated" log lines to reach
// `n`; false when it does not come, or goes past it.
bool waitForActivations(testsupport::Subprocess& host, std::size_t n) {
  const std::string line = " glimmerdock: activated\n";
  for (int i = 0; i < 200 && count(host.stderrText(), line) < n; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return count(host.stderrText(), line) == n;
}

TEST(ShellWindow, ASecondWindowBringsTheFirstToTheFrontAndEnds) {
  if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testsupport::VirtualDisplay display;
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  testsupport::TempDir home;
  const auto env = hostEnv(home, display.display());
  const std::vector<std::string> argv{WINDOW_HOST_BINARY,
                                      GLIMMERDOCK_SOURCE_DIR "/frontend/bridge/bridge.js"};
  auto first = std::make_unique<testsupport::Subprocess>(
      testsupport::Subprocess::Options{.argv = argv, .env = env, .echoStderr = true});
  waitUntilRunning(*first);

  for (std::size_t n = 1; n <= 2; ++n) {
    auto second = testsupport::runToEnd(argv, env);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "");  // it never opened a window of its own
    EXPECT_EQ(second.err.find("already running"), std::string::npos) << second.err;
    EXPECT_TRUE(waitForActivations(*first, n)) << first->stderrText();
  }

  // Killed, the first leaves its socket file behind but not its lock: the
  // next window takes the folder over and answers later starts itself.
  EXPECT_EQ(first->signalAndWait(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(home / ".config/Glimmerdock/instance.sock"));
  auto next = std::make_unique<testsupport::Subprocess>(
      testsupport::Subprocess::Options{.argv = argv, .env = env, .echoStderr = true});
  waitUntilRunning(*next);
  auto again = testsupport::runToEnd(argv, env);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(waitForActivations(*next, 1)) << next->stderrText();

  // A window that ends on its own takes its socket file with it.
  EXPECT_EQ(next->signalAndWait(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(home / ".config/Glimmerdock/instance.sock"));
}

// The dialog waits for the user on the window's own loop: calls made while it
// is open are answered, and a second request waits for the first dialog.
TEST(ShellWindow, TheFolderDialogWaitsWithoutHoldingUpOtherCalls) {
  if (!onPath("Xvfb") || !onPath("xwininfo")) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  testsupport::VirtualDisplay display;
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  testsupport::TempDir home;
  testsupport::Subprocess host(
      {.argv = {WINDOW_HOST_BINARY, GLIMMERDOCK_SOURCE_DIR "/frontend/bridge/bridge.js",
                "--dialog"},
       .env = hostEnv(home, display.display()),
       .echoStderr = true});
  auto line = host.readLine(60s);
  ASSERT_TRUE(line) << "the page did not report; stderr:\n" << host.stderrText();
  EXPECT_TRUE(std::regex_match(*line, std::regex("report: receiver [0-9a-f]{64}"))) << *line;

  const std::string title = "\"Choose Glimmerdock destination folder\"";
  std::string tree;
  for (int i = 0; i < 600 && count(tree, title) == 0; ++i) {
    tree = testsupport::runToEnd({"xwininfo", "-display", display.display(), "-root", "-tree"}).out;
    if (count(tree, title) == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count(tree, title), 1u) << tree;  // one dialog at a time

  EXPECT_EQ(host.signalAndWait(SIGTERM), 0);
  while (auto rest = host.readLine(5s)) {
    EXPECT_EQ(rest->find("chosen"), std::string::npos) << *rest;  // nobody chose
  }
}

TEST(ShellWindow, AWindowBesideAHeadlessHostEndsWithStatusOne) {
  testsupport::TempDir home;
  testsupport::Subprocess headless(
      {.argv = {HEADLESS_BINARY}, .env = hostEnv(home, std::nullopt), .echoStderr = true});
  headless.writeLine(R"({"id":1,"method":"GetReceiverID","args":[]})");
  ASSERT_TRUE(headless.readLine(20s)) << headless.stderrText();  // it holds the folder

  // No display: a window that went past the lock would fail with "Error: ".
  auto window = testsupport::runToEnd({WINDOW_HOST_BINARY}, hostEnv(home, std::nullopt));
  EXPECT_EQ(window.status, 1);
  EXPECT_EQ(window.err, "glimmerdock: already running for " +
                            (home.path() / ".config/Glimmerdock").string() + "\n");
  EXPECT_EQ(window.out, "");

  headless.closeStdin();
  EXPECT_EQ(headless.wait(), 0);
}

TEST(ShellWindow, NoDisplayPrintsErrorAndEndsWithStatusZero) {
  testsupport::TempDir home;
  auto result = testsupport::runToEnd({WINDOW_HOST_BINARY}, hostEnv(home, std::nullopt));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
}

}  // namespace
