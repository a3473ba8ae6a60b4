// N-Triples and N-Quads text turned into the reader's tab-separated text
// (io/ntriples_line.hpp), as a ByteSource over the text's own source.
//
// The text is taken in batches of whole lines; each batch is cut at line
// feeds into one piece per thread, and the pieces are checked to be UTF-8
// and translated at once, then put back in order. The next batch is
// translated by the other threads while the reader takes one. A piece stops at its
// first bad line; the batch's first bad line (in file order) ends the
// translated text there, so the error, and the text before it, are the
// same for every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "io/ntriples_line.hpp"
#include "reader.hpp"
#include "workers.hpp"

namespace lorvane::io {

// What the translation left out, for `info`.
struct RdfCounts {
  std::uint64_t literal_triples = 0;  // triples whose object is a literal, left out
  std::uint64_t graph_triples = 0;    // N-Quads triples of graphs not kept
};

// A run of whole lines translated, up to its first bad line.
struct TranslatedLines {
  std::uint64_t lines = 0;       // lines translated
  std::uint64_t error_line = 0;  // the bad line, 1 for the run's first; 0: none
  std::string what;              // what is wrong with it, unless it is not UTF-8
  Error utf8;                    // its first byte that is not UTF-8 (offset in the run), or none
  RdfCounts counts;
};

// Checks that `text` is UTF-8 and writes its lines' translations into
// `out` from `size` on, `size` counting them, stopping before the first bad
// line, which `result` then names. `out` is room, grown as needed (to at
// least `padding_bytes` past `size`) and kept: its bytes past `size` are
// not the translation.
inline constexpr std::size_t padding_bytes = 64;
void translate_lines(std::string_view text, const RdfOptions& options, std::string& out, std::size_t& size,
                     TranslatedLines& result);

class RdfSource {
 public:
  // `text`: the N-Triples or N-Quads bytes (a failure of its own ends them
  // after the last whole line before it).
  RdfSource(ByteSource text, RdfOptions options, unsigned threads);
  ~RdfSource();
  RdfSource(const RdfSource&) = delete;
  RdfSource& operator=(const RdfSource&) = delete;

  // The reader's fill. A bad line, or a byte that is not UTF-8, ends the
  // text before its line with an I/O error; syntax_error() or utf8_error()
  // then says what it was. A failure of `text` comes through as it was.
  Error fill(char* data, std::size_t size, std::size_t& got);

  // The first bad line: its number (1 for the text's first line) and what
  // is wrong; line 0 if none.
  std::uint64_t error_line() const noexcept { return error_line_; }
  const std::string& syntax_error() const noexcept { return what_; }
  // A byte that is not UTF-8: the reader's error for it (line and offset
  // in the text), or none.
  const Error& utf8_error() const noexcept { return utf8_; }
  const RdfCounts& counts() const noexcept { return counts_; }

 private:
  void start_batch();
  void refill();

  // One thread's part of a batch and its translation.
  struct Piece : TranslatedLines {
    std::string_view text;
    std::string out;       // its translation (room kept from batch to batch) ...
    std::size_t size = 0;  // ... up to here
  };

  ByteSource text_;
  RdfOptions options_;
  std::unique_ptr<Workers> workers_;
  // Two buffers of text: the batch being translated is cut from one while
  // the next is read into the other. in_length_: the bytes held.
  std::string in_[2];
  std::size_t in_length_[2] = {0, 0};
  int current_ = 0;            // the buffer read into next
  std::vector<Piece> pieces_;  // the batch being translated
  bool pending_ = false;       // ... started, not yet finished
  bool last_batch_ = false;    // ... holds the text's end
  std::size_t batch_bytes_ = 0;
  std::vector<Piece> ready_;  // the translated batch being given
  std::size_t ready_index_ = 0, ready_pos_ = 0;
  std::uint64_t lines_done_ = 0, bytes_done_ = 0;
  bool text_done_ = false;  // the text has ended (or failed), all of it taken
  bool finished_ = false;   // nothing more to translate
  Error end_error_;         // returned once the translated text is given
  std::uint64_t error_line_ = 0;
  std::string what_;
  Error utf8_;
  RdfCounts counts_;
};

}  // namespace lorvane::io
