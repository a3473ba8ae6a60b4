// The walk laws: which edges a step may take (direction, the edge just
// walked, relations kept), with what weight (node2vec's return and in-out
// parameters), and what happens where no edge is left (dead ends); and the
// walk cursor, the one definition of a walk's draws under a law.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "random.hpp"

namespace lorvane {

enum class Direction : std::uint8_t { both, forward, backward };
enum class DeadEnd : std::uint8_t { back, stop };
// Whether each edge is a candidate of its own weight, or the edges that join
// a node to one neighbour share one weight (one step per neighbour, as on a
// graph of one edge per pair).
enum class ParallelEdges : std::uint8_t { each, merge };

// The laws' names, in the order of their values (steps: leave-one-out is
// WalkLaw::plain false).
inline constexpr std::array<std::string_view, 2> step_names{"leave-one-out", "plain"};
inline constexpr std::array<std::string_view, 3> direction_names{"both", "forward", "backward"};
inline constexpr std::array<std::string_view, 2> dead_end_names{"back", "stop"};
inline constexpr std::array<std::string_view, 2> parallel_edges_names{"each", "merge"};

// Whether two distinct nodes are joined by an edge (either direction), for
// second-order walks. A test looks where the node of fewer entries in the
// graph (ties: the smaller id) keeps the pair: a node of at most
// `scan_limit` entries in its run itself, read through (a few cache lines,
// which a step to it reads next anyway); a larger one in its sorted list of
// such pairs, a binary search O(log d), found by its rank among the listed
// nodes (one bit per node, counted per 64). A hub's test so touches its
// neighbour's few lines, never its own long list. 16 bytes per 64 nodes,
// 4 per node of more than `scan_limit` entries and 4 per pair listed (at
// most 4.3 per triple, far less where most nodes have few edges).
class Neighbours {
 public:
  Neighbours() = default;
  // On up to `threads` threads; the result is the same.
  Neighbours(const KG& kg, unsigned threads);

  // `a` and `b` distinct (a self-loop is no entry).
  bool joined(const KG& kg, std::uint32_t a, std::uint32_t b) const noexcept;
  // Whether node a's list holds the pair {a, b}: a has fewer entries than
  // b, or as many and a smaller id.
  static bool holds(const KG& kg, std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t da = kg.degree(a), db = kg.degree(b);
    return da < db || (da == db && a < b);
  }
  std::size_t memory_bytes() const noexcept {
    return ranks_.size() * sizeof(RankWord) + (offsets_.size() + ids_.size()) * 4;
  }

  // Asks the cache for what joined(kg, a, b) reads first: a short run, or
  // a listed node's rank.
  LORVANE_HINT void prefetch_test(const KG& kg, std::uint32_t a, std::uint32_t b) const noexcept {
    if (!holds(kg, a, b)) a = b;
    if (kg.degree(a) > scan_limit) return lorvane::prefetch(&ranks_[a / 64]);
    const KG::Run run = kg.run(a);
    for (std::uint32_t e = run.begin; e < run.end; e += cache_line_entries) kg.prefetch_entry(e);
    if (run.end > run.begin) kg.prefetch_entry(run.end - 1);
  }

  static constexpr std::uint32_t scan_limit = 32;
  static constexpr std::uint32_t cache_line_entries = 64 / sizeof(Edge);

 private:
  // Per 64 nodes: which are listed, and how many listed nodes come before.
  struct RankWord {
    std::uint64_t bits = 0;
    std::uint64_t before = 0;
  };
  // Node v's place among the listed nodes (v listed).
  std::uint32_t rank(std::uint32_t v) const noexcept {
    const RankWord& word = ranks_[v / 64];
    return static_cast<std::uint32_t>(word.before +
                                      std::popcount(word.bits & ((std::uint64_t{1} << v % 64) - 1)));
  }

  std::vector<RankWord> ranks_;
  std::vector<std::uint32_t> offsets_;  // where each listed node's list starts, and the end
  HugeVector<std::uint32_t> ids_;
};

// A step's candidates at a node: positions [low, high) of its run (the
// law's direction's part), less the edge just walked, at `removed`, under
// leave-one-out (`skip`).
struct StepRange {
  KG::Run run;
  std::uint64_t low, high, removed;
  bool walked, skip;

  std::uint64_t count() const noexcept { return high - low - skip; }
  KG::Pick pick_at(std::uint64_t position) const noexcept {
    return {static_cast<std::uint32_t>(run.begin + position), position < run.rev - run.begin};
  }
};

// Edge weights as 32-bit fixed-point running sums per run: each run's
// weights scaled so that its total fits in 32 bits (units_weights), and at
// each entry the units of its run's entries up to and including it. A
// weighted draw is then an exact integer draw. Beside the sums, a guide
// table: one slot per `guide_stride` entries of the graph; a run that
// spans K >= 2 whole slots splits its units into K equal buckets, and its
// slot k holds the position of the first sum above bucket k's start, so a
// search reads one slot and the few sums between two slots rather than
// the log2(d) sums of a binary search over a hub. The guide only narrows
// the search: the position found is the same. 4 bytes per entry plus 4
// per guide_stride entries (about 8.5 per triple), only when asked.
class EdgeWeights {
 public:
  EdgeWeights() = default;
  // From one weight per entry of `kg` (finite, >= 0).
  EdgeWeights(const KG& kg, std::vector<double> entry_weights);
  // --parallel-edges merge: each entry's units in `given` (1 each if null)
  // divided by its multiplicity, the entries of its run that the walk's
  // `direction` takes (the whole run under both, the entry's own part
  // otherwise) leading to the same node, as units again (units_weights). On
  // up to `threads` threads; the result is the same.
  EdgeWeights(const KG& kg, const EdgeWeights* given, Direction direction, unsigned threads);

