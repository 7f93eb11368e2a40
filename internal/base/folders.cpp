/*
 * Creates a folder path from the top down: makeFolders recurses until it meets an ancestor that
 * exists, then each returning call makes one level.
 */
#include "internal/base/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace base {
namespace {

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

base::Status makeFolders(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(systemError("mkdir", path, ENOTDIR));
  }
  const std::string parent = parentOf(path);
  // "a" has an empty parent and "/" is its own parent; either ends the recursion.
  if (!parent.empty() && parent != path) {
    auto made = makeFolders(parent, mode);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the lstat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return std::unexpected(systemError("mkdir", path, err));
  }
  return {};
}

}  // namespace base
