// Turning the core's failures into Python exceptions, for the C++ fronts
// that run in the interpreter (the module and the test probe).
#pragma once

#include "python/ref.hpp"  // first: Python.h goes before the standard headers

#include <string>

#include "error.hpp"

namespace lorvane {

// Sets the Python exception for a core error about the file at `path`:
// OSError (with the file name), UnicodeDecodeError (holding only the bad
// bytes) or ValueError, with the core's message.
void set_error(const Error& error, const std::string& path);

// Maps the C++ exception being handled to a Python one (MemoryError for a
// failed allocation, else SystemError); returns null. Call it only in a
// catch block.
PyObject* set_error_from_exception() noexcept;

}  // namespace lorvane
