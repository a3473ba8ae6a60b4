// The command-line tool `lorvane`: a second front over the core.
//
//   lorvane sample DATA ...   writes random paths, one per line (tsv or jsonl)
//   lorvane info DATA         prints figures about the graph
//
// With one thread the paths are exactly those of the Python module's
// PathSampler(DATA, M, K, S).sample_path(), call for call. With more, the
// paths come in fixed blocks, each drawn from its own stream, rendered by the
// workers into their own buffers and written in block order, so the output
// is the same for every thread count above one. Errors carry the messages of
// the module's exceptions.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"
#include "file.hpp"
#include "graph.hpp"
#include "random.hpp"
#include "stats.hpp"

#ifndef LORVANE_VERSION
#define LORVANE_VERSION "unknown"
#endif

namespace lorvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view redge_suffix = "::-->";
constexpr std::string_view ledge_suffix = "::<--";

// Paths per block with --threads > 1. Part of the output's definition: a
// change changes every multi-threaded output.
constexpr std::uint64_t block_paths = 1024;

constexpr std::uint64_t default_count = 10;
constexpr double default_mean = 2.0;
constexpr std::uint64_t default_max = 10;
constexpr std::uint64_t default_seed = 0;
constexpr std::uint64_t max_threads = 1024;

// Output is written once a buffer holds this much; a block buffer that
// outgrows `spill_bytes` (one enormous path) is written as it grows once
// every block before it is out.
constexpr std::size_t flush_bytes = std::size_t{1} << 20;
constexpr std::size_t spill_bytes = std::size_t{16} << 20;

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_data = 1;
constexpr int exit_usage = 2;

constexpr std::string_view main_help =
    "usage: lorvane sample DATA [options]   write random paths through a graph\n"
    "       lorvane info DATA [--json]      figures about a graph\n"
    "       lorvane --help | --version\n"
    "\n"
    "DATA is a UTF-8 triples file, one 'head TAB relation TAB tail' per line\n"
    "(further fields are ignored); '-' reads standard input.\n"
    "'lorvane sample --help' and 'lorvane info --help' tell more.\n";

constexpr std::string_view sample_help =
    "usage: lorvane sample DATA [-n COUNT] [--mean M] [--max K] [--seed S]\n"
    "                      [--threads T] [-o OUT] [--format tsv|jsonl] [--quiet]\n"
    "\n"
    "Writes COUNT random paths through the graph in DATA, one per line: the start\n"
    "entity, each walked relation with '::-->' (walked head to tail) or '::<--'\n"
    "(tail to head) appended, and the end entity. A path walks min(P + 1, K)\n"
    "edges, P drawn from a Poisson distribution of mean M.\n"
    "\n"
    "  DATA               triples file; '-' reads standard input\n"
    "  -n, --count COUNT  number of paths (default 10)\n"
    "  --mean M           mean of the Poisson draw, finite and > 0 (default 2)\n"
    "  --max K            most edges in a path (default 10)\n"
    "  --seed S           seed, 0 to 2^64 - 1 (default 0)\n"
    "  --threads T        worker threads (default 1)\n"
    "  -o, --output OUT   write to OUT instead of standard output ('-')\n"
    "  --format FORMAT    tsv (default): the path's strings joined by tabs;\n"
    "                     jsonl: one JSON array of strings per line\n"
    "  -q, --quiet        no progress bar\n"
    "  -h, --help         show this help\n"
    "\n"
    "With one thread the paths are exactly those that the Python module's\n"
    "PathSampler(DATA, M, K, S).sample_path() returns, call for call. With T > 1\n"
    "the paths come in blocks of 1024, each drawn from its own stream seeded from\n"
    "S and the block number: the output is the same for every T > 1, but not the\n"
    "one of T = 1. All threads share one graph in memory.\n"
    "\n"
    "Labels never hold a tab or a line feed, but they may hold a carriage return\n"
    "(a line ending in CR CR LF keeps one in its tail). A tsv reader that takes\n"
    "CR for a line end would split such a path: prefer jsonl for such data.\n"
    "\n"
    "A progress bar shows on standard error for long runs when it is a terminal\n"
    "(and the paths do not go to that terminal).\n"
    "\n"
    "Exit status: 0 done (also when the reader of the output goes away), 1 the\n"
    "data or the output failed, 2 bad arguments.\n";

