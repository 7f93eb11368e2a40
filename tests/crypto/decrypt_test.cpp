/*
 * These tests pin what opening a sealed photo accepts and how it fails. Fixed ciphertexts and
 * round trips cover success. The failures are told apart by kind: a nonce of the wrong length,
 * data that does not authenticate, and a fault in OpenSSL, since a caller acts differently on
 * each.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/crypto/crypto.hpp"
#include "tests/crypto/hex.hpp"
#include "tests/support/openssl_fault.hpp"

namespace {

using testsupport::counting;
using testsupport::fromHex;
using testsupport::kAuthFailed;

// Photos sealed by WebCrypto (HKDF-SHA-256 to an AES-GCM key, 128-bit tag),
// so the whole scheme stays pinned even where no JavaScript runtime is at hand.
TEST(Decrypt, OpensPhotosSealedByWebCrypto) {
  struct Case {
    const char* name;
    base::Bytes secret;
    base::Bytes ciphertext;
  };
  const Case cases[] = {
      {"32-byte secret",
       fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       fromHex("96855b50e49fedc7deac8186c4a7a8196f02098d335cfb512ff4984a2c4cc220ad")},
      {"empty secret",
       {},
       fromHex("df62085d0d63eb36cbfa0fe7188b5919043d9c1727faa0380b48acce49c68829be")},
  };
  // Both cases share this nonce and the same 17-byte text, so their ciphertexts, 33 bytes each
  // with the tag, differ through the secret alone.
  const auto nonce = fromHex("a0a1a2a3a4a5a6a7a8a9aaab");
  for (const auto& c : cases) {
    auto plaintext = crypto::Decrypt(c.secret, nonce, c.ciphertext);
    ASSERT_TRUE(plaintext) << c.name << ": " << plaintext.error().message;
    EXPECT_EQ(base::asText(*plaintext), "glimmerdock photo") << c.name;
  }
}

// A photo sealed under a known secret and nonce. GoogleTest builds a new fixture for each test, so
// a test may alter these members without affecting another.
class SealedPhoto : public ::testing::Test {
 protected:
  base::Bytes secret = counting(32);
  base::Bytes nonce = fromHex("0102030405060708090a0b0c");
  base::Bytes photo = counting(100);
  // Members are initialised in the order they are declared, so this one must stay below the three
  // it reads. It holds 116 bytes: ciphertext at 0 to 99, the tag at 100 to 115.
  base::Bytes ciphertext = *crypto::Encrypt(secret, nonce, photo);
};

TEST_F(SealedPhoto, OpensWithTheSendersSecretAndNonce) {
  auto plaintext = crypto::Decrypt(secret, nonce, ciphertext);
  ASSERT_TRUE(plaintext) << plaintext.error().message;
  EXPECT_EQ(*plaintext, photo);
}

// The nonce length is checked first: even a ciphertext that could never
// verify reports the nonce.
TEST_F(SealedPhoto, RejectsANonceOfAnyOtherLength) {
  // 11 and 13 sit on either side of the one accepted length, 12.
  for (std::size_t size : {0, 1, 11, 13, 16, 24}) {
    for (const base::Bytes& body : {ciphertext, base::Bytes{}}) {
      auto plaintext = crypto::Decrypt(secret, base::Bytes(size, 1), body);
      ASSERT_FALSE(plaintext) << "nonce of " << size;
      EXPECT_EQ(plaintext.error().message, "crypto: invalid nonce size") << "nonce of " << size;
      EXPECT_EQ(plaintext.error().kind, base::ErrorKind::kSyntax) << "nonce of " << size;
    }
  }
}

TEST_F(SealedPhoto, FailsAuthenticationForEveryMismatch) {
  struct Case {
    std::string name;
    // Changes any of the three inputs in place; the loop below hands it copies.
    std::function<void(base::Bytes& secret, base::Bytes& nonce, base::Bytes& ciphertext)> alter;
  };
  std::vector<Case> cases = {
      {"another device's secret", [](auto& s, auto&, auto&) { s[0] ^= 1; }},
      {"empty secret", [](auto& s, auto&, auto&) { s.clear(); }},
      {"secret one byte longer", [](auto& s, auto&, auto&) { s.push_back(0); }},
      {"another nonce", [](auto&, auto& n, auto&) { n[11] ^= 1; }},
      {"first ciphertext bit", [](auto&, auto&, auto& c) { c[0] ^= 0x01; }},
      {"middle ciphertext bit", [](auto&, auto&, auto& c) { c[50] ^= 0x10; }},
      {"last ciphertext bit before the tag", [](auto&, auto&, auto& c) { c[99] ^= 0x80; }},
      {"first tag bit", [](auto&, auto&, auto& c) { c[100] ^= 0x01; }},
      {"last tag bit", [](auto&, auto&, auto& c) { c.back() ^= 0x80; }},
      {"tag cut off", [](auto&, auto&, auto& c) { c.resize(100); }},
      {"byte appended", [](auto&, auto&, auto& c) { c.push_back(0); }},
  };
  // Anything under 16 bytes cannot even hold a tag, yet it must fail like any other mismatch and
  // not with an error of its own.
  for (std::size_t size = 0; size < 16; ++size) {
    cases.push_back({"ciphertext of " + std::to_string(size) + " bytes",
                     [size](auto&, auto&, auto& c) { c.resize(size); }});
  }
  for (const auto& c : cases) {
    // Fresh copies for each case, so exactly one thing is wrong at a time.
    auto s = secret;
    auto n = nonce;
    auto body = ciphertext;
    c.alter(s, n, body);
    auto plaintext = crypto::Decrypt(s, n, body);
    ASSERT_FALSE(plaintext) << c.name;
    EXPECT_EQ(plaintext.error().message, kAuthFailed) << c.name;
    EXPECT_EQ(plaintext.error().kind, base::ErrorKind::kAuthentication) << c.name;
  }
}

// A caller tries the next secret after an authentication failure, but not
// after a fault of OpenSSL itself, which no other secret would get past.
TEST_F(SealedPhoto, AFaultOfOpenSSLIsNoAuthenticationFailure) {
  // Shows that these inputs open while OpenSSL works, so the failures below come from the fault
  // alone.
  ASSERT_TRUE(crypto::Decrypt(secret, nonce, ciphertext));
  // Kept for the last check: DecryptInPlace works directly on ciphertext, which must be unchanged
  // after the fault.
  const base::Bytes sealed = ciphertext;
  testsupport::OpenSSLWithoutAlgorithms broken;
  auto plaintext = crypto::Decrypt(secret, nonce, ciphertext);
  ASSERT_FALSE(plaintext);
  EXPECT_EQ(plaintext.error().kind, base::ErrorKind::kCrypto);
  EXPECT_TRUE(plaintext.error().message.starts_with("crypto: ")) << plaintext.error().message;
  auto opened = crypto::DecryptInPlace(secret, nonce, ciphertext);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, base::ErrorKind::kCrypto);
  EXPECT_EQ(ciphertext, sealed);
}

TEST(Decrypt, SixteenBytesThatVerifyGiveAnEmptyPhoto) {
  const auto nonce = base::Bytes(12, 9);
  auto ciphertext = crypto::Encrypt(counting(32), nonce, {});
  ASSERT_TRUE(ciphertext);
  ASSERT_EQ(ciphertext->size(), 16u);
  auto plaintext = crypto::Decrypt(counting(32), nonce, *ciphertext);
  ASSERT_TRUE(plaintext) << plaintext.error().message;
  // An empty photo is a success. A caller has to test the result itself, not the size, to detect
  // failure.
  EXPECT_TRUE(plaintext->empty());
}

// An empty secret is a secret like any other: it opens only what was sealed
// with an empty secret.
TEST(Decrypt, EmptySecretOpensOnlyPhotosSealedWithAnEmptySecret) {
  const auto nonce = base::Bytes(12, 5);
  const auto photo = counting(40);
  auto sealedEmpty = crypto::Encrypt({}, nonce, photo);
  ASSERT_TRUE(sealedEmpty) << sealedEmpty.error().message;

  auto opened = crypto::Decrypt({}, nonce, *sealedEmpty);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, photo);

  // The secrets made of zero bytes would open the photo if an empty secret were padded or replaced
  // with zeros on the way.
  for (const base::Bytes& other : {base::Bytes(1, 0), base::Bytes(32, 0), counting(32)}) {
    auto wrong = crypto::Decrypt(other, nonce, *sealedEmpty);
    ASSERT_FALSE(wrong) << "secret of " << other.size() << " bytes";
    EXPECT_EQ(wrong.error().message, kAuthFailed);
  }
}

// Output grows in chunks as it is decrypted; sizes around the chunk edges
// must come out whole.
TEST(Decrypt, RoundTripsPhotosOfEverySizeClass) {
  const auto secret = counting(32);
  const auto nonce = base::Bytes(12, 3);
  // The sizes lie around the 16-byte cipher block and the 65536-byte chunk. The last, 196615
  // bytes, fills three chunks and leaves 7 bytes over; sealed it is 196631 bytes.
  for (std::size_t size : {0, 1, 15, 16, 17, 4095, 65535, 65536, 65537, 3 * 65536 + 7}) {
    const auto photo = counting(size);
    auto ciphertext = crypto::Encrypt(secret, nonce, photo);
    ASSERT_TRUE(ciphertext) << size << ": " << ciphertext.error().message;
    ASSERT_EQ(ciphertext->size(), size + 16);
    auto plaintext = crypto::Decrypt(secret, nonce, *ciphertext);
    ASSERT_TRUE(plaintext) << size << ": " << plaintext.error().message;
    EXPECT_EQ(*plaintext, photo) << size;
  }
}

}  // namespace
