#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "labels.hpp"
#include "reader_parts.hpp"
#include "workers.hpp"

namespace lorvane::reading {
namespace {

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

}  // namespace

template <class Source>
Error read_on_threads(const Source& source, std::uint64_t size_hint, const ReadOptions& options,
                      Triples& out) {
  ParallelReader reader{options.order, out, options.triple_limit, size_hint,
                        std::min(options.threads, max_load_threads)};
  const Error error = reader.read(source, chunk_for(options, size_hint), options.stop);
  if (error) out = Triples{};
  return error;
}

template Error read_on_threads(const ByteSource& source, std::uint64_t size_hint, const ReadOptions& options,
                               Triples& out);
template Error read_on_threads(const PositionalSource& source, std::uint64_t size_hint,
                               const ReadOptions& options, Triples& out);

}  // namespace lorvane::reading
