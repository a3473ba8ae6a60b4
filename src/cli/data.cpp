/*
 * Builds the KG that every command works on. load_data either maps a graph file or parses text
 * through io::read_data, with a LoadWatch as the read's stop check. apply_relation_filter then
 * removes relations from the graph. Both print or return their messages, so callers only choose
 * the exit status.
 */
#include "cli/data.hpp"

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/console.hpp"
#include "cli/interrupt.hpp"
#include "cli/messages.hpp"
#include "cli/progress.hpp"
#include "error.hpp"
#include "file.hpp"
#include "io/data_source.hpp"
#include "io/sha256.hpp"

namespace lorvane::cli {
namespace {

// The load's stop check: draws the progress line, asks whether a signal came.
struct LoadWatch {
  // Null when no progress line is drawn; the stop check then only asks about signals.
  Progress* progress;
  // Zero for standard input, so the progress line then has no total to measure against.
  std::uint64_t total;  // the file's size, 0 if not known
  // True when the caller asked for facts, so the progress line can show that a checksum is being
  // taken.
  bool checksum;
  // Atomic because the reading threads add to it while the stop callback reads it. Relaxed order
  // is enough, since the value is only shown.
  std::atomic<std::uint64_t> bytes{0};  // read so far, by whichever thread reads

  // The callback is a captureless lambda that gets the watch through context (this), so the watch
  // must outlive the read that calls it.
  StopCheck check() {
    return {.stop =
                [](void* context) {
                  LoadWatch& watch = *static_cast<LoadWatch*>(context);
                  if (watch.progress)
                    watch.progress->loading(watch.bytes.load(std::memory_order_relaxed), watch.total,
                                            watch.checksum);
                  // Returning interrupted() is what lets a signal stop the load between chunks.
                  return interrupted();
                },
            .context = this};
  }
};

}  // namespace

// For example "-" becomes "<stdin>", and "kg.tsv" stays "kg.tsv".
std::string data_name(const std::string& data) { return data == "-" ? "<stdin>" : data; }

bool load_data(const std::string& data, std::uint64_t skip_lines, unsigned threads, KG& kg, InputFacts* facts,
               Progress* progress, std::uint32_t weights_column, std::vector<double>* entry_weights,
               const DataSyntax& syntax, io::RdfCounts* counts, std::optional<GraphFileFacts>* graph_file) {
  const std::string name = data_name(data);
  // Standard input is never checked, so a graph file piped in through "-" goes down the text path.
  if (data != "-" && names_graph_file(data)) {
    // A graph file already records the build's skip and weights column, so giving them again is
    // refused rather than ignored.
    if (skip_lines > 0 || weights_column > 0) {
      print_error(name +
                  ": a graph file: --skip-lines and --weights-column are for a triples file (give them to "
                  "lorvane build)");
      return false;
    }
    if (syntax.format || syntax.keep_literals || !syntax.graphs.empty()) {
      print_error(name +
                  ": a graph file: --data-format, --keep-literals and --graph are for a triples file (give "
                  "them to lorvane build)");
      return false;
    }
    GraphFileFacts read;
    if (std::string failure = open_graph_file(data, kg, read, entry_weights, threads); !failure.empty()) {
      print_error(failure);
      return false;
    }
    if (facts) {  // the manifest's record of the input: the graph file's own bytes
      // A graph file's manifest record is the hash of the graph file itself. A positive result is
      // a system error with a message; any other nonzero result returns false silently.
      const int error = io::hash_file(data, facts->bytes, facts->sha256,
                                      StopCheck{.stop = [](void*) { return interrupted(); }});
      if (error > 0) print_error(os_message(error, name));
      if (error != 0) return false;
    }
    if (graph_file) *graph_file = std::move(read);
    return true;
  }
  // An explicit --data-format wins; otherwise the syntax comes from the name.
  const io::DataFormat format = syntax.format.value_or(io::format_for_name(data));
  // With TSV chosen, the RDF-only options would have no effect, so they are refused.
  if (format == io::DataFormat::tsv && (syntax.keep_literals || !syntax.graphs.empty())) {
    print_error(name +
                ": --keep-literals and --graph read N-Triples or N-Quads, and the data is read as TSV "
                "(its name ends in none of .nt, .nq, .ttl; --data-format says how to read it)");
    return false;
  }
  // N-Triples carry no graph names, so --graph is refused there.
  if (format == io::DataFormat::ntriples && !syntax.graphs.empty()) {
    print_error(name + ": --graph keeps the triples of N-Quads graphs, and the data is read as N-Triples");
    return false;
  }
  File file;
  std::uint64_t size = 0;
  // Standard input is not opened: size stays 0 and the read below uses stdin.
  if (data != "-") {
    if (Error error = open_file(data, file, size)) {
      print_error(data_message(error, name));
      return false;
    }
  }
  // checksum is true exactly when facts is given, the case in which read_data fills in the input's
  // size and checksum.
  LoadWatch watch{.progress = progress, .total = size, .checksum = facts != nullptr};
  std::string failure;
  Error error = io::read_data(file ? file.get() : stdin, size, name,
                              {.skip_lines = skip_lines,
                               .threads = threads,
                               .stop = watch.check(),
                               .bytes_read = &watch.bytes,
                               .facts = facts,
                               .weights_column = weights_column,
                               .entry_weights = entry_weights,
                               .format = format,
                               .keep_literals = syntax.keep_literals,
                               .graphs = syntax.graphs,
                               .rdf_counts = counts},
                              kg, failure);
  // A signal stops the load, or fails a read that it woke.
  if (interrupted()) return false;
  // The progress line is cleared only on failure, so that the message does not land on it.
  if (progress && error) progress->clear();
  // The reader's own detailed failure text is preferred; the generic error message is used only
  // when it gave none.
  if (!failure.empty()) print_error(failure);
  else if (error) print_error(data_message(error, name));
  return !error;
}

std::string apply_relation_filter(const RelationFilter& filter, const std::string& name, KG& kg,
                                  std::vector<double>* entry_weights) {
  // An inactive filter leaves kg untouched, so nothing is copied from a mapped graph.
  if (!filter.active()) return {};
  const FilterResult result = filter_graph_relations(kg, filter, entry_weights);
  if (result.unknown)
    return name + ": no relation " + python_str_repr(*result.unknown) +
           " in the graph (given to keep or drop)";
  // A graph file whose contents the filter found inconsistent is reported under "graph file NAME".
  if (!result.damaged.empty()) return "graph file " + name + ": " + result.damaged;
  return {};
}

}  // namespace lorvane::cli
