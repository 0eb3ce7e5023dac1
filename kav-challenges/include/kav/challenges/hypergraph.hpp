// The hypergraph partitioning challenge's records, shared by the host and the plug-in: one definition,
// so the field order below is the layout both sides rely on.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "devkin/core.hpp"
#include "devkin/shared.hpp"
#include "kav/challenges/hypergraph_fwd.hpp"
#include "kav/error.hpp"

namespace kav_challenges::hypergraph {

using devkin::Shared;
using devkin::driver::CudaModule;
using devkin::driver::CudaSlice;
using devkin::driver::CudaStream;

// One instance: compressed adjacency in both directions on the device, the seed it came from and the
// counts an answer must respect. Built once by generate_instance and never modified.
struct Challenge {
  CudaSlice<std::int32_t> hyperedge_sizes;    // num_hyperedges entries
  CudaSlice<std::int32_t> hyperedge_offsets;  // num_hyperedges + 1 entries
  CudaSlice<std::int32_t> hyperedge_nodes;    // total_connections entries
  CudaSlice<std::int32_t> node_degrees;       // num_hyperedges entries; the first num_nodes are used
  CudaSlice<std::int32_t> node_offsets;       // num_nodes + 1 entries
  CudaSlice<std::int32_t> node_hyperedges;    // total_connections entries
  std::array<std::uint8_t, 32> seed{};
  std::uint32_t num_hyperedges = 0;
  std::uint32_t num_nodes = 0;
  std::uint32_t num_parts = 0;
  std::uint32_t max_part_size = 0;
  std::uint32_t total_connections = 0;
  std::uint32_t baseline_connectivity_metric = 0;
};

// One answer: entry i is the part of node i.
struct Solution {
  std::vector<std::uint32_t> partition;

  // Writes what a reader of the textual form (base64 of a compressed binary serialisation) expects;
  // returns whether the stream took it.
  static bool expecting(std::ostream& out);
};

// The size record an instance is generated from.
struct Track {
  std::uint32_t num_hyperedges = 0;

  // Writes what a reader of the textual form (key=value pairs) expects; returns whether the stream took it.
  static bool expecting(std::ostream& out);
};

// A record with named fields that no operation here reads or writes; only its expectation texts exist.
struct SolutionData {
  // Writes what a reader of the structure expects; returns whether the stream took it.
  static bool expecting(std::ostream& out);

  // One of the structure's field keys.
  struct FieldKey {
    static bool expecting(std::ostream& out);
  };
};

}  // namespace kav_challenges::hypergraph

namespace kav_challenges::hypergraph {

// Builds an instance on the device from the seed and the track's count. Takes over one reference to the
// module and to the stream and gives both up before returning, on every path. A count above 4294966272,
// where the 32-bit grid width would wrap, is refused with an Error before any device work.
kav::Result<Challenge> generate_instance(const std::array<std::uint8_t, 32>& seed, const Track& track,
                                         Shared<CudaModule> module, Shared<CudaStream> stream);

// Validates `solution` against `challenge` and returns its connectivity metric, or an Error naming the
// first rule it breaks. Takes over the module and stream references like generate_instance.
kav::Result<std::uint32_t> evaluate_connectivity_metric(const Challenge& challenge, const Solution& solution,
                                                        Shared<CudaModule> module, Shared<CudaStream> stream);

}  // namespace kav_challenges::hypergraph
