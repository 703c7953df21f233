// Result builders that are not templates.
#include "module/py_results.h"

#include <cstring>
#include <new>

#include "lexical/bm25_engine.h"

#include "module/py_convert.h"

namespace vantrel {

Object py_str(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Object py_ascii_str(std::string_view text) {
  Object str = check(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
  std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
  return str;
}

Object ConstantStr::get() {
  if (object_ == nullptr) {
    PyObject* made = PyUnicode_FromString(text_);
    if (made == nullptr) throw_python_error();
    PyUnicode_InternInPlace(&made);
    object_ = made;
  }
  return Object::borrow(object_);
}

namespace {

// A list of (index, score) tuples for `count` elements whose index and score `at(i)` gives as a
// pair; on the bulk path indices cross as 32-bit machine integers and scores as doubles (an exact
// widening of a float), so every index must fit 32 bits there.
template <typename At>
Object index_scores(std::size_t count, At&& at) {
  if (bulk_wanted(count, kBulkResultMinimum)) {
    BytesBuilder indices(count * sizeof(std::uint32_t));
    BytesBuilder scores(count * sizeof(double));
    for (std::size_t i = 0; i < count; ++i) {
      const auto [index, value] = at(i);
      if (index > 0xFFFFFFFFu) throw std::length_error("index beyond 32 bits");
      const auto narrow = static_cast<std::uint32_t>(index);
      const double score = static_cast<double>(value);  // exact widening
      std::memcpy(indices.data() + i * sizeof(std::uint32_t), &narrow, sizeof narrow);
      std::memcpy(scores.data() + i * sizeof(double), &score, sizeof score);
    }
    return call_helper(crossing_helpers().index_scores_out, indices.get(), scores.get());
  }
  Object list = check(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    const auto [index, value] = at(i);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple_of(index, value).release());
  }
  return list;
}

}  // namespace

Object index_score_list(const std::vector<std::pair<std::uint32_t, float>>& pairs) {
  return index_scores(pairs.size(), [&](std::size_t i) { return pairs[i]; });
}

Object index_score_list(const std::vector<Bm25Hit>& hits) {
  return index_scores(hits.size(),
                      [&](std::size_t i) { return std::pair{hits[i].doc, hits[i].score}; });
}

// ---- Vector similarity: float32 arrays ----------------------------------------------------------
// NumPy's functions are called through its API table (see py_convert.h). Slot numbers and flag
// values are those of NumPy's own C API headers; they are the same in NumPy 1.x and 2.x.

namespace {

constexpr std::size_t kApiNew = 93;             // PyArray_New
constexpr std::size_t kApiSetBaseObject = 282;  // PyArray_SetBaseObject
// NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE (NPY_ARRAY_CARRAY)
constexpr int kArrayCarray = 0x0001 | 0x0100 | 0x0400;
constexpr const char* kBufferCapsule = "vantrel_native.float32_buffer";

using ArrayNew = PyObject* (*)(PyTypeObject*, int, const Py_ssize_t*, int, const Py_ssize_t*,
                               void*, int, int, PyObject*);
using ArraySetBase = int (*)(PyObject*, PyObject*);

void free_float32_buffer(PyObject* capsule) {
  delete[] static_cast<float*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
}

}  // namespace

Float32Buffer Float32Buffer::allocate(std::size_t size) {
  // new float[0] still gives a distinct non-null pointer, which a capsule needs. A size too
  // large to allocate (a matrix of many empty rows can claim any row count) is MemoryError.
  try {
    return {std::unique_ptr<float[]>(new float[size]), size};
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    throw PythonError{};
  }
}

Object py_float32_array(Float32Buffer buffer) {
  void** api = numpy_api();
  // The capsule owns the buffer from here on: freed with it on any failure below.
  Object owner = check(PyCapsule_New(buffer.data.get(), kBufferCapsule, free_float32_buffer));
  float* data = buffer.data.release();
  const Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(buffer.size)};
  auto array_new = reinterpret_cast<ArrayNew>(api[kApiNew]);
  Object array = check(array_new(static_cast<PyTypeObject*>(api[kApiArrayType]), 1, dims,
                                 kNumpyFloat32, nullptr, data, 0, kArrayCarray, nullptr));
  // Steals the capsule's reference even when it fails.
  auto set_base = reinterpret_cast<ArraySetBase>(api[kApiSetBaseObject]);
  check_status(set_base(array.get(), owner.release()));
  return array;
}

// ---- Graph algorithms ---------------------------------------------------------------------------

Object grouped_list(const std::vector<PyObject*>& objects,
                    const std::vector<std::uint32_t>& members,
                    const std::vector<std::size_t>& starts) {
  const std::size_t groups = starts.empty() ? 0 : starts.size() - 1;
  Object outer = check(PyList_New(static_cast<Py_ssize_t>(groups)));
  for (std::size_t g = 0; g < groups; ++g) {
    Object inner = check(PyList_New(static_cast<Py_ssize_t>(starts[g + 1] - starts[g])));
    Py_ssize_t i = 0;
    for (std::size_t p = starts[g]; p < starts[g + 1]; ++p) {
      PyObject* item = objects[members[p]];
      Py_INCREF(item);
      PyList_SET_ITEM(inner.get(), i++, item);  // steals the new reference
    }
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(g), inner.release());
  }
  return outer;
}

// A graph converted in bulk keeps its names as one private list: the helper builds these
// results from it by position, so no name crosses back one by one.
Object node_scores(InternedEdges& graph, const std::vector<float>& scores) {
  if (!graph.name_list) return dict_of(graph.name_objects, scores);
  if (scores.size() != graph.names.size()) throw std::logic_error("node scores differ in number");
  Object bytes = machine_bytes(scores);
  Object typecode = check(PyUnicode_FromOrdinal(kTypecode<float>));
  if (graph.name_index) {
    // Overwriting the values of the interning dict is far cheaper on PyPy than a new dict.
    Object index = std::move(graph.name_index);
    return call_helper(crossing_helpers().values_into, index.get(), graph.name_list.get(),
                       bytes.get(), typecode.get());
  }
  return call_helper(crossing_helpers().dict_out, graph.name_list.get(), bytes.get(),
                     typecode.get());
}

Object node_groups(const InternedEdges& graph, const std::vector<std::uint32_t>& members,
                   const std::vector<std::size_t>& starts) {
  if (!graph.name_list) return grouped_list(graph.name_objects, members, starts);
  for (const std::uint32_t m : members) {
    if (m >= graph.names.size()) throw std::logic_error("group member outside the graph");
  }
  if (starts.empty()) return check(PyList_New(0));
  // One buffer: the group count and the group starts (64-bit), then the members (32-bit).
  const std::size_t groups = starts.size() - 1;
  BytesBuilder packed(sizeof(std::uint64_t) * (1 + starts.size()) +
                      sizeof(std::uint32_t) * members.size());
  char* at = packed.data();
  auto put = [&](const void* data, std::size_t size) {
    if (size == 0) return;
    std::memcpy(at, data, size);
    at += size;
  };
  const std::uint64_t count = groups;
  put(&count, sizeof count);
  for (const std::size_t start : starts) {
    const std::uint64_t wide = start;
    put(&wide, sizeof wide);
  }
  put(members.data(), sizeof(std::uint32_t) * members.size());
  return call_helper(crossing_helpers().grouped_out, graph.name_list.get(), packed.get());
}

}  // namespace vantrel
