// The manifest of a `lorvane sample` run (--manifest FILE): a JSON record
// of everything that makes its output, so that running the tool again with
// its values makes the same bytes, and of what the run wrote.
#pragma once

#include <cstdint>
#include <string>

#include "cli/args.hpp"
#include "cli/data.hpp"
#include "cli/output.hpp"

namespace lorvane::cli {

// What the run wrote: the paths' output and the vocabulary (not given:
// `vocab` is null), and how long it took.
struct RunRecord {
  OutputFacts output;
  const OutputFacts* vocab = nullptr;
  std::uint64_t walks = 0;
  double wall_seconds = 0;
};

// The tool and its version, the input (name as given, size, SHA-256), every
// option from sample_options(), the seed, the stream rule, the number of
// paths written, the outputs (name as given, size and SHA-256 of a file;
// null for standard output, a device or a pipe) and the run's wall time.
std::string manifest_json(const SampleArgs& args, const InputFacts& input, const RunRecord& run);

}  // namespace lorvane::cli
