#include "internal/store/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/base/bytes.hpp"
#include "internal/base/file_writes.hpp"

namespace store::files {
namespace {

std::unexpected<base::Error> failed(std::string_view operation, std::string_view path, int errnum) {
  return std::unexpected(base::systemError(operation, path, errnum));
}

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryRandomBytes = 8;
constexpr int kMaxTemporaryAttempts = 64;

// The folder that holds `path`, "." for a bare name.
std::string folderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// A temporary name beside `path` that no other writer picks: random, or, when
// the random source fails, this process's ID and the attempt's number.
std::string temporaryPath(const std::string& path, int attempt) {
  auto random = base::randomHex(kTemporaryRandomBytes);
  const std::string unique =
      random ? *random : std::to_string(::getpid()) + "-" + std::to_string(attempt);
  return path + "." + unique + std::string(kTemporarySuffix);
}

// Whether `name` is one that replaceDurably of the file `base` may have left:
// "base.<anything>.tmp", or "base.tmp" as earlier versions wrote it.
bool isTemporaryOf(std::string_view base, std::string_view name) {
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (name == kTemporarySuffix) return true;
  return name.size() > 1 + kTemporarySuffix.size() && name.front() == '.' &&
         name.ends_with(kTemporarySuffix);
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

base::Result<std::optional<std::string>> readIfExists(const std::string& path) {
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

base::Status replaceDurably(const std::string& path, std::string_view bytes, mode_t mode) {
  // A name of its own, created exclusively: a file or link that is already
  // there (a stray writer's, or one planted to redirect the write) is never
  // truncated or followed; the next name is tried instead.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kMaxTemporaryAttempts; ++attempt) {
    temporary = temporaryPath(path, attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return failed("open", temporary, errno);
  auto written = base::writeAll(fd, base::asBytes(bytes), temporary);
  // Without this flush a power cut soon after the rename can leave an empty
  // or partial file under the final name.
  if (written) written = base::flushToDisk(fd, temporary);
  if (::close(fd) != 0 && written) written = failed("close", temporary, errno);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = failed("rename", temporary + " " + path, errno);
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The rename lives in the folder's entries; until they reach the disk, a
  // power cut can bring back the old file, or none.
  return base::syncFolder(folderOf(path));
}

base::Status removeTemporaries(const std::string& path) {
  const std::string folder = folderOf(path);
  const std::string base = std::filesystem::path(path).filename().string();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return failed("open", folder, errno);
  base::Status result;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!isTemporaryOf(base, name)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0 && errno != ENOENT && result) {
      result = failed("remove", folder + "/" + std::string(name), errno);
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace store::files
