// Result builders: native results become new Python objects here, with the interpreter lock held.
// Each returns a new reference in an Object or throws PythonError with the exception set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/py_crossing.h"
#include "module/py_object.h"

namespace vantrel {

// ============================================================================================
// Scalars
// ============================================================================================

// A new str from UTF-8 text, which the native side guarantees to be valid.
Object py_str(std::string_view text);

// A new str from text the native side guarantees to be ASCII (hex digests, fixed names): made at
// its final size and filled in place, with no UTF-8 decoding. On PyPy this costs about a quarter
// of py_str for a short text (0.1 us against 0.4 us for 16 characters).
Object py_ascii_str(std::string_view text);

inline Object py_float(double value) { return check(PyFloat_FromDouble(value)); }
inline Object py_bool(bool value) { return Object::borrow(value ? Py_True : Py_False); }

template <typename Int, std::enable_if_t<std::is_integral_v<Int>, int> = 0>
Object py_int(Int value) {
  if constexpr (std::is_signed_v<Int>) {
    return check(PyLong_FromLongLong(static_cast<long long>(value)));
  } else {
    return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  }
}

// A str made once per process from a literal and kept for its life: the constant fields of
// result records ("function", "imports", ...). Declare one as a function-local static:
//   static ConstantStr kImports("imports");  ... kImports.get()
class ConstantStr {
 public:
  explicit constexpr ConstantStr(const char* text) noexcept : text_(text) {}
  // A new reference to the str (made on first use, with the interpreter lock held).
  Object get();

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

// The Python value of one native field: str for text, float for floating point, int for
// integers, True/False for bool; an Object passes through; a borrowed PyObject* gains a
// reference.
inline Object to_py(std::string_view text) { return py_str(text); }
inline Object to_py(const std::string& text) { return py_str(text); }
inline Object to_py(const char* text) { return py_str(text); }
inline Object to_py(bool value) { return py_bool(value); }
inline Object to_py(float value) { return py_float(static_cast<double>(value)); }
inline Object to_py(double value) { return py_float(value); }
template <typename Int, std::enable_if_t<std::is_integral_v<Int>, int> = 0>
Object to_py(Int value) {
  return py_int(value);
}
inline Object to_py(Object&& object) { return std::move(object); }
inline Object to_py(PyObject* borrowed) { return Object::borrow(borrowed); }
inline Object to_py(ConstantStr& constant) { return constant.get(); }
inline Object to_py(ConstantStr* constant) { return constant->get(); }

// ============================================================================================
// Source code analysis
// ============================================================================================

// None for an absent optional field (a docstring, a receiver), else the value made by to_py.
// Declared before the containers so that tuple_of finds it.
template <typename T>
Object to_py(const std::optional<T>& value) {
  return value ? to_py(*value) : Object::borrow(Py_None);
}

// ============================================================================================
// Containers
// ============================================================================================

// A new tuple of the fields, each made by to_py, in order.
template <typename... Fields>
Object tuple_of(Fields&&... fields) {
  Object tuple = check(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Fields))));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals; each field is made before the next, left to right.
  (PyTuple_SET_ITEM(tuple.get(), i++, to_py(std::forward<Fields>(fields)).release()), ...);
  return tuple;
}

