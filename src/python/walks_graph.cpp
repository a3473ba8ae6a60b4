// lorvane_walks.Graph: loading (a file or triples, with the interpreter's
// lock released), sizes, vocabulary, the shared token strs, pickling.
#include "python/walks.hpp"  // first: Python.h goes before the standard headers
#include "python/walks_draw.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "corpus/tokens.hpp"
#include "error.hpp"
#include "file.hpp"
#include "io/data_source.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/strings.hpp"
#include "reader.hpp"

namespace lorvane::walks {
namespace {

// Zero is rejected, but values above max_load_threads are clamped rather than refused.
bool to_threads(PyObject* value, unsigned& threads) {
  std::uint64_t n;
  if (!to_uint64(value, n)) return false;
  if (n == 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
    return false;
  }
  threads = static_cast<unsigned>(std::min<std::uint64_t>(n, max_load_threads));
  return true;
}

// Allocates a Graph whose state is built by `build` (which may fail).
template <class Build>
PyObject* make_graph(PyTypeObject* type, Build&& build) {
  // tp_alloc gives zeroed memory, so built stays false until the state is constructed.
  Ref self{type->tp_alloc(type, 0)};
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<GraphObject*>(self.get());
  ::new (obj->storage) GraphState{};
  // Setting built right after construction means dealloc destroys the state even if the build
  // below fails.
  obj->built = true;
  // On failure, dropping the Ref runs graph_dealloc.
  if (!build(obj->state())) return nullptr;
  return self.release();
}

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  try {
    PyObject *path = nullptr, *skip = nullptr, *threads = nullptr, *keep = nullptr, *drop = nullptr,
             *column = nullptr, *format = nullptr, *literals = nullptr, *graphs = nullptr;
    static const char* keywords[] = {"path",           "skip_lines",     "threads", "keep_relations",
                                     "drop_relations", "weights_column", "format",  "keep_literals",
                                     "graphs",         nullptr};
    // path is the one positional argument; all the others are keyword-only.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOO:Graph", const_cast<char**>(keywords), &path,
                                     &skip, &threads, &keep, &drop, &column, &format, &literals, &graphs))
      return nullptr;
    return make_graph(type, [&](GraphState& graph) {
      if (!to_path(path, graph.path, graph.name)) return false;
      if (!parse_data_syntax(format, literals, graphs, graph)) return false;
      if (skip && !to_uint64(skip, graph.skip_lines)) return false;
      if (threads && !to_threads(threads, graph.threads)) return false;
      // None is taken the same as not given.
      if (keep && keep != Py_None) {
        if (!relation_labels(keep, "keep_relations", graph.relations.keep)) return false;
        // keep_given is set even for an empty iterable, so __reduce__ passes keep_relations on
        // again in that case too.
        graph.relations.keep_given = true;
      }
      if (drop && drop != Py_None && !relation_labels(drop, "drop_relations", graph.relations.drop))
        return false;
      if (column && column != Py_None) {
        std::uint64_t n = 0;
        if (!to_uint64(column, n)) return false;
        // Fields 1 to 3 are the triple itself, so 4 is the lowest column allowed: 3 is refused,
        // and so is anything above UINT32_MAX.
        if (n < 4 || n > UINT32_MAX) {
          PyErr_SetString(PyExc_ValueError, "weights_column must be at least 4 (a field after the triple)");
          return false;
        }
        graph.weights_column = static_cast<std::uint32_t>(n);
      }
      return load_from_path(graph);
    });
  } catch (...) {
    return set_error_from_exception();
  }
}