constexpr std::string_view info_help =
    "usage: lorvane info DATA [--json]\n"
    "\n"
    "Loads the graph in DATA ('-' reads standard input) and prints its triples,\n"
    "nodes, distinct relations, self-loops, degree median, 99th percentile and\n"
    "maximum (a node's degree counts its outgoing and incoming edges, a self-loop\n"
    "twice; nearest-rank quantiles), load time, graph memory and peak resident\n"
    "memory of the process.\n"
    "\n"
    "  --json      one JSON object instead of aligned text\n"
    "  -h, --help  show this help\n";

// Everything the tool writes goes through write_all: paths, figures, help,
// messages and the progress bar.

// Writes all of `bytes` to `fd` with write(2), again after EINTR. Returns 0
// once done, else the errno that stopped it (EIO for a write of no bytes).
int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (n == 0) return EIO;  // no progress: never loop on it
    else if (errno != EINTR) return errno;
  }
  return 0;
}

void print_error(std::string_view message) {
  std::string line = "lorvane: ";
  line.append(message).push_back('\n');
  write_all(STDERR_FILENO, line);
}

// Messages as the Python module's exceptions print them.

// Decodes one UTF-8 sequence at `i`; returns its length, 0 if invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return length;
}

// Characters that Python's repr() escapes beyond ASCII: the controls,
// separators, formatting and private-use characters that paths may hold
// (not the full Unicode database).
bool printable(char32_t c) noexcept {
  return !(c <= 0xA0 || c == 0xAD || (c >= 0x2000 && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
           (c >= 0xD800 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB));
}

void append_escape(std::string& out, char kind, char32_t c, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xF]);
}

// `s` as Python's repr() of the str shows it; bytes that are not UTF-8
// show as the surrogates that os.fsdecode gives them.
std::string python_str_repr(std::string_view s) {
  const bool double_quote =
      s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char quote = double_quote ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t length = decode_utf8(s, i, c);
    if (length == 0) {
      c = 0xDC00 + static_cast<unsigned char>(s[i]);
      length = 1;
    }
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out.push_back('\\');
      out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : 'r');
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x7F || !printable(c)) {
      if (c <= 0xFF) append_escape(out, 'x', c, 2);
      else if (c <= 0xFFFF) append_escape(out, 'u', c, 4);
      else append_escape(out, 'U', c, 8);
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out.push_back(quote);
  return out;
}

// str(OSError(errno, strerror, path)).
std::string os_message(int number, std::string_view path) {
  return "[Errno " + std::to_string(number) + "] " + std::strerror(number) + ": " + python_str_repr(path);
}

// str() of the exception that the module raises for a core error.
std::string data_message(const Error& error, std::string_view path) {
  if (error.kind == ErrorKind::os) return os_message(error.os_errno, path);
  std::string message = error_message(error, path);
  if (error.kind == ErrorKind::invalid_utf8) {
    // UnicodeDecodeError over the bad bytes alone, as the module builds it.
    char head[96];
    if (error.length == 1)
      std::snprintf(head, sizeof head, "'utf-8' codec can't decode byte 0x%02x in position 0: ",
                    error.bytes[0]);
    else
      std::snprintf(head, sizeof head, "'utf-8' codec can't decode bytes in position 0-%llu: ",
                    static_cast<unsigned long long>(error.length - 1));
    message.insert(0, head);
  }
  return message;
}

// JSON strings: quotes, backslashes and control characters escaped, every
// other byte (UTF-8 included) as it is.

bool needs_json_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

bool needs_json_escape(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) { return needs_json_escape(static_cast<unsigned char>(c)); });
}

void append_json_body(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_json_escape(c)) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.append("u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
}

