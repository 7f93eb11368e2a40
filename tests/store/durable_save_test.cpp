// Watches the store's file system calls to show that every save flushes the
// new content to disk before the rename makes it the state file, and flushes
// the folder after it, so a power cut can never leave an empty or partial
// config.json, or lose a save that was reported done. The calls are recorded
// and then passed on to the C library, unchanged unless a test makes the
// folder's flush fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/store/store_fixture.hpp"

namespace {

std::mutex callsMu;
std::vector<std::string> calls;
bool recording = false;
bool failFolderSync = false;
// While set, a rename waits until it is cleared, so that a test can hold a
// save in the middle of its write.
bool holdRenames = false;
bool renameHeld = false;
std::condition_variable renamesChanged;

void record(std::string call) {
  std::lock_guard lock(callsMu);
  if (recording) calls.push_back(std::move(call));
}

std::string pathOf(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n < 0 ? "?" : std::string(target, static_cast<std::size_t>(n));
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  record("fsync " + pathOf(fd));
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    std::lock_guard lock(callsMu);
    if (failFolderSync) {
      errno = EIO;
      return -1;
    }
  }
  static const auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  record(std::string("rename ") + from + " " + to);
  {
    std::unique_lock lock(callsMu);
    if (holdRenames) {
      renameHeld = true;
      renamesChanged.notify_all();
      renamesChanged.wait(lock, [] { return !holdRenames; });
    }
  }
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

namespace {

using storetest::StoreTest;

// The calls of one save: the temporary file (any name the pattern allows) is
// flushed and renamed over the state file, then the folder is flushed.
void expectOneDurableSave(const std::vector<std::string>& recorded, const std::string& folder) {
  const std::string state = folder + "/config.json";
  ASSERT_EQ(recorded.size(), 3u) << ::testing::PrintToString(recorded);
  std::smatch temporary;
  const std::regex flush("fsync (" + storetest::temporaryOf(state) + ")");
  ASSERT_TRUE(std::regex_match(recorded[0], temporary, flush)) << recorded[0];
  EXPECT_EQ(recorded[1], "rename " + temporary[1].str() + " " + state);
  EXPECT_EQ(recorded[2], "fsync " + folder);
}

std::vector<std::string> recordedDuring(const std::function<void()>& action) {
  {
    std::lock_guard lock(callsMu);
    calls.clear();
    recording = true;
  }
  action();
  std::lock_guard lock(callsMu);
  recording = false;
  return calls;
}

TEST_F(StoreTest, EverySaveFlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  // The temporary folder may be reached through a symbolic link.
  const std::string folder = std::filesystem::canonical(temp.path()).string() + "/data";

  std::shared_ptr<store::Store> st;
  auto creating = recordedDuring([&] {
    auto opened = store::Open(folder);
    ASSERT_TRUE(opened) << opened.error().message;
    st = *opened;
  });
  expectOneDurableSave(creating, folder);
  ASSERT_NE(st, nullptr);

  const std::function<void()> saves[] = {
      [&] {
        EXPECT_TRUE(st->SetSettings({"/p", "manual", "wss://r/ws"}));
      },
      [&] { EXPECT_TRUE(st->AddDevice("Pixel", storetest::secret(1))); },
      [&] { EXPECT_TRUE(st->RemoveDevice("none")); },
      [&] { EXPECT_TRUE(st->AppendLogEntry(storetest::logEntry(1))); },
  };
  for (const auto& save : saves) expectOneDurableSave(recordedDuring(save), folder);

  // Opening an existing file writes nothing.
  EXPECT_TRUE(recordedDuring([&] { ASSERT_TRUE(store::Open(folder)); }).empty());
}

TEST_F(StoreTest, AFolderFlushThatFailsFailsTheSave) {
  const std::string folder = std::filesystem::canonical(temp.path()).string() + "/data";
  auto opened = store::Open(folder);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& st = *opened;
  {
    std::lock_guard lock(callsMu);
    failFolderSync = true;
  }
  const store::Settings settings{"/p", "manual", "wss://r/ws"};
  auto saved = st->SetSettings(settings);
  {
    std::lock_guard lock(callsMu);
    failFolderSync = false;
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "sync " + folder + ": Input/output error");
  // The new file is in place, only not known to be on the disk.
  auto reopened = store::Open(folder);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Settings(), settings);
}

TEST_F(StoreTest, EntriesOfFramesNobodyOpenedShareWritesAtMostOnceASecond) {
  const std::string folder = std::filesystem::canonical(temp.path()).string() + "/data";
  auto opened = store::Open(folder);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& st = *opened;
  const auto unauthenticated = [](int n) {
    return store::LogEntry{.ID = "junk-" + std::to_string(n), .Status = "error"};
  };
  const auto renames = [](const std::vector<std::string>& recorded) {
    return std::count_if(recorded.begin(), recorded.end(),
                         [](const std::string& call) { return call.starts_with("rename "); });
  };

  const auto start = std::chrono::steady_clock::now();
  auto flood = recordedDuring([&] {
    for (int n = 0; n < 500; ++n) st->AppendUnauthenticatedLogEntries({unauthenticated(n)});
    // Wait for the last entry to reach the file.
    while (storetest::StoreTest::stateFile().find("junk-499") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_GE(renames(flood), 1);
  EXPECT_LE(renames(flood), 2 + seconds);

  // The file keeps only the newest of them, and a real entry beside them is
  // written at once.
  EXPECT_EQ(st->Log().size(), store::kMaxUnauthenticatedLogEntries);
  EXPECT_EQ(
      renames(recordedDuring([&] { ASSERT_TRUE(st->AppendLogEntry(storetest::logEntry(1))); })), 1);
  auto reopened = store::Open(folder);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Log().size(), store::kMaxUnauthenticatedLogEntries + 1);
}

TEST_F(StoreTest, ChangesMadeDuringAWriteShareTheNextOneAndReturnOnceItIsDone) {
  const std::string folder = std::filesystem::canonical(temp.path()).string() + "/data";
  auto opened = store::Open(folder);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& st = *opened;
  const auto hasEntry = [this](int n) {
    return stateFile().find("\"id\": \"" + storetest::logEntry(n).ID + "\"") != std::string::npos;
  };
  constexpr int kLater = 4;
  std::vector<std::string> recorded;
  {
    std::lock_guard lock(callsMu);
    calls.clear();
    recording = true;
    holdRenames = true;
  }
  // The first change's write stops at its rename; the others come meanwhile.
  std::vector<std::thread> appenders;
  appenders.emplace_back([&] {
    EXPECT_TRUE(st->AppendLogEntry(storetest::logEntry(0)));
    EXPECT_TRUE(hasEntry(0));
  });
  {
    std::unique_lock lock(callsMu);
    renamesChanged.wait(lock, [] { return renameHeld; });
  }
  for (int n = 1; n <= kLater; ++n) {
    appenders.emplace_back([&, n] {
      EXPECT_TRUE(st->AppendLogEntry(storetest::logEntry(n)));
      // Returned only once a write holding the entry is done.
      EXPECT_TRUE(hasEntry(n));
    });
  }
  // Readers never wait for the write in progress: every change shows at once.
  while (st->Log().size() < std::size_t{kLater + 1}) std::this_thread::yield();
  {
    std::lock_guard lock(callsMu);
    holdRenames = false;
    renameHeld = false;
  }
  renamesChanged.notify_all();
  for (auto& appender : appenders) appender.join();
  {
    std::lock_guard lock(callsMu);
    recording = false;
    recorded = calls;
  }
  // One write for the first change, and one for all that came during it.
  ASSERT_EQ(recorded.size(), 6u) << ::testing::PrintToString(recorded);
  expectOneDurableSave({recorded.begin(), recorded.begin() + 3}, folder);
  expectOneDurableSave({recorded.begin() + 3, recorded.end()}, folder);
  auto reopened = store::Open(folder);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Log().size(), std::size_t{kLater + 1});
}

}  // namespace
