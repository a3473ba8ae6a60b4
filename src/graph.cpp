#include "graph.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "file.hpp"
#include "platform.hpp"
#include "reader.hpp"

namespace lorvane {

namespace {

// Lines placed between two stop checks in the build.
constexpr std::size_t lines_per_check = std::size_t{1} << 20;

}  // namespace

// Each line's weight at its two entries: the lines replayed in order, each
// node's forward and reverse cursors as when the entries were placed.
void KG::place_weights(const KG& kg, const TripleArray& lines, const std::vector<double>& line_weights,
                       std::vector<double>& entry_weights) {
  std::vector<Start> cursors(kg.starts_.get(), kg.starts_.get() + kg.node_count());
  entry_weights.assign(2 * lines.size(), 0.0);
  for (std::size_t i = 0; i < lines.size() && i < line_weights.size(); ++i) {
    entry_weights[cursors[lines[i].head].fwd++] = line_weights[i];
    entry_weights[cursors[lines[i].tail].rev++] = line_weights[i];
  }
}

Error KG::from_triples(Triples&& triples, KG& out, const LoadOptions& options) {
  KG kg;
  TripleArray lines = std::move(triples.lines);  // released on return
  kg.node_labels_ = std::move(triples.entities);
  kg.edge_labels_ = std::move(triples.relations);
  kg.edge_count_ = lines.size();
  const std::uint32_t nodes = kg.node_count();

  // Each node's run: forward part first, reverse part after. While the
  // entries are placed, a node's start record is its cursor: the next free
  // forward and reverse positions, one record per node, so each end of a
  // line costs one access. On several threads, the records' fresh pages
  // are faulted in on all of them: on one, huge pages can take ten times
  // as long.
  const unsigned threads = std::min(options.threads, max_load_threads);
  std::optional<Workers> workers;
  if (threads > 1) workers.emplace(threads);
  kg.starts_ = std::make_unique_for_overwrite<Start[]>(std::size_t{nodes} + 1);
  advise_huge_pages(kg.starts_.get(), (std::size_t{nodes} + 1) * sizeof(Start));
  if (workers) fault_in(*workers, kg.starts_.get(), (std::size_t{nodes} + 1) * sizeof(Start));
  {
    const std::vector<Degree> degrees = std::move(triples.degrees);
    std::uint32_t begin = 0;
    for (std::uint32_t v = 0; v < nodes; ++v) {
      kg.starts_[v] = {begin, begin + degrees[v].fwd};
      begin += degrees[v].fwd + degrees[v].rev;
    }
    kg.starts_[nodes] = {begin, begin};
  }
  kg.edges_ = std::make_unique_for_overwrite<Edge[]>(2 * lines.size());
  advise_huge_pages(kg.edges_.get(), 2 * lines.size() * sizeof(Edge));
  if (threads > 1) {
    if (Error error = kg.place_entries_parallel(lines, *workers, options.stop)) return error;
  } else {
    if (Error error = kg.place_entries(lines, options.stop)) return error;
  }

  // Each cursor has stopped where the next part begins: node v's forward
  // cursor where its reverse part begins, its reverse cursor where node
  // v + 1's run begins.
  Start* const cursors = kg.starts_.get();
  std::uint32_t begin = 0;
  for (std::uint32_t v = 0; v < nodes; ++v) {
    const Start end = cursors[v];
    cursors[v] = {begin, end.fwd};
    begin = end.rev;
  }
  if (options.line_weights && options.entry_weights)
    place_weights(kg, lines, *options.line_weights, *options.entry_weights);
  out = std::move(kg);
  return {};
}

KG KG::from_triples(Triples&& triples) {
  KG kg;
  from_triples(std::move(triples), kg, {});
  return kg;
}

// Entries in file order, so every part of every run is in ascending order.
// Lines are read in order, the nodes they touch in no order: those are
// fetched `ahead` lines early, and the entries' places half as early.
Error KG::place_entries(const TripleArray& lines, const StopCheck& stop) {
  Start* const cursors = starts_.get();
  Edge* const edges = edges_.get();
  constexpr std::size_t ahead = 16;
  for (std::size_t block = 0; block < lines.size(); block += lines_per_check) {
    if (stop()) return Error{.kind = ErrorKind::interrupted};
    const std::size_t block_end = std::min(lines.size(), block + lines_per_check);
    for (std::size_t i = block; i < block_end; ++i) {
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
  }
  return {};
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
Error build_from(Error read, Triples& triples, KG& kg, const LoadOptions& options) {
  if (read) return read;
  return KG::from_triples(std::move(triples), kg, options);
}

ReadOptions read_options(const LoadOptions& options) {
  return {.threads = options.threads, .stop = options.stop};
}

}  // namespace

Error load_graph(const ByteSource& source, std::uint64_t size_hint, KG& kg, const LoadOptions& options) {
  Triples triples;
  return build_from(read_triples(source, size_hint, read_options(options), triples), triples, kg, options);
}

Error build_graph(std::string_view text, KG& kg, const LoadOptions& options) {
  Triples triples;
  // Text that fits is one chunk.
  ReadOptions read = read_options(options);
  read.chunk_bytes = std::min(default_chunk_bytes, text.size() + 1);
  return build_from(read_triples(text_source(text), text.size(), read, triples), triples, kg, options);
}

Error load_graph(const PositionalSource& source, std::uint64_t size_hint, KG& kg,
                 const LoadOptions& options) {
  Triples triples;
  return build_from(read_triples(source, size_hint, read_options(options), triples), triples, kg, options);
}

Error load_graph(const PartSource& source, std::uint64_t size_hint, KG& kg, const LoadOptions& options) {
  Triples triples;
  return build_from(read_triples(source, size_hint, read_options(options), triples), triples, kg, options);
}

Error load_graph(const std::string& path, KG& kg, const LoadOptions& options) {
  File file;
  std::uint64_t size;
  if (Error error = open_file(path, file, size)) return error;
  LoadOptions sized = options;
  sized.threads = threads_for_input(options.threads, size);
  // A regular file is read at offsets, by each thread the parts it parses.
  if (size > 0 && sized.threads > 1) return load_graph(file_source_at(fileno(file.get())), size, kg, sized);
  return load_graph(stream_source(file.get()), size, kg, sized);
}

}  // namespace lorvane
