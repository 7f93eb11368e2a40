/*
 * Checks how notification texts are quoted and cleaned, which command lines are built from them,
 * and what running those commands reports. The plain tests compare strings and argument lists
 * without starting anything. The fixture tests run real processes: scripts placed first on PATH
 * write down what they receive, and recordedArgs() splits that recording back into arguments.
 * Failures are then provoked through a missing command, a nonzero exit and a command that sleeps
 * past its limit.
 */
#include "internal/notify/notify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/notify/hostile_texts.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using notifytest::kHostileTexts;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeScript;

// Puts fake notification commands first on PATH; each records its arguments,
// one per line, NUL-terminated, into args.txt. With no session bus in sight,
// Show takes notify-send.
class FakeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    savedPath_ = std::getenv("PATH");
    // A single ">" truncates the file on each run, so args.txt holds only the last command's
    // arguments. Tests that call Show in a loop depend on this.
    const std::string record = "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" +
                               (dir_ / "args.txt").string() + "\"\n";
    writeScript(dir_ / "notify-send", record);
    writeScript(dir_ / "osascript", record);
    ::setenv("PATH", (dir_.path().string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> args;
    const std::string raw = readFile(dir_ / "args.txt");
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        // An empty argument leaves a lone NUL and comes back as an empty string, so arguments are
        // never lost from the count.
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  TempDir dir_;
  std::string savedPath_;
};

// Backslashes have to be doubled first. For the input \" that gives \\" and then \\\"; the other
// way round, the backslash added for the quote would be doubled too and the quote would end the
// AppleScript string early.
TEST(QuoteAppleScript, EscapesBackslashesBeforeQuotes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"line\nbreak\ttab", "\"line\nbreak\ttab\""},
      {"Ünïcødé 📷", "\"Ünïcødé 📷\""},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::quoteAppleScript(c.in), c.out) << c.in;
}

// The function takes the title first, but the script names the message first, so swapped arguments
// would show here.
TEST(OsascriptCommand, PutsMessageAfterDisplayNotificationAndTitleAfterWithTitle) {
  EXPECT_EQ(notify::osascriptCommand("Glimmerdock", "Received photo from \"Pixel\""),
            (std::vector<std::string>{
                "osascript", "-e",
                "display notification \"Received photo from \\\"Pixel\\\"\" with title "
                "\"Glimmerdock\""}));
}

TEST_F(FakeCommands, ShowPassesTitleAndMessageWithoutAShell) {
  // Shell syntax arrives as it is; only markup and the line break change.
  const std::string message = "from \"Ann's\" phone\\ $HOME `id` ;\nsecond line";
  ASSERT_TRUE(notify::Show("Glimmerdock", message));
  // The "--" ends the options, so a title that starts with a dash is not read as one. Title and
  // message arrive as one argument each, spaces included.
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{
                                "--app-name=Glimmerdock", "--", "Glimmerdock",
                                "from &quot;Ann&#39;s&quot; phone\\ $HOME `id` ; second line"}));
}

TEST_F(FakeCommands, ANulNeverCutsTheTextShort) {
  // The lengths 21 and 12 count the embedded NUL, which a plain literal would stop at. A program
  // argument ends at its first NUL, so the NUL has to become a space before the command starts;
  // "Bob" is then followed by two spaces.
  const std::string message("from Bob\0 the builder", 21);
  ASSERT_TRUE(notify::Show(std::string("Glimmer\0dock", 12), message));
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"--app-name=Glimmerdock", "--",
                                                      "Glimmer dock", "from Bob  the builder"}));
}

TEST(NotifySendCommand, EscapesMarkupInTheMessageAndCleansBothTexts) {
  for (const auto& c : kHostileTexts) {
    // The same text serves as title and as the end of the message, which shows that only the
    // message gets markup escapes.
    EXPECT_EQ(notify::notifySendCommand(c.in, "Received photo from " + c.in),
              (std::vector<std::string>{"notify-send", "--app-name=Glimmerdock", "--", c.plain,
                                        "Received photo from " + c.markup}))
        << c.in;
  }
}

TEST_F(FakeCommands, ShowHandsNotifySendTheHostileTextsCleaned) {
  for (const auto& c : kHostileTexts) {
    ASSERT_TRUE(notify::Show(c.in, "Received photo from " + c.in)) << c.in;
    EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"--app-name=Glimmerdock", "--", c.plain,
                                                        "Received photo from " + c.markup}))
        << c.in;
  }
}

TEST(OsascriptCommand, CleansBothTextsButKeepsMarkupCharacters) {
  for (const auto& c : kHostileTexts) {
    EXPECT_EQ(
        notify::osascriptCommand(c.in, c.in),
        (std::vector<std::string>{"osascript", "-e",
                                  "display notification " + notify::quoteAppleScript(c.plain) +
                                      " with title " + notify::quoteAppleScript(c.plain)}))
        << c.in;
  }
}

TEST_F(FakeCommands, ShowRunsTheCommandForEmptyTexts) {
  ASSERT_TRUE(notify::Show("", ""));
  // The recording ends in "--", NUL, NUL, NUL, which splits into "--" and two empty arguments.
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"--app-name=Glimmerdock", "--", "", ""}));
}

TEST_F(FakeCommands, OsascriptReceivesOneScriptArgument) {
  // Runs the command directly, because Show takes notify-send in this fixture. The recording
  // starts at "-e", since "$@" leaves out the program name.
  ASSERT_TRUE(
      notify::runQuietly(notify::osascriptCommand("T", "a\"b\\c"), std::chrono::seconds(5)));
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{
                                "-e", "display notification \"a\\\"b\\\\c\" with title \"T\""}));
}

TEST_F(FakeCommands, MissingCommandFailsAndStartsNothing) {
  ::setenv("PATH", "/nonexistent", 1);
  // PATH no longer includes the fixture's directory, so even the fake notify-send cannot be found.
  const auto status = notify::Show("Glimmerdock", "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "exec: \"notify-send\": executable file not found in $PATH");
}

TEST_F(FakeCommands, NonZeroExitStatusIsTheError) {
  // Replaces the recording script from SetUp. It writes to both output streams to show that
  // neither text ends up in the error message.
  writeScript(dir_ / "notify-send", "echo noise; echo more >&2; exit 3\n");
  const auto status = notify::Show("Glimmerdock", "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "exit status 3");
}

TEST_F(FakeCommands, HungCommandIsStoppedAtTheTimeout) {
  writeScript(dir_ / "hang", "sleep 60\n");
  // The script would sleep for 60 seconds, so only the 200 ms limit can end the call this early.
  const auto status =
      notify::runQuietly({(dir_ / "hang").string()}, std::chrono::milliseconds(200));
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message.find("did not end within 200 ms"), std::string::npos);
}

}  // namespace
