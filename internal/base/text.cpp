#include "internal/base/text.hpp"

#include <utf8.h>

#include <algorithm>

namespace base {

std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& i) {
  // No sequence is longer than four bytes, so a window of four tells whether
  // the one at text[i] is well formed without looking at the rest.
  const char* at = text.data() + i;
  const char* window = at + std::min<std::size_t>(4, text.size() - i);
  if (utf8::find_invalid(at, window) == at) {
    ++i;
    return std::nullopt;
  }
  const char32_t c = utf8::unchecked::next(at);
  i = static_cast<std::size_t>(at - text.data());
  return c;
}

bool isControlOrBidi(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Unicode's Bidi_Control characters: the Arabic letter mark, the
  // left-to-right and right-to-left marks, the embeddings and overrides with
  // their pop, and the isolates with theirs.
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string_view cutAtCharBoundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Back from the first byte left out to the start of its sequence: the cut
  // then falls before it, never inside.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void shortenAtCharBoundary(std::string& text, std::size_t limit) {
  text.resize(cutAtCharBoundary(text, limit).size());
}

}  // namespace base
