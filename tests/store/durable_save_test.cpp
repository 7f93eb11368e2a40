// Watches the store's file system calls to show that every save flushes the
// new content to disk before the rename makes it the state file, so a power
// cut can never leave an empty or partial config.json. The calls are recorded
// and then passed on to the C library unchanged.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "tests/store/store_fixture.hpp"

namespace {

std::mutex callsMu;
std::vector<std::string> calls;
bool recording = false;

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
  static const auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  record(std::string("rename ") + from + " " + to);
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

namespace {

using storetest::StoreTest;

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

TEST_F(StoreTest, EverySaveFlushesTheFileBeforeTheRename) {
  // The temporary folder may be reached through a symbolic link.
  const std::string folder = std::filesystem::canonical(temp.path()).string() + "/data";
  const std::string state = folder + "/config.json";
  const std::vector<std::string> expected{
      "fsync " + state + ".tmp",
      "rename " + state + ".tmp " + state,
  };

  std::shared_ptr<store::Store> st;
  auto creating = recordedDuring([&] {
    auto opened = store::Open(folder);
    ASSERT_TRUE(opened) << opened.error().message;
    st = *opened;
  });
  EXPECT_EQ(creating, expected);
  ASSERT_NE(st, nullptr);

  const std::function<void()> saves[] = {
      [&] {
        EXPECT_TRUE(st->SetSettings({"/p", "manual", "wss://r/ws"}));
      },
      [&] { EXPECT_TRUE(st->AddDevice("Pixel", storetest::secret(1))); },
      [&] { EXPECT_TRUE(st->RemoveDevice("none")); },
      [&] { EXPECT_TRUE(st->AppendLogEntry(storetest::logEntry(1))); },
  };
  for (const auto& save : saves) EXPECT_EQ(recordedDuring(save), expected);

  // Opening an existing file writes nothing.
  EXPECT_TRUE(recordedDuring([&] { ASSERT_TRUE(store::Open(folder)); }).empty());
}

}  // namespace
