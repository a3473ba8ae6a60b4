// A walk in progress under a law, one step per call (WalkCursor), drawn
// at once or, for the interleaved drawing, in stages; and walk(), which
// loops over it.
#pragma once

#include <cstdint>

#include "graph.hpp"
#include "law.hpp"
#include "random.hpp"

namespace lorvane {

// A walk in progress, one step per call. walk() loops over it; the corpus
// engine's interleaved drawing advances several at once, reading ahead
// between draw() and take().
class WalkCursor {
 public:
  WalkCursor() = default;
  WalkCursor(std::uint32_t start, std::uint64_t path_len) noexcept : node_{start}, steps_left_{path_len} {}

  // The node reached (the start before the first step).
  std::uint32_t node() const noexcept { return node_; }
  // Whether every step is taken (or the walk stopped at a dead end),
  // whether one is.
  bool done() const noexcept { return steps_left_ == 0; }
  bool walked() const noexcept { return walked_; }

  // Draws the next step; the walk must not be done. Where the law ends the
  // walk, the walk is done instead and the pick is not to be taken.
  // The edge just walked is found in the node's run here, where the run is
  // read anyway (and was fetched ahead), not when the step is taken.
  KG::Pick draw(const KG& kg, const WalkLaw& law, ChaCha20& rng) noexcept {
    const std::uint64_t removed = walked_ ? kg.position_in(node_, twin_) : KG::no_edge;
    if (law.module_law() && !kg.has_bare_nodes()) return kg.pick_edge(node_, removed, rng);
    bool stop = false;
    const KG::Pick pick = draw_step(kg, law, node_, removed, previous_, rng, stop);
    if (stop) steps_left_ = 0;
    return pick;
  }
  // A draw in stages, for the interleaved drawing: each stage reads what
  // the one before asked the cache for, and the draws are draw()'s. begin()
  // at the node (its run in the cache), then step() at each later visit,
  // until one returns true: the pick is made, or the walk is done instead.
  // A first-order weighted draw: the candidates' units, the draw, the
  // guide's slot, the search. A second-order one: per candidate drawn, its
  // entry and u; where u leaves it open, the run of the node it reaches,
  // then the neighbour test.
  struct Staged {
    enum class Next : std::uint8_t { weigh, narrow, search, examine, look, decide };
    Next next = Next::weigh;
    StepRange range{};
    EdgeWeights::Units units;
    std::uint32_t point = 0, reached = 0;
    EdgeWeights::Bounds bounds{};
    std::uint64_t position = 0;  // the candidate drawn
    double threshold = 0;        // its u * m
  };
  static bool stages(const WalkLaw& law) noexcept { return law.weights || law.second_order(); }
  bool begin(const KG& kg, const WalkLaw& law, ChaCha20& rng, Staged& staged, KG::Pick& pick) noexcept {
    staged.range = step_range(kg, law, node_, walked_ ? kg.position_in(node_, twin_) : KG::no_edge);
    if (!law.second_order()) {
      law.weights->prefetch_units(staged.range);
      staged.next = Staged::Next::weigh;
      return false;
    }
    staged.units = law.weights ? law.weights->units(staged.range) : EdgeWeights::Units{};
    if (ends_at_dead_end(law, rng, staged, pick)) return true;
    staged.position = draw_position(staged.range, law.weights, staged.units, rng);
    if (!staged.range.walked || staged.range.count() == 1) {  // first-order
      pick = staged.range.pick_at(staged.position);
      return true;
    }
    kg.prefetch_entry(static_cast<std::uint32_t>(staged.range.run.begin + staged.position));
    staged.next = Staged::Next::examine;
    return false;
  }
  bool step(const KG& kg, const WalkLaw& law, ChaCha20& rng, Staged& staged, KG::Pick& pick) noexcept {
    const StepRange& range = staged.range;
    switch (staged.next) {
      case Staged::Next::weigh:
        staged.units = law.weights->units(range);
        if (ends_at_dead_end(law, rng, staged, pick)) return true;
        staged.point =
            law.weights->point(range, staged.units, uniform(rng, staged.units.first + staged.units.second));
        if (EdgeWeights::short_run(range.run)) {
          pick = range.pick_at(law.weights->find(range.run, staged.point));
          return true;
        }
        law.weights->prefetch_bounds(range.run, staged.point);
        staged.next = Staged::Next::narrow;
        return false;
      case Staged::Next::narrow:
        staged.bounds = law.weights->bounds(range.run, staged.point);
        law.weights->prefetch_search(range.run, staged.bounds);
        staged.next = Staged::Next::search;
        return false;
      case Staged::Next::search:
        pick = range.pick_at(law.weights->find(range.run, staged.point, staged.bounds));
        return true;
      case Staged::Next::examine:
        staged.reached = kg.entry(static_cast<std::uint32_t>(range.run.begin + staged.position)).node;
        staged.threshold = threshold(law, rng);
        switch (settle(law, previous_, staged.reached, staged.threshold)) {
          case Verdict::take: pick = range.pick_at(staged.position); return true;
          case Verdict::refuse: redraw(kg, law, rng, staged); return false;
          case Verdict::test: break;
        }
        kg.prefetch_run(staged.reached);
        staged.next = Staged::Next::look;
        return false;
      case Staged::Next::look:
        law.neighbours->prefetch_test(kg, previous_, staged.reached);
        staged.next = Staged::Next::decide;
        return false;
      case Staged::Next::decide:
        if (joined_taken(kg, law, previous_, staged.reached, staged.threshold)) {
          pick = range.pick_at(staged.position);
          return true;
        }
        redraw(kg, law, rng, staged);
        return false;
    }
    return true;
  }