// The text of a file with these triples as its lines.
bool triples_text(PyObject* iterable, std::string& text) {
  Ref iterator{PyObject_GetIter(iterable)};
  if (!iterator) return false;
  // Lines are counted from 1, as the triple's line would be numbered in a file.
  std::uint64_t line = 0;
  // PyIter_Next returns null both at the end and on error; the final PyErr_Occurred check tells
  // the two apart.
  while (Ref item{PyIter_Next(iterator.get())}) {
    ++line;
    Ref fields{PySequence_Fast(item.get(), "a triple must be a sequence of three str")};
    if (!fields) return false;
    if (PySequence_Fast_GET_SIZE(fields.get()) != 3) {
      PyErr_Format(PyExc_ValueError, "triple %llu: expected 3 items (head, relation, tail), found %zd",
                   static_cast<unsigned long long>(line), PySequence_Fast_GET_SIZE(fields.get()));
      return false;
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
      PyObject* field = PySequence_Fast_GET_ITEM(fields.get(), i);
      if (!PyUnicode_Check(field)) {
        PyErr_Format(PyExc_TypeError, "triple %llu: labels must be str, not %.100s",
                     static_cast<unsigned long long>(line), Py_TYPE(field)->tp_name);
        return false;
      }
      Py_ssize_t size;
      const char* utf8 = PyUnicode_AsUTF8AndSize(field, &size);
      if (!utf8) return false;
      const std::string_view label{utf8, static_cast<std::size_t>(size)};
      // A label must read back as itself from a line of the file.
      if (label.find_first_of("\t\n") != std::string_view::npos || (i == 2 && label.ends_with('\r'))) {
        // A tab would split a field and a line feed would end the line. A carriage return at the
        // end of the tail would be read as part of a CRLF line ending.
        PyErr_Format(PyExc_ValueError,
                     "triple %llu: a label holds a tab or a line feed (or the tail ends in a carriage "
                     "return), which a triples file cannot hold",
                     static_cast<unsigned long long>(line));
        return false;
      }
      // Each label is followed by a tab, except the tail, which ends the line: ("a", "r", "b")
      // becomes "a\tr\tb\n".
      text.append(label).push_back(i == 2 ? '\n' : '\t');
    }
  }
  return !PyErr_Occurred();
}

PyObject* graph_from_triples(PyObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  try {
    PyObject *triples = nullptr, *threads = nullptr;
    // The empty keyword name makes triples positional-only.
    static const char* keywords[] = {"", "threads", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:from_triples", const_cast<char**>(keywords),
                                     &triples, &threads))
      return nullptr;
    return make_graph(reinterpret_cast<PyTypeObject*>(cls), [&](GraphState& graph) {
      if (threads && !to_threads(threads, graph.threads)) return false;
      std::string text;
      if (!triples_text(triples, text)) return false;
      Error error;
      {
        // The text is a local std::string, so the build reads no Python objects while the lock is
        // released.
        Unlocked unlocked;
        error = build_graph(text, graph.kg, {.threads = graph.threads, .stop = unlocked.stop_check()});
      }
      if (error) {
        // source_name() gives "<triples>" here, since such a graph has no name.
        set_error(error, graph.source_name());
        return false;
      }
      return true;
    });
  } catch (...) {
    return set_error_from_exception();
  }
}

void graph_dealloc(PyObject* self) noexcept {
  auto* obj = reinterpret_cast<GraphObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Only a state that was actually constructed is destroyed.
  if (obj->built) std::destroy_at(&obj->state());
  type->tp_free(self);
  // Instances of a heap type hold a reference to their type, which is dropped after the memory is
  // freed.
  Py_DECREF(type);
}

