// The sampler's stream, in the order every front draws it: per path one
// Poisson draw for its length, then the walk (one uniform draw for the start,
// one per step); and the streams of the blocks that threads draw at once.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "graph.hpp"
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

// Draws one path: its length, then the walk. `sink.begin(path_len)` is
// called first and may refuse the path (return false), before any draw of
// the walk; then the walk goes to `sink` as KG::sample_path gives it. False
// if the sink refused or stopped the path. The graph must have a node.
template <class Sink>
bool draw_path(const KG& kg, const Poisson& poisson, std::uint64_t max_path_len, ChaCha20& rng, Sink& sink) {
  const std::uint64_t path_len = path_length(poisson(rng), max_path_len);
  if (!sink.begin(path_len)) return false;
  return kg.sample_path(path_len, rng, sink);
}

// The key of block `block` when paths are drawn in blocks by several
// threads: the sampler's key for `seed` (big-endian in bytes 0-7) with
// block + 1 big-endian in bytes 8-15, so that no block repeats the stream of
// one sampler.
inline std::array<std::uint8_t, 32> block_key(std::uint64_t seed, std::uint64_t block) noexcept {
  std::array<std::uint8_t, 32> key = ChaCha20::seed_from(seed);
  const std::uint64_t number = block + 1;
  for (std::size_t i = 0; i < 8; ++i) key[8 + i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  return key;
}

}  // namespace lorvane
