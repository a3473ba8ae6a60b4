// The knowledge graph and the random walk over it.
//
// Storage is a handful of flat arrays. Each node's incident edges form one
// contiguous run of `Edge` records: first its forward edges (edges_fwd, the
// node is their head) in file order, then its reverse edges (edges_rev, the
// node is their tail) in file order. That run is exactly the walk's candidate
// list, so a step draws a position in it without copying anything. A
// self-loop stands in both parts of its node's run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "held.hpp"
#include "labels.hpp"
#include "platform.hpp"
#include "random.hpp"
#include "reader.hpp"
#include "triples.hpp"
#include "workers.hpp"

namespace lorvane {

struct RelationFilter;

// An edge as seen from one of its ends.
struct Edge {
  std::uint32_t node;   // the node at the other end
  std::uint32_t label;  // relation label id
  // Where this edge first stands among all entries, in the other end's run:
  // the candidate that the next step leaves out after walking this edge.
  // For a self-loop that is its forward occurrence, whichever occurrence was
  // walked.
  std::uint32_t twin;
};

// A node as a view of the graph's arrays.
struct Node {
  std::uint32_t id;
  std::span<const Edge> edges_fwd;
  std::span<const Edge> edges_rev;
  std::string_view label;
};

// How a graph is loaded: on how many threads (the result is the same), and
// the check asked between chunks and steps of the build.
struct LoadOptions {
  unsigned threads = 1;
  StopCheck stop;
  // If given: a weight per line (filled while the text is read), placed
  // per entry into `entry_weights` once the graph is built (both entries of
  // a triple get its line's weight).
  const std::vector<double>* line_weights = nullptr;
  std::vector<double>* entry_weights = nullptr;
};

class KG {
 public:
  // Builds the graph from what read_triples gave, consuming it; on
  // `options.threads` threads, asking `options.stop` now and then.
  static Error from_triples(Triples&& triples, KG& kg, const LoadOptions& options);
  static KG from_triples(Triples&& triples);

  std::uint32_t node_count() const noexcept { return node_labels_.size(); }
  std::uint64_t edge_count() const noexcept { return edge_count_; }
  Node node(std::uint32_t id) const noexcept;
  const Labels& node_labels() const noexcept { return node_labels_; }
  const Labels& edge_labels() const noexcept { return edge_labels_; }
  std::size_t memory_bytes() const noexcept;
  // Whether some node has no edge (only after filter_relations).
  bool has_bare_nodes() const noexcept { return bare_nodes_; }
  // Whether the runs and entries are read in place from a mapped graph
  // file (graph_file.hpp), and a copy of them that the graph owns, which
  // filter_relations needs as it rewrites them.
  bool mapped() const noexcept { return edges_.kept(); }
  void own_runs();

  // The start of a walk: a node drawn uniformly, whatever its degree.
  std::uint32_t select_node(ChaCha20& rng) const noexcept {
    return static_cast<std::uint32_t>(uniform(rng, node_count()));
  }

  // Where `edge`'s twin stands in the run of the node it leads to.
  std::uint32_t twin_position(const Edge& edge) const noexcept { return position_in(edge.node, edge.twin); }
  // Where entry `entry` (among all entries) stands in `node`'s run. For an
  // entry outside the run (a damaged graph file's twin) it wraps, and the
  // run's begin plus it, as 32 bits, is that entry again: a walk never reads
  // beyond the entries (graph_file_check.cpp).
  std::uint32_t position_in(std::uint32_t node, std::uint32_t entry) const noexcept {
    return entry - starts_[node].fwd;
  }

  // One step from `node`: draws a position in its run, leaving out position
  // `removed` (no_edge before the first step) unless it is the only one.
  std::uint64_t select_edge(std::uint32_t node, std::uint64_t removed, ChaCha20& rng) const noexcept {
    const std::uint64_t count = starts_[node + 1].fwd - starts_[node].fwd;
    if (removed == no_edge || count == 1) return uniform(rng, count);
    const std::uint64_t drawn = uniform(rng, count - 1);
    return drawn < removed ? drawn : drawn + 1;
  }

