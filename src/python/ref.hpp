// Ref: the one idiom for owned Python references in the C++ fronts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace lorvane {

// Owns one strong reference, or nothing.
class Ref {
 public:
  explicit Ref(PyObject* p = nullptr) noexcept : p_{p} {}
  Ref(Ref&& other) noexcept : p_{std::exchange(other.p_, nullptr)} {}
  Ref& operator=(Ref&& other) noexcept {
    Py_XSETREF(p_, std::exchange(other.p_, nullptr));
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_;
};

}  // namespace lorvane
