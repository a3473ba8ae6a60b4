#include "intern_parts.hpp"

#include <algorithm>
#include <cstring>

namespace lorvane::reading {

namespace {

// Each partition's records are followed by this many words of room, which
// a label's copy may write into before the next record or partition does.
constexpr std::uint64_t room_words = 4;

// Copies each occurrence's label into its partition's records, in line
// order. The text was just parsed on this thread, so it is read from the
// core's cache. A label is copied 32 bytes at a time: past its end, the
// text holds 32 readable bytes, and its partition's records are followed
// by the room above, so each copy writes only where later records go.
void gather_records(Chunk& chunk, const Occurrences& found) {
  chunk.record_begin[0] = 0;
  for (std::size_t p = 0; p < partition_count; ++p)
    chunk.record_begin[p + 1] = chunk.record_begin[p] + found.words()[p] + room_words;
  // Grown, never shrunk: later batches reuse its room without zeroing it.
  const std::uint64_t words = chunk.record_begin[partition_count];
  if (chunk.records.size() < words) chunk.records.resize(words);
  std::array<std::uint64_t, partition_count> at;
  std::copy_n(chunk.record_begin.begin(), partition_count, at.begin());
  std::uint64_t* const records = chunk.records.data();
  const std::uint8_t* const partitions = found.partitions().data();
  const std::vector<Occurrence>& list = found.list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Occurrence& occurrence = list[i];
    std::uint64_t* const record = records + at[partitions[i]];
    const std::size_t size = occurrence.size_tail >> 1;
    record[0] = occurrence.hash;
    record[1] = occurrence.size_tail;
    char* const to = reinterpret_cast<char*>(record + 2);
    for (std::size_t k = 0; k < size; k += 32) std::memcpy(to + k, occurrence.label + k, 32);
    at[partitions[i]] += Occurrences::label_words(size);
  }
}

// One partition's records over a batch's chunks, in input order.
class PartitionRecords {
 public:
  // With `fetch`, each chunk's records are asked of the cache as the
  // cursor comes to them: they are short, too short for the hardware to
  // see a stream in them.
  PartitionRecords(std::size_t p, const std::vector<Chunk*>& chunks, bool fetch)
      : p_{p}, chunks_{chunks}, fetch_{fetch} {
    enter(0);
  }

  bool done() const noexcept { return chunk_ == chunks_.size(); }
  std::size_t chunk() const noexcept { return chunk_; }
  std::uint64_t hash() const noexcept { return at_[0]; }
  std::string_view label() const noexcept {
    return {reinterpret_cast<const char*>(at_ + 2), static_cast<std::size_t>(at_[1] >> 1)};
  }
  bool is_tail() const noexcept { return at_[1] & 1; }

  void next() noexcept {
    at_ += Occurrences::label_words(static_cast<std::size_t>(at_[1] >> 1));
    if (at_ == end_) enter(chunk_ + 1);
  }

 private:
  void enter(std::size_t chunk) noexcept {
    for (chunk_ = chunk; chunk_ < chunks_.size(); ++chunk_) {
      const Chunk& c = *chunks_[chunk_];
      at_ = c.records.data() + c.record_begin[p_];
      end_ = c.records.data() + c.record_begin[p_ + 1] - room_words;
      if (at_ == end_) continue;
      if (fetch_)
        for (const std::uint64_t* line = at_; line < end_; line += 8) prefetch(line);
      return;
    }
  }

  const std::size_t p_;
  const std::vector<Chunk*>& chunks_;
  const bool fetch_;
  std::size_t chunk_ = 0;
  const std::uint64_t* at_ = nullptr;
  const std::uint64_t* end_ = nullptr;
};

}  // namespace

// The chunk's maps and arrays are those of the chunk before it in the same
// place, emptied: their memory is warm and need not grow again.
void parse_chunk(Chunk& chunk, TripleOrder order, const LabelIds& relations) {
  if (chunk.reader) chunk.reader->restart(chunk.size);
  else chunk.reader.emplace(order, chunk.triples, max_triples, chunk.size);
  if (chunk.failed) return chunk.reader->take_cut(chunk.bytes());
  chunk.reader->take(chunk.bytes(), chunk.last);
  if (chunk.reader->utf8_error() || chunk.reader->short_line_error()) return;
  const Occurrences& found = chunk.reader->node_ids();
  chunk.begin[0] = 0;
  for (std::size_t p = 0; p < partition_count; ++p) chunk.begin[p + 1] = chunk.begin[p] + found.counts()[p];
  chunk.ids.resize(chunk.begin[partition_count]);
  gather_records(chunk, found);
  chunk.relation_ids.clear();
  chunk.reader->relation_ids().each_label([&](LabelIds::Record, std::string_view label, bool) {
    const LabelIds::Record found = relations.find(label, hash_label(label));
    chunk.relation_ids.push_back(found == LabelIds::not_found ? Chunk::no_id : relations.id(found));
  });
}