  // The units of positions [0, position) of `run`.
  std::uint32_t before(const KG::Run& run, std::uint64_t position) const noexcept {
    return position == 0 ? 0 : sums_[run.begin + position - 1];
  }
  // The candidates' units, in two parts about the edge left out (the
  // second empty without one).
  struct Units {
    std::uint64_t first = 0, second = 0;
  };
  Units units(const StepRange& range) const noexcept {
    const std::uint64_t cut = range.skip ? range.removed : range.high;
    Units units{before(range.run, cut) - before(range.run, range.low), 0};
    if (range.skip) units.second = before(range.run, range.high) - before(range.run, range.removed + 1);
    return units;
  }
  // The point of the run's units that draw `x` (below the candidates'
  // units) stands for.
  std::uint32_t point(const StepRange& range, const Units& units, std::uint64_t x) const noexcept {
    return static_cast<std::uint32_t>(x < units.first
                                          ? before(range.run, range.low) + x
                                          : before(range.run, range.removed + 1) + (x - units.first));
  }
  // Where in `run` the first sum above `point` lies: [low, high), from the
  // guide where the run has one.
  struct Bounds {
    std::uint64_t low, high;
  };
  Bounds bounds(const KG::Run& run, std::uint32_t point) const noexcept;
  // The first position of `run` whose running sum exceeds `point`, searched
  // in `bounds`. For a point in [before(run, low), before(run, high)), that
  // is the first position in [low, high) whose sum exceeds it.
  std::uint64_t find(const KG::Run& run, std::uint32_t point, const Bounds& bounds) const noexcept {
    const auto begin = sums_.begin() + run.begin;
    return static_cast<std::uint64_t>(std::upper_bound(begin + bounds.low, begin + bounds.high, point) -
                                      begin);
  }
  std::uint64_t find(const KG::Run& run, std::uint32_t point) const noexcept {
    return find(run, point, bounds(run, point));
  }
  // A short run's sums lie in the two lines of its ends, both asked for
  // by prefetch_units: its search reads nothing else.
  static bool short_run(const KG::Run& run) noexcept { return run.end - run.begin <= guide_stride; }
  // Ask the cache for what units(range), bounds(run, point) and
  // find(run, point, bounds) read.
  LORVANE_HINT void prefetch_units(const StepRange& range) const noexcept {
    const auto at = [&](std::uint64_t position) {
      if (position > 0) lorvane::prefetch(&sums_[range.run.begin + position - 1]);
    };
    if (range.run.end > range.run.begin) lorvane::prefetch(&sums_[range.run.begin]);
    at(range.low);
    at(range.skip ? range.removed : range.high);
    if (range.skip) {
      at(range.high);
      at(range.removed + 1);
    }
  }
  LORVANE_HINT void prefetch_bounds(const KG::Run& run, std::uint32_t point) const noexcept {
    const std::uint64_t first = first_slot(run), end = end_slot(run);
    if (end >= first + 2) lorvane::prefetch(&guide_[first + point * (end - first) / sums_[run.end - 1]]);
    else lorvane::prefetch(&sums_[run.begin + (run.end - run.begin) / 2]);
  }
  LORVANE_HINT void prefetch_search(const KG::Run& run, const Bounds& bounds) const noexcept {
    lorvane::prefetch(&sums_[run.begin + (bounds.low + bounds.high) / 2]);
  }
  // Asks the cache for the running sum of entry `entry` (among all entries).
  LORVANE_HINT void prefetch(std::uint32_t entry) const noexcept { lorvane::prefetch(&sums_[entry]); }
  std::size_t memory_bytes() const noexcept { return (sums_.size() + guide_.size()) * sizeof(std::uint32_t); }

  static constexpr std::uint32_t guide_stride = 16;

 private:
  // The guide slots [first, end) of `run`.
  static std::uint64_t first_slot(const KG::Run& run) noexcept {
    return (std::uint64_t{run.begin} + guide_stride - 1) / guide_stride;
  }
  static std::uint64_t end_slot(const KG::Run& run) noexcept { return run.end / guide_stride; }
  // Fills the guide slots of nodes [from, to) from their sums.
  void fill_guide(const KG& kg, std::uint32_t from, std::uint32_t to) noexcept;

