// Unit tests of cosine similarity and reciprocal rank fusion.
#include "vectors/vector_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/worker_pool.h"

namespace vantrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The bit pattern of f, with every NaN as one pattern: which NaN an operation on two NaNs
// keeps is up to the compiler's operand order, not part of any result.
std::uint32_t bits(float f) {
  if (std::isnan(f)) return 0x7fc00000u;
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

Float32Vector view(const std::vector<float>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size(), 4};
}

// The definition, written plainly: three sequential float sums from -0.0, then
// dot / (sqrt(|b|^2) * sqrt(|a|^2)), or 0 for empty input and zero sums of squares.
float reference_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty()) return 0.0f;
  float dot = -0.0f, s1 = -0.0f, s2 = -0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) dot = dot + a[i] * b[i];
  for (float x : a) s1 = s1 + x * x;
  for (float y : b) s2 = s2 + y * y;
  if (s1 == 0.0f || s2 == 0.0f) return 0.0f;
  const float root2 = std::sqrt(s2);
  const float root1 = std::sqrt(s1);
  const float denominator = root2 * root1;
  return dot / denominator;
}

TEST(CosineSimilarity, KnownValues) {
  struct Case {
    std::vector<float> a, b;
    float expected;
  };
  const Case cases[] = {
      {{1, 0}, {0, 1}, 0.0f},
      {{1, 1}, {1, 0}, 0.7071067690849304f},
      {{1, 2, 3}, {2, 4, 6}, 0.9999999403953552f},  // the float just below 1, not 1
      {{1, 2, 3}, {1, 2, 3}, 0.9999999403953552f},
      {{}, {}, 0.0f},
      {{0, 0, 0}, {1, 2, 3}, 0.0f},
      {{1, 2, 3}, {0, 0, 0}, 0.0f},
      {{-0.0f, -0.0f}, {1, 1}, 0.0f},
      {{1, -1}, {-1, 1}, -1.0000001192092896f},  // sqrt(2) * sqrt(2) rounds below 2: no clamping
      // Squares that underflow to zero count as a zero vector.
      {{1e-30f, 1e-30f}, {1, 1}, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(cosine_similarity(view(c.a), view(c.b))), bits(c.expected))
        << c.a.size() << " " << c.expected;
  }
}

TEST(CosineSimilarity, NaNAndInfinityFlowThrough) {
  // A NaN sum is not zero: the NaN comes out instead of 0.
  EXPECT_TRUE(std::isnan(cosine_similarity(view({kNaN, 1}), view({1, 1}))));
  EXPECT_TRUE(std::isnan(cosine_similarity(view({1, 1}), view({kNaN, 0}))));
  // inf / (inf * x) is NaN; overflow of a finite sum of squares likewise.
  EXPECT_TRUE(std::isnan(cosine_similarity(view({kInf, 1}), view({1, 1}))));
  EXPECT_TRUE(std::isnan(cosine_similarity(view({3e38f, 3e38f}), view({3e38f, 3e38f}))));
}

TEST(CosineSimilarity, LengthMismatchIsAValueError) {
  try {
    cosine_similarity(view({1, 2, 3}), view({1, 2, 3, 4}));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kValue);
    EXPECT_STREQ(e.what(), "Vectors must have the same length");
  }
}

TEST(CosineSimilarity, Contiguity) {
  const std::vector<float> data = {1, 2, 3, 4};
  const char* p = reinterpret_cast<const char*>(data.data());
  EXPECT_TRUE(is_contiguous({p, 4, 4}));
  EXPECT_TRUE(is_contiguous({p, 0, 8}));  // no element, or one, is contiguous by any stride
  EXPECT_TRUE(is_contiguous({p, 1, -4}));
  EXPECT_FALSE(is_contiguous({p, 2, 8}));
  EXPECT_FALSE(is_contiguous({p + 12, 4, -4}));
}

TEST(CosineQueryNorm, ChecksAndTrivialQueries) {
  const std::vector<float> cells(12, 1.0f);
  const Float32Matrix m{reinterpret_cast<const char*>(cells.data()), 3, 4, 16, 4};
  try {
    cosine_query_norm(view({1, 2, 3}), m);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kValue);
    EXPECT_STREQ(e.what(), "query length 3 does not match document vector size 4");
  }
  EXPECT_EQ(cosine_query_norm(view({0, -0.0f, 0, 0}), m), std::nullopt);
  EXPECT_EQ(cosine_query_norm(view({}), Float32Matrix{nullptr, 5, 0, 0, 4}), std::nullopt);
  EXPECT_EQ(cosine_query_norm(view({0, 3, 0, 4}), m), 5.0f);
  const auto nan_norm = cosine_query_norm(view({kNaN, 0, 0, 0}), m);
  ASSERT_TRUE(nan_norm.has_value());
  EXPECT_TRUE(std::isnan(*nan_norm));
}

