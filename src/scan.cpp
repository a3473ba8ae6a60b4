#include "scan.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace lorvane {

std::uint64_t hash_blocks(const char* p, std::size_t n) noexcept {
  using namespace scan_detail;
  std::uint64_t seed = k0 ^ n;
  std::size_t i = 0;
  for (; n - i > 32; i += 32)
    seed = mix(load8(p + i) ^ k1, load8(p + i + 8) ^ seed) ^
           mix(load8(p + i + 16) ^ k2, load8(p + i + 24) ^ seed);
  // The rest, as the first (n <= 32) or the last 32 bytes read in two
  // 16-byte halves, which overlap what was read before when they must.
  const char* const rest = i == 0 ? p : p + n - 32;
  const std::uint64_t h =
      mix(load8(rest) ^ k1, load8(rest + 8) ^ seed) ^ mix(load8(p + n - 16) ^ k2, load8(p + n - 8) ^ seed);
  return mix(h ^ k3, seed ^ k2);
}

bool same_blocks(const char* a, const char* b, std::size_t n) noexcept {
  using namespace scan_detail;
  for (std::size_t i = 0; n - i > 32; i += 32)
    if (!no_diff(block_diff(a + i, b + i))) return false;
  return no_diff(block_diff(a + n - 32, b + n - 32));
}

namespace {

// What a lead byte of 0x80 or more allows: the length of its sequence (0:
// none starts with it) and the range of the second byte, which rules out
// overlong forms, surrogates and code points above U+10FFFF; the other
// continuation bytes are 0x80..0xBF.
struct Utf8Lead {
  std::size_t length;
  unsigned char low, high;
};

constexpr Utf8Lead utf8_lead(unsigned char lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF)
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  if (lead >= 0xF0 && lead <= 0xF4)
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0, 0};
}

// Whether byte c may stand at position k >= 1 of a sequence under `rule`.
constexpr bool continues(const Utf8Lead& rule, std::size_t k, unsigned char c) noexcept {
  return c >= (k == 1 ? rule.low : 0x80) && c <= (k == 1 ? rule.high : 0xBF);
}

constexpr const char* unexpected_end = "unexpected end of data";

Error utf8_error(std::string_view text, std::size_t offset, std::size_t length, const char* reason) {
  Error error;
  error.kind = ErrorKind::invalid_utf8;
  error.offset = offset;
  error.length = length;
  error.reason = reason;
  std::memcpy(error.bytes, text.data() + offset, length);
  error.line = 1;
  for (const char* p = text.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + offset - p))); ++p)
    ++error.line;
  return error;
}

constexpr std::uint64_t high_bits = 0x8080808080808080ull;

// How many line feeds the 8 ASCII bytes of `word` hold: a byte that is zero
// after the XOR is the only kind whose top bit stays clear below.
std::uint64_t line_feeds_in(std::uint64_t word) noexcept {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full, lf = 0x0A0A0A0A0A0A0A0Aull;
  const std::uint64_t x = word ^ lf;
  const std::uint64_t zero_bytes = (~(((x & low7) + low7) | x) & high_bits) >> 7;  // 1 per zero byte
  return zero_bytes * 0x0101010101010101ull >> 56;
}

// Blocks of 64 ASCII bytes, the usual content, are checked whole and their
// line feeds counted per byte lane: a lane gains at most 4 a block, so the
// lanes are summed at least every 63 blocks, before one can pass 255.
constexpr int blocks_per_sum = 63;

#if defined(LORVANE_SSE2)
using Lanes = __m128i;

// Whether the 64 bytes at p are ASCII; if they are, adds their line feeds
// to `lanes`.
bool ascii_block(const unsigned char* p, Lanes& lanes) noexcept {
  const auto* v = reinterpret_cast<const __m128i*>(p);
  const __m128i v0 = _mm_loadu_si128(v), v1 = _mm_loadu_si128(v + 1), v2 = _mm_loadu_si128(v + 2),
                v3 = _mm_loadu_si128(v + 3);
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3))) != 0) return false;
  const __m128i lf = _mm_set1_epi8('\n');
  // A match is -1 in its lane.
  const __m128i matches = _mm_add_epi8(_mm_add_epi8(_mm_cmpeq_epi8(v0, lf), _mm_cmpeq_epi8(v1, lf)),
                                       _mm_add_epi8(_mm_cmpeq_epi8(v2, lf), _mm_cmpeq_epi8(v3, lf)));
  lanes = _mm_sub_epi8(lanes, matches);
  return true;
}

