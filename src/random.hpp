// The random stream: a ChaCha20 keystream generator and the draws made from it.
//
// Every value comes from `ChaCha20::next_u64` (the next 8 keystream bytes,
// little-endian). The draws on top of it are fixed algorithms, never the
// standard library's distributions, so a stream is the same on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform.hpp"

namespace lorvane {

// One ChaCha20 block (20 rounds) of a full 16-word input state.
void chacha20_block(const std::array<std::uint32_t, 16>& input,
                    std::array<std::uint32_t, 16>& output) noexcept;

// The ways of computing the next blocks of the keystream: 8 blocks at once
// in AVX2 registers, 4 at once in 16-byte vector lanes, or one at a time.
// All give the same keystream.
enum class Refill : std::uint8_t { avx2, lanes4, scalar };

// The ways this build runs on this processor, fastest first.
std::vector<Refill> available_refills();
// The fastest of them.
Refill best_refill() noexcept;

// ChaCha20 keystream keyed by 32 bytes, with a 64-bit block counter in words
// 12-13 starting at 0 and a zero nonce in words 14-15. `refill` is one of
// available_refills().
class ChaCha20 {
 public:
  explicit ChaCha20(const std::array<std::uint8_t, 32>& key, Refill refill = best_refill()) noexcept;

  // The seed of a sampler: `random_state` big-endian in bytes 0-7, then zeros.
  static std::array<std::uint8_t, 32> seed_from(std::uint64_t random_state) noexcept;

  std::uint64_t next_u64() noexcept {
    if (next_word_ == block_.size()) refill();
    return block_[next_word_++];
  }

 private:
  static constexpr std::size_t blocks_per_refill = 8;
  void refill() noexcept;

  std::array<std::uint32_t, 16> state_;                     // counter: the next block after block_
  std::array<std::uint64_t, 8 * blocks_per_refill> block_;  // the next blocks as draws
  std::size_t next_word_;
  Refill refill_;
};

// A double in [0, 1): the top 53 bits of one draw.
inline double next_double(ChaCha20& rng) noexcept {
  return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

// A value in [0, n), n >= 1, by Lemire's multiply-and-reject method.
inline std::uint64_t uniform(ChaCha20& rng, std::uint64_t n) noexcept {
  Product128 m = multiply_128(rng.next_u64(), n);
  if (m.low < n) {
    const std::uint64_t threshold = (0 - n) % n;
    while (m.low < threshold) m = multiply_128(rng.next_u64(), n);
  }
  return m.high;
}

// The Poisson distribution of path lengths. Built once from its mean, which
// must be finite and > 0 (`Poisson::valid_mean`); each draw returns a double
// holding a whole number.
class Poisson {
 public:
  static bool valid_mean(double mean) noexcept;
  explicit Poisson(double mean) noexcept;
  double operator()(ChaCha20& rng) const noexcept;

 private:
  double mean_;
  // Multiplication method (mean < 10).
  double limit_;
  // Transformed rejection (mean >= 10).
  double loglam_, a_, b_, invalpha_, vr_, log_invalpha_;
};

// The number of edges of a path from a Poisson draw: the draw plus one,
// saturated at 2^64 - 1, then capped by `max_path_len`. The draw is compared
// as a double first: casting a double of 2^64 or more is undefined.
inline std::uint64_t path_length(double draw, std::uint64_t max_path_len) noexcept {
  const double edges = draw + 1.0;
  const std::uint64_t whole = edges >= 0x1.0p64 ? UINT64_MAX : static_cast<std::uint64_t>(edges);
  return whole < max_path_len ? whole : max_path_len;
}

}  // namespace lorvane