// The records are looked up in order, each one's slot asked of the cache
// `2 * ahead` records before, the table's record found in that slot
// `ahead` before; the look-ahead runs on from chunk to chunk.
void intern_partition(std::size_t p, Partition& partition, const std::vector<Chunk*>& chunks) {
  constexpr std::size_t ahead = 16;
  LabelIds& table = partition.table;
  PartitionRecords slot_ahead{p, chunks, true};
  PartitionRecords record_ahead{p, chunks, false};
  for (std::size_t k = 0; k < 2 * ahead && !slot_ahead.done(); ++k) {
    table.prefetch_slot(slot_ahead.hash());
    slot_ahead.next();
    if (k < ahead) record_ahead.next();
  }
  // Each chunk's count of new labels is kept here, then stored once: the
  // chunk's counts of the other partitions, in the same cache line, are
  // written by other threads.
  for (Chunk* chunk : chunks) chunk->added[p] = 0;
  std::size_t in_chunk = chunks.size();
  std::uint32_t* ids = nullptr;
  std::uint32_t added = 0;
  for (PartitionRecords record{p, chunks, false}; !record.done(); record.next()) {
    if (!slot_ahead.done()) {
      table.prefetch_slot(slot_ahead.hash());
      slot_ahead.next();
    }
    if (!record_ahead.done()) {
      table.prefetch_record(record_ahead.hash(), record_ahead.label().size());
      record_ahead.next();
    }
    if (record.chunk() != in_chunk) {
      if (in_chunk != chunks.size()) chunks[in_chunk]->added[p] = added;
      in_chunk = record.chunk();
      ids = chunks[in_chunk]->ids.data() + chunks[in_chunk]->begin[p];
      added = 0;
    }
    const std::uint32_t before = table.size();
    const LabelIds::Record found = table.find_or_add(record.label(), record.hash());
    table.count(found, record.is_tail() ? LabelIds::tail : LabelIds::head);
    const bool is_new = table.size() != before;
    added += is_new;
    *ids++ = table.id(found) | (is_new ? Chunk::new_bit : 0);
  }
  if (in_chunk != chunks.size()) chunks[in_chunk]->added[p] = added;
  partition.global.resize(table.size());
}

void number_chunk(Chunk& chunk, std::array<Partition, partition_count>& partitions) {
  std::uint32_t added = 0;
  for (const std::uint32_t count : chunk.added) added += count;
  if (added == 0) return;
  std::array<std::uint32_t, partition_count> at;
  std::copy_n(chunk.begin.begin(), partition_count, at.begin());
  std::uint32_t next = chunk.first_entity;
  const std::uint32_t last = next + added;
  for (const std::uint8_t p : chunk.reader->node_ids().partitions()) {
    const std::uint32_t id = chunk.ids[at[p]++];
    if (!(id & Chunk::new_bit)) continue;
    partitions[p].global[id & ~Chunk::new_bit] = next;
    if (++next == last) return;
  }
}

void convert_partition(std::size_t p, const Partition& partition, const std::vector<Chunk*>& chunks) {
  const std::uint32_t* const global = partition.global.data();
  for (Chunk* chunk : chunks) {
    std::uint32_t* const ids = chunk->ids.data();
    for (std::uint32_t i = chunk->begin[p]; i < chunk->begin[p + 1]; ++i)
      ids[i] = global[ids[i] & ~Chunk::new_bit];
  }
}

void rewrite_chunk(const Chunk& chunk, Triple* lines) {
  std::array<std::uint32_t, partition_count> at;
  std::copy_n(chunk.begin.begin(), partition_count, at.begin());
  const std::uint8_t* const partitions = chunk.reader->node_ids().partitions().data();
  const std::uint32_t* const ids = chunk.ids.data();
  const TripleArray& own = chunk.triples.lines;
  for (std::size_t k = 0; k < own.size(); ++k) {
    const std::uint32_t head = ids[at[partitions[2 * k]]++];
    const std::uint32_t tail = ids[at[partitions[2 * k + 1]]++];
    lines[k] = {head, chunk.relation_ids[own[k].relation], tail};
  }
}

}  // namespace lorvane::reading
