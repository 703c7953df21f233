// A test-only extension, _vantrel_guard_probe, that drives the module boundary's entry guard with
// failures no argument to the real module can provoke: native exceptions with and without text,
// a failure on a pool worker, an interpreter call that fails without an exception, a failing
// deallocator, a failure while translating a failure. It also exposes the argument kinds and
// result builders on their own, with the crossing path forced, so tests can compare the bulk
// path with the element-by-element one. It links the shipped boundary in.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "code/code_parser.h"
#include "code/code_front_end.h"
#include "module/py_convert.h"
#include "module/py_crossing.h"
#include "module/py_object.h"
#include "module/py_results.h"
#include "util/worker_pool.h"

namespace vantrel {
namespace {

PyObject* probe_fail_with_text(PyObject*, PyObject* text) noexcept {
  return guarded([&]() -> Object { throw std::runtime_error(std::string(utf8_of(text))); });
}

PyObject* probe_fail_without_text(PyObject*, PyObject*) noexcept {
  return guarded([]() -> Object { throw 42; });
}

// An error of a kind the exception mapping does not know: translating it fails in turn.
PyObject* probe_fail_while_failing(PyObject*, PyObject*) noexcept {
  return guarded([]() -> Object { throw Error(static_cast<ErrorKind>(99), "no such kind"); });
}

// Converts a list of texts as the real entries do and returns how many it took: the cost of the
// list-of-texts conversion alone.
PyObject* probe_convert_texts(PyObject*, PyObject* texts) noexcept {
  return guarded([&] {
    auto converted = TextListKind::convert(texts);
    return check(PyLong_FromSize_t(converted.items.size()));
  });
}

// The same for the other sequence kinds: the cost of the conversion alone.
template <typename Kind>
PyObject* probe_convert_only(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto converted = Kind::convert(obj);
    if constexpr (std::is_same_v<Kind, InternedEdgeListKind>) {
      return check(PyLong_FromSize_t(converted.edges.size()));
    } else {
      return check(PyLong_FromSize_t(converted.items.size()));
    }
  });
}

// The element-by-element conversion alone: the crossing as it was before the bulk path.
template <typename Kind>
PyObject* probe_convert_each(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto converted = Kind::convert_each(obj);
    if constexpr (std::is_same_v<Kind, InternedEdgeListKind>) {
      return check(PyLong_FromSize_t(converted.edges.size()));
    } else {
      return check(PyLong_FromSize_t(converted.items.size()));
    }
  });
}

