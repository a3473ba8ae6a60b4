// Label storage: the distinct labels of a graph, stored once each, and the
// label -> id map that numbers them while the file is read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "scan.hpp"

namespace lorvane {

// Bytes in one block from malloc: it grows by doubling, and shrinks to its
// size without a copy (the C library remaps a large block in place).
class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
  ByteBuffer& operator=(ByteBuffer other) noexcept {
    swap(other);
    return *this;
  }
  ~ByteBuffer() { std::free(data_); }

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Room for `bytes` bytes in all.
  void reserve(std::size_t bytes);
  void append(const char* bytes, std::size_t count);
  void append_zeros(std::size_t count);
  // `count` bytes more, left for the caller to write: where they begin.
  char* extend(std::size_t count) {
    make_room(count);
    size_ += count;
    return data_ + size_ - count;
  }
  // Drops the bytes from `size` on.
  void truncate(std::size_t size) noexcept { size_ = size; }
  // `size` bytes, those beyond the old size left for the caller to write.
  void resize_for_overwrite(std::size_t size) {
    reserve(size);
    size_ = size;
  }
  // Gives back the room beyond the size (kept if the system refuses).
  void shrink_to_fit() noexcept;

 private:
  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  void make_room(std::size_t count);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Distinct labels stored back to back in one buffer, by id: owned, or read
// in place from memory another owner keeps (a mapped graph file).
class Labels {
 public:
  Labels() : ends_{0} { point(); }
  // The labels in `bytes`, each followed by a line feed, in id order;
  // `ends` as end_entry gives them, one per label after a first 0.
  Labels(ByteBuffer bytes, std::vector<std::uint64_t> ends)
      : bytes_{std::move(bytes)}, ends_{std::move(ends)} {
    point();
  }
  // The same read in place: `count` labels, `ends` count + 1 entries,
  // `bytes` as the ends say, all living as long as `keeper` does.
  Labels(const char* bytes, std::size_t byte_count, const std::uint64_t* ends, std::uint32_t count,
         std::shared_ptr<const void> keeper) noexcept
      : keeper_{std::move(keeper)},
        bytes_at_{bytes},
        ends_at_{ends},
        count_{count},
        byte_count_{byte_count} {}
  Labels(const Labels& other)
      : bytes_{other.bytes_},
        ends_{other.ends_},
        keeper_{other.keeper_},
        bytes_at_{other.bytes_at_},
        ends_at_{other.ends_at_},
        count_{other.count_},
        byte_count_{other.byte_count_} {
    if (!keeper_) point();
  }
  Labels(Labels&& other) noexcept
      : bytes_{std::move(other.bytes_)},
        ends_{std::move(other.ends_)},
        keeper_{std::move(other.keeper_)},
        bytes_at_{other.bytes_at_},
        ends_at_{other.ends_at_},
        count_{other.count_},
        byte_count_{other.byte_count_} {
    if (!keeper_) point();
  }
  Labels& operator=(Labels other) noexcept {
    std::swap(bytes_, other.bytes_);
    std::swap(ends_, other.ends_);
    std::swap(keeper_, other.keeper_);
    if (keeper_) {
      bytes_at_ = other.bytes_at_, ends_at_ = other.ends_at_;
      count_ = other.count_, byte_count_ = other.byte_count_;
    } else {
      point();
    }
    return *this;
  }

  // What `ends` holds for a label whose line feed is followed by offset
  // `end` in the bytes; `non_ascii`: whether the label holds a byte that is
  // not ASCII.
  static std::uint64_t end_entry(std::uint64_t end, bool non_ascii) noexcept {
    return end | (non_ascii ? non_ascii_bit : 0);
  }
  // The offset part of an `ends` entry, and whether it says non-ASCII.
  static std::uint64_t end_offset(std::uint64_t entry) noexcept { return entry & offset_mask; }
  static bool end_non_ascii(std::uint64_t entry) noexcept { return (entry & non_ascii_bit) != 0; }

  std::uint32_t size() const noexcept { return count_; }
  std::string_view operator[](std::uint32_t id) const noexcept {
    const std::uint64_t begin = ends_at_[id] & offset_mask, end = (ends_at_[id + 1] & offset_mask) - 1;
    return {bytes_at_ + begin, static_cast<std::size_t>(end - begin)};
  }
  // Whether the label is pure ASCII (then its UTF-8 bytes are its characters).
  bool is_ascii(std::uint32_t id) const noexcept { return (ends_at_[id + 1] & non_ascii_bit) == 0; }
  // Asks the cache for where label id lies, ahead of reading it.
  LORVANE_HINT void prefetch(std::uint32_t id) const noexcept { lorvane::prefetch(ends_at_ + id + 1); }
  std::size_t memory_bytes() const noexcept {
    if (keeper_) return byte_count_ + (std::size_t{count_} + 1) * sizeof(std::uint64_t);
    return bytes_.capacity() + ends_.capacity() * sizeof(std::uint64_t);
  }
  // The stored bytes (each label followed by a line feed) and ends.
  std::string_view bytes() const noexcept { return {bytes_at_, byte_count_}; }
  const std::uint64_t* ends() const noexcept { return ends_at_; }