std::uint64_t lane_sum(Lanes lanes) noexcept {
  const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#else
// Without vectors: the lanes are the 8 words' counts, summed as they come.
using Lanes = std::uint64_t;

bool ascii_block(const unsigned char* p, Lanes& lanes) noexcept {
  std::uint64_t words[8], any = 0;
  std::memcpy(words, p, 64);
  for (const std::uint64_t word : words) any |= word;
  if (any & high_bits) return false;
  for (const std::uint64_t word : words) lanes += line_feeds_in(word);
  return true;
}

std::uint64_t lane_sum(Lanes lanes) noexcept { return lanes; }
#endif

// Checks the whole 64-byte blocks of ASCII from s[i] on and adds their line
// feeds to `line_feeds`; returns where the first block that is not ASCII
// begins, or where fewer than 64 bytes are left. A function of its own, so
// that the code around it does not move its loop, the hot one.
[[gnu::noinline]] std::size_t skip_ascii_blocks(const unsigned char* s, std::size_t i, std::size_t n,
                                                std::uint64_t& line_feeds) noexcept {
  Lanes lanes{};
  int blocks = 0;
  std::uint64_t count = 0;
  for (; n - i >= 64 && ascii_block(s + i, lanes); i += 64) {
    if (++blocks == blocks_per_sum) {
      count += lane_sum(lanes);
      lanes = Lanes{};
      blocks = 0;
    }
  }
  line_feeds += count + lane_sum(lanes);
  return i;
}

#if defined(LORVANE_AVX2)
// The UTF-8 rule checked 32 bytes at a time by table lookups (the method of
// Keiser and Lemire): each byte is judged with the one before it by three
// 16-entry tables, indexed by the first byte's high and low half and the
// second byte's high half, whose entries are sets of the faults that such a
// pair may show; a fault is one found in all three. Where a third or fourth
// byte of a sequence is due, a continuation byte is right and anything else
// wrong.
namespace utf8_fault {
constexpr std::uint8_t too_short = 1 << 0;  // a lead byte not followed by a continuation
constexpr std::uint8_t too_long = 1 << 1;   // a continuation after an ASCII byte
constexpr std::uint8_t overlong_3 = 1 << 2;
constexpr std::uint8_t too_large = 1 << 3;  // above U+10FFFF
constexpr std::uint8_t surrogate = 1 << 4;
constexpr std::uint8_t overlong_2 = 1 << 5;
constexpr std::uint8_t too_large_1000 = 1 << 6;
constexpr std::uint8_t overlong_4 = 1 << 6;
constexpr std::uint8_t two_continuations = 1 << 7;
constexpr std::uint8_t any_second_byte = too_short | too_long | two_continuations;
}  // namespace utf8_fault

using Table16 = std::array<std::uint8_t, 16>;

// clang-format off
constexpr Table16 first_high_table() {
  using namespace utf8_fault;
  return {too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long,  // 0xxx: ASCII
          two_continuations, two_continuations, two_continuations, two_continuations,     // 10xx
          too_short | overlong_2,                                                          // 1100
          too_short,                                                                       // 1101
          too_short | overlong_3 | surrogate,                                              // 1110
          too_short | too_large | too_large_1000 | overlong_4};                            // 1111
}

constexpr Table16 first_low_table() {
  using namespace utf8_fault;
  constexpr std::uint8_t c = any_second_byte, large = too_large | too_large_1000;
  return {c | overlong_3 | overlong_2 | overlong_4,  // 0000
          c | overlong_2,                            // 0001
          c, c,                                      // 001x
          c | too_large,                             // 0100
          c | large, c | large, c | large,           // 0101, 011x
          c | large, c | large, c | large, c | large, c | large,  // 1000 to 1100
          c | large | surrogate,                     // 1101
          c | large, c | large};                     // 111x
}

constexpr Table16 second_high_table() {
  using namespace utf8_fault;
  constexpr std::uint8_t cont = too_long | overlong_2 | two_continuations;
  return {too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,  // 0xxx: ASCII
          cont | overlong_3 | too_large_1000 | overlong_4,                                        // 1000
          cont | overlong_3 | too_large,                                                          // 1001
          cont | surrogate | too_large, cont | surrogate | too_large,                             // 101x
          too_short, too_short, too_short, too_short};                                            // 11xx
}
// clang-format on

LORVANE_TARGET_AVX2 inline __m256i table_lookup(const Table16& table, __m256i index) noexcept {
  const __m256i both_lanes =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
  return _mm256_shuffle_epi8(both_lanes, index);
}

// The bytes `n` places before each of `input`'s, the first ones from the end
// of `previous`.
template <int n>
LORVANE_TARGET_AVX2 inline __m256i bytes_before(__m256i input, __m256i previous) noexcept {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - n);
}

