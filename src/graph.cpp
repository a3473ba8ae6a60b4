#include "graph.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "file.hpp"
#include "platform.hpp"
#include "reader.hpp"

namespace lorvane {

KG KG::from_triples(Triples&& triples) {
  KG kg;
  const std::vector<Triple> lines = std::move(triples.lines);  // released on return
  kg.node_labels_ = std::move(triples.entities);
  kg.edge_labels_ = std::move(triples.relations);
  kg.edge_count_ = lines.size();
  const std::uint32_t nodes = kg.node_count();

  // Each node's run: forward part first, reverse part after. While the
  // entries are placed, a node's start record is its cursor: the next free
  // forward and reverse positions, one record per node, so each end of a
  // line costs one access.
  kg.starts_ = std::make_unique_for_overwrite<Start[]>(std::size_t{nodes} + 1);
  advise_huge_pages(kg.starts_.get(), (std::size_t{nodes} + 1) * sizeof(Start));
  {
    const std::vector<Degree> degrees = std::move(triples.degrees);
    std::uint32_t begin = 0;
    for (std::uint32_t v = 0; v < nodes; ++v) {
      kg.starts_[v] = {begin, begin + degrees[v].fwd};
      begin += degrees[v].fwd + degrees[v].rev;
    }
    kg.starts_[nodes] = {begin, begin};
  }

  // Entries in file order, so every part of every run is in ascending order.
  // Lines are read in order, the nodes they touch in no order: those are
  // fetched `ahead` lines early, and the entries' places half as early.
  Start* const cursors = kg.starts_.get();
  kg.edges_ = std::make_unique_for_overwrite<Edge[]>(2 * lines.size());
  Edge* const edges = kg.edges_.get();
  advise_huge_pages(edges, 2 * lines.size() * sizeof(Edge));
  constexpr std::size_t ahead = 16;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + ahead < lines.size()) {
      prefetch(&cursors[lines[i + ahead].head]);
      prefetch(&cursors[lines[i + ahead].tail]);
    }
    if (i + ahead / 2 < lines.size()) {  // where that line's entries will go, by now known
      prefetch(&edges[cursors[lines[i + ahead / 2].head].fwd]);
      prefetch(&edges[cursors[lines[i + ahead / 2].tail].rev]);
    }
    const Triple& t = lines[i];
    const std::uint32_t fwd_at = cursors[t.head].fwd++;
    const std::uint32_t rev_at = cursors[t.tail].rev++;
    edges[fwd_at] = {t.tail, t.relation, t.head == t.tail ? fwd_at : rev_at};
    edges[rev_at] = {t.head, t.relation, fwd_at};
  }

  // Each cursor has stopped where the next part begins: node v's forward
  // cursor where its reverse part begins, its reverse cursor where node
  // v + 1's run begins.
  std::uint32_t begin = 0;
  for (std::uint32_t v = 0; v < nodes; ++v) {
    const Start end = cursors[v];
    cursors[v] = {begin, end.fwd};
    begin = end.rev;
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

namespace {

// The graph of what a read gave, unless the read failed.
Error build_from(Error read, Triples& triples, KG& kg) {
  if (read) return read;
  kg = KG::from_triples(std::move(triples));
  return {};
}

}  // namespace

Error load_graph(const ByteSource& source, std::uint64_t size_hint, KG& kg) {
  Triples triples;
  return build_from(read_triples(source, size_hint, ReadOptions{}, triples), triples, kg);
}

Error build_graph(std::string_view text, KG& kg) {
  Triples triples;
  // Text that fits is one chunk.
  const ReadOptions options{.chunk_bytes = std::min(default_chunk_bytes, text.size() + 1)};
  return build_from(read_triples(text_source(text), text.size(), options, triples), triples, kg);
}

Error load_graph(const std::string& path, KG& kg) {
  File file;
  std::uint64_t size;
  if (Error error = open_file(path, file, size)) return error;
  return load_graph(stream_source(file.get()), size, kg);
}

}  // namespace lorvane
