// The indexed max-heap of the solver's bisection: at most one key a node, in flat words.
#pragma once

#include "kav/kernels/solver/scratch.cuh"

namespace hyper_improved {

// Heap keys: larger value first, then smaller node. The node takes the low kKeyNodeBits bits, so a
// cluster graph must have fewer nodes than 2^kKeyNodeBits.
constexpr u64 kKeyOffset = 1ull << 40;
constexpr uint32_t kKeyNodeBits = 22, kKeyNodeMask = (1u << kKeyNodeBits) - 1u;
__device__ __forceinline__ u64 heap_key(long long value, uint32_t node) {
  return (static_cast<u64>(value + static_cast<long long>(kKeyOffset)) << kKeyNodeBits) | (kKeyNodeMask - node);
}
__device__ __forceinline__ uint32_t key_node(u64 key) {
  return kKeyNodeMask - static_cast<uint32_t>(key & kKeyNodeMask);
}

// Max-heap of keys heap_key(value, node) in flat words [base, base + size) with at most one key a
// node: at[node] is its key's position + 1, 0 when it has none, so a node's new value moves its key
// instead of adding one. Its pops are those of a lazy heap given every new value as a push, minus
// the stale keys, and it never holds more keys than nodes.
struct NodeHeap {
  Flat f;
  u64 base, size, at;
  __device__ void place(u64 i, u64 key) {
    f[base + i] = key;
    f[at + key_node(key)] = i + 1;
  }
  __device__ void up(u64 i, u64 key) {
    while (i > 0) {
      const u64 p = (i - 1) / 2;
      const u64 pk = f[base + p];
      if (pk >= key) break;
      place(i, pk);
      i = p;
    }
    place(i, key);
  }
  __device__ void down(u64 i, u64 key) {
    for (;;) {
      u64 c = 2 * i + 1;
      if (c >= size) break;
      if (c + 1 < size && f[base + c + 1] > f[base + c]) ++c;
      if (f[base + c] <= key) break;
      place(i, f[base + c]);
      i = c;
    }
    place(i, key);
  }
  // Inserts the key, or gives the node's key its new value.
  __device__ void set(u64 key) {
    const u64 i = f[at + key_node(key)];
    if (i == 0) {
      up(size++, key);
    } else if (key > f[base + i - 1]) {
      up(i - 1, key);
    } else {
      down(i - 1, key);
    }
  }
  // Orders the `size` keys already placed.
  __device__ void heapify() {
    for (u64 i = size / 2; i-- > 0;) down(i, f[base + i]);
  }
  __device__ u64 pop() {
    const u64 top = f[base];
    f[at + key_node(top)] = 0;
    const u64 key = f[base + --size];
    if (size > 0) down(0, key);
    return top;
  }
};

}  // namespace hyper_improved
