#include "io/ntriples_plain.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "platform.hpp"

namespace lorvane::io {
namespace {

// The bytes an IRI may not hold as they are: the controls and space, and
// " < > \ ^ ` { | }. Its end '>' is one of them.
bool special(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || std::strchr("\"<>\\^`{|}", c) != nullptr;
}

std::size_t next_special_plain(std::string_view s, std::size_t at) noexcept {
  while (at < s.size() && !special(s[at])) ++at;
  return at;
}

#if defined(LORVANE_AVX2)
// Nonzero where a byte of `v` is special: looked up by its high and its low
// half. A bit per high half that holds special bytes (0 and 1: all of them),
// set in the low halves' entries of that row's special bytes.
LORVANE_TARGET_AVX2 inline __m256i special_bytes(__m256i v) noexcept {
  const __m256i high_table = _mm256_setr_epi8(1, 1, 2, 4, 0, 8, 16, 32, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              1, 1, 2, 4, 0, 8, 16, 32, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i low_table = _mm256_setr_epi8(
      1 | 2 | 16, 1, 1 | 2, 1, 1, 1, 1, 1, 1, 1, 1, 1 | 32, 1 | 4 | 8 | 32, 1 | 32, 1 | 4 | 8, 1,  //
      1 | 2 | 16, 1, 1 | 2, 1, 1, 1, 1, 1, 1, 1, 1, 1 | 32, 1 | 4 | 8 | 32, 1 | 32, 1 | 4 | 8, 1);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i high = _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  const __m256i low = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble));
  return _mm256_and_si256(high, low);
}

// A bit for each of the 32 bytes at `p` that is special.
LORVANE_TARGET_AVX2 inline std::uint32_t mask32(const char* p) noexcept {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<std::uint32_t>(
      ~_mm256_movemask_epi8(_mm256_cmpeq_epi8(special_bytes(v), _mm256_setzero_si256())));
}

// The first special byte at or after `at`, or s.size(), looked for 64
// bytes at a time: most IRIs end in the first 64. Reads only inside `s`:
// its last block, if shorter than 64 bytes, is read as the last 64 bytes of
// `s`, the ones before `at` masked off.
LORVANE_TARGET_AVX2 std::size_t next_special_avx2(std::string_view s, std::size_t at) noexcept {
  if (s.size() < 64) return next_special_plain(s, at);
  while (at < s.size()) {
    const std::size_t from = at + 64 <= s.size() ? at : s.size() - 64;
    std::uint64_t mask = std::uint64_t{mask32(s.data() + from)} | std::uint64_t{mask32(s.data() + from + 32)}
                                                                      << 32;
    mask &= ~std::uint64_t{0} << (at - from);
    if (mask) return from + static_cast<std::size_t>(std::countr_zero(mask));
    at = from + 64;
  }
  return s.size();
}
#endif

std::size_t next_special(std::string_view s, std::size_t at) noexcept {
#if defined(LORVANE_AVX2)
  if (cpu_has_avx2()) return next_special_avx2(s, at);
#endif
  return next_special_plain(s, at);
}

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An absolute IRI: a scheme (a letter, then letters, digits, + - .), then ':'.
bool absolute(std::string_view iri) noexcept {
  if (iri.starts_with("http:") || iri.starts_with("https:")) return true;  // most IRIs, at once
  if (iri.empty() || !is_alpha(iri[0])) return false;
  for (std::size_t i = 1; i < iri.size(); ++i) {
    const char c = iri[i];
    if (c == ':') return true;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Copies an IRI's bytes to `to`: away from the text's end (`room`: 128
// bytes readable after `from`, and writable after `to`), in whole blocks
// whose bytes past it are written over next; most IRIs take one fixed copy.
void copy_iri(char* to, std::string_view iri, bool room) noexcept {
  if (!room) {
    std::memcpy(to, iri.data(), iri.size());
  } else if (iri.size() <= 64) {
    std::memcpy(to, iri.data(), 64);
  } else {
    for (std::size_t k = 0; k < iri.size(); k += 64) std::memcpy(to + k, iri.data() + k, 64);
  }
}

}  // namespace

std::size_t plain_triples(std::string_view text, char* out, std::size_t& written, std::uint64_t& lines) {
  std::size_t line = 0;
  for (;;) {
    // The IRIs' texts, between their '<' and '>', each followed by a space.
    std::string_view iris[3];
    std::size_t at = line;
    for (std::string_view& iri : iris) {
      if (at + 3 > text.size() || text[at] != '<') return line;
      const std::size_t end = next_special(text, at + 1);
      if (end + 2 >= text.size() || text[end] != '>' || text[end + 1] != ' ') return line;
      iri = text.substr(at + 1, end - at - 1);
      if (!absolute(iri)) return line;
      at = end + 2;
    }
    if (at + 1 >= text.size() || text[at] != '.' || text[at + 1] != '\n') return line;
    char* to = out + written;
    const bool room = at + 128 <= text.size();
    for (int i = 0; i < 3; ++i) {
      copy_iri(to, iris[i], room);
      to += iris[i].size();
      *to++ = i < 2 ? '\t' : '\n';
    }
    written = static_cast<std::size_t>(to - out);
    ++lines;
    line = at + 2;
  }
}

bool plain_triple(std::string_view line, std::string& out) {
  // The IRIs' texts, between their '<' and '>'.
  std::string_view iris[3];
  std::size_t at = 0;
  for (std::string_view& iri : iris) {
    if (at >= line.size() || line[at] != '<') return false;
    const std::size_t end = next_special(line, at + 1);
    if (end == line.size() || line[end] != '>') return false;
    iri = line.substr(at + 1, end - at - 1);
    if (!absolute(iri)) return false;
    if (end + 1 >= line.size() || line[end + 1] != ' ') return false;
    at = end + 2;
  }
  if (line.size() != at + 1 || line[at] != '.') return false;
  for (int i = 0; i < 3; ++i) {
    out.append(iris[i]);
    out.push_back(i < 2 ? '\t' : '\n');
  }
  return true;
}

}  // namespace lorvane::io
