// lorvane build: the graph of DATA written as a graph file (graph_file.hpp).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/data.hpp"
#include "cli/interrupt.hpp"
#include "cli/messages.hpp"
#include "cli/progress.hpp"
#include "graph_file.hpp"
#include "io/files.hpp"
#include "io/output.hpp"

namespace lorvane::cli {

// Runs in a fixed order: refuse an output that names an input, load DATA, drop relations, then
// write the graph file through an io::Output. A failure prints its message and returns exit_data,
// and a signal returns interrupt_status().
int run_build(const BuildArgs& args) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const std::string name = data_name(args.data);
  {
    // The graph file may name no file the run reads.
    static constexpr std::string_view options[] = {"-o", "DATA", "--keep-relations-file",
                                                   "--drop-relations-file"};
    // files[0] is the output. The predicate accepts only pairs where one index is 0, so only a
    // clash with -o is refused here. The message names both options and quotes the second path,
    // e.g. "-o and DATA name the same file 'g.tsv'".
    const std::string files[] = {args.output, args.data, args.keep_relations_file, args.drop_relations_file};
    if (const auto same = io::same_file(files, [](std::size_t a, std::size_t b) { return a == 0 || b == 0; }))
      throw UsageError{std::string(options[same->first]) + " and " + std::string(options[same->second]) +
                       " name the same file " + python_str_repr(files[same->second])};
  }
  // The progress line is drawn only when not quiet and standard error is a terminal.
  Progress progress{!args.quiet && ::isatty(STDERR_FILENO)};
  // Per info.cpp, a signal from here on stops the load at its next chunk instead of ending the
  // process at once.
  defer_interrupts();
  // A copy, because args is const and read_relation_files adds the labels read from the files to
  // the filter it is given.
  RelationFilter relations = args.filter;
  if (const std::string failure =
          read_relation_files(args.keep_relations_file, args.drop_relations_file, relations);
      !failure.empty()) {
    print_error(failure);
    return exit_data;
  }
  KG kg;
  InputFacts input;
  std::vector<double> entry_weights;
  std::optional<GraphFileFacts> mapped;
  // Passing &mapped lets a DATA that is already a graph file be mapped, with its recorded facts
  // and any stored weights returned.
  if (!load_data(args.data, args.skip_lines, static_cast<unsigned>(args.threads), kg, &input, &progress,
                 args.weights_column, &entry_weights, args.syntax, nullptr, &mapped)) {
    progress.finish(false, 0);
    // load_data has already printed its message unless a signal stopped it, so only the status is
    // chosen here.
    return interrupted() ? interrupt_status() : exit_data;
  }
  // Cleared so that a later error message does not land on the progress line.
  progress.clear();
  // Weights come either from a column of a triples file or from a mapped graph file that holds
  // them. Passing entry_weights to the filter keeps them aligned with the entries it keeps.
  const bool weighted = args.weights_column > 0 || (mapped && mapped->weighted);
  if (const std::string failure =
          apply_relation_filter(relations, name, kg, weighted ? &entry_weights : nullptr);
      !failure.empty()) {
    print_error(failure);
    return exit_data;
  }
  // A signal that came during the load or the filter ends the run here, before any output is
  // opened.
  if (interrupted()) return interrupt_status();

  // Written beside its name and put in place once whole, as every output.
  set_interrupt_message("interrupted, nothing was written");
  finish_on_interrupts();
  io::Output out{file_hooks()};
  // Prints the system message naming the output, discards whatever was written, and returns
  // exit_data.
  const auto fail = [&](int error) {
    print_error(os_message(error, out.name()));
    out.discard();
    return exit_data;
  };
  if (!out.open(args.output)) return fail(errno);
  // When the output replaces a named file once whole, an interrupt leaves that file as it was.
  // Otherwise the bytes already written stay and form a partial graph file.
  set_interrupt_message(out.replaces() ? "interrupted, nothing was written to " + python_str_repr(out.name())
                                       : "interrupted, the graph file is incomplete");
  GraphFileFacts facts;
  // By default the record describes the triples file just read: its size and checksum as load_data
  // measured them.
  facts.source_bytes = input.bytes, facts.source_sha256 = input.sha256;
  facts.skip_lines = args.skip_lines, facts.weights_column = args.weights_column;
  if (mapped) {  // a graph file built again keeps its source's record
    facts.source_bytes = mapped->source_bytes, facts.source_sha256 = mapped->source_sha256;
    facts.skip_lines = mapped->skip_lines, facts.weights_column = mapped->weights_column;
  }
  const bool written = write_graph_file(kg, weighted ? &entry_weights : nullptr, facts,
                                        [&](std::string_view bytes) { return out.write(bytes); });
  // A failed write or close that left no error code is reported as EIO, so the message always
  // names a system error.
  if (!written || !out.close()) return fail(out.error() ? out.error() : EIO);
  hold_interrupts();
  // Only a replacing output needs the commit that puts it in place; for any other output the close
  // above already finished it.
  if (out.replaces() && !out.commit()) return fail(out.error());
  if (!args.quiet) {
    // snprintf cuts a longer line, such as one with a very long output name, to 255 characters
    // instead of overflowing.
    char line[256];
    std::snprintf(line, sizeof line,
                  "lorvane: wrote %s: %llu triples, %u entities, %u relations, %llu bytes in %.3f s\n",
                  python_str_repr(out.name()).c_str(), static_cast<unsigned long long>(kg.edge_count()),
                  kg.node_count(), kg.edge_labels().size(), static_cast<unsigned long long>(facts.file_bytes),
                  std::chrono::duration<double>(Clock::now() - start).count());
    // The summary goes to standard error, so an output of "-" on standard output holds only the
    // graph file.
    write_all(STDERR_FILENO, line);
  }
  return exit_ok;
}

}  // namespace lorvane::cli
