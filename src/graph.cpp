#include "graph.hpp"

#include <utility>
#include <vector>

#include "file.hpp"

namespace lorvane {

KG KG::from_triples(Triples&& triples) {
  KG kg;
  // Released on return.
  const std::vector<Triple> lines = std::move(triples.lines);
  const std::vector<Ranks> ranks = std::move(triples.ranks);
  const std::vector<Degree> degrees = std::move(triples.degrees);
  kg.node_labels_ = std::move(triples.entities);
  kg.edge_labels_ = std::move(triples.relations);
  kg.edge_count_ = lines.size();
  const std::uint32_t nodes = kg.node_count();

  // Each node's run: forward part first, reverse part after.
  kg.starts_ = std::make_unique_for_overwrite<Start[]>(std::size_t{nodes} + 1);
  advise_huge_pages(kg.starts_.get(), (std::size_t{nodes} + 1) * sizeof(Start));
  std::uint32_t begin = 0;
  for (std::uint32_t v = 0; v < nodes; ++v) {
    kg.starts_[v] = {begin, begin + degrees[v].fwd};
    begin += degrees[v].fwd + degrees[v].rev;
  }
  kg.starts_[nodes] = {begin, begin};

  // A line's ranks say where its two entries go, so each is written once,
  // in file order; every part of every run comes out in ascending order.
  // Lines are read in order, the nodes they touch in no order: those are
  // fetched `ahead` lines early, and the entries' places half as early.
  kg.edges_ = std::make_unique_for_overwrite<Edge[]>(2 * lines.size());
  advise_huge_pages(kg.edges_.get(), 2 * lines.size() * sizeof(Edge));
  constexpr std::size_t ahead = 16;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + ahead < lines.size()) {
      prefetch(&kg.starts_[lines[i + ahead].head]);
      prefetch(&kg.starts_[lines[i + ahead].tail]);
    }
    if (i + ahead / 2 < lines.size()) {
      const std::size_t later = i + ahead / 2;
      prefetch(&kg.edges_[kg.starts_[lines[later].head].fwd + ranks[later].head]);
      prefetch(&kg.edges_[kg.starts_[lines[later].tail].rev + ranks[later].tail]);
    }
    const Triple& t = lines[i];
    const Start head = kg.starts_[t.head], tail = kg.starts_[t.tail];
    // Positions within each node's run, as the walk counts them.
    const std::uint32_t fwd_pos = ranks[i].head;
    const std::uint32_t rev_pos = tail.rev - tail.fwd + ranks[i].tail;
    kg.edges_[head.fwd + fwd_pos] = {t.tail, t.relation, t.head == t.tail ? fwd_pos : rev_pos};
    kg.edges_[tail.fwd + rev_pos] = {t.head, t.relation, fwd_pos};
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

Error build_graph(std::string_view text, KG& kg) {
  Triples triples;
  if (Error error = read_triples(text, TripleOrder::HRT, triples)) return error;
  kg = KG::from_triples(std::move(triples));
  return {};
}

Error load_graph(std::FILE* stream, std::uint64_t size_hint, KG& kg) {
  Triples triples;
  if (Error error = read_triples(stream, size_hint, TripleOrder::HRT, triples)) return error;
  kg = KG::from_triples(std::move(triples));
  return {};
}

Error load_graph(const std::string& path, KG& kg) {
  File file;
  std::uint64_t size;
  if (Error error = open_file(path, file, size)) return error;
  return load_graph(file.get(), size, kg);
}

}  // namespace lorvane
