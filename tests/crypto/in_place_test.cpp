/*
 * Seals and opens photos inside the caller's own buffer and compares the result with what the
 * allocating calls give. A buffer carries the photo followed by room for the tag: EncryptInPlace
 * fills both parts, and DecryptInPlace turns the front back into the photo and returns its length.
 * The failure tests keep a second copy of the input, because an opening that fails must hand back
 * the buffer unchanged. Nonces come from the caller here, and the last test covers the call that
 * makes new ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/crypto/crypto.hpp"
#include "tests/crypto/hex.hpp"

namespace {

using testsupport::counting;
using testsupport::fromHex;
using testsupport::kAuthFailed;

// Sealing and opening where the bytes lie give exactly what Encrypt and
// Decrypt give, for sizes around the block and chunk edges.
TEST(InPlace, SealsAndOpensAsEncryptAndDecryptDo) {
  const auto secret = counting(32);
  const auto nonce = fromHex("0102030405060708090a0b0c");
  for (std::size_t size : {0, 1, 15, 16, 17, 4095, 65536, 65537, 3 * 65536 + 7}) {
    const auto photo = counting(size);
    auto expected = crypto::Encrypt(secret, nonce, photo);
    ASSERT_TRUE(expected) << size;

    base::Bytes buffer = photo;
    // The tag goes behind the photo, so the buffer must grow before sealing; a photo of 17 bytes
    // needs 33. What the added bytes hold does not matter, since sealing overwrites them.
    buffer.resize(size + crypto::kTagSize);
    ASSERT_TRUE(crypto::EncryptInPlace(secret, nonce, buffer)) << size;
    EXPECT_EQ(buffer, *expected) << size;

    auto opened = crypto::DecryptInPlace(secret, nonce, buffer);
    ASSERT_TRUE(opened) << size << ": " << opened.error().message;
    // Opening reports the photo's length and leaves the buffer's size alone, so only the first
    // `size` bytes are compared below.
    EXPECT_EQ(*opened, size);
    EXPECT_EQ(base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)),
              photo)
        << size;
  }
}

// A failed opening must leave the ciphertext as it was: the app tries the
// next paired device's secret on the very same bytes.
TEST(InPlace, AFailedOpeningLeavesTheCiphertextForTheNextSecret) {
  const auto rightSecret = counting(32);
  const auto nonce = fromHex("a0a1a2a3a4a5a6a7a8a9aaab");
  for (std::size_t size : {0, 1, 100, 65537, 1 << 20}) {
    const auto photo = counting(size);
    const auto sealed = *crypto::Encrypt(rightSecret, nonce, photo);
    struct Case {
      std::string name;
      base::Bytes secret;
      base::Bytes nonce;
      std::string error;
      base::ErrorKind kind;
    };
    constexpr auto kAuthentication = base::ErrorKind::kAuthentication;
    // An empty secret counts as one that does not fit, so a caller trying several secrets can go
    // on to the next. A nonce of the wrong size is a malformed request and gets another kind of
    // error.
    const Case cases[] = {
        {"another device's secret", base::Bytes(32, 0x99), nonce, kAuthFailed, kAuthentication},
        {"empty secret", {}, nonce, kAuthFailed, kAuthentication},
        {"another nonce", rightSecret, fromHex("a09e5297559cdaf81653f9ab"), kAuthFailed,
         kAuthentication},
        {"short nonce", rightSecret, base::Bytes(11, 1), "crypto: invalid nonce size",
         base::ErrorKind::kSyntax},
    };
    // One buffer serves all the cases and the final good opening, so damage done by one failure
    // would reach the next attempt.
    base::Bytes buffer = sealed;
    for (const auto& c : cases) {
      auto opened = crypto::DecryptInPlace(c.secret, c.nonce, buffer);
      ASSERT_FALSE(opened) << c.name << ", " << size;
      EXPECT_EQ(opened.error().message, c.error) << c.name << ", " << size;
      EXPECT_EQ(opened.error().kind, c.kind) << c.name << ", " << size;
      ASSERT_EQ(buffer, sealed) << c.name << ", " << size;
    }
    auto opened = crypto::DecryptInPlace(rightSecret, nonce, buffer);
    ASSERT_TRUE(opened) << size << ": " << opened.error().message;
    EXPECT_EQ(base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*opened)),
              photo);
  }
}

// Altered bytes fail, and are left altered exactly as they were given.
TEST(InPlace, AlteredCiphertextFailsAndStaysAsGiven) {
  const auto secret = counting(32);
  const auto nonce = base::Bytes(12, 7);
  const auto sealed = *crypto::Encrypt(secret, nonce, counting(100));
  // The sealed photo is 116 bytes: ciphertext at 0 to 99, tag at 100 to 115. The flips hit the
  // first and last byte of both parts; the two cuts leave less than a whole tag, which must fail
  // as authentication too.
  const std::function<void(base::Bytes&)> alterations[] = {
      [](base::Bytes& c) { c[0] ^= 0x01; },   [](base::Bytes& c) { c[99] ^= 0x80; },
      [](base::Bytes& c) { c[100] ^= 0x01; }, [](base::Bytes& c) { c.back() ^= 0x80; },
      [](base::Bytes& c) { c.resize(15); },   [](base::Bytes& c) { c.clear(); },
  };
  for (std::size_t i = 0; i < std::size(alterations); ++i) {
    base::Bytes altered = sealed;
    alterations[i](altered);
    base::Bytes buffer = altered;
    auto opened = crypto::DecryptInPlace(secret, nonce, buffer);
    ASSERT_FALSE(opened) << i;
    EXPECT_EQ(opened.error().message, kAuthFailed) << i;
    EXPECT_EQ(opened.error().kind, base::ErrorKind::kAuthentication) << i;
    EXPECT_EQ(buffer, altered) << i;
  }
}

TEST(InPlace, SealingNeedsRoomForTheTag) {
  for (std::size_t size : {0, 1, 15}) {
    base::Bytes buffer(size, 1);
    auto sealed = crypto::EncryptInPlace(counting(32), base::Bytes(12, 0), buffer);
    ASSERT_FALSE(sealed) << size;
    EXPECT_EQ(sealed.error().message, "crypto: no room for the tag");
  }
  // Sixteen bytes are just enough for the tag of an empty photo, so the room check passes and the
  // 13-byte nonce is what gets refused.
  base::Bytes buffer(16, 0);
  auto sealed = crypto::EncryptInPlace(counting(32), base::Bytes(13, 0), buffer);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "crypto: invalid nonce size");
}

TEST(InPlace, NewNoncesAreFreshAndTwelveBytesLong) {
  auto first = crypto::NewNonce();
  auto second = crypto::NewNonce();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), crypto::kNonceSize);
  EXPECT_NE(*first, *second);
  // Made only after the two good nonces, because from here on the random source must fail.
  base::RandomFailureForTesting broken;
  EXPECT_FALSE(crypto::NewNonce());
}

}  // namespace
