// The command-line tool `lorvane`: a second front over the core.
//
//   lorvane sample DATA ...   writes random paths, one per line (tsv, jsonl,
//                             space-joined text or ids)
//   lorvane info DATA         prints figures about the graph
//   lorvane build DATA -o F   writes the graph as a graph file, which DATA
//                             may then name (mapped, not parsed)
//
// The paths come in fixed blocks of 1024, block b drawn by the module's
// PathSampler(DATA, M, K, derive_seed(S, b)), rendered by the workers into
// their own buffers and written in block order, so the output is the same
// for every thread count; --single-stream gives the module's one stream,
// PathSampler(DATA, M, K, S), call for call. Errors carry the messages of
// the module's exceptions.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/help.hpp"
#include "cli/interrupt.hpp"
#include "cli/messages.hpp"

#ifndef LORVANE_VERSION
#define LORVANE_VERSION "unknown"
#endif

namespace lorvane::cli {
namespace {

int usage_error(std::string_view command, const std::string& message) {
  print_error(message);
  std::string hint = "Try 'lorvane";
  if (!command.empty()) hint.append(" ").append(command);
  hint.append(" --help'.\n");
  write_all(STDERR_FILENO, hint);
  return exit_usage;
}

int run(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  try {
    if (command == "sample") {
      SampleArgs args;
      return parse_sample(argc, argv, args) ? run_sample(args) : print_result(sample_help);
    }
    if (command == "info") {
      InfoArgs args;
      return parse_info(argc, argv, args) ? run_info(args) : print_result(info_help);
    }
    if (command == "build") {
      BuildArgs args;
      return parse_build(argc, argv, args) ? run_build(args) : print_result(build_help);
    }
  } catch (const UsageError& error) {
    return usage_error(command, error.message);
  }
  if (command == "-h" || command == "--help" || command == "help") return print_result(main_help);
  if (command == "--version" || command == "-V") return print_result("lorvane " LORVANE_VERSION "\n");
  if (command.empty()) return usage_error({}, "a command is needed: sample, info or build");
  return usage_error({}, "unknown command " + python_str_repr(command) + " (sample, info or build)");
}

}  // namespace
}  // namespace lorvane::cli

int main(int argc, char** argv) {
  using namespace lorvane::cli;
  // A closed pipe shows as EPIPE from write(), which ends the run quietly.
  std::signal(SIGPIPE, SIG_IGN);
  catch_interrupts();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    print_error("out of memory");
  } catch (const std::length_error&) {
    print_error("out of memory");
  } catch (const std::exception& e) {
    print_error(e.what());
  }
  return exit_data;
}
