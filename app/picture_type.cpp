#include "app/picture_type.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace app {
namespace {

bool startsWith(base::ByteView bytes, std::string_view prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (bytes[at + i] != static_cast<std::uint8_t>(prefix[i])) return false;
  }
  return true;
}

std::string_view brandAt(base::ByteView bytes, std::size_t at) {
  return {reinterpret_cast<const char*>(bytes.data() + at), 4};
}

// The ending a brand names, if it names one.
std::optional<std::string_view> endingOfBrand(std::string_view brand) {
  if (brand == "avif" || brand == "avis") return "avif";
  if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") return "heic";
  // HEVC image sequences and the like: HEIF, but no HEIC image.
  if (brand == "hevc" || brand == "hevx" || brand == "hevm" || brand == "hevs") return "heif";
  return std::nullopt;
}

bool isGenericHeifBrand(std::string_view brand) {
  return brand == "mif1" || brand == "msf1" || brand == "mif2" || brand == "miaf";
}

// An ISO media file's "ftyp" box: size (4 bytes, big-endian), "ftyp", major
// brand, minor version, then compatible brands up to the box's end.
std::optional<std::string_view> heifEnding(base::ByteView head) {
  if (head.size() < 16 || !startsWith(head, "ftyp", 4)) return std::nullopt;
  const std::uint32_t boxSize = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  const std::string_view major = brandAt(head, 8);
  if (auto ending = endingOfBrand(major)) return ending;
  // Only as much of the box as was read, and no further than it reaches.
  const std::size_t end = std::min<std::size_t>(head.size(), boxSize < 16 ? 16 : boxSize);
  bool heif = isGenericHeifBrand(major);
  std::optional<std::string_view> named;
  for (std::size_t at = 16; at + 4 <= end; at += 4) {
    const std::string_view brand = brandAt(head, at);
    if (!named) named = endingOfBrand(brand);
    if (isGenericHeifBrand(brand)) heif = true;
  }
  // A compatible brand naming AVIF or HEIC makes a file HEIF only beside a
  // HEIF brand: an MP4 may list "heic" for an image track it carries.
  if (!heif) return std::nullopt;
  return named.value_or("heif");
}

}  // namespace

std::string_view pictureExtension(base::ByteView head) {
  if (startsWith(head, "\x89PNG\r\n\x1a\n")) return "png";
  if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "gif";
  if (startsWith(head, "RIFF") && startsWith(head, "WEBP", 8)) return "webp";
  if (auto ending = heifEnding(head)) return *ending;
  return "jpg";
}

}  // namespace app
