#include "graph.hpp"

#include <utility>
#include <vector>

#include "file.hpp"

namespace lorvane {

KG KG::from_triples(Triples&& triples) {
  KG kg;
  const std::vector<Triple> lines = std::move(triples.lines);  // released on return
  kg.node_labels_ = std::move(triples.entities);
  kg.edge_labels_ = std::move(triples.relations);
  kg.edge_count_ = lines.size();
  const std::uint32_t nodes = kg.node_count();

  // Degrees, then each node's run: forward part first, reverse part after.
  std::vector<std::uint32_t> fwd_fill(nodes, 0), rev_fill(nodes, 0);
  for (const Triple& t : lines) {
    ++fwd_fill[t.head];
    ++rev_fill[t.tail];
  }
  kg.starts_ = std::make_unique_for_overwrite<Start[]>(std::size_t{nodes} + 1);
  std::uint32_t begin = 0;
  for (std::uint32_t v = 0; v < nodes; ++v) {
    const std::uint32_t fwd = fwd_fill[v], rev = rev_fill[v];
    kg.starts_[v] = {begin, begin + fwd};
    fwd_fill[v] = 0;    // from here on: the next free forward position
    rev_fill[v] = fwd;  // and the next free reverse position
    begin += fwd + rev;
  }
  kg.starts_[nodes] = {begin, begin};

  // Edges in file order, so every part of every run is in ascending order.
  kg.edges_ = std::make_unique_for_overwrite<Edge[]>(2 * lines.size());
  for (const Triple& t : lines) {
    const std::uint32_t fwd_pos = fwd_fill[t.head]++;
    const std::uint32_t rev_pos = rev_fill[t.tail]++;
    const std::uint32_t fwd_twin = t.head == t.tail ? fwd_pos : rev_pos;
    kg.edges_[kg.starts_[t.head].fwd + fwd_pos] = {t.tail, t.relation, fwd_twin};
    kg.edges_[kg.starts_[t.tail].fwd + rev_pos] = {t.head, t.relation, fwd_pos};
  }
  return kg;
}

Node KG::node(std::uint32_t id) const noexcept {
  const Start start = starts_[id], next = starts_[id + 1];
  const Edge* run = edges_.get();
  return {id, {run + start.fwd, run + start.rev}, {run + start.rev, run + next.fwd}, node_labels_[id]};
}

std::size_t KG::memory_bytes() const noexcept {
  return node_labels_.memory_bytes() + edge_labels_.memory_bytes() +
         (std::size_t{node_count()} + 1) * sizeof(Start) + 2 * edge_count_ * sizeof(Edge);
}

Error build_graph(std::string&& text, KG& kg) {
  Triples triples;
  {
    const std::string owned = std::move(text);
    if (Error error = check_utf8(owned)) return error;
    if (Error error = read_triples(owned, TripleOrder::HRT, triples)) return error;
  }  // the text goes before the graph's arrays are allocated
  kg = KG::from_triples(std::move(triples));
  return {};
}

}  // namespace lorvane
