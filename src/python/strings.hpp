// Labels as Python str objects, made straight from the stored UTF-8 bytes
// (ASCII labels without a decode).
#pragma once

#include "python/ref.hpp"  // first: Python.h goes before the standard headers

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "labels.hpp"

namespace lorvane {

namespace detail {

// Copies the n bytes at `from` as two blocks of `width` bytes, overlapping
// when n < 2 * width (width <= n).
template <std::size_t width>
inline void copy_two_blocks(char* to, const char* from, std::size_t n) noexcept {
  char head[width], tail[width];
  std::memcpy(head, from, width);
  std::memcpy(tail, from + n - width, width);
  std::memcpy(to, head, width);
  std::memcpy(to + n - width, tail, width);
}

// Copies n bytes; labels are short, so most copies need no library call.
inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
  if (n >= 16 && n <= 32) return copy_two_blocks<16>(to, from, n);
  if (n >= 8 && n < 16) return copy_two_blocks<8>(to, from, n);
  if (n >= 4 && n < 8) return copy_two_blocks<4>(to, from, n);
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    return;
  }
  std::memcpy(to, from, n);
}

}  // namespace detail

// A new str of the label's UTF-8 bytes followed by `suffix` (ASCII).
// Inline: it is the inner step of filling a path.
inline PyObject* new_label_str(const Labels& labels, std::uint32_t id, std::string_view suffix) {
  const std::string_view label = labels[id];
  if (labels.is_ascii(id)) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(label.size() + suffix.size()), 127);
    if (!str) return nullptr;
    auto* data = static_cast<char*>(PyUnicode_DATA(str));
    detail::copy_bytes(data, label.data(), label.size());
    detail::copy_bytes(data + label.size(), suffix.data(), suffix.size());
    return str;
  }
  if (suffix.empty())
    return PyUnicode_DecodeUTF8(label.data(), static_cast<Py_ssize_t>(label.size()), nullptr);
  std::string joined;
  joined.reserve(label.size() + suffix.size());
  joined.append(label).append(suffix);
  return PyUnicode_DecodeUTF8(joined.data(), static_cast<Py_ssize_t>(joined.size()), nullptr);
}

// A new tuple of every label's str, in id order, each followed by `suffix`.
PyObject* new_label_tuple(const Labels& labels, std::string_view suffix);

}  // namespace lorvane
