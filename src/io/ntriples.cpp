#include "io/ntriples.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "scan.hpp"

namespace lorvane::io {
namespace {

// Text taken per thread and batch: large enough that the threads' start
// and the merge cost little, small enough to stay near the cache.
constexpr std::size_t piece_bytes = std::size_t{2} << 20;

// One piece's translation.
struct Piece {
  std::string_view text;
  std::string out;
  std::uint64_t lines = 0;       // whole lines translated
  std::uint64_t error_line = 0;  // 1-based in the piece; 0: none
  std::string what;
  Error utf8;
  RdfCounts counts;
};

void translate(Piece& piece, const RdfOptions& options) {
  const std::string_view text = piece.text;
  piece.utf8 = check_utf8(text);
  const std::uint64_t bad_line = piece.utf8 ? piece.utf8.line : UINT64_MAX;
  piece.out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (piece.lines + 1 == bad_line) {
      piece.error_line = bad_line;
      return;
    }
    const void* found = std::memchr(text.data() + at, '\n', text.size() - at);
    const std::size_t end =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
    switch (translate_line(text.substr(at, end - at), options, piece.out, piece.what)) {
      case LineOutcome::error:
        piece.error_line = piece.lines + 1;
        piece.utf8 = {};
        return;
      case LineOutcome::literal_left_out: ++piece.counts.literal_triples; break;
      case LineOutcome::graph_left_out: ++piece.counts.graph_triples; break;
      default: break;
    }
    ++piece.lines;
    at = end + 1;
  }
}

}  // namespace

RdfSource::RdfSource(ByteSource text, RdfOptions options, unsigned threads)
    : text_{std::move(text)},
      options_{std::move(options)},
      workers_{std::make_unique<Workers>(std::clamp(threads, 1u, max_load_threads))} {
  std::sort(options_.graphs.begin(), options_.graphs.end());
  in_.resize(piece_bytes * workers_->threads());
}

RdfSource::~RdfSource() = default;

Error RdfSource::fill(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    if (out_pos_ == out_.size()) {
      if (finished_) return end_error_;
      refill();
      continue;
    }
    const std::size_t n = std::min(size - got, out_.size() - out_pos_);
    std::memcpy(data + got, out_.data() + out_pos_, n);
    out_pos_ += n;
    got += n;
  }
  return {};
}

void RdfSource::refill() {
  out_.clear();
  out_pos_ = 0;
  // Reads until the buffer is full or the text ends; a buffer with no line
  // feed grows until it holds a whole line.
  std::size_t cut = 0;
  for (;;) {
    if (!text_done_ && in_len_ < in_.size()) {
      std::size_t got = 0;
      const Error error = text_(in_.data() + in_len_, in_.size() - in_len_, got);
      in_len_ += got;
      if (error) end_error_ = error;
      text_done_ = error || in_len_ < in_.size();
    }
    const std::string_view held{in_.data(), in_len_};
    const std::size_t last = held.rfind('\n');
    // At the text's end its last line needs no line feed; after a failure
    // of the text, a cut line is left out.
    cut = text_done_ && !end_error_ ? in_len_ : last == std::string_view::npos ? 0 : last + 1;
    if (cut > 0 || text_done_) break;
    in_.resize(in_.size() * 2);
  }
  if (cut == 0) {
    finished_ = true;
    return;
  }
  // One piece per thread, each cut after a line feed.
  const std::size_t threads = workers_->threads();
  std::vector<Piece> pieces;
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= threads && begin < cut; ++i) {
    std::size_t end = i == threads ? cut : std::max(begin, cut * i / threads);
    if (end < cut) {
      const void* found = std::memchr(in_.data() + end, '\n', cut - end);
      end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - in_.data()) + 1 : cut;
    }
    pieces.emplace_back().text = std::string_view{in_.data() + begin, end - begin};
    begin = end;
  }
  workers_->run(pieces.size(), [&](std::size_t i) { translate(pieces[i], options_); });
  std::size_t total = 0;
  for (const Piece& piece : pieces) total += piece.out.size();
  out_.reserve(total);
  std::size_t offset = 0;  // of the piece in the batch
  for (const Piece& piece : pieces) {
    out_.append(piece.out);
    counts_.literal_triples += piece.counts.literal_triples;
    counts_.graph_triples += piece.counts.graph_triples;
    if (piece.error_line > 0) {
      error_line_ = lines_done_ + piece.error_line;
      if (piece.utf8) {
        utf8_ = piece.utf8;
        utf8_.line = error_line_;
        utf8_.offset += bytes_done_ + offset;
      } else {
        what_ = piece.what;
      }
      end_error_ = Error{.kind = ErrorKind::os, .os_errno = EIO};
      finished_ = true;
      return;
    }
    lines_done_ += piece.lines;
    offset += piece.text.size();
  }
  bytes_done_ += cut;
  std::memmove(in_.data(), in_.data() + cut, in_len_ - cut);
  in_len_ -= cut;
  finished_ = text_done_;  // a line cut by a failure of the text is left out
}

}  // namespace lorvane::io
