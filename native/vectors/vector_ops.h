// Vector similarity and rank fusion: cosine similarity of float32 vectors (one pair, or one query
// against every row of a matrix on the worker pool) and reciprocal rank fusion of ranked lists.
// All arithmetic is single precision, each operation rounded in turn.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "util/common.h"

namespace vantrel {

class WorkerPool;

// ---- Cosine similarity ----------------------------------------------------------------------
// Every sum runs sequentially over ascending index from -0.0, one rounded multiply and one
// rounded add per term, so a score depends only on the values, never on how the work is split.

// Returns true when the vector's elements are adjacent in memory (as NumPy's contiguity flags
// say for one dimension: element stride 4 bytes, or at most one element).
bool is_contiguous(const Float32Vector& v) noexcept;

// Returns the cosine similarity of a and b: dot / (sqrt(|b|^2) * sqrt(|a|^2)), or 0 when the
// vectors are empty or either sum of squares equals zero (a NaN sum is not zero: NaN results).
// Not clamped to [-1, 1]. Throws Error(kValue) when the lengths differ. Reads any strides.
float cosine_similarity(const Float32Vector& a, const Float32Vector& b);

// Checks a query against a document matrix and returns the query norm sqrt(|query|^2), or
// nullopt when every score is 0 (an empty query, or one whose sum of squares equals zero).
// Throws Error(kValue) when the query length differs from the number of columns.
std::optional<float> cosine_query_norm(const Float32Vector& query, const Float32Matrix& documents);

// Writes into scores[r], for every row r, the value cosine_similarity(query, documents.row(r))
// gives bit for bit, with query_norm from cosine_query_norm. Rows are spread over `pool`; the
// matrix may have any strides (negative included) and is only read. REQUIRES: query.size ==
// documents.cols; scores holds documents.rows floats. Never touches Python.
void cosine_similarity_rows(const Float32Vector& query, float query_norm,
                            const Float32Matrix& documents, float* scores, WorkerPool& pool);

// The same on the process-wide pool.
void cosine_similarity_rows(const Float32Vector& query, float query_norm,
                            const Float32Matrix& documents, float* scores);

// ---- Reciprocal rank fusion -------------------------------------------------------------------

// One fused document: where its doc id first occurred (list index, rank in that list), so the
// caller can name it with its own string, and its fused score.
struct FusedScore {
  std::size_t list = 0;
  std::size_t rank = 0;
  float score = 0.0f;
};

// Accumulates weight / ((rank + k) + 1) per doc id over ranked lists, in single precision.
// Doc ids are compared byte for byte and viewed, not copied: they must outlive the object.
// Not thread-safe; one fusion per object.
class RankFusion {
 public:
  // `k` is the fusion constant (any value); `expected_ids` only sizes the table.
  explicit RankFusion(float k, std::size_t expected_ids = 0);

  // Adds the contribution of `doc_id` found at `rank` in list `list`, scaled by `weight`. A doc
  // id seen before gains the contribution; a new one enters with 0 first, so even a zero
  // weight enters it.
  void add(std::string_view doc_id, std::size_t list, std::size_t rank, float weight);

  // Returns the fused documents, highest score first; NaN scores last. Equal scores keep the
  // order in which their doc ids first occurred. Leaves the object empty.
  std::vector<FusedScore> take_ranked();

  RankFusion(const RankFusion&) = delete;
  RankFusion& operator=(const RankFusion&) = delete;

 private:
  // An open-addressing table (linear probing, at most three quarters full) from doc id to its
  // index in fused_: one allocation instead of the standard map's node per id.
  struct Slot {
    std::size_t hash = 0;
    std::size_t index = 0;  // 1 + index in fused_; 0 marks an empty slot
  };

  void grow();

  const float k_;
  std::vector<Slot> slots_;           // size a power of two
  std::vector<std::string_view> ids_;  // parallel to fused_
  std::vector<FusedScore> fused_;      // in order of first occurrence
};

// Throws Error(kValue) unless there is one weight per ranked list.
void check_fusion_weights(std::size_t list_count, std::size_t weight_count);

// Fuses `lists` (doc ids in rank order) with every weight 1, or with `weights` (one per list,
// checked by check_fusion_weights) when given. Convenience over RankFusion.
std::vector<FusedScore> reciprocal_rank_fusion(
    const std::vector<std::vector<std::string_view>>& lists, float k,
    const std::vector<float>* weights = nullptr);

}  // namespace vantrel
