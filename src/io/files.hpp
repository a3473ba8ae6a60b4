// The files a run writes (the tool's and lorvane_walks'): where each output
// really goes, the temporary file that stands in for a regular one until the
// run has succeeded, and two names for one file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "workers.hpp"

namespace lorvane::io {

// What a front does beside the files a run writes (the tool: its signal
// handler, which removes the temporary files of a run that a signal ends).
// Every member may be left empty.
struct FileHooks {
  // Whether to give up a write that a signal interrupted (EINTR); else the
  // write goes on.
  StopCheck stop;
  // hold(true) before a temporary file is created and hold(false) once
  // created() has seen it, so that nothing ends the run in between (the
  // tool blocks its signals).
  void (*hold)(bool held) noexcept = nullptr;
  // A temporary file was created: its slot, or -1 if the front cannot take
  // it (the file is then removed and not used).
  int (*created)(const std::string& path) noexcept = nullptr;
  // The temporary file of `slot` was renamed or removed.
  void (*removed)(int slot) noexcept = nullptr;
};

// Where an output goes, found before it is opened.
struct Destination {
  enum class Kind : unsigned char {
    standard_output,  // '-'
    direct,           // not a regular file (a device, pipe, FIFO, terminal): written as it is, never removed
    replace,          // a regular file, new or not: written beside it, renamed over it at the end
  };
  Kind kind = Kind::standard_output;
  // direct: the path to open, as given; replace: the file that the output
  // replaces or creates, absolute, with its symbolic links followed (a link
  // keeps pointing at it).
  std::string path;
  bool exists = false;  // replace: the file is there (its mode is kept)
  bool append = false;  // direct: a name of an open descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N)
};

// Finds where `path` goes; 0 or the errno that stops it.
int find_destination(const std::string& path, Destination& out);

// A temporary file beside the one it is to replace: `.NAME.XXXXXX` in the
// same folder, created exclusively with the mode a new file gets (0666 less
// the umask) or, replacing a file, that file's mode. Reported to the front's
// hooks (the tool's signal handler removes it if a signal ends the run);
// removed if it is neither renamed nor removed before it goes.
class PendingFile {
 public:
  explicit PendingFile(const FileHooks& hooks = {}) : hooks_{hooks} {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() { discard(); }

  // Creates the temporary file for `target` (a Destination of kind
  // replace); the descriptor, or -1 with errno.
  int create(const Destination& target);
  // Renames it over the target; 0 or the errno.
  int commit() noexcept;
  // Removes it; true if there was one.
  bool discard() noexcept;

  bool active() const noexcept { return !temp_.empty(); }

 private:
  FileHooks hooks_;
  std::string target_, temp_;
  int slot_ = -1;  // its place among the front's files
};

// The first two of `paths` (in the order of the pairs (0, 1), (0, 2) ...,
// (1, 2) ...) that name the same file, among the pairs `compared` allows
// (every pair when it is null); nothing if none do. The same file: an
// existing regular file with the same device and inode (also through
// symbolic and hard links), or a file still to be created at the same path
// (the folder's real path plus the name). Empty names, '-', devices, pipes
// and FIFOs are not compared: nothing of them is replaced.
std::optional<std::pair<std::size_t, std::size_t>> same_file(std::span<const std::string> paths,
                                                             bool (*compared)(std::size_t,
                                                                              std::size_t) = nullptr);

}  // namespace lorvane::io
