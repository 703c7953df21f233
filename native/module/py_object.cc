// Native failures and their translation into Python exceptions; type names for messages.
#include "module/py_object.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vantrel {
namespace {

constexpr const char kNativeFailureDoc[] =
    "Raised when native code called from Python fails.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it normally "
    "propagates through the whole stack and ends the interpreter.";
constexpr const char kGenericFailure[] = "native code failed without a message";

PyObject* exception_type(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::kValue: return PyExc_ValueError;
    case ErrorKind::kFileNotFound: return PyExc_FileNotFoundError;
    case ErrorKind::kOs: return PyExc_OSError;
    case ErrorKind::kRuntime: return PyExc_RuntimeError;
    case ErrorKind::kNotImplemented: return PyExc_NotImplementedError;
  }
  return nullptr;
}

void raise_native_failure(const char* message) {
  if (PyObject* type = native_failure_type()) {
    PyErr_SetString(type, message != nullptr ? message : kGenericFailure);
  }
}

}  // namespace

PyObject* native_failure_type() noexcept {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("native_runtime.NativeFailure", kNativeFailureDoc,
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

void set_python_error_from_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const PythonError&) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      }
    } catch (const Error& error) {
      PyObject* type = exception_type(error.kind());
      if (type == nullptr) throw std::logic_error("unknown error kind");
      // Sized, not C-string: a message may quote a caller's text that holds a NUL character.
      const std::string& message = error.message();
      Object text = Object::steal(PyUnicode_DecodeUTF8(
          message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
      if (text) PyErr_SetObject(type, text.get());
    } catch (const std::exception& error) {
      raise_native_failure(error.what());
    } catch (...) {
      raise_native_failure(nullptr);
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

// The qualified name of an object's type, as Python spells it. PyPy's tp_name lacks the module
// prefix that CPython's carries, so __qualname__ gives the same text on both.
std::string type_qualname(PyObject* obj) {
  Object name = Object::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    if (const char* text = PyUnicode_AsUTF8(name.get())) return text;
  }
  PyErr_Clear();
  return Py_TYPE(obj)->tp_name;
}

// Raises the conversion TypeError "'T' object cannot be cast as 'X'".
[[noreturn]] void raise_cast(PyObject* obj, const char* target) {
  std::string message = "'" + type_qualname(obj) + "' object cannot be cast as '" + target + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonError{};
}

}  // namespace vantrel
