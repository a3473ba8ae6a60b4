#include "reader_parts.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane {

// Reads part `index` of an input that can be read at any offset: the lines
// that begin in its bytes [index * chunk_bytes, (index + 1) * chunk_bytes).
// A line begins after a line feed, so the reading starts at the byte before
// those (the first part has a line feed put before the input), and goes on
// past them to the line feed that ends the last of those lines, or to the
// end of the input. A part whose bytes hold no line's beginning is empty.
// Every byte of the input is in one part, read at most twice. When a read
// fails, the part holds its bytes before the failure and ends the input.
Error read_part(const PositionalSource& source, std::size_t chunk_bytes, std::uint64_t index,
                SourcePart& part) {
  using reading::padding;
  constexpr std::size_t first_step = std::size_t{1} << 12;  // a line's end is usually near
  std::string& text = part.text;
  const std::uint64_t from = index * chunk_bytes - 1;  // the byte at text[0], -1 for the first part
  text.resize(chunk_bytes + padding);
  std::size_t filled = index == 0 ? 1 : 0, got = 0;
  text[0] = '\n';
  const Error first_error = source(text.data() + filled, chunk_bytes - filled, from + filled, got);
  filled += got;
  bool end = filled < chunk_bytes || first_error;
  const std::size_t first = std::string_view{text.data(), filled}.find('\n');
  if (first == std::string_view::npos) {
    part.start = part.size = 0;
    part.last = end;
    return first_error;
  }
  part.start = first + 1;
  if (first_error) {
    part.size = filled - part.start;
    part.last = true;
    return first_error;
  }
  for (std::size_t step = first_step; !end; step = std::min(2 * step, chunk_bytes)) {
    text.resize(filled + step + padding);
    got = 0;
    if (Error error = source(text.data() + filled, step, from + filled, got)) {
      part.size = filled + got - part.start;
      part.last = true;
      return error;
    }
    const std::size_t newline = std::string_view{text.data() + filled, got}.find('\n');
    if (newline != std::string_view::npos) {
      part.size = filled + newline + 1 - part.start;
      part.last = false;
      return {};
    }
    filled += got;
    end = got < step;
  }
  part.size = filled - part.start;
  part.last = true;
  return {};
}

namespace reading {

// Has part `index` made, then pads it for the parse.
Error read_part_at(const PartSource& source, std::size_t chunk_bytes, std::uint64_t index, PartText& part) {
  part.start = part.size = 0;
  part.last = false;
  const Error error = source(index, chunk_bytes, part);
  if (error) part.last = true;
  if (part.text.size() < part.start + part.size + padding) part.text.resize(part.start + part.size + padding);
  return error;
}

}  // namespace reading
}  // namespace lorvane
