// lorvane_walks.Graph: how a file's text is read (the tool's --data-format,
// --keep-literals and --graph), from the keyword arguments and back for
// pickling.
#include "python/walks.hpp"  // first: Python.h goes before the standard headers
#include "python/walks_draw.hpp"

#include <string_view>

namespace lorvane::walks {

// A null or None keyword leaves its field as it was. After parsing, the combinations that the
// reader to be used cannot honour are refused.
bool parse_data_syntax(PyObject* format, PyObject* keep_literals, PyObject* graphs, GraphState& graph) {
  if (format && format != Py_None) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(format) ? PyUnicode_AsUTF8AndSize(format, &size) : nullptr;
    // A non-str gives an empty name, which matches nothing and ends in the ValueError. 'ttl' is
    // read by the N-Triples reader.
    const std::string_view name = text ? std::string_view{text, static_cast<std::size_t>(size)} : "";
    if (name == "tsv") graph.format = io::DataFormat::tsv;
    else if (name == "nt" || name == "ttl") graph.format = io::DataFormat::ntriples;
    else if (name == "nq") graph.format = io::DataFormat::nquads;
    else {
      // A str that failed to encode keeps its own exception instead of this message.
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "format must be 'tsv', 'nt', 'nq', 'ttl' or None, not %R", format);
      return false;
    }
  }
  if (keep_literals) {
    // Any object is taken by its truth value; an exception from its __bool__ is passed up.
    const int keep = PyObject_IsTrue(keep_literals);
    if (keep < 0) return false;
    graph.keep_literals = keep == 1;
  }
  if (graphs && graphs != Py_None) {
    if (!relation_labels(graphs, "graphs", graph.graphs)) return false;
    graph.graphs_given = true;
  }
  // This is the same expression load_from_path uses, so the check judges the reader that the load
  // will actually run.
  const io::DataFormat read_as = graph.format.value_or(io::format_for_name(graph.path));
  if (read_as == io::DataFormat::tsv && (graph.keep_literals || graph.graphs_given)) {
    PyErr_SetString(
        PyExc_ValueError,
        "keep_literals and graphs read N-Triples or N-Quads, and the file is read as TSV (its name "
        "ends in none of .nt, .nq, .ttl; format says how to read it)");
    return false;
  }
  // N-Triples lines carry no graph name, so there is nothing for graphs to keep.
  if (read_as == io::DataFormat::ntriples && graph.graphs_given) {
    PyErr_SetString(PyExc_ValueError,
                    "graphs keeps the triples of N-Quads graphs, and the file is read as N-Triples");
    return false;
  }
  return true;
}

// Only fields that were set go into `options`, so a restored Graph parses with the same choices
// and keeps the others at their defaults.
bool data_syntax_options(const GraphState& graph, PyObject* options) {
  if (graph.format) {
    static constexpr const char* names[] = {"tsv", "nt", "nq"};
    // The enum value indexes this array, so the order must follow io::DataFormat. A Graph given
    // 'ttl' comes back as 'nt', which selects the same reader.
    Ref format{PyUnicode_FromString(names[static_cast<int>(*graph.format)])};
    if (!format || PyDict_SetItemString(options, "format", format.get()) < 0) return false;
  }
  if (graph.keep_literals && PyDict_SetItemString(options, "keep_literals", Py_True) < 0) return false;
  if (graph.graphs_given) {
    Ref graphs{label_list(graph.graphs)};
    if (!graphs || PyDict_SetItemString(options, "graphs", graphs.get()) < 0) return false;
  }
  return true;
}

}  // namespace lorvane::walks
