#include "cli/args.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "cli/messages.hpp"
#include "error.hpp"
#include "random.hpp"

namespace lorvane::cli {
namespace {

std::uint64_t parse_uint(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    throw UsageError{"invalid value for " + std::string(option) + ": " + python_str_repr(text) +
                     " (expected a whole number from 0 to 18446744073709551615)"};
  return value;
}

double parse_double(std::string_view option, const std::string& text) {
  char* end = nullptr;
  const double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
    throw UsageError{"invalid value for " + std::string(option) + ": " + python_str_repr(text) +
                     " (expected a number)"};
  return value;
}

// Walks argv: options (`--name value`, `--name=value`, `-x value`, `-xvalue`)
// and positionals in any order; `--` ends the options.
class ArgReader {
 public:
  ArgReader(int argc, char** argv, int first) : argc_{argc}, argv_{argv}, next_{first} {}

  // The next argument; false at the end. `option` tells which kind it is.
  bool next(std::string& arg, bool& option) {
    if (next_ >= argc_) return false;
    arg = argv_[next_++];
    option = !options_done_ && arg.size() > 1 && arg[0] == '-';
    if (option && arg == "--") {
      options_done_ = true;
      return next(arg, option);
    }
    inline_value_.reset();
    if (option && arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        inline_value_ = arg.substr(eq + 1);
        arg.resize(eq);
      }
    } else if (option && arg.size() > 2) {  // -n5
      inline_value_ = arg.substr(2);
      arg.resize(2);
    }
    return true;
  }

  // The value of option `name`, inline or the next argument.
  std::string value(const std::string& name) {
    if (inline_value_) return *std::exchange(inline_value_, std::nullopt);
    if (next_ >= argc_) throw UsageError{"option " + name + " needs a value"};
    return argv_[next_++];
  }

  // Options that take no value must not be given one.
  void no_value(const std::string& name) const {
    if (inline_value_) throw UsageError{"option " + name + " takes no value"};
  }

 private:
  int argc_;
  char** argv_;
  int next_;
  bool options_done_ = false;
  std::optional<std::string> inline_value_;
};

// Reads a command's arguments: one DATA, -h/--help, and the options that
// `on_option(name, reader)` knows (it returns false for others). Returns
// false when the help was asked for.
template <class OnOption>
bool parse_command(int argc, char** argv, std::string& data, OnOption on_option) {
  ArgReader reader{argc, argv, 2};
  std::string arg;
  bool option;
  while (reader.next(arg, option)) {
    if (!option) {
      if (!data.empty()) throw UsageError{"unexpected argument " + python_str_repr(arg) + " (one DATA only)"};
      if (arg.empty()) throw UsageError{"DATA must not be empty"};
      data = arg;
    } else if (arg == "-h" || arg == "--help") {
      return false;
    } else if (!on_option(arg, reader)) {
      throw UsageError{"unknown option " + python_str_repr(arg)};
    }
  }
  if (data.empty()) throw UsageError{"DATA is missing"};
  return true;
}

}  // namespace

bool parse_sample(int argc, char** argv, SampleArgs& args) {
  bool count_given = false, threads_given = false;
  const auto on_option = [&](const std::string& name, ArgReader& reader) {
    if (name == "-n" || name == "--count") {
      args.count = parse_uint(name, reader.value(name));
      count_given = true;
    } else if (name == "--mean") {
      args.mean = parse_double(name, reader.value(name));
    } else if (name == "--max") {
      args.max_len = parse_uint(name, reader.value(name));
    } else if (name == "--seed") {
      args.seed = parse_uint(name, reader.value(name));
    } else if (name == "--threads") {
      args.threads = parse_uint(name, reader.value(name));
      if (args.threads < 1 || args.threads > max_threads)
        throw UsageError{"--threads must be from 1 to " + std::to_string(max_threads)};
      threads_given = true;
    } else if (name == "-o" || name == "--output") {
      args.output = reader.value(name);
      if (args.output.empty()) throw UsageError{"OUT must not be empty"};
    } else if (name == "--format") {
      const std::string format = reader.value(name);
      if (format == "tsv") args.format = Format::tsv;
      else if (format == "jsonl") args.format = Format::jsonl;
      else throw UsageError{"invalid value for --format: " + python_str_repr(format) + " (tsv or jsonl)"};
    } else if (name == "-q" || name == "--quiet") {
      reader.no_value(name);
      args.quiet = true;
    } else if (name == "--form") {
      const std::string form = reader.value(name);
      if (form == "path") args.form = Form::path;
      else if (form == "full") args.form = Form::full;
      else if (form == "entities") args.form = Form::entities;
      else throw UsageError{"invalid value for --form: " + python_str_repr(form) + " (path, full or entities)"};
    } else if (name == "--starts") {
      args.starts_file = reader.value(name);
      if (args.starts_file.empty()) throw UsageError{"FILE must not be empty"};
    } else if (name == "--per-entity") {
      args.walks_per_entity = parse_uint(name, reader.value(name));
      args.per_entity = true;
    } else if (name == "--single-stream") {
      reader.no_value(name);
      args.single_stream = true;
    } else if (name == "-v" || name == "--verbose") {
      reader.no_value(name);
      args.verbose = true;
    } else {
      return false;
    }
    return true;
  };
  if (!parse_command(argc, argv, args.data, on_option)) return false;
  if (args.per_entity && count_given)
    throw UsageError{"-n and --per-entity exclude each other (--per-entity N writes N walks per entity)"};
  if (args.single_stream && threads_given && args.threads > 1)
    throw UsageError{"--single-stream samples on one thread: --threads must be 1 with it"};
  if (args.single_stream || !threads_given) args.threads = args.single_stream ? 1 : default_threads();
  // The module's check, made before the file is read.
  if (!Poisson::valid_mean(args.mean))
    throw UsageError{error_message(Error{.kind = ErrorKind::invalid_mean, .value = args.mean}, {})};
  return true;
}

bool parse_info(int argc, char** argv, InfoArgs& args) {
  return parse_command(argc, argv, args.data, [&](const std::string& name, ArgReader& reader) {
    if (name == "--json") {
      reader.no_value(name);
      return args.json = true;
    }
    if (name == "--relations") {
      reader.no_value(name);
      return args.relations = true;
    }
    return false;
  });
}

std::uint64_t default_threads() noexcept {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::uint64_t>(cores, 1, max_threads);
}

}  // namespace lorvane::cli
