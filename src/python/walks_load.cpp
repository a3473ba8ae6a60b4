// lorvane_walks.Graph's load from a path: a triples file read and built,
// or a graph file mapped (graph_file.hpp), then the relation filter and the
// weights.
#include "python/walks.hpp"  // first: Python.h goes before the standard headers

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "file.hpp"
#include "graph_file.hpp"
#include "io/data_source.hpp"
#include "python/errors.hpp"

namespace lorvane::walks {

// The function fills graph.kg, either by mapping a graph file or by parsing a triples file. On
// false a Python exception is set.
bool load_from_path(GraphState& graph) {
  std::vector<double> entry_weights;
  std::string message;  // the input's own failure: a damaged gzip stream, not text, a bad weight
  File file;
  std::uint64_t size = 0;
  // The size is recorded even when opening fails. write_corpus compares file_size with the file's
  // size at writing time.
  Error error = open_file(graph.path, file, size);
  graph.file_size = size;
  // This is a first guess from the column. The graph-file branch replaces it with what the file
  // itself says.
  bool weighted = graph.weights_column > 0;
  // If opening failed, both branches are skipped and set_error below reports it.
  if (!error && names_graph_file(graph.path)) {
    // A graph file: mapped, its arrays read in place.
    if (graph.skip_lines > 0 || graph.weights_column > 0) {
      PyErr_Format(PyExc_ValueError,
                   "%s: a graph file: skip_lines and weights_column are for a triples file (give them to "
                   "lorvane build)",
                   graph.source_name().c_str());
      return false;
    }
    if (graph.format || graph.keep_literals || graph.graphs_given) {
      PyErr_Format(PyExc_ValueError,
                   "%s: a graph file: format, keep_literals and graphs are for a triples file (give them to "
                   "lorvane build)",
                   graph.source_name().c_str());
      return false;
    }
    GraphFileFacts facts;
    {
      // Unlocked releases the interpreter's lock for this scope. No Python API may run inside it,
      // which is why the message is kept and raised only afterwards.
      Unlocked unlocked;
      message = open_graph_file(graph.path, graph.kg, facts, &entry_weights, graph.threads);
    }
    if (!message.empty()) {
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return false;
    }
    weighted = facts.weighted;
    graph.mapped = true;
  } else if (!error) {
    // stop_check lets the reader notice a pending signal while the lock is released.
    Unlocked unlocked;
    error = io::read_data(file.get(), size, graph.path,
                          {.skip_lines = graph.skip_lines,
                           .threads = graph.threads,
                           .stop = unlocked.stop_check(),
                           .weights_column = graph.weights_column,
                           .entry_weights = &entry_weights,
                           .format = graph.format.value_or(io::format_for_name(graph.path)),
                           .keep_literals = graph.keep_literals,
                           .graphs = graph.graphs},
                          graph.kg, message);
  }
  // An interrupted read may leave a message too. It is skipped so that set_error reports the
  // interruption instead of a ValueError.
  if (!message.empty() && error.kind != ErrorKind::interrupted) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
  }
  if (error) {
    set_error(error, graph.source_name());
    return false;
  }
  // The relation filter runs after either route. Entry weights are handed to it only for a
  // weighted graph.
  if (graph.relations.active()) {
    const FilterResult result =
        filter_graph_relations(graph.kg, graph.relations, weighted ? &entry_weights : nullptr);
    if (const std::optional<std::string>& unknown = result.unknown) {
      // The "replace" handler yields a str even for a label that is not valid UTF-8. If the decode
      // still fails, its own exception stays set.
      Ref label{PyUnicode_DecodeUTF8(unknown->data(), static_cast<Py_ssize_t>(unknown->size()), "replace")};
      if (label)
        PyErr_Format(PyExc_ValueError, "no relation %R in the graph (given to keep or drop)", label.get());
      return false;
    }
    if (!result.damaged.empty()) {
      PyErr_Format(PyExc_ValueError, "graph file %s: %s", graph.path.c_str(), result.damaged.c_str());
      return false;
    }
  }
  // The weights are built only after filtering, from the entry weights as the filter left them. An
  // unweighted graph leaves graph.weights empty.
  if (weighted) graph.weights.emplace(graph.kg, std::move(entry_weights));
  return true;
}

}  // namespace lorvane::walks
