// The parts of the argument kinds that are not templates: the bulk conversions through the
// interpreter-level helper, NumPy boolean scalars and NumPy's API table.
#include "module/py_convert.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace vantrel {

// ============================================================================================
// Bulk conversions
// ============================================================================================
// The helper (py_crossing.py) has checked every element and returns a few buffers, or None when
// the input needs the element-by-element path. A buffer of an unexpected shape means the helper
// and this file disagree: a broken assumption, not a user error.

namespace {

// Splits `joined` at NUL into exactly `count` texts, calling `visit(view)` for each in order.
// False when the number of pieces differs: a text held NUL of its own, and the caller must
// convert element by element instead.
template <typename Visit>
bool split_joined(std::string_view joined, std::size_t count, Visit&& visit) {
  if (count == 0) return joined.empty();
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const void* nul = std::memchr(joined.data() + start, '\0', joined.size() - start);
    if (nul == nullptr) return false;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - joined.data());
    visit(joined.substr(start, end - start));
    start = end + 1;
  }
  if (std::memchr(joined.data() + start, '\0', joined.size() - start) != nullptr) return false;
  visit(joined.substr(start));
  return true;
}

// Copies a buffer of machine values into a vector.
template <typename T>
std::vector<T> machine_values(const HeldBuffer& buffer) {
  std::string_view bytes = buffer.bytes();
  if (bytes.size() % sizeof(T) != 0) throw std::logic_error("buffer of a partial item");
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

// A bytes object of the values' machine form.
template <typename T>
Object machine_bytes_of(const std::vector<T>& values) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                         static_cast<Py_ssize_t>(values.size() * sizeof(T))));
}

std::size_t sequence_size(PyObject* obj) {
  return static_cast<std::size_t>(PyList_CheckExact(obj) ? PyList_GET_SIZE(obj)
                                                         : PyTuple_GET_SIZE(obj));
}

// The i-th item of a tuple the helper returned, checked for its length.
PyObject* result_item(PyObject* result, Py_ssize_t size, Py_ssize_t i) {
  if (!PyTuple_CheckExact(result) || PyTuple_GET_SIZE(result) != size) {
    throw std::logic_error("crossing helper returned an unexpected shape");
  }
  return PyTuple_GET_ITEM(result, i);
}

}  // namespace

bool bulk_convert(PyObject* obj, ListValue<std::string_view>& out) {
  const std::size_t count = sequence_size(obj);
  if (count == 0) return true;
  Object result = call_helper(crossing_helpers().texts_in, obj);
  if (result.get() == Py_None) return false;
  PyObject* objects = result_item(result.get(), 2, 0);
  if (!PyList_CheckExact(objects) || static_cast<std::size_t>(PyList_GET_SIZE(objects)) != count) {
    return false;  // the sequence changed under the helper: read it element by element
  }
  out.buffer = HeldBuffer::of(result_item(result.get(), 2, 1));
  out.items.reserve(count);
  out.owners.push_back(Object::borrow(objects));  // for text_object()
  return split_joined(out.buffer.bytes(), count,
                      [&](std::string_view text) { out.items.push_back(text); });
}

PyObject* text_object(const ListValue<std::string_view>& texts, std::size_t i) {
  if (i >= texts.items.size()) throw std::out_of_range("text index");
  if (!texts.buffer) return texts.owners[i].get();
  return PyList_GET_ITEM(texts.owners.front().get(), static_cast<Py_ssize_t>(i));
}

bool bulk_convert(PyObject* obj, ListValue<double>& out) {
  if (sequence_size(obj) == 0) return true;
  Object values = call_helper(crossing_helpers().floats_in, obj);
  if (values.get() == Py_None) return false;
  out.items = machine_values<double>(HeldBuffer::of(values.get()));
  return true;
}

// Pairs of texts go through the interning of edge lists (the same checks, names crossing once)
// and are viewed back pair by pair.
bool bulk_convert(PyObject* obj, ListValue<std::pair<std::string_view, std::string_view>>& out) {
  InternedEdges interned;
  if (!bulk_convert(obj, interned, false)) return false;
  out.items.reserve(interned.edges.size());
  for (const auto& [source, target] : interned.edges) {
    out.items.emplace_back(interned.names[source], interned.names[target]);
  }
  out.buffer = std::move(interned.buffer);
  if (interned.name_list) out.owners.push_back(std::move(interned.name_list));
  return true;
}

