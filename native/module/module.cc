// The module vantrel_native: the registration table that names every entry (module_entries.h)
// with its parameters, doc text and lock policy, the entry points the interpreter calls, the
// BM25Engine type's slots, and initialisation.
#include <array>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/module_entries.h"
#include "module/py_binder.h"
#include "module/py_crossing.h"
#include "module/py_engine.h"
#include "module/py_object.h"

namespace vantrel {
namespace {

using namespace entries;

// ============================================================================================
// Registration table
// ============================================================================================
// The module body registers these rows in order; __all__ lists their names in the same order.

constexpr const char kBfsTraversalDoc[] =
    "Multi-hop BFS traversal that returns predecessor edges in BFS tree order.\n"
    "\n"
    "This is designed for graph expansion in Python where we want concrete edges:\n"
    "(source_file, target_file, relation_type, hop_distance).\n"
    "\n"
    "relation_type is:\n"
    "- \"imports\" when traversing a forward edge (source -> target)\n"
    "- \"imported_by\" when traversing a reverse edge (target <- source)";

// bfs_expansion and bfs_traversal_edges take the same parameters.
constexpr std::array<Param, kMaxParams> kBfsParams = {{{"edges"},
                                                       {"start_nodes"},
                                                       {"max_hops", "3"},
                                                       {"max_results", "30"},
                                                       {"bidirectional", "True"}}};

// Rows of the module-level entries. Positions matter: function_entry<I> and defs[i] both index
// this array, so row I's fast-call entry runs row I's implementation with row I's defaults. The
// single kClass row becomes the BM25Engine type instead of a function. An empty doc string is
// passed on to doc_text like any other.
constexpr EntrySpec kEntries[] = {
    {"cosine_similarity", Style::kFunction, {{{"vec1"}, {"vec2"}}},
     "Compute cosine similarity between two vectors\n\nArgs:\n    vec1: First vector (1D numpy "
     "array)\n    vec2: Second vector (1D numpy array)\n\nReturns:\n    Cosine similarity score "
     "(float)",
     cosine_similarity_pair, Lock::kHeld},
    {"cosine_similarity_batch", Style::kFunction, {{{"query"}, {"documents"}}},
     "Compute cosine similarity between a query vector and multiple document vectors\nUses "
     "parallel processing for better performance\n\nArgs:\n    query: Query vector (1D numpy "
     "array)\n    documents: Document vectors (2D numpy array, each row is a document)\n\n"
     "Returns:\n    Array of cosine similarity scores",
     cosine_similarity_batch, Lock::kReleased},
    {"reciprocal_rank_fusion", Style::kFunction, {{{"ranked_lists"}, {"k", "60.0"}}},
     "Reciprocal Rank Fusion (RRF) - combines multiple ranked lists\n\nArgs:\n    ranked_lists: "
     "List of lists, where each inner list contains (doc_id, score) tuples\n    k: RRF constant "
     "(default: 60)\n\nReturns:\n    List of (doc_id, fused_score) tuples, sorted by fused score "
     "descending",
     reciprocal_rank_fusion, Lock::kHeld},
    {"reciprocal_rank_fusion_weighted", Style::kFunction,
     {{{"ranked_lists"}, {"weights"}, {"k", "60.0"}}},
     "Weighted Reciprocal Rank Fusion - combines multiple ranked lists with custom weights\n\n"
     "Args:\n    ranked_lists: List of lists, where each inner list contains (doc_id, score) "
     "tuples\n    weights: List of weights for each ranked list (must match length of "
     "ranked_lists)\n    k: RRF constant (default: 60)\n\nReturns:\n    List of (doc_id, "
     "fused_score) tuples, sorted by fused score descending",
     reciprocal_rank_fusion_weighted, Lock::kHeld},
    {"BM25Engine", Style::kClass, {{{"k1", "1.5"}, {"b", "0.75"}, {"delta", "1.0"}}},
     "High-performance BM25 scoring engine with WAND-inspired optimization", engine_new,
     Lock::kHeld},
    {"pagerank", Style::kFunction,
     {{{"edges"}, {"damping", "0.85"}, {"max_iterations", "100"}, {"tolerance", "1e-6"}}},
     "Compute PageRank scores for a directed graph\n\nArgs:\n    edges: List of (source, target) "
     "tuples representing directed edges\n    damping: Damping factor (default: 0.85)\n    "
     "max_iterations: Maximum number of iterations (default: 100)\n    tolerance: Convergence "
     "tolerance (default: 1e-6)\n\nReturns:\n    Dictionary mapping node names to PageRank scores",
     pagerank_entry, Lock::kHeld},
    {"bfs_expansion", Style::kFunction,
     kBfsParams,
     "Multi-hop BFS graph expansion with bidirectional traversal\n\nArgs:\n    edges: List of "
     "(source, target) tuples representing directed edges\n    start_nodes: List of starting "
     "node names\n    max_hops: Maximum number of hops to traverse (default: 3)\n    "
     "max_results: Maximum number of nodes to return (default: 30)\n    bidirectional: Whether "
     "to traverse both forward and backward (default: true)\n\nReturns:\n    Dictionary mapping "
     "node names to their hop distance from start nodes",
     bfs_expansion_entry, Lock::kHeld},
    {"bfs_traversal_edges", Style::kFunction,
     kBfsParams,
     kBfsTraversalDoc, bfs_traversal_edges_entry, Lock::kHeld},
    {"strongly_connected_components", Style::kFunction, {{{"edges"}}},
     "Detect strongly connected components using Kosaraju's algorithm\n\nArgs:\n    edges: List "
     "of (source, target) tuples representing directed edges\n\nReturns:\n    List of lists, "
     "where each inner list contains nodes in a strongly connected component",
     strongly_connected_components_entry, Lock::kHeld},
    {"extract_code_tokens", Style::kFunction, {{{"text"}}},
     "Extract code tokens from text, handling camelCase, snake_case, etc.",
     entry_extract_code_tokens, Lock::kHeld},
    {"tokenize_for_search", Style::kFunction, {{{"query"}}}, "Tokenize a search query",
     entry_tokenize_for_search, Lock::kHeld},
    {"batch_extract_tokens", Style::kFunction, {{{"texts"}}},
     "Batch tokenize multiple texts in parallel", entry_batch_extract_tokens, Lock::kReleased},
    {"batch_tokenize_queries", Style::kFunction, {{{"queries"}}},
     "Batch tokenize queries in parallel", entry_batch_tokenize_queries, Lock::kReleased},
    {"compute_file_hash", Style::kFunction, {{{"content"}}},
     "Compute truncated SHA256 hash of content (16 hex chars).", compute_file_hash, Lock::kHeld},
    {"jaccard_similarity", Style::kFunction, {{{"text1"}, {"text2"}}},
     "Compute Jaccard similarity between two strings (word-level).", jaccard_similarity,
     Lock::kHeld},
    {"jaccard_similarity_batch", Style::kFunction, {{{"query"}, {"texts"}}},
     "Batch compute Jaccard similarity of one text against many.\nReturns vec of similarities "
     "in same order as texts.",
     jaccard_similarity_batch, Lock::kHeld},
    {"mmr_select_indices", Style::kFunction,
     {{{"scores"}, {"contents"}, {"target_count"}, {"lambda_param", "0.7"}}},
     "Select item indices using Maximal Marginal Relevance (MMR).\n\nThis is used to reduce "
     "near-duplicate results in hybrid retrieval.\n\nArgs:\n    scores: Relevance scores for "
     "each item\n    contents: Text content for each item (preferably already lowercased)\n    "
     "target_count: Number of items to select\n    lambda_param: Tradeoff between relevance and "
     "diversity (0..1)\n\nReturns:\n    List of selected indices in selection order",
     mmr_select_indices, Lock::kReleased},
    {"extract_code_by_line_range", Style::kFunction,
     {{{"repo_path"},
       {"filename"},
       {"line_start"},
       {"line_end"},
       {"max_code_chars", "None"}}},
     "Extract a line range from a file on disk.\n\nReturns a dict with:\n- code\n- "
     "extracted_line_start / extracted_line_end\n- file_line_count\n- truncated",
     extract_code_by_line_range, Lock::kHeld},
    {"is_language_supported", Style::kFunction, {{{"language"}}}, "", is_language_supported,
     Lock::kHeld},
    {"extract_imports_ast", Style::kFunction, {{{"code"}, {"language"}}}, "",
     extract_imports_ast, Lock::kHeld},
    {"extract_symbols", Style::kFunction, {{{"code"}, {"language"}, {"filename"}}}, "",
     extract_symbols, Lock::kHeld},
    {"extract_relationships", Style::kFunction, {{{"code"}, {"language"}}}, "",
     extract_relationships, Lock::kHeld},
    {"extract_calls", Style::kFunction,
     {{{"code"}, {"language"}, {"current_function_name", "None"}}}, "", extract_calls,
     Lock::kHeld},
};

// Order is tied to the kEntryPoints arrays in engine_type_for_module: slot 2 there is
// noargs_method_entry<2>, so get_stats must stay the only kNoArgsMethod row and stay third.
// Swapping rows would pair a method with the wrong calling convention.
constexpr EntrySpec kEngineMethods[] = {
    {"index", Style::kMethod, {{{"documents"}}},
     "Index a corpus of documents\n\nArgs:\n    documents: List of document strings to index",
     engine_index, Lock::kHeld},
    {"score", Style::kMethod, {{{"query"}, {"top_k", "None"}, {"score_threshold", "0.0"}}},
     "Score indexed documents against a query using BM25+\n\nArgs:\n    query: Query string\n    "
     "top_k: Number of top results to return (default: None for all)\n    score_threshold: "
     "Minimum score threshold for results (default: 0.0)\n\nReturns:\n    List of (doc_index, "
     "score) tuples, sorted by score descending",
     engine_score, Lock::kReleased},
    {"get_stats", Style::kNoArgsMethod, {},
     "Get statistics about the indexed corpus\n\nReturns:\n    Dictionary with corpus statistics",
     engine_get_stats, Lock::kHeld},
};

// Sizes g_defaults.entries and the index sequence that instantiates one function_entry per row.
constexpr std::size_t kEntryCount = std::size(kEntries);
// Sizes g_defaults.methods; the static_asserts in engine_type_for_module check the entry-point
// arrays against it.
constexpr std::size_t kMethodCount = std::size(kEngineMethods);

// Counted at compile time so that the static_assert below can check the table's shape.
constexpr std::size_t count_classes() {
  std::size_t n = 0;
  for (const EntrySpec& spec : kEntries) n += spec.style == Style::kClass ? 1 : 0;
  return n;
}
// Adding, removing or turning a row into a class fails the build here until this count is updated.
// Having exactly one class row also keeps class_row's scan inside the array.
static_assert(kEntryCount == 23 && count_classes() == 1, "22 functions and one class");

// The row of BM25Engine: its constructor's parameters and the type's doc text.
constexpr std::size_t class_row() {
  // Linear scan from row 0. In the current table the class row is BM25Engine at index 4, after the
  // two cosine and two fusion rows.
  std::size_t i = 0;
  while (kEntries[i].style != Style::kClass) ++i;
  return i;
}
// Evaluated at compile time, so a table without a class row would run the scan past the end and
// fail constant evaluation rather than at run time.
constexpr std::size_t kClassRow = class_row();

// Default objects of every row's optional parameters, made once at initialisation.
struct Defaults {
  // Slot [row][param] holds the default object for that parameter, or nullptr when the parameter
  // has no default_text. The {} initialiser zero-fills both arrays.
  std::array<std::array<PyObject*, kMaxParams>, kEntryCount> entries{};
  std::array<std::array<PyObject*, kMaxParams>, kMethodCount> methods{};
};
// Filled by run_module_body before any function object or the type is created, so no entry can run
// before its defaults exist.
Defaults g_defaults;

// For kBfsParams, slots 2, 3 and 4 get objects made from "3", "30" and "True", while edges and
// start_nodes stay nullptr. Only empty slots are filled, so running this again keeps the existing
// objects.
void make_defaults(const EntrySpec& spec, std::array<PyObject*, kMaxParams>& out) {
  for (std::size_t i = 0; i < spec.param_count(); ++i) {
    if (spec.params[i].default_text != nullptr && out[i] == nullptr) {
      out[i] = default_object(spec.params[i].default_text);
    }
  }
}

// The shared body of every fast-call entry: bind, then run the row's implementation.
PyObject* dispatch(const EntrySpec& spec, PyObject* const* defaults, PyObject* self,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // guarded wraps the whole bind-and-run, so a throw during argument binding is translated like a
  // throw from the implementation; nothing escapes this noexcept function.
  return guarded([&] {
    // self is the module for functions and the instance for methods; the row's implementation sees
    // it as call.self.
    Call call{spec, defaults, self};
    // Under the fast-call convention kwnames is null when the caller passed no keywords, so the
    // count falls to 0.
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Keyword values sit right after the positionals in args. For f(a, b, k=1): nargs is 2 and
    // kwnames is ("k",), so keyword 0 maps to ("k", args[2]).
    call.bind(args, static_cast<std::size_t>(nargs), static_cast<std::size_t>(nkw),
              [&](std::size_t k) {
                const auto i = static_cast<Py_ssize_t>(k);
                return std::pair{PyTuple_GET_ITEM(kwnames, i), args[nargs + i]};
              });
    // The implementation reads its already-bound arguments from call and returns the result object
    // that guarded hands back.
    return spec.impl(call);
  });
}

// One instantiation per row gives every PyMethodDef a distinct C function that knows its row at
// compile time, with no lookup per call.
template <std::size_t I>
PyObject* function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  // The module arrives as the first parameter because PyCFunction_NewEx binds it as the function's
  // self.
  return dispatch(kEntries[I], g_defaults.entries[I].data(), module, args, nargs, kwnames);
}

template <std::size_t I>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
  // Same binding path as module functions, with defaults from the method table and the engine
  // instance as receiver.
  return dispatch(kEngineMethods[I], g_defaults.methods[I].data(), self, args, nargs, kwnames);
}

