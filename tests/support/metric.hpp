// The connectivity metric counted on the host, the one count that the suites hold the device's figures
// against: over the hyperedges, the number of distinct parts among a hyperedge's members less one (an
// empty hyperedge counts 0). The hyperedges are given as offsets and member lists, hyperedge after
// hyperedge; the partition gives each node's part.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kav_test {

template <class Part>
std::uint64_t connectivity_metric(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> nodes,
                                  std::span<const Part> partition) {
  std::uint64_t total = 0;
  std::vector<Part> parts;
  for (std::size_t e = 0; e + 1 < offsets.size(); ++e) {
    parts.clear();
    for (std::uint32_t j = offsets[e]; j < offsets[e + 1]; ++j) parts.push_back(partition[nodes[j]]);
    std::sort(parts.begin(), parts.end());
    const auto distinct = std::unique(parts.begin(), parts.end()) - parts.begin();
    if (distinct > 1) total += static_cast<std::uint64_t>(distinct - 1);
  }
  return total;
}

template <class Part>
std::uint64_t connectivity_metric(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& nodes,
                                  const std::vector<Part>& partition) {
  return connectivity_metric(std::span<const std::uint32_t>(offsets), std::span<const std::uint32_t>(nodes),
                             std::span<const Part>(partition));
}

}  // namespace kav_test