// Forces a crossing path for one call.
class ScopedPath {
 public:
  explicit ScopedPath(CrossingPath path) noexcept : saved_(crossing_path()) {
    set_crossing_path(path);
  }
  ~ScopedPath() { set_crossing_path(saved_); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  CrossingPath saved_;
};

// The shipped choice (kAuto) or the element-by-element path alone.
constexpr CrossingPath path_of(bool shipped) {
  return shipped ? CrossingPath::kAuto : CrossingPath::kEach;
}

// Native results of n elements, made once per n so that a measurement sees only the building of
// the Python result.
const std::vector<std::string>& native_texts(std::size_t n) {
  static std::vector<std::string> texts;
  if (texts.size() != n) {
    texts.clear();
    for (std::size_t i = 0; i < n; ++i) texts.push_back("token_" + std::to_string(i));
  }
  return texts;
}

template <bool Bulk>
PyObject* probe_out_texts(PyObject*, PyObject* count) noexcept {
  return guarded([&] {
    const auto& texts = native_texts(CountKind::convert(count));
    ScopedPath path(path_of(Bulk));
    return list_of(texts);
  });
}

template <bool Bulk>
PyObject* probe_out_nested(PyObject*, PyObject* count) noexcept {
  return guarded([&] {
    static std::vector<std::vector<std::string>> lists;
    const auto& texts = native_texts(CountKind::convert(count));
    lists.clear();
    for (std::size_t i = 0; i < texts.size(); i += 10) {
      lists.emplace_back(texts.begin() + static_cast<std::ptrdiff_t>(i),
                         texts.begin() + static_cast<std::ptrdiff_t>(std::min(i + 10, texts.size())));
    }
    ScopedPath path(path_of(Bulk));
    return lists_of(lists);
  });
}

template <bool Bulk>
PyObject* probe_out_index_scores(PyObject*, PyObject* count) noexcept {
  return guarded([&] {
    static std::vector<std::pair<std::uint32_t, float>> pairs;
    const std::uint64_t n = CountKind::convert(count);
    if (pairs.size() != n) {
      pairs.clear();
      for (std::uint32_t i = 0; i < n; ++i) pairs.emplace_back(i, 1.0f / static_cast<float>(i + 1));
    }
    ScopedPath path(path_of(Bulk));
    return index_score_list(pairs);
  });
}

// n records of (caller's str, caller's str, constant str, int) over the given list's strs: the
// shape of traversal results.
template <bool Bulk>
PyObject* probe_out_records(PyObject*, PyObject* keys) noexcept {
  return guarded([&] {
    static ConstantStr kImports("imports");
    static ConstantStr kImportedBy("imported_by");
    if (!PyList_CheckExact(keys)) raise_cast(keys, "list");
    const auto n = static_cast<std::size_t>(PyList_GET_SIZE(keys));
    std::vector<PyObject*> sources, targets;
    std::vector<ConstantStr*> relations;
    std::vector<std::uint32_t> hops;
    for (std::size_t i = 0; i < n; ++i) {
      sources.push_back(PyList_GET_ITEM(keys, static_cast<Py_ssize_t>(i)));
      targets.push_back(PyList_GET_ITEM(keys, static_cast<Py_ssize_t>((i * 7) % n)));
      relations.push_back(i % 3 == 0 ? &kImportedBy : &kImports);
      hops.push_back(static_cast<std::uint32_t>(i % 4));
    }
    ScopedPath path(path_of(Bulk));
    return record_list(sources, targets, relations, hops);
  });
}

// A dict from the given list's strs to floats.
template <bool Bulk>
PyObject* probe_out_dict(PyObject*, PyObject* keys) noexcept {
  return guarded([&] {
    if (!PyList_CheckExact(keys)) raise_cast(keys, "list");
    std::vector<PyObject*> objects;
    std::vector<double> values;
    const auto n = static_cast<std::size_t>(PyList_GET_SIZE(keys));
    for (std::size_t i = 0; i < n; ++i) {
      objects.push_back(PyList_GET_ITEM(keys, static_cast<Py_ssize_t>(i)));
      values.push_back(1.0 / static_cast<double>(i + 1));
    }
    ScopedPath path(path_of(Bulk));
    return dict_of(objects, values);
  });
}

// Takes any object and does nothing: the bare cost of a call and of the argument's crossing.
PyObject* probe_accept(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

// The same for any positional and keyword arguments, received as the module's entries receive
// them: the floor of a call with a given argument list.
PyObject* probe_accept_any(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
  Py_RETURN_NONE;
}

PyObject* probe_fail_with_value_error(PyObject*, PyObject*) noexcept {
  return guarded([]() -> Object { throw Error(ErrorKind::kValue, "a bad value"); });
}

PyObject* probe_fail_silently(PyObject*, PyObject*) noexcept {
  return guarded([]() -> Object { return check(nullptr); });
}

// Throws from one chunk of a parallel loop run without the interpreter lock.
PyObject* probe_fail_on_worker(PyObject*, PyObject* count) noexcept {
  return guarded([&]() -> Object {
    const std::uint64_t n = CountKind::convert(count);
    std::vector<int> slots(n, 0);
    {
      ReleaseGil unlocked;
      WorkerPool::instance().parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          if (i == n / 2) throw std::runtime_error("worker failed at item " + std::to_string(i));
          slots[i] = 1;
        }
      });
    }
    return py_str("unreachable");
  });
}

