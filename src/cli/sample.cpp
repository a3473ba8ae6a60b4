// lorvane sample: random paths through the graph, one per line.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/data.hpp"
#include "cli/interrupt.hpp"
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
  if (Error error = load_data(args.data, kg)) {
    print_error(data_message(error, name));
    return exit_data;
  }
  if (args.count > 0 && kg.node_count() == 0) {
    print_error(error_message(Error{.kind = ErrorKind::empty_graph}, name));
    return exit_data;
  }
  defer_interrupts();  // from here on a signal stops the run, which cleans up
  // Every file is opened before a path is drawn, so that a bad name fails at once.
  Output out, vocab;
  const auto fail = [&](const Output& file, int error) {
    print_error(os_message(error, file.name()));
    if (&file != &out) out.remove();  // empty, or a run not to be trusted
    vocab.remove();
    return exit_data;
  };
  if (!out.open(args.output)) return fail(out, errno);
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
    print_error(out.remove() ? "interrupted, removed the incomplete output " + python_str_repr(out.name())
                             : "interrupted, the output is incomplete");
    return exit_interrupted;
  }
  out.close();
  progress.finish(out.ok(), args.count);
  if (out.error()) {
    print_error(os_message(out.error(), out.name()));
    return exit_data;
  }
  return exit_ok;  // also when the reader went away: that ends a run quietly
}

}  // namespace lorvane::cli
