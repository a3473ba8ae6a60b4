// _lorvane_probe: a test-only module that opens the core to the tests (the
// keystream and draws, the reader's triples, the graph's runs). Built only
// with -DLORVANE_TEST_MODULE=ON; never part of the installed API.
#include "python/ref.hpp"  // first: Python.h goes before the standard headers

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "file.hpp"
#include "graph.hpp"
#include "probe_sources.hpp"
#include "python/errors.hpp"
#include "random.hpp"
#include "reader.hpp"
#include "scan.hpp"

namespace lorvane_probe {
PyObject* corpus_ids(PyObject*, PyObject* args);  // probe_corpus.cpp
PyObject* decode(PyObject*, PyObject* args);      // probe_decode.cpp
PyObject* read_rdf(PyObject*, PyObject* args);    // probe_rdf.cpp
// A read's labels and lines as the tuple (entities, relations, lines) of
// lists (bytes, bytes, (head, relation, tail)); null with the error set.
PyObject* triples_lists(const lorvane::Triples& triples);
}  // namespace lorvane_probe

namespace {

using namespace lorvane;
using lorvane_probe::cut_source, lorvane_probe::cut_source_at;

PyObject* raise(const Error& error) {
  PyErr_SetString(PyExc_ValueError, error_message(error, "<text>").c_str());
  return nullptr;
}

PyObject* bytes_of(std::string_view s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* label_list(const Labels& labels) {
  Ref list{PyList_New(labels.size())};
  if (!list) return nullptr;
  for (std::uint32_t i = 0; i < labels.size(); ++i) {
    PyObject* item = bytes_of(labels[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

// chacha20_block(words) -> the 16 output words of one block of the state.
PyObject* probe_chacha20_block(PyObject*, PyObject* arg) {
  std::array<std::uint32_t, 16> input, output;
  if (!PySequence_Check(arg) || PySequence_Size(arg) != 16) {
    PyErr_SetString(PyExc_ValueError, "expected 16 words");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < 16; ++i) {
    Ref word{PySequence_GetItem(arg, i)};
    if (!word) return nullptr;
    input[i] = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(word.get()));
    if (PyErr_Occurred()) return nullptr;
  }
  chacha20_block(input, output);
  Ref list{PyList_New(16)};
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < 16; ++i) {
    PyObject* item = PyLong_FromUnsignedLong(output[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

// The names of the keystream's refills, as the tests give them.
constexpr std::pair<Refill, const char*> refill_names[] = {
    {Refill::avx2, "avx2"}, {Refill::lanes4, "lanes4"}, {Refill::scalar, "scalar"}};

const char* refill_name(Refill refill) {
  for (const auto& [value, name] : refill_names)
    if (value == refill) return name;
  return "";
}

// refills() -> the names of the refills this build runs on this processor,
// fastest first.
PyObject* probe_refills(PyObject*, PyObject*) {
  const std::vector<Refill> refills = available_refills();
  Ref list{PyList_New(static_cast<Py_ssize_t>(refills.size()))};
  if (!list) return nullptr;
  for (std::size_t i = 0; i < refills.size(); ++i) {
    PyObject* item = PyUnicode_FromString(refill_name(refills[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// draws(random_state, kind, param, count, refill=None): `count` draws of the
// sampler stream, kind "u64", "double", "uniform" (param n) or "poisson"
// (param mean), its keystream computed by the named refill (by default the
// one the module uses).
PyObject* probe_draws(PyObject*, PyObject* args) {
  unsigned long long random_state;
  const char* kind;
  PyObject* param;
  Py_ssize_t count;
  const char* refill_arg = nullptr;
  if (!PyArg_ParseTuple(args, "KsOn|z", &random_state, &kind, &param, &count, &refill_arg)) return nullptr;
  Refill refill = best_refill();
  if (refill_arg) {
    const std::vector<Refill> refills = available_refills();
    const auto named = std::find_if(refills.begin(), refills.end(),
                                    [&](Refill r) { return std::string_view{refill_name(r)} == refill_arg; });
    if (named == refills.end()) {
      PyErr_Format(PyExc_ValueError, "refill not available here: %s", refill_arg);
      return nullptr;
    }
    refill = *named;
  }
  ChaCha20 rng{ChaCha20::seed_from(random_state), refill};
  const std::string_view which{kind};
  std::uint64_t n = 1;
  double mean = 1.0;
  if (which == "uniform") {
    n = PyLong_AsUnsignedLongLong(param);
    if (PyErr_Occurred()) return nullptr;
  } else if (which == "poisson") {
    mean = PyFloat_AsDouble(param);
    if (PyErr_Occurred()) return nullptr;
  }
  const Poisson poisson{mean};
  Ref list{PyList_New(count)};
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item;
    if (which == "u64") item = PyLong_FromUnsignedLongLong(rng.next_u64());
    else if (which == "double") item = PyFloat_FromDouble(next_double(rng));
    else if (which == "uniform") item = PyLong_FromUnsignedLongLong(uniform(rng, n));
    else item = PyFloat_FromDouble(poisson(rng));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

// The reader over `text` on `threads` threads: in memory, or (chunk > 0)
// from a temporary file read `chunk` bytes at a time, in order or (with
// `at_offsets`) at offsets; with `cut` < the text's size, from a source that
// fails at byte `cut`, in `chunk` bytes at a time (all the text at once if
// 0), in order or at offsets.
Error read_text(std::string_view text, TripleOrder order, Triples& out, std::uint64_t limit,
                std::size_t chunk, unsigned threads, bool at_offsets, std::size_t cut = SIZE_MAX) {
  ReadOptions options{
      .order = order, .triple_limit = limit, .chunk_bytes = chunk, .threads = threads, .stop = {}};
  if (cut < text.size()) {
    if (chunk == 0) options.chunk_bytes = text.size() + 1;
    if (at_offsets) return read_triples(cut_source_at(text, cut), text.size(), options, out);
    return read_triples(cut_source(text, cut), text.size(), options, out);
  }
  if (chunk == 0) {
    options.chunk_bytes = text.size() + 1;
    return read_triples(text_source(text), text.size(), options, out);
  }
  const File file{std::tmpfile()};
  if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
      std::fflush(file.get()) != 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
    return Error{.kind = ErrorKind::os, .os_errno = errno};
  if (at_offsets) return read_triples(file_source_at(fileno(file.get())), text.size(), options, out);
  return read_triples(stream_source(file.get()), text.size(), options, out);
}

// read_triples(text, order, limit, chunk, threads, at_offsets, cut) -> (entities, relations, [(head,
// relation, tail)]); a read error raises ValueError('') (cut: see read_text, -1 for none)
PyObject* probe_read_triples(PyObject*, PyObject* args) {
  const char* data;
  Py_ssize_t size, chunk = 0, cut = -1;
  int order;
  unsigned long long limit = max_triples;
  unsigned threads = 1;
  int at_offsets = 0;
  if (!PyArg_ParseTuple(args, "y#i|KnIpn", &data, &size, &order, &limit, &chunk, &threads, &at_offsets, &cut))
    return nullptr;
  Triples triples;
  if (Error error = read_text({data, static_cast<std::size_t>(size)}, static_cast<TripleOrder>(order),
                              triples, limit, static_cast<std::size_t>(chunk), threads, at_offsets != 0,
                              cut < 0 ? SIZE_MAX : static_cast<std::size_t>(cut)))
    return raise(error);
  return lorvane_probe::triples_lists(triples);
}

// read_failing(text, chunk, threads, chunks) -> raises MemoryError: the
// reader over `text`, `chunk` bytes at a time, whose source throws
// std::bad_alloc when asked for chunk number `chunks` (counting from 0),
// as a source whose buffer cannot grow would, while the threads may be busy.
PyObject* probe_read_failing(PyObject*, PyObject* args) {
  const char* data;
  Py_ssize_t size, chunk;
  unsigned threads;
  unsigned long long chunks;
  if (!PyArg_ParseTuple(args, "y#nIK", &data, &size, &chunk, &threads, &chunks)) return nullptr;
  const ByteSource text = text_source({data, static_cast<std::size_t>(size)});
  unsigned long long asked = 0;
  const ByteSource failing = [&](char* bytes, std::size_t count, std::size_t& got) {
    if (asked++ == chunks) throw std::bad_alloc{};
    return text(bytes, count, got);
  };
  Triples triples;
  if (Error error = read_triples(
          failing, static_cast<std::size_t>(size),
          ReadOptions{.chunk_bytes = static_cast<std::size_t>(chunk), .threads = threads, .stop = {}},
          triples))
    return raise(error);
  Py_RETURN_NONE;
}

// read_failing_at(text, chunk, threads, offset, throws) -> (entities, relations, lines) or raises:
// the reader over `text` read at offsets, `chunk` bytes a part, whose
// source fails for any read that reaches byte `offset`, after the bytes
// before it: with OSError(EIO), or throwing std::bad_alloc (MemoryError)
// when `throws`.
PyObject* probe_read_failing_at(PyObject*, PyObject* args) {
  const char* data;
  Py_ssize_t size, chunk, offset;
  unsigned threads;
  int throws;
  if (!PyArg_ParseTuple(args, "y#nInp", &data, &size, &chunk, &threads, &offset, &throws)) return nullptr;
  const std::string_view text{data, static_cast<std::size_t>(size)};
  const PositionalSource failing = [&](char* bytes, std::size_t count, std::uint64_t at, std::size_t& got) {
    if (std::min<std::uint64_t>(at + count, text.size()) > static_cast<std::uint64_t>(offset)) {
      if (throws) throw std::bad_alloc{};
      got = static_cast<std::size_t>(std::max<std::uint64_t>(at, offset) - at);
      if (got > 0) std::memcpy(bytes, text.data() + at, got);
      return Error{.kind = ErrorKind::os, .os_errno = EIO};
    }
    got = at < text.size() ? std::min(count, text.size() - at) : 0;
    std::memcpy(bytes, text.data() + std::min<std::uint64_t>(at, text.size()), got);
    return Error{};
  };
  Triples triples;
  if (Error error = read_triples(
          failing, text.size(),
          ReadOptions{.chunk_bytes = static_cast<std::size_t>(chunk), .threads = threads, .stop = {}},
          triples))
    return raise(error);
  return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(triples.entities.size()),
                       static_cast<Py_ssize_t>(triples.relations.size()),
                       static_cast<Py_ssize_t>(triples.lines.size()));
}

PyObject* run_list(const KG& kg, std::span<const Edge> edges) {
  Ref list{PyList_New(static_cast<Py_ssize_t>(edges.size()))};
  if (!list) return nullptr;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    Ref label{bytes_of(kg.edge_labels()[e.label])};
    if (!label) return nullptr;
    PyObject* item = Py_BuildValue("(IOI)", e.node, label.get(), kg.twin_position(e));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A stop check that answers yes to its question number *context (from 0),
// no to the others; never if that is negative.
bool stop_at(void* context) {
  Py_ssize_t& left = *static_cast<Py_ssize_t*>(context);
  return left >= 0 && left-- == 0;
}

// graph(text, chunk, threads, stop) -> [(label, [(node, relation, twin)] forward, [...] reverse)] by node id;
// with chunk > 0, the build (not the read) is stopped at its check number `stop`, if any
PyObject* probe_graph(PyObject*, PyObject* args) {
  const char* data;
  Py_ssize_t size, chunk = 0, stop = -1;
  unsigned threads = 1;
  if (!PyArg_ParseTuple(args, "y#|nIn", &data, &size, &chunk, &threads, &stop)) return nullptr;
  KG kg;
  Triples triples;
  if (chunk == 0) {
    if (Error error =
            build_graph({data, static_cast<std::size_t>(size)}, kg, {.threads = threads, .stop = {}}))
      return raise(error);
  } else {
    if (Error error = read_text({data, static_cast<std::size_t>(size)}, TripleOrder::HRT, triples,
                                max_triples, static_cast<std::size_t>(chunk), threads, threads > 1))
      return raise(error);
    if (Error error = KG::from_triples(std::move(triples), kg,
                                       {.threads = threads, .stop = {.stop = stop_at, .context = &stop}}))
      return raise(error);
  }
  Ref nodes{PyList_New(kg.node_count())};
  if (!nodes) return nullptr;
  for (std::uint32_t id = 0; id < kg.node_count(); ++id) {
    const Node node = kg.node(id);
    Ref label{bytes_of(node.label)}, fwd{run_list(kg, node.edges_fwd)}, rev{run_list(kg, node.edges_rev)};
    if (!label || !fwd || !rev) return nullptr;
    PyObject* item = PyTuple_Pack(3, label.get(), fwd.get(), rev.get());
    if (!item) return nullptr;
    PyList_SET_ITEM(nodes.get(), id, item);
  }
  return nodes.release();
}

// check_utf8(data) -> None, or (offset, length, reason, line) of the first bad byte
PyObject* probe_check_utf8(PyObject*, PyObject* arg) {
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(arg, &data, &size) < 0) return nullptr;
  const Error error = check_utf8({data, static_cast<std::size_t>(size)});
  if (!error) Py_RETURN_NONE;
  return Py_BuildValue("(KKsK)", error.offset, error.length, error.reason, error.line);
}

// utf8_line_feeds(data) -> the line feeds that check_utf8 counts in valid
// data, or None
PyObject* probe_utf8_line_feeds(PyObject*, PyObject* arg) {
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(arg, &data, &size) < 0) return nullptr;
  std::uint64_t line_feeds = 0;
  if (check_utf8({data, static_cast<std::size_t>(size)}, line_feeds)) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(line_feeds);
}

// same_label(a, b) -> (same_bytes, equal hashes) for two labels of one
// length, each followed by 32 bytes of its own (filled with different
// bytes): neither answer may depend on bytes past a label.
PyObject* probe_same_label(PyObject*, PyObject* args) {
  const char *a, *b;
  Py_ssize_t a_size, b_size;
  if (!PyArg_ParseTuple(args, "y#y#", &a, &a_size, &b, &b_size)) return nullptr;
  if (a_size != b_size) {
    PyErr_SetString(PyExc_ValueError, "the labels must have one length");
    return nullptr;
  }
  const auto n = static_cast<std::size_t>(a_size);
  const std::string x = std::string(a, n) + std::string(32, 'x'),
                    y = std::string(b, n) + std::string(32, 'y');
  return Py_BuildValue("(OO)", same_bytes(x.data(), y.data(), n) ? Py_True : Py_False,
                       hash_label({x.data(), n}) == hash_label({y.data(), n}) ? Py_True : Py_False);
}

// mean_message(value) -> the message for an invalid mean, made right after
// the stack below was filled with digits: it must not depend on stale bytes.
[[gnu::noinline]] void fill_stack_with_digits() {
  volatile char bytes[4096];
  for (auto& byte : bytes) byte = '7';
}

PyObject* probe_mean_message(PyObject*, PyObject* arg) {
  const double value = PyFloat_AsDouble(arg);
  if (value == -1.0 && PyErr_Occurred()) return nullptr;
  fill_stack_with_digits();
  const std::string message = error_message(Error{.kind = ErrorKind::invalid_mean, .value = value}, "");
  return PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
}

// decode_utf8(data, i) -> (length, code point) of the sequence at i; the
// code point is 0 when the length is 0.
PyObject* probe_decode_utf8(PyObject*, PyObject* args) {
  const char* data;
  Py_ssize_t size, i;
  if (!PyArg_ParseTuple(args, "y#n", &data, &size, &i)) return nullptr;
  if (i < 0 || i >= size) {
    PyErr_SetString(PyExc_IndexError, "offset out of range");
    return nullptr;
  }
  char32_t cp = 0;
  const std::size_t length =
      decode_utf8({data, static_cast<std::size_t>(size)}, static_cast<std::size_t>(i), cp);
  return Py_BuildValue("(nk)", static_cast<Py_ssize_t>(length), static_cast<unsigned long>(length ? cp : 0));
}

// Runs an entry point so that no C++ exception reaches the interpreter.
template <PyObject* (*entry)(PyObject*, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* arg) noexcept {
  try {
    return entry(self, arg);
  } catch (...) {
    return set_error_from_exception();
  }
}

PyMethodDef probe_methods[] = {
    {"chacha20_block", guarded<probe_chacha20_block>, METH_O, nullptr},
    {"draws", guarded<probe_draws>, METH_VARARGS, nullptr},
    {"refills", guarded<probe_refills>, METH_NOARGS, nullptr},
    {"read_triples", guarded<probe_read_triples>, METH_VARARGS, nullptr},
    {"read_failing", guarded<probe_read_failing>, METH_VARARGS, nullptr},
    {"read_failing_at", guarded<probe_read_failing_at>, METH_VARARGS, nullptr},
    {"graph", guarded<probe_graph>, METH_VARARGS, nullptr},
    {"check_utf8", guarded<probe_check_utf8>, METH_O, nullptr},
    {"utf8_line_feeds", guarded<probe_utf8_line_feeds>, METH_O, nullptr},
    {"decode_utf8", guarded<probe_decode_utf8>, METH_VARARGS, nullptr},
    {"mean_message", guarded<probe_mean_message>, METH_O, nullptr},
    {"same_label", guarded<probe_same_label>, METH_VARARGS, nullptr},
    {"corpus_ids", guarded<lorvane_probe::corpus_ids>, METH_VARARGS, nullptr},
    {"decode", guarded<lorvane_probe::decode>, METH_VARARGS, nullptr},
    {"read_rdf", guarded<lorvane_probe::read_rdf>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_lorvane_probe", nullptr, -1, probe_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__lorvane_probe() { return PyModule_Create(&probe_module); }

PyObject* lorvane_probe::triples_lists(const Triples& triples) {
  Ref entities{label_list(triples.entities)}, relations{label_list(triples.relations)};
  Ref lines{PyList_New(static_cast<Py_ssize_t>(triples.lines.size()))};
  if (!entities || !relations || !lines) return nullptr;
  for (std::size_t i = 0; i < triples.lines.size(); ++i) {
    const Triple& t = triples.lines[i];
    PyObject* item = Py_BuildValue("(III)", t.head, t.relation, t.tail);
    if (!item) return nullptr;
    PyList_SET_ITEM(lines.get(), static_cast<Py_ssize_t>(i), item);
  }
  return PyTuple_Pack(3, entities.get(), relations.get(), lines.get());
}