LORVANE_TARGET_AVX2 inline __m256i high_halves(__m256i v) noexcept {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// Nonzero where the 32 bytes `input`, after `previous`, break the rule.
LORVANE_TARGET_AVX2 inline __m256i utf8_faults(__m256i input, __m256i previous) noexcept {
  static constexpr Table16 first_high = first_high_table(), first_low = first_low_table(),
                           second_high = second_high_table();
  const __m256i before1 = bytes_before<1>(input, previous);
  const __m256i pair_faults = _mm256_and_si256(
      _mm256_and_si256(table_lookup(first_high, high_halves(before1)),
                       table_lookup(first_low, _mm256_and_si256(before1, _mm256_set1_epi8(0x0F)))),
      table_lookup(second_high, high_halves(input)));
  // 0x80 and up where a third byte (two after a lead of 0xE0 and up) or a
  // fourth (three after one of 0xF0 and up) is due.
  const __m256i third = _mm256_subs_epu8(bytes_before<2>(input, previous), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(bytes_before<3>(input, previous), _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i due =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(due, pair_faults);
}

// Nonzero if `block` ends inside a sequence: a lead byte among its last
// three with more bytes due than follow it.
LORVANE_TARGET_AVX2 inline __m256i cut_at_end(__m256i block) noexcept {
  const __m256i highest = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      -1, -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(block, highest);
}

// Checks whole 32-byte blocks of s[0, n), where s[0] begins a character,
// and adds their line feeds to `line_feeds`. Returns how many bytes are
// sound: up to the start of a character that the last block cuts, if it
// does; 0 if they break the rule somewhere (or n < 32).
LORVANE_TARGET_AVX2 std::size_t check_utf8_blocks_avx2(const unsigned char* s, std::size_t n,
                                                       std::uint64_t& line_feeds) noexcept {
  const __m256i lf = _mm256_set1_epi8('\n');
  __m256i previous = _mm256_setzero_si256(), faults = _mm256_setzero_si256();
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    count += std::popcount(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(input, lf))));
    // ASCII can only be wrong where a sequence before it was cut short.
    faults = _mm256_or_si256(
        faults, _mm256_movemask_epi8(input) == 0 ? cut_at_end(previous) : utf8_faults(input, previous));
    previous = input;
  }
  if (i == 0 || !_mm256_testz_si256(faults, faults)) return 0;
  // A character cut at the end is left to the next look; its bytes hold no
  // line feed.
  if (s[i - 1] >= 0xC0) i -= 1;
  else if (s[i - 2] >= 0xE0) i -= 2;
  else if (s[i - 3] >= 0xF0) i -= 3;
  line_feeds += count;
  return i;
}
#endif

}  // namespace

Error check_utf8(std::string_view text) {
  std::uint64_t line_feeds;
  return check_utf8(text, line_feeds);
}

Error check_utf8(std::string_view text, std::uint64_t& line_feeds) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint64_t count = 0;
  [[maybe_unused]] std::size_t bytewise_end = 0;  // a fault lies before this: looked at byte by byte
  while (i < n) {
    i = skip_ascii_blocks(s, i, n, count);
    if (i == n) break;
#if defined(LORVANE_AVX2)
    // Other characters, a span of blocks at a time; a span that breaks the
    // rule is looked at again byte by byte, for the fault's place and kind.
    if (i >= bytewise_end && n - i >= 32 && cpu_has_avx2()) {
      constexpr std::size_t span = 4096;
      const std::size_t bytes = std::min(n - i, span);
      if (const std::size_t sound = check_utf8_blocks_avx2(s + i, bytes, count)) {
        i += sound;
        continue;
      }
      bytewise_end = i + bytes;
    }
#endif
    // Near other characters, ASCII 8 bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & high_bits) == 0) {
        count += line_feeds_in(word);
        i += 8;
        continue;
      }
    }
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      count += lead == '\n';
      ++i;
      continue;
    }
    const Utf8Lead rule = utf8_lead(lead);
    if (rule.length == 0) return utf8_error(text, i, 1, "invalid start byte");
    for (std::size_t k = 1; k < rule.length; ++k) {
      if (i + k >= n) return utf8_error(text, i, n - i, unexpected_end);
      if (!continues(rule, k, s[i + k])) return utf8_error(text, i, k, "invalid continuation byte");
    }
    i += rule.length;
  }
  line_feeds = count;
  return {};
}

bool ends_inside_a_character(const Error& error, std::size_t size) noexcept {
  return error.kind == ErrorKind::invalid_utf8 && error.offset + error.length == size &&
         std::string_view{error.reason} == unexpected_end;
}

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  const Utf8Lead rule = utf8_lead(lead);
  if (rule.length == 0 || rule.length > s.size() - i) return 0;
  char32_t value = lead & (0x7F >> rule.length);
  for (std::size_t k = 1; k < rule.length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!continues(rule, k, c)) return 0;
    value = value << 6 | (c & 0x3F);
  }
  cp = value;
  return rule.length;
}

}  // namespace lorvane
