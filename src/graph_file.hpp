// The graph file: a loaded graph written once (`lorvane build`) and opened
// by mapping it, its arrays read in place with no parse and no copy, one
// copy in the page cache for every process that opens it.
//
// Layout (docs/graph-file.md): little-endian; a 128-byte header (magic,
// version, counts, flags, the source's size and SHA-256, a checksum of the
// header and the section table), the section table (32 bytes a section),
// then the sections, each at an offset that is a multiple of 64.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "law.hpp"

namespace lorvane {

inline constexpr std::string_view graph_file_magic{"LORVGRPH", 8};
inline constexpr std::uint32_t graph_file_version = 1;
inline constexpr std::size_t graph_file_header_bytes = 128;
inline constexpr std::size_t graph_file_alignment = 64;

// Whether `first_bytes` (a file's first bytes) begin a graph file.
inline bool is_graph_file(std::string_view first_bytes) noexcept {
  return first_bytes.substr(0, graph_file_magic.size()) == graph_file_magic;
}

// The sections, by kind.
enum class SectionKind : std::uint32_t {
  node_label_bytes = 1,      // the entity labels, each followed by a line feed
  node_label_ends = 2,       // uint64 per entity + 1 (Labels' ends)
  relation_label_bytes = 3,  // the relation labels, the same way
  relation_label_ends = 4,
  runs = 5,          // per node + 1: where its run and its reverse part begin (2 x uint32)
  entries = 6,       // per entry: node, relation, twin (3 x uint32)
  entry_weights = 7  // optional, per entry: its triple's weight as read (float64)
};
std::string_view section_name(std::uint32_t kind) noexcept;

// What a graph file says beside the graph.
struct GraphFileFacts {
  std::uint32_t version = graph_file_version;
  std::uint64_t file_bytes = 0;
  std::uint64_t source_bytes = 0;  // the source's size as read (compressed, for gzip)
  std::string source_sha256;       // 64 hexadecimal digits
  std::uint64_t skip_lines = 0;    // as given to the build
  std::uint32_t weights_column = 0;
  bool bare_nodes = false;  // a relation filter at build time left a node without edges
  bool weighted = false;    // the file holds the entries' weights
  struct Section {
    std::uint32_t kind;
    std::uint64_t offset, bytes, count;
  };
  std::vector<Section> sections;
};

// Writes `kg` as a graph file through `write` (false: the write failed,
// and so does this), with `entry_weights` (one per entry) if given and the
// source's facts from `facts` (its sections are filled in).
bool write_graph_file(const KG& kg, const std::vector<double>* entry_weights, GraphFileFacts& facts,
                      const std::function<bool(std::string_view)>& write);

// Checks the graph file image at `data` (`size` bytes, 8-byte aligned) and
// makes `kg` read its arrays in place, keeping `keeper` (what keeps the
// memory) alive as long as it does. On `threads` threads. Fills `facts`;
// copies the entries' weights into `entry_weights` if the file has them
// and it is given. Returns empty, or what is wrong with the file.
std::string map_graph_image(const char* data, std::size_t size, std::shared_ptr<const void> keeper, KG& kg,
                            GraphFileFacts& facts, std::vector<double>* entry_weights, unsigned threads);

// The same for the graph file at `path`, mapped read-only and shared.
// Returns empty, or a message: "graph file PATH: WHAT".
std::string open_graph_file(const std::string& path, KG& kg, GraphFileFacts& facts,
                            std::vector<double>* entry_weights, unsigned threads);

// filter_relations for a graph that may be mapped: its runs copied first
// (KG::own_runs), then checked again if they came from a graph file, whose
// twins (checked only to lie among the entries) may not survive the filter
// when it is damaged. The filter's unknown label, or a message (empty: done).
struct FilterResult {
  std::optional<std::string> unknown;
  std::string damaged;
};
FilterResult filter_graph_relations(KG& kg, const RelationFilter& filter, std::vector<double>* entry_weights);

// Whether the file at `path` is a regular file that begins as a graph file
// does (false for anything it cannot read: the loader says why).
bool names_graph_file(const std::string& path) noexcept;

}  // namespace lorvane
