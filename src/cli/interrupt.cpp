#include "cli/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace lorvane::cli {
namespace {

// What a signal does now (see the header).
enum Phase : int { exiting, deferring, finishing, holding };

// Lock-free atomics and fixed buffers: the handler reads them.
std::atomic<int> phase{exiting};
std::atomic<int> caught{0};          // the first signal's number
std::atomic<bool> ending{false};     // end_run has begun, on some thread
std::atomic<bool> line_open{false};  // a progress line waits for its line feed
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Temporary files to remove: a path is written before its flag is set and
// not changed while it is set.
constexpr int removal_slots = 4;
constexpr std::size_t path_room = 4096;
char removal_paths[removal_slots][path_room];
std::atomic<bool> removal_set[removal_slots];

// The message, in two buffers: the one published is never written to, the
// next message goes to the other one.
constexpr std::size_t message_room = 8192;
char messages[2][message_room];
std::size_t message_lengths[2];
std::atomic<int> message_shown{-1};  // -1: none

constexpr int handled[] = {SIGHUP, SIGINT, SIGTERM};

void write_fully(const char* bytes, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, bytes, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Removes the registered files, prints the message and exits. Only
// async-signal-safe calls: the handler runs it. A second signal, on another
// thread, waits for the first to exit.
[[noreturn]] void end_run(int signal) noexcept {
  if (ending.exchange(true))
    for (;;) ::pause();
  for (int slot = 0; slot < removal_slots; ++slot)
    if (removal_set[slot].load()) ::unlink(removal_paths[slot]);
  if (const int shown = message_shown.load(); shown >= 0 && message_lengths[shown] > 0) {
    if (line_open.load()) write_fully("\n", 1);
    write_fully(messages[shown], message_lengths[shown]);
  }
  ::_exit(128 + signal);
}

extern "C" void on_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  caught.compare_exchange_strong(none, signal);
  switch (phase.load()) {
    case exiting: ::_exit(128 + signal);
    case finishing: end_run(caught.load());
    default: break;  // the flag is raised
  }
  errno = saved_errno;
}

}  // namespace

void catch_interrupts() noexcept {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal : handled) sigaddset(&action.sa_mask, signal);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR and sees the flag
  for (const int signal : handled) {
    // A signal ignored from the start stays ignored (nohup, a background job).
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

void defer_interrupts() noexcept { phase.store(deferring); }

void exit_on_interrupts() noexcept {
  phase.store(exiting);
  if (const int signal = caught.load()) ::_exit(128 + signal);  // a signal before the store
}

void finish_on_interrupts() noexcept {
  const SignalsHeld held;  // end_run here must not meet the handler on this thread
  phase.store(finishing);
  if (const int signal = caught.load()) end_run(signal);
}

void hold_interrupts() noexcept { phase.store(holding); }

bool interrupted() noexcept { return caught.load(std::memory_order_relaxed) != 0; }

int interrupt_status() noexcept { return 128 + std::max(caught.load(), 0); }

StopCheck interrupt_check() noexcept {
  return {.stop = [](void*) { return interrupted(); }};
}

int register_removal(const std::string& path) noexcept {
  if (path.size() >= path_room) return -1;
  for (int slot = 0; slot < removal_slots; ++slot) {
    if (removal_set[slot].load()) continue;
    std::memcpy(removal_paths[slot], path.c_str(), path.size() + 1);
    removal_set[slot].store(true);
    return slot;
  }
  return -1;
}

void forget_removal(int slot) noexcept {
  if (slot >= 0 && slot < removal_slots) removal_set[slot].store(false);
}

void set_interrupt_message(std::string_view message) noexcept {
  const int next = message_shown.load() == 0 ? 1 : 0;
  std::string_view parts[] = {"lorvane: ", message, "\n"};
  std::size_t length = 0;
  for (std::string_view part : parts) {
    part = part.substr(0, std::min(part.size(), message_room - 1 - length));
    std::memcpy(messages[next] + length, part.data(), part.size());
    length += part.size();
  }
  message_lengths[next] = message.empty() ? 0 : length;
  message_shown.store(next);
}

void set_progress_line_open(bool open) noexcept { line_open.store(open, std::memory_order_relaxed); }

SignalsHeld::SignalsHeld() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : handled) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, &before_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace lorvane::cli
