// The triples file: lines cut at LF (one trailing CR removed), fields cut at
// TAB, the first three fields of every line a triple.
//
// The file is read in chunks into one reused buffer, each chunk checked to be
// UTF-8 and parsed while it is in the cache; the file's text is never held
// whole.
//
// Reading interns the labels as it goes: each distinct entity label and each
// distinct relation label is stored once, and a triple is three label ids.
// Entities are numbered in the order their labels first occur, reading the
// lines in order and, within a line, the head before the tail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace lorvane {

enum class TripleOrder : std::uint8_t { HRT = 0, HTR = 1 };

// Asks the cache for the line at `address`, ahead of a read at random.
inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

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
  // Drops the bytes from `size` on.
  void truncate(std::size_t size) noexcept { size_ = size; }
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

// Distinct labels stored back to back in one buffer, by id.
class Labels {
 public:
  Labels() : ends_{0} {}
  // The labels in `bytes`, each followed by a line feed, in id order;
  // `ends` as end_entry gives them, one per label after a first 0.
  Labels(ByteBuffer bytes, std::vector<std::uint64_t> ends) : bytes_{std::move(bytes)}, ends_{std::move(ends)} {}

  // What `ends` holds for a label whose line feed is followed by offset
  // `end` in the bytes; `non_ascii`: whether the label holds a byte that is
  // not ASCII.
  static std::uint64_t end_entry(std::uint64_t end, bool non_ascii) noexcept {
    return end | (non_ascii ? non_ascii_bit : 0);
  }

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(ends_.size() - 1); }
  std::string_view operator[](std::uint32_t id) const noexcept {
    const std::uint64_t begin = ends_[id] & offset_mask, end = (ends_[id + 1] & offset_mask) - 1;
    return {bytes_.data() + begin, static_cast<std::size_t>(end - begin)};
  }
  // Whether the label is pure ASCII (then its UTF-8 bytes are its characters).
  bool is_ascii(std::uint32_t id) const noexcept { return (ends_[id + 1] & non_ascii_bit) == 0; }
  // Asks the cache for where label id lies, ahead of reading it.
  void prefetch(std::uint32_t id) const noexcept { lorvane::prefetch(ends_.data() + id + 1); }
  std::size_t memory_bytes() const noexcept {
    return bytes_.capacity() + ends_.capacity() * sizeof(std::uint64_t);
  }

 private:
  static constexpr std::uint64_t non_ascii_bit = std::uint64_t{1} << 63;
  static constexpr std::uint64_t offset_mask = non_ascii_bit - 1;

  ByteBuffer bytes_;
  // ends_[id + 1] is where label id + 1 begins, just after label id and its
  // line feed, with the top bit set when label id holds a non-ASCII byte;
  // ends_[0] is 0.
  std::vector<std::uint64_t> ends_;
};

// One line of the file, as ids into `Triples::entities` and `relations`.
struct Triple {
  std::uint32_t head;
  std::uint32_t relation;
  std::uint32_t tail;
};

// How many lines have an entity as head, and as tail.
struct Degree {
  std::uint32_t fwd;
  std::uint32_t rev;
};

struct Triples {
  Labels entities;
  Labels relations;
  std::vector<Triple> lines;
  std::vector<Degree> degrees;  // by entity id
};

// Ids are 32-bit and every edge stands twice in the adjacency, so a graph
// holds at most 2^31 - 1 triples; more is an error, never a wrong path.
inline constexpr std::uint64_t max_triples = (std::uint64_t{1} << 31) - 1;

inline constexpr std::size_t default_chunk_bytes = std::size_t{1} << 20;

// Reads `stream` into `out`, `chunk_bytes` at a time; `size_hint` (the
// file's size, or 0) only sizes the arrays and, for a small file, the
// chunks. The errors, the first of these
// kinds that applies: the stream cannot be read; the bytes are not UTF-8
// (the first bad byte); more than `triple_limit` lines; a line with fewer
// than three fields (the first such line, with its field count). Reading
// stops at the first byte that is not UTF-8, so a read failure after it is
// not seen.
Error read_triples(std::FILE* stream, std::uint64_t size_hint, TripleOrder order, Triples& out,
                   std::uint64_t triple_limit = max_triples, std::size_t chunk_bytes = default_chunk_bytes);

// Reads through `fill(data, size, got)`, which stores up to `size` bytes at
// `data`, fewer only at the end of the input, or returns an error.
using FillBytes = std::function<Error(char* data, std::size_t size, std::size_t& got)>;
Error read_triples(const FillBytes& fill, std::uint64_t size_hint, TripleOrder order, Triples& out,
                   std::uint64_t triple_limit = max_triples, std::size_t chunk_bytes = default_chunk_bytes);

// The same over text in memory.
Error read_triples(std::string_view text, TripleOrder order, Triples& out,
                   std::uint64_t triple_limit = max_triples);

}  // namespace lorvane