// A JSON string of any bytes: those that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view s) {
  std::string text;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t length = decode_utf8(s, i, c);
    text.append(length ? s.substr(i, length) : "\xEF\xBF\xBD");
    i += length ? length : 1;
  }
  std::string out = "\"";
  append_json_body(out, text);
  out.push_back('"');
  return out;
}

// Arguments.

enum class Format : std::uint8_t { tsv, jsonl };

struct SampleArgs {
  std::string data;
  std::uint64_t count = default_count;
  double mean = default_mean;
  std::uint64_t max_len = default_max;
  std::uint64_t seed = default_seed;
  std::uint64_t threads = 1;
  std::string output = "-";
  Format format = Format::tsv;
  bool quiet = false;
};

struct InfoArgs {
  std::string data;
  bool json = false;
};

struct UsageError {
  std::string message;
};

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

bool parse_sample(int argc, char** argv, SampleArgs& args) {
  const auto on_option = [&](const std::string& name, ArgReader& reader) {
    if (name == "-n" || name == "--count") {
      args.count = parse_uint(name, reader.value(name));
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
    } else {
      return false;
    }
    return true;
  };
  if (!parse_command(argc, argv, args.data, on_option)) return false;
  // The module's check, made before the file is read.
  if (!Poisson::valid_mean(args.mean))
    throw UsageError{error_message(Error{.kind = ErrorKind::invalid_mean, .value = args.mean}, {})};
  return true;
}

bool parse_info(int argc, char** argv, InfoArgs& args) {
  return parse_command(argc, argv, args.data, [&](const std::string& name, ArgReader& reader) {
    if (name != "--json") return false;
    reader.no_value(name);
    return args.json = true;
  });
}

// Loading.

// The name that messages give the data: its path, or <stdin>.
std::string data_name(const std::string& data) { return data == "-" ? "<stdin>" : data; }

// Loads the graph from the file at `data`, or from standard input for -.
Error load_data(const std::string& data, KG& kg) {
  return data == "-" ? load_graph(stdin, 0, kg) : load_graph(data, kg);
}

// The output: standard output or a file, written with plain write(2) calls
// of whole buffers. A reader that went away (EPIPE) ends the run quietly.
class Output {
 public:
  // Opens `path` ('-': standard output); false with errno on failure.
  bool open(const std::string& path) {
    if (path == "-") return true;
    name_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }
  ~Output() {
    if (fd_ != STDOUT_FILENO && fd_ >= 0) ::close(fd_);
  }

  // False once the output failed or its reader went away.
  bool write(std::string_view bytes) noexcept {
    if (!ok()) return false;
    if (const int error = write_all(fd_, bytes)) {
      if (error == EPIPE) closed_ = true;
      else error_ = error;
    }
    return ok();
  }
  // Closes a file, reporting a late write error (e.g. on a network file system).
  bool close() noexcept {
    if (fd_ != STDOUT_FILENO && ::close(std::exchange(fd_, -1)) != 0 && ok()) error_ = errno;
    return ok();
  }

  bool ok() const noexcept { return !closed_ && error_ == 0; }
  int error() const noexcept { return error_; }
  int fd() const noexcept { return fd_; }
  const std::string& name() const noexcept { return name_; }

 private:
  int fd_ = STDOUT_FILENO;
  std::string name_ = "<stdout>";
  bool closed_ = false;
  int error_ = 0;
};

// A progress bar on standard error, drawn once a run has lasted a second and
// then at most ten times a second; off unless standard error is a terminal.
class Progress {
 public:
  Progress(bool enabled, std::uint64_t total) : enabled_{enabled}, total_{total}, start_{Clock::now()} {}