// A new list with one item per element of `items`, made by `make(element)` (which returns an
// Object), in order.
template <typename Range, typename Make>
Object list_of(const Range& items, Make&& make) {
  Object list = check(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  Py_ssize_t i = 0;
  for (const auto& item : items) PyList_SET_ITEM(list.get(), i++, make(item).release());
  return list;
}

// ---- Bulk forms -----------------------------------------------------------------------------
// On the bulk path (py_crossing.h) a result crosses as a few buffers and the interpreter-level
// helper makes the objects; the result is the same as the element-by-element one.

template <typename T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

// Numbers that cross in machine form: floats widen exactly to double ('d'), integers to 64 bits
// ('q' signed, 'Q' unsigned). bool is left to to_py, which gives True and False.
template <typename T>
constexpr bool kIsMachineNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <typename T>
using MachineNumber =
    std::conditional_t<std::is_floating_point_v<T>, double,
                       std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;

template <typename T>
constexpr char kTypecode = std::is_floating_point_v<T> ? 'd' : (std::is_signed_v<T> ? 'q' : 'Q');

// The numbers of `items` as a bytes object of their machine form.
template <typename Range>
Object machine_bytes(const Range& items) {
  using Item = std::decay_t<decltype(*std::begin(items))>;
  using Out = MachineNumber<Item>;
  BytesBuilder bytes(std::size(items) * sizeof(Out));
  char* at = bytes.data();
  for (const auto& item : items) {
    const Out value = static_cast<Out>(item);
    std::memcpy(at, &value, sizeof value);
    at += sizeof value;
  }
  return Object::borrow(bytes.get());
}

// Appends the texts of `items`, each followed by NUL, to `joined`; false when a text holds NUL,
// which the joined form cannot carry.
template <typename Range>
bool join_texts(const Range& items, std::string& joined) {
  for (const auto& item : items) {
    std::string_view text(item);
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
    joined.append(text);
    joined.push_back('\0');
  }
  return true;
}

// The joined texts without their last NUL, as a bytes object.
inline Object joined_bytes(const std::string& joined) {
  const std::size_t size = joined.empty() ? 0 : joined.size() - 1;
  return check(PyBytes_FromStringAndSize(joined.data(), static_cast<Py_ssize_t>(size)));
}

// A new list of new strs through the helper, or an empty Object when a text holds NUL.
template <typename Range>
Object bulk_text_list(const Range& items) {
  std::string joined;
  if (!join_texts(items, joined)) return Object();
  Object bytes = joined_bytes(joined);
  Object count = check(PyLong_FromSize_t(std::size(items)));
  return call_helper(crossing_helpers().texts_out, bytes.get(), count.get());
}

// A new list of numbers through the helper.
template <typename Range>
Object bulk_number_list(const Range& items) {
  using Item = std::decay_t<decltype(*std::begin(items))>;
  Object bytes = machine_bytes(items);
  Object typecode = check(PyUnicode_FromOrdinal(kTypecode<Item>));
  return call_helper(crossing_helpers().numbers_out, bytes.get(), typecode.get());
}

// A new list of the elements, each made by to_py: strs, floats, ints.
template <typename Range>
Object list_of(const Range& items) {
  using Item = std::decay_t<decltype(*std::begin(items))>;
  if constexpr (kIsText<Item>) {
    if (bulk_wanted(std::size(items), kBulkResultMinimum)) {
      if (Object list = bulk_text_list(items)) return list;
    }
  } else if constexpr (kIsMachineNumber<Item>) {
    if (bulk_wanted(std::size(items), kBulkResultMinimum)) return bulk_number_list(items);
  }
  return list_of(items, [](const auto& item) { return to_py(item); });
}

// A list of lists of strs, for tokenizer batches and components.
template <typename Outer>
Object lists_of(const Outer& outer) {
  using Inner = std::decay_t<decltype(*std::begin(outer))>;
  using Item = std::decay_t<decltype(*std::begin(std::declval<const Inner&>()))>;
  if constexpr (kIsText<Item>) {
    std::size_t total = 0;
    for (const auto& inner : outer) total += std::size(inner);
    if (bulk_wanted(total, kBulkResultMinimum)) {
      std::string joined;
      std::vector<std::int64_t> sizes;
      sizes.reserve(std::size(outer));
      bool joinable = true;
      for (const auto& inner : outer) {
        sizes.push_back(static_cast<std::int64_t>(std::size(inner)));
        if (!(joinable = join_texts(inner, joined))) break;
      }
      if (joinable) {
        Object bytes = joined_bytes(joined);
        Object size_bytes = machine_bytes(sizes);
        return call_helper(crossing_helpers().nested_texts_out, bytes.get(), size_bytes.get());
      }
    }
  }
  return list_of(outer, [](const auto& inner) { return list_of(inner); });
}

struct Bm25Hit;

// A list of (index, score) tuples: ints and floats, in order.
Object index_score_list(const std::vector<std::pair<std::uint32_t, float>>& pairs);
// The same for scored documents: (document position, score).
Object index_score_list(const std::vector<Bm25Hit>& hits);

// A new dict from keys (borrowed objects, typically the caller's own strs) and values made by
// to_py, paired by position; as many keys as values, or a native failure (never a read past
// the keys).
template <typename Values>
Object dict_of(const std::vector<PyObject*>& keys, const Values& values) {
  using Item = std::decay_t<decltype(*std::begin(values))>;
  if (keys.size() != std::size(values)) throw std::logic_error("dict keys and values differ");
  if constexpr (kIsMachineNumber<Item>) {
    if (bulk_wanted(keys.size(), kBulkResultMinimum)) {
      const std::size_t n = keys.size();
      Object key_list = check(PyList_New(static_cast<Py_ssize_t>(n)));
      for (std::size_t i = 0; i < n; ++i) {
        Py_INCREF(keys[i]);
        PyList_SET_ITEM(key_list.get(), static_cast<Py_ssize_t>(i), keys[i]);
      }
      Object bytes = machine_bytes(values);
      Object typecode = check(PyUnicode_FromOrdinal(kTypecode<Item>));
      return call_helper(crossing_helpers().dict_out, key_list.get(), bytes.get(),
                         typecode.get());
    }
  }
  Object dict = check(PyDict_New());
  std::size_t i = 0;
  for (const auto& value : values) {
    Object item = to_py(value);
    check_status(PyDict_SetItem(dict.get(), keys[i++], item.get()));
  }
  return dict;
}

// One column of a record list as a list. A column of constants crosses as one byte per record
// and the few distinct constant objects, so that the helper, not C, repeats the references.
template <typename Range>
Object column_list(const Range& column) {
  using Item = std::decay_t<decltype(*std::begin(column))>;
  if constexpr (std::is_same_v<Item, ConstantStr*>) {
    std::vector<ConstantStr*> distinct;
    BytesBuilder which(std::size(column));
    std::size_t i = 0;
    for (ConstantStr* constant : column) {
      std::size_t k = 0;
      while (k < distinct.size() && distinct[k] != constant) ++k;
      if (k == distinct.size()) {
        if (distinct.size() == 256) return list_of(column);  // not a few after all
        distinct.push_back(constant);
      }
      which.data()[i++] = static_cast<char>(static_cast<unsigned char>(k));
    }
    Object constants = list_of(distinct);
    return call_helper(crossing_helpers().choices_out, constants.get(), which.get());
  } else {
    return list_of(column);
  }
}

// A list of record tuples given column by column: the i-th tuple holds the i-th element of each
// column, made by to_py. Columns are ranges of equal length of texts (new strs), numbers, bools,
// borrowed PyObject* (the caller's own objects, such as InternedEdges::name_objects) or
// ConstantStr* (a field that takes one of a few constant strs, made once per process):
//   static ConstantStr kImports("imports"), kImportedBy("imported_by");
//   record_list(sources, targets, relations /* vector<ConstantStr*> */, hops);
template <typename First, typename... Rest>
Object record_list(const First& first, const Rest&... rest) {
  const std::size_t count = std::size(first);
  if (((std::size(rest) != count) || ...)) throw std::logic_error("record columns differ in length");
  if (bulk_wanted(count, kBulkRecordMinimum)) {
    // Each column crosses as one list (in bulk where its type allows); the helper zips them.
    constexpr std::size_t kColumns = 1 + sizeof...(Rest);
    std::array<Object, kColumns> columns{column_list(first), column_list(rest)...};
    std::array<PyObject*, kColumns> argv;
    for (std::size_t c = 0; c < kColumns; ++c) argv[c] = columns[c].get();
    return check(PyObject_Vectorcall(crossing_helpers().records_out, argv.data(), kColumns,
                                     nullptr));
  }
  Object list = check(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    tuple_of(first[i], rest[i]...).release());
  }
  return list;
}

