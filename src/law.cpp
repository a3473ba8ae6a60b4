#include "law.hpp"

#include <algorithm>
#include <memory>

#include "workers.hpp"

namespace lorvane {

KG::Pick draw_step(const KG& kg, const WalkLaw& law, std::uint32_t node, std::uint64_t removed,
                   std::uint32_t previous, ChaCha20& rng, bool& stop) noexcept {
  const KG::Run run = kg.run(node);
  const std::uint64_t forward_count = run.rev - run.begin;
  // The candidates: positions [low, high) of the run, less the edge just
  // walked under leave-one-out.
  std::uint64_t low = 0, high = run.end - run.begin;
  if (law.direction == Direction::forward) high = forward_count;
  else if (law.direction == Direction::backward) low = forward_count;
  const bool walked = removed != KG::no_edge;
  const bool skip = !law.plain && walked && removed >= low && removed < high;
  const std::uint64_t count = high - low - skip;
  const auto pick_at = [&](std::uint64_t position) {
    return KG::Pick{static_cast<std::uint32_t>(run.begin + position), position < forward_count};
  };
  // With weights: the candidates' total weight, in two parts about the
  // edge left out (the second part empty without one).
  const EdgeWeights* weights = law.weights;
  const std::uint64_t cut = skip ? removed : high;
  double first = 0.0, second = 0.0;
  if (weights) {
    first = weights->before(run, cut) - weights->before(run, low);
    if (skip) second = weights->before(run, high) - weights->before(run, removed + 1);
  }
  const auto draw_position = [&]() -> std::uint64_t {
    if (!weights) {
      std::uint64_t position = low + uniform(rng, count);
      if (skip && position >= removed) ++position;
      return position;
    }
    const double x = next_double(rng) * (first + second);
    if (x < first || second == 0.0) return weights->find(run, low, cut, weights->before(run, low) + x);
    return weights->find(run, removed + 1, high, weights->before(run, removed + 1) + (x - first));
  };
  if (count == 0 || (weights && first + second == 0.0)) {  // a dead end
    if (!walked || law.dead_end == DeadEnd::stop) {
      stop = true;
      return {};
    }
    uniform(rng, 1);  // back: the edge just walked is the only candidate
    return pick_at(removed);
  }
  // node2vec's factors: 1/p back to the previous node, 1 to its neighbours,
  // 1/q further; a candidate is kept with probability factor / largest.
  const bool biased = law.second_order() && walked && count > 1;
  const double back = 1.0 / law.p, out = 1.0 / law.q;
  const double largest = std::max({back, 1.0, out});
  for (;;) {
    const std::uint64_t position = draw_position();
    if (!biased) return pick_at(position);
    const std::uint32_t reached = kg.entry(run.begin + position).node;
    const double factor = reached == previous ? back : law.neighbours->joined(previous, reached) ? 1.0 : out;
    if (factor == largest || next_double(rng) * largest < factor) return pick_at(position);
  }
}

EdgeWeights::EdgeWeights(const KG& kg, std::vector<double> entry_weights) : sums_{std::move(entry_weights)} {
  for (std::uint32_t v = 0; v < kg.node_count(); ++v) {
    const KG::Run run = kg.run(v);
    double sum = 0.0;
    for (std::uint32_t e = run.begin; e < run.end; ++e) sums_[e] = sum += sums_[e];
  }
}

std::uint64_t EdgeWeights::find(const KG::Run& run, std::uint64_t low, std::uint64_t high,
                                double u) const noexcept {
  const auto begin = sums_.begin() + run.begin;
  std::uint64_t position = static_cast<std::uint64_t>(std::upper_bound(begin + low, begin + high, u) - begin);
  if (position < high) return position;
  // u rounded up to the total: the last position of positive weight.
  position = high - 1;
  while (position > low && before(run, position + 1) == before(run, position)) --position;
  return position;
}

Neighbours::Neighbours(const KG& kg, unsigned threads) {
  const std::uint32_t nodes = kg.node_count();
  // Every run's nodes at the run's place, each run sorted and made distinct
  // in place, then moved down.
  std::vector<std::uint32_t> all(2 * kg.edge_count());
  std::vector<std::uint32_t> distinct(nodes);
  const auto sort_runs = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t v = from; v < to; ++v) {
      const KG::Run run = kg.run(v);
      for (std::uint32_t e = run.begin; e < run.end; ++e) all[e] = kg.entry(e).node;
      std::sort(all.begin() + run.begin, all.begin() + run.end);
      distinct[v] = static_cast<std::uint32_t>(std::unique(all.begin() + run.begin, all.begin() + run.end) -
                                               (all.begin() + run.begin));
    }
  };
  // In slices of nodes, on a pool that (as every pool of the core) takes no
  // signals and fails as a whole if a thread cannot start.
  threads = std::max(1u, std::min({threads, max_load_threads, std::max(1u, nodes / 4096)}));
  const std::size_t slices = std::size_t{threads} * 4;
  const auto slice = [&](std::size_t i) {
    sort_runs(static_cast<std::uint32_t>(nodes * i / slices),
              static_cast<std::uint32_t>(nodes * (i + 1) / slices));
  };
  if (threads == 1) {
    sort_runs(0, nodes);
  } else {
    Workers workers{threads};
    workers.run(slices, slice);
  }
  offsets_.resize(std::size_t{nodes} + 1);
  std::uint32_t at = 0;
  for (std::uint32_t v = 0; v < nodes; ++v) {
    const KG::Run run = kg.run(v);
    offsets_[v] = at;
    std::copy(all.begin() + run.begin, all.begin() + run.begin + distinct[v], all.begin() + at);
    at += distinct[v];
  }
  offsets_[nodes] = at;
  all.resize(at);
  all.shrink_to_fit();
  ids_ = std::move(all);
}

