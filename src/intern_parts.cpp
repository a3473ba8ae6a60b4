#include "intern_parts.hpp"

#include <algorithm>

namespace lorvane::reading {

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
  for (std::size_t p = 0; p < partition_count; ++p)
    chunk.begin[p + 1] = chunk.begin[p] + static_cast<std::uint32_t>(found.list(p).size());
  chunk.ids.resize(chunk.begin[partition_count]);
  chunk.relation_ids.clear();
  chunk.reader->relation_ids().each_label([&](LabelIds::Record, std::string_view label, bool) {
    const LabelIds::Record found = relations.find(label, hash_label(label));
    chunk.relation_ids.push_back(found == LabelIds::not_found ? Chunk::no_id : relations.id(found));
  });
}

// The occurrences are looked up in order, each one's slot and bytes asked
// of the cache `2 * ahead` occurrences before, the record found in that
// slot `ahead` before.
void intern_partition(std::size_t p, Partition& partition, const std::vector<Chunk*>& chunks) {
  constexpr std::size_t ahead = 16;
  LabelIds& table = partition.table;
  for (Chunk* chunk : chunks) {
    const std::vector<Occurrence>& list = chunk->reader->node_ids().list(p);
    std::uint32_t* const ids = chunk->ids.data() + chunk->begin[p];
    const std::size_t count = list.size();
    std::uint32_t added = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 2 * ahead < count) {
        table.prefetch_slot(list[i + 2 * ahead].hash);
        prefetch(list[i + 2 * ahead].label);
      }
      if (i + ahead < count) table.prefetch_record(list[i + ahead].hash, list[i + ahead].size_tail >> 1);
      const Occurrence& occurrence = list[i];
      const std::uint32_t before = table.size();
      const LabelIds::Record record = table.find_or_add(occurrence.text(), occurrence.hash);
      table.count(record, occurrence.size_tail & 1 ? LabelIds::tail : LabelIds::head);
      const bool is_new = table.size() != before;
      added += is_new;
      ids[i] = table.id(record) | (is_new ? Chunk::new_bit : 0);
    }
    chunk->added[p] = added;
  }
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