 private:
  static constexpr std::uint64_t non_ascii_bit = std::uint64_t{1} << 63;
  static constexpr std::uint64_t offset_mask = non_ascii_bit - 1;

  // Reads the owned buffers.
  void point() noexcept {
    bytes_at_ = bytes_.data();
    ends_at_ = ends_.data();
    count_ = static_cast<std::uint32_t>(ends_.size() - 1);
    byte_count_ = ends_.empty() ? 0 : static_cast<std::size_t>(ends_.back() & offset_mask);
  }

  ByteBuffer bytes_;
  // ends_[id + 1] is where label id + 1 begins, just after label id and its
  // line feed, with the top bit set when label id holds a non-ASCII byte;
  // ends_[0] is 0.
  std::vector<std::uint64_t> ends_;
  // What keeps the memory read in place; null when the buffers above are read.
  std::shared_ptr<const void> keeper_;
  const char* bytes_at_ = nullptr;
  const std::uint64_t* ends_at_ = nullptr;
  std::uint32_t count_ = 0;
  std::size_t byte_count_ = 0;
};

// How many lines have an entity as head, and as tail.
struct Degree {
  std::uint32_t fwd;
  std::uint32_t rev;
};

// The label maps' tables: open addressing over 8-byte slots (0: empty), a
// power of 2 in size, grown at 70% full so that probes stay short.
inline std::size_t table_grow_point(std::size_t slots) noexcept { return slots / 10 * 7; }
// The size of a table of at least `slots` slots that holds `labels` labels.
inline std::size_t table_size_for(std::size_t labels, std::size_t slots) noexcept {
  while (table_grow_point(slots) < labels) slots *= 2;
  return slots;
}
// `count` empty slots; a large table asks for huge pages before its first
// write, as its slots are read at random.
std::unique_ptr<std::uint64_t[]> empty_table(std::size_t count);

// Label -> id map while reading: open addressing with linear probing over
// label records stored back to back, in id order, in one buffer. A record
// is the label's id, an entity's count of lines so far as head and as tail,
// then the label's bytes and a separator. A slot is 8 bytes: where the
// label's bytes begin and 24 bits of its hash that the slot's position does
// not give. A lookup reads one slot and one record, both asked of the cache
// ahead of the lookup, and the counts it updates lie beside the bytes it
// compares: at the end they are the degrees, with no other memory touched.
// `finish` moves the labels into a `Labels`.
class LabelIds {
 public:
  LabelIds() : slots_{empty_table(1024)}, size_{1024}, mask_{1023} { records_.append_zeros(tail_bytes); }

  // Room for records of about `bytes` bytes in all.
  void reserve(std::size_t bytes);

  // Empties the map, keeping its table and buffer for the next labels.
  void clear() noexcept;

  // Slots for `labels` labels in all, so that the table need not double its
  // way up to them.
  void expect(std::size_t labels);

  // Fetch-ahead for a later `find_or_add` of a label with this hash and
  // `size` bytes: first the slot where its probe starts, then (once that
  // slot is in the cache) the record of the label found there: its first
  // line and the line of the byte after `size` bytes of its label, which the
  // lookup reads first (a record of a long label spans two lines or more;
  // lines between the first and the last are left to the hardware).
  LORVANE_HINT void prefetch_slot(std::uint64_t hash) const noexcept { prefetch(&slots_[hash & mask_]); }
  LORVANE_HINT void prefetch_record(std::uint64_t hash, std::size_t size) const noexcept {
    // The first slots of the label's probe, which its slot's fetch brought
    // in: the first whose tag matches is most likely the label's.
    constexpr std::size_t probes = 4;
    for (std::size_t k = 0; k < probes; ++k) {
      const Slot slot = slots_[(hash + k) & mask_];
      if (slot == 0) return;
      if ((slot & tag_mask) != tag_of(hash)) continue;
      const std::uint64_t begin = (slot >> tag_bits) - header_bytes;
      const std::uint64_t end = std::min<std::uint64_t>(begin + header_bytes + size, records_.size() - 1);
      prefetch(records_.data() + begin);
      prefetch(records_.data() + end);
      return;
    }
  }

  // A label in the map: where its bytes begin in the records.
  using Record = std::uint64_t;

  // The record of `label`, whose hash_label is `hash`, adding the label if
  // it is new. The label's bytes are followed by at least 32 readable bytes.
  Record find_or_add(std::string_view label, std::uint64_t hash) {
    if (count_ >= grow_at_) grow();
    const std::uint64_t tag = tag_of(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot slot = slots_[i];
      if (slot == 0) return add(slots_[i], label, tag);
      if ((slot & tag_mask) == tag && holds_at(slot >> tag_bits, label)) return slot >> tag_bits;
    }
  }

