/*
 * Turns an Error into the text both fronts show, with the data path first and the line, offset or
 * count after it. A bad mean is written as Python's repr() would write the double.
 */
#include "error.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lorvane {
namespace {

// A double as Python's repr() writes it: the shortest text that reads back as
// the same value, in fixed notation for exponents -4 to 15, with ".0" on
// whole numbers.
std::string python_repr(double value) {
  char buffer[64];
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
  // Scientific form gives the shortest digits, and its exponent picks the layout: 0.5 gives
  // "5e-01", exponent -1, so fixed "0.5"; 2.0 gives "2e+00", then "2", then "2.0"; 1e-05 stays
  // "1e-05".
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  *end = '\0';  // to_chars writes no NUL: strchr and atoi must not read past the digits
  const int exponent = std::atoi(std::strchr(buffer, 'e') + 1);
  if (exponent < -4 || exponent >= 16) return {buffer, end};
  end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  std::string text{buffer, end};
  // Fixed notation of a whole number has no decimal point.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string error_message(const Error& error, std::string_view path) {
  const std::string file{path};
  // snprintf truncates to fit, so an overlong reason shortens the message and does not overflow.
  char buffer[160];
  switch (error.kind) {
    case ErrorKind::none:
    case ErrorKind::os: return {};
    case ErrorKind::nul_in_path: return "embedded null character in data_path";
    case ErrorKind::invalid_utf8:
      std::snprintf(buffer, sizeof buffer, ":%llu: %s (byte offset %llu)",
                    static_cast<unsigned long long>(error.line), error.reason,
                    static_cast<unsigned long long>(error.offset));
      return file + buffer;
    case ErrorKind::too_few_fields:
      std::snprintf(buffer, sizeof buffer, ":%llu: expected at least 3 tab-separated fields, found %llu",
                    static_cast<unsigned long long>(error.line),
                    static_cast<unsigned long long>(error.count));
      return file + buffer;
    case ErrorKind::too_many_triples:
      std::snprintf(buffer, sizeof buffer, ": more than %llu lines; a graph holds at most %llu triples",
                    static_cast<unsigned long long>(error.count),
                    static_cast<unsigned long long>(error.count));
      return file + buffer;
    case ErrorKind::invalid_mean:
      return "mean_path_len must be a finite number greater than 0, got " + python_repr(error.value);
    case ErrorKind::empty_graph:
      return file + ": the graph is empty (the file holds no triples), no path can be drawn";
    case ErrorKind::interrupted: return "interrupted";
  }
  return {};
}

}  // namespace lorvane
