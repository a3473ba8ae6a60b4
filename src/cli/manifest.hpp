// The manifest of a `lorvane sample` run (--manifest FILE): a JSON record
// of everything that makes its output, so that running the tool again with
// its values makes the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/data.hpp"

namespace lorvane::cli {

// One option of `sample` as the manifest records it: its long name and its
// value as JSON (null when not given).
struct OptionValue {
  std::string_view name;
  std::string json;
};
// Every option of `sample`, one row each, in the order of the help.
std::vector<OptionValue> sample_options(const SampleArgs& args);
// The rule that gives the paths their random streams.
std::string stream_rule(const SampleArgs& args);

// The tool and its version, the input (name as given, size, SHA-256), every
// option from sample_options(), the seed, the stream rule and the number of
// paths written.
std::string manifest_json(const SampleArgs& args, const InputFacts& input, std::uint64_t walks,
                          std::uint64_t triples_walked);

}  // namespace lorvane::cli
