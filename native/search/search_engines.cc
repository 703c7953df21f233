// The BM25+ engines of the search command's own module: the shared core's engine (so results are
// vantrel_native.BM25Engine's, bit for bit) held in a capsule, and a file of them
// (bm25_store.h) that a later run reads instead of indexing its corpus again.
//
// An engine is made whole by engine_index() or load_engines() and never changes afterwards, so
// any number of threads may score it at once; the capsule frees it.
#include "search/search_engines.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/bm25_store.h"
#include "module/py_binder.h"
#include "module/py_convert.h"
#include "module/py_results.h"

namespace vantrel {
namespace {

// Both engine_capsule and EngineKind use this name, so a capsule made under any other name is
// refused as an engine.
constexpr const char kCapsuleName[] = "_vantrel_search.engine";

// Python calls this when the capsule is collected, which gives each engine exactly one delete.
void free_engine(PyObject* capsule) noexcept {
  delete static_cast<Bm25Engine*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// The unique_ptr lets go only after PyCapsule_New has succeeded. If check throws, the engine is
// still owned and is freed.
Object engine_capsule(std::unique_ptr<Bm25Engine> engine) {
  Object capsule = check(PyCapsule_New(engine.get(), kCapsuleName, &free_engine));
  engine.release();  // the capsule owns it now
  return capsule;
}

// engine: a capsule made by engine_index() or load_engines().
struct EngineKind {
  using Value = const Bm25Engine*;
  static constexpr bool kViews = true;
  static Value convert(PyObject* obj) {
    // PyCapsule_IsValid also compares the name, so a plain object and another module's capsule are
    // both refused before any pointer is read.
    if (!PyCapsule_IsValid(obj, kCapsuleName)) raise_cast(obj, "engine");
    return static_cast<const Bm25Engine*>(PyCapsule_GetPointer(obj, kCapsuleName));
  }
};

// list of engines: the native engines; the caller's list keeps the capsules alive.
struct EngineListKind {
  using Value = std::vector<const Bm25Engine*>;
  static constexpr bool kViews = true;
  static Value convert(PyObject* obj) {
    // Only a list or tuple is accepted, not any iterable. The pointers are borrowed, and they stay
    // valid only while the caller keeps the capsules.
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) raise_cast(obj, "list");
    Object items = check(PySequence_Fast(obj, "a list of engines"));
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    Value engines;
    for (Py_ssize_t i = 0; i < size; ++i) {
      // One item that is not an engine raises partway, and the pointers collected so far are
      // dropped.
      engines.push_back(EngineKind::convert(PySequence_Fast_GET_ITEM(items.get(), i)));
    }
    return engines;
  }
};

// Parameters arrive as doubles and are narrowed to float, so 0.75 is stored as the nearest float.
// The engine is wrapped only after index returns, and a throw inside index frees it through the
// unique_ptr.
Object engine_index(Call& call) {
  auto documents = call.arg<TransientTextListKind>(0);
  Bm25Params params;
  params.k1 = static_cast<float>(call.arg<FloatKind>(1));
  params.b = static_cast<float>(call.arg<FloatKind>(2));
  params.delta = static_cast<float>(call.arg<FloatKind>(3));
  auto engine = std::make_unique<Bm25Engine>(params);
  call.compute([&] { engine->index(documents.items); });
  return engine_capsule(std::move(engine));
}

Object engine_score(Call& call) {
  const Bm25Engine* engine = call.arg<EngineKind>(0);
  const std::string_view query = call.arg<TextKind>(1);
  // A None top_k becomes an empty optional, which is handed to score unchanged.
  const std::optional<std::uint64_t> top_k = call.arg<OptionalKind<CountKind>>(2);
  const auto threshold = static_cast<float>(call.arg<FloatKind>(3));
  // Only the scoring runs in compute. The Python list of (document, score) pairs is built
  // afterwards.
  std::vector<Bm25Hit> hits = call.compute([&] { return engine->score(query, top_k, threshold); });
  return index_score_list(hits);
}

Object save_engines(Call& call) {
  // The path is copied because write takes a std::string. The token stays a view into the
  // argument.
  const std::string path(call.arg<TextKind>(0));
  const std::string_view token = call.arg<TextKind>(1);
  const std::vector<const Bm25Engine*> engines = call.arg<EngineListKind>(2);
  call.compute([&] { Bm25Store::write(path, token, engines); });
  return Object::borrow(Py_None);
}

Object load_engines(Call& call) {
  const std::string path(call.arg<TextKind>(0));
  const std::string_view token = call.arg<TextKind>(1);
  std::vector<std::unique_ptr<Bm25Engine>> engines =
      call.compute([&] { return Bm25Store::read_file(path, token); });
  // Each engine is moved into its own capsule. PyList_SET_ITEM takes over the reference that
  // release() hands it.
  Object list = check(PyList_New(static_cast<Py_ssize_t>(engines.size())));
  for (std::size_t i = 0; i < engines.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    engine_capsule(std::move(engines[i])).release());
  }
  return list;
}

constexpr EntrySpec kSpecs[] = {
    {"engine_index", Style::kFunction,
     {{{"documents"}, {"k1", "1.5"}, {"b", "0.75"}, {"delta", "1.0"}}},
     "A BM25+ engine over the documents (a list of str), as vantrel_native.BM25Engine(k1, b,\n"
     "delta).index(documents) makes it, in an opaque object for the other engine_ functions.",
     engine_index, Lock::kReleased},
    {"engine_score", Style::kFunction,
     {{{"engine"}, {"query"}, {"top_k", "None"}, {"score_threshold", "0.0"}}},
     "The (document, score) pairs of an engine for a query, best first, exactly as\n"
     "vantrel_native.BM25Engine.score gives them.",
     engine_score, Lock::kReleased},
    {"save_engines", Style::kFunction, {{{"path"}, {"token"}, {"engines"}}},
     "Writes the engines, with the token that says what they index, to a file at path\n"
     "(created or truncated). OSError if it cannot be written.",
     save_engines, Lock::kReleased},
    {"load_engines", Style::kFunction, {{{"path"}, {"token"}}},
     "The engines of a file written by save_engines with this token. FileNotFoundError if\n"
     "there is none; ValueError, saying why, for a file that is not such a file, is\n"
     "truncated or damaged, or carries another token; OSError if it cannot be read.",
     load_engines, Lock::kReleased},
};
constexpr std::size_t kCount = std::size(kSpecs);

// Default objects are made once, at registration, from default_text. A slot stays null for a
// parameter without a default.
std::array<std::array<PyObject*, kMaxParams>, kCount> g_defaults = {};

template <std::size_t I>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
  return guarded([&] {
    const EntrySpec& spec = kSpecs[I];
    Call call{spec, g_defaults[I].data(), module};
    // kwnames is null when no keywords were passed. Keyword values follow the positional arguments
    // in args, so for engine_index(docs, k1=2.0) nargs is 1, kwnames is ("k1",), and the value of
    // k1 is args[1].
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    call.bind(args, static_cast<std::size_t>(nargs), static_cast<std::size_t>(nkw),
              [&](std::size_t k) {
                const auto i = static_cast<Py_ssize_t>(k);
                return std::pair{PyTuple_GET_ITEM(kwnames, i), args[nargs + i]};
              });
    return spec.impl(call);
  });
}

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// PyMethodDef has no slot for per-function data, so one entry<I> is instantiated per spec at
// compile time, and each instance finds its own spec and defaults through I.
template <std::size_t... I>
constexpr std::array<FastEntry, kCount> entries(std::index_sequence<I...>) {
  return {&entry<I>...};
}

}  // namespace

