// Graphs as the algorithms take them: interned names, checked index pairs, and adjacency lists
// built by counting sort (see graph_build.h).
#include "graph_build.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vantrel {

// Gives each distinct name the next index in order of first appearance and rewrites every edge as
// a pair of those indices.
InternedGraph intern_edges(
    const std::vector<std::pair<std::string_view, std::string_view>>& edges) {
  if (edges.size() > kMaxGraphSize) throw std::runtime_error("graph too large: too many edges");
  InternedGraph out;
  out.edges.reserve(edges.size());
  std::unordered_map<std::string_view, std::uint32_t> index;
  auto intern = [&](std::string_view name) {
    // The id offered to try_emplace is the next free index; it is kept only when the name is new.
    auto [it, added] = index.try_emplace(name, static_cast<std::uint32_t>(out.names.size()));
    if (added) {
      if (out.names.size() >= kMaxGraphSize) {
        throw std::runtime_error("graph too large: too many nodes");
      }
      out.names.push_back(name);
    }
    return it->second;
  };
  for (const auto& [source, target] : edges) {
    // The source is interned in its own statement so it gets its id before the target, whatever
    // order emplace_back's arguments are evaluated in.
    const std::uint32_t s = intern(source);
    out.edges.emplace_back(s, intern(target));
  }
  return out;
}

namespace graph {

void check_graph(std::size_t node_count, const std::vector<IndexEdge>& edges) {
  if (node_count > kMaxGraphSize || edges.size() > kMaxGraphSize) {
    throw std::runtime_error("graph too large: more than " + std::to_string(kMaxGraphSize) +
                             " nodes or edges");
  }
  if (!edges.empty() && node_count == 0) throw std::runtime_error("edges but no nodes");
  // Widened once so every edge end is compared against the same unsigned bound.
  const auto limit = static_cast<std::uint64_t>(node_count);
  for (const IndexEdge& e : edges) {
    if (e.first >= limit || e.second >= limit) {
      throw std::runtime_error("edge refers to a node outside the node table");
    }
  }
}

// Counting sort: offsets[v]..offsets[v+1] is node v's slice of items. E.g. 3 nodes, by source,
// edges (0,1),(0,2),(2,1): counts [0,2,0,1] prefix-sum to [0,2,2,3].
Adjacency build_adjacency(std::size_t node_count, const std::vector<IndexEdge>& edges,
                          bool by_source, bool newest_first) {
  Adjacency adj;
  adj.offsets.assign(node_count + 1, 0);
  for (const IndexEdge& e : edges) ++adj.offsets[(by_source ? e.first : e.second) + 1];
  for (std::size_t v = 0; v < node_count; ++v) adj.offsets[v + 1] += adj.offsets[v];
  adj.items.resize(edges.size());
  // Each node's next free slot in items, starting at its offset.
  std::vector<std::uint32_t> fill(adj.offsets.begin(), adj.offsets.end() - 1);
  const std::size_t m = edges.size();
  for (std::size_t n = 0; n < m; ++n) {
    // With newest_first the edges are visited backwards, so each list holds later edges first;
    // otherwise input order is kept.
    const IndexEdge& e = edges[newest_first ? m - 1 - n : n];
    const std::uint32_t key = by_source ? e.first : e.second;
    adj.items[fill[key]++] = by_source ? e.second : e.first;
  }
  return adj;
}

}  // namespace graph
}  // namespace vantrel