// ---- Batch against the single pair, over layouts ------------------------------------------

// A rows x cols matrix placed in a byte buffer in one of several layouts, read through a strided
// view, together with its row-major values.
struct Placed {
  std::vector<std::vector<float>> rows;  // the logical values
  std::vector<char> storage;
  Float32Matrix view;
};

enum class Layout { kRowMajor, kColumnMajor, kStepped, kReversed, kReversedColumns, kUnaligned };

const char* name(Layout layout) {
  switch (layout) {
    case Layout::kRowMajor: return "row-major";
    case Layout::kColumnMajor: return "column-major";
    case Layout::kStepped: return "stepped";
    case Layout::kReversed: return "reversed rows";
    case Layout::kReversedColumns: return "reversed columns";
    case Layout::kUnaligned: return "unaligned";
  }
  return "?";
}

Placed place(const std::vector<std::vector<float>>& rows, std::size_t cols, Layout layout) {
  Placed out;
  out.rows = rows;
  const auto n = static_cast<std::ptrdiff_t>(rows.size());
  const auto c = static_cast<std::ptrdiff_t>(cols);
  // Strides in floats, and the float index of element (0, 0).
  std::ptrdiff_t rs = c, cs = 1, origin = 0, offset_bytes = 0, cells = n * c;
  switch (layout) {
    case Layout::kRowMajor: break;
    case Layout::kUnaligned: offset_bytes = 2; break;
    case Layout::kColumnMajor: rs = 1; cs = n; break;
    case Layout::kStepped:  // every third row and second column of a larger matrix
      rs = 3 * 2 * c; cs = 2; cells = 3 * n * 2 * c + 1; break;
    case Layout::kReversed: rs = -c; origin = (n - 1) * c; break;
    case Layout::kReversedColumns: rs = c; cs = -1; origin = c - 1; break;
  }
  out.storage.assign(static_cast<std::size_t>(cells + 1) * 4 + 8, '\x7f');
  char* base = out.storage.data() + offset_bytes;
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    for (std::ptrdiff_t j = 0; j < c; ++j) {
      const float value = rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)];
      std::memcpy(base + (origin + r * rs + j * cs) * 4, &value, 4);
    }
  }
  out.view = {base + origin * 4, rows.size(), cols, rs * 4, cs * 4};
  return out;
}

// Random values with a sprinkling of the awkward ones: zeros, negative zeros, NaN, infinity,
// subnormals, and whole zero rows.
std::vector<std::vector<float>> random_rows(std::mt19937& rng, std::size_t n, std::size_t cols) {
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::uniform_int_distribution<int> pick(0, 199);
  std::vector<std::vector<float>> rows(n, std::vector<float>(cols));
  for (auto& row : rows) {
    if (pick(rng) < 6) continue;  // a zero row
    for (float& x : row) {
      switch (pick(rng)) {
        case 0: x = -0.0f; break;
        case 1: x = kNaN; break;
        case 2: x = kInf; break;
        case 3: x = 1e-42f; break;
        default: x = value(rng);
      }
    }
  }
  return rows;
}

void expect_batch_matches_pairs(const Placed& m, const std::vector<float>& query,
                                WorkerPool& pool, const std::string& label) {
  const auto norm = cosine_query_norm(view(query), m.view);
  ASSERT_TRUE(norm.has_value()) << label;
  std::vector<float> scores(m.view.rows, 12345.0f);
  cosine_similarity_rows(view(query), *norm, m.view, scores.data(), pool);
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    const float expected = reference_cosine(query, m.rows[r]);
    ASSERT_EQ(bits(scores[r]), bits(expected)) << label << " row " << r;
    ASSERT_EQ(bits(cosine_similarity(view(query), m.view.row(r))), bits(expected))
        << label << " row " << r;
  }
}

TEST(CosineSimilarityBatch, EveryLayoutMatchesThePairBitForBit) {
  std::mt19937 rng(20261212);
  WorkerPool pool(3);  // a private pool with helpers, so chunks really split
  const std::size_t shapes[][2] = {{1, 1},   {3, 5},   {4, 4},    {15, 7},  {16, 3},
                                   {17, 8},  {37, 1},  {64, 33},  {100, 2}, {257, 384}, {3001, 97},
                                   {2003, 13}};
  for (const auto& shape : shapes) {
    const auto rows = random_rows(rng, shape[0], shape[1]);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> query(shape[1]);
    for (float& x : query) x = value(rng);
    for (Layout layout : {Layout::kRowMajor, Layout::kColumnMajor, Layout::kStepped,
                          Layout::kReversed, Layout::kReversedColumns, Layout::kUnaligned}) {
      const std::string label = std::string(name(layout)) + " " + std::to_string(shape[0]) +
                                "x" + std::to_string(shape[1]);
      expect_batch_matches_pairs(place(rows, shape[1], layout), query, pool, label);
    }
  }
}

