// The Python module `lorvane`: the PathSampler class over the core.
//
// Entry points bind and convert arguments, call the core and map its errors;
// every one ends in a catch-all so that no C++ exception reaches the
// interpreter. All of them run with the interpreter's lock held.
#include "python/ref.hpp"  // first: Python.h goes before the standard headers

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#include "error.hpp"
#include "graph.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/strings.hpp"
#include "random.hpp"
#include "walk.hpp"

namespace lorvane {
namespace {

// The state of one sampler object.
struct PathSampler {
  std::string data_path;
  double mean_path_len;
  std::uint64_t max_path_len;
  Poisson poi;
  ChaCha20 rng;
  KG kg;
  std::uint64_t data_size;

  static Error new_(struct PathSamplerObject* obj, std::string data_path, double mean_path_len,
                    std::uint64_t max_path_len, std::uint64_t random_state);
  PyObject* sample_path();
};

// The interpreter object: the header, then the state, built only once every
// step of construction has succeeded.
struct PathSamplerObject {
  PyObject_HEAD
  bool built;
  alignas(PathSampler) unsigned char storage[sizeof(PathSampler)];

  PathSampler& state() noexcept { return *std::launder(reinterpret_cast<PathSampler*>(storage)); }
};

Error PathSampler::new_(PathSamplerObject* obj, std::string data_path, double mean_path_len,
                        std::uint64_t max_path_len, std::uint64_t random_state) {
  KG kg;
  if (Error error = load_graph(data_path, kg,
                               {.threads = load_threads_from_environment(), .stop = {.stop = signal_raised}}))
    return error;
  if (!Poisson::valid_mean(mean_path_len))
    return Error{.kind = ErrorKind::invalid_mean, .value = mean_path_len};
  const std::uint64_t data_size = kg.edge_count();
  ::new (obj->storage) PathSampler{std::move(data_path),
                                   mean_path_len,
                                   max_path_len,
                                   Poisson{mean_path_len},
                                   ChaCha20{ChaCha20::seed_from(random_state)},
                                   std::move(kg),
                                   data_size};
  obj->built = true;
  return {};
}

// The bytes that the smallest relation string takes: a new str of the
// direction suffix as the running interpreter sizes it, rounded up to the
// allocator's alignment of two pointers (pymalloc's 16 bytes on 64-bit since
// 3.8; malloc's is at least that). 0 with an exception set on failure.
std::uint64_t smallest_edge_str_bytes() {
  Ref str{PyUnicode_FromStringAndSize(redge_suffix.data(), static_cast<Py_ssize_t>(redge_suffix.size()))};
  if (!str) return 0;
  Ref size{PyObject_CallMethod(str.get(), "__sizeof__", nullptr)};
  if (!size) return 0;
  const std::size_t bytes = PyLong_AsSize_t(size.get());
  if (bytes == static_cast<std::size_t>(-1) && PyErr_Occurred()) return 0;
  constexpr std::uint64_t alignment = 2 * sizeof(void*);
  return (bytes + alignment - 1) / alignment * alignment;
}

// Whether the list of a path of `edges` edges can fit in this machine's
// memory: its edges + 2 slots and its `edges` relation strings, each at least
// the smallest one (the two entity labels may be shared strings). Returns 1
// or 0, or -1 with an exception set.
int path_fits_in_memory(std::uint64_t edges) {
  // Asking the system costs a call: only long paths need the answer.
  if (edges <= (std::uint64_t{1} << 20)) return 1;
  const std::uint64_t str_bytes = smallest_edge_str_bytes();
  if (str_bytes == 0) return -1;
  std::uint64_t memory = static_cast<std::uint64_t>(PY_SSIZE_T_MAX);
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0)
    memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
  constexpr std::uint64_t slot_bytes = sizeof(PyObject*);
  return edges <= (memory - 2 * slot_bytes) / (slot_bytes + str_bytes) ? 1 : 0;
}

// Receives a path: refuses one that cannot be held, else makes a list of its
// final length and fills it by index.
struct ListFiller {
  const KG& kg;
  Ref list{};
  Py_ssize_t next = 0;

