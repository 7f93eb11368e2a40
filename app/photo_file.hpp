#pragma once

#include <string>
#include <string_view>

#include "internal/wire/bytes.hpp"
#include "internal/wire/error.hpp"
#include "internal/wire/time.hpp"

namespace app {

// A picture being written lies under ".glimmerdock-<random>-<n>.part" in the
// destination folder until it is complete, and is locked (flock) meanwhile.
inline constexpr std::string_view kTemporaryPicturePrefix = ".glimmerdock-";
inline constexpr std::string_view kTemporaryPictureSuffix = ".part";

// "<device>_<YYYYMMDD>_<HHMMSS>_<8 hex>.jpg" with the device part sanitised and
// shortened, at a UTF-8 boundary, so the whole name fits the file system.
std::string photoFileName(std::string_view deviceName, const wire::Time& now,
                          std::string_view randomPart);

// Writes `data` as a new picture file in `folder` and gives its name. The bytes
// go to a temporary file in the same folder, are flushed, and the file is then
// moved to its final name without replacing anything: an existing file (or a
// link planted under that name) is never overwritten or followed, a clash
// picks a new random part, and a crash never leaves a partial picture under a
// final name. The picture counts as written only once the folder has been
// flushed too; a failed flush is an error, with the picture left in place.
wire::Result<std::string> writeNewPhotoFile(const std::string& folder, std::string_view deviceName,
                                            wire::ByteView data);

}  // namespace app
