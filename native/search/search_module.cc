// The module _vantrel_search: the search command's own entry into the source-code subsystem.
// One call per file returns everything the command reads from it, from a single parse run
// without the interpreter lock, so the command may parse on threads.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "code/code_extract.h"
#include "module/py_binder.h"
#include "module/py_code_words.h"
#include "module/py_convert.h"
#include "module/py_object.h"
#include "module/py_results.h"
#include "search/search_engines.h"
#include "search/stop_watch.h"

namespace vantrel {
namespace {

// A new list of the fields, each made by to_py, in order: rows are lists, as the command's
// cache gives them back.
template <typename... Fields>
Object row_of(Fields&&... fields) {
  // The list has one slot per field. The comma fold fills the slots left to right, and the i++
  // steps are sequenced, so the fields land in argument order. PyList_SET_ITEM takes each released
  // reference.
  Object list = check(PyList_New(static_cast<Py_ssize_t>(sizeof...(Fields))));
  Py_ssize_t i = 0;
  (PyList_SET_ITEM(list.get(), i++, to_py(std::forward<Fields>(fields)).release()), ...);
  return list;
}

Object symbol_rows(const std::vector<code::SymbolRecord>& symbols) {
  // Each symbol becomes a list of ten fields, in the order the docstring of extract gives.
  return list_of(symbols, [&](const code::SymbolRecord& r) {
    return row_of(r.name, kind_str(r.kind), r.line_start, r.line_end, r.signature, r.docstring,
                  r.parent, visibility_str(r.visibility), category_str(r.category), r.trait);
  });
}

// {"imports": [...], "symbols": [[name, kind, line_start, line_end, signature, docstring,
// parent, visibility, category, trait], ...]} and, when deep, "relationships" and "calls" with
// the fields of vantrel_native's extract_relationships and extract_calls.
Object extract(Call& call) {
  const std::string_view source = call.arg<TextKind>(0);
  const std::string_view language = call.arg<TextKind>(1);
  const std::string_view path = call.arg<TextKind>(2);
  const bool deep = call.arg<FlagKind>(3);
  // Only the parse runs in compute. Every Python object is built after it returns.
  code::FileExtraction result =
      call.compute([&] { return code::extract_file(source, language, path, deep); });
  Object payload = check(PyDict_New());
  auto put = [&](const char* key, Object value) {
    check_status(PyDict_SetItemString(payload.get(), key, value.get()));
  };
  put("imports", list_of(result.imports, [](const std::string& name) { return py_str(name); }));
  put("symbols", symbol_rows(result.symbols));
  // Without deep, the dict holds only "imports" and "symbols".
  if (!deep) return payload;
  // The two strings are made on the first deep call and shared by every row after that. Any
  // relation other than kImplements is reported as "extends".
  static ConstantStr extends("extends"), implements("implements");
  put("relationships", list_of(result.relationships, [&](const code::RelationshipRecord& r) {
        ConstantStr& relation = r.relation == code::Relation::kImplements ? implements : extends;
        return row_of(r.source, r.target, relation, r.line, r.confidence);
      }));
  static ConstantStr function_call("function_call"), method_call("method_call");
  put("calls", list_of(result.calls, [&](const code::CallRecord& r) {
        // Any call type other than kMethodCall is reported as "function_call".
        ConstantStr& type =
            r.call_type == code::CallType::kMethodCall ? method_call : function_call;
        return row_of(r.callee, r.line, type, r.context, r.receiver, r.is_recursive);
      }));
  return payload;
}

constexpr EntrySpec kExtract = {
    "extract", Style::kFunction, {{{"code"}, {"language"}, {"path"}, {"deep", "False"}}},
    "What the search reads from one source file, from a single parse: a dict with \"imports\"\n"
    "and \"symbols\" (rows of name, kind, line_start, line_end, signature, docstring, parent,\n"
    "visibility, category, trait) and, when deep, \"relationships\" and \"calls\".",
    extract, Lock::kReleased};

// init_module fills these, and extract_entry hands them to Call.
PyObject* g_extract_defaults[kMaxParams] = {};

PyObject* extract_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guarded([&] {
    Call call{kExtract, g_extract_defaults, module};
    // Keyword values follow the positional ones in args, so the k-th keyword's value is at
    // args[nargs + k].
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    call.bind(args, static_cast<std::size_t>(nargs), static_cast<std::size_t>(nkw),
              [&](std::size_t k) {
                const auto i = static_cast<Py_ssize_t>(k);
                return std::pair{PyTuple_GET_ITEM(kwnames, i), args[nargs + i]};
              });
    return kExtract.impl(call);
  });
}

// watch_stop_signal(number, line, status, grace_seconds): see stop_watch.h.
PyObject* watch_stop_signal_entry(PyObject*, PyObject* args) noexcept {
  int number = 0;
  int status = 0;
  const char* line = nullptr;
  Py_ssize_t line_size = 0;
  double grace_seconds = 0.0;
  // The format "iy#id" reads an int, a bytes object with its length, an int and a double, so line
  // must be bytes, not str.
  if (!PyArg_ParseTuple(args, "iy#id:watch_stop_signal", &number, &line, &line_size, &status,
                        &grace_seconds)) {
    return nullptr;
  }
  const int error = stop_watch::watch(
      number, std::string_view(line, static_cast<std::size_t>(line_size)), status,
      grace_seconds);
  // watch gives EINVAL only for out-of-range arguments. Any other code comes from setting up the
  // pipe, the thread or sigaction, and is raised as OSError.
  if (error == EINVAL) {
    PyErr_SetString(PyExc_ValueError,
                    "watch_stop_signal: a signal number from 1 to 64, a line of at most 255 "
                    "bytes and a grace period under an hour");
    return nullptr;
  }
  if (error != 0) {
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

// end_process(number): see stop_watch.h; never returns.
PyObject* end_process_entry(PyObject*, PyObject* arg) noexcept {
  const long number = PyLong_AsLong(arg);
  // A result of -1 is an error only when an exception is also set, because -1 is itself a valid
  // number.
  if (number == -1 && PyErr_Occurred() != nullptr) return nullptr;
  // end_process either exits through _exit or pauses forever, so control never comes back here.
  stop_watch::end_process(static_cast<int>(number));
}

// The doc of the first entry is filled in by init_module. The all-null row ends the table.
PyMethodDef g_methods[] = {
    {kExtract.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_entry)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"watch_stop_signal", watch_stop_signal_entry, METH_VARARGS,
     "watch_stop_signal(number, line, status, grace_seconds)\n--\n\n"
     "Makes sure a stop signal ends the process: after the handler installed so far (install\n"
     "it first) has had grace_seconds to end it, writes line (bytes) to stderr and exits with\n"
     "status, even while the main thread is inside a long native call."},
    {"end_process", end_process_entry, METH_O,
     "end_process(number)\n--\n\n"
     "Writes the line watched for signal number to stderr and exits with its status, once:\n"
     "the watch never adds a second line."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of 0 means the module keeps no per-module state: the defaults and definitions live in
// static storage.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_vantrel_search",
    "The search command's extraction, one parse per source file, and its stored BM25+ engines.",
    0, g_methods,
    nullptr, nullptr, nullptr, nullptr,
};

Object init_module() {
  // The doc string is made once and kept for the life of the process, because ml_doc points into
  // it.
  static const std::string* const doc = new std::string(doc_text(kExtract));
  g_methods[0].ml_doc = doc->c_str();
  for (std::size_t i = 0; i < kExtract.param_count(); ++i) {
    // The null check means a second initialization does not make the defaults again.
    if (kExtract.params[i].default_text != nullptr && g_extract_defaults[i] == nullptr) {
      g_extract_defaults[i] = default_object(kExtract.params[i].default_text);
    }
  }
  Object module = check(PyModule_Create(&g_module_def));
  // The engine functions are added to the same module object after it is created.
  add_engine_functions(module.get());
  return module;
}

}  // namespace
}  // namespace vantrel

// The name PyInit__vantrel_search has to match the module name in g_module_def, or the import
// fails to find it.
PyMODINIT_FUNC PyInit__vantrel_search(void) {
  return vantrel::guarded([] { return vantrel::init_module(); });
}
