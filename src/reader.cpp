#include "reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "labels.hpp"
#include "scan.hpp"
#include "workers.hpp"

namespace lorvane {
namespace {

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
std::size_t line_room(std::uint64_t lines, std::uint64_t capacity, std::uint64_t size_hint,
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
// a read on several threads, a TextLabelIds, which leaves them in the text.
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

// The entity map of a read on several threads is split by hash into this
// many shards, each a map of its own that one thread merges at a time.
constexpr unsigned shard_bits = 6;
constexpr std::size_t shard_count = std::size_t{1} << shard_bits;
// Bits of the hash above those that a shard's slot and tag take, up to a
// table of 2^32 slots.
std::size_t shard_of(std::uint64_t hash) noexcept { return (hash >> 32) & (shard_count - 1); }

// Whole lines of the input and what a worker made of them: the part read on
// its own, its labels numbered in the order they first occur in it.
struct Part {
  std::string text;       // the part's bytes from `start`, then at least `padding` bytes
  std::size_t start = 0;  // where in `text` its bytes begin
  std::size_t size = 0;
  bool last = false;  // the input ends with it
  Error failed;       // why it could not be read whole: its bytes are those before the failure
  std::string_view bytes() const noexcept { return {text.data() + start, size}; }

  Triples triples;                             // lines in the part's own ids
  std::optional<Reader<TextLabelIds>> reader;  // its maps hold the part's labels
  struct Entity {
    TextLabelIds::Entry entry;  // its label in the part's text
    std::uint32_t id;           // the part's
  };
  std::vector<Entity> entities;  // by shard, each shard's in id order: the merge reads them in a row
  std::array<std::uint32_t, shard_count + 1> shard_begin{};  // where each shard's entities begin

  // The merge: for each entity, its id in the whole input with
  // `numbered_bit` set when it is known (the entity came before this batch,
  // or has been numbered since), else its record in its shard, with
  // `added_bit` set when the entity first occurs in this part.
  static constexpr std::uint64_t added_bit = std::uint64_t{1} << 63;
  static constexpr std::uint64_t numbered_bit = std::uint64_t{1} << 62;
  std::vector<std::uint64_t> records;
  std::array<std::uint32_t, shard_count> added{};  // entities first seen here, by shard
  std::vector<std::uint32_t> relation_ids;         // the part's relation id -> the input's
  std::uint64_t first_line = 0;                    // its first line's index in the input's lines
  std::uint32_t first_entity = 0;                  // the input's id of its first new entity
};

// Fills `part` with the bytes `carry` holds, then chunks of the input until
// they hold a line feed or the input ends; the start of a line not complete
// is left in `carry`. The stop check is asked after every chunk. When the
// source fails, the part holds the bytes before the failure and ends the
// input, with the failure in `failed`.
template <class Fill>
Error fill_part(Fill& fill, std::size_t chunk_bytes, std::string& carry, Part& part, const StopCheck& stop) {
  std::string& text = part.text;
  part.start = 0;
  part.failed = {};
  std::size_t filled = carry.size();
  text.resize(filled + chunk_bytes + padding);
  std::memcpy(text.data(), carry.data(), filled);
  for (;;) {
    std::size_t got = 0;
    if (Error error = fill(text.data() + filled, chunk_bytes, got)) {
      part.size = filled + got;
      part.last = true;
      carry.clear();
      return part.failed = error;
    }
    if (stop()) return Error{.kind = ErrorKind::interrupted};
    const std::size_t before = filled;
    filled += got;
    if (got < chunk_bytes) {
      part.size = filled;
      part.last = true;
      carry.clear();
      return {};
    }
    const std::size_t newline = std::string_view{text.data() + before, got}.rfind('\n');
    if (newline != std::string_view::npos) {
      part.size = before + newline + 1;
      part.last = false;
      carry.assign(text.data() + part.size, filled - part.size);
      return {};
    }
    text.resize(filled + chunk_bytes + padding);
  }
}

// Reads part `index` of an input that can be read at any offset: the lines
// that begin in its bytes [index * chunk_bytes, (index + 1) * chunk_bytes).
// A line begins after a line feed, so the reading starts at the byte before
// those (the first part has a line feed put before the input), and goes on
// past them to the line feed that ends the last of those lines, or to the
// end of the input. A part whose bytes hold no line's beginning is empty.
// Every byte of the input is in one part, read at most twice. When a read
// fails, the part holds its bytes before the failure and ends the input.
Error read_part_at(const PositionalSource& source, std::size_t chunk_bytes, std::uint64_t index, Part& part) {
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

// Checks, parses and interns one part on its own. The part's maps and
// arrays are those of the part before it in the same place, emptied: their
// memory is warm and their tables need not grow again.
void parse_part(Part& part, TripleOrder order) {
  part.entities.clear();
  if (part.reader) part.reader->restart(part.size);
  else part.reader.emplace(order, part.triples, max_triples, part.size);
  if (part.failed) return part.reader->take_cut(part.bytes());
  part.reader->take(part.bytes(), part.last);
  if (part.reader->utf8_error() || part.reader->short_line_error()) return;
  const std::vector<TextLabelIds::Entry>& found = part.reader->node_ids().entries();
  std::array<std::uint32_t, shard_count + 1> begin{};
  for (const TextLabelIds::Entry& entry : found) ++begin[shard_of(entry.hash) + 1];
  for (std::size_t s = 0; s < shard_count; ++s) begin[s + 1] += begin[s];
  part.shard_begin = begin;
  part.entities.resize(found.size());
  for (std::uint32_t id = 0; id < found.size(); ++id) {
    part.entities[begin[shard_of(found[id].hash)]++] = {found[id], id};
  }
  part.records.resize(found.size());
}

// A read on several threads: the input is read in parts of whole lines, a
// batch of them at a time; each is checked, parsed and interned on its own
// (its labels numbered in its own order of first occurrence), then merged in
// input order. For every part in order, the labels it holds that no earlier
// part holds are new, and they take the next ids in the order they first
// occur in it: the numbering of a read on one thread. The shards of the
// entity map merge the parts at the same time, each the parts' labels of its
// hash range, in order; then every part's new labels are numbered (their
// first id known from the counts of the parts before), and its lines written
// with the input's ids into their place in the one line array. Errors are
// those of one thread: the parts' own are taken in order as `Reader::take`
// takes its parts.
//
// The steps overlap: while the threads parse a batch, they merge the batch
// before it. Read from a ByteSource, the calling thread meanwhile reads the
// batch after it; read at offsets, each part is read by the thread that
// parses it. Three sets of parts take turns, as the merge reads the labels
// in their part's text.
class ParallelReader {
 public:
  ParallelReader(TripleOrder order, Triples& out, std::uint64_t triple_limit, std::uint64_t size_hint,
                 unsigned threads)
      : out_{out},
        order_{order},
        limit_{triple_limit},
        size_hint_{size_hint},
        batch_parts_{std::size_t{threads}},
        parts_(3 * batch_parts_),
        workers_{threads} {
    // Each shard's records get their share of a sixth of the input's size,
    // more than the distinct labels and their headers take in the graphs we
    // know (7 to 14%), asked once, so that a shard does not copy its records
    // over and over as it grows while the other threads wait for its merge;
    // past that it grows as before. Touched only as used.
    const std::uint64_t records = std::min<std::uint64_t>(size_hint, std::uint64_t{1} << 34) / 6;
    for (LabelIds& shard : shards_) shard.reserve(records / shard_count);
  }

  // Reads the input from a ByteSource, a chunk at a time on the calling
  // thread, or from a PositionalSource, each part on the thread that parses
  // it.
  template <class Source>
  Error read(const Source& source, std::size_t chunk_bytes, const StopCheck& stop) {
    constexpr bool at_offsets = std::is_same_v<Source, PositionalSource>;
    std::string carry;
    const auto next_batch = [&](std::size_t first, std::uint64_t first_index) {
      if constexpr (at_offsets)
        return Batch{
            .first = first, .count = batch_parts_, .more = true, .failed = {}, .first_index = first_index};
      else return fill_batch(source, chunk_bytes, carry, first, stop);
    };
    Batch batch = next_batch(0, 0);
    for (;;) {
      if (batch.failed.kind == ErrorKind::interrupted || stop()) return Error{.kind = ErrorKind::interrupted};
      const bool merge = !merging_.empty() && !failed();
      const std::size_t first = batch.first, count = batch.count;
      const std::uint64_t first_index = batch.first_index;
      const auto read_and_parse = [&, first, first_index](std::size_t i) {
        Part& part = parts_[first + i];
        if constexpr (at_offsets) part.failed = read_part_at(source, chunk_bytes, first_index + i, part);
        parse_part(part, order_);
      };
      workers_.start(count + (merge ? shard_count + 1 : 0),
                     [this, read_and_parse, count, merge](std::size_t task) {
                       // The relations first (the longest task), then the parts, then the shards.
                       if (!merge) return read_and_parse(task);
                       if (task == 0) return merge_relations();
                       if (task <= count) return read_and_parse(task - 1);
                       merge_shard(task - count - 1);
                     });
      Batch next;
      if (!at_offsets && batch.more && !batch.failed)
        next = next_batch((first + batch_parts_) % parts_.size(), 0);
      workers_.finish();
      if (at_offsets) {
        settle(batch);
        next = next_batch((first + batch_parts_) % parts_.size(), first_index + count);
      }
      if (merge) number_merged();
      merging_.clear();
      // The stop is asked between the steps too: each takes a while.
      if (stop()) return Error{.kind = ErrorKind::interrupted};
      take(batch);
      if (batch.failed) return utf8_ ? utf8_ : batch.failed;
      if (utf8_ || !batch.more) break;
      batch = next;
    }
    if (!merging_.empty() && !failed()) {
      workers_.run(shard_count + 1,
                   [this](std::size_t task) { task == 0 ? merge_relations() : merge_shard(task - 1); });
      number_merged();
    }
    parts_.clear();  // their room goes back before the labels are gathered
    if (utf8_) return utf8_;
    if (too_many_) return too_many_;
    if (short_line_) return short_line_;
    number_entities();
    relation_ids_.finish(out_.relations, nullptr);
    return {};
  }

 private:
  // Parts first .. first + count - 1 of parts_, read in a row; `more`: the
  // input goes on after them; `failed`: why reading stopped before it ended.
  // Read at offsets, the first of them is part `first_index` of the input.
  struct Batch {
    std::size_t first = 0;
    std::size_t count = 0;
    bool more = true;
    Error failed;
    std::uint64_t first_index = 0;
  };

  template <class Fill>
  Batch fill_batch(Fill& fill, std::size_t chunk_bytes, std::string& carry, std::size_t first,
                   const StopCheck& stop) {
    Batch batch;
    batch.first = first;
    while (batch.count < batch_parts_ && batch.more) {
      Part& part = parts_[first + batch.count];
      batch.failed = fill_part(fill, chunk_bytes, carry, part, stop);
      if (batch.failed.kind == ErrorKind::interrupted) break;
      ++batch.count;
      batch.more = !part.last;
    }
    return batch;
  }

  // A batch read at offsets, once read: it ends at its first part that
  // could not be read whole or that ends the input.
  void settle(Batch& batch) const {
    const std::size_t count = batch.count;
    for (batch.count = 0; batch.count < count; ++batch.count) {
      const Part& part = parts_[batch.first + batch.count];
      batch.failed = part.failed;
      if (part.last) {
        ++batch.count;
        batch.more = false;
        return;
      }
    }
  }

  // Takes the results of the batch's parts in order, as Reader::take, and
  // keeps those to merge in merging_.
  void take(const Batch& batch) {
    for (std::size_t i = batch.first; i < batch.first + batch.count; ++i) {
      Part& part = parts_[i];
      if (Error error = part.reader->utf8_error()) {
        error.offset += bytes_;
        error.line += lines_;
        utf8_ = error;
        return;
      }
      if (part.failed) break;  // the input ends in it, where it could not be read
      const std::uint64_t first_line = lines_;
      lines_ += part.reader->lines();
      bytes_ += part.size;
      if (too_many_) continue;
      if (lines_ > limit_) {
        too_many_ = Error{.kind = ErrorKind::too_many_triples, .count = limit_};
        continue;
      }
      if (short_line_) continue;
      if (Error error = part.reader->short_line_error()) {
        error.line += first_line;
        short_line_ = error;
        continue;
      }
      part.first_line = first_line;
      merging_.push_back(&part);
    }
    if (merging_.empty() || failed()) return;
    if (lines_ > out_.lines.capacity())
      out_.lines.reserve(line_room(lines_, out_.lines.capacity(), size_hint_, bytes_, limit_));
    out_.lines.resize_for_overwrite(lines_);
  }

  bool failed() const noexcept { return utf8_ || too_many_ || short_line_; }

  void merge_relations() {
    for (Part* part : merging_) {
      part->relation_ids.clear();
      part->reader->relation_ids().each_label([&](LabelIds::Record, std::string_view label, bool) {
        part->relation_ids.push_back(relation_ids_.id(relation_ids_.find_or_add(label, hash_label(label))));
      });
    }
  }

  // A part's labels are looked up in order, each one's slot and bytes asked
  // of the cache `2 * ahead` labels before, the record found in that slot
  // `ahead` before. A label found that came before this batch has its id
  // already, read while its record is in the cache.
  void merge_shard(std::size_t s) {
    constexpr std::uint32_t ahead = 32;
    LabelIds& shard = shards_[s];
    const LabelIds::Record batch_records = shard.next_record();  // this batch's records begin here
    for (Part* part : merging_) {
      std::uint32_t added = 0;
      const Part::Entity* const entities = part->entities.data();
      const std::uint32_t end = part->shard_begin[s + 1];
      for (std::uint32_t i = part->shard_begin[s]; i < end; ++i) {
        if (i + 2 * ahead < end) {
          shard.prefetch_slot(entities[i + 2 * ahead].entry.hash);
          prefetch(entities[i + 2 * ahead].entry.label.data());
        }
        if (i + ahead < end)
          shard.prefetch_record(entities[i + ahead].entry.hash, entities[i + ahead].entry.label.size());
        const TextLabelIds::Entry& entity = entities[i].entry;
        const std::uint32_t before = shard.size();
        const LabelIds::Record record = shard.find_or_add(entity.label, entity.hash);
        shard.add_counts(record, entity.counts);
        const bool is_new = shard.size() != before;
        added += is_new;
        part->records[entities[i].id] = record < batch_records
                                            ? shard.id(record) | Part::numbered_bit
                                            : record << shard_bits | s | (is_new ? Part::added_bit : 0);
      }
      part->added[s] = added;
    }
  }

  LabelIds::Record record_of(std::uint64_t entry) const noexcept {
    return (entry & ~Part::added_bit) >> shard_bits;
  }
  LabelIds& shard_of_entry(std::uint64_t entry) noexcept { return shards_[entry & (shard_count - 1)]; }

  // After the shards' merge: numbers the new labels and writes the lines.
  void number_merged() {
    for (Part* part : merging_) {
      part->first_entity = entities_;
      for (const std::uint32_t added : part->added) entities_ += added;
    }
    workers_.run(merging_.size(), [this](std::size_t i) {
      Part& part = *merging_[i];
      std::uint32_t next = part.first_entity;
      for (std::uint64_t& entry : part.records) {
        if (!(entry & Part::added_bit)) continue;
        shard_of_entry(entry).set_id(record_of(entry), next);
        entry = next++ | Part::numbered_bit;
      }
    });
    // What is left: labels first seen in this batch in an earlier part.
    workers_.run(merging_.size(), [this](std::size_t i) {
      Part& part = *merging_[i];
      for (std::uint64_t& entry : part.records)
        if (!(entry & Part::numbered_bit)) entry = shard_of_entry(entry).id(record_of(entry));
      const auto id = [&part](std::uint32_t own) { return static_cast<std::uint32_t>(part.records[own]); };
      Triple* const lines = out_.lines.data() + part.first_line;
      const TripleArray& own = part.triples.lines;
      for (std::size_t k = 0; k < own.size(); ++k)
        lines[k] = {id(own[k].head), part.relation_ids[own[k].relation], id(own[k].tail)};
    });
  }

  // The entities' labels and degrees in id order, gathered from the shards.
  void number_entities() {
    const std::uint32_t count = entities_;
    std::vector<std::uint64_t> ends(std::size_t{count} + 1);
    out_.degrees.resize(count);
    // Each label's length with its line feed, shifted, and its ASCII flag...
    workers_.run(shard_count, [&](std::size_t s) {
      const LabelIds& shard = shards_[s];
      shard.each_label([&](LabelIds::Record record, std::string_view label, bool non_ascii) {
        const std::uint32_t id = shard.id(record);
        ends[std::size_t{id} + 1] = (label.size() + 1) << 1 | non_ascii;
        out_.degrees[id] = shard.counts(record);
      });
    });
    // ... summed up into where each label ends.
    std::uint64_t end = 0;
    for (std::size_t id = 1; id <= count; ++id) {
      end += ends[id] >> 1;
      ends[id] = Labels::end_entry(end, ends[id] & 1);
    }
    ByteBuffer bytes;
    bytes.resize_for_overwrite(end);
    fault_in(workers_, bytes.data(), end);  // the labels land at random
    workers_.run(shard_count, [&](std::size_t s) {
      LabelIds& shard = shards_[s];
      shard.each_label([&](LabelIds::Record record, std::string_view label, bool) {
        char* const to = bytes.data() + (ends[shard.id(record)] & ~(std::uint64_t{1} << 63));
        std::memcpy(to, label.data(), label.size());
        to[label.size()] = '\n';
      });
      shard = LabelIds{};  // its room goes back, on as many threads
    });
    out_.entities = Labels{std::move(bytes), std::move(ends)};
  }

  Triples& out_;
  const TripleOrder order_;
  const std::uint64_t limit_;
  const std::uint64_t size_hint_;
  const std::size_t batch_parts_;  // parts read in a row
  std::vector<Part> parts_;        // three batches
  std::vector<Part*> merging_;     // the parts of the batch to merge, in order
  std::array<LabelIds, shard_count> shards_;
  LabelIds relation_ids_;
  std::uint32_t entities_ = 0;  // entities numbered so far
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
  Error utf8_, too_many_, short_line_;
  // Last, so that it goes first: its threads finish the tasks of a job still
  // running (as when reading throws) while what they use is still there.
  Workers workers_;
};

// A small input gets a small buffer (the buffer is zeroed when made);
// chunk boundaries change nothing else.
std::size_t chunk_for(const ReadOptions& options, std::uint64_t size_hint) {
  if (size_hint == 0) return options.chunk_bytes;
  return std::min<std::uint64_t>(options.chunk_bytes, std::max(size_hint + 1, min_chunk_bytes));
}

template <class Source>
Error read_on_threads(const Source& source, std::uint64_t size_hint, const ReadOptions& options,
                      Triples& out) {
  ParallelReader reader{options.order, out, options.triple_limit, size_hint,
                        std::min(options.threads, max_load_threads)};
  const Error error = reader.read(source, chunk_for(options, size_hint), options.stop);
  if (error) out = Triples{};
  return error;
}

}  // namespace

unsigned threads_for_input(unsigned threads, std::uint64_t size) noexcept {
  if (size == 0) return threads;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(size / bytes_per_load_thread, 1, threads));
}

ByteSource stream_source(std::FILE* stream) {
  return [stream](char* data, std::size_t size, std::size_t& got) {
    errno = 0;
    got = std::fread(data, 1, size, stream);
    if (got < size && std::ferror(stream))
      return Error{.kind = ErrorKind::os, .os_errno = errno ? errno : EIO};
    return Error{};
  };
}

PositionalSource file_source_at(int descriptor) {
  return [descriptor](char* data, std::size_t size, std::uint64_t offset, std::size_t& got) {
    got = 0;
    while (got < size) {
      const ssize_t n = pread(descriptor, data + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;  // the stop check is the caller's
      if (n < 0) return Error{.kind = ErrorKind::os, .os_errno = errno};
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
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

Error read_triples(const PositionalSource& source, std::uint64_t size_hint, const ReadOptions& options,
                   Triples& out) {
  out = Triples{};
  if (options.threads > 1) return read_on_threads(source, size_hint, options, out);
  std::uint64_t offset = 0;
  const ByteSource in_order = [&](char* data, std::size_t size, std::size_t& got) {
    const Error error = source(data, size, offset, got);
    offset += got;
    return error;
  };
  return read_triples(in_order, size_hint, options, out);
}

Error read_triples(const ByteSource& source, std::uint64_t size_hint, const ReadOptions& options,
                   Triples& out) {
  out = Triples{};
  if (options.threads > 1) return read_on_threads(source, size_hint, options, out);
  const std::size_t chunk_bytes = chunk_for(options, size_hint);
  Reader<LabelIds> reader{options.order, out, options.triple_limit, size_hint};
  std::string buffer;
  std::size_t held = 0;  // the start of a line not yet complete, at the front
  for (;;) {
    buffer.resize(held + chunk_bytes + padding);
    std::size_t got = 0;
    if (Error error = source(buffer.data() + held, chunk_bytes, got)) {
      // A byte that is not UTF-8 before the failure comes first.
      reader.take_cut({buffer.data(), held + got});
      return reader.utf8_error() ? reader.utf8_error() : error;
    }
    if (options.stop()) return Error{.kind = ErrorKind::interrupted};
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
