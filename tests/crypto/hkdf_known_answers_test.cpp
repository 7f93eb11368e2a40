#include <gtest/gtest.h>

#include "internal/crypto/primitives.hpp"
#include "tests/crypto/hex.hpp"

namespace {

using testsupport::fromHex;

struct HkdfCase {
  const char* name;
  base::Bytes ikm, salt, info;
  base::Bytes okm;
};

base::Bytes counting(std::uint8_t from, std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// RFC 5869, appendix A, test cases 1 to 3 (the SHA-256 ones).
TEST(HkdfSha256, MatchesRfc5869) {
  const HkdfCase cases[] = {
      {"basic", base::Bytes(22, 0x0b), counting(0x00, 13), counting(0xf0, 10),
       fromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
               "34007208d5b887185865")},
      {"long inputs", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
       fromHex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
               "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
               "cc30c58179ec3e87c14c01d5c1f3434f1d87")},
      {"empty salt and info",
       base::Bytes(22, 0x0b),
       {},
       {},
       fromHex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
               "9d201395faa4b61a96c8")},
  };
  for (const auto& c : cases) {
    auto okm = crypto::detail::hkdfSha256(c.ikm, c.salt, c.info, c.okm.size());
    ASSERT_TRUE(okm) << c.name << ": " << okm.error().message;
    EXPECT_EQ(base::hexLower(*okm), base::hexLower(c.okm)) << c.name;
  }
}

// HMAC pads its key with zeros, so HKDF over empty input keying material is
// well defined; OpenSSL must not treat it as missing. The value is what
// WebCrypto derives from an empty raw key with the same salt and info.
TEST(HkdfSha256, AcceptsEmptyInputKeyingMaterial) {
  auto okm =
      crypto::detail::hkdfSha256({}, base::Bytes(12, 0), base::asBytes("glimmerdock-photo-v1"), 32);
  ASSERT_TRUE(okm) << okm.error().message;
  EXPECT_EQ(base::hexLower(*okm),
            "e59a96dd67f645bab4c1efc355d5a3a44bc8d858b5a116100f3307e7447d6ad1");
}

}  // namespace
