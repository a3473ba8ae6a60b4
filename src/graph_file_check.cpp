// Mapping a graph file image: every check that makes reading it in place
// safe, whatever its bytes (a damaged or hostile file is refused, never
// read out of bounds). The header, the table and the sections' places
// first; then, on several threads, every label's bounds and bytes, every
// run and every entry: O(labels' bytes + nodes + entries), reading each
// array once, in order.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "graph_file.hpp"
#include "graph_file_format.hpp"
#include "platform.hpp"
#include "scan.hpp"
#include "workers.hpp"

namespace lorvane {

using graph_file::Header;
using graph_file::Section;

namespace {

// Node v's run bounds as stored (KG's Start).
struct Bounds {
  std::uint32_t fwd, rev;
};
struct Entry {
  std::uint32_t node, label, twin;
};

// Runs `check(begin, end)` over [0, count) in slices on `workers`; the
// message of the first slice that fails, or empty.
template <class Check>
std::string in_slices(Workers& workers, std::uint64_t count, Check&& check) {
  const std::size_t slices = count < 4096 ? 1 : std::size_t{workers.threads()} * 4;
  std::vector<std::string> failures(slices);
  const auto run = [&](std::size_t i) { failures[i] = check(count * i / slices, count * (i + 1) / slices); };
  if (slices == 1) run(0);
  else workers.run(slices, run);
  for (std::string& failure : failures)
    if (!failure.empty()) return std::move(failure);
  return {};
}

std::string number(std::uint64_t n) { return std::to_string(n); }

// Labels [begin, end) of a label section: bounds, line feeds, ASCII flags,
// then their bytes as UTF-8 (labels end in a line feed, so a slice of whole
// labels holds whole characters).
std::string check_labels(const char* bytes, std::uint64_t byte_count, const std::uint64_t* ends,
                         std::uint64_t begin, std::uint64_t end, std::string_view what) {
  for (std::uint64_t id = begin; id < end; ++id) {
    const std::uint64_t from = Labels::end_offset(ends[id]), to = Labels::end_offset(ends[id + 1]);
    if (to <= from || to > byte_count || bytes[to - 1] != '\n')
      return "damaged " + std::string(what) + " label ends: label " + number(id) + " lies outside its bytes";
    if (!Labels::end_non_ascii(ends[id + 1])) {
      // A word at a time (the last may overlap the one before), then the rest.
      std::uint64_t high = 0, i = from;
      for (; i + 8 <= to; i += 8) high |= scan_detail::load8(bytes + i);
      if (i < to && to - from >= 8) high |= scan_detail::load8(bytes + to - 8);
      else
        for (; i < to; ++i) high |= static_cast<unsigned char>(bytes[i]);
      if (high & 0x8080808080808080)
        return "damaged " + std::string(what) + " labels: label " + number(id) +
               " is marked ASCII and is not";
    }
  }
  const std::uint64_t from = Labels::end_offset(ends[begin]), to = Labels::end_offset(ends[end]);
  if (check_utf8({bytes + from, static_cast<std::size_t>(to - from)}))
    return "damaged " + std::string(what) + " labels (not UTF-8)";
  return {};
}

}  // namespace

std::string map_graph_image(const char* data, std::size_t size, std::shared_ptr<const void> keeper, KG& kg,
                            GraphFileFacts& facts, std::vector<double>* entry_weights, unsigned threads) {
  if constexpr (std::endian::native != std::endian::little)
    return "graph files are little-endian, and this machine is not";
  if (size < graph_file_magic.size() || !is_graph_file({data, graph_file_magic.size()}))
    return "not a graph file (it does not begin with " + std::string(graph_file_magic) + ")";
  if (size < graph_file_header_bytes)
    return "truncated (" + number(size) + " bytes, less than a header's " + number(graph_file_header_bytes) +
           ")";
  Header header;
  std::memcpy(&header, data, sizeof header);
  if (header.version != graph_file_version)
    return "version " + number(header.version) + "; this lorvane reads version " +
           number(graph_file_version) + " (write it again with lorvane build)";
  if (header.section_count == 0 || header.section_count > graph_file::max_sections)
    return "damaged header (" + number(header.section_count) + " sections)";
  const std::uint64_t table_end =
      graph_file_header_bytes + std::uint64_t{header.section_count} * sizeof(Section);
  if (table_end > size) return "truncated (" + number(size) + " bytes, the section table is cut)";
  if (graph_file::checksum(data, table_end) != header.checksum)
    return "damaged header (its checksum does not match)";
  if (header.file_bytes != size)
    return (size < header.file_bytes ? "truncated (" : "damaged (") + number(size) +
           " bytes, the header says " + number(header.file_bytes) + ")";
  if ((header.flags & ~graph_file::known_flags) != 0) return "damaged header (unknown flags)";
  const std::uint64_t entries = 2 * header.triples;
  if (header.nodes >= UINT32_MAX || header.relations >= UINT32_MAX || header.triples > UINT32_MAX / 2)
    return "damaged header (counts beyond a graph's)";

  // The sections: known kinds, each once, inside the file, aligned, apart.
  const Section* found[graph_file::last_kind + 1] = {};
  std::vector<Section> table(header.section_count);
  std::memcpy(table.data(), data + graph_file_header_bytes, table.size() * sizeof(Section));
  for (const Section& section : table) {
    const std::string what = "damaged section table (" + std::string(section_name(section.kind)) + ": ";
    if (section.kind == 0 || section.kind > graph_file::last_kind || found[section.kind])
      return what + "kind " + number(section.kind) + " unknown or repeated)";
    if (section.element_bytes != graph_file::element_bytes(section.kind) || section.count > section.bytes ||
        section.bytes != section.count * section.element_bytes)
      return what + "its size does not match its count)";
    if (section.offset % graph_file_alignment != 0 || section.offset < table_end || section.offset > size ||
        section.bytes > size - section.offset)
      return what + "offset " + number(section.offset) + " and size " + number(section.bytes) +
             " are not inside the file's " + number(size) + " bytes, aligned)";
    found[section.kind] = &section;
  }
  std::vector<Section> by_offset = table;
  std::sort(by_offset.begin(), by_offset.end(),
            [](const Section& a, const Section& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < by_offset.size(); ++i)
    if (by_offset[i].offset < by_offset[i - 1].offset + by_offset[i - 1].bytes)
      return "damaged section table (" + std::string(section_name(by_offset[i].kind)) + " overlaps " +
             std::string(section_name(by_offset[i - 1].kind)) + ")";
  const bool weighted = (header.flags & graph_file::flag_weighted) != 0;
  const std::uint64_t counts[] = {
      0, 0, header.nodes + 1, 0, header.relations + 1, header.nodes + 1, entries, entries};
  for (std::uint32_t kind = 1; kind <= graph_file::last_kind; ++kind) {
    const bool needed = kind != static_cast<std::uint32_t>(SectionKind::entry_weights) || weighted;
    if (needed != (found[kind] != nullptr))
      return "damaged section table (" + std::string(section_name(kind)) +
             (needed ? " missing)" : " not flagged)");
    if (found[kind] && counts[kind] != 0 && found[kind]->count != counts[kind])
      return "damaged section table (" + std::string(section_name(kind)) + " holds " +
             number(found[kind]->count) + " elements, the header's counts say " + number(counts[kind]) + ")";
  }
  const auto at = [&](SectionKind kind) { return data + found[static_cast<std::uint32_t>(kind)]->offset; };
  const auto bytes_of = [&](SectionKind kind) { return found[static_cast<std::uint32_t>(kind)]->bytes; };

  const auto* node_ends = reinterpret_cast<const std::uint64_t*>(at(SectionKind::node_label_ends));
  const auto* relation_ends = reinterpret_cast<const std::uint64_t*>(at(SectionKind::relation_label_ends));
  const auto* runs = reinterpret_cast<const Bounds*>(at(SectionKind::runs));
  const auto* edges = reinterpret_cast<const Entry*>(at(SectionKind::entries));
  const char* node_bytes = at(SectionKind::node_label_bytes);
  const char* relation_bytes = at(SectionKind::relation_label_bytes);
  const std::uint64_t nodes = header.nodes, relations = header.relations;
  const bool bare = (header.flags & graph_file::flag_bare_nodes) != 0;

  // The arrays, on several threads: first what each later check relies on.
  if (node_ends[0] != 0 || relation_ends[0] != 0) return "damaged label ends (the first is not 0)";
  if (runs[0].fwd != 0 || runs[nodes].fwd != entries || runs[nodes].rev != entries)
    return "damaged runs (they do not cover the entries)";
  Workers workers{std::max(1u, std::min(threads, max_load_threads))};
  std::string failure = in_slices(workers, nodes, [&](std::uint64_t begin, std::uint64_t end) {
    return check_labels(node_bytes, bytes_of(SectionKind::node_label_bytes), node_ends, begin, end, "entity");
  });
  if (failure.empty())
    failure = check_labels(relation_bytes, bytes_of(SectionKind::relation_label_bytes), relation_ends, 0,
                           relations, "relation");
  if (!failure.empty()) return failure;
  failure = in_slices(workers, nodes, [&](std::uint64_t begin, std::uint64_t end) -> std::string {
    for (std::uint64_t v = begin; v < end; ++v) {
      const Bounds run = runs[v], next = runs[v + 1];
      if (run.fwd > run.rev || run.rev > next.fwd || (!bare && run.fwd == next.fwd))
        return "damaged runs (node " + number(v) + "'s run is out of order" + (bare ? "" : " or empty") + ")";
    }
    return {};
  });
  if (!failure.empty()) return failure;
  // Each entry: its node, relation and twin among the counts, read in
  // order. A twin is not checked to lie in its node's run (that costs a
  // read at random per entry): a walk reads only the entry a twin names
  // (KG::position_in wraps, and a run's begin plus it is the twin again),
  // so a wrong one makes wrong paths, never a read outside the arrays.
  failure = in_slices(workers, entries, [&](std::uint64_t begin, std::uint64_t end) -> std::string {
    std::uint32_t bad = 0;
    for (std::uint64_t e = begin; e < end; ++e)
      bad |= static_cast<std::uint32_t>(edges[e].node >= nodes) | (edges[e].label >= relations) |
             (edges[e].twin >= entries);
    if (bad == 0) return {};
    for (std::uint64_t e = begin;; ++e)
      if (edges[e].node >= nodes || edges[e].label >= relations || edges[e].twin >= entries)
        return "damaged entries (entry " + number(e) + " leads outside the graph)";
  });
  if (!failure.empty()) return failure;
  if (weighted && entry_weights) {
    const auto* weights = reinterpret_cast<const double*>(at(SectionKind::entry_weights));
    entry_weights->assign(weights, weights + entries);
    for (std::uint64_t e = 0; e < entries; ++e)
      if (!std::isfinite(weights[e]) || weights[e] < 0)
        return "damaged entry weights (entry " + number(e) + "'s is not a finite number >= 0)";
  }

  facts.version = header.version;
  facts.file_bytes = size;
  facts.source_bytes = header.source_bytes;
  static constexpr char hex[] = "0123456789abcdef";
  facts.source_sha256.clear();
  for (const unsigned char byte : header.source_sha256)
    facts.source_sha256.append({hex[byte >> 4], hex[byte & 15]});
  facts.skip_lines = header.skip_lines;
  facts.weights_column = header.weights_column;
  facts.bare_nodes = bare;
  facts.weighted = weighted;
  facts.sections.clear();
  for (const Section& section : table)
    facts.sections.push_back({section.kind, section.offset, section.bytes, section.count});
  GraphFileAccess::adopt(kg, runs, edges, header.triples, bare,
                         Labels{node_bytes, bytes_of(SectionKind::node_label_bytes), node_ends,
                                static_cast<std::uint32_t>(nodes), keeper},
                         Labels{relation_bytes, bytes_of(SectionKind::relation_label_bytes), relation_ends,
                                static_cast<std::uint32_t>(relations), keeper},
                         keeper);
  return {};
}

}  // namespace lorvane
