// Graphs as the algorithms take them: interned names and checked index pairs (see
// graph_build.h, which also builds the adjacency lists).
#include "graph/graph_build.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vantrel {

// Each new name is offered the next free index, names.size(), and try_emplace keeps an existing
// index for a repeated name; for example, edges (a,b),(b,c) give names a,b,c and edges
// (0,1),(1,2).
InternedGraph intern_edges(
    const std::vector<std::pair<std::string_view, std::string_view>>& edges) {
  if (edges.size() > kMaxGraphSize) throw std::runtime_error("graph too large: too many edges");
  InternedGraph out;
  out.edges.reserve(edges.size());
  std::unordered_map<std::string_view, std::uint32_t> index;
  auto intern = [&](std::string_view name) {
    auto [it, added] = index.try_emplace(name, static_cast<std::uint32_t>(out.names.size()));
    if (added) {
      // Capping the table at kMaxGraphSize keeps every index below kNone.
      if (out.names.size() >= kMaxGraphSize) {
        throw std::runtime_error("graph too large: too many nodes");
      }
      out.names.push_back(name);
    }
    return it->second;
  };
  for (const auto& [source, target] : edges) {
    // Interning the source in its own statement fixes source-before-target order, which the
    // unspecified order of argument evaluation would not.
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
  // Without this check, no edge index could be tested against an empty node table.
  if (!edges.empty() && node_count == 0) throw std::runtime_error("edges but no nodes");
  const auto limit = static_cast<std::uint64_t>(node_count);
  for (const IndexEdge& e : edges) {
    if (e.first >= limit || e.second >= limit) {
      throw std::runtime_error("edge refers to a node outside the node table");
    }
  }
}

}  // namespace graph
}  // namespace vantrel