TEST(CosineSimilarityBatch, NaNQueryScoresNaNExceptZeroRows) {
  WorkerPool pool(2);
  const std::vector<std::vector<float>> rows = {{1, 2}, {0, 0}, {3, 4}};
  const Placed m = place(rows, 2, Layout::kRowMajor);
  const std::vector<float> query = {kNaN, 1};
  std::vector<float> scores(3);
  cosine_similarity_rows(view(query), *cosine_query_norm(view(query), m.view), m.view,
                         scores.data(), pool);
  EXPECT_TRUE(std::isnan(scores[0]));
  EXPECT_EQ(bits(scores[1]), bits(0.0f));
  EXPECT_TRUE(std::isnan(scores[2]));
}

TEST(CosineSimilarityBatch, ZeroRowsWritesNothing) {
  const std::vector<float> query = {1, 2};
  cosine_similarity_rows(view(query), 1.0f, Float32Matrix{nullptr, 0, 2, 8, 4}, nullptr);
}

// ---- Reciprocal rank fusion -------------------------------------------------------------------

using Lists = std::vector<std::vector<std::string_view>>;

struct Named {
  std::string_view id;
  float score;
};

std::vector<Named> fuse(const Lists& lists, float k, const std::vector<float>* weights = nullptr) {
  std::vector<Named> out;
  for (const FusedScore& f : reciprocal_rank_fusion(lists, k, weights)) {
    out.push_back({lists[f.list][f.rank], f.score});
  }
  return out;
}

// Single-precision reference of 1 / ((r + k) + 1).
float term(float weight, std::size_t rank, float k) {
  const float d = (static_cast<float>(rank) + k) + 1.0f;
  return weight / d;
}

TEST(RankFusion, KnownResults) {
  struct Case {
    const char* label;
    Lists lists;
    float k;
    std::vector<Named> expected;  // equal scores listed in first-occurrence order
  };
  const Case cases[] = {
      {"empty", {}, 60.0f, {}},
      {"empty lists", {{}, {}}, 60.0f, {}},
      {"one list", {{"a", "b"}}, 60.0f, {{"a", 1.0f / 61.0f}, {"b", 1.0f / 62.0f}}},
      {"two lists",
       {{"a", "b"}, {"b", "c"}},
       60.0f,
       {{"b", term(1, 1, 60) + term(1, 0, 60)}, {"a", 1.0f / 61.0f}, {"c", 1.0f / 62.0f}}},
      {"repeat in one list", {{"a", "a"}}, 60.0f, {{"a", 1.0f / 61.0f + 1.0f / 62.0f}}},
      {"k zero", {{"x", "y"}}, 0.0f, {{"x", 1.0f}, {"y", 0.5f}}},
      {"ties keep first occurrence", {{"p"}, {"q"}, {"p2"}}, 60.0f,
       {{"p", 1.0f / 61.0f}, {"q", 1.0f / 61.0f}, {"p2", 1.0f / 61.0f}}},
      {"exact ids, no folding", {{"A", "a", "a "}}, 60.0f,
       {{"A", term(1, 0, 60)}, {"a", term(1, 1, 60)}, {"a ", term(1, 2, 60)}}},
      {"k minus one", {{"z", "w"}}, -1.0f, {{"z", kInf}, {"w", 1.0f}}},
  };
  for (const Case& c : cases) {
    const auto got = fuse(c.lists, c.k);
    ASSERT_EQ(got.size(), c.expected.size()) << c.label;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.expected[i].id) << c.label << " " << i;
      EXPECT_EQ(bits(got[i].score), bits(c.expected[i].score)) << c.label << " " << i;
    }
  }
  // The documented single-precision values.
  EXPECT_EQ(1.0f / 61.0f, 0.0163934417f);
  EXPECT_EQ(fuse({{"a", "b"}, {"b", "c"}}, 60.0f)[0].score, 0.0325224735f);
}

