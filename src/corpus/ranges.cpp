// Paths [first, first + count) of a corpus as token ids: whole blocks drawn
// (on several threads if asked), and the range's rows kept.
#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "corpus/block_queue.hpp"
#include "corpus/corpus.hpp"
#include "corpus/runner.hpp"
#include "corpus/tokens.hpp"
#include "workers.hpp"

namespace lorvane::corpus {
namespace {

// Receives walks as a PathRenderer does and appends each path's token ids,
// in form W, as one row of `rows`: the numbers the ids format writes.
template <Form W>
class TokenSink {
 public:
  TokenSink(const KG& kg, TokenRows& rows) : node_count_{kg.node_count()}, rows_{rows} {}

  bool begin(std::uint64_t /*path_len*/) noexcept {
    at_start_ = true;
    return true;
  }

  bool node(std::uint32_t id) {
    if (at_start_) {
      rows_.tokens.push_back(id);
      at_start_ = false;
    } else {
      if constexpr (W == Form::path) rows_.tokens.push_back(id);
      rows_.offsets.push_back(static_cast<std::int64_t>(rows_.tokens.size()));
    }
    return true;
  }

  bool edge(std::uint32_t id, bool forward, std::uint32_t reached) {
    if constexpr (W != Form::entities)
      rows_.tokens.push_back(static_cast<std::uint32_t>(relation_token_id(node_count_, id, forward)));
    if constexpr (W != Form::path) rows_.tokens.push_back(reached);
    return true;
  }

 private:
  std::uint32_t node_count_;
  TokenRows& rows_;
  bool at_start_ = true;
};

// Draws paths [from, to) into `rows` with `drawer`, keeping those from
// `keep` on (the ones before it only move the stream).
template <Form W>
bool draw_rows(PathDrawer& drawer, const KG& kg, std::uint64_t from, std::uint64_t keep, std::uint64_t to,
               ChaCha20& rng, TokenRows& rows) {
  TokenSink<W> sink{kg, rows};
  const std::size_t tokens = rows.tokens.size(), offsets = rows.offsets.size();
  if (keep > from) {
    if (!drawer.draw(from, keep - from, rng, sink)) return false;
    rows.tokens.resize(tokens);
    rows.offsets.resize(offsets);
  }
  return drawer.draw(keep, to - keep, rng, sink);
}

bool draw_rows(Form form, PathDrawer& drawer, const KG& kg, std::uint64_t from, std::uint64_t keep,
               std::uint64_t to, ChaCha20& rng, TokenRows& rows) {
  switch (form) {
    case Form::path: return draw_rows<Form::path>(drawer, kg, from, keep, to, rng, rows);
    case Form::full: return draw_rows<Form::full>(drawer, kg, from, keep, to, rng, rows);
    case Form::entities: break;
  }
  return draw_rows<Form::entities>(drawer, kg, from, keep, to, rng, rows);
}

// The writer of a run that writes nothing.
class NoWriter final : public CorpusWriter {
 public:
  bool write(std::string_view /*bytes*/) override { return true; }
};

}  // namespace

struct PathRanges::State {
  LawIndexes indexes;
  std::optional<StartRounds> rounds;
  NoWriter no_writer;
  Job job;
  // --single-stream: the stream, the next path it draws, its drawer.
  ChaCha20 rng;
  std::uint64_t next = 0;
  PathDrawer drawer;
  // On several threads: each block's rows of the last call, and the pool
  // (made for `workers_asked` threads), kept for the next call. Last, so
  // that its threads end first.
  std::vector<TokenRows> parts;
  unsigned workers_asked = 0;
  std::optional<Workers> workers;

