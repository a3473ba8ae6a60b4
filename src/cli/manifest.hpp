// The manifest of a `lorvane sample` run (--manifest FILE): a JSON record
// of everything that makes its output, so that running the tool again with
// its values makes the same bytes, and of what the run wrote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/data.hpp"
#include "io/manifest.hpp"
#include "io/output.hpp"

namespace lorvane::cli {

using io::OptionValue;
// Every option of `sample`, one row each, in the order of the help.
std::vector<OptionValue> sample_options(const SampleArgs& args);

// What the run wrote: the paths' output and the vocabulary (not given:
// `vocab` is null), how many paths over how many triples (after the
// relation filters), and how long it took.
struct RunRecord {
  io::OutputFacts output;
  const io::OutputFacts* vocab = nullptr;
  std::uint64_t walks = 0;
  std::uint64_t triples_walked = 0;
  double wall_seconds = 0;
};

// The manifest of the run (io::manifest_json): the tool, the input (name as
// given, size, SHA-256), every option from sample_options(), the seed, the
// stream rule, what the run wrote and its wall time.
std::string manifest_json(const SampleArgs& args, const io::InputFacts& input, const RunRecord& run);

}  // namespace lorvane::cli
