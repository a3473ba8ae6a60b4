// A column of edge weights, read from DATA's text as it passes to the
// reader: field N of every line (1-based, N >= 4), a finite decimal number
// >= 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lorvane::io {

// Parses a weight: the whole field as std::from_chars reads a double in its
// general form (digits with an optional fraction and exponent, an optional
// leading '-'; no '+', no whitespace, no hexadecimal), finite, not below 0
// (-0 is 0), and within a double's range. False for anything else.
bool parse_weight(std::string_view text, double& weight) noexcept;

class WeightColumn {
 public:
  explicit WeightColumn(std::uint32_t column) : column_{column} {}

  // Scans the next `size` bytes of text handed to the reader (`end`: the
  // text ends after them). On a bad line returns false, with `good` set to
  // the bytes of `data` before that line and error() saying what.
  bool scan(const char* data, std::size_t size, bool end, std::size_t& good);

  // What is wrong with the bad line, its number among the lines scanned
  // (1-based) and its text.
  const std::string& error() const noexcept { return error_; }
  std::uint64_t error_line() const noexcept { return lines_ + 1; }
  std::vector<double>& weights() noexcept { return weights_; }

 private:
  bool finish_line();

  std::uint32_t column_;
  std::uint32_t field_ = 0;  // the current line's field so far (0-based)
  bool in_line_ = false;     // the current line has bytes
  std::string text_;         // the weight field's bytes so far
  std::uint64_t lines_ = 0;  // lines done
  std::vector<double> weights_;
  std::string error_;
};

}  // namespace lorvane::io