// A dict with fixed str keys, inserted in the order given: {"code": ..., "truncated": ...}.
// Keys are literals; values anything to_py takes.
template <typename... Values>
Object record_dict(const std::pair<const char*, Values>&... entries) {
  Object dict = check(PyDict_New());
  auto put = [&](const char* key, Object value) {
    check_status(PyDict_SetItemString(dict.get(), key, value.get()));
  };
  (put(entries.first, to_py(entries.second)), ...);
  return dict;
}

// ============================================================================================
// Lexical search
// ============================================================================================

// Makes the strs of token lists, one str per distinct token: code text repeats its words, and
// handing out another reference to a str made before is far cheaper than making a new one
// (above all on PyPy). The views must stay valid while the maker lives.
class TokenStrs {
 public:
  Object get(std::string_view token) {
    auto [it, added] = made_.try_emplace(token);
    if (added) it->second = py_str(token);
    return Object::borrow(it->second.get());
  }

 private:
  std::unordered_map<std::string_view, Object> made_;
};

// A list of strs of the tokens, in order.
template <typename Tokens>
Object token_list(const Tokens& tokens, TokenStrs& strs) {
  return list_of(tokens, [&](const auto& token) { return strs.get(token); });
}

// A list of lists of strs, one inner list per text, strs shared across the whole result.
template <typename Outer>
Object token_lists(const Outer& outer) {
  TokenStrs strs;
  return list_of(outer, [&](const auto& tokens) { return token_list(tokens, strs); });
}

// ============================================================================================
// Vector similarity: float32 arrays
// ============================================================================================

// A float32 buffer on its way to becoming a NumPy array: allocated once at its final size,
// filled by native code (which may run without the interpreter lock), then handed over whole.
struct Float32Buffer {
  std::unique_ptr<float[]> data;
  std::size_t size = 0;

  // An uninitialised buffer of `size` floats; raises MemoryError when it cannot be had.
  static Float32Buffer allocate(std::size_t size);
};

// A new one-dimensional, C-contiguous, writeable float32 ndarray whose memory is the buffer
// itself, not a copy: a capsule that owns the buffer becomes the array's base object and frees
// it when the array dies. NumPy must have been imported.
Object py_float32_array(Float32Buffer buffer);

// ============================================================================================
// Graph algorithms
// ============================================================================================

// A list of lists of borrowed objects: group g holds objects[members[p]] for p in
// [starts[g], starts[g + 1]). Strongly connected components, named by the caller's strs.
Object grouped_list(const std::vector<PyObject*>& objects,
                    const std::vector<std::uint32_t>& members,
                    const std::vector<std::size_t>& starts);

struct InternedEdges;

// A dict of every node of the graph, keyed by the caller's str that names it, to its score.
// The graph's private name index, if it has one, becomes this dict, so it is used up.
Object node_scores(InternedEdges& graph, const std::vector<float>& scores);

// grouped_list over the nodes of the graph, named by the caller's strs.
Object node_groups(const InternedEdges& graph, const std::vector<std::uint32_t>& members,
                   const std::vector<std::size_t>& starts);

}  // namespace vantrel
