// Everything the tool writes goes through write_all: paths, figures, help,
// messages and the progress bar.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace lorvane::cli {

// Writes all of `bytes` to `fd` with write(2), again after EINTR. Returns 0
// once done, else the errno that stopped it (EIO for a write of no bytes).
int write_all(int fd, std::string_view bytes) noexcept;

// "lorvane: MESSAGE" on standard error.
void print_error(std::string_view message);

// The output of a command: standard output or a file, written in whole
// buffers. A reader that went away (EPIPE) ends the run quietly.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Opens `path` ('-': standard output); false with errno on failure.
  bool open(const std::string& path);
  // False once the output failed or its reader went away.
  bool write(std::string_view bytes) noexcept;
  // Closes a file, reporting a late write error (e.g. on a network file system).
  bool close() noexcept;

  bool ok() const noexcept { return !closed_ && error_ == 0; }
  int error() const noexcept { return error_; }
  int fd() const noexcept { return fd_; }
  const std::string& name() const noexcept { return name_; }

 private:
  int fd_ = STDOUT_FILENO;
  std::string name_ = "<stdout>";
  bool closed_ = false;
  int error_ = 0;
};

}  // namespace lorvane::cli
