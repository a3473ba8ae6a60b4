// The module lorvane_walks: its initialisation, state and functions.
//
// Unlike the module lorvane (single-phase, a static type, as its contract
// describes), this one uses multi-phase initialisation, heap types and module
// state, as CPython's _randommodule.c does: each module object has its own
// types. Native work runs with the interpreter's lock released.
#include "python/walks.hpp"  // first: Python.h goes before the standard headers

#include <cstring>

#include "python/arguments.hpp"
#include "walk.hpp"

#ifndef LORVANE_VERSION
// This is the version reported when the build defines none.
#define LORVANE_VERSION "0"
#endif

namespace lorvane::walks {
namespace {

// The unsigned conversion keeps the full 64-bit range: 2^64 − 1 becomes a positive int, not −1.
PyObject* to_int(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

// Both arguments are required, by position or keyword. Each goes through to_uint64, whose failure
// leaves its own exception set.
PyObject* module_derive_seed(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"seed", "index", nullptr};
  PyObject *seed_arg, *index_arg;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:derive_seed", const_cast<char**>(keywords), &seed_arg,
                                   &index_arg))
    return nullptr;
  std::uint64_t seed, index;
  if (!to_uint64(seed_arg, seed) || !to_uint64(index_arg, index)) return nullptr;
  return to_int(derive_seed(seed, index));
}

// Casting through a plain function pointer type lets a three-argument function sit in the
// PyCFunction slot without a cast-function-type warning. METH_KEYWORDS makes CPython call it with
// kwargs.
#define LORVANE_FN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// The all-null entry ends the table.
PyMethodDef module_methods[] = {
    {"derive_seed", LORVANE_FN(module_derive_seed), METH_VARARGS | METH_KEYWORDS,
     "derive_seed(seed, index)\n--\n\n"
     "Output number index + 1 of SplitMix64 started from seed (64-bit arithmetic): the seed\n"
     "of block `index` of a corpus, and of walk `index` of Graph.walks()."},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromModuleAndSpec binds the type to this module, which lets type_state find the state
// from the type. The spec's name must contain a dot: the attribute name is what follows the last
// one. AddObjectRef does not steal, so `slot` keeps its own reference until module_clear.
int add_type(PyObject* module, PyType_Spec* type_spec, PyTypeObject*& slot) {
  slot = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, type_spec, nullptr));
  if (!slot) return -1;
  return PyModule_AddObjectRef(module, std::strrchr(type_spec->name, '.') + 1,
                               reinterpret_cast<PyObject*>(slot));
}

// Multi-phase initialisation calls this once for each module object. If a step fails, the types
// already created stay in the state, and module_clear drops them.
int module_exec(PyObject* module) noexcept {
  ModuleState& state = module_state(module);
  if (add_type(module, &graph_spec, state.graph_type) < 0) return -1;
  if (add_type(module, &id_array_spec, state.id_array_type) < 0) return -1;
  if (add_type(module, &corpus_spec, state.corpus_type) < 0) return -1;
  return PyModule_AddStringConstant(module, "__version__", LORVANE_VERSION);
}

// The heap types are visited so that the garbage collector can see cycles that pass through the
// module state.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState& state = module_state(module);
  Py_VISIT(state.graph_type);
  Py_VISIT(state.id_array_type);
  Py_VISIT(state.corpus_type);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState& state = module_state(module);
  Py_CLEAR(state.graph_type);
  Py_CLEAR(state.id_array_type);
  Py_CLEAR(state.corpus_type);
  return 0;
}

// m_free runs when the module is deallocated, so the types are released even if the collector
// never called m_clear.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// From CPython 3.12 the module declares that it works under a per-interpreter GIL; older headers
// have no such slot.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

}  // namespace

// sizeof(ModuleState) makes CPython allocate a separate state block for every module object
// created from this definition.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "lorvane_walks",
    "Random-walk corpora from a knowledge graph, at native speed: the Python face of the\n"
    "`lorvane sample` engine. Load a Graph once; draw corpora (Graph.corpus) that equal the\n"
    "tool's output for the same arguments, token for token, or walks from given starts\n"
    "(Graph.walks) for training loops. Batches come as lists of str or as id arrays that\n"
    "numpy.asarray and torch.from_numpy take without a copy.",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

// The module must come from module_definition. Its state size is nonzero, so PyModule_GetState
// returns a block here.
ModuleState& module_state(PyObject* module) noexcept {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// The type must be one of the heap types made in module_exec, since only those carry their module.
ModuleState& type_state(PyTypeObject* type) noexcept { return module_state(PyType_GetModule(type)); }

}  // namespace lorvane::walks

// With multi-phase initialisation the function returns the definition, and CPython then creates
// the module and runs its exec slot.
PyMODINIT_FUNC PyInit_lorvane_walks() { return PyModuleDef_Init(&lorvane::walks::module_definition); }
