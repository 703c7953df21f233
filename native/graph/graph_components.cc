// Strongly connected components: Kosaraju with two iterative depth-first passes (see
// graph_algos.h). Adjacency lists are newest edge first, the order of linked edge lists that push
// each edge at the head; the output orders (components, and preorder inside each) follow from
// that order.
#include <cstdint>
#include <vector>

#include "graph/graph_algos.h"
#include "graph/graph_build.h"

namespace vantrel {

using graph::Adjacency;
using graph::build_adjacency;
using graph::check_graph;

Components strongly_connected_components(std::size_t node_count,
                                         const std::vector<IndexEdge>& edges) {
  check_graph(node_count, edges);
  Components result;
  if (edges.empty()) return result;
  const std::size_t n = node_count;
  enum : std::uint8_t { kDiscovered = 1, kFinished = 2 };
  std::vector<std::uint8_t> state(n, 0);
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> finish_order;
  finish_order.reserve(n);

  {
    // First pass over the reversed graph: a node stays on the stack while its predecessors are
    // explored and finishes when it is met again on top. A node may be pushed more than once
    // (pushes test only "not yet discovered"), so the stack holds at most N + E entries.
    const Adjacency preds = build_adjacency(n, edges, /*by_source=*/false, /*newest_first=*/true);
    for (std::uint32_t root = 0; root < n; ++root) {
      if (state[root] & kDiscovered) continue;
      stack.assign(1, root);
      while (!stack.empty()) {
        const std::uint32_t v = stack.back();
        if (!(state[v] & kDiscovered)) {
          state[v] |= kDiscovered;
          for (const std::uint32_t* u = preds.begin(v); u != preds.end(v); ++u) {
            if (!(state[*u] & kDiscovered)) stack.push_back(*u);
          }
        } else {
          stack.pop_back();
          if (!(state[v] & kFinished)) {
            state[v] |= kFinished;
            finish_order.push_back(v);
          }
        }
      }
    }
  }

  // Second pass over the graph itself, in reverse finishing order; a node is appended to its
  // component when popped undiscovered, which gives depth-first preorder.
  const Adjacency succs = build_adjacency(n, edges, /*by_source=*/true, /*newest_first=*/true);
  std::fill(state.begin(), state.end(), 0);
  result.nodes.reserve(n);
  result.starts.push_back(0);
  for (auto it = finish_order.rbegin(); it != finish_order.rend(); ++it) {
    if (state[*it]) continue;
    stack.assign(1, *it);
    while (!stack.empty()) {
      const std::uint32_t w = stack.back();
      stack.pop_back();
      if (state[w]) continue;
      state[w] = kDiscovered;
      for (const std::uint32_t* x = succs.begin(w); x != succs.end(w); ++x) {
        if (!state[*x]) stack.push_back(*x);
      }
      result.nodes.push_back(w);
    }
    result.starts.push_back(result.nodes.size());
  }
  return result;
}

}  // namespace vantrel
