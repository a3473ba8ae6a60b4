#include "reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "labels.hpp"
#include "scan.hpp"

namespace lorvane {
namespace {

// The reader's buffer keeps this many readable bytes after its data, so
// that text can be read a whole block at a time past its end.
constexpr std::size_t padding = 64;

// The smallest chunk read when the input's size is known.
constexpr std::uint64_t min_chunk_bytes = std::uint64_t{1} << 16;

// Reads the input a part at a time: each part whole lines, except that the
// last part of the input is all that is left. Errors are kept, not returned
// at once, because one found later in the input may come first in the order
// of kinds; after a UTF-8 error nothing more is looked at.
class Reader {
 public:
  Reader(TripleOrder order, Triples& out, std::uint64_t triple_limit, std::uint64_t size_hint)
      : out_{out}, limit_{triple_limit}, size_hint_{size_hint}, hrt_{order == TripleOrder::HRT} {
    // Records take at most about the input's size: room asked once, touched
    // only as used, up to 256 MiB so that a huge file does not ask for more
    // address space than the system grants (beyond that the buffer grows).
    node_ids_.reserve(std::min<std::uint64_t>(size_hint, std::uint64_t{1} << 28));
  }

  bool wants_bytes() const noexcept { return !utf8_; }

  void take(std::string_view part, bool last) {
    if (utf8_) return;
    std::uint64_t line_feeds;
    if (Error error = check_utf8(part, line_feeds)) {
      error.offset += bytes_;
      error.line += lines_;
      utf8_ = error;
      return;
    }
    const std::uint64_t first_line = lines_;
    const std::uint64_t lines = line_feeds + (last && !part.empty() && part.back() != '\n');
    lines_ += lines;
    bytes_ += part.size();
    if (too_many_) return;  // only UTF-8 is still looked for
    if (lines_ > limit_) {
      too_many_ = Error{.kind = ErrorKind::too_many_triples, .count = limit_};
      return;
    }
    if (short_line_) return;  // UTF-8 and the line count are
    reserve_lines();
    parse(part, lines, first_line);
  }

  Error finish() {
    if (utf8_) return utf8_;
    if (too_many_) return too_many_;
    if (short_line_) return short_line_;
    node_ids_.finish(out_.entities, &out_.degrees);
    relation_ids_.finish(out_.relations, nullptr);
    return {};
  }

 private:
  // Sizes the line arrays for the whole input once the first lines tell how
  // long lines are, with an eighth to spare; if that is short (or the size
  // of the input is not known), they double.
  void reserve_lines() {
    if (lines_ <= out_.lines.capacity()) return;
    double expected = static_cast<double>(lines_);
    if (size_hint_ > bytes_)
      expected += static_cast<double>(size_hint_ - bytes_) * static_cast<double>(lines_) / static_cast<double>(bytes_);
    expected = std::min(expected * 1.125 + 64, static_cast<double>(limit_));
    const std::size_t count = std::max({static_cast<std::size_t>(expected), static_cast<std::size_t>(lines_),
                                        2 * out_.lines.capacity()});
    out_.lines.reserve(count);
    // As many distinct entities as a quarter of the lines, about what graphs
    // of this kind hold (from a twentieth to a half), up to 4 million: a map
    // for them takes 128 MiB, which a graph with few entities would waste.
    node_ids_.expect(std::min<std::size_t>(count / 4, std::size_t{1} << 22));
  }

  void parse(std::string_view part, std::uint64_t lines, std::uint64_t first_line);

