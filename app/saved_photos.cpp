// The history's way to its files: a saved photo opened in the default viewer
// or shown in the file manager.
#include <sys/stat.h>

#include <cerrno>

#include "app/app.hpp"
#include "app/names.hpp"
#include "internal/desktop/desktop.hpp"

namespace app {

base::Result<std::string> App::savedPhotoPath(const std::string& id) {
  auto s = openStore();
  if (!s) return base::fail("glimmerdock: the store is not open");
  for (const store::LogEntry& entry : s->Log()) {
    if (entry.ID != id) continue;
    // A name that is no plain name in the folder is none this app wrote.
    const std::string& name = entry.SavedName;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return base::fail("glimmerdock: history entry " + quoteText(id) + " has no saved file");
    }
    const std::string folder = s->Settings().DestinationFolder;
    if (auto absolute = checkDestinationFolder(folder); !absolute) {
      return std::unexpected(absolute.error());
    }
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        return base::fail("glimmerdock: " + name + " is no longer in " + folder);
      }
      return std::unexpected(base::systemError("open", path, errno));
    }
    if (!S_ISREG(info.st_mode)) {
      return base::fail("glimmerdock: " + name + " is no longer in " + folder);
    }
    return path;
  }
  return base::fail("glimmerdock: no photo with id " + quoteText(id));
}

base::Status App::OpenPhoto(const std::string& id) {
  auto path = savedPhotoPath(id);
  if (!path) return std::unexpected(path.error());
  return desktop::OpenFile(*path);
}

base::Status App::ShowPhotoInFolder(const std::string& id) {
  auto path = savedPhotoPath(id);
  if (!path) return std::unexpected(path.error());
  return desktop::ShowInFolder(*path);
}

}  // namespace app
