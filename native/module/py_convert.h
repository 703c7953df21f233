// The argument kinds of the module boundary: each turns one Python argument into a native value
// or raises the exception its kind prescribes. The binder (py_binder.h) runs them in signature
// order and adds the argument's name to TypeErrors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/common.h"
#include "module/py_crossing.h"
#include "module/py_object.h"

namespace vantrel {

// ============================================================================================
// Converters: one per argument kind
// ============================================================================================
// Each kind has `Value convert(PyObject*)`, which either returns the native value or sets a
// Python exception and throws PythonError; the binder adds the argument's name to TypeErrors.
// `kViews` says whether the value views memory inside the converted object.

// The UTF-8 form of a str. The bytes live inside the str object (the interpreter caches them), so
// the view is valid while the object is alive. A lone surrogate raises the encoding error.
inline std::string_view utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw_python_error();
  return {data, static_cast<std::size_t>(size)};
}

// text: a str (or subclass). The view borrows the argument, which the caller keeps alive for the
// whole call.
struct TextKind {
  using Value = std::string_view;
  static constexpr bool kViews = true;
  static Value convert(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise_cast(obj, "str");
    return utf8_of(obj);
  }
};

// float: whatever the interpreter's float conversion takes.
struct FloatKind {
  using Value = double;
  static constexpr bool kViews = false;
  static Value convert(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
#ifdef PYPY_VERSION
      // PyPy's float conversion ignores __index__, which CPython's honours after __float__.
      if (PyErr_ExceptionMatches(PyExc_TypeError) && PyIndex_Check(obj)) {
        PyErr_Clear();
        Object index = check(PyNumber_Index(obj));
        value = PyLong_AsDouble(index.get());
        if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
        return value;
      }
#endif
      throw PythonError{};
    }
    return value;
  }
};

// count: a non-negative int, or anything with __index__; OverflowError passes unchanged.
struct CountKind {
  using Value = std::uint64_t;
  static constexpr bool kViews = false;
  static Value convert(PyObject* obj) {
    Object index = PyLong_CheckExact(obj) ? Object::borrow(obj) : check(PyNumber_Index(obj));
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return value;
  }
};

// A NumPy boolean scalar, recognised by its type's module and name so that NumPy need not be
// imported to tell.
bool is_numpy_bool(PyObject* obj);

// flag: exactly True or False, or a NumPy boolean scalar; 0 and 1 are refused.
struct FlagKind {
  using Value = bool;
  static constexpr bool kViews = false;
  static Value convert(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    if (is_numpy_bool(obj)) {
      int truth = PyObject_IsTrue(obj);
      if (truth < 0) throw_python_error();
      return truth != 0;
    }
    raise_cast(obj, "bool");
  }
};

// optional X: None, or a value of kind X.
template <typename Kind>
struct OptionalKind {
  using Value = std::optional<typename Kind::Value>;
  static constexpr bool kViews = Kind::kViews;
  static Value convert(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    return Kind::convert(obj);
  }
};

constexpr const char kStrIsNotList[] = "'str' object cannot be taken as a sequence of items";

// Visits the elements of a list-kind argument in iteration order, after refusing a str and a
// non-sequence. `reserve` receives the length when the object reports one. Exact lists and tuples
// are walked directly (the same order as iterating them); every element is held by a new
// reference while it is visited, since converting it may run Python code.
template <typename Reserve, typename Visit>
void for_each_element(PyObject* seq, Reserve&& reserve, Visit&& visit) {
  if (PyUnicode_Check(seq)) raise_type_error(kStrIsNotList);
  if (!PySequence_Check(seq)) raise_cast(seq, "Sequence");
  Py_ssize_t hint = PyObject_Length(seq);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    // Only lists and tuples are sure to hold what they report; any other sequence's length
    // merely sizes the first allocation, so that one claiming 2**62 items cannot make the
    // conversion fail before it has read a single element.
    constexpr Py_ssize_t kTrustedHint = 1 << 12;
    const bool exact = PyList_CheckExact(seq) || PyTuple_CheckExact(seq);
    reserve(static_cast<std::size_t>(exact ? hint : std::min(hint, kTrustedHint)));
  }
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      visit(Object::borrow(PyList_GET_ITEM(seq, i)));
    }
    return;
  }
  if (PyTuple_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) {
      visit(Object::borrow(PyTuple_GET_ITEM(seq, i)));
    }
    return;
  }
  Object iterator = check(PyObject_GetIter(seq));
  while (PyObject* item = PyIter_Next(iterator.get())) visit(Object::steal(item));
  if (PyErr_Occurred()) throw PythonError{};
}

