/*
 * Sends the tool's terminal and file writes through the interrupt machinery. write_all hands
 * interrupt_check() to io::write_all, and print_error and print_result are built on it. file_hooks
 * gives io::Output the same stop check, a hook that blocks signals, and
 * register_removal/forget_removal for its temporary files. The blocking hook keeps a thread-local
 * SignalsHeld, so the signals are blocked on the calling thread from hold(true) until hold(false).
 */
#include "cli/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/messages.hpp"
#include "io/output.hpp"

namespace lorvane::cli {
namespace {

// The signals blocked while a temporary file is created and registered (on
// the thread that creates it).
thread_local std::optional<SignalsHeld> creating;

// emplace constructs the SignalsHeld that blocks the signals, and reset destroys it, which ends
// the block.
void hold_signals(bool held) noexcept {
  if (held) creating.emplace();
  else creating.reset();
}

}  // namespace

int write_all(int fd, std::string_view bytes) noexcept { return io::write_all(fd, bytes, interrupt_check()); }

void print_error(std::string_view message) {
  std::string line = "lorvane: ";
  // Prefix, message and line feed are joined first, so they go out in a single write_all call.
  line.append(message).push_back('\n');
  write_all(STDERR_FILENO, line);
}

int print_result(std::string_view text) {
  io::Output out{file_hooks()};
  if (out.write(text)) return exit_ok;
  // A failed write that carries no error code also ends with exit 0.
  if (!out.error()) return exit_ok;  // the reader went away
  print_error(os_message(out.error(), out.name()));
  return exit_data;
}

bool names_terminal(const std::string& path) noexcept {
  // For "-", isatty's int result becomes the bool.
  if (path == "-") return ::isatty(STDOUT_FILENO);
  struct stat status {
  }, error_status{}, tty{};
  // A path that cannot be stat'ed, or that is not a character device (a regular file, a pipe), is
  // never taken for a terminal.
  if (::stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  // Compares device numbers: the path counts as a terminal if it is the same device as standard
  // error or /dev/tty.
  return (::fstat(STDERR_FILENO, &error_status) == 0 && status.st_rdev == error_status.st_rdev) ||
         (::stat("/dev/tty", &tty) == 0 && status.st_rdev == tty.st_rdev);
}

io::FileHooks file_hooks() noexcept {
  return {.stop = interrupt_check(),
          .hold = hold_signals,
          .created = register_removal,
          .removed = forget_removal};
}

}  // namespace lorvane::cli
