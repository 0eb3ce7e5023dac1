// Runs the generator's kernels through the driver API (simgpu) in the order and with the shapes and
// argument lists the challenge's host uses, with a baseline partition supplied by the caller in place
// of the partitioning stage, and copies every buffer back. Shared by the tests and the benchmark.
#pragma once

#include <cuda.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kav/kernels/chacha12.h"

namespace hg_test {

using Seed = std::array<uint8_t, 32>;
using Params = std::array<float, 20>;

// Turns a driver error into an exception, so a test or benchmark stops at the first failing call
// instead of reading buffers that were never filled.
inline void check(CUresult r, const char* what) {
  if (r != CUDA_SUCCESS) throw std::runtime_error(std::string(what) + " failed with " + std::to_string(r));
}
#define HG_CHECK(expr) ::hg_test::check((expr), #expr)

// Copies the bit pattern without converting the number: 0x3f800000 becomes 1.0f, not
// 1065353216.0f.
inline float bits_to_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The parameter table as the host draws it: the first seven keystream words of stream 0.
inline Params host_params(const Seed& seed) {
  uint32_t key[8], block[16];
  kav_chacha::key_from_bytes(seed.data(), key);
  kav_chacha::chacha12_block(key, 0, 0, block);
  float u[7];
  // Dropping 8 bits leaves 24, which a float holds exactly, and the factor is 2^-24, so u lies in
  // [0, 1). The word 0x80000000 gives 8388608 / 16777216 = 0.5.
  for (int i = 0; i < 7; ++i) u[i] = static_cast<float>(block[i] >> 8) * (1.0f / 16777216.0f);
  Params p{};
  // The volatile store keeps the compiler from fusing product and sum into one operation with a
  // single rounding, which could change the last bit.
  volatile float prod;  // rounded products, then rounded sums, as the host does
  p[0] = 20.0f;
  // With u[0] = 0.5 the product is 2 and p[1] is 22. Entries from p[8] on stay zero but are still
  // uploaded.
  prod = 4.0f * u[0], p[1] = 20.0f + prod;
  prod = 14.0f * u[1], p[2] = 19.0f + prod;
  prod = 6.0f * u[2], p[3] = 20.0f + prod;
  prod = 15.0f * u[3], p[4] = 1.0f + prod;
  p[5] = 0.3f * u[4];
  p[6] = 0.1f * u[5];
  p[7] = 0.01f * u[6];
  return p;
}

// Bytes wrap modulo 256: base 9 starts at 279 - 256 = 23. As 31 is odd, different bases give
// different seeds.
inline Seed make_seed(uint8_t base) {
  Seed s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(base * 31 + i * 7);
  return s;
}

// What the scalars of the first stages are on the host.
constexpr uint32_t kMinWeight = 0x3f800000u, kMaxWeight = 0x459b3000u, kWeightExponent = 0xbfa4a8c2u;
// A float's bit pattern like the constants above, negative, and passed to the kernel through
// bits_to_float.
constexpr uint32_t kSizeExponent = 0xbfc7c84cu;

// Filled stage by stage: after an early stop the vectors of later stages are empty. Arrays per
// node or hyperedge have C entries and member lists T, but node_offsets2 has C - R + 1.
struct Instance {
  uint32_t C = 0, T = 0, R = 0, metric = 0;
  std::vector<uint32_t> weights, sizes, offsets;
  // first numbering
  std::vector<uint32_t> nodes1, degrees1, node_edges1, node_offsets1, baseline;
  // after the shuffle
  std::vector<uint32_t> scratch_a, scratch_b, shuffled_partition, nodes2, degrees2, node_edges2, node_offsets2;
};

// Names the last stage to run; kernels of later stages are not launched.
enum class Until { sizes, hyperedges, everything };

// Device pointers handed out here stay valid until the Pipeline is destroyed, so repeated runs on
// one object add up their memory. The module is borrowed and must outlive it.
class Pipeline {
 public:
  explicit Pipeline(CUmodule module) : module_(module) {}

  CUfunction kernel(const char* name) {
    CUfunction f = nullptr;
    HG_CHECK(cuModuleGetFunction(&f, module_, name));
    return f;
  }
  CUdeviceptr zeros(size_t bytes) {
    CUdeviceptr p = 0;
    // The driver rejects allocations of zero bytes, so an empty request gets 4 bytes and a usable
    // pointer.
    HG_CHECK(cuMemAlloc_v2(&p, bytes ? bytes : 4));
    HG_CHECK(cuMemsetD8_v2(p, 0, bytes ? bytes : 4));
    owned_.push_back(p);
    return p;
  }
  template <class T>
  CUdeviceptr upload(const std::vector<T>& v) {
    CUdeviceptr p = zeros(v.size() * sizeof(T));
    if (!v.empty()) HG_CHECK(cuMemcpyHtoD_v2(p, v.data(), v.size() * sizeof(T)));
    return p;
  }
  template <class T = uint32_t>
  std::vector<T> read(CUdeviceptr p, size_t n) {
    // n counts elements, not bytes.
    std::vector<T> v(n);
    if (n) HG_CHECK(cuMemcpyDtoH_v2(v.data(), p, n * sizeof(T)));
    return v;
  }
  template <class... A>
  void launch(const char* name, uint32_t grid, uint32_t block, A... args) {
    // Each entry points to this function's own copy of an argument. Nothing converts types, so an
    // argument must have exactly the kernel parameter's width: a count has to be uint32_t, not
    // size_t. The extra slot keeps the array from having length zero.
    void* params[sizeof...(A) + 1] = {static_cast<void*>(&args)...};
    CUfunction f = kernel(name);
    const auto start = std::chrono::steady_clock::now();
    HG_CHECK(cuLaunchKernel(f, grid, 1, 1, block, 1, 1, 0, nullptr, params, nullptr));
    // Waits for the kernel, so the time covers its execution and errors raised while it runs
    // surface under this launch.
    HG_CHECK(cuCtxSynchronize());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    timings.push_back({name, took.count()});
  }
  // Milliseconds of each launch with its synchronisation, in launch order.
  std::vector<std::pair<const char*, double>> timings;
  ~Pipeline() {
    // Results are ignored because a destructor must not throw.
    for (CUdeviceptr p : owned_) cuMemFree_v2(p);
  }

