/*
 * Turns N-Triples or N-Quads text into the reader's parts, one call of make() per part on
 * whichever thread asks for it. make() reads the part's byte range into the part's spare buffer,
 * translates its lines into the part's text and records how many lines it held. Any failure goes
 * through fail(), which keeps only the lowest-indexed one. After the reader is done, error_line()
 * adds the line counts of the earlier parts to that failure's line. The triple counts are summed
 * across threads in atomics.
 */
#include "io/ntriples_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace lorvane::io {

RdfParts::RdfParts(PositionalSource text, RdfOptions options)
    : text_{std::move(text)}, options_{std::move(options)} {
  // Sorted once here, before any part is made, so the threads only ever read the options
  // afterwards.
  std::sort(options_.graphs.begin(), options_.graphs.end());
}

PartSource RdfParts::source() {
  return [this](std::uint64_t index, std::size_t chunk_bytes, SourcePart& part) {
    return make(index, chunk_bytes, part);
  };
}

Error RdfParts::make(std::uint64_t index, std::size_t chunk_bytes, SourcePart& part) {
  // The raw bytes go into the part's room, the translation into its text.
  SourcePart raw;
  // The raw read borrows the part's spare buffer, and the swap further down hands it back, so a
  // part's buffers are reused from one call to the next.
  raw.text.swap(part.room);
  const Error read = read_part(text_, chunk_bytes, index, raw);
  std::string_view bytes{raw.text.data() + raw.start, raw.size};
  // Unsigned wrap: with no '\n' at all, rfind gives npos, and npos + 1 is 0, which leaves no
  // bytes.
  if (read) bytes = bytes.substr(0, bytes.rfind('\n') + 1);  // a cut line is left out
  // The translation's room is kept from part to part, with the padding the
  // reader needs after it.
  TranslatedLines result;
  part.start = part.size = 0;
  translate_lines(bytes, options_, part.text, part.size, result);
  // A failed read or a bad line marks the part as last, so the reader goes no further than this
  // part.
  part.last = raw.last || read || result.error_line > 0;
  // Where the part's bytes begin in the text (part 0: at 0).
  const std::uint64_t offset = index * chunk_bytes - 1 + raw.start;
  part.room.swap(raw.text);
  literal_triples_.fetch_add(result.counts.literal_triples, std::memory_order_relaxed);
  graph_triples_.fetch_add(result.counts.graph_triples, std::memory_order_relaxed);
  if (result.error_line > 0) {
    // The UTF-8 error's offset counts from the part's bytes; adding the part's offset makes it
    // count from the start of the text.
    if (result.utf8) result.utf8.offset += offset;
    fail(index, Failure{.index = index, .line = result.error_line, .what = result.what, .utf8 = result.utf8});
    return Error{.kind = ErrorKind::os, .os_errno = EIO};
  }
  if (read) {
    fail(index, Failure{.index = index, .line = 0, .what = {}, .utf8 = {}});
    return read;
  }
  const std::lock_guard lock{mutex_};
  // Parts can finish out of order, so the vector grows to the highest index seen; gaps read 0.
  if (part_lines_.size() <= index) part_lines_.resize(index + 1);
  part_lines_[index] = result.lines;
  return {};
}

void RdfParts::fail(std::uint64_t index, Failure failure) {
  const std::lock_guard lock{mutex_};
  // first_.index starts at UINT64_MAX, so the first failure is always taken; after that, only a
  // lower index replaces it.
  if (index < first_.index) first_ = std::move(failure);
}

std::uint64_t RdfParts::error_line() const {
  if (first_.line == 0) return 0;
  std::uint64_t line = first_.line;
  for (std::uint64_t i = 0; i < first_.index && i < part_lines_.size(); ++i) line += part_lines_[i];
  return line;
}

Error RdfParts::utf8_error() const {
  Error error = first_.utf8;
  if (error) error.line = error_line();
  return error;
}

RdfCounts RdfParts::counts() const noexcept {
  return RdfCounts{.literal_triples = literal_triples_.load(std::memory_order_relaxed),
                   .graph_triples = graph_triples_.load(std::memory_order_relaxed)};
}

}  // namespace lorvane::io
