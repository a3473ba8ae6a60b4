#include "labels.hpp"

#include <algorithm>
#include <array>
#include <new>

namespace lorvane {

ByteBuffer::ByteBuffer(const ByteBuffer& other) {
  reserve(other.size_);
  append(other.data_, other.size_);
}

void ByteBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  void* const grown = std::realloc(data_, bytes);
  if (!grown) throw std::bad_alloc{};
  data_ = static_cast<char*>(grown);
  capacity_ = bytes;
}

void ByteBuffer::make_room(std::size_t count) {
  if (capacity_ - size_ >= count) return;
  if (count > SIZE_MAX / 2 - size_) throw std::bad_alloc{};
  reserve(std::max(size_ + count, 2 * capacity_));
}

void ByteBuffer::append(const char* bytes, std::size_t count) {
  make_room(count);
  if (count > 0) std::memcpy(data_ + size_, bytes, count);
  size_ += count;
}

void ByteBuffer::append_zeros(std::size_t count) {
  make_room(count);
  std::memset(data_ + size_, 0, count);
  size_ += count;
}

void ByteBuffer::shrink_to_fit() noexcept {
  if (size_ == capacity_ || size_ == 0) return;
  if (void* const shrunk = std::realloc(data_, size_)) {
    data_ = static_cast<char*>(shrunk);
    capacity_ = size_;
  }
}

template <class Visit>
void LabelIds::each_record(Visit&& visit) {
  for (Record record = header_bytes; record < records_.size() - tail_bytes;) {
    const LabelScan label = scan_label(records_.data() + record);
    visit(record, label);
    record += label.size + 1 + header_bytes;
  }
}

void LabelIds::reserve(std::size_t bytes) {
  records_.reserve(bytes);
  advise_huge_pages(records_.data(), records_.capacity());
}

void LabelIds::clear() noexcept {
  std::fill_n(slots_.get(), size_, Slot{0});
  records_.truncate(0);
  records_.append_zeros(tail_bytes);  // in the room it has
  count_ = 0;
}

void LabelIds::expect(std::size_t labels) {
  if (const std::size_t size = table_size_for(labels, size_); size > size_) resize(size);
}

void LabelIds::finish(Labels& labels, std::vector<Degree>* degrees) {
  slots_.reset();
  std::vector<std::uint64_t> ends;
  ends.reserve(std::size_t{count_} + 1);
  advise_huge_pages(ends.data(), ends.capacity() * sizeof(std::uint64_t));
  ends.push_back(0);
  if (degrees) degrees->reserve(count_);
  char* const bytes = records_.data();
  std::size_t size = 0;
  each_record([&](Record record, LabelScan label) {
    if (degrees) degrees->push_back({field(record, head), field(record, tail)});
    std::memmove(bytes + size, bytes + record, label.size + 1);
    size += label.size + 1;
    ends.push_back(Labels::end_entry(size, label.non_ascii));
  });
  records_.truncate(size);
  records_.shrink_to_fit();
  labels = Labels{std::move(records_), std::move(ends)};
}

LabelIds::Record LabelIds::add(Slot& slot, std::string_view label, std::uint64_t tag) {
  const std::uint32_t header[3] = {count_++, 0, 0};
  records_.truncate(records_.size() - tail_bytes);
  char* const to = records_.extend(header_bytes + label.size() + 1 + tail_bytes);
  std::memcpy(to, header, header_bytes);
  char* const bytes = to + header_bytes;
  // The label is copied a block at a time (32 readable bytes follow it);
  // what the last block copies past its end, the separator and the zero
  // tail cover.
  for (std::size_t i = 0; i < label.size(); i += 32) std::memcpy(bytes + i, label.data() + i, 32);
  bytes[label.size()] = separator;
  std::memset(bytes + label.size() + 1, 0, tail_bytes);
  const Record record = static_cast<Record>(bytes - records_.data());
  slot = record << tag_bits | tag;
  return record;
}

std::unique_ptr<std::uint64_t[]> empty_table(std::size_t count) {
  auto slots = std::make_unique_for_overwrite<std::uint64_t[]>(count);
  advise_huge_pages(slots.get(), count * sizeof(std::uint64_t));
  std::fill_n(slots.get(), count, std::uint64_t{0});
  return slots;
}

// A table of `size` slots, a power of 2 above the count of labels, filled
// again from the records: they are read in order, and each label hashed
// again (the slots keep too few bits of the hash to place it). A label's
// slot is asked of the cache `ahead` labels before it is placed.
void LabelIds::resize(std::size_t size) {
  slots_.reset();
  slots_ = empty_table(size);
  size_ = size;
  mask_ = size_ - 1;
  grow_at_ = table_grow_point(size_);
  constexpr std::size_t ahead = 16;  // a power of 2
  struct Pending {
    Record record;
    std::uint64_t hash;
  };
  std::array<Pending, ahead> ring;
  const auto place = [this](const Pending& label) {
    std::size_t i = label.hash & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = label.record << tag_bits | tag_of(label.hash);
  };
  std::size_t seen = 0;
  each_record([&](Record record, LabelScan label) {
    Pending& next = ring[seen++ % ahead];
    if (seen > ahead) place(next);
    next = {record, hash_label({records_.data() + record, label.size})};
    prefetch(&slots_[next.hash & mask_]);
  });
  for (std::size_t k = seen > ahead ? seen - ahead : 0; k < seen; ++k) place(ring[k % ahead]);
}

}  // namespace lorvane
