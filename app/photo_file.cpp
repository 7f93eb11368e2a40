#include "app/photo_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "app/names.hpp"
#include "app/picture_type.hpp"
#include "internal/base/file_writes.hpp"
#include "internal/base/text.hpp"

namespace app {
namespace {

constexpr int kMaxNameAttempts = 64;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

enum class Claim { kMine, kTaken };

// Locks a temporary picture that was just created, for as long as it is open:
// start-up's clean-up (removeLeftoverPictures), perhaps run by an instance
// with another data folder that shares this destination folder, removes only
// the ones it can lock. The clean-up may have locked and removed the file
// between its creation and this lock; then it is no longer linked and the
// writer moves on to another name.
Claim claimTemporary(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Held by a clean-up that is about to remove it. Any other failure means
    // the file system has no such locks, and then no clean-up can take the
    // file from under us either.
    if (errno == EWOULDBLOCK) return Claim::kTaken;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_nlink == 0) return Claim::kTaken;
  return Claim::kMine;
}

// Moves `from` to `to` in the same folder, failing with EEXIST rather than
// replacing anything at `to`.
int renameNoReplace(int dirFd, const char* from, const char* to) {
  if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::linkat(dirFd, from, dirFd, to, 0) != 0) return -1;
  ::unlinkat(dirFd, from, 0);
  return 0;
}

}  // namespace

std::string photoFileName(std::string_view deviceName, const base::Time& now,
                          std::string_view randomPart, std::string_view extension) {
  const std::string stamp = base::formatLogStamp(now);  // "2025/03/01 14:25:30"
  std::string dateTime;
  for (char c : stamp) {
    if (c == ' ')
      dateTime += '_';
    else if (c >= '0' && c <= '9')
      dateTime += c;
  }
  const std::string suffix =
      "_" + dateTime + "_" + std::string(randomPart) + "." + std::string(extension);
  const std::string device = sanitizeFilenamePart(deviceName);
  const std::size_t room =
      suffix.size() < base::kMaxNameBytes ? base::kMaxNameBytes - suffix.size() : 0;
  return std::string(base::cutAtCharBoundary(device, room)) + suffix;
}

StagedPhoto::StagedPhoto(int dirFd, int fileFd, std::string folder, std::string tempName,
                         std::string_view extension)
    : dirFd_(dirFd),
      fileFd_(fileFd),
      folder_(std::move(folder)),
      tempName_(std::move(tempName)),
      extension_(extension) {}

StagedPhoto::StagedPhoto(StagedPhoto&& other) noexcept
    : dirFd_(std::exchange(other.dirFd_, -1)),
      fileFd_(std::exchange(other.fileFd_, -1)),
      folder_(std::move(other.folder_)),
      tempName_(std::move(other.tempName_)),
      extension_(other.extension_) {}

StagedPhoto::~StagedPhoto() { discard(); }

void StagedPhoto::discard() {
  // Not moved to a final name: the temporary picture goes.
  if (fileFd_ >= 0) ::unlinkat(dirFd_, tempName_.c_str(), 0);
  if (fileFd_ >= 0) ::close(std::exchange(fileFd_, -1));
  if (dirFd_ >= 0) ::close(std::exchange(dirFd_, -1));
}

namespace {

std::string freshName(std::string_view deviceName, std::string_view extension, int attempt) {
  auto random = randomHex(4);
  // A failing random source gives no part, and the stand-in is always the
  // same; count instead.
  std::string randomPart = random ? std::move(*random) : std::string(kNoRandomHex);
  if (!random && attempt > 0) randomPart.append(1, '-').append(std::to_string(attempt));
  return photoFileName(deviceName, base::Time::now(), randomPart, extension);
}

// A proposed name is taken only as a plain name in the folder.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string StagedPhoto::proposeName(std::string_view deviceName) const {
  return freshName(deviceName, extension_, 0);
}

base::Result<std::string> StagedPhoto::commit(std::string_view deviceName,
                                              std::string_view proposed) {
  auto name = rename(deviceName, proposed);
  if (!name) return name;
  // The picture is complete under its name, but only the folder's flush
  // makes the name survive a power cut; until then it is not saved.
  if (auto synced = flushFolder(); !synced) return std::unexpected(synced.error());
  return name;
}

