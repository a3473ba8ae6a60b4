// The corpus engine: a corpus's options, and the two ways to draw it: as
// bytes through a writer (the tool's output, in every format), or as token
// ids, paths [first, first + count) at a time (a Python batch).
//
// Path i is drawn from the stream of its block of block_paths paths
// (walk.hpp: block b from derive_seed(seed, b)), so what is drawn never
// depends on the thread count or on how the paths are asked for; with
// `single_stream`, all paths come from the seed's stream, the module's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corpus/format.hpp"
#include "corpus/writer.hpp"
#include "graph.hpp"
#include "law.hpp"
#include "workers.hpp"

namespace lorvane::corpus {

struct CorpusOptions {
  Form form = Form::path;
  Format format = Format::tsv;  // of write_corpus
  double mean = 2.0;            // Poisson::valid_mean
  std::uint64_t max_len = 10;
  // Every path exactly this many edges, with no length draw (then `mean`
  // and `max_len` are not used).
  std::optional<std::uint64_t> length;
  // The walk's law (law.hpp); its neighbours are the engine's to build.
  WalkLaw law;
  std::uint64_t seed = 0;
  // `anywhere`: `count` paths; `listed`: `count` paths from `start_list`
  // (not empty unless count is 0); `each`: `walks_per_entity` rounds over
  // `start_list` (node ids, repeats allowed). The list must outlive the
  // corpus.
  StartMode starts = StartMode::anywhere;
  std::span<const std::uint32_t> start_list;
  std::uint64_t count = 0;
  std::uint64_t walks_per_entity = 0;
  bool single_stream = false;  // one stream on one thread
  std::uint64_t threads = 1;   // of write_corpus
  // Blocks each worker of write_corpus draws at once, interleaved (1: one
  // at a time through draw_path; 0: the default, 16; at most 64). The
  // output is the same whatever the width.
  std::size_t interleave = 0;
  StopCheck stop;  // asked once per path; true ends the run
};

// The number of paths of a corpus: `count`, or walks_per_entity times the
// list's size; nothing if that exceeds 2^64 - 1.
std::optional<std::uint64_t> corpus_paths(const CorpusOptions& options) noexcept;

// Draws the whole corpus in `options.format` and form and writes it to
// `out` in order, on options.threads threads (a .gz writer's transform on
// the workers). Stops early once the writer fails or the stop check says
// so. The graph must have a node unless the corpus is empty; throws
// std::bad_alloc or a worker thread's error.
void write_corpus(const KG& kg, const CorpusOptions& options, CorpusWriter& out);

// Paths as token ids, the numbers of the ids format (its vocabulary:
// write_vocabulary): row r holds tokens[offsets[r]] to tokens[offsets[r+1]-1].
struct TokenRows {
  std::vector<std::uint32_t> tokens;
  std::vector<std::int64_t> offsets{0};

  std::size_t size() const noexcept { return offsets.size() - 1; }
  void clear() {
    tokens.clear();
    offsets.assign(1, 0);
  }
};

// A corpus drawn in ranges, for a front that asks for batches. Holds the
// start rounds between calls (and, with single_stream, the stream's place),
// so a batch costs only its paths.
class PathRanges {
 public:
  // `kg` and options.start_list must outlive this.
  PathRanges(const KG& kg, const CorpusOptions& options);
  ~PathRanges();
  PathRanges(const PathRanges&) = delete;
  PathRanges& operator=(const PathRanges&) = delete;

  std::uint64_t size() const noexcept { return size_; }
  // Whether the graph's tokens (token_count in corpus/tokens.hpp) fit in 32 bits.
  static bool ids_fit(const KG& kg) noexcept;

  // Appends paths [first, first + count) of the corpus to `rows` (count is
  // cut at size()), exactly the paths write_corpus writes there, on up to
  // `threads` threads (workers draw whole blocks, kept in block order).
  // With single_stream, one thread, and a range that does not continue the
  // last one starts the stream again. False if the stop check ended it
  // (rows then hold a part). Needs ids_fit(kg).
  bool draw(std::uint64_t first, std::uint64_t count, TokenRows& rows, unsigned threads = 1);

 private:
  struct State;
  const KG& kg_;
  CorpusOptions options_;
  std::uint64_t size_;
  std::unique_ptr<State> state_;
};

}  // namespace lorvane::corpus
