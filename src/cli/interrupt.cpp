#include "cli/interrupt.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>

#include "cli/commands.hpp"

namespace lorvane::cli {
namespace {

// Lock-free atomics, so the handler may touch them.
std::atomic<bool> deferring{false};
std::atomic<bool> stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int) {
  if (!deferring.load()) ::_exit(exit_interrupted);
  stop.store(true);
}

}  // namespace

void catch_interrupts() noexcept {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR and sees the flag
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void defer_interrupts() noexcept { deferring.store(true); }

void exit_on_interrupts() noexcept {
  deferring.store(false);
  if (stop.load()) ::_exit(exit_interrupted);  // a signal before the store
}

bool interrupted() noexcept { return stop.load(std::memory_order_relaxed); }

StopCheck interrupt_check() noexcept {
  return {.stop = [](void*) { return interrupted(); }};
}

}  // namespace lorvane::cli
