// The module lorvane_walks: the Python face of the corpus engine. Shared by
// its files: the module's state, the Graph object and the id arrays.
#pragma once

#include "python/ref.hpp"  // first: Python.h goes before the standard headers

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "graph.hpp"
#include "io/data_source.hpp"
#include "law.hpp"
#include "python/arguments.hpp"
#include "workers.hpp"

namespace lorvane::walks {

// Releases the interpreter's lock while it lives; takes it back even when
// an exception leaves the scope, so that the catch-all runs with it.
class Unlocked {
 public:
  Unlocked() noexcept : state_{PyEval_SaveThread()} {}
  ~Unlocked() { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  StopCheck stop_check() const noexcept { return {.stop = signal_raised_unlocked, .context = state_}; }

 private:
  PyThreadState* state_;
};

// What the module holds: its types (heap types, one set per module object).
struct ModuleState {
  PyTypeObject* graph_type;
  PyTypeObject* id_array_type;
  PyTypeObject* corpus_type;
};

extern PyModuleDef module_definition;

ModuleState& module_state(PyObject* module) noexcept;
// The state of the module that defined `type` (one of the module's own types).
ModuleState& type_state(PyTypeObject* type) noexcept;

// A loaded graph and what it caches: the str of every token (entities, then
// each relation walked forward and backward, as the ids number them), made
// once and shared by every path, and the label-to-id maps.
struct GraphState {
  KG kg;
  std::string path;   // as the file system takes it; empty for a graph from triples
  Ref name{nullptr};  // the path as a str, for messages and pickling; null for triples
  std::uint64_t skip_lines = 0;
  std::uint64_t file_size = 0;  // a regular file's size when loaded (a manifest checks it)
  unsigned threads = 1;
  RelationFilter relations;              // the relations walked (the tool's --keep/--drop-relations)
  std::uint32_t weights_column = 0;      // the tool's --weights-column, 0 if none
  std::optional<EdgeWeights> weights;    // the edges' weights, if read
  std::optional<io::DataFormat> format;  // the syntax asked for; none: by the file's name
  bool keep_literals = false;            // N-Triples/N-Quads literals kept as nodes
  std::vector<std::string> graphs;       // N-Quads graphs kept, if given
  bool graphs_given = false;
  // Opened from a graph file: str batches make their strs instead of
  // caching every token's, which would be each process's own copy of the
  // labels that the mapped file shares.
  bool mapped = false;
  Ref tokens{nullptr};                             // tuple of str, made on first use
  Ref entity_ids{nullptr}, relation_ids{nullptr};  // dicts, made on first use

  // The name that messages give the graph's source.
  std::string source_name() const;
};

// The keyword arguments format, keep_literals and graphs into `graph`
// (whose path is set), and back into a dict of options for pickling.
bool parse_data_syntax(PyObject* format, PyObject* keep_literals, PyObject* graphs, GraphState& graph);
bool data_syntax_options(const GraphState& graph, PyObject* options);

struct GraphObject {
  PyObject_HEAD
  bool built;
  alignas(GraphState) unsigned char storage[sizeof(GraphState)];

  GraphState& state() noexcept { return *std::launder(reinterpret_cast<GraphState*>(storage)); }
};

inline GraphState& graph_state(PyObject* self) noexcept {
  return reinterpret_cast<GraphObject*>(self)->state();
}

// Loads `graph` from its path with its options (a triples file or a graph
// file); false with an exception set on failure.
bool load_from_path(GraphState& graph);

// The tuple of every token's str, and the dict of entity ids (both cached
// in `graph`, borrowed); null with an exception set on failure.
PyObject* graph_tokens(GraphState& graph);
PyObject* graph_entity_id_map(GraphState& graph);

// A read-only flat array of numbers exposed through the buffer protocol:
// uint32 (format "I") or int64 (format "q"), one of the two vectors set.
struct IdArrayObject {
  PyObject_HEAD
  std::vector<std::uint32_t>* narrow;
  std::vector<std::int64_t>* wide;
  Py_ssize_t shape;    // the length, for the buffer's shape
  Py_ssize_t exports;  // buffers handed out and not yet released
};

// New id arrays that take the vectors' contents.
PyObject* new_id_array(PyTypeObject* type, std::vector<std::uint32_t>&& values);
PyObject* new_id_array(PyTypeObject* type, std::vector<std::int64_t>&& values);

// The Graph methods that draw: walks from given starts, corpora, and
// corpora written to files.
PyObject* graph_walks(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* graph_corpus(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* graph_write_corpus(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
extern const char graph_walks_doc[];
extern const char graph_corpus_doc[];
extern const char graph_write_corpus_doc[];

// Type specs of the files beside the module's.
extern PyType_Spec graph_spec;
extern PyType_Spec id_array_spec;
extern PyType_Spec corpus_spec;

}  // namespace lorvane::walks
