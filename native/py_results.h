// Result builders: native results become new Python objects here, with the interpreter lock held.
// Each returns a new reference in an Object or throws PythonError with the exception set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "py_object.h"

namespace vantrel {

// ============================================================================================
// Scalars
// ============================================================================================

// A new str from UTF-8 text, which the native side guarantees to be valid.
Object py_str(std::string_view text);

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

// A new list of the elements, each made by to_py: strs, floats, ints.
template <typename Range>
Object list_of(const Range& items) {
  return list_of(items, [](const auto& item) { return to_py(item); });
}

// A list of lists of strs, for tokenizer batches and components.
template <typename Outer>
Object lists_of(const Outer& outer) {
  return list_of(outer, [](const auto& inner) { return list_of(inner); });
}

// A list of (index, score) tuples.
Object index_score_list(const std::vector<std::pair<std::uint32_t, float>>& pairs);

// A new dict from keys (borrowed objects, typically the caller's own strs) and values made by
// to_py, paired by position.
template <typename Values>
Object dict_of(const std::vector<PyObject*>& keys, const Values& values) {
  Object dict = check(PyDict_New());
  std::size_t i = 0;
  for (const auto& value : values) {
    Object item = to_py(value);
    check_status(PyDict_SetItem(dict.get(), keys[i++], item.get()));
  }
  return dict;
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

}  // namespace vantrel
