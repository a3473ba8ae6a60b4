/*
 * Binds a Python call's arguments to named parameters, turns Python integers and path objects into
 * C++ values, reads the load's thread count from the environment and checks for pending signals
 * during a load. bind_arguments works on a private copy of the keyword dict and deletes each name
 * it binds, so any key left at the end is unknown; it checks surplus positionals last.
 */
#include "python/arguments.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "workers.hpp"

namespace lorvane {

bool bind_arguments(const char* label, std::span<const char* const> names, PyObject* args, PyObject* kwargs,
                    std::span<Ref> values) {
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  Ref keywords;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    keywords = Ref{PyDict_Copy(kwargs)};  // the caller's dict is never changed
    if (!keywords) return false;
  }
  Py_ssize_t used = 0;
  // A name takes its keyword value only if no positional fills its slot, since giving both is an
  // error; otherwise it takes the positional at its index.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto index = static_cast<Py_ssize_t>(i);
    if (keywords) {
      Ref name{PyUnicode_FromString(names[i])};
      if (!name) return false;
      PyObject* value = PyDict_GetItemWithError(keywords.get(), name.get());
      if (value) {
        if (index < given) {
          PyErr_Format(PyExc_TypeError, "%s got multiple values for argument: %s", label, names[i]);
          return false;
        }
        values[i] = Ref{Py_NewRef(value)};
        // Deleting the bound key leaves in the copy only keywords that match no name, reported
        // after the loop.
        if (PyDict_DelItem(keywords.get(), name.get()) < 0) return false;
        continue;
      }
      // A null from PyDict_GetItemWithError means either absent or failed; only a set error
      // indicator means failure.
      if (PyErr_Occurred()) return false;
    }
    if (index < given) {
      values[i] = Ref{Py_NewRef(PyTuple_GET_ITEM(args, index))};
      ++used;
      continue;
    }
    PyErr_Format(PyExc_TypeError, "%s missing required positional argument: %s", label, names[i]);
    return false;
  }
  if (keywords && PyDict_GET_SIZE(keywords.get()) > 0) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Only the first leftover key, in dict order, is named in the message.
    PyDict_Next(keywords.get(), &pos, &key, &value);
    Ref text{PyObject_Str(key)};
    if (!text) return false;
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument: %U", label, text.get());
    return false;
  }
  // used counts bound positionals: with three names and four positionals, used is 3 and the
  // message reads "takes at most 3 positional arguments (4 given)".
  if (used < given) {
    PyErr_Format(PyExc_TypeError, "%s takes at most %zd positional argument%s (%zd given)", label, used,
                 used == 1 ? "" : "s", given);
    return false;
  }
  return true;
}

bool to_uint64(PyObject* value, std::uint64_t& out) {
  Ref index{PyNumber_Index(value)};
  if (!index) return false;
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  // All ones is both the error return and the valid value 2^64 - 1, so only a set error means
  // failure.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = result;
  return true;
}

bool to_path(PyObject* value, std::string& path, Ref& name) {
  Ref fspath{PyOS_FSPath(value)};
  if (!fspath) return false;
  // A NUL is left in, for the core's own message about it.
  Ref bytes;
  // A str is encoded for the file system and kept as the name; bytes are kept as they are and
  // decoded for the name.
  if (PyUnicode_Check(fspath.get())) {
    bytes = Ref{PyUnicode_EncodeFSDefault(fspath.get())};
    name = Ref{Py_NewRef(fspath.get())};
  } else {
    bytes = Ref{Py_NewRef(fspath.get())};
    name = Ref{
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fspath.get()), PyBytes_GET_SIZE(fspath.get()))};
    if (!name) return false;
  }
  if (!bytes) return false;
  path.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

unsigned load_threads_from_environment() {
  const char* const value = std::getenv("LORVANE_THREADS");
  if (value == nullptr) return 1;
  char* end;
  errno = 0;
  const unsigned long long threads = std::strtoull(value, &end, 10);
  // Anything but a whole decimal number of 2 or more gives one thread: "8x", "-3", "" and an
  // overflowing value all give 1, while "16" gives min(16, max_load_threads).
  if (end == value || *end != '\0' || errno != 0 || value[0] == '-' || threads < 2) return 1;
  return static_cast<unsigned>(std::min<unsigned long long>(threads, max_load_threads));
}

bool signal_raised(void*) { return PyErr_CheckSignals() != 0; }

bool signal_raised_unlocked(void* context) {
  // PyErr_CheckSignals needs the interpreter's lock, so it is taken back from the saved state and
  // released again after the check.
  PyEval_RestoreThread(static_cast<PyThreadState*>(context));
  const bool raised = PyErr_CheckSignals() != 0;
  PyEval_SaveThread();
  return raised;
}

}  // namespace lorvane