// METH_NOARGS signature: the interpreter passes nullptr as the second argument, and there are no
// parameters to bind.
template <std::size_t I>
PyObject* noargs_method_entry(PyObject* self, PyObject*) noexcept {
  // Binding is skipped; Call still carries the row and receiver so the implementation can read
  // call.self.
  return guarded([&] {
    Call call{kEngineMethods[I], g_defaults.methods[I].data(), self};
    return kEngineMethods[I].impl(call);
  });
}

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// PyMethodDef stores every entry as a PyCFunction; the flags tell the interpreter the real type.
template <typename Fn>
PyCFunction as_cfunction(Fn fn) {
  // The function pointer is first cast to void(*)(), the generic function pointer type, and only
  // then to PyCFunction. ml_flags set in method_defs tell the interpreter the signature to call it
  // with.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Expands to {&function_entry<0>, ..., &function_entry<N-1>}, built at compile time.
template <std::size_t... I>
constexpr std::array<FastEntry, sizeof...(I)> function_entries(std::index_sequence<I...>) {
  // Each pointer's index equals its row, which method_defs relies on when it pairs entry_at(i)
  // with specs[i].
  return {&function_entry<I>...};
}

// Method definitions of a table, with their doc texts; both live until the process ends.
template <std::size_t N, typename EntryAt>
PyMethodDef* method_defs(const EntrySpec (&specs)[N], EntryAt&& entry_at) {
  // N + 1 value-initialised elements: the trailing all-zero PyMethodDef ends the array when it is
  // used as a type's method list.
  auto* defs = new PyMethodDef[N + 1]();
  for (std::size_t i = 0; i < N; ++i) {
    const EntrySpec& spec = specs[i];
    // Heap-allocated and never deleted so that the c_str() stored in ml_doc stays valid as long as
    // the definition.
    auto* doc = new std::string(doc_text(spec));
    const bool noargs = spec.style == Style::kNoArgsMethod;
    // METH_NOARGS for get_stats; every other row uses the fast-call signature of FastEntry, with
    // keywords.
    defs[i] = {spec.name, entry_at(i), noargs ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS,
               doc->c_str()};
  }
  return defs;
}

// ---- BM25Engine slots ------------------------------------------------------------------------

PyObject* engine_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // Bound once to the class row, which supplies the constructor's parameters and implementation
  // (engine_new).
  static const EntrySpec& spec = kEntries[kClassRow];
  return guarded([&] {
    // The receiver is the type being constructed, which engine_new allocates through tp_alloc.
    Call call{spec, g_defaults.entries[kClassRow].data(), reinterpret_cast<PyObject*>(type)};
    // tp_new gets a tuple and a dict rather than fast-call arrays, so both are copied into the
    // shape call.bind expects.
    std::vector<std::pair<PyObject*, PyObject*>> keywords;
    if (kwargs != nullptr) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
    }
    // args is always a tuple in a tp_new slot, so its size is read without a check.
    const Py_ssize_t npositional = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> positional;
    for (Py_ssize_t i = 0; i < npositional; ++i) positional.push_back(PyTuple_GET_ITEM(args, i));
    // Example: BM25Engine(2.0, b=0.5) gives positional [2.0] and keywords [("b", 0.5)]; delta then
    // comes from the default made from "1.0".
    call.bind(positional.data(), positional.size(), keywords.size(),
              [&](std::size_t k) { return keywords[k]; });
    return spec.impl(call);
  });
}