  void update(std::uint64_t done) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds{1} || now - last_ < std::chrono::milliseconds{100}) return;
    last_ = now;
    draw(done, now, false);
  }
  // Leaves the final state on its line if the run completed, or just ends
  // the line; nothing if the bar was never shown.
  void finish(bool completed, std::uint64_t done) {
    if (!shown_) return;
    if (completed) draw(done, Clock::now(), true);
    else write_all(STDERR_FILENO, "\n");
  }

 private:
  void draw(std::uint64_t done, Clock::time_point now, bool final) {
    shown_ = true;
    constexpr int width = 30;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double fraction = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const int filled = static_cast<int>(fraction * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '-';
    bar[width] = '\0';
    char line[200];
    if (final) {
      std::snprintf(line, sizeof line, "\r[%s] %3d%%  %llu paths in %.1f s, %.0f paths/s\x1b[K\n", bar,
                    static_cast<int>(fraction * 100), static_cast<unsigned long long>(done), seconds, rate);
    } else {
      const double eta = rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0;
      std::snprintf(line, sizeof line, "\r[%s] %3d%%  %llu/%llu paths, %.0f paths/s, %.0f s left\x1b[K", bar,
                    static_cast<int>(fraction * 100), static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(total_), rate, eta);
    }
    write_all(STDERR_FILENO, line);
  }

  bool enabled_;
  bool shown_ = false;
  std::uint64_t total_;
  Clock::time_point start_;
  Clock::time_point last_{};
};

// Rendering paths.

// Which labels hold a byte that JSON must escape, so that the others are
// copied as they are.
struct JsonEscapes {
  std::vector<bool> nodes, edges;

  explicit JsonEscapes(const KG& kg) {
    const auto scan = [](const Labels& labels, std::vector<bool>& flags) {
      flags.resize(labels.size());
      for (std::uint32_t id = 0; id < labels.size(); ++id) flags[id] = needs_json_escape(labels[id]);
    };
    scan(kg.node_labels(), nodes);
    scan(kg.edge_labels(), edges);
  }
};

// Receives walks from KG::sample_path and appends them to `out`, one line per
// path. Once `out` holds `limit` bytes it calls `flush()`, which empties it
// (or returns false to stop the walk).
template <Format F, class Flush>
class PathRenderer {
 public:
  PathRenderer(const KG& kg, const JsonEscapes* escapes, std::string& out, std::size_t limit, Flush& flush)
      : kg_{kg}, escapes_{escapes}, out_{out}, limit_{limit}, flush_{flush} {}

  void begin_path() noexcept { at_start_ = true; }

  bool node(std::uint32_t id) {
    const std::string_view label = kg_.node_labels()[id];
    if constexpr (F == Format::tsv) {
      if (!at_start_) out_.push_back('\t');
      out_.append(label);
      if (!at_start_) out_.push_back('\n');
    } else {
      out_.append(at_start_ ? "[\"" : ",\"");
      append_label(label, escapes_->nodes[id]);
      out_.append(at_start_ ? "\"" : "\"]\n");
    }
    at_start_ = false;
    return out_.size() < limit_ || flush_();
  }

  bool edge(std::uint32_t id, bool forward) {
    const std::string_view label = kg_.edge_labels()[id];
    const std::string_view suffix = forward ? redge_suffix : ledge_suffix;
    if constexpr (F == Format::tsv) {
      out_.push_back('\t');
      out_.append(label).append(suffix);
    } else {
      out_.append(",\"");
      append_label(label, escapes_->edges[id]);
      out_.append(suffix).push_back('"');
    }
    return out_.size() < limit_ || flush_();
  }

 private:
  void append_label(std::string_view label, bool escape) {
    if (escape) append_json_body(out_, label);
    else out_.append(label);
  }

  const KG& kg_;
  const JsonEscapes* escapes_;
  std::string& out_;
  std::size_t limit_;
  Flush& flush_;
  bool at_start_ = true;
};

// Draws `count` paths from `rng` in the module's order: per path one Poisson
// draw for its length, then the walk. False if the renderer stopped it.
template <class Renderer>
bool draw_paths(const KG& kg, const Poisson& poi, std::uint64_t max_len, ChaCha20& rng,
                std::uint64_t count, Renderer& renderer) {
  for (std::uint64_t i = 0; i < count; ++i) {
    renderer.begin_path();
    if (!kg.sample_path(path_length(poi(rng), max_len), rng, renderer)) return false;
  }
  return true;
}

