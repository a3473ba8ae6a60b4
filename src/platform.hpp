// Everything that depends on the compiler or the processor, in one place:
// the 64x64 -> 128-bit multiply, counting trailing zeros, cache and page
// hints, and the choice of SSE2, GNU vector lanes and AVX2. The rest of the
// core tests only the LORVANE_* macros set here.
//
// Built with -DLORVANE_PORTABLE, none of the x86 intrinsics, vector
// extensions, __int128 or builtins is used: every job runs its plain C++
// version, on any processor.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#if !defined(LORVANE_PORTABLE)
#if defined(__SSE2__)
// 16-byte SSE2 vectors for scanning text.
#define LORVANE_SSE2 1
#include <emmintrin.h>
#endif
#if defined(__SIZEOF_INT128__)
#define LORVANE_INT128 1
#endif
#if defined(__GNUC__)
// GCC's and clang's builtins and vector extensions (vector_size lanes).
#define LORVANE_GNU_BUILTINS 1
#define LORVANE_VECTOR_LANES 1
#define LORVANE_HINT [[gnu::always_inline]]
#if defined(__x86_64__) || defined(__i386__)
// AVX2 code compiled beside the baseline, run where the processor has it.
#define LORVANE_AVX2 1
#define LORVANE_TARGET_AVX2 [[gnu::target("avx2")]]
#include <immintrin.h>
#endif
#endif
#endif

#if !defined(LORVANE_HINT)
#define LORVANE_HINT
#endif

namespace lorvane {

// The 128-bit product of two 64-bit values, as its two halves.
struct Product128 {
  std::uint64_t high;
  std::uint64_t low;
};

inline Product128 multiply_128(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(LORVANE_INT128)
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return {static_cast<std::uint64_t>(m >> 64), static_cast<std::uint64_t>(m)};
#else
  // Four 32x32 -> 64-bit products; the middle sum cannot overflow.
  constexpr std::uint64_t low32 = 0xffffffff;
  const std::uint64_t a_low = a & low32, a_high = a >> 32, b_low = b & low32, b_high = b >> 32;
  const std::uint64_t low_low = a_low * b_low, high_low = a_high * b_low, low_high = a_low * b_high,
                      high_high = a_high * b_high;
  const std::uint64_t middle = (low_low >> 32) + (high_low & low32) + low_high;
  return {high_high + (high_low >> 32) + (middle >> 32), middle << 32 | (low_low & low32)};
#endif
}

// The number of zero bits below the lowest set bit; x is not 0.
inline int count_trailing_zeros(std::uint64_t x) noexcept {
#if defined(LORVANE_GNU_BUILTINS)
  return __builtin_ctzll(x);
#else
  return std::countr_zero(x);
#endif
}

inline int count_trailing_zeros(std::uint32_t x) noexcept {
#if defined(LORVANE_GNU_BUILTINS)
  return __builtin_ctz(x);
#else
  return std::countr_zero(x);
#endif
}

// Asks the cache for the line at `address`, ahead of a read at random.
// GCC takes a function whose only effect is such a hint for one with no
// effect at all, and drops the calls to it that it has not inlined: this
// one and the functions made of such hints are marked LORVANE_HINT.
LORVANE_HINT inline void prefetch(const void* address) noexcept {
#if defined(LORVANE_GNU_BUILTINS)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Asks for huge pages behind [data, data + bytes), a large array not yet
// written (on Linux; elsewhere nothing): far fewer page faults when it is
// first written, and far fewer misses of the address-translation cache when
// it is read at random. A hint only: it changes no result.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// An allocator that asks for huge pages behind each array it gives, before
// the vector writes it: for the large arrays that walks read at random.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    T* data = std::allocator<T>{}.allocate(count);
    advise_huge_pages(data, count * sizeof(T));
    return data;
  }
  void deallocate(T* data, std::size_t count) noexcept { std::allocator<T>{}.deallocate(data, count); }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) noexcept { return true; }
};
template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// Whether this processor runs the AVX2 code; asked of it once.
inline bool cpu_has_avx2() noexcept {
#if defined(LORVANE_AVX2)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

#if defined(LORVANE_VECTOR_LANES)
// Replaces `v` by its lanes at the constant positions `index...`.
template <std::size_t... index, class Vector>
[[gnu::always_inline]] inline void shuffle_lanes(Vector& v) noexcept {
  v = __builtin_shufflevector(v, v, index...);
}
#endif

}  // namespace lorvane
