// The graph file: writing it, mapping it (the checks are graph_file_check.cpp).
#include "graph_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "graph_file_format.hpp"

namespace lorvane {

using graph_file::Header;
using graph_file::Section;

// Defined here rather than in graph.cpp: only a mapped graph needs it.
void KG::own_runs() {
  // Copies the borrowed arrays into owned ones so later code may write to them, since a borrowed
  // array may lie in read-only mapped memory. Arrays that are already owned are left alone. There
  // are node_count()+1 starts and two entries per triple: for example, 3 nodes and 5 triples give
  // 4 starts and 10 entries.
  if (!starts_.kept()) return;
  const std::size_t runs = std::size_t{node_count()} + 1, entries = 2 * edge_count_;
  auto starts = std::make_unique_for_overwrite<Start[]>(runs);
  std::copy(starts_.get(), starts_.get() + runs, starts.get());
  auto edges = std::make_unique_for_overwrite<Edge[]>(entries);
  std::copy(edges_.get(), edges_.get() + entries, edges.get());
  // Both copies are made before either member is replaced, and assigning an owned array drops that
  // array's keeper.
  starts_ = std::move(starts);
  edges_ = std::move(edges);
}

FilterResult filter_graph_relations(KG& kg, const RelationFilter& filter,
                                    std::vector<double>* entry_weights) {
  // Whether the graph is mapped is read before own_runs copies its runs.
  const bool mapped = kg.mapped();
  kg.own_runs();
  FilterResult result{filter_relations(kg, filter, entry_weights), {}};
  // Only a mapped graph needs the checks below, because its twins were checked only to lie among
  // the old entries.
  if (!mapped || result.unknown) return result;
  // A triple's two entries hold one relation: both are kept or neither.
  const std::uint64_t entries = 2 * kg.edge_count();
  // After filtering, the last run must end at the new entry count. For example, with 4 triples
  // kept, a last run ending at 7 instead of 8 means one entry was kept without its twin.
  if (kg.node_count() > 0 && kg.run(kg.node_count() - 1).end != entries) {
    result.damaged = "damaged entries (a triple's two entries have different relations)";
    return result;
  }
  // Every twin must still lie below the new entry count. The cast cannot lose bits, because a
  // mapped header is refused when it has more than UINT32_MAX/2 triples.
  for (std::uint64_t e = 0; e < entries; ++e)
    if (kg.entry(static_cast<std::uint32_t>(e)).twin >= entries) {
      result.damaged = "damaged entries (entry " + std::to_string(e) + "'s twin has another relation)";
      break;
    }
  return result;
}

// Names a section kind for messages; any value outside the enum, such as a kind read from a
// damaged table, gives "unknown".
std::string_view section_name(std::uint32_t kind) noexcept {
  switch (static_cast<SectionKind>(kind)) {
    case SectionKind::node_label_bytes: return "entity label bytes";
    case SectionKind::node_label_ends: return "entity label ends";
    case SectionKind::relation_label_bytes: return "relation label bytes";
    case SectionKind::relation_label_ends: return "relation label ends";
    case SectionKind::runs: return "runs";
    case SectionKind::entries: return "entries";
    case SectionKind::entry_weights: return "entry weights";
  }
  return "unknown";
}

namespace {

// Gives one hexadecimal digit's value, 0 to 15, or -1 for any other character.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool write_graph_file(const KG& kg, const std::vector<double>* entry_weights, GraphFileFacts& facts,
                      const std::function<bool(std::string_view)>& write) {
  // The arrays are written as their in-memory bytes, so only a little-endian layout matches the
  // file.
  static_assert(std::endian::native == std::endian::little, "graph files are little-endian");
  const Labels& nodes = kg.node_labels();
  const Labels& relations = kg.edge_labels();
  const std::uint64_t entries = 2 * kg.edge_count();
  struct Part {
    SectionKind kind;
    const void* data;
    std::uint64_t count;
  };
  // Each section's source and element count; each ends array and the runs hold one element more
  // than their labels or nodes.
  std::vector<Part> parts = {
      {SectionKind::node_label_bytes, nodes.bytes().data(), nodes.bytes().size()},
      {SectionKind::node_label_ends, nodes.ends(), std::uint64_t{nodes.size()} + 1},
      {SectionKind::relation_label_bytes, relations.bytes().data(), relations.bytes().size()},
      {SectionKind::relation_label_ends, relations.ends(), std::uint64_t{relations.size()} + 1},
      {SectionKind::runs, GraphFileAccess::runs(kg), std::uint64_t{kg.node_count()} + 1},
      {SectionKind::entries, GraphFileAccess::entries(kg), entries},
  };
  // Weights are written, and flagged, only when there is exactly one per entry; otherwise they are
  // left out.
  const bool weighted = entry_weights && entry_weights->size() == entries;
  if (weighted) parts.push_back({SectionKind::entry_weights, entry_weights->data(), entries});

  // The header and the table, then each section at the next aligned offset.
  std::string head(graph_file::aligned(graph_file_header_bytes + parts.size() * sizeof(Section)), '\0');
  // The first section starts after the aligned header and table: with 6 sections, 128 + 6 × 32 =
  // 320 is already a multiple of 64; with 7, 352 rounds up to 384.
  std::uint64_t offset = head.size();
  facts.sections.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::uint32_t kind = static_cast<std::uint32_t>(parts[i].kind);
    const std::uint32_t size = graph_file::element_bytes(kind);
    // A section's bytes are its count times its element size. For example, 10 entries × 12 = 120
    // bytes at offset 320, so the next section goes at aligned(440) = 448.
    const Section section{kind, size, offset, parts[i].count * size, parts[i].count};
    std::memcpy(head.data() + graph_file_header_bytes + i * sizeof(Section), &section, sizeof section);
    facts.sections.push_back({kind, offset, section.bytes, section.count});
    offset = graph_file::aligned(offset + section.bytes);
  }
  Header header{};
  std::memcpy(header.magic, graph_file_magic.data(), sizeof header.magic);
  header.version = graph_file_version;
  header.section_count = static_cast<std::uint32_t>(parts.size());
  header.file_bytes = offset;
  header.nodes = kg.node_count();
  header.relations = relations.size();
  header.triples = kg.edge_count();
  header.flags =
      (kg.has_bare_nodes() ? graph_file::flag_bare_nodes : 0) | (weighted ? graph_file::flag_weighted : 0);
  header.source_bytes = facts.source_bytes;
  // Each pair of hex digits becomes one byte; a shorter string fills fewer bytes and the rest stay
  // 0.
  for (std::size_t i = 0; i < 32 && 2 * i + 1 < facts.source_sha256.size(); ++i)
    header.source_sha256[i] = static_cast<unsigned char>(hex_value(facts.source_sha256[2 * i]) * 16 +
                                                         hex_value(facts.source_sha256[2 * i + 1]));
  header.skip_lines = facts.skip_lines;
  header.weights_column = facts.weights_column;
  // The header is copied in first so the checksum covers it and the table; checksum() reads its
  // own field as 0, so the header is then copied again with the sum.
  std::memcpy(head.data(), &header, sizeof header);
  header.checksum =
      graph_file::checksum(head.data(), graph_file_header_bytes + parts.size() * sizeof(Section));
  std::memcpy(head.data(), &header, sizeof header);
  facts.version = graph_file_version;
  facts.file_bytes = offset;
  facts.bare_nodes = kg.has_bare_nodes();
  facts.weighted = weighted;

