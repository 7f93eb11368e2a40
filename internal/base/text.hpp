#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The code point encoded in UTF-8 at text[i], moving i past it. A byte that
// does not begin a well-formed sequence (a stray continuation byte, an
// overlong form, an encoded surrogate, a value beyond U+10FFFF, a sequence cut
// short) gives nothing and moves i by that one byte.
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& i);

// True for the characters that change how text around them is shown rather
// than showing themselves: the C0 controls (U+0000 to U+001F), DEL, the C1
// controls (U+0080 to U+009F) and Unicode's bidirectional controls, which can
// make "photo<U+202E>gpj.exe" read as "photoexe.jpg".
bool isControlOrBidi(char32_t c);

// The longest device name or file name from a phone that is kept, in bytes:
// the longest file name most file systems take. Longer ones are cut to it.
inline constexpr std::size_t kMaxNameBytes = 255;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cutAtCharBoundary(std::string_view text, std::size_t limit);
// The same, in place.
void shortenAtCharBoundary(std::string& text, std::size_t limit);

}  // namespace base