bool bulk_convert(PyObject* obj, RankedListsValue& out) {
  if (sequence_size(obj) == 0) return true;
  Object result = call_helper(crossing_helpers().ranked_in, obj);
  if (result.get() == Py_None) return false;
  PyObject* objects = result_item(result.get(), 2, 0);
  HeldBuffer packed = HeldBuffer::of(result_item(result.get(), 2, 1));
  // The packed buffer: the list count and each list's size (64-bit), then the joined doc ids.
  std::string_view bytes = packed.bytes();
  auto take = [&](void* into, std::size_t size) {
    if (size == 0) return;  // an empty vector's data() may be null, which memcpy must not see
    if (bytes.size() < size) throw std::logic_error("crossing helper packed too little");
    std::memcpy(into, bytes.data(), size);
    bytes.remove_prefix(size);
  };
  std::int64_t list_count = 0;
  take(&list_count, sizeof list_count);
  if (list_count < 0 || static_cast<std::uint64_t>(list_count) > bytes.size() / sizeof(std::int64_t)) {
    throw std::logic_error("crossing helper packed a bad list count");
  }
  std::vector<std::int64_t> sizes(static_cast<std::size_t>(list_count));
  take(sizes.data(), sizes.size() * sizeof(std::int64_t));
  std::uint64_t total = 0;
  for (const std::int64_t size : sizes) {
    if (size < 0) throw std::logic_error("crossing helper packed a bad list size");
    total += static_cast<std::uint64_t>(size);
  }
  if (total > bytes.size() + 1) throw std::logic_error("crossing helper packed too few doc ids");
  out.items.resize(sizes.size());
  std::size_t list = 0;
  // The flat ids are handed out by the sizes: next_open() moves past the full lists (and the
  // empty ones, which take none).
  auto next_open = [&] {
    while (list < sizes.size() && out.items[list].items.size() == static_cast<std::size_t>(sizes[list])) ++list;
  };
  next_open();
  const bool split = split_joined(bytes, static_cast<std::size_t>(total), [&](std::string_view id) {
    if (list == sizes.size()) throw std::logic_error("ranked ids outrun their lists");
    auto& items = out.items[list].items;
    if (items.empty()) items.reserve(static_cast<std::size_t>(sizes[list]));
    items.push_back(RankedDoc{id});
    next_open();
  });
  if (!split) return false;
  if (list != sizes.size()) throw std::logic_error("ranked lists outrun their ids");
  out.buffer = std::move(packed);
  out.owners.push_back(Object::borrow(objects));  // the flat doc ids, for ranked_doc_ids()
  return true;
}

namespace {

// The positions in the flat doc-id list of a bulk conversion of the given (list, rank) pairs.
std::vector<std::uint32_t> flat_positions(const RankedListsValue& lists,
                      const std::vector<std::pair<std::size_t, std::size_t>>& refs) {
  std::vector<std::size_t> offsets(lists.items.size(), 0);
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    offsets[i] = offsets[i - 1] + lists.items[i - 1].items.size();
  }
  std::vector<std::uint32_t> positions;
  positions.reserve(refs.size());
  for (const auto& [list, rank] : refs) {
    if (rank >= lists.items.at(list).items.size()) throw std::out_of_range("ranked reference");
    const std::size_t position = offsets[list] + rank;
    if (position > 0xFFFFFFFFu) throw std::length_error("too many ranked pairs");
    positions.push_back(static_cast<std::uint32_t>(position));
  }
  return positions;
}

}  // namespace

RankedDocIds ranked_doc_ids(const RankedListsValue& lists,
                            const std::vector<std::pair<std::size_t, std::size_t>>& refs) {
  RankedDocIds ids;
  ids.objects.reserve(refs.size());
  if (lists.owners.empty()) {
    // Element by element: each inner list holds its pair tuples.
    for (const auto& [list, rank] : refs) {
      ids.objects.push_back(PyTuple_GET_ITEM(lists.items.at(list).owners.at(rank).get(), 0));
    }
    return ids;
  }
  // Bulk: the doc ids are one flat list; only the wanted ones cross back, in one call.
  Object bytes = machine_bytes_of(flat_positions(lists, refs));
  ids.keep = call_helper(crossing_helpers().pick, lists.owners.front().get(), bytes.get());
  if (!PyList_CheckExact(ids.keep.get()) ||
      static_cast<std::size_t>(PyList_GET_SIZE(ids.keep.get())) != refs.size()) {
    throw std::logic_error("crossing helper picked the wrong doc ids");
  }
  for (std::size_t i = 0; i < refs.size(); ++i) {
    ids.objects.push_back(PyList_GET_ITEM(ids.keep.get(), static_cast<Py_ssize_t>(i)));
  }
  return ids;
}

Object ranked_pairs_bulk(const RankedListsValue& lists,
                         const std::vector<std::pair<std::size_t, std::size_t>>& refs,
                         const std::vector<double>& scores) {
  if (lists.owners.empty()) return Object();
  if (scores.size() != refs.size()) throw std::logic_error("one score per ranked pair");
  // One buffer: the 32-bit flat positions, then the scores as doubles.
  const std::vector<std::uint32_t> positions = flat_positions(lists, refs);
  BytesBuilder packed(positions.size() * sizeof(std::uint32_t) + scores.size() * sizeof(double));
  if (!positions.empty()) {
    std::memcpy(packed.data(), positions.data(), positions.size() * sizeof(std::uint32_t));
    std::memcpy(packed.data() + positions.size() * sizeof(std::uint32_t), scores.data(),
                scores.size() * sizeof(double));
  }
  return call_helper(crossing_helpers().picked_pairs_out, lists.owners.front().get(),
                     packed.get());
}

