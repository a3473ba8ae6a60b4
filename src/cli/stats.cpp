/*
 * Computes a loaded graph's summary figures. Counts come straight from the graph. Weakly connected
 * components come from a union-find that merges each node with every forward neighbour. Degree
 * quantiles come from partial sorts of a per-node degree vector. relation_triples tallies forward
 * edges by label id.
 */
#include "cli/stats.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace lorvane::cli {
namespace {

// Union-find over the nodes: union by size, path halving, no recursion.
class Components {
 public:
  explicit Components(std::uint32_t nodes) : parent_(nodes), size_(nodes, 1) {
    for (std::uint32_t v = 0; v < nodes; ++v) parent_[v] = v;
  }

  // Path halving points each node passed at its grandparent, so later searches along the same
  // chain take about half the steps.
  std::uint32_t root(std::uint32_t v) noexcept {
    while (parent_[v] != v) v = parent_[v] = parent_[parent_[v]];
    return v;
  }

  void unite(std::uint32_t a, std::uint32_t b) noexcept {
    a = root(a), b = root(b);
    if (a == b) return;
    // Union by size hangs the smaller tree under the larger, which keeps trees shallow; on a tie
    // `a` stays root.
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }

  // A root's component size; any other node's is no longer kept.
  std::uint32_t size_of_root(std::uint32_t v) const noexcept { return size_[v]; }
  bool is_root(std::uint32_t v) const noexcept { return parent_[v] == v; }

 private:
  std::vector<std::uint32_t> parent_, size_;
};

}  // namespace

GraphStats graph_stats(const KG& kg) {
  GraphStats stats;
  stats.triples = kg.edge_count();
  stats.nodes = kg.node_count();
  stats.relations = kg.edge_labels().size();
  const std::uint32_t n = kg.node_count();
  // Returning here avoids the quantile indexes below, which would wrap to 2^64 - 1 at n = 0.
  if (n == 0) return stats;

  {
    Components components{n};
    // Forward edges alone link both ends of every triple, and union ignores direction.
    for (std::uint32_t v = 0; v < n; ++v)
      for (const Edge& edge : kg.node(v).edges_fwd) components.unite(v, edge.node);
    for (std::uint32_t v = 0; v < n; ++v) {
      if (!components.is_root(v)) continue;
      ++stats.components;
      stats.largest_component = std::max<std::uint64_t>(stats.largest_component, components.size_of_root(v));
    }
  }

  std::vector<std::uint32_t> degrees(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    const Node node = kg.node(v);
    degrees[v] = static_cast<std::uint32_t>(node.edges_fwd.size() + node.edges_rev.size());
    for (const Edge& edge : node.edges_fwd) stats.self_loops += edge.node == v;
  }
  // Nearest rank: index ceil(q * n) - 1, in integers. Ascending ranks, so
  // each nth_element only needs the part above the previous one.
  const std::uint64_t median_at = (std::uint64_t{n} + 1) / 2 - 1;
  // For n = 200, median_at = 99 (the 100th smallest) and p99_at = (19800 + 99) / 100 - 1 = 197;
  // for n = 1, both are 0.
  const std::uint64_t p99_at = (std::uint64_t{n} * 99 + 99) / 100 - 1;
  const auto begin = degrees.begin();
  std::nth_element(begin, begin + median_at, degrees.end());
  stats.degree_median = degrees[median_at];
  std::nth_element(begin + median_at, begin + p99_at, degrees.end());
  stats.degree_p99 = degrees[p99_at];
  // After the partition nothing before p99_at is larger, so only the tail is scanned for the
  // maximum.
  stats.degree_max = *std::max_element(begin + p99_at, degrees.end());
  return stats;
}

}  // namespace lorvane::cli

namespace lorvane::cli {

std::vector<std::uint64_t> relation_triples(const KG& kg) {
  std::vector<std::uint64_t> counts(kg.edge_labels().size());
  for (std::uint32_t v = 0; v < kg.node_count(); ++v)
    for (const Edge& edge : kg.node(v).edges_fwd) ++counts[edge.label];
  return counts;
}

}  // namespace lorvane::cli
