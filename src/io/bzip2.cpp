#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "io/decoders.hpp"

namespace lorvane::io {
namespace {

constexpr std::uint64_t block_magic = 0x314159265359;
constexpr std::uint64_t end_magic = 0x177245385090;
constexpr std::uint64_t mask48 = (std::uint64_t{1} << 48) - 1;
constexpr std::size_t raw_chunk = std::size_t{1} << 20;
constexpr unsigned max_joins = 16;

// `count` (at most 57) bits of `bytes` from bit `at` on, most significant first.
std::uint64_t bits(std::string_view bytes, std::uint64_t at, unsigned count) {
  std::uint64_t value = 0;
  const std::size_t first = at / 8;
  for (std::size_t i = 0; i < 8; ++i)
    value = value << 8 | (first + i < bytes.size() ? static_cast<unsigned char>(bytes[first + i]) : 0u);
  return (value << (at % 8)) >> (64 - count);
}

// Appends bits to a byte string, most significant first.
struct BitWriter {
  std::string& out;
  unsigned used = 8;  // bits taken in out.back()
  void put(std::uint64_t value, unsigned count) {
    while (count > 0) {
      if (used == 8) out.push_back('\0'), used = 0;
      const unsigned take = std::min(count, 8 - used);
      const unsigned part = static_cast<unsigned>((value >> (count - take)) & ((1u << take) - 1));
      out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) | part << (8 - used - take));
      used += take;
      count -= take;
    }
  }
};

}  // namespace

// One piece, the bits [begin, end) of in_, and its decoding: a block if it
// decodes. The piece is copied out of in_ (wrap()) before it is decoded on
// another thread, so in_ may grow meanwhile.
struct Bzip2Decoder::Block {
  std::uint64_t begin = 0, end = 0;
  bool open = false;  // ends where the input ends, not at a magic
  std::uint32_t crc = 0;
  std::string stream;
  bool ok = false, cut_short = false;
  std::string text;

  // The piece as a one-block stream: header, its bits, the end magic and
  // the stream's CRC, which for one block is the block's.
  void wrap(std::string_view in) {
    stream = "BZh9";
    stream.reserve((end - begin) / 8 + 16);
    std::uint64_t at = begin;
    const unsigned shift = begin % 8;
    for (; at + 8 <= end; at += 8) {
      const std::size_t i = at / 8;
      const unsigned a = static_cast<unsigned char>(in[i]);
      const unsigned b = shift && i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0u;
      stream.push_back(static_cast<char>((a << shift | b >> (8 - shift)) & 0xFF));
    }
    BitWriter writer{stream};
    if (at < end) writer.put(bits(in, at, static_cast<unsigned>(end - at)), static_cast<unsigned>(end - at));
    crc = static_cast<std::uint32_t>(bits(in, begin + 48, 32));
    writer.put(end_magic, 48);
    writer.put(crc, 32);
  }

  void decode() {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) throw std::bad_alloc{};
    z.next_in = stream.data();
    z.avail_in = static_cast<unsigned>(stream.size());
    text.resize(std::size_t{1} << 20);
    std::size_t got = 0;
    int status = BZ_OK;
    for (;;) {
      if (text.size() - got < (std::size_t{1} << 16)) text.resize(text.size() * 2);
      z.next_out = text.data() + got;
      z.avail_out = static_cast<unsigned>(std::min<std::size_t>(text.size() - got, std::size_t{1} << 30));
      const unsigned room = z.avail_out;
      status = BZ2_bzDecompress(&z);
      got += room - z.avail_out;
      if (status != BZ_OK) break;
      if (z.avail_in == 0 && z.avail_out > 0) break;  // wants more than the piece holds
    }
    BZ2_bzDecompressEnd(&z);
    if (status == BZ_MEM_ERROR) throw std::bad_alloc{};
    ok = status == BZ_STREAM_END && z.avail_in == 0;
    cut_short = status == BZ_OK;
    text.resize(ok ? got : 0);
    stream = std::string{};
  }
};

