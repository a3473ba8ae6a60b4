/*
 * Compresses one buffer into one complete gzip member for output, using one zlib deflate stream
 * per thread. The stream is reset before each member rather than rebuilt, and the buffer is fed to
 * zlib in pieces small enough for its 32-bit counters.
 */
#include "io/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>

namespace lorvane::io {
namespace {

// zlib's default level, as gzip's; window bits 15 + 16 ask for a gzip
// header and trailer.
class Compressor {
 public:
  // Level Z_BEST_SPEED, with memory level 8. A stream that cannot be set up is reported as
  // std::bad_alloc.
  Compressor() {
    if (deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc{};
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() { deflateEnd(&stream_); }

  void member(std::string_view data, std::string& out) {
    if (deflateReset(&stream_) != Z_OK) throw std::runtime_error("zlib: deflateReset failed");
    // zlib counts in 32 bits: input and output go at most 1 GiB at a time.
    constexpr std::size_t step = std::size_t{1} << 30;
    // Starts from zlib's bound for the whole input, so most members need no growth.
    out.resize(deflateBound(&stream_, data.size()));
    std::size_t written = 0;
    stream_.avail_in = 0;
    for (;;) {
      // Input goes in slices of at most 1 GiB: 3 GiB of data is handed over as three slices.
      if (stream_.avail_in == 0 && !data.empty()) {
        const std::size_t in = std::min(data.size(), step);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream_.avail_in = static_cast<uInt>(in);
        data.remove_prefix(in);
      }
      // Under 64 bytes of room left, the buffer grows by 64 KiB so deflate can always progress.
      if (out.size() - written < 64) out.resize(out.size() + (std::size_t{1} << 16));
      const std::size_t room = std::min(out.size() - written, step);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      stream_.avail_out = static_cast<uInt>(room);
      // Z_FINISH is asked only once the last slice has been handed over.
      const int status = deflate(&stream_, data.empty() ? Z_FINISH : Z_NO_FLUSH);
      written += room - stream_.avail_out;
      if (status == Z_STREAM_END) break;
      // Z_BUF_ERROR only means no progress this round; the loop goes on with more room.
      if (status != Z_OK && status != Z_BUF_ERROR) throw std::runtime_error("zlib: deflate failed");
    }
    // Trims the bound down to the member's real length.
    out.resize(written);
  }

 private:
  z_stream stream_{};
};

}  // namespace

void gzip_member(std::string_view data, std::string& out) {
  // Built on a thread's first call and reused by every later call on that thread.
  thread_local Compressor compressor;
  compressor.member(data, out);
}

}  // namespace lorvane::io