// A tuple (or subclass) of exactly two items, converted by two kinds in order.
template <typename First, typename Second>
struct PairKind {
  using Value = std::pair<typename First::Value, typename Second::Value>;
  static constexpr bool kViews = First::kViews || Second::kViews;
  static Value convert(PyObject* item) {
    if (!PyTuple_Check(item)) raise_cast(item, "tuple");
    const Py_ssize_t size = PyTuple_GET_SIZE(item);
    if (size != 2) {
      std::string message =
          "expected tuple of length 2, but got tuple of length " + std::to_string(size);
      PyErr_SetString(PyExc_ValueError, message.c_str());
      throw PythonError{};
    }
    // Braced initialisation converts left to right.
    return Value{First::convert(PyTuple_GET_ITEM(item, 0)),
                 Second::convert(PyTuple_GET_ITEM(item, 1))};
  }
};

// One (doc_id, score) item of a ranked list: a tuple (or subclass) of exactly two items, the doc
// id a text and the score a float. The score is converted, so that a bad one raises as its kind
// says, and then dropped: rank fusion uses only the positions.
struct RankedDoc {
  std::string_view id;
};
struct RankedPairKind {
  using Value = RankedDoc;
  static constexpr bool kViews = true;
  static Value convert(PyObject* item) {
    return {PairKind<TextKind, FloatKind>::convert(item).first};
  }
};

// The value of a list kind. Items that view memory view either their own element (the UTF-8
// bytes of a str), held in `owners`, or, after a bulk conversion, one joined buffer held in
// `buffer`. Either way the list must be dropped with the interpreter lock held.
template <typename Item>
struct ListValue {
  std::vector<Item> items;
  std::vector<Object> owners;
  HeldBuffer buffer;
};

// Bulk conversions of an exact list or tuple through the interpreter-level helper, for the list
// kinds that have one. Each returns false when the helper declines the input (the caller then
// converts element by element, which raises the exact error) and throws PythonError when the
// helper itself fails (memory, say).
bool bulk_convert(PyObject* obj, ListValue<std::string_view>& out);
bool bulk_convert(PyObject* obj, ListValue<double>& out);
bool bulk_convert(PyObject* obj, ListValue<std::pair<std::string_view, std::string_view>>& out);
using RankedListsValue = ListValue<ListValue<RankedDoc>>;
bool bulk_convert(PyObject* obj, RankedListsValue& out);
// The caller's own str of element i of a converted list of texts (borrowed; valid while the
// list lives), after either crossing path.
PyObject* text_object(const ListValue<std::string_view>& texts, std::size_t i);

// The caller's own doc-id strs of the given (list, rank) pairs of converted ranked lists, in
// order: item 0 of each pair's tuple when the lists were converted element by element, picked
// from the flat doc ids in one helper call after a bulk conversion. Borrowed; valid while both
// the lists and `keep` live.
struct RankedDocIds {
  std::vector<PyObject*> objects;
  Object keep;
};
RankedDocIds ranked_doc_ids(const RankedListsValue& lists,
                            const std::vector<std::pair<std::size_t, std::size_t>>& refs);

// The list of (doc id, score) tuples for the given (list, rank) pairs and scores, built at
// interpreter level from the caller's own doc-id strs, when the lists crossed in bulk: the doc
// ids then never cross back one by one. An empty Object after an element-by-element conversion.
Object ranked_pairs_bulk(const RankedListsValue& lists,
                         const std::vector<std::pair<std::size_t, std::size_t>>& refs,
                         const std::vector<double>& scores);

template <typename Item>
bool bulk_convert(PyObject*, ListValue<Item>&) {
  return false;  // no bulk form: always element by element
}

