// A read file as the graph is built from it: the labels and, per line, the
// ids of its head, relation and tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "labels.hpp"

namespace lorvane {

// One line of the file, as ids into `Triples::entities` and `relations`.
struct Triple {
  std::uint32_t head;
  std::uint32_t relation;
  std::uint32_t tail;
};

// Triples back to back in one block from malloc: growing it moves no bytes
// once it is large (the C library remaps it), and room reserved but not
// used is never touched.
class TripleArray {
 public:
  TripleArray() noexcept = default;
  TripleArray(const TripleArray& other) {
    reserve(other.size_);
    if (other.size_ > 0) std::memcpy(data(), other.data(), other.size_ * sizeof(Triple));
    size_ = other.size_;
  }
  TripleArray(TripleArray&& other) noexcept { swap(other); }
  TripleArray& operator=(TripleArray other) noexcept {
    swap(other);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  Triple* data() noexcept { return reinterpret_cast<Triple*>(bytes_.data()); }
  const Triple* data() const noexcept { return reinterpret_cast<const Triple*>(bytes_.data()); }
  Triple& operator[](std::size_t i) noexcept { return data()[i]; }
  const Triple& operator[](std::size_t i) const noexcept { return data()[i]; }
  const Triple* begin() const noexcept { return data(); }
  const Triple* end() const noexcept { return data() + size_; }

  // Room for `count` triples in all.
  void reserve(std::size_t count) {
    if (count <= capacity_) return;
    bytes_.reserve(count * sizeof(Triple));
    capacity_ = count;
  }
  // No triple, the room kept.
  void clear() noexcept { size_ = 0; }
  // Room reserved beforehand.
  void push_back(const Triple& triple) noexcept { data()[size_++] = triple; }
  // `count` triples, those beyond the old size left for the caller to write.
  void resize_for_overwrite(std::size_t count) {
    reserve(count);
    size_ = count;
  }

 private:
  void swap(TripleArray& other) noexcept {
    std::swap(bytes_, other.bytes_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  ByteBuffer bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct Triples {
  Labels entities;
  Labels relations;
  TripleArray lines;
  std::vector<Degree> degrees;  // by entity id
};

// Ids are 32-bit and every edge stands twice in the adjacency, so a graph
// holds at most 2^31 - 1 triples; more is an error, never a wrong path.
inline constexpr std::uint64_t max_triples = (std::uint64_t{1} << 31) - 1;

}  // namespace lorvane
