/*
 * These table-driven checks cover the UTF-8 text helpers: decoding one code point at a time,
 * classifying control and bidirectional characters, and cutting text at a byte limit. Decoding
 * cases run through a helper that walks a whole string, so they check how far the index moves as
 * well as the value returned.
 */
#include "internal/base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Each text decoded to the end: code points, 0xFFFFFFFF for a refused byte.
std::vector<char32_t> decodeAll(std::string_view text) {
  std::vector<char32_t> out;
  // The loop has no step of its own: nextCodePoint must move i forward, by one even for a refused
  // byte, or this would never end.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::nextCodePoint(text, i);
    // The marker lies above U+10FFFF, so no valid code point can be mistaken for it.
    out.push_back(c ? *c : 0xFFFFFFFF);
  }
  return out;
}

TEST(NextCodePoint, DecodesWellFormedUtf8AndRefusesOneByteAtATime) {
  constexpr char32_t kBad = 0xFFFFFFFF;
  const struct {
    std::string in;
    std::vector<char32_t> out;
  } cases[] = {
      {std::string("a\0", 2), {'a', 0}},
      {"\xc2\x80\xdf\xbf", {0x80, 0x7FF}},
      {"\xe0\xa0\x80\xef\xbf\xbd", {0x800, 0xFFFD}},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {0x10000, 0x10FFFF}},
      {"\x80\xbf", {kBad, kBad}},                                // stray continuation bytes
      {"\xc0\xaf\xe0\x80\xaf", {kBad, kBad, kBad, kBad, kBad}},  // overlong
      {"\xed\xa0\x80", {kBad, kBad, kBad}},                      // an encoded surrogate
      {"\xf4\x90\x80\x80", {kBad, kBad, kBad, kBad}},            // beyond U+10FFFF
      {"\xe2\x82x", {kBad, kBad, 'x'}},                          // cut short
      {"\xf8\x88\x80\x80\x80", {kBad, kBad, kBad, kBad, kBad}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeAll(c.in), c.out) << c.in;
}

TEST(IsControlOrBidi, CoversC0DelC1AndTheBidiControls) {
  for (char32_t c : {0x00, 0x09, 0x0A, 0x1F, 0x7F, 0x80, 0x85, 0x9F, 0x061C, 0x200E, 0x200F, 0x202A,
                     0x202E, 0x2066, 0x2069}) {
    EXPECT_TRUE(base::isControlOrBidi(c)) << std::hex << static_cast<unsigned>(c);
  }
  // These are mostly close neighbours of the refused ranges: 0x2065 and 0x206A flank 0x2066 to
  // 0x2069.
  for (char32_t c : {0x20, 0x7E, 0xA0, 0xE9, 0x200D, 0x2029, 0x2065, 0x206A, 0xFFFD, 0x1F4F7}) {
    EXPECT_FALSE(base::isControlOrBidi(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(CutAtCharBoundary, NeverSplitsAUtf8Sequence) {
  const struct {
    std::string in;
    // The limit counts bytes, not characters: two three-byte signs cut at 4 or 5 both leave one
    // sign.
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},                  // é would be cut in two
      {"a\xc3\xa9", 3, "a\xc3\xa9"},            // é ends at the limit
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},  // €€
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
      {"\xf0\x9f\x93\xb7x", 3, ""},             // a camera emoji cut anywhere
      {"\xf0\x9f\x93\xb7x", 4, "\xf0\x9f\x93\xb7"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::cutAtCharBoundary(c.in, c.limit), c.out) << c.in << " to " << c.limit;
    // The in-place variant must agree with the one that returns its result.
    std::string shortened = c.in;
    base::shortenAtCharBoundary(shortened, c.limit);
    EXPECT_EQ(shortened, c.out) << c.in << " to " << c.limit;
  }
}

}  // namespace
