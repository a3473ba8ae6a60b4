// lorvane info: figures about the graph.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/data.hpp"
#include "cli/interrupt.hpp"
#include "cli/messages.hpp"
#include "cli/stats.hpp"
#include "corpus/render.hpp"
#include "error.hpp"
#include "graph.hpp"
#include "graph_file.hpp"
#include "law.hpp"

namespace lorvane::cli {

using corpus::json_string;
namespace {

using Clock = std::chrono::steady_clock;

// Returns 0 when getrusage fails, so the figure reads as zero rather than as an error.
std::uint64_t peak_rss_bytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
#if defined(__APPLE__)
  return static_cast<std::uint64_t>(usage.ru_maxrss);  // bytes there
#else
  // ru_maxrss is in KiB here: 2048 becomes 2097152 bytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB
#endif
}

// Sizes and durations for people: one decimal, in a unit that suits them.
std::string human_bytes(std::uint64_t bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  // Divides by 1024 until the value is below 1024 or the unit is TiB: 1536 gives "1.5 KiB", and
  // 1023 gives "1023 B" with no decimal.
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) value /= 1024, ++unit;
  char text[64];
  std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return text;
}

// Under a second the value is shown in milliseconds: 0.25 gives "250.0 ms", and 3.14159 gives
// "3.14 s".
std::string human_seconds(double seconds) {
  char text[64];
  if (seconds < 1) std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  else std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// What a graph file says of itself, as a JSON object and as rows.
std::string graph_file_json(const GraphFileFacts& facts) {
  // The first section opens the array with "[" and later ones add ", ". No sections leaves the
  // string empty, which is written below as "[]".
  std::string sections;
  for (const GraphFileFacts::Section& section : facts.sections)
    sections.append(sections.empty() ? "[" : ", ")
        .append("{\"name\": ")
        .append(json_string(section_name(section.kind)))
        .append(", \"offset\": " + std::to_string(section.offset) + ", \"bytes\": " +
                std::to_string(section.bytes) + ", \"count\": " + std::to_string(section.count) + "}");
  // The checksum is put between quotes as it is, without json_string.
  return "{\"version\": " + std::to_string(facts.version) +
         ", \"bytes\": " + std::to_string(facts.file_bytes) +
         ", \"source_bytes\": " + std::to_string(facts.source_bytes) + ", \"source_sha256\": \"" +
         facts.source_sha256 + "\", \"skip_lines\": " + std::to_string(facts.skip_lines) +
         ", \"weights_column\": " + std::to_string(facts.weights_column) +
         ", \"sections\": " + (sections.empty() ? "[]" : sections + "]") + "}";
}

void add_graph_file_rows(const GraphFileFacts& facts,
                         std::vector<std::pair<std::string, std::string>>& rows) {
  rows.emplace_back("graph file version", std::to_string(facts.version));
  rows.emplace_back("graph file size", human_bytes(facts.file_bytes));
  rows.emplace_back("source size", std::to_string(facts.source_bytes) + " bytes");
  rows.emplace_back("source SHA-256", facts.source_sha256);
  // Skip and weights rows appear only when nonzero, that is, when the source used them.
  if (facts.skip_lines) rows.emplace_back("source lines skipped", std::to_string(facts.skip_lines));
  if (facts.weights_column) rows.emplace_back("source weights column", std::to_string(facts.weights_column));
  for (const GraphFileFacts::Section& section : facts.sections)
    rows.emplace_back("section " + std::string(section_name(section.kind)),
                      std::to_string(section.count) + " at " + std::to_string(section.offset) + ", " +
                          human_bytes(section.bytes));
}

}  // namespace