base::Status StagedPhoto::flushFolder() const { return base::flushToDisk(dirFd_, folder_); }

base::Result<std::string> StagedPhoto::rename(std::string_view deviceName,
                                              std::string_view proposed) {
  const bool tryProposed = isPlainName(proposed);
  for (int attempt = tryProposed ? -1 : 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string name =
        attempt < 0 ? std::string(proposed) : freshName(deviceName, extension_, attempt);
    if (renameNoReplace(dirFd_, tempName_.c_str(), name.c_str()) == 0) {
      // Moved: nothing is left to drop, and the lock goes with the file.
      ::close(std::exchange(fileFd_, -1));
      return name;
    }
    if (errno != EEXIST)
      return std::unexpected(base::systemError("rename", folder_ + "/" + name, errno));
  }
  return std::unexpected(base::systemError("create", folder_, EEXIST));
}

std::string stagedPhotoName(std::string_view tag, int attempt) {
  return std::string(kTemporaryPicturePrefix) + std::string(tag) + "-" + std::to_string(attempt) +
         std::string(kTemporaryPictureSuffix);
}

base::Result<StagedPhoto> stagePhotoFile(const std::string& folder, std::string_view tag,
                                         base::ByteView data) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(base::systemError("open", folder, errno));

  // The temporary name is as exclusive as the final one: a clash (possible
  // only when the random source fails) moves on to another name.
  std::string tempName;
  Fd file;
  int openError = 0;
  for (int attempt = 0; file.get() < 0 && attempt < kMaxNameAttempts; ++attempt) {
    tempName = stagedPhotoName(tag, attempt);
    // O_EXCL never follows a link and never reuses an existing file.
    file.reset(::openat(dir.get(), tempName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
      openError = errno;
      if (openError != EEXIST) break;
      continue;
    }
    if (claimTemporary(file.get()) == Claim::kTaken) {
      file.reset();
      openError = EEXIST;
    }
  }
  const std::string tempPath = folder + "/" + tempName;
  if (file.get() < 0) return std::unexpected(base::systemError("open", tempPath, openError));
  // The ending comes from the bytes already at hand.
  StagedPhoto staged(dir.release(), file.release(), folder, tempName,
                     pictureExtension(data.first(std::min(data.size(), kPictureHeadBytes))));

  if (auto written = base::writeAll(staged.fileFd_, data, tempPath); !written) {
    return std::unexpected(written.error());
  }
  if (auto synced = base::flushToDisk(staged.fileFd_, tempPath); !synced) {
    return std::unexpected(synced.error());
  }
  return staged;
}

base::Result<std::string> writeNewPhotoFile(const std::string& folder, std::string_view deviceName,
                                            base::ByteView data) {
  auto staged = stagePhotoFile(folder, randomHex(8).value_or(std::string(kNoRandomHex)), data);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit(deviceName);
}

base::Result<int> claimAbandonedPicture(int dirFd, const std::string& folder,
                                        const std::string& name) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link (ELOOP), another user's file, or gone meanwhile: not ours.
    if (errno == ELOOP || errno == EACCES || errno == ENOENT) return -1;
    return std::unexpected(base::systemError("open", folder + "/" + name, errno));
  }
  struct stat info {};
  // A writer that still holds it is not done with it. Any other flock
  // failure means the file system has no such locks, and no writer can
  // hold it either.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

base::Result<std::optional<std::string>> finishStagedPhoto(const std::string& folder,
                                                           std::string_view tag,
                                                           std::string_view deviceName,
                                                           std::string_view proposed) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(base::systemError("open", folder, errno));
  }
  const std::string tempName = stagedPhotoName(tag, 0);
  auto claimed = claimAbandonedPicture(dir.get(), folder, tempName);
  if (!claimed) return std::unexpected(claimed.error());
  if (*claimed < 0) return std::nullopt;
  Fd file(*claimed);
  std::uint8_t head[kPictureHeadBytes];
  const ssize_t got = ::pread(file.get(), head, sizeof head, 0);
  const std::string_view extension =
      pictureExtension(base::ByteView(head, got > 0 ? static_cast<std::size_t>(got) : 0));
  StagedPhoto staged(dir.release(), file.release(), folder, tempName, extension);
  auto name = staged.commit(deviceName, proposed);
  if (!name) return std::unexpected(name.error());
  return *name;
}

}  // namespace app
