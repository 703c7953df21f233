// Creation of the BM25Engine heap type and its deallocator.
#include "module/py_engine.h"

namespace vantrel {
namespace {

PyTypeObject* g_engine_type = nullptr;

void engine_tp_dealloc(PyObject* self) noexcept {
  guarded_dealloc(self, [&] {
    delete std::exchange(reinterpret_cast<EngineObject*>(self)->engine, nullptr);
  });
}

// ---- PyPy adaptations ----------------------------------------------------------------------
// PyPy differs from CPython in two ways that show: it lets Python code derive from a type that
// lacks Py_TPFLAGS_BASETYPE, and it drops the doc text of methods defined in a type's method
// table. There the type refuses subclasses from __init_subclass__, with CPython's message, and
// its methods are installed as instance methods wrapping built-in functions, which keep their
// doc texts; the receiver then arrives as the first positional argument (the registration gives
// entries that expect it there).
#ifdef PYPY_VERSION
PyObject* engine_init_subclass(PyObject*, PyObject*, PyObject*) noexcept {
  PyErr_SetString(PyExc_TypeError, "type 'builtins.BM25Engine' is not an acceptable base type");
  return nullptr;
}

void install_pypy_methods(PyObject* type, PyMethodDef* defs) {
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    Object function = check(PyCFunction_NewEx(def, nullptr, nullptr));
    Object method = check(PyInstanceMethod_New(function.get()));
    check_status(PyObject_SetAttrString(type, def->ml_name, method.get()));
  }
}
#endif

}  // namespace

PyTypeObject* engine_type() noexcept { return g_engine_type; }

PyTypeObject* create_engine_type(const EngineTypeParts& parts) {
  if (g_engine_type != nullptr) return g_engine_type;
#ifdef PYPY_VERSION
  static PyMethodDef type_methods[] = {
      {"__init_subclass__", reinterpret_cast<PyCFunction>(
                                reinterpret_cast<void (*)()>(&engine_init_subclass)),
       METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
      {nullptr, nullptr, 0, nullptr}};
#else
  PyMethodDef* type_methods = parts.methods;
#endif
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(parts.tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&engine_tp_dealloc)},
      {Py_tp_doc, const_cast<char*>(parts.doc)},
      {Py_tp_methods, type_methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"builtins.BM25Engine", static_cast<int>(sizeof(EngineObject)), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  Object created = check(PyType_FromSpec(&spec));
#ifdef PYPY_VERSION
  install_pypy_methods(created.get(), parts.methods);
#endif
  g_engine_type = reinterpret_cast<PyTypeObject*>(created.release());
  return g_engine_type;
}

}  // namespace vantrel
