// The parts of the argument kinds that keep process-wide state: NumPy's API table.
#include "py_convert.h"

#include <cstdlib>

namespace vantrel {

// A NumPy boolean scalar, recognised by its type's module and name so that NumPy need not be
// imported to tell.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Object module = Object::steal(PyObject_GetAttrString(type, "__module__"));
  Object name = Object::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0);
}

// Loads NumPy's API table: the capsule of numpy._core.multiarray for NumPy 2, of
// numpy.core.multiarray for NumPy 1, chosen by the major version in numpy.__version__.
namespace {

void** load_numpy_api() {
  Object numpy = check(PyImport_ImportModule("numpy"));
  Object version = check(PyObject_GetAttrString(numpy.get(), "__version__"));
  if (!PyUnicode_Check(version.get())) raise_cast(version.get(), "str");
  long major = std::strtol(std::string(utf8_of(version.get())).c_str(), nullptr, 10);
  Object multiarray = check(
      PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
  Object capsule = check(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) throw_python_error();
  return static_cast<void**>(table);
}

}  // namespace

// NumPy's ndarray type, or null when NumPy has not been imported (then no array can exist).
// Cached under the interpreter lock; the table lives as long as NumPy, which is never unloaded.
void** numpy_api() {
  static void** api = nullptr;
  if (api == nullptr) api = load_numpy_api();
  return api;
}

PyTypeObject* ndarray_type() {
  if (PyDict_GetItemString(PyImport_GetModuleDict(), "numpy") == nullptr) return nullptr;
  return static_cast<PyTypeObject*>(numpy_api()[kApiArrayType]);
}

}  // namespace vantrel
