#include "cli/args.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "cli/messages.hpp"
#include "corpus/render.hpp"
#include "corpus/tokens.hpp"
#include "error.hpp"
#include "random.hpp"
#include "scan.hpp"

namespace lorvane::cli {

using corpus::json_string;
using corpus::python_isspace;
namespace {

std::uint64_t parse_uint(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    throw UsageError{"invalid value for " + std::string(option) + ": " + python_str_repr(text) +
                     " (expected a whole number from 0 to 18446744073709551615)"};
  return value;
}

// Python's float() of a str: surrounding whitespace, a sign, then inf,
// infinity or nan in any case, or decimal digits (single underscores between
// them) with an optional fraction and exponent. Not hexadecimal, and digits
// are ASCII only. Nothing if `text` is not such a number.
std::optional<double> python_float(std::string_view text) {
  // Whitespace as float() strips it: not the separators U+001C to U+001F.
  std::size_t begin = 0, end = 0;
  bool leading = true;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t length = decode_utf8(text, i, c);
    const bool space = length != 0 && python_isspace(c) && !(c >= 0x1C && c <= 0x1F);
    length = std::max<std::size_t>(length, 1);
    if (!space) {
      if (leading) begin = i, leading = false;
      end = i + length;
    }
    i += length;
  }
  text = text.substr(begin, end - begin);
  std::string number;  // the text without its underscores, for strtod
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) number.push_back(text[0]), text.remove_prefix(1);
  std::string lower;
  for (const char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    const double value = lower == "nan" ? std::numeric_limits<double>::quiet_NaN() : HUGE_VAL;
    return number == "-" ? -value : value;
  }
  std::size_t i = 0;
  // digit (["_"] digit)*, appended to `number`; how many digits.
  const auto digits = [&] {
    std::size_t count = 0;
    while (i < text.size()) {
      if (text[i] == '_' && count > 0 && i + 1 < text.size() &&
          std::isdigit(static_cast<unsigned char>(text[i + 1])))
        ++i;
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) break;
      number.push_back(text[i++]);
      ++count;
    }
    return count;
  };
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    number.push_back(text[i++]);
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    number.push_back(text[i++]);
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) number.push_back(text[i++]);
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // Checked above, so strtod (in the C locale: the tool never sets another)
  // sees plain decimal; out of range it gives inf or 0, as float() does.
  return std::strtod(number.c_str(), nullptr);
}

std::uint64_t parse_threads(std::string_view option, std::string_view text) {
  const std::uint64_t threads = parse_uint(option, text);
  if (threads < 1 || threads > max_threads)
    throw UsageError{"--threads must be from 1 to " + std::to_string(max_threads)};
  return threads;
}

double parse_double(std::string_view option, const std::string& text) {
  const std::optional<double> value = python_float(text);
  if (!value)
    throw UsageError{"invalid value for " + std::string(option) + ": " + python_str_repr(text) +
                     " (expected a number)"};
  return *value;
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
      args.threads = parse_threads(name, reader.value(name));
      threads_given = true;
    } else if (name == "-o" || name == "--output") {
      args.output = reader.value(name);
      if (args.output.empty()) throw UsageError{"OUT must not be empty"};
    } else if (name == "--format") {
      const std::string format = reader.value(name);
      const auto known = std::find(std::begin(format_names), std::end(format_names), format);
      if (known == std::end(format_names))
        throw UsageError{"invalid value for --format: " + python_str_repr(format) +
                         " (tsv, jsonl, text, ids or jsonl-text)"};
      args.format = static_cast<Format>(known - std::begin(format_names));
    } else if (name == "-q" || name == "--quiet") {
      reader.no_value(name);
      args.quiet = true;
    } else if (name == "--form") {
      const std::string form = reader.value(name);
      if (form == "path") args.form = Form::path;
      else if (form == "full") args.form = Form::full;
      else if (form == "entities") args.form = Form::entities;
      else
        throw UsageError{"invalid value for --form: " + python_str_repr(form) + " (path, full or entities)"};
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
      // Output and input files.
    } else if (name == "--vocab") {
      args.vocab = reader.value(name);
      if (args.vocab.empty()) throw UsageError{"FILE of --vocab must not be empty"};
    } else if (name == "--manifest") {
      args.manifest = reader.value(name);
      if (args.manifest.empty()) throw UsageError{"FILE of --manifest must not be empty"};
    } else if (name == "--skip-lines") {
      args.skip_lines = parse_uint(name, reader.value(name));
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
  if (args.format == Format::ids && args.vocab.empty()) throw UsageError{"--format ids needs --vocab FILE"};
  if (args.format != Format::ids && !args.vocab.empty())
    throw UsageError{"--vocab goes with --format ids only"};
  // The module's check, made before the file is read.
  if (!Poisson::valid_mean(args.mean))
    throw UsageError{error_message(Error{.kind = ErrorKind::invalid_mean, .value = args.mean}, {})};
  return true;
}

bool parse_info(int argc, char** argv, InfoArgs& args) {
  args.threads = default_threads();
  return parse_command(argc, argv, args.data, [&](const std::string& name, ArgReader& reader) {
    if (name == "--json") {
      reader.no_value(name);
      args.json = true;
    } else if (name == "--relations") {
      reader.no_value(name);
      args.relations = true;
    } else if (name == "--skip-lines") {
      args.skip_lines = parse_uint(name, reader.value(name));
    } else if (name == "--threads") {
      args.threads = parse_threads(name, reader.value(name));
    } else {
      return false;
    }
    return true;
  });
}

std::uint64_t default_threads() noexcept {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::uint64_t>(cores, 1, max_threads);
}

std::vector<OptionValue> sample_options(const SampleArgs& args) {
  const auto number = [](std::uint64_t value) { return std::to_string(value); };
  const auto string_or_null = [](const std::string& value) {
    return value.empty() ? "null" : json_string(value);
  };
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  char mean[32];  // the shortest text that reads back as the same double
  *std::to_chars(mean, mean + sizeof mean - 1, args.mean).ptr = '\0';
  return {
      {"count", args.per_entity ? "null" : number(args.count)},  // --per-entity sets the count
      {"mean", mean},
      {"max", number(args.max_len)},
      {"seed", number(args.seed)},
      {"threads", number(args.threads)},
      {"output", json_string(args.output)},
      {"format", json_string(format_name(args.format))},
      {"quiet", flag(args.quiet)},
      // Output and input files.
      {"vocab", string_or_null(args.vocab)},
      {"manifest", string_or_null(args.manifest)},
      {"skip-lines", number(args.skip_lines)},
      // Walks, starts and streams.
      {"form", json_string(form_name(args.form))},
      {"starts", string_or_null(args.starts_file)},
      {"per-entity", args.per_entity ? number(args.walks_per_entity) : "null"},
      {"single-stream", flag(args.single_stream)},
      {"verbose", flag(args.verbose)},
  };
}

std::string stream_rule(const SampleArgs& args) {
  return io::stream_rule(args.single_stream, args.per_entity);
}

}  // namespace lorvane::cli