// On PyPy the methods are installed as instance methods wrapping built-in functions (see
// py_engine.cc), so the receiver arrives as the first positional argument.
#ifdef PYPY_VERSION
template <std::size_t I>
PyObject* pypy_method_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  // The receiver comes in args[0], so every count below is one higher than the user sees.
  const EntrySpec& spec = kEngineMethods[I];
  // Called with no arguments at all, for example through the class without an instance, there is
  // no receiver to split off.
  if (nargs == 0) {
    return guarded([&]() -> Object {
      raise_type_error("unbound method " + display_name(spec) + " needs an argument");
    });
  }
  // get_stats is installed here with the fast-call signature, so the checks METH_NOARGS would make
  // are repeated by hand.
  if (spec.style == Style::kNoArgsMethod) {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
      return guarded([&]() -> Object {
        raise_type_error(display_name(spec) + " takes no keyword arguments");
      });
    }
    if (nargs > 1) {
      return guarded([&]() -> Object {
        // Counted without the receiver: engine.get_stats(1) arrives with nargs 2 and reports "(1
        // given)".
        raise_type_error(display_name(spec) + " takes no arguments (" +
                         std::to_string(nargs - 1) + " given)");
      });
    }
    // Only the receiver is forwarded; the nullptr stands for the argument slot of METH_NOARGS.
    return noargs_method_entry<I>(args[0], nullptr);
  }
  // Keyword values stay at args[nargs + k] after the receiver is split off.
  return dispatch(spec, g_defaults.methods[I].data(), args[0], args + 1, nargs - 1, kwnames);
}
#endif

