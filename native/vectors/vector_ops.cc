// Vector similarity and rank fusion (see vector_ops.h).
//
// Exactness without losing speed: a score is defined by three sequential float32 sums, so the
// work cannot be split within a row (lane-wise partial sums would round differently). Instead
// the batch advances several rows side by side, one row per SIMD lane: lane l of an
// accumulator holds row l's running sum, and each step adds that row's next term with one
// rounded multiply and one rounded add, exactly the scalar sequence. SSE2 is part of the x86-64
// baseline and its mulps/addps round each lane as mulss/addss do; the build forbids
// contraction into fused multiply-adds, so the scalar and the vector paths agree bit for bit.
#include "vectors/vector_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "util/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VANTREL_VECTOR_SSE2 1
#endif

namespace vantrel {
namespace {

// ---- Shared arithmetic ------------------------------------------------------------------------

// The score from a row's sums: 0 when the row's sum of squares equals zero (an ordered
// comparison, so NaN goes on), else dot / (sqrt(s) * query_norm), each step rounded to float.
inline float finish(float dot, float s, float query_norm) {
  if (s == 0.0f) return 0.0f;
  return dot / (std::sqrt(s) * query_norm);
}

inline float load(const char* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Sequential sums of q[j] * r[j] and r[j] * r[j] over j ascending, from -0.0.
struct RowSums {
  float dot = -0.0f;
  float sq = -0.0f;
};

RowSums row_sums(const Float32Vector& query, const Float32Vector& row) {
  RowSums sums;
  const char* q = query.data;
  const char* r = row.data;
  for (std::size_t j = 0; j < row.size; ++j, q += query.stride, r += row.stride) {
    const float x = load(r);
    sums.dot += load(q) * x;
    sums.sq += x * x;
  }
  return sums;
}

float sum_of_squares(const Float32Vector& v) {
  float s = -0.0f;
  const char* p = v.data;
  for (std::size_t j = 0; j < v.size; ++j, p += v.stride) {
    const float x = load(p);
    s += x * x;
  }
  return s;
}

// ---- Batch kernels ----------------------------------------------------------------------------

void score_rows_scalar(const Float32Vector& query, float query_norm, const Float32Matrix& m,
                       std::size_t begin, std::size_t end, float* scores) {
  for (std::size_t r = begin; r < end; ++r) {
    const RowSums sums = row_sums(query, m.row(r));
    scores[r] = finish(sums.dot, sums.sq, query_norm);
  }
}

#if VANTREL_VECTOR_SSE2

// Three kernels cover NumPy's layouts, each advancing rows side by side:
//  - rows that are contiguous runs (element stride 4): four columns of four rows are loaded as
//    four vectors and transposed, so one load serves four steps (rows_major_block);
//  - column-major (row stride 4): a tile of rows walks down the columns (column_major_tile);
//  - any other strides: four strided scalar loads per step (strided_block).

// The query, copied once per chunk into contiguous floats: small, and it spares every row the
// query's stride arithmetic.
std::vector<float> contiguous_copy(const Float32Vector& v) {
  std::vector<float> out(v.size);
  for (std::size_t j = 0; j < v.size; ++j) out[j] = v[j];
  return out;
}

constexpr std::size_t kLanes = 4;
// Prefetch distance of the row-major kernel, measured on 384- and 1,536-float rows: a block of
// short rows (at most this many bytes in all) fetches the same place of the next block's rows,
// about one block ahead, which hides the latency where a 24-line row stream is too short for
// the hardware prefetcher; longer rows fetch a few lines ahead within each row instead (a whole
// block ahead would then overflow the first-level cache).
constexpr std::size_t kPrefetchBlockBytes = 32 << 10;
constexpr std::ptrdiff_t kPrefetchRowBytes = 256;

struct GroupSums {
  __m128 dot = _mm_set1_ps(-0.0f);
  __m128 sq = _mm_set1_ps(-0.0f);

  // One sequential step for four rows, lane by lane: dot += q * x; sq += x * x.
  void step(__m128 x, __m128 q) {
    dot = _mm_add_ps(dot, _mm_mul_ps(q, x));
    sq = _mm_add_ps(sq, _mm_mul_ps(x, x));
  }

  void store(float query_norm, float* out) const {
    alignas(16) float d[kLanes];
    alignas(16) float s[kLanes];
    _mm_store_ps(d, dot);
    _mm_store_ps(s, sq);
    for (std::size_t l = 0; l < kLanes; ++l) out[l] = finish(d[l], s[l], query_norm);
  }
};

// Element j of four rows starting at `base`, rows `row_stride` apart, by scalar loads.
inline __m128 gather4(const char* base, std::ptrdiff_t row_stride, std::ptrdiff_t offset) {
  const char* p = base + offset;
  return _mm_setr_ps(load(p), load(p + row_stride), load(p + 2 * row_stride),
                     load(p + 3 * row_stride));
}

// Scores G lane groups of four rows each (G * 4 rows from first_row) whose rows are contiguous
// runs. The groups are independent add chains, so several of them hide each other's latency.
template <std::size_t G>
void rows_major_block(const float* q, const Float32Matrix& m, std::size_t first_row,
                      float query_norm, float* out) {
  GroupSums acc[G];
  const std::ptrdiff_t rs = m.row_stride;
  const char* base[G];
  for (std::size_t g = 0; g < G; ++g) {
    base[g] = m.data + static_cast<std::ptrdiff_t>(first_row + g * kLanes) * rs;
  }
  const std::ptrdiff_t ahead = G * kLanes * m.cols * sizeof(float) <= kPrefetchBlockBytes
                                   ? static_cast<std::ptrdiff_t>(G * kLanes) * rs
                                   : kPrefetchRowBytes;
  std::size_t j = 0;
  for (; j + kLanes <= m.cols; j += kLanes) {
    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(j) * 4;
    const __m128 q0 = _mm_set1_ps(q[j]);
    const __m128 q1 = _mm_set1_ps(q[j + 1]);
    const __m128 q2 = _mm_set1_ps(q[j + 2]);
    const __m128 q3 = _mm_set1_ps(q[j + 3]);
    for (std::size_t g = 0; g < G; ++g) {
      const char* p = base[g] + off;
      if (j % 16 == 0) {
        // Many interleaved row streams defeat the hardware prefetcher, so each row's data is
        // requested ahead, once per cache line (see kPrefetchBlockBytes).
        for (std::size_t l = 0; l < kLanes; ++l) {
          _mm_prefetch(p + static_cast<std::ptrdiff_t>(l) * rs + ahead, _MM_HINT_T0);
        }
      }
      // Row l's columns j..j+3 in vector l, then transposed: vector c holds column j+c of the
      // four rows, so the steps below advance in ascending column order.
      __m128 c0 = _mm_loadu_ps(reinterpret_cast<const float*>(p));
      __m128 c1 = _mm_loadu_ps(reinterpret_cast<const float*>(p + rs));
      __m128 c2 = _mm_loadu_ps(reinterpret_cast<const float*>(p + 2 * rs));
      __m128 c3 = _mm_loadu_ps(reinterpret_cast<const float*>(p + 3 * rs));
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      acc[g].step(c0, q0);
      acc[g].step(c1, q1);
      acc[g].step(c2, q2);
      acc[g].step(c3, q3);
    }
  }
  for (; j < m.cols; ++j) {
    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(j) * 4;
    const __m128 qj = _mm_set1_ps(q[j]);
    for (std::size_t g = 0; g < G; ++g) acc[g].step(gather4(base[g], rs, off), qj);
  }
  for (std::size_t g = 0; g < G; ++g) acc[g].store(query_norm, out + g * kLanes);
}

// As rows_major_block for any other strides, one element of each row at a time.
template <std::size_t G>
void strided_block(const float* q, const Float32Matrix& m, std::size_t first_row,
                   float query_norm, float* out) {
  GroupSums acc[G];
  const std::ptrdiff_t rs = m.row_stride;
  const char* base[G];
  for (std::size_t g = 0; g < G; ++g) {
    base[g] = m.data + static_cast<std::ptrdiff_t>(first_row + g * kLanes) * rs;
  }
  std::ptrdiff_t off = 0;
  for (std::size_t j = 0; j < m.cols; ++j, off += m.col_stride) {
    const __m128 qj = _mm_set1_ps(q[j]);
    for (std::size_t g = 0; g < G; ++g) acc[g].step(gather4(base[g], rs, off), qj);
  }
  for (std::size_t g = 0; g < G; ++g) acc[g].store(query_norm, out + g * kLanes);
}

// Column-major order (row stride 4): a tile of up to kTileRows rows advances one column at a
// time, so each step reads one contiguous run of the tile's rows down a column, instead of
// 16 floats from each of every column's distant pages; the running sums live in arrays that
// stay in the first-level cache. Each row's sums still advance in ascending column order.
constexpr std::size_t kTileRows = 512;

void column_major_tile(const float* q, const Float32Matrix& m, std::size_t first_row,
                       std::size_t n, float query_norm, float* out) {
  alignas(16) float dot[kTileRows];
  alignas(16) float sq[kTileRows];
  std::fill_n(dot, n, -0.0f);
  std::fill_n(sq, n, -0.0f);
  const char* column = m.data + static_cast<std::ptrdiff_t>(first_row) * m.row_stride;
  const std::ptrdiff_t run_bytes = static_cast<std::ptrdiff_t>(n * sizeof(float));
  for (std::size_t j = 0; j < m.cols; ++j, column += m.col_stride) {
    const __m128 qj = _mm_set1_ps(q[j]);
    // The next column's run is far away in memory; fetch it while this one is summed.
    for (std::ptrdiff_t b = 0; b < run_bytes; b += 64) {
      _mm_prefetch(column + m.col_stride + b, _MM_HINT_T0);
    }
    for (std::size_t i = 0; i < n; i += kLanes) {
      const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(column) + i);
      _mm_store_ps(dot + i, _mm_add_ps(_mm_load_ps(dot + i), _mm_mul_ps(qj, x)));
      _mm_store_ps(sq + i, _mm_add_ps(_mm_load_ps(sq + i), _mm_mul_ps(x, x)));
    }
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = finish(dot[i], sq[i], query_norm);
}

// Four groups (16 rows) keep eight independent add chains in flight, which covers the add
// latency; measured as fast as two groups (both then wait on memory), while eight groups run
// out of the sixteen SSE registers and are slower.
constexpr std::size_t kGroups = 4;

template <std::size_t G>
void row_block(const float* q, const Float32Matrix& m, std::size_t first_row, float query_norm,
               float* out) {
  if (m.col_stride == static_cast<std::ptrdiff_t>(sizeof(float))) {
    rows_major_block<G>(q, m, first_row, query_norm, out);
  } else {
    strided_block<G>(q, m, first_row, query_norm, out);
  }
}

void score_rows_range(const Float32Vector& query, float query_norm, const Float32Matrix& m,
                      std::size_t begin, std::size_t end, float* scores) {
  const std::vector<float> q = contiguous_copy(query);
  constexpr auto kFloatBytes = static_cast<std::ptrdiff_t>(sizeof(float));
  std::size_t r = begin;
  if (m.row_stride == kFloatBytes && m.col_stride != kFloatBytes) {
    while (end - r >= kLanes) {
      const std::size_t n = std::min(kTileRows, (end - r) / kLanes * kLanes);
      column_major_tile(q.data(), m, r, n, query_norm, scores + r);
      r += n;
    }
  } else {
    for (; end - r >= kGroups * kLanes; r += kGroups * kLanes) {
      row_block<kGroups>(q.data(), m, r, query_norm, scores + r);
    }
    for (; end - r >= kLanes; r += kLanes) row_block<1>(q.data(), m, r, query_norm, scores + r);
  }
  // The last rows, fewer than a lane group, one at a time: the same sums in the same order.
  score_rows_scalar(query, query_norm, m, r, end, scores);
}

#else

void score_rows_range(const Float32Vector& query, float query_norm, const Float32Matrix& m,
                      std::size_t begin, std::size_t end, float* scores) {
  score_rows_scalar(query, query_norm, m, begin, end, scores);
}

#endif

}  // namespace

// ---- Cosine similarity ----------------------------------------------------------------------

bool is_contiguous(const Float32Vector& v) noexcept {
  return v.size <= 1 || v.stride == static_cast<std::ptrdiff_t>(sizeof(float));
}

float cosine_similarity(const Float32Vector& a, const Float32Vector& b) {
  if (a.size != b.size) throw Error(ErrorKind::kValue, "Vectors must have the same length");
  if (a.size == 0) return 0.0f;
  // One pass, three independent sequential sums: dot = a.b, s1 = a.a, s2 = b.b.
  float dot = -0.0f;
  float s1 = -0.0f;
  float s2 = -0.0f;
  for (std::size_t i = 0; i < a.size; ++i) {
    // a is the query side of the batch: the same operand order there.
    const float x = a[i];
    const float y = b[i];
    dot += x * y;
    s1 += x * x;
    s2 += y * y;
  }
  // Ordered comparisons: a NaN sum is not zero and yields NaN below.
  if (s1 == 0.0f || s2 == 0.0f) return 0.0f;
  // sqrt(s2) * sqrt(s1) in this order, as the batch computes sqrt(row) * query_norm with the
  // query as `a`; float multiplication commutes, so the batch agrees bit for bit.
  return dot / (std::sqrt(s2) * std::sqrt(s1));
}

std::optional<float> cosine_query_norm(const Float32Vector& query,
                                       const Float32Matrix& documents) {
  if (query.size != documents.cols) {
    throw Error(ErrorKind::kValue, "query length " + std::to_string(query.size) +
                                       " does not match document vector size " +
                                       std::to_string(documents.cols));
  }
  if (query.size == 0) return std::nullopt;
  const float sq = sum_of_squares(query);
  if (sq == 0.0f) return std::nullopt;  // ordered: a NaN query goes on and scores NaN
  return std::sqrt(sq);
}

void cosine_similarity_rows(const Float32Vector& query, float query_norm,
                            const Float32Matrix& documents, float* scores, WorkerPool& pool) {
  // A chunk of at least ~256 KiB of matrix keeps the pool's hand-off cost small next to the
  // reading; small matrices run inline on the caller.
  const std::size_t row_bytes = std::max<std::size_t>(documents.cols * sizeof(float), 1);
  const std::size_t grain = std::max<std::size_t>((std::size_t{256} << 10) / row_bytes, 16);
  pool.parallel_for(documents.rows, grain, [&](std::size_t begin, std::size_t end) {
    score_rows_range(query, query_norm, documents, begin, end, scores);
  });
}

void cosine_similarity_rows(const Float32Vector& query, float query_norm,
                            const Float32Matrix& documents, float* scores) {
  cosine_similarity_rows(query, query_norm, documents, scores, WorkerPool::instance());
}

// ---- Reciprocal rank fusion -------------------------------------------------------------------

RankFusion::RankFusion(float k, std::size_t expected_ids) : k_(k) {
  std::size_t capacity = 16;
  while (3 * capacity < 4 * expected_ids) capacity *= 2;
  slots_.resize(capacity);
  ids_.reserve(expected_ids);
  fused_.reserve(expected_ids);
}

void RankFusion::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.index == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].index != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void RankFusion::add(std::string_view doc_id, std::size_t list, std::size_t rank, float weight) {
  // denominator = (float(rank) + k) + 1, each step rounded to float; no check of k: a k of -1
  // gives the first entry weight / 0 = inf, and NaN simply flows on.
  const float denominator = (static_cast<float>(rank) + k_) + 1.0f;
  const float contribution = weight / denominator;
  const std::size_t hash = std::hash<std::string_view>{}(doc_id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i].index != 0; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.hash == hash && ids_[slot.index - 1] == doc_id) {
      fused_[slot.index - 1].score += contribution;
      return;
    }
  }
  // A new doc id enters with 0, then gains its contribution (0 + c is c, also for -0 and NaN).
  ids_.push_back(doc_id);
  fused_.push_back({list, rank, 0.0f + contribution});
  slots_[i] = {hash, fused_.size()};
  if (4 * fused_.size() > 3 * slots_.size()) grow();
}

