// Partitioned interning, the entity labels of a read on several threads:
// each label occurrence is interned once, by the thread that owns its
// partition, and numbered by first occurrence through per-part counts.
// Private to the reader's files.
//
// A batch of parts goes through these steps, each on all threads:
//  1. parse (per part): lines cut, labels hashed; each entity occurrence is
//     listed in line order, head before tail, with its partition (the
//     hash's bits 32..39); then each is copied, label bytes and all, into
//     its partition's records, so that step 2 reads them in a row, not
//     from the text at random; relations go to the part's own small map,
//     whose labels are then looked up in the input's (those new to it are
//     added in part order beside step 3).
//  2. intern (per partition): its table looks up the partition's records
//     part after part, in input order, so a label new to the table is new
//     at its first occurrence; each occurrence gets the partition's own id
//     of its label, flagged when it is new.
//  3. number (per part): the part's first new entity id is the count of new
//     labels in the parts before it; walking its occurrences in line order,
//     each new label takes the next id.
//  4. convert (per partition): the partition's own ids become the input's.
//  5. rewrite (per part): the part's partition streams are merged back in
//     line order into its lines; no access at random.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "labels.hpp"
#include "reader_parts.hpp"
#include "triples.hpp"

namespace lorvane::reading {

inline constexpr unsigned partition_bits = 8;
inline constexpr std::size_t partition_count = std::size_t{1} << partition_bits;
// Bits of the hash that neither a table's slot (the bottom bits, up to a
// table of 2^32 slots) nor its tag (the top 24) uses.
inline std::size_t partition_of(std::uint64_t hash) noexcept { return (hash >> 32) & (partition_count - 1); }

// One entity label where it occurs in a part's text.
struct Occurrence {
  std::uint64_t hash;
  const char* label;        // followed by at least 32 readable bytes
  std::uint64_t size_tail;  // the label's size << 1, and 1 when it is a tail
};

// The entity side of a part's Reader: no map, each occurrence listed in line
// order with its partition; an occurrence's record is its index in the
// part, head and tail of line k being 2k and 2k + 1.
class Occurrences {
 public:
  using Record = std::uint32_t;

  LORVANE_HINT void prefetch_slot(std::uint64_t) const noexcept {}
  LORVANE_HINT void prefetch_record(std::uint64_t, std::size_t) const noexcept {}
  void expect(std::size_t) noexcept {}
  void clear() noexcept {
    list_.clear();
    partitions_.clear();
    counts_.fill(0);
    words_.fill(0);
  }

  Record find_or_add(std::string_view label, std::uint64_t hash) {
    const std::size_t p = partition_of(hash);
    const auto index = static_cast<Record>(list_.size());
    list_.push_back({hash, label.data(), std::uint64_t{label.size()} << 1 | (index & 1)});
    partitions_.push_back(static_cast<std::uint8_t>(p));
    ++counts_[p];
    words_[p] += label_words(label.size());
    return index;
  }
  void count(Record, LabelIds::As) noexcept {}  // the owner's table counts
  std::uint32_t id(Record record) const noexcept { return record; }

  // In line order.
  const std::vector<Occurrence>& list() const noexcept { return list_; }
  // Each occurrence's partition, in line order.
  const std::vector<std::uint8_t>& partitions() const noexcept { return partitions_; }
  // By partition: its occurrences, and the words their labels take.
  const std::array<std::uint32_t, partition_count>& counts() const noexcept { return counts_; }
  const std::array<std::uint64_t, partition_count>& words() const noexcept { return words_; }

  // The 8-byte words a label's record takes: its hash, its size_tail, then
  // its bytes rounded up to whole words.
  static std::uint64_t label_words(std::size_t size) noexcept { return 2 + (std::uint64_t{size} + 7) / 8; }

 private:
  std::vector<Occurrence> list_;
  std::vector<std::uint8_t> partitions_;
  std::array<std::uint32_t, partition_count> counts_{};
  std::array<std::uint64_t, partition_count> words_{};
};

// A part of a read on several threads: its text, what its parse found, and
// its ids as the steps give them.
struct Chunk : PartText {
  Triples triples;                            // by line: the part's relation id (the entities' are not used)
  std::optional<Reader<Occurrences>> reader;  // its errors, lines and occurrences
  // By partition, where its occurrences' ids begin in `ids`.
  std::array<std::uint32_t, partition_count + 1> begin{};
  // By partition, in line order, each occurrence's label as a record of
  // words (Occurrences::label_words), the label's bytes copied in, so that
  // the partition's owner reads them in a row, not from the text; a
  // partition's records begin at record_begin[p] and are followed by 32
  // bytes of room (a label's copy writes 32 bytes at a time).
  std::vector<std::uint64_t> records;
  std::array<std::uint64_t, partition_count + 1> record_begin{};
  // By partition, then line order: the partition's id of the occurrence's
  // label, with new_bit at a label's first occurrence in the input; then
  // the input's id.
  std::vector<std::uint32_t> ids;
  static constexpr std::uint32_t new_bit = std::uint32_t{1} << 31;
  std::array<std::uint32_t, partition_count> added{};  // new labels, by partition
  std::vector<std::uint32_t> relation_ids;             // the part's relation id -> the input's, or no_id
  static constexpr std::uint32_t no_id = UINT32_MAX;
  std::uint64_t first_line = 0;    // its first line's index in the input
  std::uint32_t first_entity = 0;  // the input's id of its first new label
};

// Step 1: checks and parses the part, listing its occurrences, and looks
// its relations up in `relations`, the input's map, which no thread adds to
// meanwhile: those it lacks are left as Chunk::no_id, for the merge in part
// order to add.
void parse_chunk(Chunk& chunk, TripleOrder order, const LabelIds& relations);

// The partitions' tables: a label map each, and the input's id of each of
// its labels.
struct Partition {
  LabelIds table;                     // its id: the partition's own
  std::vector<std::uint32_t> global;  // the partition's id -> the input's
};

// Step 2 for partition `p` over the chunks, in input order.
void intern_partition(std::size_t p, Partition& partition, const std::vector<Chunk*>& chunks);
// Step 3 for one chunk, whose first_entity is set.
void number_chunk(Chunk& chunk, std::array<Partition, partition_count>& partitions);
// Step 4 for partition `p`.
void convert_partition(std::size_t p, const Partition& partition, const std::vector<Chunk*>& chunks);
// Step 5: the chunk's lines at `lines`, its first line's place.
void rewrite_chunk(const Chunk& chunk, Triple* lines);

}  // namespace lorvane::reading