  State(const KG& kg, const CorpusOptions& options, std::uint64_t count)
      : job{kg,
            nullptr,
            path_law(kg, options, indexes),
            {options.starts, options.start_list, nullptr},
            count,
            options,
            no_writer},
        rng{ChaCha20::seed_from(options.seed)},
        drawer{job, 0} {}
};

PathRanges::PathRanges(const KG& kg, const CorpusOptions& options)
    : kg_{kg}, options_{options}, size_{corpus_paths(options).value()} {
  state_ = std::make_unique<State>(kg_, options_, size_);
  if (options_.starts == StartMode::each)
    state_->job.starts.rounds =
        &state_->rounds.emplace(options_.start_list, options_.seed, options_.walks_per_entity);
  // The drawer holds a place in the rounds: made again now that they exist.
  std::destroy_at(&state_->drawer);
  std::construct_at(&state_->drawer, state_->job, 0);
}

PathRanges::~PathRanges() = default;

bool PathRanges::ids_fit(const KG& kg) noexcept { return token_count(kg) <= std::uint64_t{UINT32_MAX} + 1; }

bool PathRanges::draw(std::uint64_t first, std::uint64_t count, TokenRows& rows, unsigned threads) {
  if (first >= size_) return true;
  count = std::min(count, size_ - first);
  if (count == 0) return true;
  State& state = *state_;
  const Form form = options_.form;
  if (options_.single_stream) {
    if (state.next > first) {  // a range behind the stream's place: from the start again
      state.rng = ChaCha20{ChaCha20::seed_from(options_.seed)};
      state.next = 0;
    }
    // The paths before the range are drawn a block at a time, and dropped.
    TokenRows skipped;
    while (state.next < first) {
      const std::uint64_t n = std::min(block_paths, first - state.next);
      skipped.clear();
      if (!draw_rows(form, state.drawer, kg_, state.next, state.next, state.next + n, state.rng, skipped))
        return false;
      state.next += n;
    }
    state.next = first + count;
    return draw_rows(form, state.drawer, kg_, first, first, first + count, state.rng, rows);
  }

  const std::uint64_t first_block = first / block_paths, end = first + count;
  const std::uint64_t blocks = (end - 1) / block_paths + 1 - first_block;
  // Block b's paths, from its first one (its stream's start) up to the range's end.
  const auto draw_block = [&](PathDrawer& drawer, std::uint64_t b, TokenRows& into) {
    const std::uint64_t from = b * block_paths;
    ChaCha20 rng{block_key(options_.seed, b)};
    return draw_rows(form, drawer, kg_, from, std::max(from, first), std::min(from + block_paths, end), rng,
                     into);
  };
  if (std::min<std::uint64_t>(threads, blocks) <= 1) {
    PathDrawer drawer{state.job, blocks};
    for (std::uint64_t b = first_block; b < first_block + blocks; ++b)
      if (!draw_block(drawer, b, rows)) return false;
    return true;
  }
  // Workers take blocks in turn, each into its own rows (kept across calls,
  // so their room is warm); then each block's rows are copied into their
  // place in `rows`, found from the sizes of the blocks before it.
  if (!state.workers || state.workers_asked != threads) {
    state.workers.reset();
    state.workers.emplace(threads);
    state.workers_asked = threads;
  }
  Workers& workers = *state.workers;
  std::vector<TokenRows>& parts = state.parts;
  if (parts.size() < blocks) parts.resize(blocks);
  for (std::uint64_t i = 0; i < blocks; ++i) parts[i].clear();
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stopped{false};
  workers.run(std::min<std::uint64_t>(workers.threads(), blocks), [&](std::size_t) {
    try {
      PathDrawer drawer{state.job, blocks};
      for (std::uint64_t i; !stopped.load(std::memory_order_relaxed) && (i = next++) < blocks;)
        if (!draw_block(drawer, first_block + i, parts[i])) stopped = true;
    } catch (...) {
      stopped = true;  // the others stop too; the pool throws this again
      throw;
    }
  });
  if (stopped) return false;
  std::vector<std::size_t> token_at(blocks + 1), offset_at(blocks + 1);
  token_at[0] = rows.tokens.size();
  offset_at[0] = rows.offsets.size();
  for (std::uint64_t i = 0; i < blocks; ++i) {
    token_at[i + 1] = token_at[i] + parts[i].tokens.size();
    offset_at[i + 1] = offset_at[i] + parts[i].size();
  }
  rows.tokens.resize(token_at[blocks]);
  rows.offsets.resize(offset_at[blocks]);
  workers.run(blocks, [&](std::size_t i) {
    const TokenRows& part = parts[i];
    std::copy(part.tokens.begin(), part.tokens.end(), rows.tokens.begin() + token_at[i]);
    const auto base = static_cast<std::int64_t>(token_at[i]);
    std::int64_t* const to = rows.offsets.data() + offset_at[i];
    for (std::size_t r = 1; r < part.offsets.size(); ++r) to[r - 1] = base + part.offsets[r];
  });
  return true;
}

}  // namespace lorvane::corpus
