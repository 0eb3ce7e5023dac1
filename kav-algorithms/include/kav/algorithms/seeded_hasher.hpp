// Keys of a keyed hash function, derived from a 32-byte seed.
#pragma once

#include <array>
#include <cstdint>

namespace kav_algorithms {

struct HasherKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  std::uint64_t k3 = 0;
  friend bool operator==(const HasherKeys&, const HasherKeys&) = default;
};

// Key i is seed bytes 8i to 8i + 7 read big-endian, XOR a fixed constant. A pure function of the seed.
HasherKeys seeded_hasher(const std::array<std::uint8_t, 32>& seed);

}  // namespace kav_algorithms
