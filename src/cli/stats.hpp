// Summary figures of a loaded graph, for `lorvane info`.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.hpp"

namespace lorvane::cli {

// A node's degree is the length of its candidate run: its forward plus its
// reverse edges, so a self-loop counts twice. Quantiles are nearest-rank
// over all nodes: the q-quantile is the ceil(q * n)-th smallest degree (the
// median is the lower one for an even count). With no node they are 0.
struct GraphStats {
  std::uint64_t triples = 0;
  std::uint64_t nodes = 0;
  std::uint64_t relations = 0;   // distinct relation labels
  std::uint64_t self_loops = 0;  // triples whose head and tail are one node
  std::uint64_t degree_median = 0;
  std::uint64_t degree_p99 = 0;
  std::uint64_t degree_max = 0;
  // Weakly connected components (edges taken without their direction): how
  // many, and the nodes of the largest.
  std::uint64_t components = 0;
  std::uint64_t largest_component = 0;
};

GraphStats graph_stats(const KG& kg);

// Triples per relation label, by label id (the order of first appearance).
std::vector<std::uint64_t> relation_triples(const KG& kg);

}  // namespace lorvane::cli
