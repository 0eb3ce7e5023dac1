// Counter-based randomness of the hypergraph generator's kernels: ChaCha12 keyed by the instance
// seed, one stream number per purpose (the host's own draws use stream 0), so every value depends only
// on the seed and the index it belongs to, never on which thread or block ran first.
#pragma once

#include <math.h>

#include "kav/kernels/chacha12.h"
#include "kav/kernels/portable.cuh"

namespace kav_hypergraph {

enum : uint64_t {
  kStreamNodeWeights = 1,
  kStreamHyperedgeSizes = 2,
  kStreamHyperedges = 3,
  kStreamNodeShuffle = 4,
  kStreamAnchors = 5,
};

// 32-bit words of consecutive keystream blocks first_block, first_block + 1, ... of one stream.
struct Draws {
  uint32_t key[8];
  uint32_t block[16];
  uint64_t counter;
  uint64_t stream;
  uint32_t next;

  __device__ Draws(const uint8_t* seed, uint64_t stream_number, uint64_t first_block)
      : counter(first_block), stream(stream_number), next(16) {
    kav_chacha::key_from_bytes(seed, key);
  }
  __device__ uint32_t word() {
    if (next == 16) {
      kav_chacha::chacha12_block(key, counter++, stream, block);
      next = 0;
    }
    return block[next++];
  }
  // k / 2^24 for the word's 24 high bits: [0, 1), exact in single precision.
  __device__ float unit() { return static_cast<float>(word() >> 8) * (1.0f / 16777216.0f); }
  // Uniform in [0, n) by the multiply-shift map (bias below 2^-32 n, irrelevant here).
  __device__ uint32_t below(uint32_t n) { return static_cast<uint32_t>((static_cast<uint64_t>(word()) * n) >> 32); }
};

// An integer drawn from the power law with density proportional to x^(exponent - 1) on [lo, hi + 1),
// rounded down: `exponent` is that of the inverse distribution function, 1 - alpha for a tail x^-alpha.
// u in [0, 1). Results lie in [lo, hi]; hi < lo gives hi.
__device__ inline uint32_t power_law_integer(float u, float lo, float hi, float exponent) {
  if (!(hi >= lo)) return hi > 0.0f ? static_cast<uint32_t>(hi) : 0u;
  const float top = hi + 1.0f;
  float x;
  if (exponent == 0.0f) {
    x = lo * powf(top / lo, u);
  } else {
    const float a = powf(lo, exponent), b = powf(top, exponent);
    x = powf(a + u * (b - a), 1.0f / exponent);
  }
  if (!(x >= lo)) x = lo;  // also catches NaN
  if (x > hi) x = hi;
  return static_cast<uint32_t>(floorf(x));
}

// A random bijection of [0, n): a six-round Feistel network on the smallest even number of bits that
// covers n, walked along its cycles until it lands below n (at most four steps expected). Its keys
// come from the seed. Only the direction from position to node is needed.
struct Permutation {
  uint32_t n;
  uint32_t half;
  uint32_t mask;
  uint32_t keys[6];

  __device__ Permutation(const uint8_t* seed, uint64_t stream, uint32_t count) : n(count) {
    uint32_t bits = 2;
    while (bits < 32 && (uint64_t{1} << bits) < count) bits += 2;
    half = bits / 2;
    mask = (1u << half) - 1u;
    Draws r(seed, stream, 0);
    for (uint32_t& k : keys) k = r.word();
  }
  __device__ uint32_t mix(uint32_t x, uint32_t key) const {
    x ^= key;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x & mask;
  }
  __device__ uint32_t step(uint32_t y) const {
    uint32_t l = y >> half, r = y & mask;
    for (int i = 5; i >= 0; --i) {
      const uint32_t t = r ^ mix(l, keys[i]);
      r = l;
      l = t;
    }
    return (l << half) | r;
  }
  // The element at position p (p < n).
  __device__ uint32_t at(uint32_t p) const {
    do p = step(p);
    while (p >= n);
    return p;
  }
};

}  // namespace kav_hypergraph
