/*
 * Checks that seeded_hasher splits a 32-byte seed into four big-endian 64-bit words and XORs each
 * into its constant, using single-bit seeds for the two ends of k0 and patterned seeds for the
 * rest.
 */
#include <gtest/gtest.h>

#include "kav/algorithms/seeded_hasher.hpp"

using kav_algorithms::HasherKeys;
using kav_algorithms::seeded_hasher;

namespace {

constexpr HasherKeys kConstants{0x452821E638D01377, 0xAD6610FC05B51B5B, 0xA7DF85E2F59A83FA, 0x9D36C3C7A4106560};

TEST(SeededHasher, AZeroSeedGivesTheConstants) { EXPECT_EQ(seeded_hasher({}), kConstants); }

TEST(SeededHasher, EachKeyIsItsEightSeedBytesBigEndianXorItsConstant) {
  std::array<std::uint8_t, 32> seed{};
  seed[7] = 0x01;  // lowest bit of k0
  EXPECT_EQ(seeded_hasher(seed), (HasherKeys{kConstants.k0 ^ 1, kConstants.k1, kConstants.k2, kConstants.k3}));
  seed = {};
  seed[0] = 0x80;  // highest bit of k0
  EXPECT_EQ(seeded_hasher(seed),
            (HasherKeys{kConstants.k0 ^ (1ull << 63), kConstants.k1, kConstants.k2, kConstants.k3}));
  seed = {};
  // Byte 24 becomes 0x11 and byte 31 becomes 0x88, so only k3 changes, by 0x1122334455667788.
  for (int i = 24; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0x11 * (i - 23));
  EXPECT_EQ(seeded_hasher(seed),
            (HasherKeys{kConstants.k0, kConstants.k1, kConstants.k2, kConstants.k3 ^ 0x1122334455667788}));
  // All 32 bytes differ, so a swapped byte or word changes a key.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(seeded_hasher(seed), (HasherKeys{kConstants.k0 ^ 0x0001020304050607, kConstants.k1 ^ 0x08090a0b0c0d0e0f,
                                             kConstants.k2 ^ 0x1011121314151617, kConstants.k3 ^ 0x18191a1b1c1d1e1f}));
}

}  // namespace
