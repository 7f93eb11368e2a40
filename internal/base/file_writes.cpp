/*
 * Writes a buffer to an open descriptor in full and pushes files and folders through to the disk,
 * turning a failed call's errno into a Status. Descriptors passed in stay open; syncFolder opens
 * and closes its own.
 */
#include "internal/base/file_writes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Status writeAll(int fd, ByteView data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path, errno));
    }
    // After a short write of 3 bytes out of 10, the next pass offers the other 7.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status flushToDisk(int fd, const std::string& path) {
#ifdef __APPLE__
  // If F_FULLFSYNC is refused, control falls through to plain fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return std::unexpected(systemError("sync", path, errno));
  return {};
}

Status syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", folder, errno));
  auto synced = flushToDisk(fd, folder);
  ::close(fd);
  return synced;
}

}  // namespace base