  // The head goes first, then for each section its zero padding up to its offset and then its
  // bytes.
  if (!write(head)) return false;
  std::uint64_t written = head.size();
  static constexpr char zeros[graph_file_alignment] = {};
  for (const GraphFileFacts::Section& section : facts.sections) {
    // Each offset is the previous end rounded up to 64, so the gap is always shorter than the
    // zeros buffer; the first gap is 0.
    if (!write({zeros, static_cast<std::size_t>(section.offset - written)})) return false;
    // facts.sections was filled in the same order as parts, so their indexes match.
    const auto* data = static_cast<const char*>(parts[&section - facts.sections.data()].data);
    // In pieces of at most 1 GiB: one write(2) takes no more.
    for (std::uint64_t at = 0; at < section.bytes;) {
      const std::uint64_t piece = std::min<std::uint64_t>(section.bytes - at, std::uint64_t{1} << 30);
      if (!write({data + at, static_cast<std::size_t>(piece)})) return false;
      at += piece;
    }
    written = section.offset + section.bytes;
  }
  // The trailing padding makes the bytes written equal header.file_bytes.
  return write({zeros, static_cast<std::size_t>(offset - written)});
}

std::string open_graph_file(const std::string& path, KG& kg, GraphFileFacts& facts,
                            std::vector<double>* entry_weights, unsigned threads) {
  const std::string name = "graph file " + path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return name + ": " + std::strerror(errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return name + ": " + std::strerror(error);
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // A file shorter than a header is refused before mapping, which also keeps a length of 0 away
  // from mmap.
  if (size < graph_file_header_bytes) {
    ::close(fd);
    return name + ": truncated (" + std::to_string(size) + " bytes, less than a header)";
  }
  // The mapping outlives the descriptor; every process that maps the file
  // reads the same pages of the page cache.
  void* const address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // errno is saved first because close may change it.
  const int error = errno;
  ::close(fd);
  if (address == MAP_FAILED) return name + ": " + std::strerror(error);
  // Unmapped when the last graph that reads it goes.
  const std::shared_ptr<const void> keeper{
      address,
      [size](const void* mapped) { ::munmap(const_cast<void*>(mapped), static_cast<std::size_t>(size)); }};
  std::string failure =
      map_graph_image(static_cast<const char*>(address), size, keeper, kg, facts, entry_weights, threads);
  // Only a failure gets the path prefix; success stays an empty string.
  return failure.empty() ? failure : name + ": " + failure;
}

bool names_graph_file(const std::string& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  char first[graph_file_magic.size()];
  // Only a regular file is read, and it must yield all magic bytes at offset 0; a shorter file
  // gives false.
  const bool found = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                     ::pread(fd, first, sizeof first, 0) == static_cast<ssize_t>(sizeof first) &&
                     is_graph_file({first, sizeof first});
  ::close(fd);
  return found;
}

}  // namespace lorvane
