// Everything the tool writes to the terminal goes through write_all:
// figures, help, messages and the progress bar.
#pragma once

#include <string>
#include <string_view>

#include "io/files.hpp"

namespace lorvane::cli {

// Writes all of `bytes` to `fd`, again after EINTR unless the run was
// interrupted: io::write_all with the tool's stop check.
int write_all(int fd, std::string_view bytes) noexcept;

// "lorvane: MESSAGE" on standard error.
void print_error(std::string_view message);

// Writes a command's whole text (help, figures) to standard output and
// returns the exit status: 1 with the system's message if the write failed,
// 0 once written or when the reader went away.
int print_result(std::string_view text);

// Whether `path` is a terminal, as far as can be told without opening it:
// standard output's for '-', else a device that is standard error's
// terminal or /dev/tty.
bool names_terminal(const std::string& path) noexcept;

// The tool's side of its output files: a write that a signal interrupted
// gives up once the run is interrupted, and the temporary files are
// registered with the signal handler (created with the signals blocked).
io::FileHooks file_hooks() noexcept;

}  // namespace lorvane::cli
