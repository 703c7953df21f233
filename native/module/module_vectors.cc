// The entries of vector similarity and rank fusion (see module_entries.h).
#include "module/module_entries.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vectors/vector_ops.h"

namespace vantrel::entries {

namespace {

constexpr const char* kNotContiguous = "The given array is not contiguous";

}  // namespace

Object cosine_similarity_pair(Call& call) {
  const Float32Vector vec1 = call.arg<Vector32>(0);
  const Float32Vector vec2 = call.arg<Vector32>(1);
  if (!is_contiguous(vec1) || !is_contiguous(vec2)) raise_type_error(kNotContiguous);
  return py_float(call.compute([&] { return cosine_similarity(vec1, vec2); }));
}

Object cosine_similarity_batch(Call& call) {
  const Float32Vector query = call.arg<Vector32>(0);
  const Float32Matrix documents = call.arg<Matrix32>(1);
  if (!is_contiguous(query)) raise_type_error(kNotContiguous);
  const std::optional<float> query_norm = cosine_query_norm(query, documents);
  Float32Buffer scores = Float32Buffer::allocate(documents.rows);
  if (query_norm) {
    call.compute([&] {
      cosine_similarity_rows(query, *query_norm, documents, scores.data.get());
    });
  } else {
    // Every score is 0: settled at once, with the lock held and no worker involved.
    std::fill_n(scores.data.get(), scores.size, 0.0f);
  }
  return py_float32_array(std::move(scores));
}

namespace {

// The fused (doc_id, score) tuples. A doc id is the caller's own str object, taken from the tuple
// where it first occurred (kept alive by the converted lists); a str subclass is copied into a
// plain str, since the result holds strs.
Object fuse(const RankedLists::Value& lists, const std::vector<double>* weights, float k) {
  std::size_t total = 0;
  for (const auto& list : lists.items) total += list.items.size();
  RankFusion fusion(k, total);
  for (std::size_t i = 0; i < lists.items.size(); ++i) {
    const float weight = weights != nullptr ? static_cast<float>((*weights)[i]) : 1.0f;
    const auto& items = lists.items[i].items;
    for (std::size_t r = 0; r < items.size(); ++r) fusion.add(items[r].id, i, r, weight);
  }
  const std::vector<FusedScore> ranked = fusion.take_ranked();
  std::vector<std::pair<std::size_t, std::size_t>> refs;
  refs.reserve(ranked.size());
  for (const FusedScore& fused : ranked) refs.emplace_back(fused.list, fused.rank);
  std::vector<double> scores;
  scores.reserve(ranked.size());
  for (const FusedScore& fused : ranked) scores.push_back(static_cast<double>(fused.score));
  if (Object bulk = ranked_pairs_bulk(lists, refs, scores)) return bulk;
  const RankedDocIds ids = ranked_doc_ids(lists, refs);
  std::size_t next = 0;
  return list_of(ranked, [&](const FusedScore& fused) {
    PyObject* doc_id = ids.objects[next++];
    Object name = PyUnicode_CheckExact(doc_id)
                      ? Object::borrow(doc_id)
                      : py_str(lists.items[fused.list].items[fused.rank].id);
    return tuple_of(std::move(name), fused.score);
  });
}

// A few short ranked lists on PyPy: the whole fusion at interpreter level (see py_crossing.h),
// or a null Object when the native fusion must run.
Object fuse_whole(PyObject* lists, PyObject* weights, PyObject* k) {
  const bool sized = PyList_CheckExact(lists) || PyTuple_CheckExact(lists);
  if (!sized || !whole_wanted(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(lists)),
                              kWholeFusionLists)) {
    return Object();
  }
  const bool bounded = crossing_path() == CrossingPath::kAuto;
  Object fused = call_helper(whole_calls().rank_fusion, lists, weights, k,
                             bounded ? Py_True : Py_False);
  if (fused.get() == Py_None) return Object();
  if (!PyList_CheckExact(fused.get())) throw std::logic_error("whole fusion returned no list");
  return fused;
}

}  // namespace

Object reciprocal_rank_fusion(Call& call) {
  if (Object fused = fuse_whole(call.args[0], Py_None, call.args[1])) return fused;
  const auto lists = call.arg<RankedLists>(0);
  const auto k = static_cast<float>(call.arg<Float>(1));
  return fuse(lists, nullptr, k);
}

Object reciprocal_rank_fusion_weighted(Call& call) {
  if (Object fused = fuse_whole(call.args[0], call.args[1], call.args[2])) return fused;
  const auto lists = call.arg<RankedLists>(0);
  const auto weights = call.arg<Floats>(1);
  const auto k = static_cast<float>(call.arg<Float>(2));
  check_fusion_weights(lists.items.size(), weights.items.size());
  return fuse(lists, &weights.items, k);
}

}  // namespace vantrel::entries