// Runs a parallel loop that succeeds and returns the slots it filled, in input order.
PyObject* probe_parallel_squares(PyObject*, PyObject* count) noexcept {
  return guarded([&]() -> Object {
    const std::uint64_t n = CountKind::convert(count);
    std::vector<std::uint64_t> slots(n, 0);
    {
      ReleaseGil unlocked;
      WorkerPool::instance().parallel_for(n, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) slots[i] = i * i;
      });
    }
    Object list = check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      check(PyLong_FromUnsignedLongLong(slots[i])).release());
    }
    return list;
  });
}

PyObject* probe_pool_size(PyObject*, PyObject*) noexcept {
  return guarded([] { return check(PyLong_FromUnsignedLong(WorkerPool::instance().size())); });
}

// An object whose deallocator fails.
struct FailingObject {
  PyObject_HEAD
};

void failing_dealloc(PyObject* self) noexcept {
  guarded_dealloc(self, [] { throw std::runtime_error("deallocation failed"); });
}

PyObject* probe_failing_object(PyObject*, PyObject*) noexcept {
  return guarded([] {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
      PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&failing_dealloc)},
                             {0, nullptr}};
      PyType_Spec spec = {"_vantrel_guard_probe.FailingObject",
                          static_cast<int>(sizeof(FailingObject)), 0, Py_TPFLAGS_DEFAULT, slots};
      type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
    }
    return check(type->tp_alloc(type, 0));
  });
}

// ---- Crossing paths ------------------------------------------------------------------------
// The converters' values are shown with plain per-element calls (bytes for UTF-8 views), so a
// difference between the paths cannot hide behind a builder.

// vantrel_native links a boundary of its own, whose path its test hook forces; found through
// the loaded module's file, which importing vantrel_native loads first.
void force_module_path(int path) {
  using Force = void (*)(int) noexcept;
  static Force force = nullptr;
  if (force == nullptr) {
    Object module = check(PyImport_ImportModule("vantrel_native"));
    Object file = check(PyObject_GetAttrString(module.get(), "__file__"));
    void* handle = dlopen(std::string(utf8_of(file.get())).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) throw std::runtime_error("vantrel_native is not loaded");
    force = reinterpret_cast<Force>(dlsym(handle, "vantrel_native_force_crossing_path"));
    if (force == nullptr) throw std::runtime_error("vantrel_native has no crossing path hook");
  }
  force(path);
}

PyObject* probe_set_path(PyObject*, PyObject* name) noexcept {
  return guarded([&] {
    std::string_view path = utf8_of(name);
    constexpr std::string_view kNames[] = {"auto", "bulk", "each", "whole"};
    constexpr CrossingPath kPaths[] = {CrossingPath::kAuto, CrossingPath::kBulk,
                                       CrossingPath::kEach, CrossingPath::kWhole};
    for (int i = 0; i < 4; ++i) {
      if (path != kNames[i]) continue;
      set_crossing_path(kPaths[i]);
      force_module_path(i);
      return Object::borrow(Py_None);
    }
    throw Error(ErrorKind::kValue, "path is auto, bulk, each or whole");
  });
}

Object bytes_of(std::string_view text) {
  return check(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

template <typename Range, typename Make>
Object plain_list(const Range& items, Make&& make) {
  Object list = check(PyList_New(0));
  for (const auto& item : items) check_status(PyList_Append(list.get(), make(item).get()));
  return list;
}

Object plain_float(double value) { return check(PyFloat_FromDouble(value)); }

PyObject* probe_texts(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = TextListKind::convert(obj);
    return plain_list(value.items, bytes_of);
  });
}

PyObject* probe_floats(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = FloatListKind::convert(obj);
    return plain_list(value.items, plain_float);
  });
}