Bzip2Decoder::Bzip2Decoder(RawRead raw, unsigned threads)
    : raw_{std::move(raw)}, workers_{std::make_unique<Workers>(std::clamp(threads, 1u, max_load_threads))} {}

Bzip2Decoder::~Bzip2Decoder() {
  if (!pending_) return;
  try {
    workers_->finish();  // its blocks go with this
  } catch (...) {
  }
}

Error Bzip2Decoder::fail(std::string message) {
  failure_ = std::move(message);
  done_ = true;
  return Error{.kind = ErrorKind::os, .os_errno = EIO};
}

Error Bzip2Decoder::read(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    if (text_index_ < text_.size()) {
      const std::string& text = text_[text_index_];
      const std::size_t n = std::min(size - got, text.size() - text_pos_);
      std::memcpy(data + got, text.data() + text_pos_, n);
      got += n;
      text_pos_ += n;
      if (text_pos_ == text.size()) ++text_index_, text_pos_ = 0;
      continue;
    }
    if (done_) return failure_.empty() ? Error{} : Error{.kind = ErrorKind::os, .os_errno = EIO};
    text_.clear();
    text_index_ = 0;
    if (Error error = step()) {
      if (!failure_.empty() && text_index_ < text_.size()) continue;  // the text before it first
      return error;
    }
  }
  return {};
}

// Reads another chunk of compressed bytes.
Error Bzip2Decoder::more(bool& any) {
  any = false;
  if (eof_) return {};
  const std::size_t old = in_.size();
  in_.resize(old + raw_chunk);
  std::size_t got = 0;
  const Error error = raw_(in_.data() + old, raw_chunk, got);
  in_.resize(old + got);
  if (error) return error;
  eof_ = got < raw_chunk;
  any = got > 0;
  scan();
  return {};
}

// Finds the magics that begin at or after scanned_ and end within in_. A
// magic at bit `shift` of byte i fills byte i + 1 with one of 16 values:
// only bytes before those are looked at further.
void Bzip2Decoder::scan() {
  const std::uint64_t total = std::uint64_t{in_.size()} * 8;
  if (total < 48) return;
  const std::uint64_t last = total - 48;  // the last bit a magic can begin at
  bool second[256] = {};
  for (const std::uint64_t magic : {block_magic, end_magic})
    for (unsigned shift = 0; shift < 8; ++shift) second[((magic << (16 - shift)) >> 48) & 0xFF] = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in_.data());
  for (std::uint64_t byte = scanned_ / 8; byte * 8 <= last; ++byte) {
    if (byte + 1 >= in_.size() || !second[bytes[byte + 1]]) continue;
    std::uint64_t window = 0;
    for (std::size_t i = 0; i < 8; ++i) window = window << 8 | (byte + i < in_.size() ? bytes[byte + i] : 0u);
    for (unsigned shift = 0; shift < 8; ++shift) {
      const std::uint64_t value = (window >> (16 - shift)) & mask48;
      if (value != block_magic && value != end_magic) continue;
      const std::uint64_t at = byte * 8 + shift;
      if (at >= scanned_ && at <= last) magics_.push_back(at);
    }
  }
  scanned_ = last + 1;
}

// Takes the decoded batch, if one is being decoded, and starts the next:
// stream headers and ends on the way are read here.
Error Bzip2Decoder::step() {
  if (!pending_) {
    if (Error error = start_batch()) return error;
    if (!pending_) return {};
  }
  workers_->finish();
  pending_ = false;
  std::vector<Block> blocks = std::move(blocks_);
  blocks_.clear();
  for (Block& block : blocks) {
    if (block.ok) {
      stream_crc_ = (stream_crc_ << 1 | stream_crc_ >> 31) ^ block.crc;
      text_.push_back(std::move(block.text));
      pos_ = block.end;
      corrupt_seen_ = false;
      joins_ = 0;
      continue;
    }
    if (!block.cut_short) corrupt_seen_ = true;
    // A block holds a false magic about once in 10^7 blocks: a piece that
    // still fails after many joins is damaged.
    if (++joins_ > max_joins) return fail("corrupt bzip2 data (a block that does not decode)");
    if (block.open)
      return fail(corrupt_seen_ ? "corrupt bzip2 data (a block that does not decode)"
                                : "truncated bzip2 data (the input ends inside a block)");
    // Its end was a magic inside its bits: joined to the next piece.
    magics_.erase(std::lower_bound(magics_.begin(), magics_.end(), block.end));
    return {};
  }
  // The next batch is decoded while this one's text is taken (an error on
  // the way comes after that text).
  return start_batch();
}

