// Everything the tool writes goes through write_all: paths, figures, help,
// messages and the progress bar.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/files.hpp"
#include "io/sha256.hpp"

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

// What a finished output holds, for the manifest: known for a file that the
// run replaced or created (its size and SHA-256), not for standard output, a
// device or a pipe.
struct OutputFacts {
  bool known = false;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The output of a command: standard output or a file, written in whole
// buffers. A reader that went away (EPIPE) ends the run quietly. A file whose
// name ends in ".gz" is gzip-compressed: its writers pass each buffer through
// compress() (on their own threads) before write().
//
// A regular file (a new one, or one that is there, also through a symbolic
// link) is written to a temporary file beside it, which commit() renames
// over it once the run has succeeded and discard() removes otherwise: until
// then the file is as it was. Anything else (standard output, a device, a
// pipe, a FIFO, /dev/stdout) is written as it is and never removed.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Opens `path` ('-': standard output); false with errno on failure.
  // `hashed`: keep the size and SHA-256 of what is written (facts()).
  bool open(const std::string& path, bool hashed = false);
  // For a gzip output, replaces a non-empty `buffer` by one gzip member of
  // it; else leaves it. Safe on any thread.
  void compress(std::string& buffer) const;
  // False once the output failed or its reader went away. Not on two
  // threads at once.
  bool write(std::string_view bytes) noexcept;
  // Closes a file, reporting a late write error (e.g. on a network file
  // system). A gzip file that got no member gets an empty one.
  bool close();
  // Closed, puts a temporary file in place of its destination; false with
  // error() if it cannot. Nothing to do for an output written directly.
  bool commit();
  // Closes and removes the temporary file, if any: the destination stays
  // as it was. True if there was one.
  bool discard() noexcept;

  bool ok() const noexcept { return !closed_ && error_ == 0; }
  bool compressed() const noexcept { return gzip_; }
  // Whether it is written to a temporary file (the destination is a regular file).
  bool replaces() const noexcept { return replaces_; }
  int error() const noexcept { return error_; }
  int fd() const noexcept { return fd_; }
  const std::string& name() const noexcept { return name_; }
  // Once written: the size and SHA-256 of a hashed temporary file.
  OutputFacts facts();

 private:
  int fd_ = STDOUT_FILENO;
  bool owned_ = false;  // fd_ is a file that open() opened
  bool gzip_ = false;
  bool written_ = false;  // some bytes were written
  bool replaces_ = false;
  PendingFile pending_;
  std::optional<io::Sha256> hash_;
  std::uint64_t bytes_ = 0;
  std::string digest_;  // once taken
  std::string name_ = "<stdout>";
  bool closed_ = false;
  int error_ = 0;
};

}  // namespace lorvane::cli
