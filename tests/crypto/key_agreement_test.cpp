/*
 * Checks the pairing primitives: HMAC-SHA-256 against published answers, P-256 key agreement
 * between fresh key pairs, and the comparison of MACs. Fresh keys have no fixed expected values,
 * so those tests rely on properties that hold for any key: both sides reach the same point, and
 * the generator gives back a key's own x. The generator's encoding also serves as the valid key
 * from which the bad ones are made.
 */
#include <gtest/gtest.h>

#include "internal/crypto/crypto.hpp"
#include "tests/crypto/hex.hpp"

namespace {

using testsupport::fromHex;

// The P-256 generator (SEC 2 / FIPS 186): its uncompressed encoding.
const base::Bytes kGenerator = fromHex(
    "04"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

// Copies the characters without a closing NUL, so "Jefe" becomes a key of four bytes.
base::Bytes bytesOf(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// RFC 4231, test cases 1, 2 and 6 (HMAC-SHA-256).
TEST(HmacSha256, MatchesRfc4231) {
  // HMAC pads a key up to the 64-byte block of SHA-256 with zeros but hashes a longer one first;
  // the 131-byte key takes that second path.
  const struct {
    const char* name;
    base::Bytes key, data, mac;
  } cases[] = {
      {"short key", base::Bytes(20, 0x0b), bytesOf("Hi There"),
       fromHex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
      {"text key", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
      {"key longer than a block", base::Bytes(131, 0xaa),
       bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       fromHex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")},
  };
  for (const auto& c : cases) {
    auto mac = crypto::HmacSha256(c.key, c.data);
    ASSERT_TRUE(mac) << c.name << ": " << mac.error().message;
    EXPECT_EQ(*mac, c.mac) << c.name;
  }
}

TEST(KeyAgreement, TwoSidesShareOnePoint) {
  auto phone = crypto::KeyAgreement::Generate();
  auto computer = crypto::KeyAgreement::Generate();
  ASSERT_TRUE(phone && computer);
  for (const auto* pair : {&*phone, &*computer}) {
    ASSERT_EQ(pair->PublicKey().size(), crypto::kPublicKeySize);
    // 0x04 marks an uncompressed point: the prefix, then 32 bytes of x and 32 of y.
    EXPECT_EQ(pair->PublicKey()[0], 0x04);
  }
  EXPECT_NE(phone->PublicKey(), computer->PublicKey());
  auto one = phone->SharedPoint(computer->PublicKey());
  auto other = computer->SharedPoint(phone->PublicKey());
  ASSERT_TRUE(one && other);
  // The shared value is the x coordinate alone, hence 32 bytes and no prefix.
  EXPECT_EQ(one->size(), 32u);
  EXPECT_EQ(*one, *other);
}

// d·G is the key's own public point, so the point shared with the generator
// is the key's own x coordinate.
TEST(KeyAgreement, WithTheGeneratorGivesItsOwnX) {
  auto pair = crypto::KeyAgreement::Generate();
  ASSERT_TRUE(pair);
  auto shared = pair->SharedPoint(kGenerator);
  ASSERT_TRUE(shared) << shared.error().message;
  // Bytes 1 to 32 of the public key are x; the range ends before y starts at 33.
  EXPECT_EQ(*shared, base::Bytes(pair->PublicKey().begin() + 1, pair->PublicKey().begin() + 33));
}

TEST(KeyAgreement, RefusesWhatIsNoPublicKey) {
  auto pair = crypto::KeyAgreement::Generate();
  ASSERT_TRUE(pair);
  // An x on the curve has just two matching y values, y and p - y. Changing the last byte of y
  // from f5 to f4 gives neither, while length and prefix stay right.
  base::Bytes offCurve = kGenerator;
  offCurve.back() ^= 1;
  base::Bytes wrongPrefix = kGenerator;
  wrongPrefix[0] = 0x05;
  const base::Bytes compressed(kGenerator.begin(), kGenerator.begin() + 33);
  // Length and prefix are right here too, but (0, 0) does not satisfy the curve's equation, as its
  // constant term is not zero.
  base::Bytes zeros(65, 0);
  zeros[0] = 0x04;
  const struct {
    const char* name;
    base::Bytes key;
  } cases[] = {
      {"empty", {}},
      {"one byte short", base::Bytes(kGenerator.begin(), kGenerator.end() - 1)},
      {"compressed", compressed},
      {"not on the curve", offCurve},
      {"wrong prefix", wrongPrefix},
      {"all zeros", zeros},
  };
  for (const auto& c : cases) {
    auto shared = pair->SharedPoint(c.key);
    ASSERT_FALSE(shared) << c.name;
    EXPECT_EQ(shared.error().message, "crypto: not a P-256 public key") << c.name;
    EXPECT_EQ(shared.error().kind, base::ErrorKind::kSyntax) << c.name;
  }
}

TEST(SameMac, ComparesWholeMacs) {
  const base::Bytes mac = fromHex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  base::Bytes lastBit = mac;
  // The difference sits in the very last bit, so a comparison that stops early would miss it.
  lastBit.back() ^= 1;
  EXPECT_TRUE(crypto::SameMac(mac, mac));
  EXPECT_FALSE(crypto::SameMac(mac, lastBit));
  // The 31 bytes present all match; comparing only the shorter length would accept this, and the
  // empty MAC below as well.
  EXPECT_FALSE(crypto::SameMac(mac, base::Bytes(mac.begin(), mac.end() - 1)));
  EXPECT_FALSE(crypto::SameMac(mac, {}));
}

}  // namespace
