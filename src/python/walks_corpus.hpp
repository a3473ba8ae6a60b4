// What Graph.corpus() and Graph.write_corpus() share: a corpus's options
// from the call's arguments.
#pragma once

#include "python/walks.hpp"  // first: Python.h goes before the standard headers

#include <cstdint>
#include <vector>

#include "corpus/corpus.hpp"
#include "python/walks_draw.hpp"

namespace lorvane::walks {

// The corpus's arguments, borrowed; null: not given.
struct CorpusArgs {
  PyObject* count = nullptr;
  PyObject* per_entity = nullptr;
  PyObject* starts = nullptr;
  PyObject* seed = nullptr;
  PyObject* mean = nullptr;
  PyObject* max_len = nullptr;
  PyObject* form = nullptr;
  PyObject* threads = nullptr;
  int single_stream = 0;
  LawArguments law;
};

// Fills `options` (its start list points into `list`, which must stay in
// place), `threads` and `count` (the paths in all). False with an exception
// set.
bool parse_corpus_args(GraphState& graph, const CorpusArgs& args, corpus::CorpusOptions& options,
                       std::vector<std::uint32_t>& list, unsigned& threads, std::uint64_t& count);

}  // namespace lorvane::walks
