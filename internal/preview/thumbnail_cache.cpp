/*
 * Looks up a file's thumbnail in an on-disk cache and makes it when the stored one is absent or
 * stale. cachedThumbnail derives the cache path from the file's URI, reads the PNG there and
 * accepts it only when its text chunks name the same URI and modification time. Otherwise
 * makePreview renders the file, withText adds those chunks, and the result is stored and returned.
 * The keys written on a miss must stay the ones compared on a later hit, or no stored thumbnail
 * would match.
 */
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/preview/preview.hpp"

namespace preview {
namespace {

// None of the eight bytes is NUL, so the view built from the literal covers the whole signature.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// "normal" or "large", the standard's folder for each size.
std::optional<std::string_view> sizeFolder(int size) {
  if (size == kNormalThumbnailSize) return "normal";
  if (size == kLargeThumbnailSize) return "large";
  return std::nullopt;
}

// The file's URI as the standard names it: file:// and the absolute path,
// escaped as RFC 2396 asks.
std::string fileUri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // A path that is not absolute gives null; the empty string passes that on to cachedThumbnail,
  // which refuses it.
  if (uri == nullptr) return "";
  std::string text(uri);
  g_free(uri);
  return text;
}

std::string md5Hex(std::string_view text) {
  gchar* sum = g_compute_checksum_for_data(
      G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string hex(sum);
  g_free(sum);
  return hex;
}

std::uint32_t big32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Four bytes must exist from `at` on, which the callers check first. The cast to unsigned char
  // keeps a byte of 0x80 or more from being sign-extended over the higher bits.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void putBig32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// What a cached thumbnail says of itself: its size and its text chunks.
struct PngFacts {
  int width = 0;
  int height = 0;
  std::map<std::string, std::string, std::less<>> text;
};

// Reads the chunks of a PNG, checking every length against the bytes; none
// when it is not a PNG that reads.
std::optional<PngFacts> readPngFacts(std::string_view png) {
  if (!png.starts_with(kPngSignature)) return std::nullopt;
  PngFacts facts;
  std::size_t at = kPngSignature.size();
  while (at + 12 <= png.size()) {
    const std::uint32_t length = big32(png, at);
    // A chunk is its data plus 12 bytes of length, type and CRC. The loop condition keeps this
    // subtraction from going below zero: in a file of 100 bytes with `at` at 33, at most 55 data
    // bytes fit.
    if (length > png.size() - at - 12) return std::nullopt;
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view data = png.substr(at + 8, length);
    if (type == "IHDR" && length >= 8) {
      facts.width = static_cast<int>(big32(data, 0));
      facts.height = static_cast<int>(big32(data, 4));
    } else if (type == "tEXt") {
      const std::size_t nul = data.find('\0');
      if (nul != std::string_view::npos) {
        // When a key occurs twice, emplace keeps the first value.
        facts.text.emplace(std::string(data.substr(0, nul)), std::string(data.substr(nul + 1)));
      }
    } else if (type == "IEND") {
      // Facts are given only once the end chunk is reached, so a file cut short counts as no
      // thumbnail. A dimension above 2^31 - 1 became negative in the cast and is refused here too.
      if (facts.width <= 0 || facts.height <= 0) return std::nullopt;
      return facts;
    }
    at += 12 + length;
  }
  return std::nullopt;
}

// `png` with tEXt chunks for `text` right after its header chunk.
std::string withText(std::string_view png,
                     const std::vector<std::pair<std::string, std::string>>& text) {
  // Signature 8, chunk framing 12 and header data 13 put the insertion point at byte 33. A shorter
  // `png` would make the second substr throw.
  const std::size_t afterHeader = kPngSignature.size() + 12 + 13;
  std::string out(png.substr(0, afterHeader));
  for (const auto& [key, value] : text) {
    std::string body = "tEXt" + key;
    body += '\0';
    body += value;
    // `body` includes the type because the CRC covers it, but the length field counts the data
    // alone, hence the minus 4. Thumb::MTime with a ten-digit value gives 12 + 1 + 10 = 23.
    putBig32(out, static_cast<std::uint32_t>(body.size() - 4));
    out += body;
    putBig32(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  }
  out += png.substr(afterHeader);
  return out;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the folder with owner access only, when it is missing.
base::Status makeFolder(const std::string& path) {
  // Only the last path component is made, so parents must come first. An existing folder keeps its
  // mode.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::systemError("mkdir", path, errno));
  }
  return {};
}

// Writes `bytes` to a new file (0600) beside `path` and renames it to `path`,
// so that a reader sees the old thumbnail or the new one, never a part.
base::Status storeFile(const std::string& path, std::string_view bytes) {
  std::string temporary = path + ".glimmerdock-XXXXXX";
  // mkstemp replaces the X's in place, so `temporary` holds the real name from here on. The file
  // shares the target's folder because rename cannot cross file systems.
  const int fd = ::mkstemp(temporary.data());  // made 0600
  if (fd < 0) return std::unexpected(base::systemError("create", temporary, errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(base::systemError("write", temporary, err));
    }
    written += static_cast<std::size_t>(n);
  }
  // close can still report a write error, so the rename happens only after it succeeds.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(base::systemError("rename", temporary, err));
  }
  return {};
}

}  // namespace

std::string defaultCacheHome() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative or empty value is passed over in favour of HOME.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.cache";
}

