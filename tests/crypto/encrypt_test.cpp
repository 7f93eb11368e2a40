/*
 * These tests cover both forms of Encrypt: one draws its own nonce and returns it with the
 * ciphertext, the other takes the nonce from the caller. They check freshness, sizes and the
 * errors passed back.
 */
#include <gtest/gtest.h>

#include "internal/crypto/crypto.hpp"

namespace {

TEST(Encrypt, SealsWithAFreshNonceThatDecryptOpens) {
  const base::Bytes secret(32, 0x42);
  const auto photo = base::asBytes("a photo taken on a phone");
  // The same secret and photo are sealed twice, so only the nonce can make the results differ.
  auto first = crypto::Encrypt(secret, photo);
  auto second = crypto::Encrypt(secret, photo);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;

  EXPECT_EQ(first->Nonce.size(), 12u);
  // The tag adds 16 bytes and the nonce is kept apart: 24 bytes of photo give 40.
  EXPECT_EQ(first->Ciphertext.size(), photo.size() + 16);
  EXPECT_NE(first->Nonce, second->Nonce);
  EXPECT_NE(first->Ciphertext, second->Ciphertext);

  for (const auto& sealed : {*first, *second}) {
    auto plaintext = crypto::Decrypt(secret, sealed.Nonce, sealed.Ciphertext);
    ASSERT_TRUE(plaintext) << plaintext.error().message;
    EXPECT_EQ(base::asText(*plaintext), base::asText(photo));
  }
}

TEST(Encrypt, PassesOnTheRandomSourcesError) {
  // Must exist before Encrypt is called, which then has no nonce to seal with.
  base::RandomFailureForTesting brokenRandom;
  auto sealed = crypto::Encrypt(base::Bytes(32, 1), base::asBytes("photo"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "crypto/rand: random source unavailable");
}

TEST(Encrypt, RejectsAGivenNonceOfAnotherLength) {
  for (std::size_t size : {0, 11, 13}) {
    auto sealed = crypto::Encrypt(base::Bytes(32, 1), base::Bytes(size, 0), base::asBytes("x"));
    ASSERT_FALSE(sealed) << size;
    EXPECT_EQ(sealed.error().message, "crypto: invalid nonce size") << size;
  }
}

}  // namespace