// Reads on from pos_ through stream headers and ends to the next block, and
// starts decoding a batch of pieces from there; no batch at the input's end.
Error Bzip2Decoder::start_batch() {
  bool any = false;
  for (;;) {
    // The bytes before pos_ are done with.
    if (const std::size_t drop = pos_ / 8; drop > 0) {
      in_.erase(0, drop);
      pos_ -= 8 * drop;
      scanned_ -= std::min<std::uint64_t>(scanned_, 8 * drop);
      magics_.erase(magics_.begin(), std::lower_bound(magics_.begin(), magics_.end(), 8 * drop));
      for (std::uint64_t& magic : magics_) magic -= 8 * drop;
    }
    if (header_) {
      while (in_.size() < pos_ / 8 + 4 && !eof_)
        if (Error error = more(any)) return error;
      const std::string_view head = std::string_view{in_}.substr(std::min<std::size_t>(pos_ / 8, in_.size()));
      if (head.empty()) {
        done_ = true;
        return {};
      }
      if (head.size() < 4 || !head.starts_with(bzip2_magic) || head[3] < '1' || head[3] > '9')
        return fail(head.size() < 4 &&
                            bzip2_magic.starts_with(head.substr(0, std::min<std::size_t>(head.size(), 3)))
                        ? "truncated bzip2 data (the input ends inside a stream header)"
                        : "corrupt bzip2 data (bytes after a stream that begin no other)");
      pos_ += 32;
      header_ = false;
      stream_crc_ = 0;
      corrupt_seen_ = false;
    }
    while (std::uint64_t{in_.size()} * 8 < pos_ + 80 && !eof_)
      if (Error error = more(any)) return error;
    if (std::uint64_t{in_.size()} * 8 < pos_ + 80)
      return fail("truncated bzip2 data (the input ends inside a stream)");
    const std::uint64_t magic = bits(in_, pos_, 48);
    if (magic == block_magic) break;
    if (magic != end_magic) return fail("corrupt bzip2 data (no block where one should begin)");
    if (bits(in_, pos_ + 48, 32) != stream_crc_)
      return fail("corrupt bzip2 data (a stream's checksum does not match its blocks)");
    pos_ = (pos_ + 80 + 7) / 8 * 8;
    header_ = true;
  }
  // A batch: pieces from pos_ to the next magics, up to an end of stream.
  const std::size_t batch = workers_->threads() == 1 ? 1 : std::size_t{4} * workers_->threads();
  std::uint64_t begin = pos_;
  while (blocks_.size() < batch) {
    auto next = std::upper_bound(magics_.begin(), magics_.end(), begin);
    while (next == magics_.end() && !eof_) {
      if (Error error = more(any)) return error;
      next = std::upper_bound(magics_.begin(), magics_.end(), begin);
    }
    Block& block = blocks_.emplace_back();
    block.begin = begin;
    block.open = next == magics_.end();
    block.end = block.open ? std::uint64_t{in_.size()} * 8 : *next;
    block.wrap(in_);
    if (block.open || bits(in_, block.end, 48) == end_magic) break;
    begin = block.end;
  }
  pending_ = true;
  workers_->start(blocks_.size(), [this](std::size_t i) { blocks_[i].decode(); });
  return {};
}

}  // namespace lorvane::io
