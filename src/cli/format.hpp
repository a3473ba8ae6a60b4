// The formats that `lorvane sample` writes paths in.
#pragma once

#include <cstdint>

namespace lorvane::cli {

enum class Format : std::uint8_t {
  tsv,    // the path's strings joined by tabs
  jsonl,  // one JSON array of strings per line
};

}  // namespace lorvane::cli
