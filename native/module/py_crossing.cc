// The private interpreter-level helper and the process-wide choice of crossing path.
#include "module/py_crossing.h"

#include <atomic>
#include <stdexcept>

#include "py_crossing_source.h"     // kCrossingSource: py_crossing.py, embedded at build time
#include "py_whole_calls_source.h"  // kWholeCallsSource: py_whole_calls.py, the same way

namespace vantrel {
namespace {

std::atomic<CrossingPath> g_path{CrossingPath::kAuto};

PyObject* helper_function(PyObject* globals, const char* name) {
  PyObject* function = PyDict_GetItemString(globals, name);  // borrowed
  if (function == nullptr || !PyCallable_Check(function)) {
    throw std::logic_error(std::string("crossing helper lacks ") + name);
  }
  Py_INCREF(function);  // kept for the life of the process
  return function;
}

// Compiles an embedded source into a module object of its own that is never imported by name,
// so the helper appears neither in sys.modules nor as an attribute of vantrel_native. A module
// rather than a bare dict: PyPy's JIT turns the global and builtin lookups of a module's
// functions into constants, but not those of functions whose globals are a plain dict (which
// made the helper's loops four times slower). Returns the module's namespace (borrowed; the
// module is kept, with it, for the life of the process).
PyObject* load_private_module(const char* source, const char* file, const char* name) {
  Object code = check(Py_CompileString(source, file, Py_file_input));
  Object module = check(PyModule_New(name));
  PyObject* globals = PyModule_GetDict(module.get());  // borrowed
  if (globals == nullptr) throw_python_error();
  Object builtins = check(PyImport_ImportModule("builtins"));
  check_status(PyDict_SetItemString(globals, "__builtins__", builtins.get()));
  check(PyEval_EvalCode(code.get(), globals, globals));
  module.release();
  return globals;
}

CrossingHelpers load_helpers() {
  PyObject* g = load_private_module(kCrossingSource, "vantrel_native/py_crossing.py",
                                    "vantrel_native._crossing");
  return {helper_function(g, "texts_in"),        helper_function(g, "floats_in"),
          helper_function(g, "edges_in"),        helper_function(g, "pick"),
          helper_function(g, "ranked_in"),       helper_function(g, "texts_out"),
          helper_function(g, "nested_texts_out"), helper_function(g, "numbers_out"),
          helper_function(g, "index_scores_out"), helper_function(g, "picked_pairs_out"),
          helper_function(g, "dict_out"),         helper_function(g, "grouped_out"),
          helper_function(g, "values_into"),
          helper_function(g, "records_out"),
          helper_function(g, "choices_out")};
}

WholeCalls load_whole_calls() {
  PyObject* g = load_private_module(kWholeCallsSource, "vantrel_native/py_whole_calls.py",
                                    "vantrel_native._whole_calls");
  return {helper_function(g, "rank_fusion"), helper_function(g, "strongly_connected_components")};
}

}  // namespace

CrossingPath crossing_path() noexcept { return g_path.load(std::memory_order_relaxed); }

void set_crossing_path(CrossingPath path) noexcept {
  g_path.store(path, std::memory_order_relaxed);
}

bool bulk_wanted(std::size_t count, std::size_t minimum) noexcept {
  switch (crossing_path()) {
    case CrossingPath::kBulk:
    case CrossingPath::kWhole: return true;
    case CrossingPath::kEach: return false;
    case CrossingPath::kAuto: break;
  }
#ifdef PYPY_VERSION
  return count >= minimum;
#else
  static_cast<void>(count);
  static_cast<void>(minimum);
  return false;
#endif
}

bool whole_wanted(std::size_t count, std::size_t limit) noexcept {
  switch (crossing_path()) {
    case CrossingPath::kWhole: return true;
    case CrossingPath::kBulk:
    case CrossingPath::kEach: return false;
    case CrossingPath::kAuto: break;
  }
#ifdef PYPY_VERSION
  return count <= limit;
#else
  static_cast<void>(count);
  static_cast<void>(limit);
  return false;
#endif
}

// Loaded under the interpreter lock, which serialises first uses; a failed load leaves the slot
// empty so that the next use raises again rather than finding half a helper.
const CrossingHelpers& crossing_helpers() {
  static CrossingHelpers* helpers = nullptr;
  if (helpers == nullptr) helpers = new CrossingHelpers(load_helpers());
  return *helpers;
}

const WholeCalls& whole_calls() {
  static WholeCalls* calls = nullptr;
  if (calls == nullptr) calls = new WholeCalls(load_whole_calls());
  return *calls;
}

HeldBuffer HeldBuffer::of(PyObject* obj) {
  HeldBuffer held;
  auto* view = new Py_buffer();
  if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) < 0) {
    delete view;
    throw_python_error();
  }
  held.view_.reset(view);
  return held;
}

}  // namespace vantrel