  // Asks the cache for what the next draw under `law` reads besides the
  // node's run, once a step is taken: the running sums and the entries
  // about the edge just walked (a small run's all lie there). Hints only:
  // no draw changes.
  LORVANE_HINT void prefetch_law(const KG& kg, const WalkLaw& law) const noexcept {
    if (law.weights) law.weights->prefetch(twin_);
    if (law.neighbours) kg.prefetch_entry(twin_);
  }
  // Takes the step drawn: the walk stands at the node its edge leads to.
  const Edge& take(const KG& kg, KG::Pick pick) noexcept {
    const Edge& edge = kg.entry(pick.entry);
    previous_ = node_;
    node_ = edge.node;
    twin_ = edge.twin;
    walked_ = true;
    --steps_left_;
    return edge;
  }

 private:
  // At a dead end: the walk is done, or `pick` is the way back.
  bool ends_at_dead_end(const WalkLaw& law, ChaCha20& rng, const Staged& staged, KG::Pick& pick) noexcept {
    bool stop = false;
    if (!dead_end(staged.range, law, staged.units, rng, pick, stop)) return false;
    if (stop) steps_left_ = 0;
    return true;
  }

  // A second-order step's next candidate, its entry asked for.
  static void redraw(const KG& kg, const WalkLaw& law, ChaCha20& rng, Staged& staged) noexcept {
    staged.position = draw_position(staged.range, law.weights, staged.units, rng);
    kg.prefetch_entry(static_cast<std::uint32_t>(staged.range.run.begin + staged.position));
    staged.next = Staged::Next::examine;
  }

  std::uint32_t node_ = 0;
  std::uint32_t previous_ = 0;  // the node before, once a step is taken
  std::uint32_t twin_ = 0;      // the twin of the edge just walked, if any
  bool walked_ = false;
  std::uint64_t steps_left_ = 0;
};

// Walks at most `path_len` edges from node `start` under `law`. `emit`
// receives the path in order: `emit.node(id)` for the start node, then
// `emit.edge(label id, forward, id of the node reached)` per step, then
// `emit.node(id)` for the end node; each returns false to stop the walk.
template <class Emit>
bool walk(const KG& kg, std::uint32_t start, std::uint64_t path_len, const WalkLaw& law, ChaCha20& rng,
          Emit& emit) {
  WalkCursor cursor{start, path_len};
  // Each node's run is fetched while the caller writes the previous string.
  kg.prefetch_run(start);
  if (!emit.node(start)) return false;
  while (!cursor.done()) {
    const KG::Pick pick = cursor.draw(kg, law, rng);
    if (cursor.done()) break;
    const Edge& edge = cursor.take(kg, pick);
    kg.prefetch_run(edge.node);
    if (!law.module_law()) cursor.prefetch_law(kg, law);
    if (cursor.done()) kg.node_labels().prefetch(edge.node);
    if (!emit.edge(edge.label, pick.forward, edge.node)) return false;
  }
  return emit.node(cursor.node());
}

}  // namespace lorvane