  // baseline_of(C, nodes1, degrees1) gives the partition handed to the shuffle.
  template <class Baseline>
  Instance run(const Seed& seed, uint32_t C, const Params& params, Until until, Baseline baseline_of) {
    Instance in;
    in.C = C;
    // Blocks of 1024 threads, rounded up: C = 3000 gives 4023 >> 10 = 3 blocks, or 3072 threads.
    const uint32_t g = (C + 1023) >> 10;
    const CUdeviceptr seed_d = upload(std::vector<uint8_t>(seed.begin(), seed.end()));
    const CUdeviceptr sizes = zeros(4ull * C), offsets = zeros(4ull * (C + 1)), weights = zeros(4ull * C),
                      total = zeros(4);
    const uint32_t max_size = C < 1954 ? C : 1954, min_size = 2;
    launch("generate_node_weights", g, 1024, seed_d, C, bits_to_float(kMinWeight), bits_to_float(kMaxWeight),
           bits_to_float(kWeightExponent), weights);
    launch("generate_hyperedge_sizes", g, 1024, seed_d, C, min_size, max_size, bits_to_float(kSizeExponent), sizes);
    launch("finalize_hyperedge_sizes", 1, 1, C, sizes, offsets, total);
    // T has to reach the host here, since it sizes the member buffers allocated below.
    const uint32_t T = in.T = read(total, 1)[0];
    in.weights = read(weights, C);
    in.sizes = read(sizes, C);
    in.offsets = read(offsets, C + 1ull);
    if (until == Until::sizes) return in;

    const CUdeviceptr params_d = upload(std::vector<float>(params.begin(), params.end()));
    const CUdeviceptr nodes1 = zeros(4ull * T), degrees1 = zeros(4ull * C), node_edges1 = zeros(4ull * T),
                      node_offsets1 = zeros(4ull * (C + 1ull));
    launch("generate_hyperedges", g, 1024, seed_d, C, C, T, sizes, offsets, weights, params_d, nodes1, degrees1);
    // The first count is nodes and the second hyperedges. They are equal here but differ in the
    // call after the shuffle.
    launch("finalize_hyperedges", g, 1024, C, C, sizes, offsets, nodes1, degrees1, node_edges1, node_offsets1);
    in.nodes1 = read(nodes1, T);
    in.degrees1 = read(degrees1, C);
    in.node_edges1 = read(node_edges1, T);
    in.node_offsets1 = read(node_offsets1, C + 1ull);
    if (until == Until::hyperedges) return in;

    // The partition is indexed by the first numbering; the shuffle carries it over to the new one.
    in.baseline = baseline_of(C, in.nodes1, in.degrees1);
    const CUdeviceptr baseline = upload(in.baseline), aux = zeros(4ull * C);
    const CUdeviceptr scratch_a = zeros(4ull * C), shuffled = zeros(4ull * C), nodes2 = zeros(4ull * T),
                      scratch_b = zeros(4ull * C), degrees2 = zeros(4ull * C), removed = zeros(4);
    launch("shuffle_nodes", g, 1024, seed_d, C, baseline, sizes, offsets, nodes1, degrees1, node_edges1, node_offsets1,
           weights, aux, scratch_a, shuffled, nodes2, scratch_b, degrees2, removed);
    in.R = read(removed, 1)[0];
    // Nodes without hyperedges are dropped: C = 3000 with R = 100 leaves 2900, while the hyperedge
    // count stays C.
    const uint32_t num_nodes = C - in.R;
    launch("finalize_shuffle", g, 1024, seed_d, C, sizes, offsets, nodes2);
    const CUdeviceptr node_edges2 = zeros(4ull * T), node_offsets2 = zeros(4ull * (num_nodes + 1ull));
    // Rebuilds the node-to-hyperedge lists, as the old ones use the first numbering. It must
    // follow both shuffle kernels, which settle nodes2.
    launch("finalize_hyperedges", g, 1024, num_nodes, C, sizes, offsets, nodes2, degrees2, node_edges2, node_offsets2);
    const CUdeviceptr metric = zeros(4);
    // Pairs nodes2 with the shuffled partition, both in the new numbering; mixing numberings would
    // score a different partition.
    launch("calc_connectivity_metric", g, 1024, C, offsets, nodes2, shuffled, metric);
    in.metric = read(metric, 1)[0];
    in.scratch_a = read(scratch_a, C);
    in.scratch_b = read(scratch_b, C);
    in.shuffled_partition = read(shuffled, C);
    in.nodes2 = read(nodes2, T);
    in.degrees2 = read(degrees2, C);
    in.node_edges2 = read(node_edges2, T);
    in.node_offsets2 = read(node_offsets2, num_nodes + 1ull);
    return in;
  }

 private:
  CUmodule module_;
  std::vector<CUdeviceptr> owned_;
};

}  // namespace hg_test