// list of X: a sequence (not a str) whose elements are of kind X, converted whole. Lists and
// tuples may take the bulk path (py_crossing.h); the result is the same either way.
template <typename Element>
struct ListKind {
  using Value = ListValue<typename Element::Value>;
  static constexpr bool kViews = false;  // a Value owns what it views
  static Value convert(PyObject* obj) {
    Value list;
    // Ranked lists are few and long, and their lengths cannot be read without giving each inner
    // list a C-level object on PyPy: any list of them is taken as long enough. Measured with new
    // strs and tuples, the bulk path already wins at 2 lists of 10 pairs.
    constexpr std::size_t kWeight =
        std::is_same_v<Element, ListKind<RankedPairKind>> ? kBulkMinimum : 1;
    if (bulk_candidate(obj, kWeight) && bulk_convert(obj, list)) return list;
    return convert_each(obj);
  }
  // The element-by-element conversion, which raises the exact errors of the kind.
  static Value convert_each(PyObject* obj) {
    Value list;
    for_each_element(
        obj,
        [&](std::size_t n) {
          list.items.reserve(n);
          if constexpr (Element::kViews) list.owners.reserve(n);
        },
        [&](Object item) {
          list.items.push_back(Element::convert(item.get()));
          if constexpr (Element::kViews) list.owners.push_back(std::move(item));
        });
    return list;
  }
};

using TextListKind = ListKind<TextKind>;
using FloatListKind = ListKind<FloatKind>;
using EdgeListKind = ListKind<PairKind<TextKind, TextKind>>;
using RankedListsKind = ListKind<ListKind<RankedPairKind>>;

// ---- Lexical search -----------------------------------------------------------------------

// list of texts for BM25Engine.index, whose documents are read once. CPython caches the UTF-8
// form that PyUnicode_AsUTF8AndSize makes of a non-ASCII str for the str's whole life, which
// would double a caller's corpus in memory; such a document is encoded into a temporary bytes
// object instead, freed with the value. ASCII strs are their own UTF-8 and are viewed in place.
// Errors as for a list of texts.
struct TransientTextListKind {
  using Value = TextListKind::Value;
  static constexpr bool kViews = false;  // a Value owns what it views
  static std::string_view utf8_transient(PyObject* str, Object& owner) {
#ifndef PYPY_VERSION
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) throw_python_error();
#endif
    if (!PyUnicode_IS_ASCII(str)) {
      owner = check(PyUnicode_AsUTF8String(str));  // a lone surrogate: the encoding error
      return {PyBytes_AS_STRING(owner.get()),
              static_cast<std::size_t>(PyBytes_GET_SIZE(owner.get()))};
    }
#endif
    owner = Object::borrow(str);
    return utf8_of(str);
  }
  static Value convert(PyObject* obj) {
    Value list;
    for_each_element(
        obj,
        [&](std::size_t n) {
          list.items.reserve(n);
          list.owners.reserve(n);
        },
        [&](Object item) {
          if (!PyUnicode_Check(item.get())) raise_cast(item.get(), "str");
          Object owner;
          list.items.push_back(utf8_transient(item.get(), owner));
          list.owners.push_back(std::move(owner));
        });
    return list;
  }
};

// An edge list converted once into the interned form the graph code works on: each distinct name
// (compared as UTF-8 bytes) stored once, in order of first appearance with the source before the
// target, and the edges as pairs of those indices in input order. Results name nodes with the
// caller's own str objects: name i is the str that first carried it. Converted element by
// element, `name_objects[i]` holds it, kept alive (with the views in `names`) by `owners`.
// Converted in bulk, the names never cross one by one: `name_list` is the helper's private list
// of them, `names` view one joined buffer held in `buffer`, and results are built from the list
// by position (node_scores, node_groups, NodeNames). `name_index`, the helper's private dict of
// the names to their indices, can become one dict result (node_scores). Dropping the value must
// happen with the interpreter lock held.
struct InternedEdges {
  std::vector<std::string_view> names;
  std::vector<PyObject*> name_objects;
  Object name_list;
  Object name_index;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::vector<Object> owners;
  HeldBuffer buffer;
};

// The caller's strs that name some nodes of a graph, fetched together: for a graph converted in
// bulk, one helper call picks them out of the name list (reading that list item by item from C
// would make PyPy give every name a C-level object at once).
class NodeNames {
 public:
  NodeNames(const InternedEdges& graph, const std::vector<std::uint32_t>& nodes);
  // The str of nodes[k], borrowed from the graph or from the picked list.
  PyObject* operator[](std::size_t k) const;

 private:
  const InternedEdges& graph_;
  const std::vector<std::uint32_t>& nodes_;
  Object picked_;
};

