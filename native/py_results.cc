// Result builders that are not templates.
#include "py_results.h"

namespace vantrel {

// Turns native results into new Python objects, each returned as a new reference or thrown as a
// Python error: strs from UTF-8 views, one interned str per ConstantStr, and (index, score)
// results built either as a list of tuples or, when bulk_wanted allows, as two packed buffers
// handed to a Python helper.
Object py_str(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Object ConstantStr::get() {
  if (object_ == nullptr) {
    PyObject* made = PyUnicode_FromString(text_);
    if (made == nullptr) throw_python_error();
    // The interned str stays in object_ for the process's life, and later calls only add a
    // reference to it.
    PyUnicode_InternInPlace(&made);
    object_ = made;
  }
  return Object::borrow(object_);
}

Object index_score_list(const std::vector<std::pair<std::uint32_t, float>>& pairs) {
  if (bulk_wanted(pairs.size(), kBulkResultMinimum)) {
    // Packs the indices as u32 and the scores as f64 at fixed strides, so three pairs give 12
    // index bytes and 24 score bytes.
    BytesBuilder indices(pairs.size() * sizeof(std::uint32_t));
    BytesBuilder scores(pairs.size() * sizeof(double));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const double score = static_cast<double>(pairs[i].second);  // exact widening
      std::memcpy(indices.data() + i * sizeof(std::uint32_t), &pairs[i].first,
                  sizeof(std::uint32_t));
      std::memcpy(scores.data() + i * sizeof(double), &score, sizeof score);
    }
    return call_helper(crossing_helpers().index_scores_out, indices.get(), scores.get());
  }
  return list_of(pairs, [](const auto& pair) { return tuple_of(pair.first, pair.second); });
}

}  // namespace vantrel
