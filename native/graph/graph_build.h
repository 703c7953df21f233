// What every graph algorithm starts from: the checks of its preconditions (graph_algos.h) and
// compressed adjacency lists built from index pairs. Internal to the graph subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/graph_algos.h"

namespace vantrel::graph {

// "No node": the all-ones index, which kMaxGraphSize keeps out of every graph.
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Throws std::runtime_error unless node_count and edges meet the preconditions that
// graph_algos.h states for every algorithm. O(edges).
void check_graph(std::size_t node_count, const std::vector<IndexEdge>& edges);

// Compressed adjacency: the list of node v is items[offsets[v] .. offsets[v + 1]).
struct Adjacency {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> items;

  const std::uint32_t* begin(std::uint32_t v) const { return items.data() + offsets[v]; }
  const std::uint32_t* end(std::uint32_t v) const { return items.data() + offsets[v + 1]; }
};

// Returns, for every node, the list of the far ends of the edges keyed at it: keyed by source it
// lists targets (out-lists), keyed by target it lists sources (in-lists). Lists keep edge input
// order, or the reverse of it when `newest_first` (the order of linked lists that push each new
// edge at the head). REQUIRES: check_graph(node_count, edges) passed. Built by counting sort;
// inline, so that every caller's constant flags fold out of the loops.
inline Adjacency build_adjacency(std::size_t node_count, const std::vector<IndexEdge>& edges,
                                 bool by_source, bool newest_first) {
  Adjacency adj;
  adj.offsets.assign(node_count + 1, 0);
  for (const IndexEdge& e : edges) ++adj.offsets[(by_source ? e.first : e.second) + 1];
  for (std::size_t v = 0; v < node_count; ++v) adj.offsets[v + 1] += adj.offsets[v];
  adj.items.resize(edges.size());
  std::vector<std::uint32_t> fill(adj.offsets.begin(), adj.offsets.end() - 1);
  const std::size_t m = edges.size();
  for (std::size_t n = 0; n < m; ++n) {
    const IndexEdge& e = edges[newest_first ? m - 1 - n : n];
    const std::uint32_t key = by_source ? e.first : e.second;
    adj.items[fill[key]++] = by_source ? e.second : e.first;
  }
  return adj;
}

}  // namespace vantrel::graph
