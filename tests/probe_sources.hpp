// Sources for the probe's reads: the bytes of a text before a cut, then a
// read error (EIO), as a file with a bad sector reads: in order, or at
// offsets.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "error.hpp"
#include "reader.hpp"

namespace lorvane_probe {

inline lorvane::ByteSource cut_source(std::string_view text, std::size_t cut) {
  using lorvane::Error, lorvane::ErrorKind;
  return [text, cut, at = std::size_t{0}](char* data, std::size_t size, std::size_t& got) mutable {
    got = std::min(size, cut - std::min(at, cut));
    std::memcpy(data, text.data() + at, got);
    at += got;
    return got < size && at < text.size() ? Error{.kind = ErrorKind::os, .os_errno = EIO} : Error{};
  };
}

inline lorvane::PositionalSource cut_source_at(std::string_view text, std::size_t cut) {
  using lorvane::Error, lorvane::ErrorKind;
  return [text, cut](char* data, std::size_t size, std::uint64_t at, std::size_t& got) {
    const std::size_t begin = std::min<std::uint64_t>(at, text.size());
    got = std::min(size, std::max(begin, cut) - begin);
    std::memcpy(data, text.data() + begin, got);
    return got < size && begin + got < text.size() ? Error{.kind = ErrorKind::os, .os_errno = EIO} : Error{};
  };
}

}  // namespace lorvane_probe
