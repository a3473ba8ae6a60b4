// Failures of the core, reported as plain values: a kind and the facts that
// a message needs. The fronts (the Python module, the command-line tool) turn
// them into their own errors; `error_message` gives both the same wording.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane {

enum class ErrorKind : std::uint8_t {
  none,
  os,                // the file could not be opened or read: `os_errno`
  nul_in_path,       // the path holds a NUL character
  invalid_utf8,      // `offset`, `length` bad bytes at `line`; `reason` says why
  too_few_fields,    // `line` has `count` fields
  too_many_triples,  // more than `count` lines
  invalid_mean,      // `value` is not finite and > 0
  empty_graph,       // no node to start a path from
  interrupted,       // the caller's stop check asked to stop
};

struct Error {
  ErrorKind kind = ErrorKind::none;
  int os_errno = 0;
  std::uint64_t line = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t count = 0;
  double value = 0.0;
  const char* reason = "";
  unsigned char bytes[4] = {};  // invalid_utf8: the bad bytes (`length` of them)

  explicit operator bool() const noexcept { return kind != ErrorKind::none; }
};

// The message for every kind but `os`, whose wording belongs to the platform.
// `path` is the data file's path as the caller gave it.
std::string error_message(const Error& error, std::string_view path);

}  // namespace lorvane
