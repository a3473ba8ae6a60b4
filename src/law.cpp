/*
 * Draws the steps of random walks over a KG and builds the indexes they need. `draw_step` takes a
 * node's run through `step_range` (the part the law's direction allows, perhaps skipping the edge
 * just walked), lets `dead_end` settle empty ranges, then draws a position uniformly or through
 * `EdgeWeights`. For second-order laws it repeats draws, keeping each by a threshold against 1/p,
 * 1 or 1/q, with `Neighbours` answering adjacency when the cheap bounds cannot decide.
 * `prepare_law` must run before walking so that the law's index pointers are set.
 * `filter_relations` compacts the graph's edges to the kept relation labels.
 */
#include "law.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "workers.hpp"

namespace lorvane {

StepRange step_range(const KG& kg, const WalkLaw& law, std::uint32_t node, std::uint64_t removed) noexcept {
  // Positions are relative to run.begin; forward entries are [begin, rev) and backward ones [rev,
  // end), so the range is narrowed to one part by direction.
  StepRange range{kg.run(node), 0, 0, removed, removed != KG::no_edge, false};
  const std::uint64_t forward_count = range.run.rev - range.run.begin;
  range.high = range.run.end - range.run.begin;
  if (law.direction == Direction::forward) range.high = forward_count;
  else if (law.direction == Direction::backward) range.low = forward_count;
  // The edge just walked is left out only when it lies inside the chosen range; `draw_position`
  // then steps over its position.
  range.skip = !law.plain && range.walked && removed >= range.low && removed < range.high;
  return range;
}

std::uint64_t draw_position(const StepRange& range, const EdgeWeights* weights,
                            const EdgeWeights::Units& units, ChaCha20& rng) noexcept {
  if (!weights) {
    std::uint64_t position = range.low + uniform(rng, range.count());
    // Example: low 0 and removed 2; a draw of 2 becomes 3, so each remaining position keeps equal
    // odds.
    if (range.skip && position >= range.removed) ++position;
    return position;
  }
  return weights->find(range.run, weights->point(range, units, uniform(rng, units.first + units.second)));
}

bool dead_end(const StepRange& range, const WalkLaw& law, const EdgeWeights::Units& units, ChaCha20& rng,
              KG::Pick& pick, bool& stop) noexcept {
  // A range with candidates falls through unless weights are used and all of them are zero units.
  if (range.count() != 0 && (!law.weights || units.first + units.second != 0)) return false;
  if (!range.walked || law.dead_end == DeadEnd::stop) {
    stop = true;
    return true;
  }
  // A draw is still taken, over one value, so the generator advances as on other steps.
  uniform(rng, 1);  // back: the edge just walked is the only candidate
  pick = range.pick_at(range.removed);
  return true;
}

double threshold(const WalkLaw& law, ChaCha20& rng) noexcept {
  // The three factors are 1/p for going back, 1 for a neighbour of the previous node and 1/q
  // otherwise; scaling by the largest lets a draw below a factor accept with probability
  // proportional to it.
  return next_double(rng) * std::max({1.0 / law.p, 1.0, 1.0 / law.q});
}

Verdict settle(const WalkLaw& law, std::uint32_t previous, std::uint32_t reached, double threshold) noexcept {
  if (reached == previous) return threshold < 1.0 / law.p ? Verdict::take : Verdict::refuse;
  // The factor is 1 or 1/q: a threshold below both, or at or above both,
  // decides without knowing which.
  const double out = 1.0 / law.q;
  // Example: p 0.5, q 2 gives a threshold below 2; for a non-return node, 0.3 takes, 1.2 refuses,
  // and 0.7 must ask whether the nodes are joined.
  if (threshold < std::min(1.0, out)) return Verdict::take;
  if (threshold >= std::max(1.0, out)) return Verdict::refuse;
  return Verdict::test;
}

bool joined_taken(const KG& kg, const WalkLaw& law, std::uint32_t previous, std::uint32_t reached,
                  double threshold) noexcept {
  return threshold < (law.neighbours->joined(kg, previous, reached) ? 1.0 : 1.0 / law.q);
}

bool accept(const KG& kg, const WalkLaw& law, std::uint32_t previous, std::uint32_t reached,
            ChaCha20& rng) noexcept {
  const double t = threshold(law, rng);
  const Verdict verdict = settle(law, previous, reached, t);
  return verdict == Verdict::take ||
         (verdict == Verdict::test && joined_taken(kg, law, previous, reached, t));
}

KG::Pick draw_step(const KG& kg, const WalkLaw& law, std::uint32_t node, std::uint64_t removed,
                   std::uint32_t previous, ChaCha20& rng, bool& stop) noexcept {
  const StepRange range = step_range(kg, law, node, removed);
  const EdgeWeights::Units units = law.weights ? law.weights->units(range) : EdgeWeights::Units{};
  KG::Pick pick{};
  if (dead_end(range, law, units, rng, pick, stop)) return pick;
  // Second-order: candidates drawn until one is accepted.
  const bool biased = law.second_order() && range.walked && range.count() > 1;
  for (;;) {
    const std::uint64_t position = draw_position(range, law.weights, units, rng);
    if (!biased || accept(kg, law, previous, kg.entry(range.run.begin + position).node, rng))
      return range.pick_at(position);
  }
}

void units_weights(std::span<const double> w, std::span<std::uint32_t> units) noexcept {
  const double largest = w.empty() ? 0.0 : *std::max_element(w.begin(), w.end());
  if (largest == 0.0) {
    std::fill(units.begin(), units.end(), 0);
    return;
  }
  // Relative to the largest, so that the total cannot overflow.
  double total = 0.0;
  for (const double x : w) total += x / largest;
  // Each nonzero weight may round up to 1, adding at most one unit per entry, so room leaves
  // w.size() spare units; the factor just below 1 absorbs rounding in the floating total, keeping
  // the run's prefix sums within 32 bits.
  const double room = static_cast<double>(UINT32_MAX - w.size()) * (1.0 - 0x1.0p-20);
  const double scale = room / total;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double scaled = std::floor(w[i] / largest * scale);
    // Zero weights stay unreachable, while a tiny nonzero weight keeps at least one unit.
    units[i] = w[i] == 0.0 ? 0 : scaled < 1.0 ? 1 : static_cast<std::uint32_t>(scaled);
  }
}

