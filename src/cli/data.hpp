// DATA, the triples file that every command reads: a file or standard input,
// plain or gzip-, bzip2- or zstd-compressed (found by its magic bytes, not
// its name), TSV, N-Triples or N-Quads (by --data-format or its name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "graph.hpp"
#include "graph_file.hpp"
#include "io/data_source.hpp"
#include "law.hpp"

namespace lorvane::cli {

class Progress;

// The name that messages give the data: its path, or <stdin> for -.
std::string data_name(const std::string& data);

using io::InputFacts;

// Loads the graph from the file at `data`, or from standard input for -,
// after `skip_lines` lines (which still count in the line numbers of
// messages), on `threads` threads; the load asks interrupted() between
// chunks. On failure prints the message and returns false; after a signal
// returns false with no message. `facts`, if given, gets the input's size
// and checksum. `progress`, if given, is shown the bytes read (of the
// file's size) at each chunk. `weights_column` above 0: field N of each
// line is its triple's weight, put per entry into `entry_weights`.
// `syntax`: how the text is read (TSV unless given or the name says);
// `counts`, if given, gets what an N-Triples or N-Quads load left out.
// A DATA that is a graph file (found by its magic bytes) is mapped instead
// (graph_file.hpp); `graph_file`, if given, then gets what it says, and
// `entry_weights` its weights if it holds them. Lines to skip, a weights
// column and a syntax are refused with a graph file: they were the build's.
bool load_data(const std::string& data, std::uint64_t skip_lines, unsigned threads, KG& kg,
               InputFacts* facts = nullptr, Progress* progress = nullptr, std::uint32_t weights_column = 0,
               std::vector<double>* entry_weights = nullptr, const DataSyntax& syntax = {},
               io::RdfCounts* counts = nullptr, std::optional<GraphFileFacts>* graph_file = nullptr);

// Leaves the relations `filter` drops out of `kg` (a mapped graph's runs
// copied first); an error message (naming
// `name`, the data, for a label it does not hold), or empty.
// Their weights go with the entries kept, if given.
std::string apply_relation_filter(const RelationFilter& filter, const std::string& name, KG& kg,
                                  std::vector<double>* entry_weights = nullptr);

}  // namespace lorvane::cli
