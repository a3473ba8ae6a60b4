/*
 * Turns the core's Error values, and C++ exceptions caught by a caller, into Python exceptions set
 * in the interpreter.
 */
#include "python/errors.hpp"

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>

namespace lorvane {

void set_error(const Error& error, const std::string& path) {
  switch (error.kind) {
    case ErrorKind::none:
    case ErrorKind::interrupted:  // the stop check has set the exception
      return;
    case ErrorKind::os: {
      // If the path is not valid UTF-8, the decoding error stays set instead of OSError.
      Ref filename{PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), nullptr)};
      if (!filename) return;
      // The call reads errno, so the core's saved code is put back just before it.
      errno = error.os_errno;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
      return;
    }
    case ErrorKind::invalid_utf8: {
      // The exception holds only the bad bytes, never the whole file.
      const std::string reason = error_message(error, path);
      Ref exc{PyUnicodeDecodeError_Create("utf-8", reinterpret_cast<const char*>(error.bytes),
                                          static_cast<Py_ssize_t>(error.length), 0,
                                          static_cast<Py_ssize_t>(error.length), reason.c_str())};
      if (exc) PyErr_SetObject(PyExc_UnicodeDecodeError, exc.get());
      return;
    }
    // These kinds carry only the core's text, raised as ValueError.
    case ErrorKind::nul_in_path:
    case ErrorKind::too_few_fields:
    case ErrorKind::too_many_triples:
    case ErrorKind::invalid_mean:
    case ErrorKind::empty_graph:
      PyErr_SetString(PyExc_ValueError, error_message(error, path).c_str());
      return;
  }
}

// Must be called inside a catch handler: the bare throw rethrows the exception being handled, and
// length_error is treated as out of memory. It returns nullptr so a C API function can return it
// directly.
PyObject* set_error_from_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
  return nullptr;
}

}  // namespace lorvane