// The stream of block b with --threads > 1: the sampler's key for the seed
// (S big-endian in bytes 0-7) with b + 1 big-endian in bytes 8-15, so that no
// block repeats the one-thread stream.
std::array<std::uint8_t, 32> block_key(std::uint64_t seed, std::uint64_t block) noexcept {
  std::array<std::uint8_t, 32> key = ChaCha20::seed_from(seed);
  const std::uint64_t number = block + 1;
  for (std::size_t i = 0; i < 8; ++i) key[8 + i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  return key;
}

struct Job {
  const KG& kg;
  const JsonEscapes* escapes;
  Poisson poi;
  const SampleArgs& args;
  Output& out;
  Progress& progress;
};

// One stream, one buffer, written whenever it fills.
template <Format F>
void sample_one_thread(const Job& job) {
  std::string buffer;
  buffer.reserve(flush_bytes + 4096);
  auto flush = [&] {
    const bool ok = job.out.write(buffer);
    buffer.clear();
    return ok;
  };
  PathRenderer<F, decltype(flush)> renderer{job.kg, job.escapes, buffer, flush_bytes, flush};
  ChaCha20 rng{ChaCha20::seed_from(job.args.seed)};
  for (std::uint64_t done = 0; done < job.args.count;) {
    const std::uint64_t n = std::min(block_paths, job.args.count - done);
    if (!draw_paths(job.kg, job.poi, job.args.max_len, rng, n, renderer)) return;
    done += n;
    job.progress.update(done);
  }
  flush();
}

// Blocks handed out in order to the workers. Each renders its block into its
// own buffer and parks it; whoever completes the oldest unwritten block
// writes it and every parked block that follows, outside the lock. At most
// `window` blocks are in flight, which bounds the memory of parked buffers.
class BlockQueue {
 public:
  BlockQueue(std::uint64_t blocks, std::uint64_t count, std::size_t window, Output& out, Progress& progress)
      : blocks_{blocks}, count_{count}, window_{window}, slots_(window), parked_(window, false),
        out_{out}, progress_{progress} {}

  // The next block to render, or nothing once all are handed out or the run stopped.
  std::optional<std::uint64_t> take() {
    std::unique_lock lock{mutex_};
    changed_.wait(lock, [&] { return stop_ || next_block_ >= blocks_ || next_block_ < next_write_ + window_; });
    if (stop_ || next_block_ >= blocks_) return std::nullopt;
    return next_block_++;
  }

  std::uint64_t paths_in(std::uint64_t block) const noexcept {
    return std::min(block_paths, count_ - block * block_paths);
  }

  // Called by the worker of `block` when its buffer outgrew the spill size:
  // waits until every block before it is written, then writes the buffer
  // itself. Its later spills and its completion write without waiting.
  bool spill(std::uint64_t block, bool& head, std::string& buffer) {
    if (!head) {
      std::unique_lock lock{mutex_};
      changed_.wait(lock, [&] { return stop_ || (next_write_ == block && !writing_); });
      if (stop_) return false;
      writing_ = head = true;
    }
    const bool ok = out_.write(buffer);
    buffer.clear();
    if (!ok) stop_writing();
    return ok;
  }

  // Hands in a rendered block (a spilled one: its tail). Writes it and the
  // blocks parked behind it if it is the oldest unwritten one and nobody is
  // writing; parks it otherwise. `buffer` comes back empty, maybe reused.
  void complete(std::uint64_t block, bool head, std::string& buffer) {
    std::unique_lock lock{mutex_};
    if (!head) {
      if (stop_) return;
      if (writing_ || next_write_ != block) {
        const std::size_t slot = block % window_;
        slots_[slot].swap(buffer);
        parked_[slot] = true;
        buffer.clear();
        return;
      }
      writing_ = true;
    }
    // This thread now writes, from `block` on, as long as the next block is parked.
    for (;;) {
      lock.unlock();
      const bool ok = out_.write(buffer);
      buffer.clear();
      lock.lock();
      if (!ok) {
        stop_ = true;
        writing_ = false;
        changed_.notify_all();
        return;
      }
      written_paths_ += paths_in(next_write_);
      ++next_write_;
      progress_.update(written_paths_);
      changed_.notify_all();
      const std::size_t slot = next_write_ % window_;
      if (stop_ || next_write_ >= blocks_ || !parked_[slot]) break;
      parked_[slot] = false;
      buffer.swap(slots_[slot]);
    }
    writing_ = false;
    changed_.notify_all();
  }

  // Ends the run early (a failed output, or a worker's error).
  void stop() {
    std::lock_guard lock{mutex_};
    stop_ = true;
    changed_.notify_all();
  }

 private:
  void stop_writing() {
    std::lock_guard lock{mutex_};
    stop_ = true;
    writing_ = false;
    changed_.notify_all();
  }

  const std::uint64_t blocks_, count_;
  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_block_ = 0;
  std::uint64_t next_write_ = 0;
  std::uint64_t written_paths_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  std::vector<std::string> slots_;
  std::vector<bool> parked_;
  Output& out_;
  Progress& progress_;
};

template <Format F>
void sample_worker(const Job& job, BlockQueue& queue) {
  std::string buffer;
  while (const std::optional<std::uint64_t> block = queue.take()) {
    bool head = false;
    auto spill = [&] { return queue.spill(*block, head, buffer); };
    PathRenderer<F, decltype(spill)> renderer{job.kg, job.escapes, buffer, spill_bytes, spill};
    ChaCha20 rng{block_key(job.args.seed, *block)};
    if (!draw_paths(job.kg, job.poi, job.args.max_len, rng, queue.paths_in(*block), renderer)) return;
    queue.complete(*block, head, buffer);
  }
}

template <Format F>
bool sample_threads(const Job& job) {
  const std::uint64_t blocks = job.args.count / block_paths + (job.args.count % block_paths != 0);
  const std::uint64_t threads = std::min(job.args.threads, blocks);
  BlockQueue queue{blocks, job.args.count, static_cast<std::size_t>(4 * threads), job.out, job.progress};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&] {
    try {
      sample_worker<F>(job, queue);
    } catch (...) {
      std::lock_guard lock{failure_mutex};
      if (!failure) failure = std::current_exception();
      queue.stop();
    }
  };
  std::vector<std::thread> workers;
  try {
    for (std::uint64_t t = 1; t < threads; ++t) workers.emplace_back(work);
  } catch (...) {
    queue.stop();
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  work();
  for (std::thread& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
  return true;
}

// Commands.

int run_sample(const SampleArgs& args) {
  const std::string name = data_name(args.data);
  KG kg;
  if (Error error = load_data(args.data, kg)) {
    print_error(data_message(error, name));
    return exit_data;
  }
  if (args.count > 0 && kg.node_count() == 0) {
    print_error(error_message(Error{.kind = ErrorKind::empty_graph}, name));
    return exit_data;
  }
  Output out;
  if (!out.open(args.output)) {
    print_error(os_message(errno, args.output));
    return exit_data;
  }
  const bool bar = !args.quiet && ::isatty(STDERR_FILENO) && !::isatty(out.fd());
  Progress progress{bar, args.count};
  std::optional<JsonEscapes> escapes;
  if (args.format == Format::jsonl) escapes.emplace(kg);
  const Job job{kg, escapes ? &*escapes : nullptr, Poisson{args.mean}, args, out, progress};

  const bool jsonl = args.format == Format::jsonl;
  if (args.threads == 1) {
    jsonl ? sample_one_thread<Format::jsonl>(job) : sample_one_thread<Format::tsv>(job);
  } else {
    jsonl ? sample_threads<Format::jsonl>(job) : sample_threads<Format::tsv>(job);
  }
  out.close();
  progress.finish(out.ok(), args.count);
  if (out.error()) {
    print_error(os_message(out.error(), out.name()));
    return exit_data;
  }
  return exit_ok;  // also when the reader went away: that ends a run quietly
}

std::uint64_t peak_rss_bytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
#if defined(__APPLE__)
  return static_cast<std::uint64_t>(usage.ru_maxrss);  // bytes there
#else
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB
#endif
}

// Sizes and durations for people: one decimal, in a unit that suits them.
std::string human_bytes(std::uint64_t bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) value /= 1024, ++unit;
  char text[64];
  std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return text;
}

