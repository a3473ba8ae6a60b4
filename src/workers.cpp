#include "workers.hpp"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace lorvane {
namespace {

// Room for a new thread's first allocations: its share of the C++ runtime's
// per-thread state, and the allocator's heap that may grow for it (by at
// least 1 MiB when it maps memory of its own).
constexpr std::size_t spare_bytes = std::size_t{4} << 20;

// Throws and catches one exception, so that the C++ runtime has made what
// an exception needs on this thread.
[[gnu::noinline]] void throw_one() noexcept {
  try {
    throw std::bad_alloc{};
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

// The room is address space, mapped without access so that it costs no
// memory: under a limit on address space (ulimit -v), that is what runs out.
ThreadStart::ThreadStart() noexcept {
#if !defined(_WIN32)
  void* const room =
      mmap(nullptr, spare_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  room_ = room != MAP_FAILED;
  if (room_) spare_ = room;
#else
  room_ = true;  // nothing set aside
#endif
}

ThreadStart::~ThreadStart() {
#if !defined(_WIN32)
  if (spare_) munmap(spare_, spare_bytes);
#endif
}

void ThreadStart::ready() noexcept {
  std::unique_lock lock{mutex_};
  changed_.wait(lock, [this] { return step_ == 1; });
  throw_one();
  step_ = 2;
  changed_.notify_one();  // under the lock: the caller may drop this object once it has it back
}

void ThreadStart::started() noexcept {
#if !defined(_WIN32)
  if (spare_) munmap(spare_, spare_bytes);
#endif
  spare_ = nullptr;
  std::unique_lock lock{mutex_};
  step_ = 1;
  changed_.notify_one();
  changed_.wait(lock, [this] { return step_ == 2; });
}

}  // namespace lorvane
