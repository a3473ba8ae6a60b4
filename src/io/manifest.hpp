// The manifest of a corpus run (the tool's --manifest, lorvane_walks'
// manifest=): a JSON record of everything that makes its output, so that
// running it again with its values makes the same bytes, and of what the
// run wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/data_source.hpp"
#include "io/output.hpp"

namespace lorvane::io {

// One option of a run as the manifest records it: its name and its value
// as JSON (null when not given).
struct OptionValue {
  std::string_view name;
  std::string json;
};

// An output of the run: its name as given, and what it holds.
struct OutputRecord {
  std::string name;
  OutputFacts facts;
};

struct ManifestRecord {
  std::string_view tool;     // "lorvane"
  std::string_view command;  // "sample"
  // The input (name as given, size, SHA-256) and any further fields of it;
  // none: null (a graph that was not read from a file).
  std::optional<OutputRecord> input;
  std::vector<OptionValue> input_fields;
  std::vector<OptionValue> options;  // every option, in the order of the front's help
  std::uint64_t seed = 0;
  std::string stream;  // stream_rule()
  std::uint64_t walks = 0;
  std::uint64_t triples_walked = 0;  // after the relation filters
  OutputRecord output;
  std::optional<OutputRecord> vocab;  // none: null
  double wall_seconds = 0;
};

// The tool and its version, the input, the options, the seed, the stream
// rule, the number of paths written and of triples walked, the outputs (name as given, size and
// SHA-256 of a file; null for standard output, a device or a pipe) and the
// run's wall time.
std::string manifest_json(const ManifestRecord& record);

// The rule that gives the paths their random streams; `other_law`: a walk
// law other than the module's, whose order of draws docs/cli.md gives.
std::string stream_rule(bool single_stream, bool per_entity, bool other_law);

// A double as the shortest JSON number that reads back as the same double.
std::string json_double(double value);

// A string as JSON; null for an empty one.
std::string json_string_or_null(std::string_view value);

}  // namespace lorvane::io
