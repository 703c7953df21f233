// Graph algorithms over directed graphs given as interned edge lists: PageRank, strongly connected
// components and two breadth-first expansions. Nodes are indices into the caller's table of
// distinct names (in order of first appearance, source before target); no Python here.
// Implemented in graph_build.cc (interning, checks), graph_pagerank*.cc, graph_components.cc and
// graph_search.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// One directed edge (source index, target index). Parallel edges and self-loops are kept.
using IndexEdge = std::pair<std::uint32_t, std::uint32_t>;

// The largest node or edge count a graph may have: indices are 32-bit and the all-ones value is
// reserved as "none".
inline constexpr std::uint64_t kMaxGraphSize = 4294967294u;

// An edge list in interned form: every distinct name once, in order of first appearance (edges
// walked in input order, source before target), and the edges as index pairs in input order.
struct InternedGraph {
  std::vector<std::string_view> names;
  std::vector<IndexEdge> edges;
};

// Interns `edges`; the views point into the caller's strings, which must outlive the result.
// Names are compared as exact bytes. Throws std::runtime_error past kMaxGraphSize.
InternedGraph intern_edges(const std::vector<std::pair<std::string_view, std::string_view>>& edges);

// All functions below share these preconditions; breaking them throws std::runtime_error (a
// native failure, never a wrap-around or an out-of-range read):
// REQUIRES: node_count <= kMaxGraphSize and edges.size() <= kMaxGraphSize;
// REQUIRES: every index in `edges` is < node_count;
// REQUIRES: node_count > 0 if edges is non-empty (every node occurs in an edge).

// Returns the PageRank score of every node, indexed like the nodes: power iteration in single
// precision with uniform teleportation, the damped share of a dangling node (out-degree 0) spread
// evenly over all nodes, stopping after `max_iterations` rounds or once the L1 change of a round
// is < tolerance. Bit for bit the result of the plain per-edge, per-dangling-node loop (see
// graph_pagerank.cc for the order of additions). Empty for an empty graph.
std::vector<float> pagerank(std::size_t node_count, const std::vector<IndexEdge>& edges,
                            float damping, std::uint64_t max_iterations, float tolerance);

// Strongly connected components, flattened: component c is nodes[starts[c] .. starts[c + 1]).
struct Components {
  std::vector<std::uint32_t> nodes;
  std::vector<std::size_t> starts;  // one more entry than there are components

  std::size_t size() const noexcept { return starts.empty() ? 0 : starts.size() - 1; }
};

// Returns the strongly connected components by Kosaraju's algorithm (iterative, no recursion):
// components in reverse topological order (a component after every component it has an edge
// to), each in depth-first preorder of the second pass, successors and predecessors taken
// newest edge first. Empty for an empty graph.
Components strongly_connected_components(std::size_t node_count,
                                         const std::vector<IndexEdge>& edges);

// A node a breadth-first search reports: a graph node by its index, or a start node that is not
// in the graph by the position of its first occurrence in `start_nodes`.
struct SearchNode {
  bool in_graph;
  std::size_t id;
};

struct HopCount {
  SearchNode node;
  std::uint32_t hops;
};

// Returns every node reached by a breadth-first search from all start nodes at once (distance 0),
// following edges forward and, if `bidirectional`, backward, expanding nodes closer than
// `max_hops`, with at most `max_results` entries (start nodes included, cut in queue order, a
// node's forward neighbours before its backward ones, each in edge input order). Entries come in
// the order they were reached; repeated start nodes count once. `names` is the node table (its
// size is the node count) and is used only to find the start nodes, compared as exact bytes.
// Empty when `edges` or `start_nodes` is empty or `max_results` is 0.
std::vector<HopCount> bfs_expansion(const std::vector<std::string_view>& names,
                                    const std::vector<IndexEdge>& edges,
                                    const std::vector<std::string_view>& start_nodes,
                                    std::uint64_t max_hops, std::uint64_t max_results,
                                    bool bidirectional);

enum class Relation : std::uint8_t {
  kImports,     // followed an edge forward: from -> to is an input edge
  kImportedBy,  // followed an edge backward: to -> from is an input edge
};

// One edge of the breadth-first search tree; `from` and `to` are graph node indices.
struct TreeEdge {
  std::uint32_t from;
  std::uint32_t to;
  Relation relation;
  std::uint32_t hops;  // the distance of `to`
};

// Returns the edges by which the same kind of search as bfs_expansion first reached each node
// that is not a start node, in the order those nodes leave the queue; at most `max_results`
// edges, and discovery stops once `max_results` nodes beyond the start nodes were found. Empty
// when `edges` or `start_nodes` is empty or `max_hops` or `max_results` is 0.
std::vector<TreeEdge> bfs_traversal_edges(const std::vector<std::string_view>& names,
                                          const std::vector<IndexEdge>& edges,
                                          const std::vector<std::string_view>& start_nodes,
                                          std::uint64_t max_hops, std::uint64_t max_results,
                                          bool bidirectional);

}  // namespace vantrel
