/*
 * These tests hold the low-level AES-GCM functions to published vectors, so an error made alike in
 * sealing and opening cannot cancel itself out. One table feeds the sealing, opening and
 * altered-tag tests. A separate vector adds associated data and also covers opening in place,
 * including what a failed opening leaves in the buffer.
 */
#include <gtest/gtest.h>

#include "internal/crypto/primitives.hpp"
#include "tests/crypto/hex.hpp"

namespace {

using testsupport::fromHex;

// One vector, used in both directions: sealing the plaintext must give sealed, and opening sealed
// must give the plaintext. The last 16 bytes of sealed are the tag, so the empty case holds
// nothing else and the one-block case holds 32 bytes.
struct GcmCase {
  const char* name;
  base::Bytes key, iv, plaintext;
  base::Bytes sealed;  // ciphertext followed by the tag
};

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13 to
// 15: the 256-bit-key cases without additional authenticated data.
std::vector<GcmCase> mcGrewViegaCases() {
  const auto key15 = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  return {
      {"case 13: empty",
       base::Bytes(32, 0),
       base::Bytes(12, 0),
       {},
       fromHex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"case 14: one zero block", base::Bytes(32, 0), base::Bytes(12, 0), base::Bytes(16, 0),
       fromHex("cea7403d4d606b6e074ec5d3baf39d18 d0d1c8a799996bf0265b98b5d48ab919")},
      {"case 15: four blocks", key15, fromHex("cafebabefacedbaddecaf888"),
       fromHex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
               "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255"),
       fromHex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
               "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
               "b094dac5d93471bdec1a502270e3cc6c")},
  };
}

TEST(AesGcm, SealMatchesPublishedVectors) {
  for (const auto& c : mcGrewViegaCases()) {
    auto sealed = crypto::detail::aesGcmSeal(c.key, c.iv, c.plaintext);
    ASSERT_TRUE(sealed) << c.name << ": " << sealed.error().message;
    // Both sides are compared as hex so that a mismatch prints readably.
    EXPECT_EQ(base::hexLower(*sealed), base::hexLower(c.sealed)) << c.name;
  }
}

TEST(AesGcm, OpenMatchesPublishedVectors) {
  for (const auto& c : mcGrewViegaCases()) {
    auto plaintext = crypto::detail::aesGcmOpen(c.key, c.iv, c.sealed);
    ASSERT_TRUE(plaintext) << c.name << ": " << plaintext.error().message;
    EXPECT_EQ(base::hexLower(*plaintext), base::hexLower(c.plaintext)) << c.name;
  }
}

TEST(AesGcm, OpenRejectsPublishedVectorsWithAlteredTag) {
  // Each case is taken by value because its tag is altered below.
  for (auto c : mcGrewViegaCases()) {
    // The last byte belongs to the tag even when the ciphertext is empty, so this one flipped bit
    // must fail every case.
    c.sealed.back() ^= 0x80;
    auto plaintext = crypto::detail::aesGcmOpen(c.key, c.iv, c.sealed);
    ASSERT_FALSE(plaintext) << c.name;
    EXPECT_EQ(plaintext.error().message, "cipher: message authentication failed") << c.name;
  }
}

// Test case 16: the 256-bit key with additional authenticated data, which
// the tag covers but the ciphertext does not carry.
TEST(AesGcm, AssociatedDataMatchesThePublishedVector) {
  const auto key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto iv = fromHex("cafebabefacedbaddecaf888");
  const auto aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The plaintext is 60 bytes, not a multiple of the 16-byte block, so the last block is a partial
  // one. Sealed it is 76 bytes: 60 of ciphertext and 16 of tag.
  const auto plaintext = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const auto sealed = fromHex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");

  auto made = crypto::detail::aesGcmSeal(key, iv, plaintext, aad);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(base::hexLower(*made), base::hexLower(sealed));

  auto opened = crypto::detail::aesGcmOpen(key, iv, sealed, aad);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(base::hexLower(*opened), base::hexLower(plaintext));

  // Opening in place overwrites its input, so it works on a copy and sealed stays intact for the
  // checks further down.
  base::Bytes buffer = sealed;
  auto inPlace = crypto::detail::aesGcmOpenInPlace(key, iv, buffer, aad);
  ASSERT_TRUE(inPlace) << inPlace.error().message;
  // The result is the plaintext's length, here 60. The bytes of the buffer after it are not part
  // of the photo and must not be compared.
  EXPECT_EQ(base::hexLower(base::ByteView(buffer).first(*inPlace)), base::hexLower(plaintext));

  // Other associated data, or none, fails the tag and leaves the bytes.
  auto otherAad = aad;
  otherAad.back() ^= 1;
  for (const base::Bytes& wrong : {otherAad, base::Bytes{}}) {
    EXPECT_FALSE(crypto::detail::aesGcmOpen(key, iv, sealed, wrong));
    base::Bytes again = sealed;
    EXPECT_FALSE(crypto::detail::aesGcmOpenInPlace(key, iv, again, wrong));
    // A failed opening must leave the ciphertext as it was, with no unverified plaintext in the
    // buffer.
    EXPECT_EQ(again, sealed);
  }
}

}  // namespace
