// Everything the tool writes goes through write_all: paths, figures, help,
// messages and the progress bar.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace lorvane::cli {

// Writes all of `bytes` to `fd` with write(2), again after EINTR unless the
// run was interrupted. Returns 0 once done, else the errno that stopped it
// (EIO for a write of no bytes).
int write_all(int fd, std::string_view bytes) noexcept;

// "lorvane: MESSAGE" on standard error.
void print_error(std::string_view message);

// Writes a command's whole text (help, figures) to standard output and
// returns the exit status: 1 with the system's message if the write failed,
// 0 once written or when the reader went away.
int print_result(std::string_view text);

// The output of a command: standard output or a file, written in whole
// buffers. A reader that went away (EPIPE) ends the run quietly. A file whose
// name ends in ".gz" is gzip-compressed: its writers pass each buffer through
// compress() (on their own threads) before write().
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Opens `path` ('-': standard output); false with errno on failure.
  bool open(const std::string& path);
  // For a gzip output, replaces a non-empty `buffer` by one gzip member of
  // it; else leaves it. Safe on any thread.
  void compress(std::string& buffer) const;
  // False once the output failed or its reader went away.
  bool write(std::string_view bytes) noexcept;
  // Closes a file, reporting a late write error (e.g. on a network file
  // system). A gzip file that got no member gets an empty one.
  bool close();
  // Removes the file if open() created or truncated it as a regular file
  // (not standard output, a device or a pipe); true if it did.
  bool remove() noexcept;

  bool ok() const noexcept { return !closed_ && error_ == 0; }
  bool compressed() const noexcept { return gzip_; }
  int error() const noexcept { return error_; }
  int fd() const noexcept { return fd_; }
  const std::string& name() const noexcept { return name_; }

 private:
  int fd_ = STDOUT_FILENO;
  bool owned_ = false;    // fd_ is a file that open() opened
  bool regular_ = false;  // ... and a regular file
  bool gzip_ = false;
  bool written_ = false;  // some bytes were written
  std::string name_ = "<stdout>";
  bool closed_ = false;
  int error_ = 0;
};

}  // namespace lorvane::cli
