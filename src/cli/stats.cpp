#include "cli/stats.hpp"

#include <algorithm>
#include <vector>

namespace lorvane::cli {

GraphStats graph_stats(const KG& kg) {
  GraphStats stats;
  stats.triples = kg.edge_count();
  stats.nodes = kg.node_count();
  stats.relations = kg.edge_labels().size();
  const std::uint32_t n = kg.node_count();
  if (n == 0) return stats;

  std::vector<std::uint32_t> degrees(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    const Node node = kg.node(v);
    degrees[v] = static_cast<std::uint32_t>(node.edges_fwd.size() + node.edges_rev.size());
    for (const Edge& edge : node.edges_fwd) stats.self_loops += edge.node == v;
  }
  // Nearest rank: index ceil(q * n) - 1, in integers. Ascending ranks, so
  // each nth_element only needs the part above the previous one.
  const std::uint64_t median_at = (std::uint64_t{n} + 1) / 2 - 1;
  const std::uint64_t p99_at = (std::uint64_t{n} * 99 + 99) / 100 - 1;
  const auto begin = degrees.begin();
  std::nth_element(begin, begin + median_at, degrees.end());
  stats.degree_median = degrees[median_at];
  std::nth_element(begin + median_at, begin + p99_at, degrees.end());
  stats.degree_p99 = degrees[p99_at];
  stats.degree_max = *std::max_element(begin + p99_at, degrees.end());
  return stats;
}

}  // namespace lorvane::cli
