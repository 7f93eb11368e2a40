#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/bytes.hpp"

namespace app {

// How many of a picture's first bytes pictureExtension looks at.
inline constexpr std::size_t kPictureHeadBytes = 64;

// The file name ending, without its dot, that a picture's first bytes call
// for, so that viewers which go by the ending open it as what it is:
// - "png", "gif" and "webp" by their signatures;
// - HEIF (an ISO media file whose "ftyp" box names a HEIF brand): "avif" for
//   AV1 images, "heic" for HEVC ones, "heif" for any other. The major brand
//   decides when it names one of them (avif/avis, heic/heix/heim/heis); a
//   generic major brand (mif1, msf1, mif2, miaf) leaves it to the first
//   compatible brand that does, and "heif" when none does.
// - "jpg" for JPEG and for anything not recognised.
std::string_view pictureExtension(base::ByteView head);

}  // namespace app