// The BM25Engine type with its constructor, doc text and methods, made on first need.
PyTypeObject* engine_type_for_module() {
  // Heap string for the type's doc, built once from the class row and kept for the life of the
  // process.
  static const std::string* const doc = new std::string(doc_text(kEntries[kClassRow]));
#ifdef PYPY_VERSION
  // Every PyPy method uses the same fast-call wrapper, including the no-argument one.
  static PyMethodDef* const methods = method_defs(kEngineMethods, [](std::size_t i) {
    static const PyCFunction kEntryPoints[] = {as_cfunction(&pypy_method_entry<0>),
                                               as_cfunction(&pypy_method_entry<1>),
                                               as_cfunction(&pypy_method_entry<2>)};
    static_assert(std::size(kEntryPoints) == kMethodCount);
    return kEntryPoints[i];
  });
  // method_defs gave get_stats METH_NOARGS, but pypy_method_entry has the fast-call signature, so
  // every method's flags are overwritten. Writing the same values again on later calls changes
  // nothing.
  for (std::size_t i = 0; i < kMethodCount; ++i) methods[i].ml_flags = METH_FASTCALL | METH_KEYWORDS;
#else
  // Indices follow kEngineMethods: 0 is index, 1 is score, and 2 is get_stats.
  static PyMethodDef* const methods = method_defs(kEngineMethods, [](std::size_t i) {
    static const PyCFunction kEntryPoints[] = {as_cfunction(&method_entry<0>),
                                               as_cfunction(&method_entry<1>),
                                               as_cfunction(&noargs_method_entry<2>)};
    static_assert(std::size(kEntryPoints) == kMethodCount);
    return kEntryPoints[i];
  });
#endif
  // The type receives the doc text, engine_tp_new as its constructor slot, and the zero-terminated
  // method list.
  return create_engine_type({doc->c_str(), &engine_tp_new, methods});
}

