// IdArray: a flat array of token ids (uint32) or row offsets (int64) that
// numpy.asarray, torch.from_numpy and memoryview take through the buffer
// protocol, without a copy and without numpy in the build.
#include "python/walks.hpp"  // first: Python.h goes before the standard headers

#include <utility>

#include "python/errors.hpp"

namespace lorvane::walks {
namespace {

IdArrayObject* as_array(PyObject* self) noexcept { return reinterpret_cast<IdArrayObject*>(self); }

// Only one of the two vectors is ever set, by make_array, and tp_alloc zero-fills the object, so a
// null narrow pointer means the array is wide.
Py_ssize_t array_length(PyObject* self) noexcept {
  const IdArrayObject* array = as_array(self);
  return static_cast<Py_ssize_t>(array->narrow ? array->narrow->size() : array->wide->size());
}

// Refuses writable requests, setting view->obj to null as the buffer protocol requires on failure;
// otherwise it fills a one-dimensional view and counts it in exports.
int array_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
  IdArrayObject* array = as_array(self);
  if (flags & PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "an IdArray is read-only");
    view->obj = nullptr;
    return -1;
  }
  // One element of storage keeps the pointer valid for an empty array.
  static const std::int64_t empty = 0;
  const bool narrow = array->narrow != nullptr;
  // Item size follows the element type: 4 bytes for uint32, 8 for int64, so three token ids give a
  // len of 12 bytes.
  const Py_ssize_t item = narrow ? 4 : 8;
  void* data = narrow ? static_cast<void*>(array->narrow->data()) : static_cast<void*>(array->wide->data());
  if (!data) data = const_cast<std::int64_t*>(&empty);
  // The view holds a new reference to the array, dropped when the consumer releases the buffer, so
  // the vector's memory outlives every view.
  view->obj = Py_NewRef(self);
  view->buf = data;
  view->len = array_length(self) * item;
  view->readonly = 1;
  view->itemsize = item;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(narrow ? "I" : "q") : nullptr;
  view->ndim = 1;
  // PyBUF_ND and PyBUF_STRIDES are several bits each, hence the equality tests; shape points at
  // the object's own field, and the stride of a contiguous array equals the item size.
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &array->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &view->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  ++array->exports;
  return 0;
}

// Balances the increment that array_getbuffer makes for each view.
void array_releasebuffer(PyObject* self, Py_buffer*) noexcept { --as_array(self)->exports; }

// The type is read before tp_free, since self is gone afterwards; the instance's reference to its
// heap type is dropped last. Deleting both vectors works because the unset one is null.
void array_dealloc(PyObject* self) noexcept {
  IdArrayObject* array = as_array(self);
  PyTypeObject* type = Py_TYPE(self);
  delete array->narrow;
  delete array->wide;
  type->tp_free(self);
  Py_DECREF(type);
}

// Rejects any index outside 0 to length - 1; uint32 items become ints through unsigned long, int64
// items through long long.
PyObject* array_item(PyObject* self, Py_ssize_t i) noexcept {
  const IdArrayObject* array = as_array(self);
  if (i < 0 || i >= array_length(self)) {
    PyErr_SetString(PyExc_IndexError, "IdArray index out of range");
    return nullptr;
  }
  return array->narrow ? PyLong_FromUnsignedLong((*array->narrow)[static_cast<std::size_t>(i)])
                       : PyLong_FromLongLong((*array->wide)[static_cast<std::size_t>(i)]);
}

PyObject* array_typecode(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(as_array(self)->narrow ? "I" : "q");
}

PyGetSetDef array_getset[] = {
    {"typecode", array_typecode, nullptr,
     "The struct format of the items: 'I' (uint32, token ids) or 'q' (int64, offsets).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The buffer slots of a heap type need 3.9's Py_bf_getbuffer.
PyType_Slot array_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("A read-only flat array of token ids (uint32, typecode 'I') or row offsets (int64,\n"
                       "typecode 'q'), made by Graph.walks() and Graph.corpus(). It exposes its memory\n"
                       "through the buffer protocol: numpy.asarray(a), torch.from_numpy(numpy.asarray(a))\n"
                       "and memoryview(a) wrap it without a copy. It cannot be made from Python.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(array_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(array_length)},
    {Py_sq_item, reinterpret_cast<void*>(array_item)},
    {Py_tp_getset, array_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(array_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(array_releasebuffer)},
    {0, nullptr},
};

template <class Vector>
PyObject* make_array(PyTypeObject* type, Vector&& values, bool narrow) {
  // A failed allocation returns null with the interpreter's exception set; the chosen vector is
  // heap-allocated here and freed by array_dealloc.
  Ref self{type->tp_alloc(type, 0)};
  if (!self) return nullptr;
  IdArrayObject* array = as_array(self.get());
  if constexpr (std::is_same_v<std::decay_t<Vector>, std::vector<std::uint32_t>>) {
    array->narrow = new std::vector<std::uint32_t>(std::move(values));
  } else {
    array->wide = new std::vector<std::int64_t>(std::move(values));
  }
  // The length is stored once so that the buffer's shape can point at it.
  array->shape = array_length(self.get());
  (void)narrow;
  return self.release();
}

}  // namespace

// DISALLOW_INSTANTIATION leaves new_id_array as the only way to make one.
PyType_Spec id_array_spec = {
    "lorvane_walks.IdArray", sizeof(IdArrayObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, array_slots};

// Takes the vector's contents by move into a new uint32 array.
PyObject* new_id_array(PyTypeObject* type, std::vector<std::uint32_t>&& values) {
  return make_array(type, std::move(values), true);
}

PyObject* new_id_array(PyTypeObject* type, std::vector<std::int64_t>&& values) {
  return make_array(type, std::move(values), false);
}

}  // namespace lorvane::walks
