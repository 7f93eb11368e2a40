#include <gtest/gtest.h>

#include "internal/wire/bytes.hpp"
#include "internal/wire/error.hpp"

namespace {

TEST(Base64, Rfc4648Vectors) {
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
    EXPECT_EQ(wire::base64Encode(wire::asBytes(c.raw)), c.encoded);
    auto decoded = wire::base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(wire::asText(*decoded), c.raw);
  }
}

TEST(Base64, ThirtyTwoBytesAreFortyFourCharactersWithOnePad) {
  const wire::Bytes secret(32, 0xab);
  const std::string text = wire::base64Encode(secret);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_TRUE(text.ends_with("=") && !text.ends_with("=="));
}

TEST(Base64, RejectsInvalidInput) {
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
    EXPECT_EQ(decoded.error().kind, wire::ErrorKind::kSyntax) << c.text;
    EXPECT_EQ(decoded.error().offset, c.at) << c.text;
  }
}

TEST(RandomSource, HexIsLowerCaseAndFailureIsReported) {
  auto hex = wire::randomHex(32);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 64u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*hex, *wire::randomHex(32));
  wire::RandomFailureForTesting broken;
  const auto failed = wire::randomHex(16);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, wire::ErrorKind::kRandom);
}

TEST(SystemError, NamesOperationAndPath) {
  const wire::Error error = wire::systemError("open", "/x/config.json", EACCES);
  EXPECT_EQ(error.message, "open /x/config.json: Permission denied");
  EXPECT_EQ(error.kind, wire::ErrorKind::kSystem);
  EXPECT_EQ(wire::systemError("mmap", "", ENOMEM).message, "mmap: Cannot allocate memory");
}

}  // namespace
