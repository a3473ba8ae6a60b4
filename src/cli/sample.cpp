// lorvane sample: random paths through the graph, one per line.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/corpus_output.hpp"
#include "cli/data.hpp"
#include "cli/interrupt.hpp"
#include "cli/manifest.hpp"
#include "cli/messages.hpp"
#include "cli/progress.hpp"
#include "cli/start_list.hpp"
#include "corpus/corpus.hpp"
#include "corpus/tokens.hpp"
#include "error.hpp"
#include "graph.hpp"
#include "io/files.hpp"
#include "io/manifest.hpp"
#include "io/output.hpp"
#include "random.hpp"

namespace lorvane::cli {
namespace {

using Clock = std::chrono::steady_clock;

using io::Output;
using io::OutputFacts;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first two of DATA, -o, --vocab, --manifest, --starts and the relation
// files that name the same file, as "A and B name the same file 'NAME'";
// empty if none do. An output may name no other file of the run, and DATA
// is no start list; two relation files may be one.
std::string same_file_message(const SampleArgs& args) {
  static constexpr std::string_view options[] = {
      "DATA", "-o", "--vocab", "--manifest", "--starts", "--keep-relations-file", "--drop-relations-file"};
  const std::string files[] = {args.data,
                               args.output,
                               args.vocab,
                               args.manifest,
                               args.starts_file,
                               args.keep_relations_file,
                               args.drop_relations_file};
  constexpr auto compared = [](std::size_t a, std::size_t b) {
    const auto written = [](std::size_t i) { return i >= 1 && i <= 3; };
    return written(a) || written(b) || (a == 0 && b == 4);
  };
  const auto same = io::same_file(files, compared);
  if (!same) return {};
  const auto [a, b] = *same;
  std::string message(options[a]);
  message.append(" and ").append(options[b]).append(" name the same file ");
  if (files[a] == files[b]) return message.append(python_str_repr(files[a]));
  return message.append("(")
      .append(python_str_repr(files[a]))
      .append(" and ")
      .append(python_str_repr(files[b]))
      .append(")");
}

}  // namespace

int run_sample(const SampleArgs& args) {
  const Clock::time_point run_start = Clock::now();
  const std::string name = data_name(args.data);
  // Two names for one file are refused before anything is read or written.
  if (std::string same = same_file_message(args); !same.empty()) throw UsageError{std::move(same)};
  Progress progress{!args.quiet && ::isatty(STDERR_FILENO) && !names_terminal(args.output)};
  // From here on a signal stops the load at its next chunk.
  defer_interrupts();
  // The relation files are read first: a bad name fails before the load.
  RelationFilter relations = args.relations;
  if (const std::string failure =
          read_relation_files(args.keep_relations_file, args.drop_relations_file, relations);
      !failure.empty()) {
    print_error(failure);
    return exit_data;
  }
  const Clock::time_point load_start = Clock::now();
  KG kg;
  InputFacts input;
  // The load's result does not depend on its threads: --single-stream
  // samples on one thread but loads on all.
  const unsigned load_threads = static_cast<unsigned>(args.single_stream ? default_threads() : args.threads);
  std::vector<double> entry_weights;
  std::optional<GraphFileFacts> graph_file;
  if (!load_data(args.data, args.skip_lines, load_threads, kg, args.manifest.empty() ? nullptr : &input,
                 &progress, args.weights_column, &entry_weights, args.syntax, nullptr, &graph_file)) {
    progress.finish(false, 0);
    return interrupted() ? interrupt_status() : exit_data;
  }
  // Weights read from DATA's column, or stored in a graph file by its build.
  const bool weighted = args.weights_column > 0 || (graph_file && graph_file->weighted);
  if (const std::string failure =
          apply_relation_filter(relations, name, kg, weighted ? &entry_weights : nullptr);
      !failure.empty()) {
    print_error(failure);
    return exit_data;
  }
  double load_seconds = seconds_since(load_start);

  // The starts are checked before anything is written.
  std::vector<std::uint32_t> list;
  if (!args.starts_file.empty()) {
    if (const std::string failure = read_start_list(args.starts_file, kg, list); !failure.empty()) {
      print_error(failure);
      return exit_data;
    }
  } else if (args.per_entity) {
    list.resize(kg.node_count());
    for (std::uint32_t id = 0; id < kg.node_count(); ++id) list[id] = id;
  }
  std::optional<EdgeWeights> weights;
  if (weighted) weights.emplace(kg, std::move(entry_weights));
  corpus::CorpusOptions options = corpus_options(args, list);
  if (weights) options.law.weights = &*weights;
  // What the law builds once (the neighbours of p/q, merged units) is built
  // before the first path and counted in the load's time.
  const Clock::time_point law_start = Clock::now();
  LawIndexes indexes;
  prepare_law(kg, options.law, indexes, load_threads);
  if (weights && options.law.weights != &*weights)
    weights.reset();  // merged: the column's units are done with
  load_seconds += seconds_since(law_start);
  std::uint64_t count = args.count;
  if (args.per_entity) {
    if (!corpus::corpus_paths(options)) {
      print_error("--per-entity " + std::to_string(args.walks_per_entity) + " times " +
                  std::to_string(list.size()) + " entities is more than 2^64 - 1 walks");
      return exit_data;
    }
    count = *corpus::corpus_paths(options);
  } else if (!args.starts_file.empty()) {
    if (count > 0 && list.empty()) {
      print_error(args.starts_file + ": no entity listed, no path can be drawn");
      return exit_data;
    }
  }
  if (count > 0 && kg.node_count() == 0) {
    print_error(error_message(Error{.kind = ErrorKind::empty_graph}, name));
    return exit_data;
  }

  if (interrupted()) {  // nothing written yet
    progress.finish(false, 0);
    return interrupt_status();
  }
  // From here on a signal ends the run at once, on whatever thread and
  // wherever it is blocked: the temporary files are removed, the message
  // printed, and every file that was there stays as it was.
  set_interrupt_message("interrupted, nothing was written");
  finish_on_interrupts();
  // Every file is opened before a path is drawn, so that a bad name fails at
  // once; a regular file is written beside its name and put in place at the end.
  Output out{file_hooks()}, vocab{file_hooks()}, manifest{file_hooks()};
  const auto fail = [&](const Output& file, int error) {
    progress.finish(false, 0);
    print_error(os_message(error, file.name()));
    out.discard();
    vocab.discard();
    manifest.discard();
    return exit_data;
  };
  const bool hashed = !args.manifest.empty();
  if (!out.open(args.output, hashed)) return fail(out, errno);
  set_interrupt_message(out.replaces() ? "interrupted, nothing was written to " + python_str_repr(out.name())
                                       : "interrupted, the output is incomplete");
  if (!args.manifest.empty() && !manifest.open(args.manifest)) return fail(manifest, errno);
  if (!args.vocab.empty()) {
    if (!vocab.open(args.vocab, hashed)) return fail(vocab, errno);
    OutputWriter writer{vocab};
    if (!corpus::write_vocabulary(kg, writer) || !vocab.close()) return fail(vocab, vocab.error());
  }
  progress.sampling(count, load_seconds, !::isatty(out.fd()));
  const Clock::time_point sample_start = Clock::now();
  OutputWriter writer{out, &progress};
  corpus::write_corpus(kg, options, writer);
  out.close();
  const double sample_seconds = seconds_since(sample_start);
  progress.finish(out.ok(), count);
  if (out.error()) return fail(out, out.error());
  // A manifest stands for a whole run: none when the reader went away
  // before the end. Written last, once the outputs are complete: to a file,
  // beside it and renamed after them; to a pipe or device, once they are in place.
  std::string record;
  if (!args.manifest.empty() && out.ok()) {
    const OutputFacts vocab_facts = vocab.facts();
    record = manifest_json(args, input,
                           RunRecord{.output = out.facts(),
                                     .vocab = args.vocab.empty() ? nullptr : &vocab_facts,
                                     .walks = count,
                                     .triples_walked = kg.edge_count(),
                                     .wall_seconds = seconds_since(run_start)});
    if (manifest.replaces() && (!manifest.write(record) || !manifest.close()))
      return fail(manifest, manifest.error());
  } else {
    manifest.discard();
  }
  // The run has succeeded: its files go into place, and a signal no longer stops it.
  hold_interrupts();
  for (Output* file : {&out, &vocab, &manifest})
    if (file->replaces() && !file->commit()) return fail(*file, file->error());
  if (!record.empty() && !manifest.replaces()) {
    set_interrupt_message("interrupted, the manifest is incomplete");
    finish_on_interrupts();
    if (!manifest.write(record) || !manifest.close()) {
      if (manifest.error()) print_error(os_message(manifest.error(), manifest.name()));
      return manifest.error() ? exit_data : exit_ok;
    }
  }
  if (args.verbose && out.ok()) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "lorvane: %llu paths; load %.3f s, sampling %.3f s (%.0f paths/s), %llu %s\n",
                  static_cast<unsigned long long>(count), load_seconds, sample_seconds,
                  sample_seconds > 0 ? static_cast<double>(count) / sample_seconds : 0.0,
                  static_cast<unsigned long long>(args.threads), args.threads == 1 ? "thread" : "threads");
    write_all(STDERR_FILENO, line);
  }
  return exit_ok;  // also when the reader went away: that ends a run quietly
}

}  // namespace lorvane::cli