PyObject* probe_edge_pairs(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = EdgeListKind::convert(obj);
    return plain_list(value.items, [](const auto& pair) {
      Object first = bytes_of(pair.first);
      Object second = bytes_of(pair.second);
      return check(PyTuple_Pack(2, first.get(), second.get()));
    });
  });
}

PyObject* probe_ranked(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = RankedListsKind::convert(obj);
    return plain_list(value.items, [](const auto& inner) {
      return plain_list(inner.items, [](const RankedDoc& doc) { return bytes_of(doc.id); });
    });
  });
}

// The element objects of a list of texts, through text_object.
PyObject* probe_text_objects(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = TextListKind::convert(obj);
    Object list = check(PyList_New(0));
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      check_status(PyList_Append(list.get(), text_object(value, i)));
    }
    return list;
  });
}

// The doc-id objects of every pair of ranked lists, last pair first, through ranked_doc_ids.
PyObject* probe_ranked_ids(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = RankedListsKind::convert(obj);
    std::vector<std::pair<std::size_t, std::size_t>> refs;
    for (std::size_t l = value.items.size(); l-- > 0;) {
      for (std::size_t r = value.items[l].items.size(); r-- > 0;) refs.emplace_back(l, r);
    }
    RankedDocIds ids = ranked_doc_ids(value, refs);
    return plain_list(ids.objects, [](PyObject* o) { return Object::borrow(o); });
  });
}

// (names as bytes, the name objects themselves, index pairs)
PyObject* probe_interned(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = InternedEdgeListKind::convert(obj);
    std::vector<std::uint32_t> nodes(value.names.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = static_cast<std::uint32_t>(i);
    Object names = plain_list(value.names, bytes_of);
    const NodeNames picked(value, nodes);
    std::size_t k = 0;
    Object objects = plain_list(nodes, [&](std::uint32_t) { return Object::borrow(picked[k++]); });
    Object edges = plain_list(value.edges, [](const auto& edge) {
      Object s = check(PyLong_FromUnsignedLong(edge.first));
      Object t = check(PyLong_FromUnsignedLong(edge.second));
      return check(PyTuple_Pack(2, s.get(), t.get()));
    });
    return check(PyTuple_Pack(3, names.get(), objects.get(), edges.get()));
  });
}

// The graph results over an edge list converted on the forced path: a dict of every node to a
// score, the nodes in groups of up to three, last node first, and the dict made again.
PyObject* probe_graph_results(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto graph = InternedEdgeListKind::convert(obj);
    const std::size_t n = graph.names.size();
    std::vector<float> scores;
    std::vector<std::uint32_t> members;
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < n; ++i) {
      scores.push_back(1.0f / static_cast<float>(i + 3));
      members.push_back(static_cast<std::uint32_t>(n - 1 - i));
      if (members.size() % 3 == 0 || i + 1 == n) starts.push_back(members.size());
    }
    if (n == 0) starts.clear();
    Object by_score = node_scores(graph, scores);
    Object groups = node_groups(graph, members, starts);
    Object again = node_scores(graph, scores);  // a second result cannot take the same dict
    return check(PyTuple_Pack(3, by_score.get(), groups.get(), again.get()));
  });
}

// The builders, fed by element-by-element conversions of their inputs.

PyObject* probe_build_texts(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = TextListKind::convert_each(obj);
    std::vector<std::string> texts(value.items.begin(), value.items.end());
    return list_of(texts);
  });
}

PyObject* probe_build_nested(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = ListKind<TextListKind>::convert_each(obj);
    std::vector<std::vector<std::string_view>> lists;
    for (const auto& inner : value.items) lists.push_back(inner.items);
    return lists_of(lists);
  });
}

PyObject* probe_build_floats(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = FloatListKind::convert_each(obj);
    std::vector<float> narrowed(value.items.begin(), value.items.end());
    return list_of(narrowed);
  });
}

PyObject* probe_build_counts(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = ListKind<CountKind>::convert_each(obj);
    return list_of(value.items);
  });
}