// `keep_index` asks the helper for its dict of the names as well (name_index).
bool bulk_convert(PyObject* obj, InternedEdges& out, bool keep_index);

// Indices are 32-bit with the all-ones value reserved as an end marker.
constexpr std::size_t kMaxInterned = 0xFFFFFFFEu;

// Edge lists of import graphs repeat the same str objects many times. This table, keyed by the
// object's address, answers those repeats without hashing or comparing bytes (std::unordered_map
// spends ~100 ns a lookup on a division and scattered nodes). Open addressing with linear probing
// in a power-of-two table kept at most half full. It holds only objects kept alive for the whole
// conversion (the first carrier of each name), so an address can never be reused by another str.
class ObjectIndex {
 public:
  static constexpr std::uint32_t kMissing = 0xFFFFFFFFu;
  std::uint32_t find(PyObject* key) const {
    if (slots_.empty()) return kMissing;
    for (std::size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].first == key) return slots_[i].second;
      if (slots_[i].first == nullptr) return kMissing;
    }
  }
  void insert(PyObject* key, std::uint32_t value) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    std::size_t i = slot_of(key);
    while (slots_[i].first != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = {key, value};
    ++used_;
  }

 private:
  std::size_t slot_of(PyObject* key) const {
    // Fibonacci hashing of the address; the low bits are alignment, the high bits spread well.
    const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) *
                   0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(h >> 32) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<std::pair<PyObject*, std::uint32_t>> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    used_ = 0;
    for (const auto& slot : old) {
      if (slot.first != nullptr) insert(slot.first, slot.second);
    }
  }
  std::vector<std::pair<PyObject*, std::uint32_t>> slots_;
  std::size_t used_ = 0;
};

// Interns names by their bytes into indices 0, 1, 2... in order of first appearance. A flat
// open-addressing table (linear probing, power-of-two capacity, at most half full, each slot
// keeping its name's hash) rather than std::unordered_map, whose node per name, rehashing and
// division per lookup made it the largest native cost of reading an import graph.
class NameTable {
 public:
  explicit NameTable(std::vector<std::string_view>& names) : names_(names) { resize(16); }

  // The index of `name`; a new name is appended to `names` and `added` is set.
  std::uint32_t intern(std::string_view name, bool& added) {
    const std::uint64_t hash = std::hash<std::string_view>{}(name);
    std::size_t at = static_cast<std::size_t>(hash) & mask_;
    while (slots_[at].index != kEmpty) {
      const Slot& slot = slots_[at];
      if (slot.hash == hash && names_[slot.index] == name) {
        added = false;
        return slot.index;
      }
      at = (at + 1) & mask_;
    }
    if (names_.size() >= kMaxInterned) throw std::length_error("graph has too many nodes");
    const auto index = static_cast<std::uint32_t>(names_.size());
    names_.push_back(name);
    slots_[at] = {hash, index};
    added = true;
    if (2 * names_.size() > slots_.size()) resize(2 * slots_.size());
    return index;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // never an index (see kMaxInterned)
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = kEmpty;
  };

  void resize(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.index == kEmpty) continue;
      std::size_t at = static_cast<std::size_t>(slot.hash) & mask_;
      while (slots_[at].index != kEmpty) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::vector<std::string_view>& names_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};


// An edge converted element by element hands over three objects (the tuple and two strs), and
// results built from those names cost nothing more; in bulk, a graph also pays a helper call for
// its results. Measured with new strs per edge, bulk wins from about 4 edges on PyPy.
constexpr std::size_t kBulkEdgeWeight = 4;

