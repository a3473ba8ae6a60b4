// The graph file's header and section table as they lie in the file
// (little-endian; read and written on little-endian machines only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "graph_file.hpp"

namespace lorvane {

// What the graph file's code reads and writes of the graph's storage.
struct GraphFileAccess {
  static_assert(sizeof(KG::Start) == 8 && sizeof(Edge) == 12);
  static const void* runs(const KG& kg) noexcept { return kg.starts_.get(); }
  static const void* entries(const KG& kg) noexcept { return kg.edges_.get(); }
  static void adopt(KG& kg, const void* runs, const void* entries, std::uint64_t triples, bool bare_nodes,
                    Labels nodes, Labels relations, const std::shared_ptr<const void>& keeper) {
    kg.node_labels_ = std::move(nodes);
    kg.edge_labels_ = std::move(relations);
    kg.starts_ = HeldArray<KG::Start>::borrowed(static_cast<const KG::Start*>(runs), keeper);
    kg.edges_ = HeldArray<Edge>::borrowed(static_cast<const Edge*>(entries), keeper);
    kg.edge_count_ = triples;
    kg.bare_nodes_ = bare_nodes;
  }
};

}  // namespace lorvane

namespace lorvane::graph_file {

struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t section_count;
  std::uint64_t file_bytes;  // the whole file's size
  std::uint64_t nodes;
  std::uint64_t relations;
  std::uint64_t triples;
  std::uint64_t flags;  // flag_bare_nodes, flag_weighted
  std::uint64_t source_bytes;
  unsigned char source_sha256[32];
  std::uint64_t skip_lines;
  std::uint32_t weights_column;
  std::uint32_t reserved;
  std::uint64_t checksum;  // checksum() of the header (this field 0) and the section table
  std::uint64_t reserved2;
};
static_assert(sizeof(Header) == graph_file_header_bytes);
static_assert(offsetof(Header, checksum) == 112);

struct Section {
  std::uint32_t kind;
  std::uint32_t element_bytes;
  std::uint64_t offset;  // from the file's first byte, a multiple of graph_file_alignment
  std::uint64_t bytes;
  std::uint64_t count;  // elements
};
static_assert(sizeof(Section) == 32);

inline constexpr std::uint64_t flag_bare_nodes = 1;
inline constexpr std::uint64_t flag_weighted = 2;
inline constexpr std::uint64_t known_flags = flag_bare_nodes | flag_weighted;
inline constexpr std::uint32_t max_sections = 16;
inline constexpr std::uint32_t last_kind = static_cast<std::uint32_t>(SectionKind::entry_weights);

// FNV-1a, 64 bits, over the header with its checksum field read as 0 and
// then the section table: enough to find a flipped or torn byte.
inline std::uint64_t checksum(const char* header_and_table, std::size_t bytes) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (std::size_t i = 0; i < bytes; ++i) {
    const bool in_field = i >= offsetof(Header, checksum) && i < offsetof(Header, checksum) + 8;
    hash = (hash ^ (in_field ? 0 : static_cast<unsigned char>(header_and_table[i]))) * 0x100000001b3;
  }
  return hash;
}

// The size of an element of each kind of section.
inline std::uint32_t element_bytes(std::uint32_t kind) noexcept {
  switch (static_cast<SectionKind>(kind)) {
    case SectionKind::node_label_bytes:
    case SectionKind::relation_label_bytes: return 1;
    case SectionKind::node_label_ends:
    case SectionKind::relation_label_ends:
    case SectionKind::entry_weights: return 8;
    case SectionKind::runs: return 8;
    case SectionKind::entries: return 12;
  }
  return 0;
}

inline std::uint64_t aligned(std::uint64_t offset) noexcept {
  return (offset + graph_file_alignment - 1) / graph_file_alignment * graph_file_alignment;
}

}  // namespace lorvane::graph_file
