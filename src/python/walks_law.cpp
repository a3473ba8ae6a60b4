// The walk-law arguments of Graph.corpus() and Graph.walks(): the tool's
// --length, --steps, --direction, --dead-ends, --p, --q and --parallel-edges
// (law.hpp); and the relation labels of Graph()'s filters.
#include "python/walks_draw.hpp"  // first: Python.h goes before the standard headers

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "python/arguments.hpp"

namespace lorvane::walks {
namespace {

// One of `names` (a str); its index in `value`.
template <std::size_t N>
bool parse_name(PyObject* arg, const char* what, const std::array<std::string_view, N>& names, int& value) {
  // An absent keyword (a null pointer) leaves `value` at whatever the caller put there and counts
  // as success, so defaults come from the caller.
  if (!arg) return true;
  if (PyUnicode_Check(arg)) {
    const char* text = PyUnicode_AsUTF8(arg);
    // A failed UTF-8 conversion already has its own Python exception set, and it is passed up as
    // it is.
    if (!text) return false;
    // The scan compares the exact UTF-8 text and stores the first matching index. A str that
    // matches nothing falls through to the error below, just as a non-str does.
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == text) {
        value = static_cast<int>(i);
        return true;
      }
  }
  // This builds the accepted names for the message. Separators run "", then ", ", then " or "
  // before the last name: with three names a, b and c it reads 'a', 'b' or 'c'.
  std::string known;
  for (std::size_t i = 0; i < N; ++i)
    known.append(i == 0 ? "" : i + 1 == N ? " or " : ", ").append("'").append(names[i]).append("'");
  PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", what, known.c_str(), arg);
  return false;
}

// As in parse_name, a null argument keeps the caller's default. Anything PyFloat_AsDouble converts
// (a float, an int, an object with __float__) is accepted, then range-checked.
bool parse_factor(PyObject* arg, const char* what, double& value) {
  if (!arg) return true;
  value = PyFloat_AsDouble(arg);
  // A result of -1.0 means failure only when an exception is also set; a genuine -1.0 goes on to
  // the range check.
  if (value == -1.0 && PyErr_Occurred()) return false;
  // The test is negated so that NaN, which fails every comparison, is refused along with
  // infinities, 0 and negatives.
  if (!(std::isfinite(value) && value > 0)) {
    PyErr_Format(PyExc_ValueError, "%s must be finite and greater than 0, got %R", what, arg);
    return false;
  }
  return true;
}

}  // namespace

// Any keyword that was left out keeps what `options` already holds. On false a Python exception is
// set; length, p and q may already have been written by then, while the four enum fields are
// stored only after every parse succeeded.
bool parse_law_options(const LawArguments& args, bool mean_or_max_given, WalkOptions& options) {
  // Both None and an absent length leave options.length as it was.
  if (args.length && args.length != Py_None) {
    if (mean_or_max_given) {
      PyErr_SetString(PyExc_ValueError, "length excludes mean and max (every walk has exactly length edges)");
      return false;
    }
    std::uint64_t length;
    if (!to_uint64(args.length, length)) return false;
    options.length = length;
  }
  // The working ints start from the current law, so an omitted name keeps its setting. The bool
  // `plain` converts to index 0 or 1 of step_names.
  int steps = options.law.plain, direction = static_cast<int>(options.law.direction),
      dead_ends = static_cast<int>(options.law.dead_end), parallel = static_cast<int>(options.law.parallel);
  // The parses short-circuit: the first failure stops the chain with its exception set.
  if (!parse_name(args.steps, "steps", step_names, steps) ||
      !parse_name(args.direction, "direction", direction_names, direction) ||
      !parse_name(args.dead_ends, "dead_ends", dead_end_names, dead_ends) ||
      !parse_name(args.parallel_edges, "parallel_edges", parallel_edges_names, parallel) ||
      !parse_factor(args.p, "p", options.law.p) || !parse_factor(args.q, "q", options.law.q))
    return false;
  // Only index 1 of step_names sets plain; every other index clears it.
  options.law.plain = steps == 1;
  options.law.direction = static_cast<Direction>(direction);
  options.law.dead_end = static_cast<DeadEnd>(dead_ends);
  options.law.parallel = static_cast<ParallelEdges>(parallel);
  return true;
}

// The labels of an iterable of str (not a str itself) into `labels`.
bool relation_labels(PyObject* value, const char* what, std::vector<std::string>& labels) {
  // A str is iterable, so without this check each character would become a label. A bytes object
  // is refused here too.
  if (PyUnicode_Check(value) || PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an iterable of relation labels, not a str", what);
    return false;
  }
  // PySequence_Fast yields an indexable list or tuple, owned by Ref. A non-iterable raises
  // TypeError with the given text.
  Ref items{PySequence_Fast(value, "relation labels must come in an iterable of str")};
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    Py_ssize_t size;
    // A non-str item gives null with no exception set, so only that case raises the TypeError
    // below. A str that cannot be encoded keeps its own error.
    const char* utf8 = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (!utf8) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "%s: labels must be str, not %.100s", what, Py_TYPE(item)->tp_name);
      return false;
    }
    // The explicit size keeps labels that contain NUL whole. Labels are appended to what `labels`
    // already holds, and on failure the earlier ones stay.
    labels.emplace_back(utf8, static_cast<std::size_t>(size));
  }
  return true;
}

// A list of str of `labels`.
PyObject* label_list(const std::vector<std::string>& labels) {
  // Ref drops the partial list on any failure, and release hands the new reference to the caller.
  // An empty `labels` gives an empty list.
  Ref list{PyList_New(0)};
  if (!list) return nullptr;
  for (const std::string& label : labels) {
    // Decoding is strict (no error handler), so a label that is not valid UTF-8 raises
    // UnicodeDecodeError and returns null.
    Ref item{PyUnicode_DecodeUTF8(label.data(), static_cast<Py_ssize_t>(label.size()), nullptr)};
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace lorvane::walks
