// An output of a run (the tool's and lorvane_walks'): standard output or a
// file, whole buffers, .gz members, the size and SHA-256 of what is written.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corpus/writer.hpp"
#include "io/files.hpp"
#include "io/sha256.hpp"

namespace lorvane::io {

// Writes all of `bytes` to `fd` with write(2), again after EINTR unless
// `stop` says to give up. Returns 0 once done, else the errno that stopped
// it (EIO for a write of no bytes).
int write_all(int fd, std::string_view bytes, const StopCheck& stop) noexcept;

// What a finished output holds, for the manifest: known for a file that the
// run replaced or created (its size and SHA-256), not for standard output, a
// device or a pipe.
struct OutputFacts {
  bool known = false;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The output of a run: standard output or a file, written in whole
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
  explicit Output(const FileHooks& hooks = {}) : hooks_{hooks}, pending_{hooks} {}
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
  FileHooks hooks_;
  PendingFile pending_;
  std::optional<io::Sha256> hash_;
  std::uint64_t bytes_ = 0;
  std::string digest_;  // once taken
  std::string name_ = "<stdout>";
  bool closed_ = false;
  int error_ = 0;
};

// The engine's writer of an Output: a .gz output's members compressed on
// the drawing threads (and, when `own_thread` and the run has one drawing
// thread, on a thread of their own).
class OutputWriter : public corpus::CorpusWriter {
 public:
  explicit OutputWriter(Output& out, bool own_thread = true) : out_{out}, own_thread_{own_thread} {}

  bool transforms() const noexcept override { return own_thread_ && out_.compressed(); }
  void transform(std::string& buffer) const override { out_.compress(buffer); }
  bool write(std::string_view bytes) override { return out_.write(bytes); }

 private:
  Output& out_;
  bool own_thread_;
};

}  // namespace lorvane::io