  // The record of `label` if the map holds it, else not_found. It only
  // reads, so several threads may look up at once while none adds.
  static constexpr Record not_found = 0;  // no record begins at 0
  Record find(std::string_view label, std::uint64_t hash) const noexcept {
    const std::uint64_t tag = tag_of(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot slot = slots_[i];
      if (slot == 0) return not_found;
      if ((slot & tag_mask) == tag && holds_at(slot >> tag_bits, label)) return slot >> tag_bits;
    }
  }

  std::uint32_t id(Record record) const noexcept { return field(record, 0); }
  // Numbers the label of `record` anew (a map that holds part of the labels
  // is numbered by its caller).
  void set_id(Record record, std::uint32_t id) noexcept { set_field(record, 0, id); }
  // The labels in the map.
  std::uint32_t size() const noexcept { return count_; }
  // Where the next label added will begin: every record added from now on
  // lies at or after it.
  Record next_record() const noexcept { return records_.size() - tail_bytes + header_bytes; }
  // The entity's counts as head and as tail.
  Degree counts(Record record) const noexcept { return {field(record, head), field(record, tail)}; }
  void add_counts(Record record, Degree more) noexcept {
    set_field(record, head, field(record, head) + more.fwd);
    set_field(record, tail, field(record, tail) + more.rev);
  }

  // Calls visit(record, label, non_ascii) for every label, in the order they
  // were added; each label's bytes are followed by at least 32 readable
  // bytes.
  template <class Visit>
  void each_label(Visit&& visit) const {
    for (Record record = header_bytes; record < records_.size() - tail_bytes;) {
      const LabelScan label = scan_label(records_.data() + record);
      visit(record, std::string_view{records_.data() + record, label.size}, label.non_ascii);
      record += label.size + 1 + header_bytes;
    }
  }

  // Counts the entity of `record` once more as head or tail: the count lies
  // in its record, beside the bytes its lookup just compared.
  enum As { head = 1, tail = 2 };
  void count(Record record, As as) noexcept {
    char* const counter = records_.data() + record - header_bytes + as * sizeof(std::uint32_t);
    std::uint32_t n;
    std::memcpy(&n, counter, sizeof n);
    ++n;
    std::memcpy(counter, &n, sizeof n);
  }

  // Moves the labels, in id order, into `labels`, and their counts as head
  // and as tail into `degrees` when it is given. The labels' bytes stay in
  // the records' buffer, each moved down over the headers before it.
  void finish(Labels& labels, std::vector<Degree>* degrees);

 private:
  // A record's id and counts, before its bytes.
  static constexpr std::size_t header_bytes = 3 * sizeof(std::uint32_t);
  // Zero bytes after the last record, so that a label's bytes can be read
  // a 32-byte block at a time.
  static constexpr std::size_t tail_bytes = 32;
  // Follows every label; no label holds it (it ends lines).
  static constexpr char separator = '\n';

  // A slot: the record's offset in the top 40 bits, the top 24 bits of the
  // label's hash in the bottom 24 (the bottom bits of the hash choose the
  // slot); 0 when empty, as no record begins at 0.
  using Slot = std::uint64_t;
  static constexpr unsigned tag_bits = 24;
  static constexpr Slot tag_mask = (Slot{1} << tag_bits) - 1;
  static std::uint64_t tag_of(std::uint64_t hash) noexcept { return hash >> (64 - tag_bits); }

  std::uint32_t field(Record record, int k) const noexcept {
    std::uint32_t value;
    std::memcpy(&value, records_.data() + record - header_bytes + k * sizeof(std::uint32_t), sizeof value);
    return value;
  }

  void set_field(Record record, int k, std::uint32_t value) noexcept {
    std::memcpy(records_.data() + record - header_bytes + k * sizeof(std::uint32_t), &value, sizeof value);
  }

  // Whether the record whose bytes begin at `begin` holds `label`: equal
  // bytes followed by the separator are that whole label.
  bool holds_at(std::uint64_t begin, std::string_view label) const noexcept {
    return begin + label.size() < records_.size() && records_.data()[begin + label.size()] == separator &&
           same_bytes(records_.data() + begin, label.data(), label.size());
  }

  // Stores `label` as new, with no lines counted yet, in the empty slot
  // `slot`. Out of line: most lookups find.
  Record add(Slot& slot, std::string_view label, std::uint64_t tag);

  // Doubles the table.
  void grow() { resize(2 * size_); }
  void resize(std::size_t size);

  // Calls visit(record, its label's scan) for every record, in id order;
  // `visit` may move the bytes of the records already visited.
  template <class Visit>
  void each_record(Visit&& visit);

  ByteBuffer records_;
  std::uint32_t count_ = 0;  // labels so far
  std::unique_ptr<Slot[]> slots_;
  std::size_t size_;
  std::size_t mask_;
  std::size_t grow_at_ = table_grow_point(size_);
};

}  // namespace lorvane
