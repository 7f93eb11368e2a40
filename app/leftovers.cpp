#include "app/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "app/photo_file.hpp"
#include "internal/base/log.hpp"

namespace app {
namespace {

bool isTemporaryPictureName(std::string_view name) {
  return name.size() > kTemporaryPicturePrefix.size() + kTemporaryPictureSuffix.size() &&
         name.starts_with(kTemporaryPicturePrefix) && name.ends_with(kTemporaryPictureSuffix);
}

// Removes one temporary picture if it was abandoned, and only while it still
// lies under the same name.
base::Status removeIfAbandoned(int dirFd, const std::string& folder, const char* name) {
  auto claimed = claimAbandonedPicture(dirFd, folder, name);
  if (!claimed) return std::unexpected(claimed.error());
  if (*claimed < 0) return {};
  const int fd = *claimed;
  base::Status result;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) == 0 && ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    // Removed while still locked, so a writer that opened the file just
    // before finds it unlinked once it gets the lock, and picks another name.
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
      result = std::unexpected(base::systemError("remove", folder + "/" + name, errno));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

base::Status removeLeftoverPictures(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(base::systemError("open", folder, errno));
  }
  base::Status result;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryPictureName(entry->d_name)) continue;
    if (auto removed = removeIfAbandoned(::dirfd(dir), folder, entry->d_name); !removed && result) {
      result = removed;
    }
  }
  ::closedir(dir);
  return result;
}

namespace {

// Every received entry is looked at: one history write holds the entries of
// a whole recorder turn (up to kMaxUnrecordedPhotos photos and those that
// come while it waits), and the look is one failed open for each entry that
// has its name.
void finishInterruptedSaves(store::Store& st, const std::string& destinationFolder) {
  for (const store::LogEntry& entry : st.Log()) {
    if (store::photoStatusNamed(entry.Status) != store::PhotoStatus::kReceived ||
        entry.DeviceID.empty()) {
      continue;
    }
    auto finished =
        finishStagedPhoto(destinationFolder, entry.ID, entry.DeviceName, entry.SavedName);
    if (!finished) {
      base::logLine("glimmerdock: save photo: " + finished.error().message);
    } else if (*finished && **finished != entry.SavedName) {
      // Named otherwise than recorded (or recorded before entries named
      // their files): the history follows the file.
      if (auto set = st.SetSavedName(entry.ID, **finished); !set) {
        base::logLine("glimmerdock: append log entry: " + set.error().message);
      }
    }
  }
}

}  // namespace

void removeLeftovers(store::Store& st, const std::string& destinationFolder) {
  finishInterruptedSaves(st, destinationFolder);
  if (auto removed = st.RemoveLeftoverTemporaryFiles(); !removed) {
    base::logLine("glimmerdock: remove leftovers: " + removed.error().message);
  }
  if (auto removed = removeLeftoverPictures(destinationFolder); !removed) {
    base::logLine("glimmerdock: remove leftovers: " + removed.error().message);
  }
}

}  // namespace app
