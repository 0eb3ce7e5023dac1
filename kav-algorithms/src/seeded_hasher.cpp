/*
 * Derives four 64-bit key words from a 32-byte seed, each from its own eight bytes, without
 * keeping state.
 */
#include "kav/algorithms/seeded_hasher.hpp"

namespace kav_algorithms {

namespace {
// The four constant words, most significant byte first.
constexpr std::array<std::uint8_t, 32> kKeyConstants = {
    0x45, 0x28, 0x21, 0xE6, 0x38, 0xD0, 0x13, 0x77, 0xAD, 0x66, 0x10, 0xFC, 0x05, 0xB5, 0x1B, 0x5B,
    0xA7, 0xDF, 0x85, 0xE2, 0xF5, 0x9A, 0x83, 0xFA, 0x9D, 0x36, 0xC3, 0xC7, 0xA4, 0x10, 0x65, 0x60,
};

std::uint64_t key_word(const std::array<std::uint8_t, 32>& seed, std::size_t word) {
  std::uint64_t k = 0;
  // Shifting before each byte puts the first one on top: bytes 01 to 08, after the XOR, give
  // 0x0102030405060708.
  for (std::size_t i = 0; i < 8; ++i) k = (k << 8) | (seed[8 * word + i] ^ kKeyConstants[8 * word + i]);
  return k;
}
}  // namespace

HasherKeys seeded_hasher(const std::array<std::uint8_t, 32>& seed) {
  return HasherKeys{key_word(seed, 0), key_word(seed, 1), key_word(seed, 2), key_word(seed, 3)};
}

}  // namespace kav_algorithms
