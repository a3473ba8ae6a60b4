// _lorvane_probe.corpus_ids: the corpus engine's ranges of token ids, for
// the tests that compare them with the tool's ids format.
#include "python/ref.hpp"  // first: Python.h goes before the standard headers

#include <cstdint>
#include <string_view>
#include <vector>

#include "corpus/corpus.hpp"
#include "error.hpp"
#include "graph.hpp"

namespace lorvane_probe {

using namespace lorvane;

// corpus_ids(path, form, mode, starts, count, seed, max_len, single_stream,
// ranges, threads) -> the rows drawn for ranges [(first, n), ...] in turn,
// each a list of token ids. `mode`: "anywhere", "listed" or "each" (then
// `count` is the walks per entity); `starts`: node ids; mean 2.
PyObject* corpus_ids(PyObject*, PyObject* args) {
  const char *path, *form, *mode;
  PyObject *starts, *ranges;
  unsigned long long count, seed, max_len;
  int single_stream;
  unsigned threads;
  if (!PyArg_ParseTuple(args, "sssOKKKpOI", &path, &form, &mode, &starts, &count, &seed, &max_len,
                        &single_stream, &ranges, &threads))
    return nullptr;
  KG kg;
  if (const Error error = load_graph(std::string{path}, kg); error.kind != ErrorKind::none) {
    PyErr_SetString(PyExc_ValueError, error_message(error, path).c_str());
    return nullptr;
  }
  std::vector<std::uint32_t> list;
  Ref items{PySequence_Fast(starts, "starts must be a sequence")};
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i)
    list.push_back(
        static_cast<std::uint32_t>(PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(items.get(), i))));
  if (PyErr_Occurred()) return nullptr;
  corpus::CorpusOptions options;
  const std::string_view form_name{form}, mode_name{mode};
  options.form = form_name == "full"       ? corpus::Form::full
                 : form_name == "entities" ? corpus::Form::entities
                                           : corpus::Form::path;
  options.starts = mode_name == "each"     ? corpus::StartMode::each
                   : mode_name == "listed" ? corpus::StartMode::listed
                                           : corpus::StartMode::anywhere;
  options.start_list = list;
  options.count = count;
  options.walks_per_entity = count;
  options.seed = seed;
  options.max_len = max_len;
  options.single_stream = single_stream != 0;
  corpus::PathRanges corpus{kg, options};
  corpus::TokenRows rows;
  Ref batches{PySequence_Fast(ranges, "ranges must be a sequence")};
  if (!batches) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(batches.get()); ++i) {
    unsigned long long first, n;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(batches.get(), i), "KK", &first, &n)) return nullptr;
    corpus.draw(first, n, rows, threads);
  }
  Ref out{PyList_New(static_cast<Py_ssize_t>(rows.size()))};
  if (!out) return nullptr;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Ref row{PyList_New(rows.offsets[r + 1] - rows.offsets[r])};
    if (!row) return nullptr;
    for (std::int64_t t = rows.offsets[r]; t < rows.offsets[r + 1]; ++t) {
      PyObject* id = PyLong_FromUnsignedLong(rows.tokens[static_cast<std::size_t>(t)]);
      if (!id) return nullptr;
      PyList_SET_ITEM(row.get(), t - rows.offsets[r], id);
    }
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return out.release();
}

}  // namespace lorvane_probe
