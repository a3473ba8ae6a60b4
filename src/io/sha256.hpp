// SHA-256 (FIPS 180-4), for the manifest's checksums of the input and the
// outputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "workers.hpp"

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

// The size and SHA-256 of the file at `path`, read whole (for a graph loaded
// earlier). 0, the errno that stopped it, or -1 if `stop` said so (asked
// once per MiB).
int hash_file(const std::string& path, std::uint64_t& bytes, std::string& digest, const StopCheck& stop);

}  // namespace lorvane::io
