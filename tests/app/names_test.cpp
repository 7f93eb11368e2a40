/*
 * Checks how text from a phone becomes part of a file name or of an error message, and how random
 * hex digits are made. The hostile names serve two tests: one compares the exact replacement, the
 * other builds whole file names and checks the rules that each must keep.
 */
#include "app/names.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/photo_file.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/text.hpp"

namespace {

// Replaced characters are not merged, so three spaces give three dashes. Only an empty name
// becomes "device".
TEST(SanitizeFilenamePart, ReplacesSeparatorsByteForByte) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "device"},
      {"Anna's phone", "Anna's-phone"},
      {"a/b\\c:d e", "a-b-c-d-e"},
      {"   ", "---"},
      {"dots.and\ttabs", "dots.and-tabs"},
      {"Ünïcødé", "Ünïcødé"},
      {std::string("nul\0byte", 8), "nul-byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::sanitizeFilenamePart(c.in), c.out) << c.in;
}

// Names a phone may send to hide what a file is, or where it is.
const struct {
  std::string in, out;
} kHostileNames[] = {
    {"photo\u202egpj.exe", "photo-gpj.exe"},
    {"\x1b[31mred\x1b[0m", "-[31mred-[0m"},
    {"two\r\nlines", "two--lines"},
    {"bell\a\b\x7f", "bell---"},
    {"c1\xc2\x85\xc2\x9b", "c1--"},  // NEL and CSI as C1 controls
    {"a\u200eb\u200fc\u061cd", "a-b-c-d"},
    {"\u202a\u202b\u202c\u202d", "----"},
    {"\u2066x\u2067y\u2068z\u2069", "-x-y-z-"},
    {".hidden", "-hidden"},
    {"..", "-."},
    {".", "-"},
    {"../../etc", "-.-..-etc"},
    {"\u202e", "-"},
    {"\n\n", "--"},
    {"<img src=x onerror=alert(1)>", "<img-src=x-onerror=alert(1)>"},
    {"caf\xc3\xa9 \xf0\x9f\x93\xb7 \xef\xbf\xbd", "caf\xc3\xa9-\xf0\x9f\x93\xb7-\xef\xbf\xbd"},
    // Bytes that are no UTF-8: stray, cut short, an encoded surrogate, an
    // overlong "/", beyond U+10FFFF.
    {"a\xff\xfe", "a--"},
    {"cut\xe2\x80", "cut--"},
    {"\xed\xa0\xbd", "---"},
    {"\xc0\xaf", "--"},
    {"\xf4\x90\x80\x80", "----"},
};

TEST(SanitizeFilenamePart, ReplacesControlsBidiMarksAndALeadingDot) {
  // A valid code point gives one dash however many bytes it has, while broken UTF-8 gives one per
  // byte: U+202E becomes "-" and ED A0 BD becomes "---". Of several leading dots only the first is
  // replaced, so ".." becomes "-.".
  for (const auto& c : kHostileNames) EXPECT_EQ(app::sanitizeFilenamePart(c.in), c.out) << c.in;
}

// What no saved file name may hold, listed here apart from the code.
bool forbiddenInFileName(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == '/';
}

TEST(PhotoFileName, HostileNamesGiveAVisibleNameInsideTheFolder) {
  // The seconds are 13:25:30 UTC on 1 March 2025; the offset of 3600 seconds makes that the
  // 14:25:30 expected in the names.
  const base::Time time{1740835530, 0, 3600};
  std::vector<std::string> names;
  for (const auto& c : kHostileNames) names.push_back(c.in);
  // Gives 300 dashes, which with the 29 bytes of date, ID and ending would exceed 255, so the name
  // has to be cut.
  names.push_back(std::string(300, '\x1b'));
  std::string overrides;
  for (int i = 0; i < 200; ++i) overrides += "\u202e";  // 600 bytes, 200 dashes
  names.push_back(overrides);
  names.push_back(std::string("nul\0inside", 10));

  for (const std::string& deviceName : names) {
    const std::string name = app::photoFileName(deviceName, time, "0a1b2c3d");
    EXPECT_LE(name.size(), 255u) << deviceName;
    EXPECT_FALSE(name.starts_with(".")) << name;
    // Asks for a character other than an underscore before the suffix, so the device part can
    // neither be empty nor end in one.
    EXPECT_TRUE(std::regex_search(name, std::regex("[^_]_20250301_142530_0a1b2c3d\\.jpg$")))
        << name;
    // Has no step of its own, because nextCodePoint moves the index. A name cut in the middle of a
    // character would fail here.
    for (std::size_t i = 0; i < name.size();) {
      const auto c = base::nextCodePoint(name, i);
      ASSERT_TRUE(c) << "not UTF-8: " << name;
      EXPECT_FALSE(forbiddenInFileName(*c)) << name;
    }
  }
  EXPECT_EQ(app::photoFileName(".hidden", time, "0a1b2c3d"),
            "-hidden_20250301_142530_0a1b2c3d.jpg");
  // All 200 dashes remain, as 200 + 29 bytes fit. Measured by its 600 bytes before the
  // replacement, the name would have been cut.
  EXPECT_EQ(app::photoFileName(overrides, time, "0a1b2c3d"),
            std::string(200, '-') + "_20250301_142530_0a1b2c3d.jpg");
}

TEST(RandomHex, GivesTwoDigitsPerByteOrARandomErrorWhenTheSourceFails) {
  const auto hex = app::randomHex(8);
  ASSERT_TRUE(hex) << hex.error().message;
  EXPECT_EQ(hex->size(), 16u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Declared after the successful call, because from here on the random source fails.
  base::RandomFailureForTesting broken;
  for (std::size_t n : {4, 8}) {
    const auto failed = app::randomHex(n);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, base::ErrorKind::kRandom);
    EXPECT_EQ(failed.error().message, "crypto/rand: random source unavailable");
  }
}

// Bytes of a cut sequence are escaped one by one, while valid UTF-8 stays as it is. Unlike in the
// JSON style, <, > and & are not escaped.
TEST(QuoteText, QuotesAndEscapesLikePercentQ) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tnew\nline", R"("tab\tnew\nline")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff caf\xc3\xa9", "\"\\xff caf\xc3\xa9\""},
      {"\a\b\f\v\r", R"("\a\b\f\v\r")"},
      {"<a&b>", R"("<a&b>")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"cut \xe2\x82", R"("cut \xe2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::quoteText(c.in), c.out);
}

}  // namespace
