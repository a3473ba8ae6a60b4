// lorvane sample: random paths through the graph, one per line.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/data.hpp"
#include "cli/interrupt.hpp"
#include "cli/manifest.hpp"
#include "cli/messages.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/render.hpp"
#include "cli/runner.hpp"
#include "cli/tokens.hpp"
#include "error.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace lorvane::cli {

int run_sample(const SampleArgs& args) {
  const std::string name = data_name(args.data);
  KG kg;
  InputFacts input;
  if (!load_data(args.data, args.skip_lines, kg, args.manifest.empty() ? nullptr : &input)) return exit_data;
  if (args.count > 0 && kg.node_count() == 0) {
    print_error(error_message(Error{.kind = ErrorKind::empty_graph}, name));
    return exit_data;
  }
  defer_interrupts();  // from here on a signal stops the run, which cleans up
  // Every file is opened before a path is drawn, so that a bad name fails at once.
  Output out, vocab, manifest;
  const auto fail = [&](const Output& file, int error) {
    print_error(os_message(error, file.name()));
    if (&file != &out) out.remove();  // empty, or a run not to be trusted
    vocab.remove();
    manifest.remove();
    return exit_data;
  };
  if (!out.open(args.output)) return fail(out, errno);
  if (!args.manifest.empty() && !manifest.open(args.manifest)) return fail(manifest, errno);
  if (!args.vocab.empty()) {
    if (!vocab.open(args.vocab)) return fail(vocab, errno);
    if (!write_vocabulary(kg, vocab) || !vocab.close()) return fail(vocab, vocab.error());
  }
  const bool bar = !args.quiet && ::isatty(STDERR_FILENO) && !::isatty(out.fd());
  Progress progress{bar, args.count};
  std::optional<JsonEscapes> escapes;
  if (args.format == Format::jsonl) escapes.emplace(kg);
  write_paths(Job{kg, escapes ? &*escapes : nullptr, Poisson{args.mean}, args, out, progress});
  if (interrupted()) {
    progress.finish(false, args.count);
    vocab.remove();
    manifest.remove();
    print_error(out.remove() ? "interrupted, removed the incomplete output " + python_str_repr(out.name())
                             : "interrupted, the output is incomplete");
    return exit_interrupted;
  }
  out.close();
  progress.finish(out.ok(), args.count);
  if (out.error()) {
    print_error(os_message(out.error(), out.name()));
    manifest.remove();
    return exit_data;
  }
  // Written once the paths are all out: a manifest stands for a whole run.
  if (!args.manifest.empty()) {
    if (!out.ok()) manifest.remove();  // the reader went away before the end
    else if (!manifest.write(manifest_json(args, input, args.count)) || !manifest.close())
      return fail(manifest, manifest.error());
  }
  return exit_ok;  // also when the reader went away: that ends a run quietly
}

}  // namespace lorvane::cli
