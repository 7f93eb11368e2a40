#pragma once

#include <cstdint>
#include <string>

#include "internal/wire/bytes.hpp"
#include "internal/wire/error.hpp"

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
  wire::Bytes Bytes;
};

// The preview of the photo in `bytes` (JPEG, PNG, WebP, GIF's first frame,
// HEIC/HEIF and AVIF), whose longest side is `maxSize` (at most
// kMaxPreviewSize), or the photo's own when that is smaller. Works in memory
// only: nothing of the photo reaches the disk. Bytes that do not decode, in
// full and within the bounds (kMaxDecodedPixels, a few seconds), give an
// error, never a crash. Safe to call from several threads at once.
wire::Result<Preview> makePreview(wire::ByteView bytes, int maxSize);

}  // namespace preview