EdgeWeights::EdgeWeights(const KG& kg, std::vector<double> entry_weights)
    : sums_(entry_weights.size()), guide_(entry_weights.size() / guide_stride) {
  for (std::uint32_t v = 0; v < kg.node_count(); ++v) {
    const KG::Run run = kg.run(v);
    const std::span<std::uint32_t> units{sums_.data() + run.begin, sums_.data() + run.end};
    units_weights({entry_weights.data() + run.begin, entry_weights.data() + run.end}, units);
    std::uint32_t sum = 0;
    // sums_ holds inclusive prefix sums per run, so sums_[run.end - 1] is the run's total and an
    // entry owns the units from the sum before it up to its own.
    for (std::uint32_t& u : units) u = sum += u;
  }
  fill_guide(kg, 0, kg.node_count());
}

void EdgeWeights::fill_guide(const KG& kg, std::uint32_t from, std::uint32_t to) noexcept {
  for (std::uint32_t v = from; v < to; ++v) {
    const KG::Run run = kg.run(v);
    const std::uint64_t first = first_slot(run), end = end_slot(run);
    // Runs with fewer than two guide slots get no guide, and `bounds` searches them whole.
    if (end < first + 2) continue;
    // Bucket k holds the units u with u * K / total == k; it starts at
    // ceil(k * total / K). One sweep, both sequences rising.
    const std::uint64_t buckets = end - first;
    const std::uint64_t total = sums_[run.end - 1];
    const std::uint32_t* const sums = sums_.data() + run.begin;
    std::uint32_t position = 0;
    for (std::uint64_t k = 0; k < buckets; ++k) {
      const std::uint64_t start = (k * total + buckets - 1) / buckets;
      while (sums[position] <= start && position + 1 < run.end - run.begin) ++position;
      guide_[first + k] = position;
    }
  }
}