PyObject* to_int(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* graph_num_triples(PyObject* self, void*) noexcept {
  return to_int(graph_state(self).kg.edge_count());
}
PyObject* graph_num_entities(PyObject* self, void*) noexcept {
  return to_int(graph_state(self).kg.node_count());
}
PyObject* graph_num_relations(PyObject* self, void*) noexcept {
  return to_int(graph_state(self).kg.edge_labels().size());
}

PyObject* graph_tokens_get(PyObject* self, void*) noexcept {
  try {
    // The cached tuple is borrowed, so one reference is added before returning it.
    PyObject* tokens = graph_tokens(graph_state(self));
    return tokens ? Py_NewRef(tokens) : nullptr;
  } catch (...) {
    return set_error_from_exception();
  }
}

PyObject* graph_entity_labels(PyObject* self, void*) noexcept {
  try {
    GraphState& graph = graph_state(self);
    PyObject* tokens = graph_tokens(graph);
    // Entity strs are the first node_count items of the token tuple.
    return tokens ? PyTuple_GetSlice(tokens, 0, graph.kg.node_count()) : nullptr;
  } catch (...) {
    return set_error_from_exception();
  }
}

PyObject* graph_relation_labels(PyObject* self, void*) noexcept {
  try {
    // A new tuple is made on every access, with no suffix and no caching.
    return new_label_tuple(graph_state(self).kg.edge_labels(), {});
  } catch (...) {
    return set_error_from_exception();
  }
}

// A dict from each label of `labels` (a tuple) to its id.
PyObject* new_label_ids(PyObject* labels) {
  Ref dict{PyDict_New()};
  if (!dict) return nullptr;
  for (Py_ssize_t id = 0; id < PyTuple_GET_SIZE(labels); ++id) {
    Ref number{PyLong_FromSsize_t(id)};
    // Labels are distinct: each is set once.
    if (!number || PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(labels, id), number.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* graph_entity_ids(PyObject* self, void*) noexcept {
  try {
    PyObject* ids = graph_entity_id_map(graph_state(self));
    // The proxy is read-only, but it wraps the cached dict itself.
    return ids ? PyDictProxy_New(ids) : nullptr;
  } catch (...) {
    return set_error_from_exception();
  }
}

PyObject* graph_relation_ids(PyObject* self, void*) noexcept {
  try {
    GraphState& graph = graph_state(self);
    // The relation ids dict is built on first access and kept on the graph.
    if (!graph.relation_ids) {
      Ref labels{new_label_tuple(graph.kg.edge_labels(), {})};
      if (!labels) return nullptr;
      graph.relation_ids = Ref{new_label_ids(labels.get())};
      if (!graph.relation_ids) return nullptr;
    }
    return PyDictProxy_New(graph.relation_ids.get());
  } catch (...) {
    return set_error_from_exception();
  }
}

PyObject* graph_relation_counts(PyObject* self, void*) noexcept {
  try {
    const KG& kg = graph_state(self).kg;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> counts(kg.edge_labels().size());
    for (std::uint32_t id = 0; id < counts.size(); ++id) counts[id].first = id;
    // Only forward edges are counted, so each triple counts once.
    for (std::uint32_t v = 0; v < kg.node_count(); ++v)
      for (const Edge& edge : kg.node(v).edges_fwd) ++counts[edge.label].second;
    // As `lorvane info --relations` lists them: most triples first, ties in id order.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Ref dict{PyDict_New()};
    if (!dict) return nullptr;
    // Dicts keep insertion order, so the keys come out in the sorted order.
    for (const auto& [id, count] : counts) {
      Ref label{new_label_str(kg.edge_labels(), id, {})};
      Ref number{to_int(count)};
      if (!label || !number || PyDict_SetItem(dict.get(), label.get(), number.get()) < 0) return nullptr;
    }
    return dict.release();
  } catch (...) {
    return set_error_from_exception();
  }
}

PyObject* graph_repr(PyObject* self) noexcept {
  const KG& kg = graph_state(self).kg;
  return PyUnicode_FromFormat("<lorvane_walks.Graph: %llu triples, %u entities, %u relations>",
                              static_cast<unsigned long long>(kg.edge_count()), kg.node_count(),
                              kg.edge_labels().size());
}

// Pickled as the way to load it again: the path and the arguments, never
// the graph's bytes. A graph from triples has no such way.
PyObject* graph_reduce(PyObject* self, PyObject*) noexcept {
  try {
    GraphState& graph = graph_state(self);
    // name is null only for graphs from from_triples.
    if (!graph.name) {
      PyErr_SetString(PyExc_TypeError,
                      "cannot pickle a Graph made by Graph.from_triples(): only a graph loaded from a file "
                      "is pickled (as its path, loaded again where it is unpickled)");
      return nullptr;
    }
    Ref copyreg{PyImport_ImportModule("copyreg")};
    if (!copyreg) return nullptr;
    // __newobj_ex__(cls, args, kwargs) calls cls.__new__, so unpickling runs graph_new with the
    // path and these keyword options.
    Ref newobj{PyObject_GetAttrString(copyreg.get(), "__newobj_ex__")};
    if (!newobj) return nullptr;
    Ref options{Py_BuildValue("{sKsI}", "skip_lines", static_cast<unsigned long long>(graph.skip_lines),
                              "threads", graph.threads)};
    if (!options) return nullptr;
    if (graph.relations.keep_given) {
      Ref keep{label_list(graph.relations.keep)};
      if (!keep || PyDict_SetItemString(options.get(), "keep_relations", keep.get()) < 0) return nullptr;
    }
    if (!data_syntax_options(graph, options.get())) return nullptr;
    // Zero means no weights column was given.
    if (graph.weights_column) {
      Ref column{PyLong_FromUnsignedLong(graph.weights_column)};
      if (!column || PyDict_SetItemString(options.get(), "weights_column", column.get()) < 0) return nullptr;
    }
    // An empty drop list loads the same graph as none, so it is left out.
    if (!graph.relations.drop.empty()) {
      Ref drop{label_list(graph.relations.drop)};
      if (!drop || PyDict_SetItemString(options.get(), "drop_relations", drop.get()) < 0) return nullptr;
    }
    // This gives (newobj, (type, (name,), options)).
    return Py_BuildValue("O(O(O)O)", newobj.get(), reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         graph.name.get(), options.get());
  } catch (...) {
    return set_error_from_exception();
  }
}

// The cast goes through a plain function pointer so that functions with other signatures fit
// PyCFunction. The METH_ flags tell Python each function's real signature.
#define LORVANE_FN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef graph_methods[] = {
    {"from_triples", LORVANE_FN(graph_from_triples), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_triples($type, triples, /, *, threads=1)\n--\n\n"
     "A graph of the given (head, relation, tail) str triples, numbered as the same lines\n"
     "in a file would be (entities by first occurrence, head before tail). Any iterable of\n"
     "3-item sequences of str: a list of tuples, a pandas DataFrame's itertuples(index=False),\n"
     "a (n, 3) array of str's tolist(). Such a graph cannot be pickled."},
    {"walks", LORVANE_FN(graph_walks), METH_VARARGS | METH_KEYWORDS, graph_walks_doc},
    {"corpus", LORVANE_FN(graph_corpus), METH_VARARGS | METH_KEYWORDS, graph_corpus_doc},
    {"write_corpus", LORVANE_FN(graph_write_corpus), METH_VARARGS | METH_KEYWORDS, graph_write_corpus_doc},
    {"__reduce__", LORVANE_FN(graph_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickled by path: unpickling loads the file again."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef graph_getset[] = {
    {"num_triples", graph_num_triples, nullptr,
     "The number of triples (lines of the file), less those of relations left out.", nullptr},
    {"num_entities", graph_num_entities, nullptr, "The number of distinct entity labels.", nullptr},
    {"num_relations", graph_num_relations, nullptr, "The number of distinct relation labels.", nullptr},
    {"entity_labels", graph_entity_labels, nullptr,
     "Entity labels by id (tuple of str), in order of first occurrence, head before tail.", nullptr},
    {"relation_labels", graph_relation_labels, nullptr, "Relation labels by id (tuple of str).", nullptr},
    {"entity_ids", graph_entity_ids, nullptr, "The id of each entity label (read-only mapping).", nullptr},
    {"relation_ids", graph_relation_ids, nullptr, "The id of each relation label (read-only mapping).",
     nullptr},
    {"relation_counts", graph_relation_counts, nullptr,
     "Triples per relation label (dict), most first, as `lorvane info --relations` lists them.", nullptr},
    {"tokens", graph_tokens_get, nullptr,
     "The str of every token id (tuple): the entities (ids 0 .. E-1), then for relation r\n"
     "'label::-->' (id E + 2r) and 'label::<--' (id E + 2r + 1), the tool's ids numbering.\n"
     "Made once per graph; every str batch shares these objects.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot graph_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Graph(path, *, skip_lines=0, threads=1, keep_relations=None, drop_relations=None,\n"
                       "      weights_column=None, format=None, keep_literals=False, graphs=None)\n--\n\n"
                       "A knowledge graph loaded once from a triples file (UTF-8, tab-separated, one triple\n"
                       "a line; or N-Triples, N-Quads), reused for any number of corpora and seeds; or\n"
                       "opened from a graph file that `lorvane build` wrote (found by its first bytes):\n"
                       "mapped, not parsed, its memory shared by every process that opens it.\n\n"
                       "path: str or os.PathLike. skip_lines: header lines to drop (they still count in\n"
                       "the line numbers of errors). threads: threads that read and build (default 1: the\n"
                       "module starts no thread unless asked); the graph is the same for any number.\n"
                       "keep_relations, drop_relations: iterables of relation labels, the tool's\n"
                       "--keep-relations and --drop-relations: the triples of the relations left out are\n"
                       "not in the graph walked (ids stay those of the whole file).\n"
                       "weights_column: field N (4 or more) of every line is its triple's weight, a finite\n"
                       "number >= 0; steps draw edges in proportion to it (the tool's --weights-column).\n"
                       "format: 'tsv', 'nt', 'nq' or 'ttl' (N-Triples lines); None: by the name (.nt, .ttl,\n"
                       ".nq, also under .gz/.bz2/.zst; else TSV). keep_literals: literal objects become\n"
                       "nodes (else their triples are left out). graphs: the N-Quads graphs kept ('' the\n"
                       "default graph). gzip, bzip2 and zstd files are found by their first bytes.\n"
                       "The interpreter's lock is released while loading; Ctrl-C stops a load.")},
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(graph_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(graph_repr)},
    {Py_tp_methods, graph_methods},
    {Py_tp_getset, graph_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec graph_spec = {"lorvane_walks.Graph", sizeof(GraphObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, graph_slots};

// A graph with no name is reported as "<triples>". If the name cannot be encoded as UTF-8, the
// error is cleared and the stored path string is used.
std::string GraphState::source_name() const {
  if (!name) return "<triples>";
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8) return {utf8, static_cast<std::size_t>(size)};
  PyErr_Clear();
  return path;
}

PyObject* graph_tokens(GraphState& graph) {
  if (graph.tokens) return graph.tokens.get();
  // The engine's numbering and strings of tokens (corpus/tokens.hpp); each
  // str made from the label's bytes, ASCII without a decode.
  const KG& kg = graph.kg;
  // The token count covers the entities plus two tokens per relation, one for each direction.
  const std::uint64_t count = corpus::token_count(kg);
  Ref tokens{PyTuple_New(static_cast<Py_ssize_t>(count))};
  if (!tokens) return nullptr;
  for (std::uint64_t token = 0; token < count; ++token) {
    const corpus::TokenText text = corpus::token_text(kg, token);
    PyObject* str =
        token < kg.node_count()
            ? new_label_str(kg.node_labels(), static_cast<std::uint32_t>(token), {})
            : new_label_str(kg.edge_labels(), static_cast<std::uint32_t>((token - kg.node_count()) / 2),
                            text.suffix);
    // A failure frees the partly built tuple and leaves the cache empty, so a later call tries
    // again.
    if (!str) return nullptr;
    PyTuple_SET_ITEM(tokens.get(), static_cast<Py_ssize_t>(token), str);
  }
  // The tuple is cached, so the borrowed pointer returned stays valid while the graph lives.
  graph.tokens = std::move(tokens);
  return graph.tokens.get();
}

PyObject* graph_entity_id_map(GraphState& graph) {
  if (!graph.entity_ids) {
    PyObject* tokens = graph_tokens(graph);
    if (!tokens) return nullptr;
    Ref labels{PyTuple_GetSlice(tokens, 0, graph.kg.node_count())};
    if (!labels) return nullptr;
    // If new_label_ids fails, entity_ids stays null and null is returned with the exception set.
    graph.entity_ids = Ref{new_label_ids(labels.get())};
  }
  return graph.entity_ids.get();
}

}  // namespace lorvane::walks
