// The inside of the corpus engine: what one run draws, shared by its
// workers, and the drawing of a run's paths in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "corpus/corpus.hpp"
#include "corpus/render.hpp"
#include "corpus/starts.hpp"
#include "graph.hpp"
#include "random.hpp"
#include "walk.hpp"

namespace lorvane::corpus {

struct Starts {
  StartMode mode = StartMode::anywhere;
  std::span<const std::uint32_t> list;
  StartRounds* rounds = nullptr;  // for `each`
};

// What a run draws and where it goes. `escapes` is set for the JSON formats.
struct Job {
  const KG& kg;
  const JsonEscapes* escapes;
  PathLaw law;
  Starts starts;
  std::uint64_t count;
  const CorpusOptions& options;
  CorpusWriter& out;
};

// The law of a run's paths: its length law and its walk law, with what the
// walk law needs built into `indexes` (prepare_law, on the options' threads).
PathLaw path_law(const KG& kg, const CorpusOptions& options, LawIndexes& indexes);

// Writes `job.count` paths to `job.out` in the options' format and form
// (corpus.hpp: write_corpus), on options.threads threads.
void write_paths(const Job& job);

// The start of path `path` in mode S, the draw (if any) from `rng`: a node
// drawn uniformly, one drawn uniformly from `list`, or the path's entry of
// its round (`cursor`).
template <StartMode S>
inline std::uint32_t pick_start(const KG& kg, std::span<const std::uint32_t> list, RoundCursor* cursor,
                                std::uint64_t path, ChaCha20& rng) {
  if constexpr (S == StartMode::anywhere) return kg.select_node(rng);
  else if constexpr (S == StartMode::listed) return list[uniform(rng, list.size())];
  else return cursor->start(path);
}

// Draws the paths of a run in the core's order (draw_path): per path its
// length (one Poisson draw, none for a fixed length), then the start (a uniform draw over the nodes
// or the list, none with `each`), then one draw per step. Holds a worker's
// place in the start rounds.
class PathDrawer {
 public:
  // `lag`: how many blocks before the current one may still be drawn by others.
  PathDrawer(const Job& job, std::uint64_t lag) : job_{job}, lag_{lag} {
    if (job.starts.rounds) cursor_.emplace(*job.starts.rounds);
  }

  // Draws paths first to first + count - 1 (numbered in the run) from `rng`.
  // False if the sink stopped them.
  template <class Sink>
  bool draw(std::uint64_t first, std::uint64_t count, ChaCha20& rng, Sink& sink) {
    switch (job_.starts.mode) {
      case StartMode::anywhere: return draw_as<StartMode::anywhere>(first, count, rng, sink);
      case StartMode::listed: return draw_as<StartMode::listed>(first, count, rng, sink);
      case StartMode::each: break;
    }
    StartRounds& rounds = *job_.starts.rounds;
    rounds.forget_before(round_of(first - std::min(first, lag_ * block_paths)));
    if (!draw_as<StartMode::each>(first, count, rng, sink)) return false;
    // The next round is shuffled ahead, by the first worker to get this far.
    if (count) rounds.prepare(round_of(first + count - 1) + 1);
    return true;
  }

 private:
  // Flattened: with a form and a start mode per instance, the compiler's
  // unit-growth limit would otherwise keep the walk and the renderer out of
  // the loop (a third more instructions per path).
  template <StartMode S, class Sink>
  [[gnu::flatten]] bool draw_as(std::uint64_t first, std::uint64_t count, ChaCha20& rng, Sink& sink) {
    // Locals, not members: the renderer's byte stores could alias members,
    // which would then be loaded again at every step.
    const KG& kg = job_.kg;
    const PathLaw& law = job_.law;
    const StopCheck stop = job_.options.stop;
    const std::span<const std::uint32_t> list = job_.starts.list;
    RoundCursor* const cursor = cursor_ ? &*cursor_ : nullptr;
    for (std::uint64_t i = first; i < first + count; ++i) {
      if (stop()) return false;
      const auto pick_start = [&](ChaCha20& r) { return corpus::pick_start<S>(kg, list, cursor, i, r); };
      if (!draw_path(kg, law, rng, pick_start, sink)) return false;
    }
    return true;
  }

  std::uint64_t round_of(std::uint64_t path) const noexcept { return path / job_.starts.rounds->size(); }

  const Job& job_;
  std::uint64_t lag_;
  std::optional<RoundCursor> cursor_;
};

}  // namespace lorvane::corpus
