/*
 * Writes a run's output to standard output or to a file. open() either creates a pending temporary
 * file for a regular destination, optionally hashing everything written, or opens anything else as
 * it is. write() pushes whole buffers through write_all(). close(), commit() and discard() end the
 * output; commit() closes first if the file is still open. EPIPE sets closed_ rather than error_,
 * so ok() turns false without an error code.
 */
#include "io/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "io/gzip.hpp"

namespace lorvane::io {

int write_all(int fd, std::string_view bytes, const StopCheck& stop) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Partial writes are resumed: if 60 of 100 bytes are written, the remaining 40 are written
    // next.
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (n == 0) return EIO;  // no progress: never loop on it
    else if (const int error = errno; error != EINTR || stop()) return error;
  }
  return 0;
}

Output::~Output() {
  if (owned_) ::close(fd_);
}

bool Output::open(const std::string& path, bool hashed) {
  // Standard output keeps fd_ and owned_ as they are, so it is never closed.
  if (path == "-") return true;
  name_ = path;
  Destination where;
  if (const int error = find_destination(path, where)) {
    // find_destination() returns its error number, and it is placed in errno to keep open()'s
    // "false with errno" rule.
    errno = error;
    return false;
  }
  if (where.kind == Destination::Kind::replace) {
    fd_ = pending_.create(where);
    replaces_ = fd_ >= 0;
    // A hash is kept only for a temporary file that was created, so facts() is known only in that
    // case.
    if (replaces_ && hashed) hash_.emplace();
  } else {
    // As it is: no truncation (a FIFO or device has nothing to truncate, and
    // a file named by a descriptor is the shell's, appended to).
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (where.append ? O_APPEND : 0));
  }
  if (fd_ < 0) return false;
  owned_ = true;
  gzip_ = path.ends_with(".gz");
  return true;
}

void Output::compress(std::string& buffer) const {
  if (!gzip_ || buffer.empty()) return;
  // A per-thread scratch buffer, so writers on different threads never share it; after the swap,
  // the caller's old buffer becomes the next scratch.
  thread_local std::string member;
  io::gzip_member(buffer, member);
  buffer.swap(member);
}

bool Output::write(std::string_view bytes) noexcept {
  if (!ok()) return false;
  written_ = written_ || !bytes.empty();
  if (hash_) {
    hash_->update(bytes);
    bytes_ += bytes.size();
  }
  if (const int error = write_all(fd_, bytes, hooks_.stop)) {
    // EPIPE: the reader went away, so the run ends quietly rather than with an error.
    if (error == EPIPE) closed_ = true;
    else error_ = error;
  }
  return ok();
}

bool Output::close() {
  if (gzip_ && !written_ && owned_) {
    std::string member;
    io::gzip_member({}, member);
    write(member);
  }
  if (owned_) {
    owned_ = false;
    // A late close error is kept only if there was no earlier one, so the first error wins.
    if (::close(fd_) != 0 && ok()) error_ = errno;
  }
  return ok();
}

bool Output::commit() {
  if (owned_ && !close()) return false;
  if (const int error = pending_.commit()) {
    error_ = error;
    return false;
  }
  return true;
}

bool Output::discard() noexcept {
  if (owned_) {
    owned_ = false;
    ::close(fd_);
  }
  return pending_.discard();
}

OutputFacts Output::facts() {
  // hex_digest() ends the hashing, so the digest is taken once and kept in digest_ for later
  // calls.
  if (hash_ && digest_.empty()) digest_ = hash_->hex_digest();
  if (!hash_) return {};
  return {.known = true, .bytes = bytes_, .sha256 = digest_};
}

}  // namespace lorvane::io