  bool begin(std::uint64_t path_len) {
    const int fits = path_fits_in_memory(path_len);
    if (fits < 0) return false;
    if (fits == 0) {
      PyErr_Format(PyExc_MemoryError, "a path of %llu edges does not fit in memory",
                   static_cast<unsigned long long>(path_len));
      return false;
    }
    list = Ref{PyList_New(static_cast<Py_ssize_t>(path_len + 2))};
    return static_cast<bool>(list);
  }
  bool put(PyObject* item) noexcept {
    if (!item) return false;
    PyList_SET_ITEM(list.get(), next++, item);
    return true;
  }
  bool node(std::uint32_t label) { return put(new_label_str(kg.node_labels(), label, {})); }
  bool edge(std::uint32_t label, bool forward, std::uint32_t /*reached*/) {
    return put(new_label_str(kg.edge_labels(), label, edge_suffix(forward)));
  }
};

PyObject* PathSampler::sample_path() {
  if (kg.node_count() == 0) {
    set_error(Error{.kind = ErrorKind::empty_graph}, data_path);
    return nullptr;
  }
  ListFiller filler{kg};
  if (!draw_path(kg, poi, max_path_len, rng, filler)) return nullptr;
  return filler.list.release();
}

// Entry points.

PyObject* path_sampler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  try {
    Ref self{type->tp_alloc(type, 0)};
    if (!self) return nullptr;
    static constexpr std::array<const char*, 4> names{"data_path", "mean_path_len", "max_path_len",
                                                      "random_state"};
    std::array<Ref, 4> values;
    if (!bind_arguments("PathSampler.__new__()", names, args, kwargs, values)) return nullptr;

    if (!PyUnicode_Check(values[0].get())) {
      PyErr_SetNone(PyExc_TypeError);
      return nullptr;
    }
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(values[0].get(), &size);
    if (!utf8) return nullptr;
    std::string data_path(utf8, static_cast<std::size_t>(size));
    const double mean_path_len = PyFloat_AsDouble(values[1].get());
    if (mean_path_len == -1.0 && PyErr_Occurred()) return nullptr;
    std::uint64_t max_path_len, random_state;
    if (!to_uint64(values[2].get(), max_path_len)) return nullptr;
    if (!to_uint64(values[3].get(), random_state)) return nullptr;

    auto* obj = reinterpret_cast<PathSamplerObject*>(self.get());
    const std::string path = data_path;
    if (Error error =
            PathSampler::new_(obj, std::move(data_path), mean_path_len, max_path_len, random_state)) {
      set_error(error, path);
      return nullptr;
    }
    return self.release();
  } catch (...) {
    return set_error_from_exception();
  }
}

void path_sampler_dealloc(PyObject* self) noexcept {
  auto* obj = reinterpret_cast<PathSamplerObject*>(self);
  if (obj->built) std::destroy_at(&obj->state());
  Py_TYPE(self)->tp_free(self);
}

PyObject* path_sampler_data_size(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<PathSamplerObject*>(self)->state().data_size);
}

PyObject* path_sampler_sample_path(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  try {
    // The usual call has no arguments at all: nothing to bind.
    const bool bare = PyTuple_GET_SIZE(args) == 0 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0);
    if (!bare && !bind_arguments("PathSampler.sample_path()", {}, args, kwargs, {})) return nullptr;
    return reinterpret_cast<PathSamplerObject*>(self)->state().sample_path();
  } catch (...) {
    return set_error_from_exception();
  }
}

PyMethodDef path_sampler_methods[] = {
    {"sample_path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(path_sampler_sample_path)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef path_sampler_getset[] = {
    {"data_size", path_sampler_data_size, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Zero but for the header until readied.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
PyTypeObject path_sampler_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Called from module initialisation, which holds the interpreter's lock
// already; PyGILState_Ensure would wait for ever under a sub-interpreter.
int ready_path_sampler_type() noexcept {
  PyTypeObject& t = path_sampler_type;
  t.tp_doc = nullptr;
  t.tp_base = &PyBaseObject_Type;
  t.tp_name = "PathSampler";
  t.tp_dealloc = path_sampler_dealloc;
  t.tp_basicsize = sizeof(PathSamplerObject);
  t.tp_itemsize = 0;
  t.tp_methods = path_sampler_methods;
  t.tp_new = path_sampler_new;
  t.tp_getset = path_sampler_getset;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  return PyType_Ready(&t);
}

// Enters `name` in the module's __all__ (creating the list on first use),
// then sets the attribute.
int add_module_attribute(PyObject* module, const char* name, PyObject* value) {
  Ref all{PyObject_GetAttrString(module, "__all__")};
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref{PyList_New(0)};
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref key{PyUnicode_FromString(name)};
  if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttr(module, key.get(), value);
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "lorvane", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace lorvane

// Single-phase initialisation and a static type, unlike lorvane_walks: the
// module's contract fixes its attributes, its class's name and module
// (`PathSampler`, `builtins`) and its behaviour under sub-interpreters and a
// free-threaded interpreter, all of which follow from this form.
PyMODINIT_FUNC PyInit_lorvane() {
  using namespace lorvane;
  try {
    Ref module{PyModule_Create2(&module_definition, 1013)};
    if (!module) return nullptr;
    Ref doc{PyUnicode_FromString("")};
    if (!doc || add_module_attribute(module.get(), "__doc__", doc.get()) < 0) return nullptr;
    if (!(path_sampler_type.tp_flags & Py_TPFLAGS_READY) && ready_path_sampler_type() < 0) return nullptr;
    if (add_module_attribute(module.get(), "PathSampler", reinterpret_cast<PyObject*>(&path_sampler_type)) <
        0)
      return nullptr;
    return module.release();
  } catch (...) {
    return set_error_from_exception();
  }
}
