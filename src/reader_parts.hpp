// What the reader's one-thread path and its parallel path share: the
// parse of a run of whole lines into triples, and the parts a read on
// several threads cuts the input into. Private to the reader's files.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "labels.hpp"
#include "reader.hpp"
#include "scan.hpp"

namespace lorvane::reading {

// The reader's buffer keeps this many readable bytes after its data, so
// that text can be read a whole block at a time past its end.
constexpr std::size_t padding = 64;

// The smallest chunk read when the input's size is known.
constexpr std::uint64_t min_chunk_bytes = std::uint64_t{1} << 16;

// Room for the lines of an input of `size_hint` bytes (0: not known) of
// which `bytes` bytes and `lines` lines have been read, when `capacity`
// lines are too few: twice as many, at least the lines read, at most what
// the bytes left can hold (a line takes at least 3 bytes: two tabs and a
// line feed; the last one may lack the line feed).
inline std::size_t line_room(std::uint64_t lines, std::uint64_t capacity, std::uint64_t size_hint,
                             std::uint64_t bytes, std::uint64_t limit) {
  std::uint64_t count = std::max<std::uint64_t>(2 * capacity, 1024);
  if (size_hint > bytes) count = std::min(count, lines + (size_hint - bytes + 1) / 3);
  return static_cast<std::size_t>(std::max(std::min(count, limit), lines));
}

// Reads the input a part at a time: each part whole lines, except that the
// last part of the input is all that is left. Errors are kept, not returned
// at once, because one found later in the input may come first in the order
// of kinds; after a UTF-8 error nothing more is looked at. The entities go
// into `EntityIds`: a LabelIds, which keeps their labels, or, for a part of
// a read on several threads, an Occurrences, which lists each entity label
// where it occurs for the partitioned interning (intern_parts.hpp).
template <class EntityIds>
class Reader {
 public:
  Reader(TripleOrder order, Triples& out, std::uint64_t triple_limit, std::uint64_t size_hint)
      : out_{out}, limit_{triple_limit}, size_hint_{size_hint}, hrt_{order == TripleOrder::HRT} {
    // Records take at most about the input's size: room asked once (with
    // huge pages, as lookups read them at random), touched only as used, up
    // to 256 MiB so that a huge file does not ask for more address space
    // than the system grants (beyond that the buffer grows).
    if constexpr (std::is_same_v<EntityIds, LabelIds>)
      node_ids_.reserve(std::min<std::uint64_t>(size_hint, std::uint64_t{1} << 28));
  }

  bool wants_bytes() const noexcept { return !utf8_; }

  // Starts afresh on an input of `size_hint` bytes, keeping the room of the
  // maps and of the line array.
  void restart(std::uint64_t size_hint) noexcept {
    out_.lines.clear();
    node_ids_.clear();
    relation_ids_.clear();
    size_hint_ = size_hint;
    lines_ = bytes_ = 0;
    utf8_ = too_many_ = short_line_ = Error{};
  }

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

  // Takes the text read before the source failed, where the input now
  // ends: only a byte that is not UTF-8 is looked for (that error comes
  // before the failure), not one of a character the failure cut.
  void take_cut(std::string_view part) {
    if (utf8_) return;
    std::uint64_t line_feeds;
    Error error = check_utf8(part, line_feeds);
    if (!error || ends_inside_a_character(error, part.size())) return;
    error.offset += bytes_;
    error.line += lines_;
    utf8_ = error;
  }

  // What a part read in parallel needs: its errors, lines and maps.
  const Error& utf8_error() const noexcept { return utf8_; }
  const Error& short_line_error() const noexcept { return short_line_; }
  std::uint64_t lines() const noexcept { return lines_; }
  const EntityIds& node_ids() const noexcept { return node_ids_; }
  const LabelIds& relation_ids() const noexcept { return relation_ids_; }

  Error finish() {
    if (utf8_) return utf8_;
    if (too_many_) return too_many_;
    if (short_line_) return short_line_;
    node_ids_.finish(out_.entities, &out_.degrees);
    relation_ids_.finish(out_.relations, nullptr);
    return {};
  }

 private:
  // The line array and the map grow with what has been read: to twice
  // their size, or to the lines read if more, but not past the most lines
  // that the rest of the input could hold; so the memory a read takes does
  // not depend on the order of the lines.
  void reserve_lines() {
    if (lines_ <= out_.lines.capacity()) return;
    const std::size_t count = line_room(lines_, out_.lines.capacity(), size_hint_, bytes_, limit_);
    out_.lines.reserve(count);
    // As many distinct entities as a quarter of the lines, about what graphs
    // of this kind hold (from a twentieth to a half), up to 4 million.
    node_ids_.expect(std::min<std::size_t>(count / 4, std::size_t{1} << 22));
  }

  void parse(std::string_view part, std::uint64_t lines, std::uint64_t first_line);

  Triples& out_;
  EntityIds node_ids_;
  LabelIds relation_ids_;
  const std::uint64_t limit_;
  std::uint64_t size_hint_;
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
template <class EntityIds>
void Reader<EntityIds>::parse(std::string_view part, std::uint64_t lines, std::uint64_t first_line) {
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
      node_ids_.prefetch_record(later.head_hash, later.head.size());
      node_ids_.prefetch_record(later.tail_hash, later.tail.size());
    }
    const Fields& f = ring[done % ring_size];
    // The head is numbered before the tail.
    const typename EntityIds::Record head = node_ids_.find_or_add(f.head, f.head_hash);
    node_ids_.count(head, LabelIds::head);
    const std::uint32_t head_id = node_ids_.id(head);
    const typename EntityIds::Record tail = node_ids_.find_or_add(f.tail, f.tail_hash);
    node_ids_.count(tail, LabelIds::tail);
    const std::uint32_t tail_id = node_ids_.id(tail);
    const std::uint32_t relation = relation_ids_.id(relation_ids_.find_or_add(f.relation, f.relation_hash));
    out_.lines.push_back({head_id, relation, tail_id});
  }
}

// The bytes of a part of the input: whole lines, read on their own for a
// read on several threads; its `text` holds at least `padding` bytes after
// them.
struct PartText : SourcePart {
  Error failed;  // why it could not be read whole: its bytes are those before the failure
  std::string_view bytes() const noexcept { return {text.data() + start, size}; }
};

// A small input gets a small buffer (the buffer is zeroed when made);
// chunk boundaries change nothing else.
inline std::size_t chunk_for(const ReadOptions& options, std::uint64_t size_hint) {
  if (size_hint == 0) return options.chunk_bytes;
  return std::min<std::uint64_t>(options.chunk_bytes, std::max(size_hint + 1, min_chunk_bytes));
}

// Reads part `index` of an input read at offsets, or has it made
// (reader_parts.cpp).
inline Error read_part_at(const PositionalSource& source, std::size_t chunk_bytes, std::uint64_t index,
                          PartText& part) {
  return read_part(source, chunk_bytes, index, part);
}
Error read_part_at(const PartSource& source, std::size_t chunk_bytes, std::uint64_t index, PartText& part);

// The read on several threads (reader_parallel.cpp), from a ByteSource or
// a PositionalSource.
template <class Source>
Error read_on_threads(const Source& source, std::uint64_t size_hint, const ReadOptions& options,
                      Triples& out);

}  // namespace lorvane::reading
