// PageRank rounds by tiles: the way for graphs with few dangling nodes per in-edge, and for the
// rounds the exact method cannot take. Internal to the graph subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/graph_algos.h"

namespace vantrel::graph {

// The lanes of one tile: nodes computed side by side in one small array.
inline constexpr std::size_t kTile = 64;

// One in-edge addition of a tile: lane += share[source], after `rank` dangling shares.
struct TileEvent {
  std::uint32_t source;
  std::uint32_t rank;  // dangling nodes with an index below source
  std::uint32_t lane;
};

// The structure of a round by tiles that does not change between rounds.
struct TilePlan {
  std::vector<std::uint32_t> out_degree;
  std::vector<std::uint32_t> dangling;          // dangling node indices, ascending
  std::vector<std::uint32_t> without_in_edges;  // nodes no edge points to
  std::vector<std::uint32_t> tile_nodes;        // computed nodes in tile order (kNone pads)
  std::vector<std::size_t> tile_offsets;        // tile t's events: events[tile_offsets[t] ..)
  std::vector<TileEvent> events;
  std::vector<IndexEdge> copies;                // (node, computed node with the same in-list)
};

// Returns the plan of a round by tiles over `n` nodes. REQUIRES: check_graph(n, edges) passed
// and edges is non-empty.
TilePlan plan_tiles(std::size_t n, const std::vector<IndexEdge>& edges);

// Writes next[j] for every node j: the value node j has after one round, given the round's
// shares (share[i] of every node i), its dangling shares d[0 .. k_total) and their chain
// prefix[0 .. k_total] (prefix[0] = base, prefix[k + 1] = prefix[k] + d[k]). Bit for bit the
// defined round (see graph_pagerank.cc), whatever the signs of the shares.
void tile_round(const TilePlan& plan, const float* share, const float* d, const float* prefix,
                std::size_t k_total, float* next);

}  // namespace vantrel::graph
