/*
 * Checks base64 encoding and decoding against fixed pairs and bad input, then the random hex
 * source and the text of system errors. Failures come back as error values, whose kind, message
 * and offset the tests compare.
 */
#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/wire/base64.hpp"

namespace {

TEST(Base64, Rfc4648Vectors) {
  // The last pair reaches the two symbols past letters and digits: fb ff is 111110 111111 1111 in
  // bits, which gives 62, 63 and, filled up with two zeros, 60, so "+/8" and one pad.
  const struct {
    std::string raw, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(wire::base64Encode(base::asBytes(c.raw)), c.encoded);
    auto decoded = wire::base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(base::asText(*decoded), c.raw);
  }
}

TEST(Base64, ThirtyTwoBytesAreFortyFourCharactersWithOnePad) {
  const base::Bytes secret(32, 0xab);
  const std::string text = wire::base64Encode(secret);
  // Ten groups of three bytes give 40 characters; the two bytes left give three more and a pad.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_TRUE(text.ends_with("=") && !text.ends_with("=="));
}

TEST(Base64, RejectsInvalidInput) {
  // A foreign character is reported at its own index, 4 in "Zm9v!", but a text cut short, such as
  // "Zm9", at 0.
  const struct {
    std::string text;
    std::size_t at;
  } cases[] = {
      {"Zg=", 0},  {"Zm9", 0},  {"Zm9v!", 4},  {"Zm-v", 2}, {"Zg==Zg==", 2},
      {"Z===", 1}, {"Zm=v", 3}, {"Zm9v\n", 4}, {"Zm_v", 2},
  };
  for (const auto& c : cases) {
    auto decoded = wire::base64Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
    EXPECT_EQ(decoded.error().kind, base::ErrorKind::kSyntax) << c.text;
    EXPECT_EQ(decoded.error().offset, c.at) << c.text;
  }
}

TEST(RandomSource, HexIsLowerCaseAndFailureIsReported) {
  auto hex = base::randomHex(32);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 64u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*hex, *base::randomHex(32));
  // The good draws come first, because randomHex must fail once this object exists.
  base::RandomFailureForTesting broken;
  const auto failed = base::randomHex(16);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, base::ErrorKind::kRandom);
}

TEST(SystemError, NamesOperationAndPath) {
  const base::Error error = base::systemError("open", "/x/config.json", EACCES);
  EXPECT_EQ(error.message, "open /x/config.json: Permission denied");
  EXPECT_EQ(error.kind, base::ErrorKind::kSystem);
  // An empty path drops out along with its space.
  EXPECT_EQ(base::systemError("mmap", "", ENOMEM).message, "mmap: Cannot allocate memory");
}

}  // namespace
