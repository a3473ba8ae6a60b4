// The formats that `lorvane sample` writes paths in.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorvane::cli {

enum class Format : std::uint8_t {
  tsv,    // the path's strings joined by tabs
  jsonl,  // one JSON array of strings per line
  text,   // tokens joined by spaces, whitespace in labels escaped (cli/tokens.hpp)
  ids,    // token ids joined by spaces, with a vocabulary file (cli/tokens.hpp)
};

// The names of --format, by value.
inline constexpr std::string_view format_names[] = {"tsv", "jsonl", "text", "ids"};
inline std::string_view format_name(Format format) { return format_names[static_cast<int>(format)]; }

}  // namespace lorvane::cli
