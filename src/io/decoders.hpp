// bzip2 and zstd input: decoders that take the compressed bytes from a
// RawRead and give the text, a part at a time.
//
// bzip2 on several threads: a stream's blocks are independent, each begins
// with a 48-bit magic (at any bit) and carries its own CRC. The decoder
// finds the magics, cuts the bits between two of them into a one-block
// stream of its own and decodes a batch of such blocks at once, putting
// the text back in order. A magic can also occur by chance inside a
// block's bits: a piece decodes only if it is exactly one block, ending
// where the next piece begins (the end-of-stream magic placed there must
// follow it), so a piece that fails is joined to the next one and decoded
// again (up to 16 times: a piece that still fails is damaged).
// The text is the same for every thread count, up to the first block that
// does not decode: the text before it is given, then the error. The next
// batch is decoded while the text of one is taken.
#pragma once

#include <bzlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "workers.hpp"

namespace lorvane::io {

// Up to `size` compressed bytes at `data`, fewer only at their end.
using RawRead = std::function<Error(char* data, std::size_t size, std::size_t& got)>;

inline constexpr std::string_view bzip2_magic = "BZh";
inline constexpr std::string_view zstd_magic = "\x28\xB5\x2F\xFD";

// A decoder's read: up to `size` bytes of text at `data`, 0 only at the
// end. A damaged stream: an I/O error, with the message in failure().
class Bzip2Decoder {
 public:
  Bzip2Decoder(RawRead raw, unsigned threads);
  ~Bzip2Decoder();
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  Error read(char* data, std::size_t size, std::size_t& got);
  const std::string& failure() const noexcept { return failure_; }

 private:
  struct Block;
  Error step();
  Error start_batch();
  Error more(bool& any);
  void scan();
  Error fail(std::string message);

  RawRead raw_;
  std::unique_ptr<Workers> workers_;
  std::string in_;                     // compressed bytes from the one at pos_ / 8 on (roughly)
  std::uint64_t pos_ = 0;              // bit in in_ where the next header or block begins
  std::uint64_t scanned_ = 0;          // magics are known below this bit
  std::vector<std::uint64_t> magics_;  // block and end-of-stream magics found, in order
  bool eof_ = false;
  bool header_ = true;  // a stream header comes next
  bool done_ = false;
  bool corrupt_seen_ = false;  // a piece from pos_ failed as damaged (not as cut short)
  unsigned joins_ = 0;         // pieces from pos_ that failed
  std::uint32_t stream_crc_ = 0;
  std::vector<Block> blocks_;      // the batch being decoded ...
  bool pending_ = false;           // ... started and not yet finished
  std::vector<std::string> text_;  // decoded, not yet given
  std::size_t text_index_ = 0, text_pos_ = 0;
  std::string failure_;
};

class ZstdDecoder {
 public:
  explicit ZstdDecoder(RawRead raw);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  Error read(char* data, std::size_t size, std::size_t& got);
  const std::string& failure() const noexcept { return failure_; }

 private:
  Error decode();

  RawRead raw_;
  ZSTD_DStream* stream_;
  std::string text_;  // decoded: [text_pos_, text_end_) not yet given
  std::size_t text_pos_ = 0, text_end_ = 0;
  bool ended_ = false;
  std::string in_;
  ZSTD_inBuffer buffer_{};
  bool eof_ = false;
  bool frame_done_ = true;  // the last frame begun has ended
  std::string failure_;
};

}  // namespace lorvane::io