// The helper interns the names at interpreter level, where a str repeated as the same object is
// found at once and no name crosses as an object; here the index pairs are copied and the
// distinct names split out of their joined UTF-8. The list of name objects is kept whole for the
// results.
bool bulk_convert(PyObject* obj, InternedEdges& out, bool keep_index) {
  const std::size_t count = sequence_size(obj);
  if (count == 0) return true;
  if (count >= kMaxInterned) throw std::length_error("graph has too many edges");
  Object result = call_helper(crossing_helpers().edges_in, obj, keep_index ? Py_True : Py_False);
  if (result.get() == Py_None) return false;
  const Py_ssize_t fields = keep_index ? 3 : 2;
  PyObject* names = result_item(result.get(), fields, 0);
  if (!PyList_CheckExact(names)) throw std::logic_error("crossing helper returned no name list");
  const auto name_count = static_cast<std::size_t>(PyList_GET_SIZE(names));
  if (name_count >= kMaxInterned) throw std::length_error("graph has too many nodes");
  // The packed buffer: the index pairs (32-bit), then the joined names.
  out.buffer = HeldBuffer::of(result_item(result.get(), fields, 1));
  std::string_view bytes = out.buffer.bytes();
  const std::size_t id_size = 2 * sizeof(std::uint32_t) * count;
  if (bytes.size() < id_size) {
    throw std::logic_error("crossing helper returned too few node indices");
  }
  out.edges.reserve(count);
  for (std::size_t at = 0; at < id_size; at += sizeof(std::uint32_t[2])) {
    std::uint32_t pair[2];
    std::memcpy(pair, bytes.data() + at, sizeof pair);
    if (pair[0] >= name_count || pair[1] >= name_count) {
      throw std::logic_error("crossing helper returned a node index out of range");
    }
    out.edges.emplace_back(pair[0], pair[1]);
  }
  bytes.remove_prefix(id_size);
  out.names.reserve(name_count);
  if (!split_joined(bytes, name_count, [&](std::string_view name) { out.names.push_back(name); })) {
    out.edges.clear();
    out.names.clear();
    return false;  // a name held a NUL: converted element by element
  }
  out.name_list = Object::borrow(names);
  if (keep_index) {
    PyObject* index = result_item(result.get(), fields, 2);
    if (!PyDict_CheckExact(index)) throw std::logic_error("crossing helper returned no name index");
    out.name_index = Object::borrow(index);
  }
  return true;
}

NodeNames::NodeNames(const InternedEdges& graph, const std::vector<std::uint32_t>& nodes)
    : graph_(graph), nodes_(nodes) {
  for (const std::uint32_t node : nodes) {
    if (node >= graph.names.size()) throw std::out_of_range("node index outside the graph");
  }
  if (!graph.name_list || nodes.empty()) return;
  Object positions = machine_bytes_of(nodes);
  picked_ = call_helper(crossing_helpers().pick, graph.name_list.get(), positions.get());
  if (!PyList_CheckExact(picked_.get()) ||
      static_cast<std::size_t>(PyList_GET_SIZE(picked_.get())) != nodes.size()) {
    throw std::logic_error("crossing helper picked the wrong names");
  }
}

PyObject* NodeNames::operator[](std::size_t k) const {
  if (k >= nodes_.size()) throw std::out_of_range("picked node");
  if (picked_) return PyList_GET_ITEM(picked_.get(), static_cast<Py_ssize_t>(k));
  return graph_.name_objects[nodes_[k]];
}

// A NumPy boolean scalar, recognised by its type's module and name so that NumPy need not be
// imported to tell.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Object module = Object::steal(PyObject_GetAttrString(type, "__module__"));
  Object name = Object::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0);
}

// Loads NumPy's API table: the capsule of numpy._core.multiarray for NumPy 2, of
// numpy.core.multiarray for NumPy 1, chosen by the major version in numpy.__version__.
namespace {

void** load_numpy_api() {
  Object numpy = check(PyImport_ImportModule("numpy"));
  Object version = check(PyObject_GetAttrString(numpy.get(), "__version__"));
  if (!PyUnicode_Check(version.get())) raise_cast(version.get(), "str");
  long major = std::strtol(std::string(utf8_of(version.get())).c_str(), nullptr, 10);
  Object multiarray = check(
      PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
  Object capsule = check(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) throw_python_error();
  return static_cast<void**>(table);
}

}  // namespace

// NumPy's ndarray type, or null when NumPy has not been imported (then no array can exist).
// Cached under the interpreter lock; the table lives as long as NumPy, which is never unloaded.
void** numpy_api() {
  static void** api = nullptr;
  if (api == nullptr) api = load_numpy_api();
  return api;
}

PyTypeObject* ndarray_type() {
  if (PyDict_GetItemString(PyImport_GetModuleDict(), "numpy") == nullptr) return nullptr;
  return static_cast<PyTypeObject*>(numpy_api()[kApiArrayType]);
}

}  // namespace vantrel
