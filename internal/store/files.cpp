#include "internal/store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace store::files {
namespace {

std::unexpected<wire::Error> failed(std::string_view operation, std::string_view path, int errnum) {
  return std::unexpected(wire::systemError(operation, path, errnum));
}

wire::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// fsync alone leaves the data in the drive's cache on macOS.
int flushToDisk(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return {};
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

wire::Result<std::optional<std::string>> readIfExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return failed("open", path, errno);
  }
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed("read", path, err);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

wire::Status replaceDurably(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failed("open", temporary, errno);
  auto written = writeAll(fd, bytes, temporary);
  // Without this flush a power cut soon after the rename can leave an empty
  // or partial file under the final name.
  if (written && flushToDisk(fd) != 0) written = failed("sync", temporary, errno);
  if (::close(fd) != 0 && written) written = failed("close", temporary, errno);
  if (!written) return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return failed("rename", temporary + " " + path, errno);
  }
  return {};
}

}  // namespace store::files
