// Whole-file reading and the UTF-8 check of its content.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "error.hpp"

namespace lorvane {

// Asks for huge pages behind [data, data + bytes), a large array not yet
// written (on Linux; elsewhere nothing): far fewer page faults when it is
// first written, and far fewer misses of the address-translation cache when
// it is read at random. A hint only: it changes no result.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// Reads the whole file at `path` into `text`, bytes unchanged.
Error read_file(const std::string& path, std::string& text);

// Reads `stream` to its end into `text` (for standard input).
Error read_stream(std::FILE* stream, std::string& text);

// Checks that `text` is valid UTF-8. On failure the error names the first
// bad byte's offset, its 1-based line, how many bytes form the bad sequence
// and why it is bad, in the wording of Python's UTF-8 decoder.
Error check_utf8(std::string_view text);

}  // namespace lorvane
