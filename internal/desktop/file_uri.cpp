/*
 * Pure string work on absolute paths, without touching the file system.
 */
#include "internal/desktop/desktop.hpp"

namespace desktop {

std::string fileUri(std::string_view path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char ch : path) {
    // Unsigned, so bytes from 0x80 up give no negative index into kHex: 0xC3 becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  return uri;
}

std::string folderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // For "/a.jpg" the slash is at 0, and substr would give an empty folder.
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace desktop
