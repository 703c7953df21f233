// Maximal-marginal-relevance selection: relevant items that are not near copies of each other.
// Plain C++; no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel {

// Throws Error(kValue) (common.h) "scores and contents must have the same length" unless the
// sizes agree; callers run it before anything else so that a mismatch fails even for an empty
// selection.
void mmr_check_lengths(std::size_t scores, std::size_t contents);

// Indices of up to min(target_count, n) items chosen greedily by maximal marginal relevance, in
// the order chosen: item 0 first, then each step the unselected item with the largest
// ((1 - max_sim) * (1 - lambda)) + score * lambda in single precision, where max_sim is the item's
// largest single-precision Jaccard similarity to a selected item (two empty word sets: 0) and
// lambda is clamped into [0, 1]; ties go to the lowest index; stops early when no item has a
// value above -infinity (NaN scores or lambda). Checks the lengths as mmr_check_lengths. Touches
// only its arguments, so it may run without the interpreter lock.
std::vector<std::uint64_t> mmr_select_indices(const std::vector<float>& scores,
                                              const std::vector<std::string_view>& contents,
                                              std::uint64_t target_count, float lambda);

}  // namespace vantrel
