// The arguments of the commands, read from argv.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/format.hpp"
#include "io/data_source.hpp"
#include "law.hpp"

namespace lorvane::cli {

constexpr std::uint64_t default_count = 10;
constexpr double default_mean = 2.0;
constexpr std::uint64_t default_max = 10;
constexpr std::uint64_t default_seed = 0;
constexpr std::uint64_t max_threads = 1024;

// The walk forms and the formats are the engine's (corpus/format.hpp).
using corpus::Form;
using corpus::form_name;
using corpus::form_names;
using corpus::Format;
using corpus::format_name;
using corpus::format_names;

// How DATA's text is read: its syntax (by the file's name unless given),
// and for N-Triples and N-Quads, literals kept as nodes and the graphs kept.
struct DataSyntax {
  std::optional<io::DataFormat> format;  // --data-format
  bool keep_literals = false;            // --keep-literals
  std::vector<std::string> graphs;       // --graph, each time given ("" the default graph)
};

struct SampleArgs {
  std::string data;
  std::uint64_t count = default_count;
  double mean = default_mean;
  std::uint64_t max_len = default_max;
  std::uint64_t seed = default_seed;
  std::uint64_t threads = 1;  // the machine's cores unless given
  std::string output = "-";
  Format format = Format::tsv;
  bool quiet = false;

  // Walk form, starts and streams.
  Form form = Form::path;
  std::string starts_file;             // start only from the entities listed there
  bool per_entity = false;             // N walks from every (listed) entity ...
  std::uint64_t walks_per_entity = 0;  // ... N
  bool single_stream = false;          // the module's one stream, on one thread
  bool verbose = false;                // a summary line on standard error

  // The walk's law (law.hpp).
  std::optional<std::uint64_t> length;  // --length: every walk exactly L edges
  WalkLaw law;
  std::uint32_t weights_column = 0;  // --weights-column: field N of DATA weighs its triple
  RelationFilter relations;
  std::string keep_relations_file, drop_relations_file;  // as given, for the manifest

  // Output and input files.
  std::string vocab;             // --vocab: the ids format's vocabulary
  std::string manifest;          // --manifest: the run's JSON record
  std::uint64_t skip_lines = 0;  // --skip-lines: header lines of DATA
  DataSyntax syntax;
};

struct InfoArgs {
  std::string data;
  RelationFilter filter;             // relations kept for the walk
  bool second_order = false;         // --second-order: the memory a --p/--q walk adds
  std::uint32_t weights_column = 0;  // --weights-column: read the weights, report their memory
  std::string keep_relations_file, drop_relations_file;
  bool json = false;
  bool relations = false;        // triples per relation
  std::uint64_t threads = 1;     // of the load: the machine's cores unless given
  std::uint64_t skip_lines = 0;  // --skip-lines: header lines of DATA
  DataSyntax syntax;
};

struct BuildArgs {
  std::string data;
  std::string output;                // -o: the graph file written
  std::uint32_t weights_column = 0;  // --weights-column: the weights stored with the graph
  RelationFilter filter;             // the relations kept in the graph file
  std::string keep_relations_file, drop_relations_file;
  std::uint64_t threads = 1;     // of the load: the machine's cores unless given
  std::uint64_t skip_lines = 0;  // --skip-lines: header lines of DATA
  DataSyntax syntax;             // --data-format, --keep-literals, --graph
  bool quiet = false;
};

// Bad arguments; `message` says which.
struct UsageError {
  std::string message;
};

// Read the arguments after argv[1], the command. False when the help was
// asked for; UsageError for bad arguments.
bool parse_sample(int argc, char** argv, SampleArgs& args);
bool parse_info(int argc, char** argv, InfoArgs& args);
bool parse_build(int argc, char** argv, BuildArgs& args);

// Reads the labels of --keep-relations-file / --drop-relations-file into
// `args`'s filter; an error message, or empty.
std::string read_relation_files(const std::string& keep_file, const std::string& drop_file,
                                RelationFilter& filter);

// The machine's core count (at least 1): the default of --threads.
std::uint64_t default_threads() noexcept;

}  // namespace lorvane::cli
