#include "app/photo_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/names.hpp"

namespace app {
namespace {

// Longest file name most file systems take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kMaxNameAttempts = 64;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cutAtCharBoundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

wire::Status writeAll(int fd, wire::ByteView data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(wire::systemError("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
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

std::string photoFileName(std::string_view deviceName, const wire::Time& now,
                          std::string_view randomPart) {
  const std::string stamp = wire::formatLogStamp(now);  // "2025/03/01 14:25:30"
  std::string dateTime;
  for (char c : stamp) {
    if (c == ' ')
      dateTime += '_';
    else if (c >= '0' && c <= '9')
      dateTime += c;
  }
  const std::string suffix = "_" + dateTime + "_" + std::string(randomPart) + ".jpg";
  const std::string device = sanitizeFilenamePart(deviceName);
  const std::size_t room = suffix.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() : 0;
  return std::string(cutAtCharBoundary(device, room)) + suffix;
}

wire::Result<std::string> writeNewPhotoFile(const std::string& folder, std::string_view deviceName,
                                            wire::ByteView data) {
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(wire::systemError("open", folder, errno));

  // The temporary name is as exclusive as the final one: a clash (possible
  // only when the random source fails) moves on to another name.
  std::string tempName;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kMaxNameAttempts; ++attempt) {
    tempName = ".glimmerdock-" + randomHex(8) + "-" + std::to_string(attempt) + ".part";
    // O_EXCL never follows a link and never reuses an existing file.
    fd = ::openat(dir.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  const std::string tempPath = folder + "/" + tempName;
  const Fd file(fd);
  if (file.get() < 0) return std::unexpected(wire::systemError("open", tempPath, errno));
  const auto dropTemp = [&] { ::unlinkat(dir.get(), tempName.c_str(), 0); };

  if (auto written = writeAll(file.get(), data, tempPath); !written) {
    dropTemp();
    return std::unexpected(written.error());
  }
  if (::fsync(file.get()) != 0) {
    const int error = errno;
    dropTemp();
    return std::unexpected(wire::systemError("sync", tempPath, error));
  }

  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string randomPart = randomHex(4);
    // A failing random source always gives the same part; count instead.
    if (attempt > 0 && randomPart == "00000000") randomPart += "-" + std::to_string(attempt);
    const std::string name = photoFileName(deviceName, wire::Time::now(), randomPart);
    if (renameNoReplace(dir.get(), tempName.c_str(), name.c_str()) == 0) {
      ::fsync(dir.get());
      return name;
    }
    if (errno != EEXIST) {
      const int error = errno;
      dropTemp();
      return std::unexpected(wire::systemError("rename", folder + "/" + name, error));
    }
  }
  dropTemp();
  return std::unexpected(wire::systemError("create", folder, EEXIST));
}

}  // namespace app
