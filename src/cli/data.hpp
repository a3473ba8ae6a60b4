// DATA, the triples file that every command reads: a file or standard input,
// plain or gzip-compressed (found by its magic bytes, not its name).
#pragma once

#include <cstdint>
#include <string>

#include "graph.hpp"
#include "law.hpp"

namespace lorvane::cli {

// The name that messages give the data: its path, or <stdin> for -.
std::string data_name(const std::string& data);

// What the manifest says of the input: its bytes as read (compressed, for
// gzip) and their SHA-256.
struct InputFacts {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Loads the graph from the file at `data`, or from standard input for -,
// after `skip_lines` lines (which still count in the line numbers of
// messages), on `threads` threads; the load asks interrupted() between
// chunks. On failure prints the message and returns false; after a signal
// returns false with no message. `facts`, if given, gets the input's size
// and checksum.
bool load_data(const std::string& data, std::uint64_t skip_lines, unsigned threads, KG& kg,
               InputFacts* facts = nullptr);

// Leaves the relations `filter` drops out of `kg`; an error message (naming
// `name`, the data, for a label it does not hold), or empty.
std::string apply_relation_filter(const RelationFilter& filter, const std::string& name, KG& kg);

// The same load of the file at `path` for a front that reports failures
// itself (the module lorvane_walks): nothing printed, `stop` asked between
// chunks. Returns the core's error (lines and offsets of the file, skipped
// lines counted), or with a `message` the input's own failure (a damaged
// gzip stream, not text).
Error read_data(const std::string& path, std::uint64_t skip_lines, unsigned threads, const StopCheck& stop,
                KG& kg, std::string& message);

}  // namespace lorvane::cli
