// The formats that `lorvane sample` writes paths in.
#pragma once

#include <cstdint>

namespace lorvane::cli {

enum class Format : std::uint8_t {
  tsv,    // the path's strings joined by tabs
  jsonl,  // one JSON array of strings per line
  text,   // tokens joined by spaces, whitespace in labels escaped (cli/tokens.hpp)
  ids,    // token ids joined by spaces, with a vocabulary file (cli/tokens.hpp)
};

}  // namespace lorvane::cli
