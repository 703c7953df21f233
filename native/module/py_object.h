// The interpreter side of the module boundary: owning reference holders, interpreter errors,
// native failures and the entry guard that turns them into Python exceptions, and the scoped
// release of the interpreter lock. Only the boundary files include this header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

#include "util/common.h"

namespace vantrel {

// ============================================================================================
// Reference holders
// ============================================================================================
// Every new reference goes into an Object on the line that creates it; a raw PyObject* is always
// borrowed.

class Object {
 public:
  Object() noexcept = default;
  static Object steal(PyObject* p) noexcept { return Object(p); }
  static Object borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Object(p);
  }
  Object(Object&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Object& operator=(Object&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Object(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// ============================================================================================
// Interpreter errors
// ============================================================================================

// Thrown once a Python exception is set; the entry guard returns null with it in place.
struct PythonError {};

// Ends the current step after a call into the interpreter failed. A failure that set no
// exception is reported as SystemError, so that no entry returns null without one.
[[noreturn]] inline void throw_python_error() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PythonError{};
}

// Takes ownership of a new reference returned by the interpreter; null means failure.
inline Object check(PyObject* p) {
  if (p == nullptr) throw_python_error();
  return Object::steal(p);
}

inline void check_status(int status) {
  if (status < 0) throw_python_error();
}

// The qualified name of an object's type, as Python spells it ("list", "ndarray").
std::string type_qualname(PyObject* obj);

// Raises the conversion TypeError "'T' object cannot be cast as 'X'".
[[noreturn]] void raise_cast(PyObject* obj, const char* target);

[[noreturn]] inline void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonError{};
}

// ============================================================================================
// Native failures and the entry guard
// ============================================================================================

// The NativeFailure type, created on first use (with the interpreter lock held) and kept for the
// life of the process. Null with an exception set if it cannot be created.
PyObject* native_failure_type() noexcept;

// Turns the exception being handled into a Python exception. Must be called from a catch block.
// Should translating itself fail, nothing sane is left to do: the process aborts.
void set_python_error_from_current_exception() noexcept;

// Runs an entry point's body; any failure becomes a Python exception and a null result.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// Runs a deallocator: destroys the native state, then frees the object through its type. A
// deallocator cannot raise, so a failure goes to the unraisable-exception hook; an exception
// that was pending when the deallocation began is kept.
template <typename Destroy>
void guarded_dealloc(PyObject* self, Destroy&& destroy) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject *pending_type, *pending_value, *pending_trace;
  PyErr_Fetch(&pending_type, &pending_value, &pending_trace);
  try {
    destroy();
  } catch (...) {
    set_python_error_from_current_exception();
    // The object itself is half destroyed (its count is zero), so the type names the context.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  }
  PyErr_Restore(pending_type, pending_value, pending_trace);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// Releases the interpreter lock for its scope and takes it back on leaving, also when an
// exception leaves the scope, so the failure is translated with the lock held.
class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace vantrel