void add_engine_functions(PyObject* module) {
  // The definitions are built once and never freed, because the function objects keep pointing at
  // them. A second call reuses them without making the defaults again.
  static PyMethodDef* const defs = [] {
    constexpr auto points = entries(std::make_index_sequence<kCount>{});
    auto* made = new PyMethodDef[kCount]();
    for (std::size_t i = 0; i < kCount; ++i) {
      const EntrySpec& spec = kSpecs[i];
      for (std::size_t p = 0; p < spec.param_count(); ++p) {
        if (spec.params[p].default_text != nullptr) {
          g_defaults[i][p] = default_object(spec.params[p].default_text);
        }
      }
      // The fastcall signature differs from PyCFunction, so it is cast through a plain
      // function-pointer type. The doc string is allocated and kept so that c_str stays valid.
      made[i] = {spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(points[i])),
                 METH_FASTCALL | METH_KEYWORDS, (new std::string(doc_text(spec)))->c_str()};
    }
    return made;
  }();
  // The module's name becomes each function's __module__.
  Object name = check(PyUnicode_FromString(PyModule_GetName(module)));
  for (std::size_t i = 0; i < kCount; ++i) {
    // The module is passed as self, and it reaches entry as its first argument.
    Object function = check(PyCFunction_NewEx(&defs[i], module, name.get()));
    check_status(PyObject_SetAttrString(module, defs[i].ml_name, function.get()));
  }
}

}  // namespace vantrel
