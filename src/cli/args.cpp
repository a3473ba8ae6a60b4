/*
 * Parses the command lines of the sample, info and build commands into their argument structs.
 * ArgReader walks argv from argv[2], splitting `--name=value` and `-xvalue` into name and inline
 * value. parse_command hands each option to a per-command lambda, and that lambda falls back to
 * shared helpers for walk-law, input and relation options. Each helper returns false for a name it
 * does not own, so the chain can end in "unknown option". Whole numbers go through from_chars and
 * reals through a reimplementation of Python's float() syntax. Relation label files named by the
 * -file options are loaded afterwards by read_relation_files, which returns an error message
 * instead of throwing.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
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

// from_chars in base 10 takes no sign, no whitespace and no trailing text, and it reports overflow
// as an error code. So "12x" stops at 'x', "+5" and "-1" stop at once, and 18446744073709551616
// gives result_out_of_range; all of these throw.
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
  // begin and end bound the first and last non-space code points. A length of 0 from decode_utf8
  // counts as one non-space byte, so the scan always advances.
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
  // All whitespace leaves begin == end == 0, an empty text that later fails the mantissa check; "
  // 1_0 " becomes "1_0".
  text = text.substr(begin, end - begin);
  std::string number;  // the text without its underscores, for strtod
  // The sign goes into `number` so strtod sees it; for inf and nan it is used below to negate the
  // value.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) number.push_back(text[0]), text.remove_prefix(1);
  std::string lower;
  for (const char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Lowercasing matters only for these three words; in numbers only 'e'/'E' are letters, and both
  // are tested directly.
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    const double value = lower == "nan" ? std::numeric_limits<double>::quiet_NaN() : HUGE_VAL;
    return number == "-" ? -value : value;
  }
  std::size_t i = 0;
  // digit (["_"] digit)*, appended to `number`; how many digits.
  const auto digits = [&] {
    std::size_t count = 0;
    while (i < text.size()) {
      // An underscore is skipped only after at least one digit of this run and right before a
      // digit. So "1__0", "_1" and "1_" all stop at the underscore and then fail the end-of-text
      // check.
      if (text[i] == '_' && count > 0 && i + 1 < text.size() &&
          std::isdigit(static_cast<unsigned char>(text[i + 1])))
        ++i;
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) break;
      number.push_back(text[i++]);
      ++count;
    }
    return count;
  };
  // Digits on both sides of the point count together, so "5." and ".5" pass but "." alone has 0
  // digits and is rejected.
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    number.push_back(text[i++]);
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    number.push_back(text[i++]);
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) number.push_back(text[i++]);
    // An exponent needs at least one digit: "1e" and "1e+" give nothing.
    if (digits() == 0) return std::nullopt;
  }
  // Any leftover character rejects the text. "0x1f" stops after "0" at 'x', which is why
  // hexadecimal never reaches strtod.
  if (i != text.size()) return std::nullopt;
  // Checked above, so strtod (in the C locale: the tool never sets another)
  // sees plain decimal; out of range it gives inf or 0, as float() does.
  return std::strtod(number.c_str(), nullptr);
}

std::uint64_t parse_threads(std::string_view option, std::string_view text) {
  const std::uint64_t threads = parse_uint(option, text);
  // 0 and anything above max_threads are refused here; parse_uint has already refused text that is
  // not a whole number.
  if (threads < 1 || threads > max_threads)
    throw UsageError{"--threads must be from 1 to " + std::to_string(max_threads)};
  return threads;
}

// inf and nan pass here; callers such as parse_positive decide whether they are allowed.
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
  // `first` is the argv index where reading begins.
  ArgReader(int argc, char** argv, int first) : argc_{argc}, argv_{argv}, next_{first} {}

  // The next argument; false at the end. `option` tells which kind it is.
  bool next(std::string& arg, bool& option) {
    // A lone "--" is consumed by recursing, so the caller never sees it, and later arguments such
    // as "-x" become positionals.
    if (next_ >= argc_) return false;
    arg = argv_[next_++];
    // A lone "-" is never an option because it has length 1.
    option = !options_done_ && arg.size() > 1 && arg[0] == '-';
    if (option && arg == "--") {
      options_done_ = true;
      return next(arg, option);
    }
    // Cleared for every argument, so an inline value never carries over to the next option or to a
    // positional.
    inline_value_.reset();
    // "--seed=7" becomes "--seed" with "7"; "--seed=" gives a present but empty inline value,
    // which value() returns and no_value() rejects.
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
    // exchange consumes the inline value, so it is used at most once.
    if (inline_value_) return *std::exchange(inline_value_, std::nullopt);
    if (next_ >= argc_) throw UsageError{"option " + name + " needs a value"};
    // The next argument is taken verbatim even if it starts with '-': "--seed -1" passes "-1" on
    // to parse_uint, which rejects it.
    return argv_[next_++];
  }

  // Options that take no value must not be given one.
  void no_value(const std::string& name) const {
    // Only checks; it consumes nothing.
    if (inline_value_) throw UsageError{"option " + name + " takes no value"};
  }

 private:
  int argc_;
  char** argv_;
  // Index of the argv entry that next() or value() reads next; value() advances it as well, so an
  // option's separate value is never seen as an argument.
  int next_;
  bool options_done_ = false;
  std::optional<std::string> inline_value_;
};

// Reads a command's arguments: one DATA, -h/--help, and the options that
// `on_option(name, reader)` knows (it returns false for others). Returns
// false when the help was asked for.
template <class OnOption>
bool parse_command(int argc, char** argv, std::string& data, OnOption on_option) {
  // Reading starts at argv[2].
  ArgReader reader{argc, argv, 2};
  std::string arg;
  bool option;
  while (reader.next(arg, option)) {
    if (!option) {
      // The empty check below guarantees the first DATA is non-empty, so a non-empty `data` means
      // a second positional.
      if (!data.empty()) throw UsageError{"unexpected argument " + python_str_repr(arg) + " (one DATA only)"};
      if (arg.empty()) throw UsageError{"DATA must not be empty"};
      data = arg;
    } else if (arg == "-h" || arg == "--help") {
      // Help stops the walk at once; arguments after it are never checked, even invalid ones.
      return false;
    } else if (!on_option(arg, reader)) {
      throw UsageError{"unknown option " + python_str_repr(arg)};
    }
  }
  if (data.empty()) throw UsageError{"DATA is missing"};
  return true;
}

// One of the law's choices: `--NAME value` among `names`, the enum's order.
template <class Enum, std::size_t N>
Enum parse_choice(const std::string& name, const std::string& value,
                  const std::array<std::string_view, N>& names) {
  // A name's position becomes the enum value, so `names` must be in the enum's order.
  for (std::size_t i = 0; i < N; ++i)
    if (value == names[i]) return static_cast<Enum>(i);
  std::string known;
  // The separator is nothing before the first name and " or " before the last: three names give
  // "a, b or c", two give "a or b".
  for (std::size_t i = 0; i < N; ++i) known.append(i == 0 ? "" : i + 1 == N ? " or " : ", ").append(names[i]);
  throw UsageError{"invalid value for " + name + ": " + python_str_repr(value) + " (" + known + ")"};
}

double parse_positive(const std::string& name, const std::string& text) {
  const double value = parse_double(name, text);
  // Written as a negation so NaN fails too, since comparisons with NaN are false; "0", "-2", "inf"
  // and "nan" all throw.
  if (!(std::isfinite(value) && value > 0))
    throw UsageError{name + " must be finite and greater than 0, got " + python_str_repr(text)};
  return value;
}

// --steps, --direction, --dead-ends, --p, --q, --parallel-edges.
bool parse_law_option(const std::string& name, ArgReader& reader, WalkLaw& law) {
  if (name == "--steps") {
    // plain is true only when the value is the second entry of step_names.
    law.plain = parse_choice<int>(name, reader.value(name), step_names) == 1;
  } else if (name == "--direction") {
    law.direction = parse_choice<Direction>(name, reader.value(name), direction_names);
  } else if (name == "--dead-ends") {
    law.dead_end = parse_choice<DeadEnd>(name, reader.value(name), dead_end_names);
  } else if (name == "--p") {
    law.p = parse_positive(name, reader.value(name));
  } else if (name == "--q") {
    law.q = parse_positive(name, reader.value(name));
  } else if (name == "--parallel-edges") {
    law.parallel = parse_choice<ParallelEdges>(name, reader.value(name), parallel_edges_names);
  } else {
    return false;
  }
  return true;
}

// A comma list of labels (empty items left out).
std::vector<std::string> split_labels(std::string_view text) {
  std::vector<std::string> labels;
  // Using <= lets an empty text or a trailing comma end cleanly: "a,,b," gives a and b, ending
  // with at = 6; "" gives nothing.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    if (end > at) labels.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return labels;
}

// --keep-relations, --drop-relations and their -file forms.
bool parse_relation_option(const std::string& name, ArgReader& reader, RelationFilter& filter,
                           std::string& keep_file, std::string& drop_file) {
  if (name == "--keep-relations") {
    // Repeated options append. keep_given is set even when no label survives, as with
    // "--keep-relations ,".
    for (std::string& label : split_labels(reader.value(name))) filter.keep.push_back(std::move(label));
    filter.keep_given = true;
  } else if (name == "--drop-relations") {
    for (std::string& label : split_labels(reader.value(name))) filter.drop.push_back(std::move(label));
  } else if (name == "--keep-relations-file" || name == "--drop-relations-file") {
    // A reference picks the target; a repeated -file option replaces the earlier name. Only the
    // keep file sets keep_given.
    std::string& file = name == "--keep-relations-file" ? keep_file : drop_file;
    file = reader.value(name);
    if (file.empty()) throw UsageError{"FILE of " + name + " must not be empty"};
    if (&file == &keep_file) filter.keep_given = true;
  } else {
    return false;
  }
  return true;
}

// A field after the triple's three, and one a line can have.
std::uint32_t parse_weights_column(const std::string& name, const std::string& value) {
  const std::uint64_t column = parse_uint(name, value);
  // Fields 1 to 3 are the triple, so 4 is the smallest column; the upper bound makes the cast
  // below lossless.
  if (column < 4 || column > UINT32_MAX)
    throw UsageError{"N of --weights-column must be at least 4 (a field after the triple)"};
  return static_cast<std::uint32_t>(column);
}

// How DATA is read, for every command that reads it: --skip-lines,
// --weights-column, --data-format, --keep-literals and --graph; false for
// another option.
bool parse_input_option(const std::string& name, ArgReader& reader, std::uint64_t& skip_lines,
                        std::uint32_t& weights_column, DataSyntax& syntax) {
  if (name == "--skip-lines") {
    skip_lines = parse_uint(name, reader.value(name));
  } else if (name == "--weights-column") {
    weights_column = parse_weights_column(name, reader.value(name));
  } else if (name == "--data-format") {
    const std::string value = reader.value(name);
    // "nt" and "ttl" both select the ntriples reader.
    if (value == "tsv") syntax.format = io::DataFormat::tsv;
    else if (value == "nt" || value == "ttl") syntax.format = io::DataFormat::ntriples;
    else if (value == "nq") syntax.format = io::DataFormat::nquads;
    else
      throw UsageError{"invalid value for --data-format: " + python_str_repr(value) +
                       " (tsv, nt, nq or ttl)"};
  } else if (name == "--keep-literals") {
    reader.no_value(name);
    syntax.keep_literals = true;
  } else if (name == "--graph") {
    // Each --graph appends, so several graphs can be named.
    syntax.graphs.push_back(reader.value(name));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Returns an empty string on success, or an os_message for the first file that fails to open or
// read. When it fails, the keep labels read so far stay in the filter and the drop file is not
// read. Lines split on '\n' with one trailing '\r' dropped, blank lines are skipped, and a final
// line without a newline still counts. errno is saved before fclose, which may change it.
std::string read_relation_files(const std::string& keep_file, const std::string& drop_file,
                                RelationFilter& filter) {
  for (const std::string* file : {&keep_file, &drop_file}) {
    if (file->empty()) continue;
    std::FILE* stream = std::fopen(file->c_str(), "rb");
    if (!stream) return os_message(errno, *file);
    std::string text;
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, stream)) > 0;) text.append(chunk, got);
    const bool failed = std::ferror(stream);
    const int error = errno;
    std::fclose(stream);
    if (failed) return os_message(error, *file);
    std::vector<std::string>& list = file == &keep_file ? filter.keep : filter.drop;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.find('\n', at), text.size());
      std::string_view line{text.data() + at, end - at};
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) list.emplace_back(line);
      at = end + 1;
    }
  }
  return {};
}

bool parse_sample(int argc, char** argv, SampleArgs& args) {
  // The *_given flags record presence, which the values alone cannot tell from their defaults; the
  // combination checks after parsing rely on them.
  bool count_given = false, threads_given = false, mean_given = false, max_given = false;
  const auto on_option = [&](const std::string& name, ArgReader& reader) {
    if (name == "-n" || name == "--count") {
      args.count = parse_uint(name, reader.value(name));
      count_given = true;
    } else if (name == "--mean") {
      args.mean = parse_double(name, reader.value(name));
      mean_given = true;
    } else if (name == "--max") {
      args.max_len = parse_uint(name, reader.value(name));
      max_given = true;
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
      // The matched position in format_names becomes the Format value.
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
    } else if (name == "--length") {
      args.length = parse_uint(name, reader.value(name));
    } else if (!parse_law_option(name, reader, args.law) &&
               !parse_input_option(name, reader, args.skip_lines, args.weights_column, args.syntax) &&
               !parse_relation_option(name, reader, args.relations, args.keep_relations_file,
                                      args.drop_relations_file)) {
      return false;
    }
    return true;
  };
  if (!parse_command(argc, argv, args.data, on_option)) return false;
  if (args.length && (mean_given || max_given))
    throw UsageError{"--length excludes --mean and --max (every walk has exactly L edges)"};
  if (args.per_entity && count_given)
    throw UsageError{"-n and --per-entity exclude each other (--per-entity N writes N walks per entity)"};
  if (args.single_stream && threads_given && args.threads > 1)
    throw UsageError{"--single-stream samples on one thread: --threads must be 1 with it"};
  // --single-stream forces 1 thread; otherwise a missing --threads falls back to
  // default_threads(). So "--single-stream --threads 1" is accepted and gives 1.
  if (args.single_stream || !threads_given) args.threads = args.single_stream ? 1 : default_threads();
  // --format ids and --vocab are required together in both directions.
  if (args.format == Format::ids && args.vocab.empty()) throw UsageError{"--format ids needs --vocab FILE"};
  if (args.format != Format::ids && !args.vocab.empty())
    throw UsageError{"--vocab goes with --format ids only"};
  // The module's check, made before the file is read.
  if (!Poisson::valid_mean(args.mean))
    throw UsageError{error_message(Error{.kind = ErrorKind::invalid_mean, .value = args.mean}, {})};
  return true;
}

bool parse_info(int argc, char** argv, InfoArgs& args) {
  // Set before parsing so that a later --threads overrides it.
  args.threads = default_threads();
  return parse_command(argc, argv, args.data, [&](const std::string& name, ArgReader& reader) {
    if (name == "--json") {
      reader.no_value(name);
      args.json = true;
    } else if (name == "--relations") {
      reader.no_value(name);
      args.relations = true;
    } else if (name == "--second-order") {
      reader.no_value(name);
      args.second_order = true;
    } else if (name == "--threads") {
      args.threads = parse_threads(name, reader.value(name));
    } else if (!parse_input_option(name, reader, args.skip_lines, args.weights_column, args.syntax)) {
      return parse_relation_option(name, reader, args.filter, args.keep_relations_file,
                                   args.drop_relations_file);
    }
    return true;
  });
}

bool parse_build(int argc, char** argv, BuildArgs& args) {
  args.threads = default_threads();
  const bool asked = parse_command(argc, argv, args.data, [&](const std::string& name, ArgReader& reader) {
    if (name == "-o" || name == "--output") {
      args.output = reader.value(name);
      if (args.output.empty()) throw UsageError{"-o must not be empty"};
    } else if (name == "--threads") {
      args.threads = parse_threads(name, reader.value(name));
    } else if (name == "-q" || name == "--quiet") {
      reader.no_value(name);
      args.quiet = true;
    } else if (!parse_input_option(name, reader, args.skip_lines, args.weights_column, args.syntax)) {
      return parse_relation_option(name, reader, args.filter, args.keep_relations_file,
                                   args.drop_relations_file);
    }
    return true;
  });
  // Help returns before the -o checks, so "build DATA -h" needs no -o.
  if (!asked) return false;
  if (args.output.empty()) throw UsageError{"-o FILE is needed: the graph file to write"};
  // "-" and names ending in ".gz" are refused, per the message, because the graph file must be
  // mappable.
  if (args.output == "-" || args.output.ends_with(".gz"))
    throw UsageError{"-o must name a file that can be mapped: not '-' and not a .gz name"};
  return true;
}

std::uint64_t default_threads() noexcept {
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns 0 into 1 and caps
  // large counts at max_threads.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::uint64_t>(cores, 1, max_threads);
}

}  // namespace lorvane::cli
