#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "tests/store/store_fixture.hpp"

namespace {

using storetest::literal;
using storetest::logEntry;
using storetest::secret;
using storetest::StoreTest;
using storetest::temporaryOf;

// One change through the store, and how to see it in memory afterwards.
struct Change {
  std::string name;
  std::function<base::Status(store::Store&)> make;
  std::function<bool(store::Store&)> visible;
};

std::vector<Change> changes() {
  const store::Settings newSettings{"/new", "manual", "wss://new/ws"};
  return {
      {"SetSettings", [=](store::Store& st) { return st.SetSettings(newSettings); },
       [=](store::Store& st) { return st.Settings() == newSettings; }},
      {"AddDevice",
       [](store::Store& st) -> base::Status {
         auto added = st.AddDevice("New phone", secret(9));
         if (!added) return std::unexpected(added.error());
         return {};
       },
       [](store::Store& st) {
         auto devices = st.Devices();
         return devices.size() == 2 && devices[1].Name == "New phone";
       }},
      {"RemoveDevice", [](store::Store& st) { return st.RemoveDevice(st.Devices()[0].ID); },
       [](store::Store& st) { return st.Devices().empty(); }},
      {"AppendLogEntry", [](store::Store& st) { return st.AppendLogEntry(logEntry(2)); },
       [](store::Store& st) {
         auto log = st.Log();
         return std::ranges::any_of(log, [](const auto& e) { return e.ID == "entry-2"; });
       }},
  };
}

// Something in the data folder that makes the next save fail, with the
// error it gives (a regular expression: temporary files have random names).
// Both work for root too, unlike permission bits.
struct Blocker {
  std::string name;
  std::function<void(const StoreTest&)> place, clear;
  std::function<std::string(const StoreTest&)> error;
};

using FailedWriteTest = StoreTest;

std::vector<Blocker> blockers() {
  return {
      {"data folder moved away",
       [](const StoreTest& t) { std::filesystem::rename(t.folder(), t.folder() + ".away"); },
       [](const StoreTest& t) { std::filesystem::rename(t.folder() + ".away", t.folder()); },
       [](const StoreTest& t) {
         return literal("open ") + temporaryOf(t.statePath()) +
                literal(": No such file or directory");
       }},
      {"state file replaced by a folder",
       [](const StoreTest& t) {
         std::filesystem::rename(t.statePath(), t.statePath() + ".saved");
         std::filesystem::create_directories(t.statePath() + "/x");
       },
       [](const StoreTest& t) {
         std::filesystem::remove_all(t.statePath());
         std::filesystem::rename(t.statePath() + ".saved", t.statePath());
       },
       [](const StoreTest& t) {
         return literal("rename ") + temporaryOf(t.statePath()) +
                literal(" " + t.statePath() + ": Is a directory");
       }},
  };
}

TEST_F(FailedWriteTest, ChangeStaysInMemoryAndReachesTheFileWithTheNextWrite) {
  for (const Blocker& blocker : blockers()) {
    for (const Change& change : changes()) {
      SCOPED_TRACE(blocker.name + ", " + change.name);
      std::filesystem::remove_all(folder());
      auto st = open();
      ASSERT_NE(st, nullptr);
      ASSERT_TRUE(st->AddDevice("Old phone", secret(1)));
      ASSERT_TRUE(st->AppendLogEntry(logEntry(1)));
      const std::string before = stateFile();

      blocker.place(*this);
      auto result = change.make(*st);
      ASSERT_FALSE(result);
      EXPECT_TRUE(std::regex_match(result.error().message, std::regex(blocker.error(*this))))
          << result.error().message;
      EXPECT_TRUE(change.visible(*st));
      blocker.clear(*this);
      EXPECT_EQ(stateFile(), before);
      // The failed save took its temporary file away again.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()),
                              std::filesystem::directory_iterator()),
                1);

      ASSERT_TRUE(st->AppendLogEntry(logEntry(3)));
      auto reopened = open();
      ASSERT_NE(reopened, nullptr);
      EXPECT_TRUE(change.visible(*reopened));
      EXPECT_EQ(reopened->Log().size(), change.name == "AppendLogEntry" ? 3u : 2u);
    }
  }
}

// Entries recorded for something done only once they are on disk leave
// memory again when their write fails: no later write carries them to the
// file, and what failed can be recorded afresh.
TEST_F(FailedWriteTest, RecordedEntriesOfAFailedWriteAreTakenBack) {
  for (const Blocker& blocker : blockers()) {
    SCOPED_TRACE(blocker.name);
    std::filesystem::remove_all(folder());
    auto st = open();
    ASSERT_NE(st, nullptr);
    const store::LogEntry first = logEntry(1), second = logEntry(2), third = logEntry(3);
    ASSERT_TRUE(st->RecordLogEntries({first}));
    const std::string before = stateFile();

    blocker.place(*this);
    auto recorded = st->RecordLogEntries({second, third});
    ASSERT_FALSE(recorded);
    EXPECT_TRUE(std::regex_match(recorded.error().message, std::regex(blocker.error(*this))))
        << recorded.error().message;
    EXPECT_EQ(st->Log(), std::vector<store::LogEntry>{first});
    blocker.clear(*this);
    EXPECT_EQ(stateFile(), before);

    // The next write, of any kind, does not bring them back.
    ASSERT_TRUE(st->SetSettings({"/after", "auto", "wss://after/ws"}));
    auto reopened = open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->Log(), std::vector<store::LogEntry>{first});

    ASSERT_TRUE(st->RecordLogEntries({second}));
    reopened = open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->Log().size(), 2u);
  }
}

// Checks that a read-only data folder makes SetSettings fail while the new
// settings stay in effect.
void checkReadOnlyFolder(const std::string& folder, const std::string& statePath) {
  auto opened = store::Open(folder);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& st = *opened;
  const std::string before = testsupport::readFile(statePath);
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);

  const store::Settings settings{"/new", "manual", "wss://new/ws"};
  auto result = st->SetSettings(settings);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::regex_match(
      result.error().message,
      std::regex(literal("open ") + temporaryOf(statePath) + literal(": Permission denied"))))
      << result.error().message;
  EXPECT_EQ(st->Settings(), settings);
  EXPECT_EQ(testsupport::readFile(statePath), before);
}

TEST_F(FailedWriteTest, ReadOnlyFolderFailsSetSettingsButKeepsTheNewSettings) {
  if (::geteuid() != 0) {
    checkReadOnlyFolder(folder(), statePath());
    return;
  }
  // Permission bits do not stop root, so the check runs in a child process
  // that has given up root for the "nobody" user and group.
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(temp.path().c_str(), kNobody, kNobody), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::access(temp.path().c_str(), W_OK | X_OK) != 0) {
      ::_exit(77);
    }
    checkReadOnlyFolder(folder(), statePath());
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check failed in the child process, see above";
}

}  // namespace
