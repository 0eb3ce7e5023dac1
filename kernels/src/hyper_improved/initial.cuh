// The kernels of the clustered first partition: each hyperedge's centre, each node's cluster.
#pragma once

#include "common.cuh"
#include "kav/kernels/portable.cuh"

// hyperedge_clusters[e]: the centre of hyperedge e, or -1 when e is too small or too large to say.
extern "C" __global__ void hyperedge_clustering(uint32_t num_hyperedges, uint32_t cluster_size,
                                                const uint32_t* hyperedge_nodes, const uint32_t* hyperedge_offsets,
                                                int* hyperedge_clusters) {
  using namespace hyper_improved;
  const uint32_t e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= num_hyperedges) return;
  const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
  if (hi - lo < 2 || hi - lo > cluster_edge_limit(num_hyperedges, cluster_size)) {
    hyperedge_clusters[e] = -1;
    return;
  }
  uint32_t centre = hyperedge_nodes[lo];
  for (uint32_t i = lo + 1; i < hi; ++i)
    if (centre_before(hyperedge_nodes[i], centre)) centre = hyperedge_nodes[i];
  hyperedge_clusters[e] = static_cast<int>(centre);
}
KAV_KERNEL(hyperedge_clustering);

// One record per node: (node, its cluster, number of clustering hyperedges, a hash of the cluster).
extern "C" __global__ void compute_node_preferences(uint32_t num_nodes, uint32_t num_parts, uint32_t cluster_size,
                                                    const uint32_t* node_hyperedges, const uint32_t* node_offsets,
                                                    const int* hyperedge_clusters, const uint32_t* hyperedge_offsets,
                                                    int* pref_nodes, int* pref_parts, int* pref_aux,
                                                    int* pref_priorities) {
  using namespace hyper_improved;
  (void)num_parts;
  (void)cluster_size;
  (void)hyperedge_offsets;
  const uint32_t v = blockIdx.x * blockDim.x + threadIdx.x;
  if (v >= num_nodes) return;
  uint32_t centre = v;
  int linked = 0;
  for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
    const int c = hyperedge_clusters[node_hyperedges[i]];
    if (c < 0) continue;
    ++linked;
    if (centre_before(static_cast<uint32_t>(c), centre)) centre = static_cast<uint32_t>(c);
  }
  pref_nodes[v] = static_cast<int>(v);
  pref_parts[v] = static_cast<int>(centre);
  pref_aux[v] = linked;
  pref_priorities[v] = static_cast<int>(mix32(centre ^ 0x85ebca6bu) >> 1);
}
KAV_KERNEL(compute_node_preferences);
