// Bulk crossing of the boundary: the private interpreter-level helper (py_crossing.py, compiled
// once from the copy embedded in the shared object), the choice between the bulk path and the
// element-by-element path, and buffers held across a call.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "module/py_object.h"

namespace vantrel {

// ============================================================================================
// Path choice
// ============================================================================================
// PyPy's C-API emulation makes every object that crosses one at a time expensive, while its JIT
// runs interpreter-level loops fast: there, whole sequences cross as a few buffers made by the
// helper. CPython crosses single objects cheaply and runs the helper slowly, so it keeps the
// element-by-element path. Tests force either path to compare them on both interpreters.
// Tiny inputs on PyPy skip the crossing altogether: the whole call runs at interpreter level
// (py_whole_calls.py) when the entry has such a version; kWhole forces it for every size (and
// the bulk path where it declines), kBulk and kEach keep the native call.

enum class CrossingPath { kAuto, kBulk, kEach, kWhole };

// The path in force for the whole process (kAuto unless a test forced one).
CrossingPath crossing_path() noexcept;
void set_crossing_path(CrossingPath path) noexcept;

// Under kAuto on PyPy, the number of elements from which the bulk path pays: below it, the
// helper's call costs more than the element-by-element crossing saves. Measured crossovers: 6 to
// 10 texts, floats or edges in; results, which take more helper work per call, 10 to 30
// elements; record lists, one helper call per column, more still.
constexpr std::size_t kBulkMinimum = 16;
constexpr std::size_t kBulkResultMinimum = 32;
constexpr std::size_t kBulkRecordMinimum = 64;

// Whether a sequence or result of `count` elements takes the bulk path: always under kBulk,
// never under kEach; under kAuto from `minimum` elements on PyPy, never on CPython.
bool bulk_wanted(std::size_t count, std::size_t minimum = kBulkMinimum) noexcept;

// Whether a call of `count` elements runs whole at interpreter level: always under kWhole,
// never under kBulk or kEach; under kAuto up to `limit` elements on PyPy, never on CPython,
// where the interpreter runs such code far slower than the native call.
bool whole_wanted(std::size_t count, std::size_t limit) noexcept;

// Under kAuto on PyPy, the sizes up to which a whole call at interpreter level is tried: ranked
// lists (the interpreter-level function bounds the pairs in them) and edges (measured with new
// strs per call: the two ways take the same time from 24 to 192 edges, the whole call a third
// of the native one at 10).
constexpr std::size_t kWholeFusionLists = 8;
constexpr std::size_t kWholeEdges = 64;

// Whether an argument is a list or tuple whose bulk conversion is worth trying: only these
// exact types can be read twice (once by the helper, then element by element if the helper
// declines) with no visible effect. `weight` is the work per element in elements: ranked lists
// hold a few inner lists of several pairs each.
inline bool bulk_candidate(PyObject* obj, std::size_t weight = 1) noexcept {
  Py_ssize_t size;
  if (PyList_CheckExact(obj)) {
    size = PyList_GET_SIZE(obj);
  } else if (PyTuple_CheckExact(obj)) {
    size = PyTuple_GET_SIZE(obj);
  } else {
    return false;
  }
  return bulk_wanted(static_cast<std::size_t>(size) * weight);
}

// ============================================================================================
// The helper
// ============================================================================================

// The helper's functions; see py_crossing.py for what each takes and returns.
struct CrossingHelpers {
  PyObject* texts_in;
  PyObject* floats_in;
  PyObject* edges_in;
  PyObject* pick;
  PyObject* ranked_in;
  PyObject* texts_out;
  PyObject* nested_texts_out;
  PyObject* numbers_out;
  PyObject* index_scores_out;
  PyObject* picked_pairs_out;
  PyObject* dict_out;
  PyObject* grouped_out;
  PyObject* values_into;
  PyObject* records_out;
  PyObject* choices_out;
};

// Compiles the helper on first use (with the interpreter lock held; module initialisation does
// it) and keeps it for the life of the process. Throws PythonError if it cannot be compiled.
const CrossingHelpers& crossing_helpers();

// The interpreter-level versions of whole calls; see py_whole_calls.py. Each returns the call's
// result, or None when the native call must run.
struct WholeCalls {
  PyObject* rank_fusion;                    // (lists, weights or None, k, bounded)
  PyObject* strongly_connected_components;  // (edges)
};

// Compiled on first use and kept, as crossing_helpers().
const WholeCalls& whole_calls();

// Calls a helper function with borrowed arguments; returns its new result.
template <typename... Args>
Object call_helper(PyObject* function, Args... args) {
  PyObject* argv[] = {args...};
  return check(PyObject_Vectorcall(function, argv, sizeof...(Args), nullptr));
}

// ============================================================================================
// Held buffers
// ============================================================================================

// A contiguous export of a Python buffer (a memoryview the helper made), held until dropped so
// the bytes stay in place; dropping it must happen with the interpreter lock held.
class HeldBuffer {
 public:
  HeldBuffer() noexcept = default;
  // Exports `obj`'s buffer; raises what the interpreter raises for a non-buffer.
  static HeldBuffer of(PyObject* obj);

  std::string_view bytes() const noexcept {
    return view_ ? std::string_view(static_cast<const char*>(view_->buf),
                                    static_cast<std::size_t>(view_->len))
                 : std::string_view();
  }
  explicit operator bool() const noexcept { return static_cast<bool>(view_); }

 private:
  struct Release {
    void operator()(Py_buffer* view) const noexcept {
      PyBuffer_Release(view);
      delete view;
    }
  };
  std::unique_ptr<Py_buffer, Release> view_;
};

// A new bytes object of `size` bytes whose contents the caller writes through data() before
// handing it to Python.
class BytesBuilder {
 public:
  explicit BytesBuilder(std::size_t size)
      : bytes_(check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)))) {}
  char* data() noexcept { return PyBytes_AS_STRING(bytes_.get()); }
  PyObject* get() const noexcept { return bytes_.get(); }

 private:
  Object bytes_;
};

}  // namespace vantrel
