// A read file as the graph is built from it: the labels and, per line, the
// ids of its head, relation and tail.
#pragma once

#include <cstdint>
#include <vector>

#include "labels.hpp"

namespace lorvane {

// One line of the file, as ids into `Triples::entities` and `relations`.
struct Triple {
  std::uint32_t head;
  std::uint32_t relation;
  std::uint32_t tail;
};

struct Triples {
  Labels entities;
  Labels relations;
  std::vector<Triple> lines;
  std::vector<Degree> degrees;  // by entity id
};

// Ids are 32-bit and every edge stands twice in the adjacency, so a graph
// holds at most 2^31 - 1 triples; more is an error, never a wrong path.
inline constexpr std::uint64_t max_triples = (std::uint64_t{1} << 31) - 1;

}  // namespace lorvane
