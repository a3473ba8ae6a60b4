// The files a run writes: where each output really goes, the temporary
// file that stands in for a regular one until the run has succeeded, and
// the refusal of two names for one file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "cli/args.hpp"

namespace lorvane::cli {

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

// Whether `path` is a terminal, as far as can be told without opening it:
// standard output's for '-', else a device that is standard error's
// terminal or /dev/tty.
bool names_terminal(const std::string& path) noexcept;

// A temporary file beside the one it is to replace: `.NAME.XXXXXX` in the
// same folder, created exclusively with the mode a new file gets (0666 less
// the umask) or, replacing a file, that file's mode. Registered with the
// signal handler, which removes it if a signal ends the run; removed too if
// it is neither renamed nor removed before it goes.
class PendingFile {
 public:
  PendingFile() = default;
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
  std::string target_, temp_;
  int slot_ = -1;  // its place among the handler's files
};

// The first two of DATA, -o, --vocab, --manifest and --starts that name the
// same file, as "A and B name the same file 'NAME'"; empty if none do. The
// same file: an existing regular file with the same device and inode (also
// through symbolic and hard links), or a file still to be created at the
// same path (the folder's real path plus the name). '-', devices, pipes and
// FIFOs are not compared: nothing of them is replaced.
std::string same_file_message(const SampleArgs& args);

}  // namespace lorvane::cli