namespace {

// A 32-bit key that orders float scores highest first and NaN after every number: the bits of
// a float turned into an unsigned order (flip every bit of a negative number, only the sign bit
// of a positive one), then inverted. Both zeros share one key, since they compare equal.
std::uint32_t descending_key(float score) {
  if (std::isnan(score)) return 0xffffffffu;
  if (score == 0.0f) score = 0.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &score, sizeof bits);
  const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  return ~ascending;
}

}  // namespace

std::vector<FusedScore> RankFusion::take_ranked() {
  std::vector<FusedScore> fused = std::move(fused_);
  fused_.clear();
  ids_.clear();
  std::fill(slots_.begin(), slots_.end(), Slot{});
  // Highest first, NaN after every number; equal scores keep their first-occurrence order
  // (callers are told not to rely on any tie order). The first-occurrence index below the
  // score key makes every key distinct, so a plain sort of 64-bit keys gives the stable order
  // without moving the records around.
  if (fused.size() > 0xffffffffu) {
    std::stable_sort(fused.begin(), fused.end(), [](const FusedScore& a, const FusedScore& b) {
      return descending_key(a.score) < descending_key(b.score);
    });
    return fused;
  }
  std::vector<std::uint64_t> keys(fused.size());
  for (std::size_t i = 0; i < fused.size(); ++i) {
    keys[i] = std::uint64_t{descending_key(fused[i].score)} << 32 | i;
  }
  std::sort(keys.begin(), keys.end());
  std::vector<FusedScore> ranked;
  ranked.reserve(fused.size());
  for (const std::uint64_t key : keys) ranked.push_back(fused[key & 0xffffffffu]);
  return ranked;
}

void check_fusion_weights(std::size_t list_count, std::size_t weight_count) {
  if (list_count != weight_count) {
    throw Error(ErrorKind::kValue, "Number of ranked lists must match number of weights");
  }
}

std::vector<FusedScore> reciprocal_rank_fusion(
    const std::vector<std::vector<std::string_view>>& lists, float k,
    const std::vector<float>* weights) {
  if (weights != nullptr) check_fusion_weights(lists.size(), weights->size());
  std::size_t total = 0;
  for (const auto& list : lists) total += list.size();
  RankFusion fusion(k, total);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const float weight = weights != nullptr ? (*weights)[i] : 1.0f;
    for (std::size_t r = 0; r < lists[i].size(); ++r) fusion.add(lists[i][r], i, r, weight);
  }
  return fusion.take_ranked();
}

}  // namespace vantrel
