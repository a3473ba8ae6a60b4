// Message text as the Python module's exceptions print it.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace lorvane::cli {

// `s` as Python's repr() of the str shows it; bytes that are not UTF-8 show
// as the surrogates that os.fsdecode gives them.
std::string python_str_repr(std::string_view s);

// str(OSError(number, strerror, path)).
std::string os_message(int number, std::string_view path);

// str() of the exception that the module raises for a core error.
std::string data_message(const Error& error, std::string_view path);

}  // namespace lorvane::cli
