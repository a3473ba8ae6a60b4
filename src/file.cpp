#include "file.hpp"

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lorvane {
namespace {

Error os_error(int number) {
  Error error;
  error.kind = ErrorKind::os;
  error.os_errno = number;
  return error;
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only arrays that span huge pages gain; madvise wants page-aligned ranges.
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20, page = 4096;
  if (bytes < 2 * huge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint: failure is harmless
#else
  (void)data;
  (void)bytes;
#endif
}

Error open_file(const std::string& path, File& file, std::uint64_t& size) {
  if (path.find('\0') != std::string::npos) return Error{ErrorKind::nul_in_path};
  errno = 0;
  file.reset(std::fopen(path.c_str(), "rb"));
  if (!file) return os_error(errno ? errno : ENOENT);
  struct stat info;
  if (fstat(fileno(file.get()), &info) != 0) return os_error(errno);
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
  size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  return {};
}

namespace {

Error utf8_error(std::string_view text, std::size_t offset, std::size_t length,
                 const char* reason) {
  Error error;
  error.kind = ErrorKind::invalid_utf8;
  error.offset = offset;
  error.length = length;
  error.reason = reason;
  std::memcpy(error.bytes, text.data() + offset, length);
  error.line = 1;
  for (const char* p = text.data(); (p = static_cast<const char*>(
                                         std::memchr(p, '\n', text.data() + offset - p)));
       ++p)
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

#if defined(__SSE2__)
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
  while (i < n) {
    if (i + 64 <= n) {
      Lanes lanes{};
      int blocks = 0;
      for (; i + 64 <= n && ascii_block(s + i, lanes); i += 64) {
        if (++blocks == blocks_per_sum) {
          count += lane_sum(lanes);
          lanes = Lanes{};
          blocks = 0;
        }
      }
      if (blocks > 0) count += lane_sum(lanes);
    }
    if (i == n) break;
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
    // The allowed range of the second byte, and the sequence length, by lead
    // byte; the other continuation bytes are 0x80..0xBF.
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return utf8_error(text, i, 1, "invalid start byte");
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) return utf8_error(text, i, n - i, "unexpected end of data");
      const unsigned char c = s[i + k];
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
        return utf8_error(text, i, k, "invalid continuation byte");
    }
    i += length;
  }
  line_feeds = count;
  return {};
}

}  // namespace lorvane
