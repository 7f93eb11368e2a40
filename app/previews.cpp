#include <algorithm>

#include "app/app.hpp"
#include "app/executors.hpp"
#include "app/names.hpp"
#include "internal/store/files.hpp"

namespace app {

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

  // A photo of the history: its saved file, if it is still there.
  auto found = savedPhotoPath(id);
  if (!found) return std::unexpected(found.error());
  const std::string& path = *found;
  // The sizes of the desktop's shared cache come from it, or go into it.
  if (maxSize == preview::kNormalThumbnailSize || maxSize == preview::kLargeThumbnailSize) {
    return preview::cachedThumbnail(path, maxSize, preview::defaultCacheHome());
  }
  auto bytes = store::files::readIfExists(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return wire::fail("glimmerdock: the photo's file is gone: " + quoteText(path));
  return preview::makePreview(wire::asBytes(**bytes), maxSize);
}

void App::GetPhotoPreviewAsync(std::string id, int maxSize,
                               std::function<void(wire::Result<preview::Preview>)> done) {
  boost::asio::post(executors->previews,
                    [this, id = std::move(id), maxSize, done = std::move(done)] {
                      lowerThreadPriority();
                      done(GetPhotoPreview(id, maxSize));
                    });
}

}  // namespace app
