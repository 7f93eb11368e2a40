#include <algorithm>

#include "app/app.hpp"
#include "app/executors.hpp"
#include "app/names.hpp"
#include "internal/base/log.hpp"
#include "internal/store/files.hpp"

namespace app {
namespace {

// The size of the previews in the page's review queue, which are made as
// soon as a photo starts to wait.
constexpr int kQueuePreviewSize = preview::kNormalThumbnailSize;

}  // namespace

// A waiting photo is decrypted again from its frame, in memory, as when it is
// accepted; its preview is made from that memory and handed to the caller,
// and neither touches the disk. Nothing when `id` is not a waiting photo.
std::optional<base::Result<preview::Preview>> App::waitingPhotoPreview(const std::string& id,
                                                                      int maxSize) {
  if (maxSize == kQueuePreviewSize) {
    if (auto made = waitingPreviews.find(id)) return std::move(*made);
  }
  std::optional<HeldFrame> waiting = reviewQueue.find(id);
  if (!waiting) return std::nullopt;
  auto opened = openHeld(*waiting);
  if (!opened) return std::unexpected(opened.error());
  auto made = preview::makePreview(opened->Plaintext, maxSize);
  if (made && maxSize == kQueuePreviewSize) waitingPreviews.keep(id, *made);
  return made;
}

base::Result<preview::Preview> App::GetPhotoPreview(const std::string& id, int maxSize) {
  if (auto waiting = waitingPhotoPreview(id, maxSize)) return std::move(*waiting);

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
  if (!*bytes) return base::fail("glimmerdock: the photo's file is gone: " + quoteText(path));
  return preview::makePreview(base::asBytes(**bytes), maxSize);
}

void App::GetPhotoPreviewAsync(std::string id, int maxSize,
                               std::function<void(base::Result<preview::Preview>)> done) {
  // A preview already made is answered at once, not behind the ones being
  // made.
  if (maxSize == kQueuePreviewSize) {
    if (auto made = waitingPreviews.find(id)) {
      done(std::move(*made));
      return;
    }
  }
  boost::asio::post(executors->previews,
                    [this, id = std::move(id), maxSize, done = std::move(done)] {
                      lowerThreadPriority();
                      done(GetPhotoPreview(id, maxSize));
                    });
}

void App::prepareWaitingPreview(std::string id) {
  waitingPreviews.expect(id);
  boost::asio::post(executors->previews, [this, id = std::move(id)] {
    lowerThreadPriority();
    if (auto made = waitingPhotoPreview(id, kQueuePreviewSize); made && !*made) {
      base::logLine("glimmerdock: preview of a waiting photo: " + (*made).error().message);
    }
  });
}

}  // namespace app
