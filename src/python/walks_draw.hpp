// What the drawing methods of lorvane_walks share: their options, start
// lists, rows of ids, and batches as lists of str or as id arrays.
#pragma once

#include "python/walks.hpp"  // first: Python.h goes before the standard headers

#include <cstdint>
#include <vector>

namespace lorvane::walks {

// The walk law and how a walk is written.
struct WalkOptions {
  double mean = 2.0;
  std::uint64_t max_len = 10;
  WalkForm form = WalkForm::path;
};

// Walks as ids back to back, and where each ends.
struct Rows {
  std::vector<std::uint32_t> tokens;
  std::vector<std::int64_t> ends;
};

// Argument conversions; each false with an exception set. Null arguments
// (not given) leave the defaults.
bool parse_form(PyObject* value, WalkForm& form);
bool parse_walk_options(PyObject* mean, PyObject* max_len, PyObject* form, WalkOptions& options);
bool parse_threads(PyObject* value, unsigned& threads);
// Entity ids from an integer buffer, or from a sequence of ids and labels.
bool parse_starts(GraphState& graph, PyObject* value, std::vector<std::uint32_t>& ids);

// A list of lists of the graph's shared token strs; rows.ends counted from
// `first_end`.
PyObject* rows_to_lists(GraphState& graph, const Rows& rows, std::int64_t first_end);
// (tokens, offsets) as two IdArrays, offsets starting at 0.
PyObject* rows_to_arrays(PyTypeObject* array_type, Rows&& rows);

}  // namespace lorvane::walks