PyObject* probe_build_index_scores(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto value = ListKind<PairKind<CountKind, FloatKind>>::convert_each(obj);
    std::vector<std::pair<std::uint32_t, float>> pairs;
    for (const auto& [index, score] : value.items) {
      pairs.emplace_back(static_cast<std::uint32_t>(index), static_cast<float>(score));
    }
    return index_score_list(pairs);
  });
}

// dict_of over the names of an edge list, with a float and a count per name: the shape of the
// graph results.
PyObject* probe_build_dicts(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    auto graph = InternedEdgeListKind::convert_each(obj);
    std::vector<double> scores;
    std::vector<std::uint32_t> counts;
    for (std::size_t i = 0; i < graph.names.size(); ++i) {
      scores.push_back(1.0 / static_cast<double>(i + 3));
      counts.push_back(static_cast<std::uint32_t>(i));
    }
    Object by_score = dict_of(graph.name_objects, scores);
    Object by_count = dict_of(graph.name_objects, counts);
    return check(PyTuple_Pack(2, by_score.get(), by_count.get()));
  });
}

// Records of every column type over the edges of an edge list: (source object, target object,
// "imports" or "imported_by", position, weight, new str).
PyObject* probe_build_records(PyObject*, PyObject* obj) noexcept {
  return guarded([&] {
    static ConstantStr kImports("imports");
    static ConstantStr kImportedBy("imported_by");
    auto graph = InternedEdgeListKind::convert_each(obj);
    std::vector<PyObject*> sources, targets;
    std::vector<ConstantStr*> relations;
    std::vector<std::size_t> positions;
    std::vector<float> weights;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
      const auto [s, t] = graph.edges[i];
      sources.push_back(graph.name_objects[s]);
      targets.push_back(graph.name_objects[t]);
      relations.push_back(s <= t ? &kImports : &kImportedBy);
      positions.push_back(i);
      weights.push_back(1.0f / static_cast<float>(i + 1));
      labels.push_back(std::string(graph.names[s]) + "->" + std::string(graph.names[t]));
    }
    return record_list(sources, targets, relations, positions, weights, labels);
  });
}

// parse_only(code, language): the front end alone (blank check, lookup, parse, tree freed), with
// the arguments converted as the extraction entries convert them. The baseline the extraction
// functions are measured against.
PyObject* probe_parse_only(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&] {
    if (nargs != 2) throw std::invalid_argument("parse_only takes (code, language)");
    std::string_view code = TextKind::convert(args[0]);
    std::string_view language = TextKind::convert(args[1]);
    return py_bool(code::internal::parse_named(code, language, nullptr).has_value());
  });
}

// extract_native(which, code, language): one extraction ("imports", "calls", "relationships" or
// "symbols", the last for the file name "src/module") without building Python results; returns the number of records. Against the real entry, the
// difference is the time spent building the result list.
PyObject* probe_extract_native(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&] {
    if (nargs != 3) throw std::invalid_argument("extract_native takes (which, code, language)");
    std::string_view which = TextKind::convert(args[0]);
    std::string_view code = TextKind::convert(args[1]);
    std::string_view language = TextKind::convert(args[2]);
    std::size_t n = 0;
    if (which == "imports") {
      n = code::extract_imports(code, language).size();
    } else if (which == "calls") {
      n = code::extract_calls(code, language, std::nullopt).size();
    } else if (which == "relationships") {
      n = code::extract_relationships(code, language).size();
    } else if (which == "symbols") {
      n = code::extract_symbols(code, language, "src/module").size();
    } else {
      throw std::invalid_argument("unknown extraction");
    }
    return check(PyLong_FromSize_t(n));
  });
}

