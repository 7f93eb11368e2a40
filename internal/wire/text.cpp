/*
 * Decodes UTF-8 strictly, one code point per call, and tells which code points are controls or
 * direction marks. The caller owns the index and passes it back until it reaches the end of the
 * text; every call moves it by at least one byte, so such a loop ends.
 */
#include "internal/wire/text.hpp"

namespace wire {

std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto continuation = [&](std::size_t k) {
    return k < text.size() && (byte(k) & 0xC0) == 0x80;
  };
  // The index must be below text.size(), as this byte is read without a check.
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // C0 and C1 are left out because they could only encode values below U+0080. C3 A9 gives 3 << 6
  // | 0x29, which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(i + 1)) {
    const char32_t c = (char32_t{b0} & 0x1F) << 6 | (byte(i + 1) & 0x3F);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
    const unsigned char b1 = byte(i + 1);
    const bool overlong = b0 == 0xE0 && b1 < 0xA0;
    const bool surrogate = b0 == 0xED && b1 >= 0xA0;
    if (!overlong && !surrogate) {
      const char32_t c =
          (char32_t{b0} & 0x0F) << 12 | (char32_t{b1} & 0x3F) << 6 | (byte(i + 2) & 0x3F);
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && continuation(i + 1) && continuation(i + 2) &&
      continuation(i + 3)) {
    const unsigned char b1 = byte(i + 1);
    const bool overlong = b0 == 0xF0 && b1 < 0x90;
    const bool tooLarge = b0 == 0xF4 && b1 >= 0x90;
    if (!overlong && !tooLarge) {
      const char32_t c = (char32_t{b0} & 0x07) << 18 | (char32_t{b1} & 0x3F) << 12 |
                         (char32_t{byte(i + 2)} & 0x3F) << 6 | (byte(i + 3) & 0x3F);
      i += 4;
      return c;
    }
  }
  // Skips one byte only, so the rest of a broken sequence is tried again: ED A0 BD yields three
  // failures.
  ++i;
  return std::nullopt;
}

bool isControlOrBidi(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Unicode's Bidi_Control characters: the Arabic letter mark, the
  // left-to-right and right-to-left marks, the embeddings and overrides with
  // their pop, and the isolates with theirs.
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace wire
