// Opening the data file, and the UTF-8 check of its content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace lorvane {

// Asks for huge pages behind [data, data + bytes), a large array not yet
// written (on Linux; elsewhere nothing): far fewer page faults when it is
// first written, and far fewer misses of the address-translation cache when
// it is read at random. A hint only: it changes no result.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file at `path` for reading; `size` is its size when it is a
// regular file, else 0. A directory is an error, as reading it would be.
Error open_file(const std::string& path, File& file, std::uint64_t& size);

// Checks that `text` is valid UTF-8. On failure the error names the first
// bad byte's offset, its 1-based line, how many bytes form the bad sequence
// and why it is bad, in the wording of Python's UTF-8 decoder.
Error check_utf8(std::string_view text);
// The same, counting the line feeds of valid text on the way.
Error check_utf8(std::string_view text, std::uint64_t& line_feeds);

}  // namespace lorvane
