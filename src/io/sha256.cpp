/*
 * Computes SHA-256 incrementally. update() gathers bytes into 64-byte blocks and passes each full
 * block to compress(), which mixes it into the eight-word state. hex_digest() pads the last block
 * with the message length and prints the state. It changes block_ and state_, so it must come
 * once, after every update(). hash_file() feeds a file through one such object in 1 MiB reads.
 */
#include "io/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <vector>

namespace lorvane::io {
namespace {

// One constant per round: compress() adds the i-th one in round i of its 64 rounds.
constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

Sha256::Sha256() noexcept
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {
}

void Sha256::compress(const unsigned char* block) noexcept {
  std::uint32_t w[64];
  // Each 4 bytes are read as a big-endian word, e.g. 01 02 03 04 gives 0x01020304.
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  // The other 48 schedule words are each derived from four earlier words.
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, h] = state_;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                             ((e & f) ^ (~e & g)) + round_constants[i] + w[i];
    const std::uint32_t t2 =
        (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The assignments run left to right, and each value is read before it is overwritten; e takes
    // d + t1 before d takes c.
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  const std::uint32_t add[8] = {a, b, c, d, e, f, g, h};
  // The working values are added back into the state, so each block builds on the blocks before
  // it.
  for (int i = 0; i < 8; ++i) state_[i] += add[i];
}

void Sha256::update(std::string_view bytes) noexcept {
  // length_ counts every byte given, including bytes still held in block_, because the padding
  // needs the full length.
  length_ += bytes.size();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  // A partly filled block is topped up first; if the new bytes still do not fill it, nothing is
  // compressed yet.
  if (held_ > 0) {
    const std::size_t take = std::min(size, 64 - held_);
    std::copy_n(data, take, block_.data() + held_);
    held_ += take, data += take, size -= take;
    if (held_ < 64) return;
    compress(block_.data());
    held_ = 0;
  }
  // Whole blocks are compressed straight from the input, without copying.
  for (; size >= 64; data += 64, size -= 64) compress(data);
  std::copy_n(data, size, block_.data());
  held_ = size;
}

std::string Sha256::hex_digest() noexcept {
  // Taken before padding changes anything; 3 bytes hashed give 24.
  const std::uint64_t bits = length_ * 8;
  // A 1 bit, zeros up to 56 bytes into a block, the length in bits.
  block_[held_++] = 0x80;
  // After the 0x80 byte, more than 56 bytes leave no room for the 8-byte length. With 60 bytes
  // held (61 after the marker), this block is zero-filled and compressed, and the length goes in a
  // fresh block. With 55 bytes held, the marker makes 56 and the length still fits.
  if (held_ > 56) {
    std::fill(block_.begin() + held_, block_.end(), 0);
    compress(block_.data());
    held_ = 0;
  }
  std::fill(block_.begin() + held_, block_.begin() + 56, 0);
  // The bit length fills the last 8 bytes, most significant byte first.
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  compress(block_.data());
  static constexpr char hex[] = "0123456789abcdef";
  std::string digest;
  for (const std::uint32_t word : state_)
    for (int shift = 28; shift >= 0; shift -= 4) digest.push_back(hex[(word >> shift) & 0xF]);
  return digest;
}

int hash_file(const std::string& path, std::uint64_t& bytes, std::string& digest, const StopCheck& stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  Sha256 hash;
  std::vector<char> chunk(std::size_t{1} << 20);
  bytes = 0;
  int result = 0;
  for (;;) {
    // Checked before every read, EINTR retries included, so at most 1 MiB is read between checks.
    if (stop()) {
      result = -1;
      break;
    }
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    hash.update({chunk.data(), static_cast<std::size_t>(n)});
    bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // On failure or stop, digest is left as it was, while bytes holds what was read so far.
  if (result == 0) digest = hash.hex_digest();
  return result;
}

}  // namespace lorvane::io
