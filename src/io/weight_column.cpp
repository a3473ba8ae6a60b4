/*
 * Reads one numeric field from each tab-separated line as the text streams past in pieces of any
 * size. scan() walks the bytes, appending the wanted field to text_, and calls finish_line() at
 * each line feed to parse the field and store it. field_, in_line_ and text_ carry over between
 * calls, so lines and fields may be split across pieces, and the pieces must come in order.
 */
#include "io/weight_column.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace lorvane::io {

bool parse_weight(std::string_view text, double& weight) noexcept {
  if (text.empty()) return false;
  const char* const end = text.data() + text.size();
  const auto [stop, status] = std::from_chars(text.data(), end, weight, std::chars_format::general);
  // A partial parse fails, e.g. "1.5x" stops before the x.
  if (status != std::errc{} || stop != end || !std::isfinite(weight) || weight < 0) return false;
  // Adding 0.0 turns -0.0 into +0.0.
  weight += 0.0;  // -0 is 0
  return true;
}

bool WeightColumn::scan(const char* data, std::size_t size, bool end, std::size_t& good) {
  std::size_t line_start = 0;
  // column_ is 1-based; column 4 is field index 3.
  const std::uint32_t wanted = column_ - 1;
  for (std::size_t i = 0; i < size;) {
    // Up to the next TAB or LF.
    std::size_t stop = i;
    while (stop < size && data[stop] != '\t' && data[stop] != '\n') ++stop;
    if (field_ == wanted) text_.append(data + i, stop - i);
    // Marks a line that has bytes, so a last line with no line feed is finished at the end, while
    // text ending in a line feed adds no empty line.
    if (stop > i) in_line_ = true;
    if (stop == size) break;
    if (data[stop] == '\t') {
      ++field_;
      in_line_ = true;
    } else {
      if (!finish_line()) {
        // good stops at the start of the bad line, so only whole good lines count as read.
        good = line_start;
        return false;
      }
      line_start = stop + 1;
    }
    i = stop + 1;
  }
  if (end && in_line_ && !finish_line()) {
    good = line_start;
    return false;
  }
  good = size;
  return true;
}

bool WeightColumn::finish_line() {
  const std::uint32_t wanted = column_ - 1;
  // The reader removes one CR before the LF, from the line's last field.
  if (field_ == wanted && !text_.empty() && text_.back() == '\r') text_.pop_back();
  double weight = 0;
  // Example: column 4 on a line of 3 fields leaves field_ at 2, which is an error. Extra fields
  // are allowed.
  if (field_ < wanted) {
    error_ = "no field " + std::to_string(column_) + " (the weights column)";
    return false;
  }
  if (!parse_weight(text_, weight)) {
    error_ = "weight '" + text_ + "' is not a finite number >= 0";
    return false;
  }
  weights_.push_back(weight);
  ++lines_;
  field_ = 0;
  in_line_ = false;
  text_.clear();
  return true;
}

}  // namespace lorvane::io
