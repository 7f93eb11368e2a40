#pragma once

#include <cstdint>
#include <string>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"

namespace preview {

// The longest side a preview may have; a larger request is taken as this.
inline constexpr int kMaxPreviewSize = 1024;
// The most pixels decoded for one preview, counted after the shrinking that
// JPEG and WebP do while decoding: an image beyond it gets no preview.
inline constexpr std::uint64_t kMaxDecodedPixels = 100'000'000;

// A small picture of a photo: JPEG, or PNG when the photo has transparency,
// upright (the photo's EXIF orientation applied, none left in it) and without
// the photo's metadata.
struct Preview {
  std::string MimeType;  // "image/jpeg" or "image/png"
  int Width = 0;
  int Height = 0;
  base::Bytes Bytes;
};

// How a preview is encoded.
enum class Encoding {
  kJpegUnlessAlpha,  // JPEG, or PNG for a photo with transparency
  kPng,
};

// The preview of the photo in `bytes` (JPEG, PNG, WebP, GIF's first frame,
// HEIC/HEIF and AVIF), whose longest side is `maxSize` (at most
// kMaxPreviewSize), or the photo's own when that is smaller. Works in memory
// only: nothing of the photo reaches the disk. Bytes that do not decode, in
// full and within the bounds (kMaxDecodedPixels, a few seconds), give an
// error, never a crash. Safe to call from several threads at once.
base::Result<Preview> makePreview(base::ByteView bytes, int maxSize,
                                  Encoding encoding = Encoding::kJpegUnlessAlpha);

// The shared thumbnail cache of the desktop (the freedesktop Thumbnail
// Managing Standard), which file managers and viewers read and write too:
// PNG files in $XDG_CACHE_HOME/thumbnails/normal (128 px) or large (256 px),
// each named by the MD5 of the file's file:// URI and carrying Thumb::URI and
// Thumb::MTime.
inline constexpr int kNormalThumbnailSize = 128;
inline constexpr int kLargeThumbnailSize = 256;

// The thumbnail of the file at the absolute `path`, at kNormalThumbnailSize
// or kLargeThumbnailSize (`size`): the cached one when it is there and was
// made from the file as it is now (its Thumb::MTime), else one made afresh
// and stored, under a temporary name renamed into place, 0600, in folders
// made 0700. A thumbnail that cannot be stored is still given. `cacheHome` is
// $XDG_CACHE_HOME, or ~/.cache when that is unset.
base::Result<Preview> cachedThumbnail(const std::string& path, int size,
                                      const std::string& cacheHome);

// Where the thumbnail of `path` at `size` lies in the cache under
// `cacheHome`: ".../thumbnails/normal/<md5 of the URI>.png".
std::string thumbnailPath(const std::string& path, int size, const std::string& cacheHome);

// The cache folder of the environment: $XDG_CACHE_HOME, else $HOME/.cache.
std::string defaultCacheHome();

}  // namespace preview
