#include "platform.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lorvane {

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

}  // namespace lorvane
