// What the drawing methods of lorvane_walks share: their options, start
// lists, rows of ids, and batches as lists of str or as id arrays.
#pragma once

#include "python/walks.hpp"  // first: Python.h goes before the standard headers

#include <cstdint>
#include <vector>

#include "corpus/tokens.hpp"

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

// Appends walks to `tokens` as ids, in form W: one row per walk.
template <WalkForm W>
struct IdSink {
  std::uint32_t node_count;
  std::vector<std::uint32_t>& tokens;
  bool at_start = true;

  bool begin(std::uint64_t) noexcept {
    at_start = true;
    return true;
  }
  bool node(std::uint32_t id) {
    if (at_start || W == WalkForm::path) tokens.push_back(id);
    at_start = false;
    return true;
  }
  bool edge(std::uint32_t label, bool forward, std::uint32_t reached) {
    if constexpr (W != WalkForm::entities)
      tokens.push_back(static_cast<std::uint32_t>(cli::relation_token_id(node_count, label, forward)));
    if constexpr (W != WalkForm::path) tokens.push_back(reached);
    return true;
  }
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