bool Neighbours::joined(std::uint32_t a, std::uint32_t b) const noexcept {
  return std::binary_search(ids_.begin() + offsets_[a], ids_.begin() + offsets_[a + 1], b);
}

std::optional<std::string> filter_relations(KG& kg, const RelationFilter& filter,
                                            std::vector<double>* entry_weights) {
  const Labels& labels = kg.edge_labels();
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
  if (auto unknown = mark(filter.drop, 0)) return unknown;

  // Each kept entry's new place (entries keep their order), then the entries
  // moved down with their twins' new places, then the runs' bounds.
  const std::uint64_t entries = 2 * kg.edge_count_;
  Edge* const edges = kg.edges_.get();
  std::vector<std::uint32_t> place(entries);
  std::uint32_t next = 0;
  for (std::uint64_t e = 0; e < entries; ++e) {
    place[e] = next;
    next += kept[edges[e].label];
  }
  const std::uint32_t nodes = kg.node_count();
  for (std::uint32_t v = 0; v <= nodes; ++v) {
    KG::Start& start = kg.starts_[v];
    start = {start.fwd < entries ? place[start.fwd] : next, start.rev < entries ? place[start.rev] : next};
    if (v > 0 && kg.starts_[v - 1].fwd == start.fwd) kg.bare_nodes_ = true;
  }
  for (std::uint64_t e = 0; e < entries; ++e) {
    if (!kept[edges[e].label]) continue;
    if (entry_weights) (*entry_weights)[place[e]] = (*entry_weights)[e];
    edges[place[e]] = {edges[e].node, edges[e].label, place[edges[e].twin]};
  }
  if (entry_weights) entry_weights->resize(next);
  kg.edge_count_ = next / 2;
  if (next < entries) {  // the graph's memory is what it keeps
    auto smaller = std::make_unique_for_overwrite<Edge[]>(next);
    std::copy(edges, edges + next, smaller.get());
    kg.edges_ = std::move(smaller);
  }
  return std::nullopt;
}

}  // namespace lorvane
