// Scanning bytes: the label hash and comparison, the search for a label's
// end and for a part's separators, and UTF-8 (the check of a file's text,
// the decoding of one sequence).
//
// Each job is one small function; where SSE2 (or AVX2) does it faster,
// that version stands right beside its plain one. The functions that read
// past their bytes say how many readable bytes must follow.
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
  return {
      _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_loadu_si128(keep)),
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
  return mix(word(block.low, 0) ^ k1, word(block.low, 1) ^ seed) ^
         mix(word(block.high, 0) ^ k2, word(block.high, 1) ^ seed);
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

// Labels longer than the short ones, up to 128 bytes, are read as 32-byte
// blocks that lie inside the label and together cover it: two, at 0 and
// n - 32, up to 64 bytes; four, at 0, 32, n - 64 and n - 32, up to 128.
// Blocks may overlap; no byte past the label is read. A block count is one
// branch that lengths of the same kind of label take the same way, and the
// blocks are independent of one another, so their work runs side by side.
inline constexpr std::size_t medium_label_bytes = 64, long_label_bytes = 128;

// Per block: the keys of its first and third words and of its seed, so that
// a block read twice (overlapping blocks of a 32- or 64-byte label) does not
// cancel out.
struct BlockKeys {
  std::uint64_t first, third, seed;
};
inline constexpr BlockKeys block_keys[4] = {
    {0x9daa37e51b591d75ull, 0xc15521b1b3dca50bull, 0x86f0ce2ea6ec39c1ull},
    {0x3f372617f0baef3bull, 0xbc3199944567ceb1ull, 0x4a800646417a8105ull},
    {0x12979bfcbbeb508full, 0x732242fda8902e33ull, 0x77744cca4d909eb3ull},
    {0xdf7142dcaf29e6f9ull, 0x64d0b50f658c6763ull, 0xe8af30f7c70b53bfull}};

// The 32 bytes at b as part of a label of n bytes: two products side by side.
inline std::uint64_t hash_block(const char* b, const BlockKeys& keys, std::size_t n) noexcept {
  const std::uint64_t seed = k0 ^ n ^ keys.seed;
  return mix(load8(b) ^ keys.first, load8(b + 8) ^ seed) ^
         mix(load8(b + 16) ^ keys.third, load8(b + 24) ^ seed);
}

// The hash of a label at p of 32 <= n <= 64 bytes, and of 64 < n <= 128.
inline std::uint64_t hash_medium(const char* p, std::size_t n) noexcept {
  return hash_block(p, block_keys[0], n) ^ hash_block(p + n - 32, block_keys[1], n);
}
inline std::uint64_t hash_long(const char* p, std::size_t n) noexcept {
  return hash_block(p, block_keys[0], n) ^ hash_block(p + 32, block_keys[1], n) ^
         hash_block(p + n - 64, block_keys[2], n) ^ hash_block(p + n - 32, block_keys[3], n);
}

// Where two 32-byte blocks differ, gathered over several blocks and asked
// once at the end: with SSE2 in a 16-byte vector, without it in a word.
#if defined(LORVANE_SSE2)
using BlockDiff = __m128i;
inline BlockDiff block_diff(const char* a, const char* b) noexcept {
  const auto* x = reinterpret_cast<const __m128i*>(a);
  const auto* y = reinterpret_cast<const __m128i*>(b);
  return _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(x), _mm_loadu_si128(y)),
                      _mm_xor_si128(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1)));
}
inline BlockDiff either(BlockDiff d, BlockDiff e) noexcept { return _mm_or_si128(d, e); }
inline bool no_diff(BlockDiff d) noexcept {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xffff;
}
#else
using BlockDiff = std::uint64_t;
inline BlockDiff block_diff(const char* a, const char* b) noexcept {
  return (load8(a) ^ load8(b)) | (load8(a + 8) ^ load8(b + 8)) | (load8(a + 16) ^ load8(b + 16)) |
         (load8(a + 24) ^ load8(b + 24));
}
inline BlockDiff either(BlockDiff d, BlockDiff e) noexcept { return d | e; }
inline bool no_diff(BlockDiff d) noexcept { return d == 0; }
#endif

// Whether the n bytes at a and b are equal: 32 <= n <= 64, and 64 < n <= 128.
inline bool same_medium(const char* a, const char* b, std::size_t n) noexcept {
  return no_diff(either(block_diff(a, b), block_diff(a + n - 32, b + n - 32)));
}
inline bool same_long(const char* a, const char* b, std::size_t n) noexcept {
  return no_diff(either(either(block_diff(a, b), block_diff(a + 32, b + 32)),
                        either(block_diff(a + n - 64, b + n - 64), block_diff(a + n - 32, b + n - 32))));
}

}  // namespace scan_detail

// The hash of a label of any length, 32 bytes at a time; the last block may
// overlap the one before. Out of line: for the labels longer than 128 bytes
// (and, without SSE2, those of 17 to 31).
std::uint64_t hash_blocks(const char* p, std::size_t n) noexcept;

// A fast 64-bit hash of a label, whose bytes are followed by at least 32
// readable bytes. It is the map's own: a build may hash differently, and no
// result depends on it.
inline std::uint64_t hash_label(std::string_view label) noexcept {
  using namespace scan_detail;
  const char* const p = label.data();
  const std::size_t n = label.size();
  if (n <= short_label_bytes) return hash_short(p, n, k0 ^ n);
  if (n < 32 || n > long_label_bytes) return hash_blocks(p, n);
  return n <= medium_label_bytes ? hash_medium(p, n) : hash_long(p, n);
}

// Whether the n > 128 bytes at a and b are equal, 32 bytes at a time; the
// last block may overlap the one before. Out of line: such labels are rare.
bool same_blocks(const char* a, const char* b, std::size_t n) noexcept;

// Whether the n bytes at a and b are equal, both followed by at least 32
// readable bytes: with SSE2 up to 32 bytes without a branch on n; from 32
// bytes on, with or without it, in whole blocks.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  using namespace scan_detail;
#if defined(LORVANE_SSE2)
  if (n <= 32) {
    const Block32 x = load_first(a, n), y = load_first(b, n);
    return no_diff(either(_mm_xor_si128(x.low, y.low), _mm_xor_si128(x.high, y.high)));
  }
#else
  if (n < 32) return std::memcmp(a, b, n) == 0;
#endif
  if (n <= medium_label_bytes) return same_medium(a, b, n);
  if (n <= long_label_bytes) return same_long(a, b, n);
  return same_blocks(a, b, n);
}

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
    const auto found = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, lf))));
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

// Whether `error`, the check's verdict on `size` bytes of text, says only
// that the text ends inside a character: its last bytes begin a valid one.
// When the text was cut (a read failed there), that is no fault of its own.
bool ends_inside_a_character(const Error& error, std::size_t size) noexcept;

// Decodes the UTF-8 sequence at offset i < s.size() into `cp`: returns its
// length in bytes, or 0 if no valid sequence starts there (the check above
// rejects the same bytes).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

}  // namespace lorvane