// ============================================================================================
// Initialisation
// ============================================================================================

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "vantrel_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds `value` under `name` and appends the name to __all__.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  // GetAttrString returns a new reference, which Object takes over; null means the lookup failed
  // with an exception set.
  Object all = Object::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute starts a new list; any other lookup error is propagated.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = check(PyList_New(0));
    // Stored on the module so that the next add_to_module call appends to the same list.
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    // An existing __all__ that is not a list is rejected instead of being replaced.
    raise_cast(all.get(), "list");
  }
  // The name is appended before the attribute is set, so a failed append adds nothing to the
  // module.
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    throw std::runtime_error("could not append __name__ to __all__");
  }
  check_status(PyObject_SetAttr(module, name, value));
}

// Order: defaults first, then the definitions, then one module attribute per row in table order,
// so __all__ ends up in table order.
void run_module_body(PyObject* module) {
  for (std::size_t i = 0; i < kEntryCount; ++i) make_defaults(kEntries[i], g_defaults.entries[i]);
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    make_defaults(kEngineMethods[i], g_defaults.methods[i]);
  }
  // Computed at compile time; static constexpr lets the capture-less lambda below read it.
  static constexpr auto kEntryPoints = function_entries(std::make_index_sequence<kEntryCount>{});
  // Built once per process and kept static, because every function object made below points into
  // this array.
  static PyMethodDef* const defs =
      method_defs(kEntries, [](std::size_t i) { return as_cfunction(kEntryPoints[i]); });
  // Passed as each function's module name, which becomes its __module__.
  Object module_name = check(PyObject_GetAttrString(module, "__name__"));
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    // The class row is added as the type object rather than as a function made from defs.
    if (kEntries[i].style == Style::kClass) {
      Object name = check(PyUnicode_FromString(kEntries[i].name));
      add_to_module(module, name.get(), reinterpret_cast<PyObject*>(engine_type_for_module()));
      continue;
    }
    Object function = check(PyCFunction_NewEx(&defs[i], module, module_name.get()));
    // The name is read back from the function object, so __all__ and the attribute use the same
    // str as the function's __name__.
    Object name = check(PyObject_GetAttrString(function.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) raise_cast(name.get(), "str");
    add_to_module(module, name.get(), function.get());
  }
}

