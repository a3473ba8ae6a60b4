#include "reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include "reader_parts.hpp"
#include "workers.hpp"

namespace lorvane {

using reading::chunk_for;
using reading::padding;
using reading::read_on_threads;
using reading::read_part_at;
using reading::Reader;

unsigned threads_for_input(unsigned threads, std::uint64_t size) noexcept {
  if (size == 0) return threads;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(size / bytes_per_load_thread, 1, threads));
}

ByteSource stream_source(std::FILE* stream) {
  return [stream](char* data, std::size_t size, std::size_t& got) {
    errno = 0;
    got = std::fread(data, 1, size, stream);
    if (got < size && std::ferror(stream))
      return Error{.kind = ErrorKind::os, .os_errno = errno ? errno : EIO};
    return Error{};
  };
}

PositionalSource file_source_at(int descriptor) {
  return [descriptor](char* data, std::size_t size, std::uint64_t offset, std::size_t& got) {
    got = 0;
    while (got < size) {
      const ssize_t n = pread(descriptor, data + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;  // the stop check is the caller's
      if (n < 0) return Error{.kind = ErrorKind::os, .os_errno = errno};
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return Error{};
  };
}

ByteSource text_source(std::string_view text) {
  return [text](char* data, std::size_t size, std::size_t& got) mutable {
    got = std::min(size, text.size());
    std::memcpy(data, text.data(), got);
    text.remove_prefix(got);
    return Error{};
  };
}

Error read_triples(const PositionalSource& source, std::uint64_t size_hint, const ReadOptions& options,
                   Triples& out) {
  out = Triples{};
  if (options.threads > 1) return read_on_threads(source, size_hint, options, out);
  std::uint64_t offset = 0;
  const ByteSource in_order = [&](char* data, std::size_t size, std::size_t& got) {
    const Error error = source(data, size, offset, got);
    offset += got;
    return error;
  };
  return read_triples(in_order, size_hint, options, out);
}

Error read_triples(const ByteSource& source, std::uint64_t size_hint, const ReadOptions& options,
                   Triples& out) {
  out = Triples{};
  if (options.threads > 1) return read_on_threads(source, size_hint, options, out);
  const std::size_t chunk_bytes = chunk_for(options, size_hint);
  Reader<LabelIds> reader{options.order, out, options.triple_limit, size_hint};
  std::string buffer;
  std::size_t held = 0;  // the start of a line not yet complete, at the front
  for (;;) {
    buffer.resize(held + chunk_bytes + padding);
    std::size_t got = 0;
    if (Error error = source(buffer.data() + held, chunk_bytes, got)) {
      // A byte that is not UTF-8 before the failure comes first.
      reader.take_cut({buffer.data(), held + got});
      return reader.utf8_error() ? reader.utf8_error() : error;
    }
    if (options.stop()) return Error{.kind = ErrorKind::interrupted};
    const bool last = got < chunk_bytes;
    const std::size_t filled = held + got;
    // Whole lines go now; a line's start waits for its end. The held bytes
    // hold no line feed, so only the new bytes are searched.
    std::size_t complete = filled;
    if (!last) {
      const std::size_t newline = std::string_view{buffer.data() + held, got}.rfind('\n');
      complete = newline == std::string_view::npos ? 0 : held + newline + 1;
    }
    reader.take({buffer.data(), complete}, last);
    // After a UTF-8 error nothing later can change the outcome: stop there.
    if (last || !reader.wants_bytes()) return reader.finish();
    held = filled - complete;
    if (complete > 0) std::memmove(buffer.data(), buffer.data() + complete, held);
  }
}

// One part at a time, each parsed where it was made: no copy. The parts
// are small enough that a part's input and the text made of it are still
// in the core's cache when that text is parsed (with 1 MiB parts, a
// one-thread N-Triples load took about 15% longer).
Error read_triples(const PartSource& source, std::uint64_t size_hint, const ReadOptions& options,
                   Triples& out) {
  out = Triples{};
  if (options.threads > 1) return read_on_threads(source, size_hint, options, out);
  constexpr std::size_t made_part_bytes = std::size_t{128} << 10;
  const std::size_t chunk_bytes = std::min(chunk_for(options, size_hint), made_part_bytes);
  Reader<LabelIds> reader{options.order, out, options.triple_limit, size_hint};
  reading::PartText part;
  for (std::uint64_t index = 0;; ++index) {
    if (Error error = read_part_at(source, chunk_bytes, index, part)) {
      // A byte that is not UTF-8 before the failure comes first.
      reader.take_cut(part.bytes());
      return reader.utf8_error() ? reader.utf8_error() : error;
    }
    if (options.stop()) return Error{.kind = ErrorKind::interrupted};
    reader.take(part.bytes(), part.last);
    if (part.last || !reader.wants_bytes()) return reader.finish();
  }
}

}  // namespace lorvane
