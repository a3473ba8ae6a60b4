// What the drawing methods of lorvane_walks share: their options, start
// lists, rows of ids, and batches as lists of str or as id arrays.
#pragma once

#include "python/walks.hpp"  // first: Python.h goes before the standard headers

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corpus/corpus.hpp"
#include "corpus/tokens.hpp"
#include "law.hpp"

namespace lorvane::walks {

using corpus::Form;
using corpus::TokenRows;

// The walk law and how a walk is written.
struct WalkOptions {
  double mean = 2.0;
  std::uint64_t max_len = 10;
  Form form = Form::path;
  std::optional<std::uint64_t> length;  // every walk exactly this many edges
  WalkLaw law;
};

// The law's keyword arguments (null: not given), as the tool's options.
struct LawArguments {
  PyObject* length = nullptr;
  PyObject* steps = nullptr;
  PyObject* direction = nullptr;
  PyObject* dead_ends = nullptr;
  PyObject* p = nullptr;
  PyObject* q = nullptr;
  PyObject* parallel_edges = nullptr;
};

// Appends walks to `rows` as token ids (the ids format's numbers), in form
// W: one row per walk.
template <Form W>
struct IdSink {
  std::uint32_t node_count;
  TokenRows& rows;
  bool at_start = true;

  bool begin(std::uint64_t) noexcept {
    at_start = true;
    return true;
  }
  bool node(std::uint32_t id) {
    if (at_start || W == Form::path) rows.tokens.push_back(id);
    if (!at_start) rows.offsets.push_back(static_cast<std::int64_t>(rows.tokens.size()));
    at_start = false;
    return true;
  }
  bool edge(std::uint32_t label, bool forward, std::uint32_t reached) {
    if constexpr (W != Form::entities)
      rows.tokens.push_back(
          static_cast<std::uint32_t>(corpus::relation_token_id(node_count, label, forward)));
    if constexpr (W != Form::path) rows.tokens.push_back(reached);
    return true;
  }
};

// Argument conversions; each false with an exception set. Null arguments
// (not given) leave the defaults.
bool parse_form(PyObject* value, Form& form);
bool parse_walk_options(PyObject* mean, PyObject* max_len, PyObject* form, WalkOptions& options);
bool parse_threads(PyObject* value, unsigned& threads);
bool parse_law_options(const LawArguments& args, bool mean_or_max_given, WalkOptions& options);
// The labels of an iterable of str (not a str itself) into `labels`, and
// back as a list of str.
bool relation_labels(PyObject* value, const char* what, std::vector<std::string>& labels);
PyObject* label_list(const std::vector<std::string>& labels);
// Entity ids from an integer buffer, or from a sequence of ids and labels.
bool parse_starts(GraphState& graph, PyObject* value, std::vector<std::uint32_t>& ids);

// A list of lists of the graph's shared token strs.
PyObject* rows_to_lists(GraphState& graph, const TokenRows& rows);
// (tokens, offsets) as two IdArrays, which take the vectors.
PyObject* rows_to_arrays(PyTypeObject* array_type, TokenRows&& rows);
// The rows of `parts` in order, as one.
TokenRows join_rows(std::vector<TokenRows>&& parts);

}  // namespace lorvane::walks
