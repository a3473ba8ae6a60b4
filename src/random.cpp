#include "random.hpp"

#include <cmath>
#include <utility>

namespace lorvane {
namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

constexpr void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b];
  x[d] ^= x[a];
  x[d] = rotl(x[d], 16);
  x[c] += x[d];
  x[b] ^= x[c];
  x[b] = rotl(x[b], 12);
  x[a] += x[b];
  x[d] ^= x[a];
  x[d] = rotl(x[d], 8);
  x[c] += x[d];
  x[b] ^= x[c];
  x[b] = rotl(x[b], 7);
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

void chacha20_block(const std::array<std::uint32_t, 16>& input,
                    std::array<std::uint32_t, 16>& output) noexcept {
  output = input;
  for (int round = 0; round < 10; ++round) {
    quarter_round(output, 0, 4, 8, 12);
    quarter_round(output, 1, 5, 9, 13);
    quarter_round(output, 2, 6, 10, 14);
    quarter_round(output, 3, 7, 11, 15);
    quarter_round(output, 0, 5, 10, 15);
    quarter_round(output, 1, 6, 11, 12);
    quarter_round(output, 2, 7, 8, 13);
    quarter_round(output, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) output[i] += input[i];
}

ChaCha20::ChaCha20(const std::array<std::uint8_t, 32>& key, Refill refill) noexcept
    : state_{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574},
      block_{},
      next_word_{block_.size()},
      refill_{refill} {
  for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = load_le32(key.data() + 4 * i);
  // Words 12-15 (counter and nonce) start at zero.
}

std::array<std::uint8_t, 32> ChaCha20::seed_from(std::uint64_t random_state) noexcept {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(random_state >> (56 - 8 * i));
  return seed;
}

namespace {

// Each chacha20_blocks_* below writes the blocks counter, counter + 1, ...
// of `state`'s key as draws: `blocks` blocks of 8 draws at `out`. Output
// words are little-endian bytes, and so is each draw: draw i of a block is
// word 2i in its low half and word 2i + 1 in its high half.

// One block at a time.
void chacha20_blocks_scalar(const std::array<std::uint32_t, 16>& state, std::uint64_t counter,
                            std::size_t blocks, std::uint64_t* out) noexcept {
  std::array<std::uint32_t, 16> input = state, words;
  for (std::size_t l = 0; l < blocks; ++l) {
    input[12] = static_cast<std::uint32_t>(counter + l);
    input[13] = static_cast<std::uint32_t>((counter + l) >> 32);
    chacha20_block(input, words);
    for (std::size_t i = 0; i < 8; ++i)
      out[8 * l + i] = std::uint64_t{words[2 * i]} | std::uint64_t{words[2 * i + 1]} << 32;
  }
}

#if defined(LORVANE_VECTOR_LANES)
// Several blocks at once: lane l of every vector belongs to block counter + l.
using U32x4 = std::uint32_t __attribute__((vector_size(16)));

template <int n, class Lanes>
[[gnu::always_inline]] inline void rotl_lanes(Lanes& v) noexcept {
  v = (v << n) | (v >> (32 - n));
}

template <class Lanes>
[[gnu::always_inline]] inline void quarter_lanes(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept {
  a += b;
  d ^= a;
  rotl_lanes<16>(d);
  c += d;
  b ^= c;
  rotl_lanes<12>(b);
  a += b;
  d ^= a;
  rotl_lanes<8>(d);
  c += d;
  b ^= c;
  rotl_lanes<7>(b);
}

// Words 12-13 of the blocks counter, counter + 1, ...: lane l holds block
// counter + l's.
template <class Lanes, std::size_t... l>
[[gnu::always_inline]] inline void set_counters(Lanes* input, std::uint64_t counter,
                                                std::index_sequence<l...>) noexcept {
  input[12] = Lanes{static_cast<std::uint32_t>(counter + l)...};
  input[13] = Lanes{static_cast<std::uint32_t>((counter + l) >> 32)...};
}

// As many blocks as `Lanes` has lanes.
template <class Lanes>
[[gnu::always_inline]] inline void chacha20_lanes(const std::array<std::uint32_t, 16>& state,
                                                  std::uint64_t counter, std::uint64_t* out) noexcept {
  constexpr std::size_t lanes = sizeof(Lanes) / sizeof(std::uint32_t);
  Lanes input[16], x[16];
  for (std::size_t w = 0; w < 16; ++w) input[w] = Lanes{} + state[w];
  set_counters(input, counter, std::make_index_sequence<lanes>{});
  for (std::size_t w = 0; w < 16; ++w) x[w] = input[w];
  for (int round = 0; round < 10; ++round) {
    quarter_lanes(x[0], x[4], x[8], x[12]);
    quarter_lanes(x[1], x[5], x[9], x[13]);
    quarter_lanes(x[2], x[6], x[10], x[14]);
    quarter_lanes(x[3], x[7], x[11], x[15]);
    quarter_lanes(x[0], x[5], x[10], x[15]);
    quarter_lanes(x[1], x[6], x[11], x[12]);
    quarter_lanes(x[2], x[7], x[8], x[13]);
    quarter_lanes(x[3], x[4], x[9], x[14]);
  }
  for (std::size_t w = 0; w < 16; ++w) x[w] += input[w];
  for (std::size_t l = 0; l < lanes; ++l)
    for (std::size_t i = 0; i < 8; ++i)
      out[8 * l + i] = std::uint64_t{x[2 * i][l]} | std::uint64_t{x[2 * i + 1][l]} << 32;
}

// 4 blocks at a time in 16-byte vectors.
void chacha20_blocks_lanes4(const std::array<std::uint32_t, 16>& state, std::uint64_t counter,
                            std::size_t blocks, std::uint64_t* out) noexcept {
  for (std::size_t l = 0; l < blocks; l += 4) chacha20_lanes<U32x4>(state, counter + l, out + 8 * l);
}
#endif

#if defined(LORVANE_AVX2)
using U32x8 = std::uint32_t __attribute__((vector_size(32)));
using U8x32 = std::uint8_t __attribute__((vector_size(32)));

// A rotation by whole bytes is one byte shuffle within each 32-bit lane.
template <int n, std::size_t... i>
[[gnu::always_inline]] inline void rotl_lane_bytes(U32x8& v, std::index_sequence<i...>) noexcept {
  auto bytes = reinterpret_cast<U8x32>(v);
  shuffle_lanes<((i & ~3u) | ((i - n / 8) & 3u))...>(bytes);
  v = reinterpret_cast<U32x8>(bytes);
}
template <>
[[gnu::always_inline]] inline void rotl_lanes<16, U32x8>(U32x8& v) noexcept {
  rotl_lane_bytes<16>(v, std::make_index_sequence<32>{});
}
template <>
[[gnu::always_inline]] inline void rotl_lanes<8, U32x8>(U32x8& v) noexcept {
  rotl_lane_bytes<8>(v, std::make_index_sequence<32>{});
}

// 8 blocks at a time in AVX2 registers.
LORVANE_TARGET_AVX2 void chacha20_blocks_avx2(const std::array<std::uint32_t, 16>& state,
                                              std::uint64_t counter, std::size_t blocks,
                                              std::uint64_t* out) noexcept {
  for (std::size_t l = 0; l < blocks; l += 8) chacha20_lanes<U32x8>(state, counter + l, out + 8 * l);
}
#endif

}  // namespace

std::vector<Refill> available_refills() {
  std::vector<Refill> refills;
#if defined(LORVANE_AVX2)
  if (cpu_has_avx2()) refills.push_back(Refill::avx2);
#endif
#if defined(LORVANE_VECTOR_LANES)
  refills.push_back(Refill::lanes4);
#endif
  refills.push_back(Refill::scalar);
  return refills;
}

Refill best_refill() noexcept {
#if defined(LORVANE_AVX2)
  if (cpu_has_avx2()) return Refill::avx2;
#endif
#if defined(LORVANE_VECTOR_LANES)
  return Refill::lanes4;
#else
  return Refill::scalar;
#endif
}

// The next blocks_per_refill blocks, computed as refill_ says.
void ChaCha20::refill() noexcept {
  static_assert(blocks_per_refill % 8 == 0);
  const std::uint64_t counter = std::uint64_t{state_[13]} << 32 | state_[12];
  switch (refill_) {
#if defined(LORVANE_AVX2)
    case Refill::avx2: chacha20_blocks_avx2(state_, counter, blocks_per_refill, block_.data()); break;
#endif
#if defined(LORVANE_VECTOR_LANES)
    case Refill::lanes4: chacha20_blocks_lanes4(state_, counter, blocks_per_refill, block_.data()); break;
#endif
    default: chacha20_blocks_scalar(state_, counter, blocks_per_refill, block_.data()); break;
  }
  const std::uint64_t next = counter + blocks_per_refill;
  state_[12] = static_cast<std::uint32_t>(next);
  state_[13] = static_cast<std::uint32_t>(next >> 32);
  next_word_ = 0;
}

namespace {

// lgamma without writing the global sign that std::lgamma sets, so that
// threads drawing at once do not race; the value is the same.
double log_gamma(double x) noexcept {
#if defined(__GLIBC__) || defined(__APPLE__)
  int sign;
  return ::lgamma_r(x, &sign);
#else
  return std::lgamma(x);
#endif
}

}  // namespace

bool Poisson::valid_mean(double mean) noexcept { return std::isfinite(mean) && mean > 0.0; }

Poisson::Poisson(double mean) noexcept : mean_{mean} {
  limit_ = std::exp(-mean);
  const double slam = std::sqrt(mean);
  loglam_ = std::log(mean);
  b_ = 0.931 + 2.53 * slam;
  a_ = -0.059 + 0.02483 * b_;
  invalpha_ = 1.1239 + 1.1328 / (b_ - 3.4);
  vr_ = 0.9277 - 3.6224 / (b_ - 2.0);
  log_invalpha_ = std::log(invalpha_);
}

double Poisson::operator()(ChaCha20& rng) const noexcept {
  if (mean_ < 10.0) {
    double k = 0.0;
    double prod = 1.0;
    for (;;) {
      prod *= next_double(rng);
      if (!(prod > limit_)) return k;
      k += 1.0;
    }
  }
  // PTRS (Hormann 1993). k stays a double: the mean may be as large as the
  // largest double, far beyond any integer type.
  for (;;) {
    const double u = next_double(rng) - 0.5;
    const double v = next_double(rng);
    const double us = 0.5 - std::fabs(u);
    const double k = std::floor((2.0 * a_ / us + b_) * u + mean_ + 0.43);
    if (us >= 0.07 && v <= vr_) return k;
    if (k < 0.0 || (us < 0.013 && v > us)) continue;
    if (std::log(v) + log_invalpha_ - std::log(a_ / (us * us) + b_) <=
        -mean_ + k * loglam_ - log_gamma(k + 1.0))
      return k;
  }
}

}  // namespace lorvane