EdgeWeights::EdgeWeights(const KG& kg, const EdgeWeights* given, Direction direction, unsigned threads)
    : sums_(2 * kg.edge_count()), guide_(2 * kg.edge_count() / guide_stride) {
  const std::uint32_t nodes = kg.node_count();
  // Per run: each entry's base units over its multiplicity among the
  // entries of its part (both parts as one under `both`), then as units.
  const auto merge_runs = [&](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> sorted;
    std::vector<double> merged;
    for (std::uint32_t v = from; v < to; ++v) {
      const KG::Run run = kg.run(v);
      merged.assign(run.end - run.begin, 0.0);
      const auto merge_part = [&](std::uint32_t begin, std::uint32_t end) {
        sorted.clear();
        for (std::uint32_t e = begin; e < end; ++e) sorted.push_back(kg.entry(e).node);
        std::sort(sorted.begin(), sorted.end());
        for (std::uint32_t e = begin; e < end; ++e) {
          const auto same = std::equal_range(sorted.begin(), sorted.end(), kg.entry(e).node);
          // The base is the given weight's units for this entry, or 1 when no weights were given.
          const std::uint32_t base =
              given ? given->before(run, e - run.begin + 1) - given->before(run, e - run.begin) : 1;
          // Example: three entries to the same node with base 1 get 1/3 each, together weighing as
          // one edge.
          merged[e - run.begin] = static_cast<double>(base) / static_cast<double>(same.second - same.first);
        }
      };
      if (direction == Direction::both) {
        merge_part(run.begin, run.end);
      } else {
        merge_part(run.begin, run.rev);
        merge_part(run.rev, run.end);
      }
      const std::span<std::uint32_t> units{sums_.data() + run.begin, sums_.data() + run.end};
      units_weights(merged, units);
      std::uint32_t sum = 0;
      for (std::uint32_t& u : units) u = sum += u;
    }
    fill_guide(kg, from, to);
  };
  // At least one thread, and no more than one per 4096 nodes, so small graphs run without a pool;
  // four slices per thread let faster threads take more.
  threads = std::max(1u, std::min({threads, max_load_threads, std::max(1u, nodes / 4096)}));
  const std::size_t slices = std::size_t{threads} * 4;
  const auto slice = [&](std::size_t i) {
    merge_runs(static_cast<std::uint32_t>(nodes * i / slices),
               static_cast<std::uint32_t>(nodes * (i + 1) / slices));
  };
  if (threads == 1) {
    merge_runs(0, nodes);
  } else {
    Workers workers{threads};
    workers.run(slices, slice);
  }
}

void prepare_law(const KG& kg, WalkLaw& law, LawIndexes& indexes, unsigned threads) {
  // Built only when the law has no neighbour index already.
  if (law.second_order() && !law.neighbours) law.neighbours = &indexes.neighbours.emplace(kg, threads);
  if (law.parallel == ParallelEdges::merge) {
    // The merge reads the law's current weights as its base, so it must run before the pointer is
    // replaced.
    law.weights = &indexes.merged.emplace(kg, law.weights, law.direction, threads);
    law.parallel = ParallelEdges::each;  // the merged units are the weights now
  }
}

EdgeWeights::Bounds EdgeWeights::bounds(const KG::Run& run, std::uint32_t point) const noexcept {
  // The whole run is searched (its sums do not decrease, so the position
  // found is that of the range): between the guide's slots of the point's
  // bucket where the run has a guide, else all of it. The point is below
  // the run's total.
  Bounds bounds{0, run.end - run.begin};
  const std::uint64_t first = first_slot(run), end = end_slot(run);
  if (end >= first + 2) {
    const std::uint64_t buckets = end - first;
    // The point is below the run's total, so k is below the bucket count.
    const std::uint64_t k = point * buckets / sums_[run.end - 1];
    bounds.low = guide_[first + k];
    if (k + 1 < buckets) bounds.high = guide_[first + k + 1];
  }
  return bounds;
}

Neighbours::Neighbours(const KG& kg, unsigned threads) : ranks_(kg.node_count() / 64 + 1) {
  std::vector<std::uint32_t> listed;  // rising, so that list r is listed[r]'s
  for (std::uint32_t v = 0; v < kg.node_count(); ++v) {
    // Each block of 64 nodes records how many listed nodes come before it, so a listed node's rank
    // is that count plus the set bits below it.
    if (v % 64 == 0) ranks_[v / 64].before = listed.size();
    // Nodes at or below scan_limit get no list; `joined` scans their runs instead.
    if (kg.degree(v) <= scan_limit) continue;
    ranks_[v / 64].bits |= std::uint64_t{1} << v % 64;
    listed.push_back(v);
  }
  const auto count = static_cast<std::uint32_t>(listed.size());
  offsets_.assign(std::size_t{count} + 1, 0);
  // The distinct neighbours whose pairs with v v's list holds, sorted,
  // into `scratch`.
  const auto larger = [&kg](std::uint32_t v, std::vector<std::uint32_t>& scratch) {
    scratch.clear();
    const KG::Run run = kg.run(v);
    for (std::uint32_t e = run.begin; e < run.end; ++e)
      if (kg.entry(e).node != v && holds(kg, v, kg.entry(e).node)) scratch.push_back(kg.entry(e).node);
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  };
  // Two passes over slices of the listed nodes: each list's size, then (the
  // offsets summed) the lists in place; a slice's scratch holds one list at
  // a time. On a pool that (as every pool of the core) takes no signals and
  // fails as a whole if a thread cannot start.
  threads = std::max(1u, std::min({threads, max_load_threads, std::max(1u, count / 256)}));
  const std::size_t slices = std::size_t{threads} * 4;
  bool fill = false;
  // In the first pass a slice writes only offsets_[r + 1] for its own ranks, in the second only
  // its own lists' spans of ids_, so slices never share output.
  const auto slice = [&](std::size_t i) {
    std::vector<std::uint32_t> scratch;
    const auto to = static_cast<std::uint32_t>(count * (i + 1) / slices);
    for (auto r = static_cast<std::uint32_t>(count * i / slices); r < to; ++r) {
      larger(listed[r], scratch);
      if (fill) std::copy(scratch.begin(), scratch.end(), ids_.begin() + offsets_[r]);
      else offsets_[r + 1] = static_cast<std::uint32_t>(scratch.size());
    }
  };
  std::optional<Workers> workers;
  if (threads > 1) workers.emplace(threads);
  const auto pass = [&] {
    if (workers) workers->run(slices, slice);
    else
      for (std::size_t i = 0; i < slices; ++i) slice(i);
  };
  pass();
  // Turns the sizes into offsets: list r is then ids_[offsets_[r], offsets_[r + 1]).
  for (std::uint32_t r = 0; r < count; ++r) offsets_[r + 1] += offsets_[r];
  ids_.resize(offsets_[count]);
  // Set between passes, while no slice runs, so each thread of the second pass reads it as true.
  fill = true;
  pass();
}