  // A step drawn but not yet taken: the entry of its edge (among all
  // entries), and whether the edge is walked from head to tail.
  struct Pick {
    std::uint32_t entry;
    bool forward;
  };

  // One step's draw from `node` (select_edge), as the entry to read next.
  Pick pick_edge(std::uint32_t node, std::uint64_t removed, ChaCha20& rng) const noexcept {
    const std::uint64_t position = select_edge(node, removed, rng);
    const Start start_of = starts_[node];
    return {static_cast<std::uint32_t>(start_of.fwd + position), position < start_of.rev - start_of.fwd};
  }
  const Edge& entry(std::uint32_t index) const noexcept { return edges_[index]; }

  // Asks the cache for what a step from `node` reads first (where its run
  // starts), and for where its label lies.
  LORVANE_HINT void prefetch_node(std::uint32_t node) const noexcept {
    prefetch(&starts_[node]);
    node_labels_.prefetch(node);
  }
  LORVANE_HINT void prefetch_entry(std::uint32_t index) const noexcept { prefetch(&edges_[index]); }
  LORVANE_HINT void prefetch_run(std::uint32_t node) const noexcept { prefetch(&starts_[node]); }

  // Node v's run as entries: [begin, end), its reverse part from `rev` on.
  struct Run {
    std::uint32_t begin, rev, end;
  };
  Run run(std::uint32_t node) const noexcept {
    return {starts_[node].fwd, starts_[node].rev, starts_[node + 1].fwd};
  }
  // The entries of node v's run: its edges, both directions, parallel ones
  // each.
  std::uint32_t degree(std::uint32_t node) const noexcept {
    return starts_[node + 1].fwd - starts_[node].fwd;
  }

  static constexpr std::uint64_t no_edge = UINT64_MAX;

 private:
  // Where node v's run begins (`fwd`) and where its reverse part begins
  // (`rev`); the run ends where node v + 1's begins.
  struct Start {
    std::uint32_t fwd;
    std::uint32_t rev;
  };

  friend struct GraphFileAccess;  // graph_file.cpp: writes and maps the arrays
  friend std::optional<std::string> filter_relations(KG& kg, const RelationFilter& filter,
                                                     std::vector<double>* entry_weights);

  static void place_weights(const KG& kg, const TripleArray& lines, const std::vector<double>& line_weights,
                            std::vector<double>& entry_weights);
  Error place_entries(const TripleArray& lines, const StopCheck& stop);
  Error place_entries_parallel(const TripleArray& lines, Workers& workers, const StopCheck& stop);

  Labels node_labels_;
  Labels edge_labels_;
  HeldArray<Start> starts_;  // node_count() + 1
  HeldArray<Edge> edges_;    // 2 * edge_count()
  std::uint64_t edge_count_ = 0;
  bool bare_nodes_ = false;
};

// Reads triples in `HRT` order (read_triples) and builds the graph: from
// the bytes of `source` (`size_hint`: their size if known, else 0; a
// source made a part at a time: the size of what it is made from), from
// text in memory, or from the file at `path` (on at most one thread per
// bytes_per_load_thread of it; a regular file read at offsets when it is
// read on several threads).
Error load_graph(const ByteSource& source, std::uint64_t size_hint, KG& kg, const LoadOptions& options = {});
Error load_graph(const PositionalSource& source, std::uint64_t size_hint, KG& kg,
                 const LoadOptions& options = {});
Error load_graph(const PartSource& source, std::uint64_t size_hint, KG& kg, const LoadOptions& options = {});
Error build_graph(std::string_view text, KG& kg, const LoadOptions& options = {});
Error load_graph(const std::string& path, KG& kg, const LoadOptions& options = {});

}  // namespace lorvane
