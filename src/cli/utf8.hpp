// UTF-8 decoding for the tool's messages, JSON and text tokens.
#pragma once

#include <cstddef>
#include <string_view>

namespace lorvane::cli {

// Decodes one UTF-8 sequence at `i` into `cp`; returns its length, 0 if invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// Whether Python's str.isspace() is true for the character.
bool python_isspace(char32_t c) noexcept;

}  // namespace lorvane::cli
