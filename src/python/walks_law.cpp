// The walk-law arguments of Graph.corpus() and Graph.walks(): the tool's
// --length, --steps, --direction, --dead-ends, --p and --q (law.hpp).
#include "python/walks_draw.hpp"  // first: Python.h goes before the standard headers

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "python/arguments.hpp"

namespace lorvane::walks {
namespace {

// One of `names` (a str); its index in `value`.
template <std::size_t N>
bool parse_name(PyObject* arg, const char* what, const std::array<std::string_view, N>& names, int& value) {
  if (!arg) return true;
  if (PyUnicode_Check(arg)) {
    const char* text = PyUnicode_AsUTF8(arg);
    if (!text) return false;
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == text) {
        value = static_cast<int>(i);
        return true;
      }
  }
  std::string known;
  for (std::size_t i = 0; i < N; ++i)
    known.append(i == 0 ? "" : i + 1 == N ? " or " : ", ").append("'").append(names[i]).append("'");
  PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", what, known.c_str(), arg);
  return false;
}

bool parse_factor(PyObject* arg, const char* what, double& value) {
  if (!arg) return true;
  value = PyFloat_AsDouble(arg);
  if (value == -1.0 && PyErr_Occurred()) return false;
  if (!(std::isfinite(value) && value > 0)) {
    PyErr_Format(PyExc_ValueError, "%s must be finite and greater than 0, got %R", what, arg);
    return false;
  }
  return true;
}

}  // namespace

bool parse_law_options(const LawArguments& args, bool mean_or_max_given, WalkOptions& options) {
  if (args.length && args.length != Py_None) {
    if (mean_or_max_given) {
      PyErr_SetString(PyExc_ValueError, "length excludes mean and max (every walk has exactly length edges)");
      return false;
    }
    std::uint64_t length;
    if (!to_uint64(args.length, length)) return false;
    options.length = length;
  }
  int steps = options.law.plain, direction = static_cast<int>(options.law.direction),
      dead_ends = static_cast<int>(options.law.dead_end);
  if (!parse_name(args.steps, "steps", step_names, steps) ||
      !parse_name(args.direction, "direction", direction_names, direction) ||
      !parse_name(args.dead_ends, "dead_ends", dead_end_names, dead_ends) ||
      !parse_factor(args.p, "p", options.law.p) || !parse_factor(args.q, "q", options.law.q))
    return false;
  options.law.plain = steps == 1;
  options.law.direction = static_cast<Direction>(direction);
  options.law.dead_end = static_cast<DeadEnd>(dead_ends);
  return true;
}

}  // namespace lorvane::walks