// Loads, filters, measures, then formats either one JSON object or aligned rows, and writes the
// result in one print_result call.
int run_info(const InfoArgs& args) {
  const std::string name = data_name(args.data);
  const Clock::time_point start = Clock::now();
  KG kg;
  defer_interrupts();  // a signal stops the load at its next chunk
  std::vector<double> entry_weights;
  std::optional<GraphFileFacts> graph_file;
  io::RdfCounts rdf;
  // No facts and no progress here: info takes no checksum and draws no bar. rdf and graph_file are
  // filled in for the report.
  if (!load_data(args.data, args.skip_lines, static_cast<unsigned>(args.threads), kg, nullptr, nullptr,
                 args.weights_column, &entry_weights, args.syntax, &rdf, &graph_file))
    return interrupted() ? interrupt_status() : exit_data;
  // As in build, the weights come from a column or from a mapped graph file that holds them.
  const bool weighted = args.weights_column > 0 || (graph_file && graph_file->weighted);
  // Taken before the filter, so that triples_read minus the count after it gives the triples left
  // out.
  const std::uint64_t triples_read = kg.edge_count();
  {
    RelationFilter filter = args.filter;
    // If reading the relation files failed, the filter is not applied and that failure is printed
    // instead.
    std::string failure = read_relation_files(args.keep_relations_file, args.drop_relations_file, filter);
    if (failure.empty())
      failure = apply_relation_filter(filter, name, kg, weighted ? &entry_weights : nullptr);
    if (!failure.empty()) {
      print_error(failure);
      return exit_data;
    }
  }
  exit_on_interrupts();
  // The load time is measured after the filter, so it includes the filtering.
  const double load_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // True when any keep or drop was asked for, even if the filter left every triple in.
  const bool filtered =
      args.filter.active() || !args.keep_relations_file.empty() || !args.drop_relations_file.empty();
  std::uint64_t second_order_bytes = 0;
  // The second-order index is built only to report its size, and is dropped at the end of this
  // statement.
  if (args.second_order)
    second_order_bytes = Neighbours{kg, static_cast<unsigned>(args.threads)}.memory_bytes();
  // entry_weights is moved into the temporary, so it cannot be used after this line.
  const std::uint64_t weights_bytes = weighted ? EdgeWeights{kg, std::move(entry_weights)}.memory_bytes() : 0;
  const GraphStats stats = graph_stats(kg);
  // A graph file or TSV data has no literal counts to report, so their rows are left out.
  const bool rdf_format =
      !graph_file && args.syntax.format.value_or(io::format_for_name(args.data)) != io::DataFormat::tsv;
  // Relations by triples, most first; ties in the order of first appearance.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> per_relation;
  if (args.relations) {
    const std::vector<std::uint64_t> counts = relation_triples(kg);
    for (std::uint32_t id = 0; id < counts.size(); ++id) per_relation.emplace_back(id, counts[id]);
    // stable_sort keeps equal counts in relation-id order, which is the order of first appearance.
    std::stable_sort(per_relation.begin(), per_relation.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  const std::uint64_t graph_bytes = kg.memory_bytes();
  // Read after the indexes above were built, so the peak includes them.
  const std::uint64_t rss = peak_rss_bytes();

  std::string text;
  if (args.json) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", load_seconds);
    // The first field opens the object with "{" and later ones add ", ". Keys are literals here
    // and need no escaping.
    const auto field = [&](std::string_view key, const std::string& value) {
      text.append(text.empty() ? "{" : ", ").append("\"").append(key).append("\": ").append(value);
    };
    field("file", json_string(name));
    field("triples", std::to_string(stats.triples));
    field("nodes", std::to_string(stats.nodes));
    field("relations", std::to_string(stats.relations));
    field("self_loops", std::to_string(stats.self_loops));
    field("degree_median", std::to_string(stats.degree_median));
    field("degree_p99", std::to_string(stats.degree_p99));
    field("degree_max", std::to_string(stats.degree_max));
    field("components", std::to_string(stats.components));
    field("largest_component", std::to_string(stats.largest_component));
    field("load_seconds", seconds);
    field("graph_bytes", std::to_string(graph_bytes));
    field("peak_rss_bytes", std::to_string(rss));
    // The filter only removes triples, so the difference cannot wrap.
    if (filtered) field("triples_left_out", std::to_string(triples_read - kg.edge_count()));
    if (rdf_format) {
      field("literal_triples_left_out", std::to_string(rdf.literal_triples));
      if (!args.syntax.graphs.empty())
        field("other_graph_triples_left_out", std::to_string(rdf.graph_triples));
    }
    if (args.second_order) field("second_order_bytes", std::to_string(second_order_bytes));
    if (weighted) field("weights_bytes", std::to_string(weights_bytes));
    if (graph_file) field("graph_file", graph_file_json(*graph_file));
    if (args.relations) {
      std::string object;
      for (const auto& [id, count] : per_relation)
        object.append(object.empty() ? "{" : ", ")
            .append(json_string(kg.edge_labels()[id]))
            .append(": ")
            .append(std::to_string(count));
      field("relation_triples", object.empty() ? "{}" : object + "}");
    }
    // Closes the object and ends the output with a line feed.
    text.append("}\n");
  } else {
    std::vector<std::pair<std::string, std::string>> rows = {
        {"file", name},
        {"triples", std::to_string(stats.triples)},
        {"nodes", std::to_string(stats.nodes)},
        {"relations", std::to_string(stats.relations)},
        {"self-loops", std::to_string(stats.self_loops)},
        {"degree median", std::to_string(stats.degree_median)},
        {"degree 99th percentile", std::to_string(stats.degree_p99)},
        {"degree max", std::to_string(stats.degree_max)},
        {"components", std::to_string(stats.components)},
        {"largest component", std::to_string(stats.largest_component)},
        {"load time", human_seconds(load_seconds)},
        {"graph memory", human_bytes(graph_bytes)},
        {"peak resident memory", human_bytes(rss)},
    };
    if (filtered) rows.emplace_back("triples left out", std::to_string(triples_read - kg.edge_count()));
    if (rdf_format) {
      rows.emplace_back("literal triples left out", std::to_string(rdf.literal_triples));
      if (!args.syntax.graphs.empty())
        rows.emplace_back("triples of other graphs left out", std::to_string(rdf.graph_triples));
    }
    if (args.second_order) rows.emplace_back("second-order index memory", human_bytes(second_order_bytes));
    if (weighted) rows.emplace_back("edge weights memory", human_bytes(weights_bytes));
    if (graph_file) add_graph_file_rows(*graph_file, rows);
    for (const auto& [id, count] : per_relation)
      rows.emplace_back("relation " + std::string(kg.edge_labels()[id]), std::to_string(count));
    std::size_t width = 0;
    // width is the longest key: with "peak resident memory" (20 characters) the widest, every
    // value starts at column 22, two spaces after it.
    for (const auto& row : rows) width = std::max(width, row.first.size());
    for (const auto& [key, value] : rows)
      text.append(key).append(width + 2 - key.size(), ' ').append(value).push_back('\n');
  }
  // A failed write gives exit 1 with the system message; a reader that went away still gives 0.
  return print_result(text);
}

}  // namespace lorvane::cli
