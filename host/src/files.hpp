// The host's file formats.
//
// Partition file: one line per node in node order, holding the node's part number in decimal (the
// format external partitioners write for a k-way partition).
//
// Instance file (hMETIS): comment lines starting with '%' that name the instance (seed, number of
// parts, part-size cap, baseline metric), then the header line "<hyperedges> <nodes>", then one line
// per hyperedge listing its nodes, numbered from 1. There are no weights: every node and hyperedge
// weighs 1, so the part-size cap is a cap on each part's weight.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kav/error.hpp"
#include "seed.hpp"

namespace kav_host {

struct InstanceText {
  Seed seed{};
  std::uint32_t num_nodes = 0;
  std::uint32_t num_parts = 0;
  std::uint32_t max_part_size = 0;
  std::uint32_t baseline_connectivity_metric = 0;
  // Hyperedge i has the nodes hyperedge_nodes[hyperedge_offsets[i] .. hyperedge_offsets[i + 1]).
  std::span<const std::int32_t> hyperedge_offsets;
  std::span<const std::int32_t> hyperedge_nodes;
};

// The hMETIS text of an instance. Fails when the adjacency is inconsistent (offsets that fall or leave
// the node list, or a node number outside 0 to num_nodes - 1), which would make an unreadable file.
kav::Result<std::string> hmetis_text(const InstanceText& instance);

// An instance read back from the hMETIS text that hmetis_text wrote.
struct ParsedInstance {
  Seed seed{};
  std::uint32_t num_nodes = 0;
  std::uint32_t num_parts = 0;
  std::uint32_t max_part_size = 0;
  std::uint32_t baseline_connectivity_metric = 0;
  std::vector<std::int32_t> hyperedge_offsets;
  std::vector<std::int32_t> hyperedge_nodes;
};

// Reads hMETIS text with the comment lines that hmetis_text writes (the seed, the number of parts, the
// part-size cap and the baseline metric are not in the format itself). Fails naming the first line
// that does not fit: weights, node numbers outside 1 to the node count, too few or too many hyperedges.
kav::Result<ParsedInstance> parse_hmetis(const std::string& text);

std::string partition_text(std::span<const std::uint32_t> partition);
// Reads a partition file's text; fails naming the first line that is not a part number.
kav::Result<std::vector<std::uint32_t>> parse_partition(const std::string& text);

kav::Result<std::string> read_file(const std::string& path);
// Writes through a temporary file beside `path` and renames it, so a reader never sees half a file.
kav::Result<void> write_file(const std::string& path, const std::string& contents);

}  // namespace kav_host