  HugeVector<std::uint32_t> sums_;
  HugeVector<std::uint32_t> guide_;
};

// One run's weights `w` (finite, >= 0, in run order) as units whose sum is
// below 2^32: with m the largest weight, v_i = w_i / m, T the sum of the
// v_i in order and d the run's length, scale = (2^32 - 1 - d) * (1 - 2^-20)
// / T and units_i = max(1, floor(v_i * scale)) for w_i > 0, 0 for w_i = 0,
// each operation in doubles rounded once. A positive weight keeps at least
// one unit; rounding cannot take the sum past 2^32 - 1 (the 2^-20 covers it).
void units_weights(std::span<const double> w, std::span<std::uint32_t> units) noexcept;

struct WalkLaw {
  // A step draws over all candidate edges (plain), or leaves out the edge
  // just walked (the module's step).
  bool plain = false;
  Direction direction = Direction::both;
  DeadEnd dead_end = DeadEnd::back;
  // node2vec's return (p) and in-out (q) parameters, finite and > 0.
  double p = 1.0, q = 1.0;
  const Neighbours* neighbours = nullptr;  // needed when second_order()
  const EdgeWeights* weights = nullptr;    // a step draws edges by weight if given
  // Under merge, `weights` are the merged ones (prepare_law).
  ParallelEdges parallel = ParallelEdges::each;

  bool second_order() const noexcept { return p != 1.0 || q != 1.0; }
  // The module's law: one uniform draw per step and no dead end (unless a
  // filter left a node without edges: a walk from it ends at once).
  bool module_law() const noexcept {
    return !plain && direction == Direction::both && dead_end == DeadEnd::back && !second_order() &&
           weights == nullptr && parallel == ParallelEdges::each;
  }
};

// What a law builds once per run beside the graph: the neighbour test of
// p/q, the merged weights of --parallel-edges merge.
struct LawIndexes {
  std::optional<Neighbours> neighbours;
  std::optional<EdgeWeights> merged;
};

// Builds what `law` needs into `indexes` (on up to `threads` threads) and
// points `law` at it: its neighbours for p/q (unless given), and under
// merge its weights replaced by the merged ones of `law.weights` (the law
// is then `each` over those weights, so a second call changes nothing).
void prepare_law(const KG& kg, WalkLaw& law, LawIndexes& indexes, unsigned threads);

// The candidates of a step under `law` from `node`, reached over the edge
// standing at position `removed` of node's run (KG::no_edge before the
// first step).
StepRange step_range(const KG& kg, const WalkLaw& law, std::uint32_t node, std::uint64_t removed) noexcept;

// A draw of one of `range`'s candidates: uniform, or by `weights` (given
// `units`, the candidates' units) where the law has weights.
std::uint64_t draw_position(const StepRange& range, const EdgeWeights* weights,
                            const EdgeWeights::Units& units, ChaCha20& rng) noexcept;
// Whether a step has nowhere to go: no candidate, or every candidate of
// weight 0. There `stop` says whether the walk ends, else `pick` is the way
// back (the edge just walked, one uniform(1) drawn).
bool dead_end(const StepRange& range, const WalkLaw& law, const EdgeWeights::Units& units, ChaCha20& rng,
              KG::Pick& pick, bool& stop) noexcept;
// node2vec's test of a candidate reaching `reached`, from a node reached
// from `previous`: every candidate draws u = next_double(), and is taken if
// u * m < its factor (1/p back to `previous`, 1 to a node joined to it, 1/q
// further; m the largest of the three). The threshold u * m settles most
// candidates by itself: the neighbour test is needed only where it lies
// between 1 and 1/q.
enum class Verdict : std::uint8_t { take, refuse, test };
double threshold(const WalkLaw& law, ChaCha20& rng) noexcept;
Verdict settle(const WalkLaw& law, std::uint32_t previous, std::uint32_t reached, double threshold) noexcept;
// The test itself, once settle() asked for it.
bool joined_taken(const KG& kg, const WalkLaw& law, std::uint32_t previous, std::uint32_t reached,
                  double threshold) noexcept;
bool accept(const KG& kg, const WalkLaw& law, std::uint32_t previous, std::uint32_t reached,
            ChaCha20& rng) noexcept;

// One step's draw under `law` from `node`, reached from `previous` over the
// edge standing at position `removed` of node's run (KG::no_edge before the
// first step). Sets `stop` (and draws nothing) where the walk ends instead.
KG::Pick draw_step(const KG& kg, const WalkLaw& law, std::uint32_t node, std::uint64_t removed,
                   std::uint32_t previous, ChaCha20& rng, bool& stop) noexcept;

// Which relations a walk may take: only those in `keep` (when given), none
// of those in `drop`. Labels as in the file.
struct RelationFilter {
  bool keep_given = false;
  std::vector<std::string> keep;
  std::vector<std::string> drop;

  bool active() const noexcept { return keep_given || !drop.empty(); }
};

// Removes the triples of the relations `filter` leaves out from the graph's
// runs (node and relation ids stay as they were), and their weights from
// `entry_weights` if given. Returns a label of the filter that is no
// relation of the graph, or nothing once done.
std::optional<std::string> filter_relations(KG& kg, const RelationFilter& filter,
                                            std::vector<double>* entry_weights = nullptr);

}  // namespace lorvane
