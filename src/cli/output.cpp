/*
 * Writes the tool's bytes with write(2), prefixes error lines, and owns the file or standard
 * output that a command writes to. A reader that went away is recorded apart from real errors.
 */
#include "cli/output.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace lorvane::cli {

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (n == 0) return EIO;  // no progress: never loop on it
    else if (errno != EINTR) return errno;
  }
  return 0;
}

void print_error(std::string_view message) {
  std::string line = "lorvane: ";
  line.append(message).push_back('\n');
  write_all(STDERR_FILENO, line);
}

Output::~Output() {
  if (fd_ != STDOUT_FILENO && fd_ >= 0) ::close(fd_);
}

bool Output::open(const std::string& path) {
  if (path == "-") return true;
  name_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool Output::write(std::string_view bytes) noexcept {
  if (!ok()) return false;
  if (const int error = write_all(fd_, bytes)) {
    // EPIPE only marks the output closed, so ok() turns false while error() stays 0 and the run
    // can end without a message.
    if (error == EPIPE) closed_ = true;
    else error_ = error;
  }
  return ok();
}

bool Output::close() noexcept {
  // fd_ is set to -1 first, so the destructor cannot close it again. A close error is kept only if
  // nothing failed before.
  if (fd_ != STDOUT_FILENO && ::close(std::exchange(fd_, -1)) != 0 && ok()) error_ = errno;
  return ok();
}

}  // namespace lorvane::cli
