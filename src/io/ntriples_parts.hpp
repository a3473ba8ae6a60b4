// N-Triples and N-Quads text read at offsets and turned into the reader's
// tab-separated text a part at a time (a PartSource): each part is the
// lines that begin in a range of the text's bytes, read, checked to be
// UTF-8 and translated by the thread that then parses it, into the
// reader's own buffer.
//
// A part stops before its first bad line and ends the text there; the
// reader stops at the first part that failed, so the error is that of the
// first bad line in the text, for every thread count and part size. Its
// line number counts the lines of the parts before it, kept as each part
// is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "error.hpp"
#include "io/ntriples.hpp"
#include "reader.hpp"

namespace lorvane::io {

class RdfParts {
 public:
  // `text`: the N-Triples or N-Quads bytes.
  RdfParts(PositionalSource text, RdfOptions options);

  // The reader's PartSource (over this, which must outlive it). A bad line,
  // or a byte that is not UTF-8, ends the text before its line with an I/O
  // error; syntax_error() or utf8_error() then says what it was. A failure
  // of `text` ends it after the last whole line before it, and comes
  // through as it was.
  PartSource source();

  // Once the reader is done: the first bad line, its number (1 for the
  // text's first line) and what is wrong; line 0 if none.
  std::uint64_t error_line() const;
  const std::string& syntax_error() const noexcept { return first_.what; }
  // A byte that is not UTF-8: the reader's error for it (line and offset
  // in the text), or none.
  Error utf8_error() const;
  RdfCounts counts() const noexcept;

 private:
  Error make(std::uint64_t index, std::size_t chunk_bytes, SourcePart& part);

  // The failure of the part with the lowest index.
  struct Failure {
    std::uint64_t index = UINT64_MAX;
    std::uint64_t line = 0;  // in the part, from 1; 0: the text's own failure
    std::string what;
    Error utf8;  // its offset in the text
  };
  void fail(std::uint64_t index, Failure failure);

  PositionalSource text_;
  RdfOptions options_;
  std::mutex mutex_;                       // guards what follows
  std::vector<std::uint64_t> part_lines_;  // by index, of each part made whole
  Failure first_;
  std::atomic<std::uint64_t> literal_triples_{0}, graph_triples_{0};
};

}  // namespace lorvane::io
