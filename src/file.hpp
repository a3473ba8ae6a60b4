// Opening the data file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "error.hpp"

namespace lorvane {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file at `path` for reading; `size` is its size when it is a
// regular file, else 0. A directory is an error, as reading it would be.
Error open_file(const std::string& path, File& file, std::uint64_t& size);

}  // namespace lorvane
