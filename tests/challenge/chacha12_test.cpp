// The ChaCha12 block function against a published keystream and against Crypto++'s ChaCha with 12
// rounds (the original layout: 64-bit block counter in words 12 and 13, 64-bit nonce in 14 and 15).
#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/chacha.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "kav/kernels/chacha12.h"

namespace {

using Bytes64 = std::array<std::uint8_t, 64>;

Bytes64 block_bytes(const std::array<std::uint8_t, 32>& seed, std::uint64_t counter, std::uint64_t stream) {
  std::uint32_t key[8];
  kav_chacha::key_from_bytes(seed.data(), key);
  std::uint32_t words[16];
  kav_chacha::chacha12_block(key, counter, stream, words);
  Bytes64 out;
  for (int i = 0; i < 64; ++i) out[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return out;
}

Bytes64 cryptopp_block(const std::array<std::uint8_t, 32>& seed, std::uint64_t counter, std::uint64_t stream) {
  std::uint8_t iv[8];
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(stream >> (8 * i));
  CryptoPP::ChaCha::Encryption cipher;
  cipher.SetKey(
      seed.data(), seed.size(),
      CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), 12)(
          CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(static_cast<const CryptoPP::byte*>(iv), sizeof(iv))));
  cipher.Seek(counter * 64);
  Bytes64 zeros{};
  Bytes64 out;
  cipher.ProcessData(out.data(), zeros.data(), out.size());
  return out;
}

Bytes64 from_hex(const std::string& hex) {
  Bytes64 out;
  for (int i = 0; i < 64; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The published ChaCha test vectors for 12 rounds, 256-bit all-zero key, all-zero nonce: the first
// two keystream blocks.
const char* const kZeroKeyBlock0 =
    "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
    "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be";
const char* const kZeroKeyBlock1 =
    "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b4"
    "42258dcda14cf111c602b8971b8cc843e91e46ca905151c02744a6b017e69316";

TEST(ChaCha12, MatchesThePublishedZeroKeyKeystream) {
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(block_bytes(zero, 0, 0), from_hex(kZeroKeyBlock0));
  EXPECT_EQ(block_bytes(zero, 1, 0), from_hex(kZeroKeyBlock1));
}

TEST(ChaCha12, MatchesCryptoppForKeysCountersAndStreams) {
  std::mt19937_64 rng(20261230);
  // Counters across the carry into the high word, and streams with both words set.
  const std::uint64_t counters[] = {0, 1, 7, 0xffffffffull, 0x100000000ull, 0x123456789abcdefull};
  const std::uint64_t streams[] = {0, 1, 0xffffffffull, 0xfedcba9876543210ull};
  for (int k = 0; k < 4; ++k) {
    std::array<std::uint8_t, 32> seed;
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    for (std::uint64_t counter : counters)
      for (std::uint64_t stream : streams)
        EXPECT_EQ(block_bytes(seed, counter, stream), cryptopp_block(seed, counter, stream))
            << "key " << k << " counter " << counter << " stream " << stream;
  }
}

}  // namespace
