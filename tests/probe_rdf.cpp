// _lorvane_probe.read_rdf: N-Triples text through the reader, translated as
// a stream (as a compressed file is) or part by part where each part is
// parsed (as a plain file is), so that the tests can compare the two.
#include "python/ref.hpp"  // first: Python.h goes before the standard headers

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "error.hpp"
#include "io/ntriples.hpp"
#include "io/ntriples_parts.hpp"
#include "probe_sources.hpp"
#include "reader.hpp"

namespace lorvane_probe {

using namespace lorvane;
using lorvane_probe::cut_source, lorvane_probe::cut_source_at;

PyObject* triples_lists(const Triples& triples);  // probe.cpp

namespace {

// The reader's error, as the module words it for <text>: a bad line as
// "<text>:LINE: what", a read error as "".
PyObject* raise(const Error& error, std::uint64_t line, const std::string& what) {
  const std::string message = !what.empty()                 ? "<text>:" + std::to_string(line) + ": " + what
                              : error.kind == ErrorKind::os ? std::string{}
                                                            : error_message(error, "<text>");
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

}  // namespace

// read_rdf(text, chunk, threads, by_parts, keep_literals, cut) -> (entities,
// relations, [(head, relation, tail)], literal triples left out): the text
// as a stream translated on `threads` threads and read on one (by_parts
// false), or made part by part, `chunk` bytes of it a part (0: the
// reader's default), and read on `threads` threads; from a source that fails at byte `cut` (-1: none).
PyObject* read_rdf(PyObject*, PyObject* args) {
  const char* data;
  Py_ssize_t size, chunk, cut = -1;
  unsigned threads;
  int by_parts, keep_literals = 0;
  if (!PyArg_ParseTuple(args, "y#nIp|pn", &data, &size, &chunk, &threads, &by_parts, &keep_literals, &cut))
    return nullptr;
  const std::string_view text{data, static_cast<std::size_t>(size)};
  const std::size_t cut_at_byte = cut < 0 ? text.size() : static_cast<std::size_t>(cut);
  const io::RdfOptions options{
      .syntax = io::RdfSyntax::ntriples, .keep_literals = keep_literals != 0, .graphs = {}};
  Triples triples;
  Error error;
  std::uint64_t line = 0, literals = 0;
  std::string what;
  if (by_parts) {
    io::RdfParts parts{cut_source_at(text, cut_at_byte), options};
    const ReadOptions read{.chunk_bytes = chunk > 0 ? static_cast<std::size_t>(chunk) : default_chunk_bytes,
                           .threads = threads,
                           .stop = {}};
    error = read_triples(parts.source(), text.size(), read, triples);
    if (error.kind == ErrorKind::os && parts.utf8_error()) error = parts.utf8_error();
    if (error.kind == ErrorKind::os) what = parts.syntax_error(), line = parts.error_line();
    literals = parts.counts().literal_triples;
  } else {
    io::RdfSource rdf{cut_source(text, cut_at_byte), options, threads};
    const ByteSource source = [&rdf](char* bytes, std::size_t count, std::size_t& got) {
      return rdf.fill(bytes, count, got);
    };
    error = read_triples(source, text.size(), ReadOptions{}, triples);
    if (error.kind == ErrorKind::os && rdf.utf8_error()) error = rdf.utf8_error();
    if (error.kind == ErrorKind::os) what = rdf.syntax_error(), line = rdf.error_line();
    literals = rdf.counts().literal_triples;
  }
  if (error) return raise(error, line, what);
  Ref lists{triples_lists(triples)};
  if (!lists) return nullptr;
  return Py_BuildValue("(OOOK)", PyTuple_GET_ITEM(lists.get(), 0), PyTuple_GET_ITEM(lists.get(), 1),
                       PyTuple_GET_ITEM(lists.get(), 2), static_cast<unsigned long long>(literals));
}

}  // namespace lorvane_probe