std::string thumbnailPath(const std::string& path, int size, const std::string& cacheHome) {
  const auto folder = sizeFolder(size);
  // An unknown size falls back to the normal folder here; cachedThumbnail refuses one before
  // calling this.
  return cacheHome + "/thumbnails/" + std::string(folder ? *folder : "normal") + "/" +
         md5Hex(fileUri(path)) + ".png";
}

base::Result<Preview> cachedThumbnail(const std::string& path, int size,
                                      const std::string& cacheHome) {
  const auto folder = sizeFolder(size);
  if (!folder) return base::fail("preview: a cached thumbnail is 128 or 256 pixels");
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0)
    return std::unexpected(base::systemError("stat", path, errno));
  const std::string uri = fileUri(path);
  if (uri.empty()) return base::fail("preview: no file URI for " + path);
  // Whole seconds, taken before the photo is read: if the file changes in a later second, the
  // thumbnail carries the older time and fails the next comparison.
  const std::string mtime = std::to_string(static_cast<long long>(file.st_mtime));
  const std::string stored = thumbnailPath(path, size, cacheHome);

  if (auto cached = readFile(stored)) {
    auto facts = readPngFacts(*cached);
    const auto said = [&facts](std::string_view key) -> std::string_view {
      auto found = facts->text.find(key);
      return found == facts->text.end() ? std::string_view() : std::string_view(found->second);
    };
    // `facts` is tested first because `said` dereferences it. A missing key reads as empty, which
    // matches neither the URI nor the time.
    if (facts && said("Thumb::URI") == uri && said("Thumb::MTime") == mtime) {
      Preview hit{"image/png", facts->width, facts->height, base::Bytes(cached->size())};
      std::copy(cached->begin(), cached->end(), hit.Bytes.begin());
      return hit;
    }
  }

  auto photo = readFile(path);
  if (!photo) return base::fail("preview: cannot read " + path);
  auto made = makePreview(base::asBytes(*photo), size, Encoding::kPng);
  if (!made) return std::unexpected(made.error());
  const std::string png =
      withText(base::asText(made->Bytes), {{"Thumb::URI", uri},
                                           {"Thumb::MTime", mtime},
                                           {"Thumb::Size", std::to_string(file.st_size)},
                                           {"Software", "Glimmerdock"}});
  // The caller gets the text chunks too, so a miss returns the same bytes as a later hit.
  made->Bytes.assign(png.begin(), png.end());

  // A cache that cannot be written costs only the next preview's making.
  const std::string thumbnails = cacheHome + "/thumbnails";
  // Outermost folder first; the first failure ends the chain and nothing is stored.
  if (makeFolder(cacheHome) && makeFolder(thumbnails) &&
      makeFolder(thumbnails + "/" + std::string(*folder))) {
    (void)storeFile(stored, png);
  }
  return made;
}

}  // namespace preview