bool Neighbours::joined(const KG& kg, std::uint32_t a, std::uint32_t b) const noexcept {
  // Lists hold the pairs for which `holds` is true, so the pair is turned around to search the
  // right list.
  if (!holds(kg, a, b)) std::swap(a, b);
  if (kg.degree(a) <= scan_limit) {
    const KG::Run run = kg.run(a);
    for (std::uint32_t e = run.begin; e < run.end; ++e)
      if (kg.entry(e).node == b) return true;
    return false;
  }
  const std::uint32_t r = rank(a);
  return std::binary_search(ids_.begin() + offsets_[r], ids_.begin() + offsets_[r + 1], b);
}

std::optional<std::string> filter_relations(KG& kg, const RelationFilter& filter,
                                            std::vector<double>* entry_weights) {
  const Labels& labels = kg.edge_labels();
  // With keep_given all labels start dropped and only the keep list is kept; otherwise all start
  // kept.
  std::vector<char> kept(labels.size(), filter.keep_given ? 0 : 1);
  const auto mark = [&](const std::vector<std::string>& list, char value) -> std::optional<std::string> {
    for (const std::string& label : list) {
      std::uint32_t id = 0;
      while (id < labels.size() && labels[id] != label) ++id;
      if (id == labels.size()) return label;
      kept[id] = value;
    }
    return std::nullopt;
  };
  if (auto unknown = mark(filter.keep, 1)) return unknown;
  // Drops are applied after keeps, so a label in both lists ends dropped.
  if (auto unknown = mark(filter.drop, 0)) return unknown;

  // Each kept entry's new place (entries keep their order), then the entries
  // moved down with their twins' new places, then the runs' bounds.
  const std::uint64_t entries = 2 * kg.edge_count_;
  Edge* const edges = kg.edges_.get();
  std::vector<std::uint32_t> place(entries);
  std::uint32_t next = 0;
  for (std::uint64_t e = 0; e < entries; ++e) {
    place[e] = next;
    // place[e] is the count of kept entries before e, its index after compaction.
    next += kept[edges[e].label];
  }
  const std::uint32_t nodes = kg.node_count();
  for (std::uint32_t v = 0; v <= nodes; ++v) {
    KG::Start& start = kg.starts_[v];
    // The starts include the sentinel at index nodes; a start at the end maps to the new end.
    start = {start.fwd < entries ? place[start.fwd] : next, start.rev < entries ? place[start.rev] : next};
    // Two equal consecutive forward starts mean a node whose run is now empty.
    if (v > 0 && kg.starts_[v - 1].fwd == start.fwd) kg.bare_nodes_ = true;
  }
  for (std::uint64_t e = 0; e < entries; ++e) {
    if (!kept[edges[e].label]) continue;
    if (entry_weights) (*entry_weights)[place[e]] = (*entry_weights)[e];
    // place[e] never exceeds e, so moving in rising order never overwrites an entry not yet read;
    // the twin index is remapped through the same table.
    edges[place[e]] = {edges[e].node, edges[e].label, place[edges[e].twin]};
  }
  if (entry_weights) entry_weights->resize(next);
  kg.edge_count_ = next / 2;
  // The array is copied into one of the new size so the dropped entries' memory is released.
  if (next < entries) {  // the graph's memory is what it keeps
    auto smaller = std::make_unique_for_overwrite<Edge[]>(next);
    std::copy(edges, edges + next, smaller.get());
    kg.edges_ = std::move(smaller);
  }
  return std::nullopt;
}

}  // namespace lorvane
