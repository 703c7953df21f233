// The ways PageRank (graph_algos.h) computes its rounds, for tests that force one. Internal to
// the graph subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantrel::graph::internal {

// How pagerank computes its rounds: kChosen picks by the graph's shape (see graph_pagerank.cc);
// tests force either way. Every way gives the same bits.
enum class PageRankMethod { kChosen, kExact, kTiles };

// pagerank (graph_algos.h) computed by `method`, the exact method's tables limited to about
// `table_bytes` in all.
std::vector<float> pagerank_by(std::size_t node_count,
                               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
                               float damping, std::uint64_t max_iterations, float tolerance,
                               PageRankMethod method, std::size_t table_bytes);

}  // namespace vantrel::graph::internal
