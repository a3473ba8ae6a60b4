// The sampler's stream, in the order every front draws it: per path one
// Poisson draw for its length, then the start (the module's: one uniform
// draw), then one draw per step; the edge suffixes; and the streams of the
// blocks that threads or processes draw at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cursor.hpp"
#include "graph.hpp"
#include "law.hpp"
#include "random.hpp"

namespace lorvane {

// What a path's edges carry after their relation's label: walked from head
// to tail, or from tail to head.
inline constexpr std::string_view redge_suffix = "::-->";
inline constexpr std::string_view ledge_suffix = "::<--";

// The suffix of an edge walked forward or not. Both have one length, so
// only the bytes are chosen (a constant length where a path is written).
constexpr std::string_view edge_suffix(bool forward) noexcept {
  static_assert(redge_suffix.size() == ledge_suffix.size());
  return {forward ? redge_suffix.data() : ledge_suffix.data(), redge_suffix.size()};
}

// A path's first draw: its length (path_length of a Poisson draw).
inline std::uint64_t draw_path_length(const Poisson& poisson, std::uint64_t max_path_len, ChaCha20& rng) {
  return path_length(poisson(rng), max_path_len);
}

// How a path is drawn: its length (a Poisson draw, or `fixed` edges with no
// draw) and the law of its walk.
struct PathLaw {
  Poisson poisson{2.0};
  std::uint64_t max_len = 10;
  std::optional<std::uint64_t> fixed;
  WalkLaw walk;

  std::uint64_t draw_length(ChaCha20& rng) const {
    return fixed ? *fixed : draw_path_length(poisson, max_len, rng);
  }
};

// Draws one path: its length, then its start, then the walk. `sink.begin(
// path_len)` is called after the length draw and may refuse the path (return
// false) before any draw of the walk; `pick_start(rng)` gives the start node
// (it may draw from `rng` or not); then the walk from it goes to `sink` as
// walk() gives it (a WalkCursor's steps, law.hpp). False if the sink refused
// or stopped the path.
template <class PickStart, class Sink>
bool draw_path(const KG& kg, const PathLaw& law, ChaCha20& rng, PickStart&& pick_start, Sink& sink) {
  const std::uint64_t path_len = law.draw_length(rng);
  if (!sink.begin(path_len)) return false;
  const std::uint32_t start = pick_start(rng);
  return walk(kg, start, path_len, law.walk, rng, sink);
}

// The module's path: a Poisson length, the start drawn uniformly among all
// nodes (KG::select_node), the module's walk. The graph must have a node.
template <class Sink>
bool draw_path(const KG& kg, const Poisson& poisson, std::uint64_t max_path_len, ChaCha20& rng, Sink& sink) {
  const PathLaw law{.poisson = poisson, .max_len = max_path_len, .fixed = std::nullopt, .walk = {}};
  return draw_path(
      kg, law, rng, [&kg](ChaCha20& r) { return kg.select_node(r); }, sink);
}

// Output number index + 1 of SplitMix64 started from `seed` (64-bit
// arithmetic): the seed of block `index`. A bijection of the seed for each
// index, so the blocks of one seed never share a stream.
constexpr std::uint64_t derive_seed(std::uint64_t seed, std::uint64_t index) noexcept {
  std::uint64_t z = seed + (index + 1) * 0x9E3779B97F4A7C15;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// Paths come in blocks of this many when drawn by several threads or
// processes; part of the output's definition.
inline constexpr std::uint64_t block_paths = 1024;

// The key of block `block` (paths 1024 b to 1024 b + 1023): the key of a
// sampler seeded with derive_seed(seed, block), so block b is what
// PathSampler(DATA, mean, max, derive_seed(seed, b)) draws.
inline std::array<std::uint8_t, 32> block_key(std::uint64_t seed, std::uint64_t block) noexcept {
  return ChaCha20::seed_from(derive_seed(seed, block));
}

}  // namespace lorvane
