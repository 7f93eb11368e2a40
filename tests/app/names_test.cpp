#include "app/names.hpp"

#include <gtest/gtest.h>

#include "internal/wire/bytes.hpp"

namespace {

TEST(SanitizeFilenamePart, ReplacesSeparatorsByteForByte) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "device"},
      {"Anna's phone", "Anna's-phone"},
      {"a/b\\c:d e", "a-b-c-d-e"},
      {"   ", "---"},
      {"dots.and\ttabs", "dots.and\ttabs"},
      {"Ünïcødé", "Ünïcødé"},
      {std::string("nul\0byte", 8), "nul-byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::sanitizeFilenamePart(c.in), c.out) << c.in;
}

TEST(RandomHex, GivesTwoDigitsPerByteOrZerosWhenTheSourceFails) {
  const std::string hex = app::randomHex(8);
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  wire::RandomFailureForTesting broken;
  EXPECT_EQ(app::randomHex(8), "00000000");
  EXPECT_EQ(app::randomHex(4), "00000000");
}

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
  };
  for (const auto& c : cases) EXPECT_EQ(app::quoteText(c.in), c.out);
}

}  // namespace
