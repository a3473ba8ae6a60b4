#include "file.hpp"

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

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

// Whether the `words` 8-byte words at p are all ASCII.
bool all_ascii(const unsigned char* p, std::size_t words = 1) noexcept {
  std::uint64_t any = 0;
  for (std::size_t k = 0; k < words; ++k) {
    std::uint64_t word;
    std::memcpy(&word, p + 8 * k, 8);
    any |= word;
  }
  return (any & 0x8080808080808080ull) == 0;
}

}  // namespace

Error check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Long ASCII runs, the usual content, 32 bytes at a time.
    while (i + 32 <= n && all_ascii(s + i, 4)) i += 32;
    if (i == n) break;
    if (i + 8 <= n && all_ascii(s + i)) {
      i += 8;
      continue;
    }
    const unsigned char lead = s[i];
    if (lead < 0x80) {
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
  return {};
}

}  // namespace lorvane
