#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "io/decoders.hpp"

namespace lorvane::io {

ZstdDecoder::ZstdDecoder(RawRead raw) : raw_{std::move(raw)}, stream_{ZSTD_createDStream()} {
  if (!stream_) throw std::bad_alloc{};
  in_.resize(ZSTD_DStreamInSize() * 4);
  text_.resize(std::size_t{1} << 20);
}

ZstdDecoder::~ZstdDecoder() { ZSTD_freeDStream(stream_); }

// The text goes through a buffer of its own, filled a whole buffer at a
// time: libzstd is then called alike whatever the reader asks for, so the
// text given before a damage is found is the same for every thread count.
Error ZstdDecoder::read(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    if (text_pos_ < text_end_) {
      const std::size_t n = std::min(size - got, text_end_ - text_pos_);
      std::memcpy(data + got, text_.data() + text_pos_, n);
      text_pos_ += n;
      got += n;
      continue;
    }
    if (!failure_.empty()) return Error{.kind = ErrorKind::os, .os_errno = EIO};
    if (ended_) return {};
    text_pos_ = text_end_ = 0;
    if (Error error = decode()) return error;
  }
  return {};
}

// Fills text_ from its start, up to its end, the end of the input or a
// damage (then failure_ is set, for after the text before it).
Error ZstdDecoder::decode() {
  ZSTD_outBuffer out{text_.data(), text_.size(), 0};
  while (out.pos < out.size) {
    if (buffer_.pos == buffer_.size && !eof_) {
      std::size_t read = 0;
      if (Error error = raw_(in_.data(), in_.size(), read)) {
        text_end_ = out.pos;
        return error;
      }
      eof_ = read < in_.size();
      buffer_ = ZSTD_inBuffer{in_.data(), read, 0};
    }
    const std::size_t before = out.pos, consumed = buffer_.pos;
    const std::size_t hint = ZSTD_decompressStream(stream_, &out, &buffer_);
    if (ZSTD_isError(hint)) {
      failure_ = std::string("corrupt zstd data (") + ZSTD_getErrorName(hint) + ")";
      break;
    }
    const bool moved = out.pos > before || buffer_.pos > consumed;
    if (moved) frame_done_ = hint == 0;
    if (eof_ && buffer_.pos == buffer_.size && !moved) {
      // Every frame ended: the text's end; else the input stopped inside one.
      if (frame_done_) ended_ = true;
      else failure_ = "truncated zstd data (the input ends inside a frame)";
      break;
    }
  }
  text_end_ = out.pos;
  return {};
}

}  // namespace lorvane::io