// The module, built once per process. The once-guard is taken without the interpreter lock, so
// that a second importing thread waits on it without holding the lock the first one needs.
Object init_module() {
  // Holds one strong reference to the module for the life of the process.
  static PyObject* cached = nullptr;
  static std::mutex once;
  // A later import in the process gets a new reference to the module built the first time.
  if (cached != nullptr) return Object::borrow(cached);
  {
    // The mutex stays locked after this scope ends and the interpreter lock is taken back.
    ReleaseGil unlocked;
    once.lock();
  }
  // adopt_lock makes the guard own the lock already taken, so it is released on every exit,
  // including throws from the module body.
  std::lock_guard<std::mutex> hold(once, std::adopt_lock);
  // A thread that waited on the mutex finds the module the first thread built and returns it
  // without building another.
  if (cached != nullptr) return Object::borrow(cached);
  Object module = check(PyModule_Create(&g_module_def));
  // PyPy reads an empty m_doc as "no doc" and would show the doc of the module type instead.
  Object empty = check(PyUnicode_FromStringAndSize("", 0));
  // The module's __doc__ is set to an empty str explicitly, whatever the platform does with the
  // empty m_doc in g_module_def.
  check_status(PyObject_SetAttrString(module.get(), "__doc__", empty.get()));
  // Runs before caching, so a failure leaves cached null and a later import tries again from the
  // start.
  run_module_body(module.get());
  crossing_helpers();  // compiled now, so that no call pays for it
  // The extra reference stays in cached while the returned Object carries the caller's own.
  cached = Object::borrow(module.get()).release();
  return module;
}

}  // namespace
}  // namespace vantrel

// For the test probe, which links a boundary of its own: forces the crossing path of this
// module's entries (0 auto, 1 bulk, 2 element by element, 3 whole at interpreter level). Not
// reachable from Python; the probe finds it with dlsym.
extern "C" __attribute__((visibility("default"))) void vantrel_native_force_crossing_path(
    int path) noexcept {
  using vantrel::CrossingPath;
  // Index i maps the probe's integer i to a path, in the order given above.
  constexpr CrossingPath kPaths[] = {CrossingPath::kAuto, CrossingPath::kBulk, CrossingPath::kEach,
                                     CrossingPath::kWhole};
  // Values outside 0..3 are ignored and leave the current path unchanged.
  if (path >= 0 && path < 4) vantrel::set_crossing_path(kPaths[path]);
}

PyMODINIT_FUNC PyInit_vantrel_native(void) {
  // The module, or null with an exception set by the guard when initialisation throws.
  return vantrel::guarded([] { return vantrel::init_module(); });
}