TEST(RankFusion, WeightsScaleEachList) {
  const Lists lists = {{"a", "b"}, {"c", "a"}};
  const std::vector<float> weights = {2.0f, 0.0f};
  const auto got = fuse(lists, 60.0f, &weights);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(bits(got[0].score), bits(term(2, 0, 60) + 0.0f / 62.0f));
  EXPECT_EQ(got[1].id, "b");
  EXPECT_EQ(bits(got[1].score), bits(term(2, 1, 60)));
  // A zero weight still enters the document, with score 0.
  EXPECT_EQ(got[2].id, "c");
  EXPECT_EQ(bits(got[2].score), bits(0.0f));

  // Every weight 1 is the plain form, bit for bit.
  const std::vector<float> ones = {1.0f, 1.0f};
  const auto plain = fuse(lists, 7.5f);
  const auto weighted = fuse(lists, 7.5f, &ones);
  ASSERT_EQ(plain.size(), weighted.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].id, weighted[i].id);
    EXPECT_EQ(bits(plain[i].score), bits(weighted[i].score));
  }
}

TEST(RankFusion, NaNScoresComeLastAndNegativesBelowZero) {
  const Lists lists = {{"n1", "n2"}, {"p", "q"}, {"z"}};
  const std::vector<float> weights = {kNaN, 1.0f, 0.0f};
  const auto got = fuse(lists, 60.0f, &weights);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].id, "p");
  EXPECT_EQ(got[1].id, "q");
  EXPECT_EQ(got[2].id, "z");
  EXPECT_TRUE(std::isnan(got[3].score));
  EXPECT_TRUE(std::isnan(got[4].score));

  const std::vector<float> signs = {-1.0f, 1.0f, 0.0f};
  const auto mixed = fuse(lists, 60.0f, &signs);
  ASSERT_EQ(mixed.size(), 5u);
  EXPECT_EQ(mixed[2].id, "z");
  EXPECT_EQ(mixed[3].id, "n2");  // -1/62
  EXPECT_EQ(mixed[4].id, "n1");  // -1/61, the lowest
}

TEST(RankFusion, CountMismatchIsAValueError) {
  const std::vector<float> one = {1.0f};
  try {
    fuse({{"a"}, {"b"}}, 60.0f, &one);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kValue);
    EXPECT_STREQ(e.what(), "Number of ranked lists must match number of weights");
  }
}

TEST(RankFusion, OrderOverSpecialScores) {
  // With k = 0 and rank 0 the denominator is 1, so each id scores 0 + its weight.
  const float weights[] = {0.5f, -0.0f, kNaN, kInf, -kInf, 0.0f, -1.0f, 1e-45f, kNaN, 2.0f};
  const std::size_t expected[] = {3, 9, 0, 7, 1, 5, 6, 4, 2, 8};  // NaNs last, ties in order
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(weights); ++i) ids.push_back(std::to_string(i));
  RankFusion fusion(0.0f);
  for (std::size_t i = 0; i < ids.size(); ++i) fusion.add(ids[i], i, 0, weights[i]);
  const auto ranked = fusion.take_ranked();
  ASSERT_EQ(ranked.size(), ids.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(ranked[i].list, expected[i]) << i;
  EXPECT_EQ(bits(ranked[4].score), bits(0.0f));  // 0 + -0 is +0
}

TEST(RankFusion, TableGrowsPastItsSizeHint) {
  // Many ids, each seen twice, in a table sized for none: every id keeps its own sum.
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back("doc" + std::to_string(i));
  RankFusion fusion(60.0f, 0);
  for (std::size_t pass = 0; pass < 2; ++pass) {
    for (std::size_t r = 0; r < ids.size(); ++r) fusion.add(ids[r], pass, r, 1.0f);
  }
  const auto ranked = fusion.take_ranked();
  ASSERT_EQ(ranked.size(), ids.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    ASSERT_EQ(ranked[i].list, 0u);
    ASSERT_EQ(ranked[i].rank, i);  // earlier ranks score higher
    ASSERT_EQ(bits(ranked[i].score), bits((0.0f + term(1, i, 60)) + term(1, i, 60))) << i;
  }
  EXPECT_TRUE(fusion.take_ranked().empty());
}

TEST(RankFusion, FirstOccurrenceNamesTheDocument) {
  RankFusion fusion(60.0f);
  fusion.add("x", 0, 0, 1.0f);
  fusion.add("y", 0, 1, 1.0f);
  fusion.add("x", 1, 5, 1.0f);
  const auto ranked = fusion.take_ranked();
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].list, 0u);
  EXPECT_EQ(ranked[0].rank, 0u);
  EXPECT_EQ(ranked[1].list, 0u);
  EXPECT_EQ(ranked[1].rank, 1u);
}

}  // namespace
}  // namespace vantrel
