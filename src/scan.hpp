// Scanning bytes: the label hash and comparison, the search for a label's
// end and for a part's separators, and UTF-8 (the check of a file's text,
// the decoding of one sequence).
//
// Each job is one small function; where SSE2 does it faster, that version
// stands right beside its plain one. The functions that read past their
// bytes say how many readable bytes must follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "error.hpp"
#include "platform.hpp"

namespace lorvane {

namespace scan_detail {

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  const Product128 m = multiply_128(a, b);
  return m.low ^ m.high;
}

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline std::uint64_t load4(const char* p) noexcept {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

inline constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                               k2 = 0x8ebc6af09c88c6e3ull, k3 = 0x589965cc75374cc3ull;

#if defined(LORVANE_SSE2)
// 32 bytes kept, then 32 dropped: loaded from `32 - n` on, the first n bytes
// of a 32-byte block are kept.
alignas(64) inline constexpr unsigned char keep_first[64] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The first n <= 32 bytes at p as two 16-byte halves, the rest zero; p has
// 32 readable bytes.
struct Block32 {
  __m128i low, high;
};
inline Block32 load_first(const char* p, std::size_t n) noexcept {
  const auto* keep = reinterpret_cast<const __m128i*>(keep_first + 32 - n);
  return {_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_loadu_si128(keep)),
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), _mm_loadu_si128(keep + 1))};
}
#endif

// The hash of a short label at p, n bytes followed by at least 32 readable
// bytes: with SSE2 up to 32 bytes, read as one zero-filled 32-byte block
// with no branch on its length (label lengths vary at random from line to
// line, and a mispredicted branch costs more than the hash); without it up
// to 16 bytes. Two multiplications side by side, each folding its 128-bit
// product.
#if defined(LORVANE_SSE2)
inline constexpr std::size_t short_label_bytes = 32;

inline std::uint64_t hash_short(const char* p, std::size_t n, std::uint64_t seed) noexcept {
  const Block32 block = load_first(p, n);
  const auto word = [](__m128i half, int k) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(k == 0 ? half : _mm_unpackhi_epi64(half, half)));
  };
  return mix(word(block.low, 0) ^ k1, word(block.low, 1) ^ seed) ^ mix(word(block.high, 0) ^ k2, word(block.high, 1) ^ seed);
}
#else
inline constexpr std::size_t short_label_bytes = 16;

inline std::uint64_t hash_short(const char* p, std::size_t n, std::uint64_t seed) noexcept {
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load8(p);
    b = load8(p + n - 8);
  } else if (n >= 4) {
    a = load4(p);
    b = load4(p + n - 4);
  } else if (n > 0) {
    a = std::uint64_t{static_cast<unsigned char>(p[0])} << 16 |
        std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 | static_cast<unsigned char>(p[n - 1]);
  }
  return mix(mix(a ^ k1, b ^ seed) ^ k3, seed ^ k2);
}
#endif

}  // namespace scan_detail

// The hash of a label of any length, 32 bytes at a time; the last block may
// overlap the one before. Out of line: most labels are shorter.
std::uint64_t hash_blocks(const char* p, std::size_t n) noexcept;

// A fast 64-bit hash of a label, whose bytes are followed by at least 32
// readable bytes. It is the map's own: a build may hash differently, and no
// result depends on it.
inline std::uint64_t hash_label(std::string_view label) noexcept {
  const std::size_t n = label.size();
  if (n <= scan_detail::short_label_bytes) return scan_detail::hash_short(label.data(), n, scan_detail::k0 ^ n);
  return hash_blocks(label.data(), n);
}

// Whether the n bytes at a and b are equal, both followed by at least 32
// readable bytes; with SSE2, up to 32 bytes without a branch on n.
#if defined(LORVANE_SSE2)
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n <= 32) {
    const scan_detail::Block32 x = scan_detail::load_first(a, n), y = scan_detail::load_first(b, n);
    const __m128i diff = _mm_or_si128(_mm_xor_si128(x.low, y.low), _mm_xor_si128(x.high, y.high));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
  }
  return std::memcmp(a, b, n) == 0;
}
#else
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept { return std::memcmp(a, b, n) == 0; }
#endif

// The length of the label at p, which ends at a line feed, and whether it
// holds a byte that is not ASCII. The line feed is followed by at least 16
// readable bytes.
struct LabelScan {
  std::size_t size;
  bool non_ascii;
};
#if defined(LORVANE_SSE2)
inline LabelScan scan_label(const char* p) noexcept {
  const __m128i lf = _mm_set1_epi8('\n');
  unsigned high = 0;
  for (std::size_t n = 0;; n += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
    const auto ends = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
    const auto top_bits = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (ends != 0) {
      const auto k = static_cast<unsigned>(count_trailing_zeros(ends));
      return {n + k, (high | (top_bits & ((1u << k) - 1))) != 0};
    }
    high |= top_bits;
  }
}
#else
inline LabelScan scan_label(const char* p) noexcept {
  std::size_t n = 0;
  unsigned bits = 0;
  for (; p[n] != '\n'; ++n) bits |= static_cast<unsigned char>(p[n]);
  return {n, bits >= 0x80};
}
#endif

// One bit per byte of the 64 bytes at p: set for a tab or a line feed.
#if defined(LORVANE_SSE2)
inline std::uint64_t separator_mask(const char* p) noexcept {
  const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n');
  std::uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, lf))));
    mask |= std::uint64_t{found} << (16 * k);
  }
  return mask;
}
#else
inline std::uint64_t separator_mask(const char* p) noexcept {
  std::uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) mask |= std::uint64_t{p[k] == '\t' || p[k] == '\n'} << k;
  return mask;
}
#endif

// The tabs and line feeds of a part, in order, found 64 bytes at a time:
// each block's separators are one bit mask, taken a bit at a time. The
// part's bytes are followed by at least 64 readable bytes.
class Separators {
 public:
  explicit Separators(std::string_view part) noexcept : data_{part.data()}, size_{part.size()} {
    mask_ = block_mask();
  }

  // The next separator, or the part's end when there is none.
  const char* next() noexcept {
    while (mask_ == 0) {
      block_ += 64;
      if (block_ >= size_) return data_ + size_;
      mask_ = block_mask();
    }
    const char* const at = data_ + block_ + static_cast<unsigned>(count_trailing_zeros(mask_));
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  std::uint64_t block_mask() const noexcept {
    const std::uint64_t mask = separator_mask(data_ + block_);
    const std::size_t left = size_ - block_;
    return left >= 64 ? mask : mask & ((std::uint64_t{1} << left) - 1);
  }

  const char* data_;
  std::size_t size_;
  std::size_t block_ = 0;  // offset of the block whose bits are in mask_
  std::uint64_t mask_;     // the block's separators not yet taken
};

// Checks that `text` is valid UTF-8. On failure the error names the first
// bad byte's offset, its 1-based line, how many bytes form the bad sequence
// and why it is bad, in the wording of Python's UTF-8 decoder.
Error check_utf8(std::string_view text);
// The same, counting the line feeds of valid text on the way.
Error check_utf8(std::string_view text, std::uint64_t& line_feeds);

// Decodes the UTF-8 sequence at offset i < s.size() into `cp`: returns its
// length in bytes, or 0 if no valid sequence starts there (the check above
// rejects the same bytes).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

}  // namespace lorvane
