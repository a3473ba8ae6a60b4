#include "io/ntriples.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "io/ntriples_plain.hpp"
#include "scan.hpp"

namespace lorvane::io {
namespace {

// Text taken per thread and batch: large enough that the threads' start
// and the merge cost little, small enough to stay near the cache.
constexpr std::size_t piece_bytes = std::size_t{2} << 20;

}  // namespace

namespace {

// Makes `out` at least `size` bytes long, at least doubling it.
void make_room(std::string& out, std::size_t size) {
  if (out.size() < size) out.resize(std::max(size, 2 * out.size()));
}

}  // namespace

void translate_lines(std::string_view text, const RdfOptions& options, std::string& out, std::size_t& size,
                     TranslatedLines& result) {
  // The common lines go the fast way, which checks the UTF-8 of the lines
  // it takes, up to a bad byte (whose line ends after it); the room they
  // need is at most the text's length. The rest of the text is checked at
  // once from the first line left to the full parse.
  result.utf8 = {};
  bool checked = false;
  std::uint64_t bad_line = UINT64_MAX;
  std::size_t fast_end = options.graphs.empty() ? text.size() : 0;
  make_room(out, size + text.size() + padding_bytes);
  std::string line_out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (at < fast_end) {
      at += plain_triples(text.substr(at, fast_end - at), out.data(), size, result.lines);
      if (at == text.size()) break;
    }
    if (!checked) {
      checked = true;
      result.utf8 = check_utf8(text.substr(at));
      if (result.utf8) {
        result.utf8.offset += at;
        result.utf8.line += result.lines;
        bad_line = result.utf8.line;
        fast_end = std::min<std::size_t>(fast_end, result.utf8.offset);
      }
    }
    if (result.lines + 1 == bad_line) {
      result.error_line = bad_line;
      return;
    }
    const void* found = std::memchr(text.data() + at, '\n', text.size() - at);
    const std::size_t end =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
    line_out.clear();
    switch (translate_line(text.substr(at, end - at), options, line_out, result.what)) {
      case LineOutcome::error:
        result.error_line = result.lines + 1;
        result.utf8 = {};
        return;
      case LineOutcome::literal_left_out: ++result.counts.literal_triples; break;
      case LineOutcome::graph_left_out: ++result.counts.graph_triples; break;
      default: break;
    }
    ++result.lines;
    at = end + 1;
    // A literal's escapes may make its line longer than it was.
    make_room(out, size + line_out.size() + (text.size() - std::min(at, text.size())) + padding_bytes);
    std::memcpy(out.data() + size, line_out.data(), line_out.size());
    size += line_out.size();
  }
}

RdfSource::RdfSource(ByteSource text, RdfOptions options, unsigned threads)
    : text_{std::move(text)},
      options_{std::move(options)},
      workers_{std::make_unique<Workers>(std::clamp(threads, 1u, max_load_threads))} {
  std::sort(options_.graphs.begin(), options_.graphs.end());
  for (std::string& in : in_) in.resize(piece_bytes * workers_->threads());
}

RdfSource::~RdfSource() {
  if (!pending_) return;
  try {
    workers_->finish();  // the pieces it works on go with this
  } catch (...) {
  }
}

Error RdfSource::fill(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    if (ready_index_ == ready_.size()) {
      if (finished_) return end_error_;
      refill();
      continue;
    }
    const Piece& piece = ready_[ready_index_];
    const std::size_t n = std::min(size - got, piece.size - ready_pos_);
    std::memcpy(data + got, piece.out.data() + ready_pos_, n);
    ready_pos_ += n;
    got += n;
    if (ready_pos_ == piece.size) ++ready_index_, ready_pos_ = 0;
  }
  return {};
}

void RdfSource::start_batch() {
  std::string& in = in_[current_];
  std::size_t& length = in_length_[current_];
  // Reads until the buffer is full or the text ends; a buffer with no line
  // feed grows until it holds a whole line.
  std::size_t cut = 0;
  for (;;) {
    if (!text_done_ && length < in.size()) {
      std::size_t got = 0;
      const Error error = text_(in.data() + length, in.size() - length, got);
      length += got;
      if (error) end_error_ = error;
      text_done_ = error || length < in.size();
    }
    const std::size_t last = std::string_view{in.data(), length}.rfind('\n');
    // At the text's end its last line needs no line feed; after a failure
    // of the text, a cut line is left out.
    cut = text_done_ && !end_error_ ? length : last == std::string_view::npos ? 0 : last + 1;
    if (cut > 0 || text_done_) break;
    in.resize(in.size() * 2);
  }
  if (cut == 0) return;
  // One piece per thread, each cut after a line feed.
  const std::size_t threads = workers_->threads();
  // The pieces keep the room of their translations from batch to batch.
  std::size_t count = 0, begin = 0;
  for (std::size_t i = 1; i <= threads && begin < cut; ++i) {
    std::size_t end = i == threads ? cut : std::max(begin, cut * i / threads);
    if (end < cut) {
      const void* found = std::memchr(in.data() + end, '\n', cut - end);
      end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - in.data()) + 1 : cut;
    }
    if (count == pieces_.size()) pieces_.emplace_back();
    Piece& piece = pieces_[count++];
    std::string out = std::move(piece.out);
    piece = Piece{};
    piece.text = std::string_view{in.data() + begin, end - begin};
    piece.out = std::move(out);
    begin = end;
  }
  pieces_.resize(count);
  // What follows the cut begins the other buffer, read into next time.
  std::string& next = in_[1 - current_];
  if (next.size() < in.size()) next.resize(in.size());
  std::memcpy(next.data(), in.data() + cut, length - cut);
  in_length_[1 - current_] = length - cut;
  length = 0;
  current_ = 1 - current_;
  last_batch_ = text_done_;
  batch_bytes_ = cut;
  pending_ = true;
  workers_->start(pieces_.size(), [this](std::size_t i) {
    Piece& piece = pieces_[i];
    translate_lines(piece.text, options_, piece.out, piece.size, piece);
  });
}

void RdfSource::refill() {
  ready_index_ = ready_pos_ = 0;
  if (!pending_) start_batch();
  if (!pending_) {
    ready_.clear();
    finished_ = true;
    return;
  }
  workers_->finish();
  pending_ = false;
  ready_.swap(pieces_);    // the batch given before: its pieces' room is used again
  std::size_t offset = 0;  // of the piece in the batch
  for (std::size_t i = 0; i < ready_.size(); ++i) {
    const Piece& piece = ready_[i];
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
      ready_.resize(i + 1);  // its text before the bad line still goes
      return;
    }
    lines_done_ += piece.lines;
    offset += piece.text.size();
  }
  bytes_done_ += batch_bytes_;
  // The next batch is translated while this one is read.
  if (last_batch_) finished_ = true;
  else start_batch();
}

}  // namespace lorvane::io
