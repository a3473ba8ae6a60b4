/*
 * Builds a tuple of every label's str by calling new_label_str for each id; any failure drops the
 * partly filled tuple and returns null.
 */
#include "python/strings.hpp"

namespace lorvane {

PyObject* new_label_tuple(const Labels& labels, std::string_view suffix) {
  Ref tuple{PyTuple_New(static_cast<Py_ssize_t>(labels.size()))};
  if (!tuple) return nullptr;
  for (std::uint32_t id = 0; id < labels.size(); ++id) {
    PyObject* str = new_label_str(labels, id, suffix);
    if (!str) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), id, str);
  }
  return tuple.release();
}

}  // namespace lorvane
