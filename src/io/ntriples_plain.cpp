#include "io/ntriples_plain.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "platform.hpp"
#include "scan.hpp"

namespace lorvane::io {
namespace {

// The bytes an IRI may not hold as they are: the controls and space, and
// " < > \ ^ ` { | }. Its end '>' is one of them.
bool special(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || std::strchr("\"<>\\^`{|}", c) != nullptr;
}

// Where an IRI whose text begins at a position ends: its first special
// byte, or the text's end; and whether the bytes before it are all ASCII
// (only an IRI that is not needs its UTF-8 checked).
struct IriEnd {
  std::size_t at;
  bool ascii;
};

IriEnd next_special_plain(std::string_view s, std::size_t at) noexcept {
  unsigned high = 0;
  while (at < s.size() && !special(s[at])) high |= static_cast<unsigned char>(s[at++]);
  return {at, high < 0x80};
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

// Bits of a 32-byte vector's bytes, in the low half of a word.
LORVANE_TARGET_AVX2 inline std::uint64_t byte_bits(__m256i v) noexcept {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(v))};
}

// The special and the non-ASCII bytes of a text, a bit each, made a window
// of 4 KiB at a time as the IRIs are looked at in order. An IRI's end is
// then found from bits already made, whatever its length, so that the
// search of one IRI hardly waits for the one before.
class SpecialIndex {
 public:
  explicit SpecialIndex(std::string_view text) noexcept : text_{text} {}

  IriEnd operator()(std::size_t at) noexcept {
    std::uint64_t high = 0;
    for (;;) {
      if (at >= text_.size()) return {text_.size(), high == 0};
      if (at / 64 + 1 >= end_) make(at / 64);
      const std::uint64_t specials = bits(specials_, at), highs = bits(highs_, at);
      if (specials) {
        const int end = std::countr_zero(specials);
        high |= highs & ((std::uint64_t{1} << end) - 1);
        return {std::min(at + static_cast<std::size_t>(end), text_.size()), high == 0};
      }
      high |= highs;
      at += 64;
    }
  }

 private:
  static constexpr std::size_t words = 64;

  // The 64 bits from position `at` on (its word and the next are made).
  std::uint64_t bits(const std::uint64_t* mask, std::size_t at) const noexcept {
    const std::size_t w = at / 64 - base_;
    const unsigned r = at % 64;
    return mask[w] >> r | (mask[w + 1] << 1) << (63 - r);
  }

  // The words from `first` on. Bytes past the text count as special, so a
  // search stops at its end.
  LORVANE_TARGET_AVX2 void make(std::size_t first) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    const std::size_t blocks = (text_.size() + 63) / 64;
    base_ = first;
    end_ = std::min(first + words + 1, blocks + 1);
    for (std::size_t w = first; w < end_; ++w) {
      alignas(32) char tail[64];
      const char* bytes = tail;
      if (64 * w + 64 <= text_.size()) {
        bytes = text_.data() + 64 * w;
      } else {
        std::memset(tail, 0, sizeof tail);
        if (w < blocks) std::memcpy(tail, text_.data() + 64 * w, text_.size() - 64 * w);
      }
      const __m256i first_half = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
      const __m256i second_half = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
      specials_[w - first] = ~(byte_bits(_mm256_cmpeq_epi8(special_bytes(first_half), zero)) |
                               byte_bits(_mm256_cmpeq_epi8(special_bytes(second_half), zero)) << 32);
      highs_[w - first] = byte_bits(first_half) | byte_bits(second_half) << 32;
    }
  }

  std::string_view text_;
  std::size_t base_ = 0, end_ = 0;  // the words made: [base_, end_)
  std::uint64_t specials_[words + 1], highs_[words + 1];
};
#endif

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An IRI whose scheme is not http or https: absolute if it has one (a
// letter, then letters, digits, + - .), then ':'.
bool other_scheme(std::string_view iri) noexcept {
  if (iri.empty() || !is_alpha(iri[0])) return false;
  for (std::size_t i = 1; i < iri.size(); ++i) {
    const char c = iri[i];
    if (c == ':') return true;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// An absolute IRI; most are http or https, known at once.
inline bool absolute(std::string_view iri) noexcept {
  return iri.starts_with("http:") || iri.starts_with("https:") || other_scheme(iri);
}

// Copies an IRI's bytes to `to`: away from the text's end (`room`: the
// text goes on at least 64 bytes past the IRI, and the output has as much
// room past `to`), in whole blocks whose bytes past the IRI are written
// over next; most IRIs take one fixed copy.
void copy_iri(char* to, std::string_view iri, bool room) noexcept {
  if (!room) {
    std::memcpy(to, iri.data(), iri.size());
  } else if (iri.size() <= 64) {
    std::memcpy(to, iri.data(), 64);
  } else {
    for (std::size_t k = 0; k < iri.size(); k += 64) std::memcpy(to + k, iri.data() + k, 64);
  }
}

// The run of plain lines at the start of `text`, `find(at)` giving the end
// of the IRI whose text begins at `at` (plain_triples).
template <class Find>
std::size_t plain_run(std::string_view text, char* out, std::size_t& written, std::uint64_t& lines,
                      Find find) {
  std::size_t line = 0;
  for (;;) {
    // The IRIs' texts, between their '<' and '>', each followed by a space.
    std::string_view iris[3];
    std::size_t at = line;
    for (std::string_view& iri : iris) {
      if (at + 3 > text.size() || text[at] != '<') return line;
      const IriEnd end = find(at + 1);
      if (end.at + 2 >= text.size() || text[end.at] != '>' || text[end.at + 1] != ' ') return line;
      iri = text.substr(at + 1, end.at - at - 1);
      if (!absolute(iri) || (!end.ascii && check_utf8(iri))) return line;
      at = end.at + 2;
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

}  // namespace

std::size_t plain_triples(std::string_view text, char* out, std::size_t& written, std::uint64_t& lines) {
#if defined(LORVANE_AVX2)
  if (cpu_has_avx2()) return plain_run(text, out, written, lines, SpecialIndex{text});
#endif
  return plain_run(text, out, written, lines,
                   [text](std::size_t at) { return next_special_plain(text, at); });
}

bool plain_triple(std::string_view line, std::string& out) {
  // The IRIs' texts, between their '<' and '>'.
  std::string_view iris[3];
  std::size_t at = 0;
  for (std::string_view& iri : iris) {
    if (at >= line.size() || line[at] != '<') return false;
    const std::size_t end = next_special_plain(line, at + 1).at;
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