std::string human_seconds(double seconds) {
  char text[64];
  if (seconds < 1) std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  else std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

int run_info(const InfoArgs& args) {
  const std::string name = data_name(args.data);
  const Clock::time_point start = Clock::now();
  KG kg;
  if (Error error = load_data(args.data, kg)) {
    print_error(data_message(error, name));
    return exit_data;
  }
  const double load_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const GraphStats stats = graph_stats(kg);
  const std::uint64_t graph_bytes = kg.memory_bytes();
  const std::uint64_t rss = peak_rss_bytes();

  std::string text;
  if (args.json) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", load_seconds);
    const auto field = [&](std::string_view key, const std::string& value) {
      text.append(text.empty() ? "{" : ", ").append("\"").append(key).append("\": ").append(value);
    };
    field("file", json_string(name));
    field("triples", std::to_string(stats.triples));
    field("nodes", std::to_string(stats.nodes));
    field("relations", std::to_string(stats.relations));
    field("self_loops", std::to_string(stats.self_loops));
    field("degree_median", std::to_string(stats.degree_median));
    field("degree_p99", std::to_string(stats.degree_p99));
    field("degree_max", std::to_string(stats.degree_max));
    field("load_seconds", seconds);
    field("graph_bytes", std::to_string(graph_bytes));
    field("peak_rss_bytes", std::to_string(rss));
    text.append("}\n");
  } else {
    const std::pair<std::string_view, std::string> rows[] = {
        {"file", name},
        {"triples", std::to_string(stats.triples)},
        {"nodes", std::to_string(stats.nodes)},
        {"relations", std::to_string(stats.relations)},
        {"self-loops", std::to_string(stats.self_loops)},
        {"degree median", std::to_string(stats.degree_median)},
        {"degree 99th percentile", std::to_string(stats.degree_p99)},
        {"degree max", std::to_string(stats.degree_max)},
        {"load time", human_seconds(load_seconds)},
        {"graph memory", human_bytes(graph_bytes)},
        {"peak resident memory", human_bytes(rss)},
    };
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    for (const auto& [key, value] : rows)
      text.append(key).append(width + 2 - key.size(), ' ').append(value).push_back('\n');
  }
  Output out;
  out.write(text);
  return exit_ok;
}

