// The ChaCha12 block function (64-bit block counter, 64-bit stream number), shared by the host's draws
// and the kernels' counter-based randomness so both come from one tested piece of code.
#pragma once

#include <stdint.h>

#if defined(__CUDACC__)
#define KAV_HOST_DEVICE __host__ __device__ __forceinline__
#else
#define KAV_HOST_DEVICE inline
#endif

namespace kav_chacha {

KAV_HOST_DEVICE uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

KAV_HOST_DEVICE void quarter_round(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// Keystream block `counter` of stream `stream` under the eight little-endian key words: 16 words, to be
// read in order as little-endian bytes for the byte stream.
KAV_HOST_DEVICE void chacha12_block(const uint32_t key[8], uint64_t counter, uint64_t stream, uint32_t out[16]) {
  uint32_t state[16] = {0x61707865u,
                        0x3320646eu,
                        0x79622d32u,
                        0x6b206574u,
                        key[0],
                        key[1],
                        key[2],
                        key[3],
                        key[4],
                        key[5],
                        key[6],
                        key[7],
                        (uint32_t)counter,
                        (uint32_t)(counter >> 32),
                        (uint32_t)stream,
                        (uint32_t)(stream >> 32)};
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = state[i];
  for (int round = 0; round < 12; round += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + state[i];
}

// The eight key words of a 32-byte seed, in the standard little-endian layout.
KAV_HOST_DEVICE void key_from_bytes(const uint8_t* seed, uint32_t key[8]) {
  for (int i = 0; i < 8; ++i)
    key[i] = (uint32_t)seed[4 * i] | ((uint32_t)seed[4 * i + 1] << 8) | ((uint32_t)seed[4 * i + 2] << 16) |
             ((uint32_t)seed[4 * i + 3] << 24);
}

}  // namespace kav_chacha
