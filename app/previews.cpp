#include <sys/stat.h>

#include <algorithm>

#include "app/app.hpp"
#include "app/names.hpp"
#include "internal/store/files.hpp"

namespace app {
namespace {

// The name of the file a history entry's photo was saved as, when the
// history knows it.
std::optional<std::string> savedNameOf(const store::LogEntry&) { return std::nullopt; }

}  // namespace

// A waiting photo is decrypted again from its frame, in memory, as when it is
// accepted; its preview is made from that memory and handed to the caller,
// and neither touches the disk. A saved photo is read from its file.
wire::Result<preview::Preview> App::GetPhotoPreview(const std::string& id, int maxSize) {
  waitQueueRestored();
  std::optional<pendingEntry> waiting;
  {
    std::lock_guard lock(mu);
    auto found = std::find_if(pending.begin(), pending.end(),
                              [&](const auto& p) { return p.second.ID == id; });
    if (found != pending.end()) waiting = found->second;
  }
  if (waiting) {
    auto opened = openHeld(*waiting);
    if (!opened) return std::unexpected(opened.error());
    return preview::makePreview(opened->Plaintext, maxSize);
  }

  auto s = openStore();
  if (!s) return wire::fail("glimmerdock: the store is not open");
  const std::vector<store::LogEntry> log = s->Log();
  auto entry =
      std::find_if(log.begin(), log.end(), [&](const store::LogEntry& e) { return e.ID == id; });
  if (entry == log.end()) return wire::fail("glimmerdock: no photo with id " + quoteText(id));
  const std::optional<std::string> name = savedNameOf(*entry);
  // Only a plain name in the destination folder: the state file is read
  // from disk, and a name with a path in it would lead elsewhere.
  if (!name || entry->Status != "received" || name->empty() ||
      name->find('/') != std::string::npos || *name == "." || *name == "..") {
    return wire::fail("glimmerdock: no saved file for photo " + quoteText(id));
  }
  const std::string path = store::files::join({s->Settings().DestinationFolder, *name});
  // The sizes of the desktop's shared cache come from it, or go into it.
  if (maxSize == preview::kNormalThumbnailSize || maxSize == preview::kLargeThumbnailSize) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
      return wire::fail("glimmerdock: the photo's file is gone: " + quoteText(path));
    }
    return preview::cachedThumbnail(path, maxSize, preview::defaultCacheHome());
  }
  auto bytes = store::files::readIfExists(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return wire::fail("glimmerdock: the photo's file is gone: " + quoteText(path));
  return preview::makePreview(wire::asBytes(**bytes), maxSize);
}

}  // namespace app
