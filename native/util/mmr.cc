// Maximal-marginal-relevance selection (see mmr.h).
#include "util/mmr.h"

#include <algorithm>
#include <limits>

#include "util/common.h"
#include "util/word_set.h"

namespace vantrel {

namespace {

constexpr char kMmrLengthMessage[] = "scores and contents must have the same length";

// Jaccard similarity in single precision: u = float(|A| + |B|) - float(i), summed as integers
// first; 0 when u is not positive (two empty sets count as unrelated here), else float(i) / u.
float mmr_similarity(std::size_t common, std::size_t size_a, std::size_t size_b) noexcept {
  const float all = static_cast<float>(size_a + size_b) - static_cast<float>(common);
  if (!(all > 0.0f)) return 0.0f;
  return static_cast<float>(common) / all;
}

}  // namespace

void mmr_check_lengths(std::size_t scores, std::size_t contents) {
  if (scores != contents) throw Error(ErrorKind::kValue, kMmrLengthMessage);
}

std::vector<std::uint64_t> mmr_select_indices(const std::vector<float>& scores,
                                              const std::vector<std::string_view>& contents,
                                              std::uint64_t target_count, float lambda) {
  mmr_check_lengths(scores.size(), contents.size());
  const std::size_t n = scores.size();
  std::vector<std::uint64_t> selected;
  if (target_count == 0 || n == 0) return selected;

  // Clamped into [0, 1]; a NaN fails both tests and stays NaN, so every value below is NaN and
  // nothing after item 0 is chosen.
  if (lambda < 0.0f) {
    lambda = 0.0f;
  } else if (lambda > 1.0f) {
    lambda = 1.0f;
  }
  const float one_minus_lambda = 1.0f - lambda;

  const NumberedWordSets items(contents);
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, target_count));
  selected.reserve(m);
  std::vector<char> is_selected(n, 0);
  // max_sim[k]: the largest similarity of item k to the items selected so far, folded in one
  // selection at a time in selection order. The maximum of a set of values does not depend on
  // the order they are visited in, so this equals rescanning the whole selection for every
  // candidate at every step, at O(n) similarities per step instead of O(n * selected). The
  // rescan stops at the first similarity of 1.0, which the fold mirrors by freezing an item once
  // its maximum reaches 1.0 (identical even if rounding ever let a similarity exceed 1.0).
  std::vector<float> max_sim(n, 0.0f);
  // marks[id] == step + 1 when word `id` belongs to the item selected at that step.
  std::vector<std::size_t> marks(items.vocabulary, 0);

  std::size_t newest = 0;  // item 0 is chosen first, whatever its score
  selected.push_back(0);
  is_selected[0] = 1;
  while (selected.size() < m) {
    const std::size_t stamp = selected.size();
    for (const std::uint32_t* id = items.begin(newest); id != items.end(newest); ++id) {
      marks[*id] = stamp;
    }
    const std::size_t newest_size = items.size(newest);
    float best = -std::numeric_limits<float>::infinity();
    std::size_t candidate = n;
    for (std::size_t k = 0; k < n; ++k) {
      if (is_selected[k]) continue;
      if (max_sim[k] < 1.0f) {
        std::size_t common = 0;
        for (const std::uint32_t* id = items.begin(k); id != items.end(k); ++id) {
          common += marks[*id] == stamp ? 1u : 0u;
        }
        const float sim = mmr_similarity(common, items.size(k), newest_size);
        if (sim > max_sim[k]) max_sim[k] = sim;
      }
      // The usual objective lambda * relevance - (1 - lambda) * max_sim shifted by 1 - lambda;
      // computed in this order, one single-precision rounding per operation (no contraction).
      const float mmr = ((1.0f - max_sim[k]) * one_minus_lambda) + (scores[k] * lambda);
      // Strictly greater: the lowest index wins ties, and NaN or -inf is never chosen.
      if (mmr > best) {
        best = mmr;
        candidate = k;
      }
    }
    if (candidate == n) break;
    selected.push_back(candidate);
    is_selected[candidate] = 1;
    newest = candidate;
  }
  return selected;
}

}  // namespace vantrel
