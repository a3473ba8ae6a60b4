// An array that an object owns, or one that lies in memory another owner
// keeps (a mapped graph file): the graph's arrays are either, and are read
// the same way.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace lorvane {

template <class T>
class HeldArray {
 public:
  HeldArray() noexcept = default;
  HeldArray(HeldArray&& other) noexcept
      : data_{std::exchange(other.data_, nullptr)},
        owned_{std::move(other.owned_)},
        keeper_{std::move(other.keeper_)} {}
  HeldArray& operator=(HeldArray&& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    owned_ = std::move(other.owned_);
    keeper_ = std::move(other.keeper_);
    return *this;
  }
  // Owns `owned`, as a std::unique_ptr<T[]> would.
  HeldArray& operator=(std::unique_ptr<T[]> owned) noexcept {
    owned_ = std::move(owned);
    data_ = owned_.get();
    keeper_.reset();
    return *this;
  }
  // The array at `data`, read-only, which lives as long as `keeper` does.
  static HeldArray borrowed(const T* data, std::shared_ptr<const void> keeper) noexcept {
    HeldArray array;
    array.data_ = const_cast<T*>(data);  // never written: see kept()
    array.keeper_ = std::move(keeper);
    return array;
  }

  // Writable only when owned (a borrowed array may be read-only memory).
  T* get() const noexcept { return data_; }
  T& operator[](std::size_t i) const noexcept { return data_[i]; }
  // Whether the array lies in memory kept by another owner.
  bool kept() const noexcept { return keeper_ != nullptr; }

 private:
  T* data_ = nullptr;
  std::unique_ptr<T[]> owned_;
  std::shared_ptr<const void> keeper_;
};

}  // namespace lorvane
