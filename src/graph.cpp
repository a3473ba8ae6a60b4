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

  // Per node while building: where its run begins and how many forward and
  // reverse entries it has (first the degrees, then the entries placed so
  // far). One record per node, so each end of a line costs one access.
  struct Cursor {
    std::uint32_t begin;
    std::uint32_t fwd;  // forward entries; then the next free forward position
    std::uint32_t rev;  // reverse entries; then the next free reverse position
  };
  std::vector<Cursor> cursors(nodes, Cursor{0, 0, 0});
  // Lines are read in order, the nodes they touch in no order: those are
  // fetched `ahead` lines early.
  constexpr std::size_t ahead = 16;
  const auto fetch_ahead = [&](std::size_t i) {
    if (i + ahead < lines.size()) {
      prefetch(&cursors[lines[i + ahead].head]);
      prefetch(&cursors[lines[i + ahead].tail]);
    }
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    fetch_ahead(i);
    ++cursors[lines[i].head].fwd;
    ++cursors[lines[i].tail].rev;
  }

  // Each node's run: forward part first, reverse part after.
  kg.starts_ = std::make_unique_for_overwrite<Start[]>(std::size_t{nodes} + 1);
  advise_huge_pages(kg.starts_.get(), (std::size_t{nodes} + 1) * sizeof(Start));
  std::uint32_t begin = 0;
  for (std::uint32_t v = 0; v < nodes; ++v) {
    Cursor& c = cursors[v];
    kg.starts_[v] = {begin, begin + c.fwd};
    const std::uint32_t length = c.fwd + c.rev;
    c = {begin, 0, c.fwd};
    begin += length;
  }
  kg.starts_[nodes] = {begin, begin};

  // Edges in file order, so every part of every run is in ascending order.
  kg.edges_ = std::make_unique_for_overwrite<Edge[]>(2 * lines.size());
  advise_huge_pages(kg.edges_.get(), 2 * lines.size() * sizeof(Edge));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    fetch_ahead(i);
    if (i + ahead / 2 < lines.size()) {  // where that line's entries will go, by now known
      const Triple& later = lines[i + ahead / 2];
      const Cursor& h = cursors[later.head];
      const Cursor& t = cursors[later.tail];
      prefetch(&kg.edges_[h.begin + h.fwd]);
      prefetch(&kg.edges_[t.begin + t.rev]);
    }
    const Triple& t = lines[i];
    Cursor& head = cursors[t.head];
    const std::uint32_t fwd_pos = head.fwd++;
    Cursor& tail = cursors[t.tail];
    const std::uint32_t rev_pos = tail.rev++;
    const std::uint32_t fwd_twin = t.head == t.tail ? fwd_pos : rev_pos;
    kg.edges_[head.begin + fwd_pos] = {t.tail, t.relation, fwd_twin};
    kg.edges_[tail.begin + rev_pos] = {t.head, t.relation, fwd_pos};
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