int usage_error(std::string_view command, const std::string& message) {
  print_error(message);
  std::string hint = "Try 'lorvane";
  if (!command.empty()) hint.append(" ").append(command);
  hint.append(" --help'.\n");
  write_all(STDERR_FILENO, hint);
  return exit_usage;
}

int run(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  try {
    if (command == "sample") {
      SampleArgs args;
      if (parse_sample(argc, argv, args)) return run_sample(args);
      write_all(STDOUT_FILENO, sample_help);
      return exit_ok;
    }
    if (command == "info") {
      InfoArgs args;
      if (parse_info(argc, argv, args)) return run_info(args);
      write_all(STDOUT_FILENO, info_help);
      return exit_ok;
    }
  } catch (const UsageError& error) {
    return usage_error(command, error.message);
  }
  if (command == "-h" || command == "--help" || command == "help") {
    write_all(STDOUT_FILENO, main_help);
    return exit_ok;
  }
  if (command == "--version" || command == "-V") {
    write_all(STDOUT_FILENO, "lorvane " LORVANE_VERSION "\n");
    return exit_ok;
  }
  if (command.empty()) return usage_error({}, "a command is needed: sample or info");
  return usage_error({}, "unknown command " + python_str_repr(command) + " (sample or info)");
}

}  // namespace
}  // namespace lorvane

int main(int argc, char** argv) {
  // A closed pipe shows as EPIPE from write(), which ends the run quietly.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return lorvane::run(argc, argv);
  } catch (const std::bad_alloc&) {
    lorvane::print_error("out of memory");
  } catch (const std::length_error&) {
    lorvane::print_error("out of memory");
  } catch (const std::exception& e) {
    lorvane::print_error(e.what());
  }
  return lorvane::exit_data;
}
