// SHA-256 (FIPS 180-4), for the manifest's checksum of the input's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::io {

class Sha256 {
 public:
  Sha256() noexcept;
  void update(std::string_view bytes) noexcept;
  // The digest as 64 lowercase hexadecimal digits; ends the hashing.
  std::string hex_digest() noexcept;

 private:
  void compress(const unsigned char* block) noexcept;

  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> block_{};
  std::size_t held_ = 0;      // bytes in block_
  std::uint64_t length_ = 0;  // bytes hashed
};

}  // namespace lorvane::io