PyMethodDef g_probe_methods[] = {
    {"parse_only", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_parse_only)),
     METH_FASTCALL, nullptr},
    {"extract_native",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_extract_native)),
     METH_FASTCALL, nullptr},
    {"build_records", probe_build_records, METH_O, nullptr},
    {"set_path", probe_set_path, METH_O, nullptr},
    {"texts", probe_texts, METH_O, nullptr},
    {"floats", probe_floats, METH_O, nullptr},
    {"edge_pairs", probe_edge_pairs, METH_O, nullptr},
    {"ranked", probe_ranked, METH_O, nullptr},
    {"ranked_ids", probe_ranked_ids, METH_O, nullptr},
    {"text_objects", probe_text_objects, METH_O, nullptr},
    {"interned", probe_interned, METH_O, nullptr},
    {"build_texts", probe_build_texts, METH_O, nullptr},
    {"build_nested", probe_build_nested, METH_O, nullptr},
    {"build_floats", probe_build_floats, METH_O, nullptr},
    {"build_counts", probe_build_counts, METH_O, nullptr},
    {"build_index_scores", probe_build_index_scores, METH_O, nullptr},
    {"build_dicts", probe_build_dicts, METH_O, nullptr},
    {"fail_with_text", probe_fail_with_text, METH_O, nullptr},
    {"fail_without_text", probe_fail_without_text, METH_NOARGS, nullptr},
    {"fail_with_value_error", probe_fail_with_value_error, METH_NOARGS, nullptr},
    {"fail_silently", probe_fail_silently, METH_NOARGS, nullptr},
    {"fail_on_worker", probe_fail_on_worker, METH_O, nullptr},
    {"parallel_squares", probe_parallel_squares, METH_O, nullptr},
    {"pool_size", probe_pool_size, METH_NOARGS, nullptr},
    {"fail_while_failing", probe_fail_while_failing, METH_NOARGS, nullptr},
    {"accept", probe_accept, METH_O, nullptr},
    {"accept_any", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_accept_any)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"convert_texts", probe_convert_texts, METH_O, nullptr},
    {"convert_floats", probe_convert_only<FloatListKind>, METH_O, nullptr},
    {"convert_edge_pairs", probe_convert_only<EdgeListKind>, METH_O, nullptr},
    {"convert_edges", probe_convert_only<InternedEdgeListKind>, METH_O, nullptr},
    {"graph_results", probe_graph_results, METH_O, nullptr},
    {"convert_ranked", probe_convert_only<RankedListsKind>, METH_O, nullptr},
    {"convert_texts_each", probe_convert_each<TextListKind>, METH_O, nullptr},
    {"convert_floats_each", probe_convert_each<FloatListKind>, METH_O, nullptr},
    {"convert_edge_pairs_each", probe_convert_each<EdgeListKind>, METH_O, nullptr},
    {"convert_edges_each", probe_convert_each<InternedEdgeListKind>, METH_O, nullptr},
    {"convert_ranked_each", probe_convert_each<RankedListsKind>, METH_O, nullptr},
    {"out_texts", probe_out_texts<true>, METH_O, nullptr},
    {"out_texts_each", probe_out_texts<false>, METH_O, nullptr},
    {"out_nested", probe_out_nested<true>, METH_O, nullptr},
    {"out_nested_each", probe_out_nested<false>, METH_O, nullptr},
    {"out_index_scores", probe_out_index_scores<true>, METH_O, nullptr},
    {"out_index_scores_each", probe_out_index_scores<false>, METH_O, nullptr},
    {"out_dict", probe_out_dict<true>, METH_O, nullptr},
    {"out_dict_each", probe_out_dict<false>, METH_O, nullptr},
    {"out_records", probe_out_records<true>, METH_O, nullptr},
    {"out_records_each", probe_out_records<false>, METH_O, nullptr},
    {"failing_object", probe_failing_object, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_probe_def = {
    PyModuleDef_HEAD_INIT, "_vantrel_guard_probe", "", 0, g_probe_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vantrel

PyMODINIT_FUNC PyInit__vantrel_guard_probe(void) {
  return vantrel::guarded([] {
    vantrel::crossing_helpers();
    return vantrel::check(PyModule_Create(&vantrel::g_probe_def));
  });
}
