// Graph.corpus(): the tool's corpus, iterated in batches.
#include "python/walks_draw.hpp"  // first: Python.h goes before the standard headers

namespace lorvane::walks {
namespace {

PyType_Slot corpus_slots[] = {
    {Py_tp_doc, const_cast<char*>("Batches of a corpus, from Graph.corpus().")},
    {0, nullptr},
};

}  // namespace

PyType_Spec corpus_spec = {"lorvane_walks.Corpus", sizeof(PyObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, corpus_slots};

const char graph_corpus_doc[] = "corpus($self, /, *args, **kwargs)\n--\n\nNot yet.";

PyObject* graph_corpus(PyObject*, PyObject*, PyObject*) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "corpus");
  return nullptr;
}

}  // namespace lorvane::walks
