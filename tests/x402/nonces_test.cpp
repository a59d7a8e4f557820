/*
 * Checks that SeenNonces holds each payer-and-nonce key until its expiry or release, tells keys
 * apart by both parts, and stays within its size bound by evicting the soonest-expiring entries.
 */
#include "x402/nonces.hpp"

#include <gtest/gtest.h>

namespace zarn::x402 {
namespace {

// Builds distinct keys for one zero payer by writing the low 16 bits of i into the nonce, so every
// i used here, up to 2199, gives its own key.
SeenNonces::Key KeyNo(int i) {
  eth::Address20 from{};
  eth::Word nonce{};
  nonce[0] = static_cast<std::uint8_t>(i);
  nonce[1] = static_cast<std::uint8_t>(i >> 8);
  return SeenNonces::KeyOf(from, nonce);
}

// Hold(key, expiry, now) is true only when the key was not live; a key is live while now is before
// its expiry.
TEST(SeenNonces, AKeyIsHeldUntilItExpiresOrIsLetGo) {
  SeenNonces seen(8);
  const auto k = KeyNo(1);
  EXPECT_FALSE(seen.Seen(k, 100));
  EXPECT_TRUE(seen.Hold(k, 200, 100));
  EXPECT_FALSE(seen.Hold(k, 300, 150));
  EXPECT_TRUE(seen.Seen(k, 199));
  // At its expiry it is gone, and may be held anew.
  EXPECT_FALSE(seen.Seen(k, 200));
  EXPECT_TRUE(seen.Hold(k, 400, 200));
  EXPECT_FALSE(seen.Hold(k, 400, 201));
  seen.Release(k);
  EXPECT_FALSE(seen.Seen(k, 201));
  EXPECT_TRUE(seen.Hold(k, 400, 201));
  // Expired entries are dropped as time goes on.
  EXPECT_TRUE(seen.Hold(KeyNo(2), 250, 201));
  // At now 300, key 2 (expiry 250) has lapsed and is dropped, leaving key 1 (expiry 400) and key
  // 3.
  EXPECT_TRUE(seen.Hold(KeyNo(3), 500, 300));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(SeenNonces, KeysTellPayerAndNonceApart) {
  eth::Address20 a{}, b{};
  b[19] = 1;
  eth::Word n{}, m{};
  m[31] = 1;
  EXPECT_NE(SeenNonces::KeyOf(a, n), SeenNonces::KeyOf(b, n));
  EXPECT_NE(SeenNonces::KeyOf(a, n), SeenNonces::KeyOf(a, m));
  EXPECT_EQ(SeenNonces::KeyOf(b, m), SeenNonces::KeyOf(b, m));
}

TEST(SeenNonces, AFullTableLetsTheSoonestExpiringGo) {
  SeenNonces seen(64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(seen.Hold(KeyNo(i), 1000 + i, 10));
  EXPECT_EQ(seen.size(), 64u);
  // The 65th hold evicts: the test allows up to nine entries to go at once, but the earliest
  // expiry, key 0 at 1000, must be among them.
  EXPECT_TRUE(seen.Hold(KeyNo(100), 5000, 10));
  EXPECT_LE(seen.size(), 64u);
  EXPECT_GE(seen.size(), 56u);
  EXPECT_FALSE(seen.Seen(KeyNo(0), 10));  // expires first: gone
  EXPECT_TRUE(seen.Seen(KeyNo(63), 10));
  EXPECT_TRUE(seen.Seen(KeyNo(100), 10));
  // However many come, the table stays within its bound.
  for (int i = 200; i < 2200; ++i) ASSERT_TRUE(seen.Hold(KeyNo(i), 2000 + i, 10));
  EXPECT_LE(seen.size(), 64u);
  EXPECT_TRUE(seen.Seen(KeyNo(2199), 10));
}

}  // namespace
}  // namespace zarn::x402