  Triples& out_;
  LabelIds node_ids_;
  LabelIds relation_ids_;
  const std::uint64_t limit_;
  const std::uint64_t size_hint_;
  const bool hrt_;
  std::uint64_t lines_ = 0;  // lines in the parts taken
  std::uint64_t bytes_ = 0;  // bytes in the parts taken
  Error utf8_, too_many_, short_line_;
};

// A pipeline over the part's lines: a line is cut into fields and its labels
// hashed `2 * ahead` lines before it is interned, when the cache is asked for
// the slots its lookups start at; `ahead` lines before, for the bytes of the
// labels found in those slots. Interning goes in line order, so the
// numbering is as if one line at a time.
void Reader::parse(std::string_view part, std::uint64_t lines, std::uint64_t first_line) {
  struct Fields {
    std::string_view head, relation, tail;
    std::uint64_t head_hash, relation_hash, tail_hash;
  };
  constexpr std::size_t ahead = 4, ring_size = 4 * ahead;  // ring_size: a power of 2 >= 2 * ahead + 1
  std::array<Fields, ring_size> ring;
  const char* p = part.data();
  const char* const end = p + part.size();
  Separators separators{part};
  std::uint64_t parsed = 0;  // lines cut so far
  for (std::uint64_t done = 0; done < lines; ++done) {
    for (; parsed < lines && parsed <= done + 2 * ahead; ++parsed) {
      const std::uint64_t line = first_line + parsed + 1;
      // Fields end at a tab or at the line's end, where one CR is dropped.
      const char* const end1 = separators.next();
      if (end1 == end || *end1 == '\n') {
        short_line_ = Error{.kind = ErrorKind::too_few_fields, .line = line, .count = 1};
        return;
      }
      const char* const end2 = separators.next();
      if (end2 == end || *end2 == '\n') {
        short_line_ = Error{.kind = ErrorKind::too_few_fields, .line = line, .count = 2};
        return;
      }
      const char* end3 = separators.next();
      const char* next;
      if (end3 != end && *end3 == '\t') {  // more fields: skip to the next line
        const char* eol = separators.next();
        while (eol != end && *eol != '\n') eol = separators.next();
        next = eol == end ? end : eol + 1;
      } else {
        next = end3 == end ? end : end3 + 1;
        if (end3 > end2 + 1 && end3[-1] == '\r') --end3;
      }

      const std::string_view first{p, static_cast<std::size_t>(end1 - p)};
      const std::string_view second{end1 + 1, static_cast<std::size_t>(end2 - end1 - 1)};
      const std::string_view third{end2 + 1, static_cast<std::size_t>(end3 - end2 - 1)};
      Fields& f = ring[parsed % ring_size];
      f.head = first;
      f.relation = hrt_ ? second : third;
      f.tail = hrt_ ? third : second;
      f.head_hash = hash_label(f.head);
      f.relation_hash = hash_label(f.relation);
      f.tail_hash = hash_label(f.tail);
      node_ids_.prefetch_slot(f.head_hash);
      node_ids_.prefetch_slot(f.tail_hash);
      p = next;
    }
    if (done + ahead < parsed) {
      const Fields& later = ring[(done + ahead) % ring_size];
      node_ids_.prefetch_record(later.head_hash);
      node_ids_.prefetch_record(later.tail_hash);
    }
    const Fields& f = ring[done % ring_size];
    // The head is numbered before the tail.
    const LabelIds::Record head = node_ids_.find_or_add(f.head, f.head_hash);
    node_ids_.count(head, LabelIds::head);
    const std::uint32_t head_id = node_ids_.id(head);
    const LabelIds::Record tail = node_ids_.find_or_add(f.tail, f.tail_hash);
    node_ids_.count(tail, LabelIds::tail);
    const std::uint32_t tail_id = node_ids_.id(tail);
    const std::uint32_t relation = relation_ids_.id(relation_ids_.find_or_add(f.relation, f.relation_hash));
    out_.lines.push_back({head_id, relation, tail_id});
  }
}

}  // namespace

ByteSource stream_source(std::FILE* stream) {
  return [stream](char* data, std::size_t size, std::size_t& got) {
    errno = 0;
    got = std::fread(data, 1, size, stream);
    if (got < size && std::ferror(stream)) return Error{.kind = ErrorKind::os, .os_errno = errno ? errno : EIO};
    return Error{};
  };
}

ByteSource text_source(std::string_view text) {
  return [text](char* data, std::size_t size, std::size_t& got) mutable {
    got = std::min(size, text.size());
    std::memcpy(data, text.data(), got);
    text.remove_prefix(got);
    return Error{};
  };
}

Error read_triples(const ByteSource& source, std::uint64_t size_hint, const ReadOptions& options, Triples& out) {
  out = Triples{};
  Reader reader{options.order, out, options.triple_limit, size_hint};
  // A small input gets a small buffer (the buffer is zeroed when made);
  // chunk boundaries change nothing else.
  std::size_t chunk_bytes = options.chunk_bytes;
  if (size_hint > 0) chunk_bytes = std::min<std::uint64_t>(chunk_bytes, std::max(size_hint + 1, min_chunk_bytes));
  std::string buffer;
  std::size_t held = 0;  // the start of a line not yet complete, at the front
  for (;;) {
    buffer.resize(held + chunk_bytes + padding);
    std::size_t got;
    if (Error error = source(buffer.data() + held, chunk_bytes, got)) return error;
    const bool last = got < chunk_bytes;
    const std::size_t filled = held + got;
    // Whole lines go now; a line's start waits for its end. The held bytes
    // hold no line feed, so only the new bytes are searched.
    std::size_t complete = filled;
    if (!last) {
      const std::size_t newline = std::string_view{buffer.data() + held, got}.rfind('\n');
      complete = newline == std::string_view::npos ? 0 : held + newline + 1;
    }
    reader.take({buffer.data(), complete}, last);
    // After a UTF-8 error nothing later can change the outcome: stop there.
    if (last || !reader.wants_bytes()) return reader.finish();
    held = filled - complete;
    if (complete > 0) std::memmove(buffer.data(), buffer.data() + complete, held);
  }
}

}  // namespace lorvane
