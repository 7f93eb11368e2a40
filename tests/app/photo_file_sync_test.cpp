// Watches the flushes of writeNewPhotoFile: while the temporary picture is
// flushed it is locked against start-up's clean-up, and a folder flush that
// fails makes the write fail (the picture is not known to survive a power
// cut), with the complete picture left where it is. fsync is replaced for the
// whole process, so these tests have a program of their own.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "app/photo_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

std::mutex mu;  // guards the fields below
bool failFolderSync = false;
std::vector<std::string> lockedWhenFlushed;  // the temporary pictures seen locked

std::string pathOf(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n < 0 ? "?" : std::string(target, static_cast<std::size_t>(n));
}

// Whether another holder has the file at `path` locked: a lock through a
// second open of the file conflicts with one held through the first.
bool lockedElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

}  // namespace

extern "C" int fsync(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    std::lock_guard lock(mu);
    if (S_ISDIR(info.st_mode) && failFolderSync) {
      errno = EIO;
      return -1;
    }
    if (S_ISREG(info.st_mode) && lockedElsewhere(pathOf(fd))) {
      lockedWhenFlushed.push_back(std::filesystem::path(pathOf(fd)).filename().string());
    }
  }
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace {

namespace fs = std::filesystem;

const base::Bytes kPhoto = {0xff, 0xd8, 0xff, 0xe0, 'j', 'p', 'g'};

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(WriteNewPhotoFile, HoldsALockOnTheTemporaryPictureWhileWritingIt) {
  testsupport::TempDir dir;
  {
    std::lock_guard lock(mu);
    lockedWhenFlushed.clear();
  }
  auto name = app::writeNewPhotoFile(dir.path().string(), "cam", kPhoto);
  ASSERT_TRUE(name) << name.error().message;
  std::lock_guard lock(mu);
  ASSERT_EQ(lockedWhenFlushed.size(), 1u);
  EXPECT_TRUE(lockedWhenFlushed[0].starts_with(".glimmerdock-")) << lockedWhenFlushed[0];
  EXPECT_TRUE(lockedWhenFlushed[0].ends_with(".part")) << lockedWhenFlushed[0];
}

TEST(WriteNewPhotoFile, AFolderFlushThatFailsIsAnErrorAndKeepsThePicture) {
  testsupport::TempDir dir;
  const std::string folder = fs::canonical(dir.path()).string();
  {
    std::lock_guard lock(mu);
    failFolderSync = true;
  }
  auto name = app::writeNewPhotoFile(folder, "cam", kPhoto);
  {
    std::lock_guard lock(mu);
    failFolderSync = false;
  }
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "sync " + folder + ": Input/output error");
  // The picture is complete under its final name; nothing else is left.
  const auto names = namesIn(folder);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("cam_") && names[0].ends_with(".jpg")) << names[0];
  EXPECT_EQ(testsupport::readFile(fs::path(folder) / names[0]),
            std::string(kPhoto.begin(), kPhoto.end()));
}

}  // namespace
