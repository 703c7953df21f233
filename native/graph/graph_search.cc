// Breadth-first searches (see graph_algos.h). Forward lists hold targets and reverse lists
// sources, both in edge input order with repeats; a node without edges in a direction has an
// empty list.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/graph_algos.h"
#include "graph/graph_build.h"

namespace vantrel {

using graph::Adjacency;
using graph::build_adjacency;
using graph::check_graph;
using graph::kNone;

namespace {

// Where each start node is: its graph index, kOutside for a name not in the graph, or kRepeat
// for a later occurrence of a name already given.
constexpr std::size_t kOutside = static_cast<std::size_t>(-1);
constexpr std::size_t kRepeat = static_cast<std::size_t>(-2);

std::vector<std::size_t> locate_start_nodes(const std::vector<std::string_view>& names,
                                            const std::vector<std::string_view>& start_nodes) {
  std::vector<std::size_t> where(start_nodes.size(), kOutside);
  std::unordered_map<std::string_view, std::size_t> first_position;
  first_position.reserve(start_nodes.size());
  // A cheap filter before hashing each graph name: which lengths (mod 64) the start names have.
  // Searches usually start from a few names in a large graph, and most names fail this test.
  std::uint64_t lengths = 0;
  for (std::size_t p = 0; p < start_nodes.size(); ++p) {
    if (!first_position.try_emplace(start_nodes[p], p).second) {
      where[p] = kRepeat;
    } else {
      lengths |= std::uint64_t{1} << (start_nodes[p].size() % 64);
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (((lengths >> (names[i].size() % 64)) & 1) == 0) continue;
    auto found = first_position.find(names[i]);
    if (found != first_position.end()) where[found->second] = i;
  }
  return where;
}

// The lists a search follows: forward (targets) always, reverse (sources) when bidirectional.
struct SearchLists {
  Adjacency forward;
  Adjacency reverse;
};

SearchLists search_lists(std::size_t n, const std::vector<IndexEdge>& edges, bool bidirectional) {
  return {build_adjacency(n, edges, /*by_source=*/true, false),
          bidirectional ? build_adjacency(n, edges, /*by_source=*/false, false) : Adjacency{}};
}

// Hop distances are below the node count, so 32 bits hold them; a cap beyond that never bites.
std::uint32_t hop_cap(std::uint64_t max_hops) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(max_hops, kNone));
}

}  // namespace

std::vector<HopCount> bfs_expansion(const std::vector<std::string_view>& names,
                                    const std::vector<IndexEdge>& edges,
                                    const std::vector<std::string_view>& start_nodes,
                                    std::uint64_t max_hops, std::uint64_t max_results,
                                    bool bidirectional) {
  const std::size_t n = names.size();
  check_graph(n, edges);
  std::vector<HopCount> reached;
  if (edges.empty() || start_nodes.empty()) return reached;
  const auto [forward, reverse] = search_lists(n, edges, bidirectional);
  if (max_results == 0) return reached;
  const std::uint32_t hop_limit = hop_cap(max_hops);

  // `reached` is both the visited set (with `seen` for graph nodes) and the result; the queue
  // is the part of it not yet expanded: start nodes outside the graph have no neighbours, so
  // only graph nodes are queued.
  std::vector<std::uint8_t> seen(n, 0);
  struct Entry {
    std::uint32_t node;
    std::uint32_t hops;
  };
  std::vector<Entry> queue;
  const std::vector<std::size_t> where = locate_start_nodes(names, start_nodes);
  for (std::size_t p = 0; p < start_nodes.size(); ++p) {
    if (reached.size() >= max_results) break;
    const std::size_t i = where[p];
    if (i == kRepeat) continue;
    if (i == kOutside) {
      reached.push_back({{false, p}, 0});
      continue;
    }
    if (seen[i]) continue;
    seen[i] = 1;
    reached.push_back({{true, i}, 0});
    queue.push_back({static_cast<std::uint32_t>(i), 0});
  }

  // Visits one neighbour list; returns false once the cap is reached.
  auto visit = [&](const std::uint32_t* it, const std::uint32_t* end, std::uint32_t hops) {
    for (; it != end; ++it) {
      if (!seen[*it]) {
        seen[*it] = 1;
        reached.push_back({{true, *it}, hops});
        queue.push_back({*it, hops});
      }
      if (reached.size() >= max_results) return false;
    }
    return true;
  };
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Entry e = queue[head];
    if (reached.size() >= max_results) break;
    if (e.hops >= hop_limit) continue;
    const std::uint32_t hops = e.hops + 1;
    visit(forward.begin(e.node), forward.end(e.node), hops);
    if (bidirectional && reached.size() < max_results) {
      visit(reverse.begin(e.node), reverse.end(e.node), hops);
    }
  }
  return reached;
}

std::vector<TreeEdge> bfs_traversal_edges(const std::vector<std::string_view>& names,
                                          const std::vector<IndexEdge>& edges,
                                          const std::vector<std::string_view>& start_nodes,
                                          std::uint64_t max_hops, std::uint64_t max_results,
                                          bool bidirectional) {
  const std::size_t n = names.size();
  check_graph(n, edges);
  std::vector<TreeEdge> tree;
  if (edges.empty() || max_hops == 0 || max_results == 0 || start_nodes.empty()) return tree;
  const auto [forward, reverse] = search_lists(n, edges, bidirectional);
  const std::uint32_t hop_limit = hop_cap(max_hops);

  // Start nodes outside the graph are visited too but have no neighbours and owe no edge, so
  // they are not queued; `discovered` counts the nodes found beyond the start nodes (the
  // visited count minus the start nodes), which caps discovery.
  std::vector<std::uint8_t> seen(n, 0);
  struct Entry {
    std::uint32_t node;
    std::uint32_t hops;
    std::uint32_t parent;  // kNone for a start node
    Relation relation;
  };
  std::vector<Entry> queue;
  for (std::size_t i : locate_start_nodes(names, start_nodes)) {
    if (i == kOutside || i == kRepeat || seen[i]) continue;
    seen[i] = 1;
    queue.push_back({static_cast<std::uint32_t>(i), 0, kNone, Relation::kImports});
  }
  std::uint64_t discovered = 0;

  auto visit = [&](const std::uint32_t* it, const std::uint32_t* end, std::uint32_t node,
                   std::uint32_t hops, Relation relation) {
    for (; it != end; ++it) {
      if (discovered >= max_results) return;
      if (!seen[*it]) {
        seen[*it] = 1;
        ++discovered;
        queue.push_back({*it, hops, node, relation});
      }
    }
  };
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Entry e = queue[head];
    if (tree.size() >= max_results) break;
    if (e.parent != kNone) {
      tree.push_back({e.parent, e.node, e.relation, e.hops});
      if (tree.size() >= max_results) break;
    }
    if (e.hops >= hop_limit) continue;
    const std::uint32_t hops = e.hops + 1;
    visit(forward.begin(e.node), forward.end(e.node), e.node, hops, Relation::kImports);
    if (bidirectional) {
      visit(reverse.begin(e.node), reverse.end(e.node), e.node, hops, Relation::kImportedBy);
    }
  }
  return tree;
}

}  // namespace vantrel
