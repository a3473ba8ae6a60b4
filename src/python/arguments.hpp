// Arguments of the Python fronts: binding a call's arguments to names,
// integers as `operator.index` sees them, paths as `open()` takes them, and
// what a load needs from the interpreter (its thread count, its stop check).
#pragma once

#include "python/ref.hpp"  // first: Python.h goes before the standard headers

#include <cstdint>
#include <span>
#include <string>

namespace lorvane {

// Binds the positional tuple and keyword dict (or null) to `names`, all
// required, storing new references in `values`. On failure sets TypeError
// with the message of the first failure and returns false.
bool bind_arguments(const char* label, std::span<const char* const> names, PyObject* args, PyObject* kwargs,
                    std::span<Ref> values);

// An integer in 0 .. 2^64 - 1, as `operator.index` sees it.
bool to_uint64(PyObject* value, std::uint64_t& out);

// A path as `open()` takes it: a str, bytes or an os.PathLike giving one.
// `path`: its bytes for the file system; `name`: its str, as messages and
// OSError's filename give it. False with an exception set.
bool to_path(PyObject* value, std::string& path, Ref& name);

// The threads a load may run on: LORVANE_THREADS if it names 2 or more (at
// most max_load_threads; a small file takes fewer), else one.
unsigned load_threads_from_environment();

// A load's stop check with the interpreter's lock held: a signal's Python
// handler runs here; if it raised, the load stops with that exception set.
bool signal_raised(void*);

// The same with the lock released by the thread whose state `context` (a
// PyThreadState*) is: takes the lock back for the check, then releases it.
bool signal_raised_unlocked(void* context);

}  // namespace lorvane