struct InternedEdgeListKind {
  using Value = InternedEdges;
  static constexpr bool kViews = false;  // a Value owns what it views
  static Value convert(PyObject* obj) { return convert_as(obj, false); }
  // `keep_index`: whether a bulk conversion keeps the helper's dict of the names (name_index).
  static Value convert_as(PyObject* obj, bool keep_index) {
    Value graph;
    if (bulk_candidate(obj, kBulkEdgeWeight) && bulk_convert(obj, graph, keep_index)) {
      return graph;
    }
    return convert_each(obj);
  }
  // The element-by-element conversion, which raises the exact errors of the kind.
  static Value convert_each(PyObject* obj) {
    Value graph;
    NameTable index(graph.names);
    ObjectIndex seen_objects;
    auto intern = [&](PyObject* str, std::string_view name) {
      bool added = false;
      const std::uint32_t i = index.intern(name, added);
      if (added) {
        seen_objects.insert(str, i);
        graph.name_objects.push_back(str);
        graph.owners.push_back(Object::borrow(str));
      }
      return i;
    };
    for_each_element(
        obj, [&](std::size_t n) { graph.edges.reserve(n); },
        [&](Object item) {
          if (graph.edges.size() >= kMaxInterned) throw std::length_error("graph has too many edges");
          // A str already seen as this very object needs no conversion and no lookup by bytes;
          // the checks and conversions of the others run in the pair's order.
          PyObject* const pair = item.get();
          if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
            PyObject* const source = PyTuple_GET_ITEM(pair, 0);
            PyObject* const target = PyTuple_GET_ITEM(pair, 1);
            const std::uint32_t s = seen_objects.find(source);
            const std::uint32_t t = seen_objects.find(target);
            if (s != ObjectIndex::kMissing && t != ObjectIndex::kMissing) {
              graph.edges.emplace_back(s, t);
              return;
            }
            if (s != ObjectIndex::kMissing) {
              graph.edges.emplace_back(s, intern(target, TextKind::convert(target)));
              return;
            }
          }
          auto [source, target] = PairKind<TextKind, TextKind>::convert(pair);
          const std::uint32_t s = intern(PyTuple_GET_ITEM(pair, 0), source);
          const std::uint32_t t = intern(PyTuple_GET_ITEM(pair, 1), target);
          graph.edges.emplace_back(s, t);
        });
    return graph;
  }
};

// The same, for PageRank: a bulk conversion also keeps the helper's dict of the names, which
// becomes the result (node_scores).
struct IndexedEdgeListKind : InternedEdgeListKind {
  static Value convert(PyObject* obj) { return convert_as(obj, true); }
};

// ---- NumPy arrays -------------------------------------------------------------------------
// NumPy is reached through the API table in its `_ARRAY_API` capsule rather than its headers, so
// one build serves NumPy 1.x and 2.x alike. Only layouts that both majors share are read: the
// array object's leading fields, and the descriptor's fields up to type_num.

struct NumpyDescrHead {
  PyObject_HEAD
  PyTypeObject* typeobj;
  char kind;
  char type;
  char byteorder;
  char former_flags;
  int type_num;
};

struct NumpyArrayHead {
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;
  Py_ssize_t* strides;
  PyObject* base;
  NumpyDescrHead* descr;
  int flags;
};

constexpr int kNumpyFloat32 = 11;  // NPY_FLOAT
constexpr std::size_t kApiArrayType = 2;  // PyArray_Type
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr char kSwappedByteOrder = '<';
#else
constexpr char kSwappedByteOrder = '>';
#endif

// NumPy's ndarray type, or null when NumPy has not been imported (then no array can exist).
PyTypeObject* ndarray_type();

// NumPy's C API table (the `_ARRAY_API` capsule's pointer), loaded on first use under the
// interpreter lock; NumPy must have been imported.
void** numpy_api();

// A NumPy array of `nd` dimensions whose elements are native-order float32, read in place.
inline const NumpyArrayHead& float32_array(PyObject* obj, int nd) {
  PyTypeObject* type = ndarray_type();
  if (type == nullptr || !PyObject_TypeCheck(obj, type)) raise_cast(obj, "ndarray");
  const auto& array = *reinterpret_cast<const NumpyArrayHead*>(obj);
  if (array.nd != nd || array.descr->type_num != kNumpyFloat32 ||
      array.descr->byteorder == kSwappedByteOrder) {
    raise_cast(obj, "ndarray");
  }
  return array;
}

struct Float32VectorKind {
  using Value = Float32Vector;
  static constexpr bool kViews = true;
  static Value convert(PyObject* obj) {
    const NumpyArrayHead& array = float32_array(obj, 1);
    return {array.data, static_cast<std::size_t>(array.dimensions[0]), array.strides[0]};
  }
};

struct Float32MatrixKind {
  using Value = Float32Matrix;
  static constexpr bool kViews = true;
  static Value convert(PyObject* obj) {
    const NumpyArrayHead& array = float32_array(obj, 2);
    return {array.data, static_cast<std::size_t>(array.dimensions[0]),
            static_cast<std::size_t>(array.dimensions[1]), array.strides[0], array.strides[1]};
  }
};
}  // namespace vantrel
