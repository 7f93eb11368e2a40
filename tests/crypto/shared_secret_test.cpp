/*
 * Checks that a shared secret is 32 bytes, differs between two calls, and is not handed out when
 * randomness fails.
 */
#include <gtest/gtest.h>

#include "internal/crypto/crypto.hpp"

namespace {

TEST(GenerateSharedSecret, GivesThirtyTwoFreshBytes) {
  auto first = crypto::GenerateSharedSecret();
  auto second = crypto::GenerateSharedSecret();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(second->size(), 32u);
  EXPECT_NE(*first, *second);
}

TEST(GenerateSharedSecret, PassesOnTheRandomSourcesError) {
  // Must be alive during the call below, whose error text has to arrive unchanged.
  base::RandomFailureForTesting brokenRandom;
  auto secret = crypto::GenerateSharedSecret();
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message, "crypto/rand: random source unavailable");
}

}  // namespace
