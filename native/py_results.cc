// Result builders that are not templates.
#include "py_results.h"

namespace vantrel {

Object py_str(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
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

Object index_score_list(const std::vector<std::pair<std::uint32_t, float>>& pairs) {
  return list_of(pairs, [](const auto& pair) { return tuple_of(pair.first, pair.second); });
}

// ============================================================================================
// Graph algorithms
// ============================================================================================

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

}  // namespace vantrel
