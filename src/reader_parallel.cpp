#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "intern_parts.hpp"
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
Error fill_part(Fill& fill, std::size_t chunk_bytes, std::string& carry, PartText& part,
                const StopCheck& stop) {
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
// batch of them at a time, and each batch goes through the steps of the
// partitioned interning (intern_parts.hpp), each step on all threads: every
// entity label occurrence is interned once, by the thread that owns its
// partition, and the labels are numbered in the order they first occur, as
// on one thread. Errors are those of one thread: the parts' own are taken
// in order as `Reader::take` takes its parts.
//
// Read from a ByteSource, the calling thread reads the next batch while the
// threads parse this one (two sets of parts take turns); read at offsets
// (or made by a PartSource), each part is read (made) by the thread that
// parses it.
class ParallelReader {
 public:
  ParallelReader(TripleOrder order, Triples& out, std::uint64_t triple_limit, std::uint64_t size_hint,
                 unsigned threads)
      : out_{out},
        order_{order},
        limit_{triple_limit},
        size_hint_{size_hint},
        batch_parts_{4 * std::size_t{threads}},
        chunks_(2 * batch_parts_),
        workers_{threads} {
    // Each partition's records get their share of a sixth of the input's
    // size, more than the distinct labels and their headers take in the
    // graphs we know (7 to 14%), asked once; past that they grow. Touched
    // only as used, each on the thread that owns the partition.
    const std::uint64_t records = std::min<std::uint64_t>(size_hint, std::uint64_t{1} << 34) / 6;
    for (Partition& partition : partitions_) partition.table.reserve(records / partition_count);
  }

  // Reads the input from a ByteSource, a chunk at a time on the calling
  // thread, or from a PositionalSource or a PartSource, each part on the
  // thread that parses it.
  template <class Source>
  Error read(const Source& source, std::size_t chunk_bytes, const StopCheck& stop) {
    constexpr bool at_offsets = !std::is_same_v<Source, ByteSource>;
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
      const std::size_t first = batch.first;
      const std::uint64_t first_index = batch.first_index;
      // The batch's bounds by value: a source that throws unwinds this
      // frame while the workers still run. (A streamed batch reads nothing
      // here, so only what it uses is taken.)
      const auto* const parts = &source;
      workers_.start(batch.count, [=, this](std::size_t i) {
        Chunk& chunk = chunks_[first + i];
        if constexpr (at_offsets) chunk.failed = read_part_at(*parts, chunk_bytes, first_index + i, chunk);
        parse_chunk(chunk, order_, relation_ids_);
      });
      Batch next;
      const std::size_t other = (first + batch_parts_) % chunks_.size();
      if (!at_offsets && batch.more && !batch.failed) next = next_batch(other, 0);
      workers_.finish();
      if (at_offsets) {
        settle(batch);
        next = next_batch(first, first_index + batch.count);
      }
      // The stop is asked between the steps too: each takes a while.
      if (stop()) return Error{.kind = ErrorKind::interrupted};
      take(batch);
      if (!merging_.empty() && !failed()) intern_batch();
      merging_.clear();
      if (batch.failed) return utf8_ ? utf8_ : batch.failed;
      if (utf8_ || !batch.more) break;
      batch = next;
    }
    chunks_.clear();  // their room goes back before the labels are gathered
    if (utf8_) return utf8_;
    if (too_many_) return too_many_;
    if (short_line_) return short_line_;
    number_entities();
    relation_ids_.finish(out_.relations, nullptr);
    return {};
  }

 private:
  // Chunks first .. first + count - 1 of chunks_, read in a row; `more`: the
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
      Chunk& chunk = chunks_[first + batch.count];
      batch.failed = fill_part(fill, chunk_bytes, carry, chunk, stop);
      if (batch.failed.kind == ErrorKind::interrupted) break;
      ++batch.count;
      batch.more = !chunk.last;
    }
    return batch;
  }

  // A batch read at offsets, once read: it ends at its first part that
  // could not be read whole or that ends the input.
  void settle(Batch& batch) const {
    const std::size_t count = batch.count;
    for (batch.count = 0; batch.count < count; ++batch.count) {
      const Chunk& chunk = chunks_[batch.first + batch.count];
      batch.failed = chunk.failed;
      if (chunk.last) {
        ++batch.count;
        batch.more = false;
        return;
      }
    }
  }

  // Takes the results of the batch's parts in order, as Reader::take, and
  // keeps those to intern in merging_.
  void take(const Batch& batch) {
    for (std::size_t i = batch.first; i < batch.first + batch.count; ++i) {
      Chunk& chunk = chunks_[i];
      if (Error error = chunk.reader->utf8_error()) {
        error.offset += bytes_;
        error.line += lines_;
        utf8_ = error;
        return;
      }
      if (chunk.failed) break;  // the input ends in it, where it could not be read
      const std::uint64_t first_line = lines_;
      lines_ += chunk.reader->lines();
      bytes_ += chunk.size;
      if (too_many_) continue;
      if (lines_ > limit_) {
        too_many_ = Error{.kind = ErrorKind::too_many_triples, .count = limit_};
        continue;
      }
      if (short_line_) continue;
      if (Error error = chunk.reader->short_line_error()) {
        error.line += first_line;
        short_line_ = error;
        continue;
      }
      chunk.first_line = first_line;
      merging_.push_back(&chunk);
    }
    if (merging_.empty() || failed()) return;
    if (lines_ > out_.lines.capacity())
      out_.lines.reserve(line_room(lines_, out_.lines.capacity(), size_hint_, bytes_, limit_));
    out_.lines.resize_for_overwrite(lines_);
  }

  bool failed() const noexcept { return utf8_ || too_many_ || short_line_; }

  // Steps 2 to 5 on the parts in merging_; the relations are merged in part
  // order beside the numbering.
  void intern_batch() {
    by_owner([this](std::size_t p) { intern_partition(p, partitions_[p], merging_); });
    for (Chunk* chunk : merging_) {
      chunk->first_entity = entities_;
      for (const std::uint32_t added : chunk->added) entities_ += added;
    }
    workers_.run(merging_.size() + 1, [this](std::size_t task) {
      if (task == 0) return merge_relations();
      number_chunk(*merging_[task - 1], partitions_);
    });
    by_owner([this](std::size_t p) { convert_partition(p, partitions_[p], merging_); });
    workers_.run(merging_.size(), [this](std::size_t i) {
      rewrite_chunk(*merging_[i], out_.lines.data() + merging_[i]->first_line);
    });
  }

  // Runs `step(p)` for every partition p, thread k taking its own
  // partitions k, k + T, ... first, so that from batch to batch a
  // partition's table is in the caches of the core that last used it; then
  // those left by threads that came late (the cores may be shared).
  template <class Step>
  void by_owner(const Step& step) {
    for (std::atomic<bool>& taken : taken_) taken.store(false, std::memory_order_relaxed);
    const std::size_t threads = workers_.threads();
    workers_.run_on_each([&](std::size_t thread) {
      for (std::size_t p = thread; p < partition_count; p += threads)
        if (!taken_[p].exchange(true, std::memory_order_relaxed)) step(p);
      for (std::size_t k = 1; k < partition_count; ++k) {
        const std::size_t p = (thread + k) % partition_count;
        if (!taken_[p].exchange(true, std::memory_order_relaxed)) step(p);
      }
    });
  }

  // The relations the parts' parse did not find in the input's map, added
  // in part order: numbered by first occurrence, as on one thread.
  void merge_relations() {
    for (Chunk* chunk : merging_) {
      std::vector<std::uint32_t>& ids = chunk->relation_ids;
      if (std::find(ids.begin(), ids.end(), Chunk::no_id) == ids.end()) continue;
      std::size_t k = 0;
      chunk->reader->relation_ids().each_label([&](LabelIds::Record, std::string_view label, bool) {
        std::uint32_t& id = ids[k++];
        if (id == Chunk::no_id) id = relation_ids_.id(relation_ids_.find_or_add(label, hash_label(label)));
      });
    }
  }

  // The entities' labels and degrees in id order, gathered from the
  // partitions.
  void number_entities() {
    const std::uint32_t count = entities_;
    // Both arrays' fresh pages are faulted in on all threads before they
    // are zeroed and written.
    std::vector<std::uint64_t> ends;
    ends.reserve(std::size_t{count} + 1);
    out_.degrees.reserve(count);
    fault_in(workers_, ends.data(), ends.capacity() * sizeof(std::uint64_t));
    fault_in(workers_, out_.degrees.data(), out_.degrees.capacity() * sizeof(Degree));
    ends.resize(std::size_t{count} + 1);
    out_.degrees.resize(count);
    // Each label's length with its line feed, shifted, and its ASCII flag...
    workers_.run(partition_count, [&](std::size_t p) {
      const Partition& partition = partitions_[p];
      std::size_t own = 0;
      partition.table.each_label([&](LabelIds::Record record, std::string_view label, bool non_ascii) {
        const std::uint32_t id = partition.global[own++];
        ends[std::size_t{id} + 1] = (label.size() + 1) << 1 | non_ascii;
        out_.degrees[id] = partition.table.counts(record);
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
    workers_.run(partition_count, [&](std::size_t p) {
      Partition& partition = partitions_[p];
      std::size_t own = 0;
      partition.table.each_label([&](LabelIds::Record, std::string_view label, bool) {
        char* const to = bytes.data() + (ends[partition.global[own++]] & ~(std::uint64_t{1} << 63));
        std::memcpy(to, label.data(), label.size());
        to[label.size()] = '\n';
      });
      partition = Partition{};  // its room goes back, on as many threads
    });
    out_.entities = Labels{std::move(bytes), std::move(ends)};
  }

  Triples& out_;
  const TripleOrder order_;
  const std::uint64_t limit_;
  const std::uint64_t size_hint_;
  const std::size_t batch_parts_;  // parts read in a row
  std::vector<Chunk> chunks_;      // two batches
  std::vector<Chunk*> merging_;    // the parts of the batch to intern, in order
  std::array<Partition, partition_count> partitions_;
  std::array<std::atomic<bool>, partition_count> taken_{};  // by_owner's claims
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
template Error read_on_threads(const PartSource& source, std::uint64_t size_hint, const ReadOptions& options,
                               Triples& out);

}  // namespace lorvane::reading
