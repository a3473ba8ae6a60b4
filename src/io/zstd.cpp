#include <cerrno>
#include <new>
#include <string_view>

#include "io/decoders.hpp"

namespace lorvane::io {

ZstdDecoder::ZstdDecoder(RawRead raw) : raw_{std::move(raw)}, stream_{ZSTD_createDStream()} {
  if (!stream_) throw std::bad_alloc{};
  in_.resize(ZSTD_DStreamInSize() * 4);
}

ZstdDecoder::~ZstdDecoder() { ZSTD_freeDStream(stream_); }

Error ZstdDecoder::read(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (!failure_.empty()) return Error{.kind = ErrorKind::os, .os_errno = EIO};
  ZSTD_outBuffer out{data, size, 0};
  while (out.pos < out.size) {
    if (buffer_.pos == buffer_.size && !eof_) {
      std::size_t read = 0;
      if (Error error = raw_(in_.data(), in_.size(), read)) {
        got = out.pos;
        return error;
      }
      eof_ = read < in_.size();
      buffer_ = ZSTD_inBuffer{in_.data(), read, 0};
    }
    const std::size_t before = out.pos, consumed = buffer_.pos;
    const std::size_t hint = ZSTD_decompressStream(stream_, &out, &buffer_);
    if (ZSTD_isError(hint)) {
      got = out.pos;
      failure_ = std::string("corrupt zstd data (") + ZSTD_getErrorName(hint) + ")";
      return Error{.kind = ErrorKind::os, .os_errno = EIO};
    }
    const bool moved = out.pos > before || buffer_.pos > consumed;
    if (moved) frame_done_ = hint == 0;
    if (eof_ && buffer_.pos == buffer_.size && !moved) {
      got = out.pos;
      // Every frame ended: the text's end; else the input stopped inside one.
      if (frame_done_) return {};
      failure_ = "truncated zstd data (the input ends inside a frame)";
      return Error{.kind = ErrorKind::os, .os_errno = EIO};
    }
  }
  got = out.pos;
  return {};
}

}  // namespace lorvane::io
