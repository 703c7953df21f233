// Unit tests of the graph algorithms but PageRank (graph_pagerank_test.cc): interning,
// components and searches, fixed cases for every order and cap, and seeded random graphs checked
// against slow, literal versions that work on names, name-keyed maps and linked edge lists.
#include "graph/graph_algos.h"
#include "graph/graph_pagerank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph_test_graphs.h"

namespace vantrel {
namespace {

using namespace graph_test;

// ----- literal versions ------------------------------------------------------------------------

std::vector<Names> literal_scc(const Edges& edges) {
  // Works in two passes over linked edge lists. A depth-first pass over incoming edges records
  // finish order, then a pass over outgoing edges in reverse finish order gathers one component
  // per tree. Components therefore come out sink first: the single edge x→y gives {y} then {x}.
  std::vector<Names> out;
  if (edges.empty()) return out;
  NodeTable t = table_of(edges);
  const std::size_t n = t.names.size();
  // Sentinel that ends each linked list; a head still equal to it means the node has no edges in
  // that direction.
  const std::uint32_t end = 0xFFFFFFFFu;
  std::vector<std::uint32_t> first_out(n, end), first_in(n, end);
  struct E {
    std::uint32_t source, target, next_out, next_in;
  };
  std::vector<E> records;
  for (const auto& [s, d] : edges) {
    const std::uint32_t a = t.index[s], b = t.index[d];
    const auto e = static_cast<std::uint32_t>(records.size());
    // Each new edge is linked in at the front of both lists, so a list walks the newest edge
    // first; parallel edges stay as separate records.
    records.push_back({a, b, first_out[a], first_in[b]});
    first_out[a] = e;
    first_in[b] = e;
  }
  std::vector<bool> discovered(n), finished(n);
  std::vector<std::uint32_t> stack, finish_order;
  // Roots are tried in interning order. A node may be pushed more than once, and only the copy
  // found on top while it is still undiscovered expands it.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (discovered[i]) continue;
    stack = {i};
    while (!stack.empty()) {
      const std::uint32_t v = stack.back();
      // On its first time on top a node is marked and its undiscovered predecessors are pushed.
      // When it is next on top, everything pushed above it has been handled, so it pops and
      // finishes; the finished check keeps later copies from adding it to the order again.
      if (!discovered[v]) {
        discovered[v] = true;
        for (std::uint32_t e = first_in[v]; e != end; e = records[e].next_in) {
          if (!discovered[records[e].source]) stack.push_back(records[e].source);
        }
      } else {
        stack.pop_back();
        if (!finished[v]) {
          finished[v] = true;
          finish_order.push_back(v);
        }
      }
    }
  }
  // The second pass reuses the flags, so every node must be cleared again first.
  discovered.assign(n, false);
  // Taking nodes in reverse finish order starts each tree inside a sink component of what is left,
  // so the outgoing-edge walk cannot spill into another component.
  for (auto it = finish_order.rbegin(); it != finish_order.rend(); ++it) {
    if (discovered[*it]) continue;
    Names component;
    stack = {*it};
    while (!stack.empty()) {
      const std::uint32_t w = stack.back();
      stack.pop_back();
      if (discovered[w]) continue;
      discovered[w] = true;
      // Because lists run newest first, the oldest edge's target is pushed last and pops first:
      // with a→b added before a→c, b is taken before c.
      for (std::uint32_t e = first_out[w]; e != end; e = records[e].next_out) {
        if (!discovered[records[e].target]) stack.push_back(records[e].target);
      }
      // Names are added in pop order, which is the order run_scc has to reproduce.
      component.push_back(t.names[w]);
    }
    out.push_back(component);
  }
  return out;
}

using NameMap = std::unordered_map<std::string, Names>;

// Keeps every edge, duplicates included, in edge order. reverse is filled only when bidirectional,
// so one-way searches find it empty.
void name_maps(const Edges& edges, bool bidirectional, NameMap& forward, NameMap& reverse) {
  for (const auto& [s, d] : edges) {
    forward[s].push_back(d);
    if (bidirectional) reverse[d].push_back(s);
  }
}

// (name, hops) in the order entered.
std::vector<std::pair<std::string, std::uint32_t>> literal_expansion(
    const Edges& edges, const Names& start, std::uint64_t max_hops, std::uint64_t max_results,
    bool bidirectional) {
  std::vector<std::pair<std::string, std::uint32_t>> order;
  // With no edges nothing comes back, not even a start name. When there are edges, a start that is
  // not in the graph is still entered at hop 0.
  if (edges.empty() || start.empty()) return order;
  NameMap forward, reverse;
  name_maps(edges, bidirectional, forward, reverse);
  // A cap of zero enters nothing, start nodes included.
  if (max_results == 0) return order;
  std::unordered_map<std::string, std::uint32_t> hops;
  std::vector<std::pair<std::string, std::uint32_t>> queue;
  // hops doubles as the visited set, and its size, start nodes included, is what max_results caps.
  auto enter = [&](const std::string& name, std::uint32_t d) {
    hops[name] = d;
    order.emplace_back(name, d);
    queue.emplace_back(name, d);
  };
  // Duplicate starts are entered once, and the cap can cut the start list itself: starts x, y, z
  // with cap 2 give x and y.
  for (const auto& name : start) {
    if (hops.size() >= max_results) break;
    if (!hops.count(name)) enter(name, 0);
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const auto [node, d] = queue[head];
    // The cap is checked before each dequeued node is expanded. Nodes already at max_hops are kept
    // but not expanded.
    if (hops.size() >= max_results) break;
    if (d >= max_hops) continue;
    auto go = [&](const Names& list) {
      for (const auto& x : list) {
        if (!hops.count(x)) enter(x, d + 1);
        // The cap is checked after every listed name, whether seen or not, so a list stops the
        // moment the cap is reached.
        if (hops.size() >= max_results) break;
      }
    };
    if (forward.count(node)) go(forward[node]);
    // Forward successors come before backward ones. With a→b, c→a, start a and cap 2, the forward
    // list fills the cap and c is never looked at.
    if (bidirectional && reverse.count(node) && hops.size() < max_results) go(reverse[node]);
  }
  return order;
}

// One tree edge given by names. Equality and printing let gtest compare lists of them and show the
// difference.
struct Tuple {
  std::string from, to, relation;
  std::uint32_t hops;
  bool operator==(const Tuple& o) const {
    return from == o.from && to == o.to && relation == o.relation && hops == o.hops;
  }
};

std::ostream& operator<<(std::ostream& os, const Tuple& t) {
  return os << "(" << t.from << "," << t.to << "," << t.relation << "," << t.hops << ")";
}

std::vector<Tuple> literal_traversal(const Edges& edges, const Names& start,
                                     std::uint64_t max_hops, std::uint64_t max_results,
                                     bool bidirectional) {
  std::vector<Tuple> tree;
  // Unlike the expansion, zero hops yields nothing, since a tree holding only start nodes has no
  // edges.
  if (edges.empty() || max_hops == 0 || max_results == 0 || start.empty()) return tree;
  NameMap forward, reverse;
  name_maps(edges, bidirectional, forward, reverse);
  std::unordered_set<std::string> visited;
  struct Q {
    std::string node;
    std::uint32_t d;
    std::string parent, relation;  // empty relation: a start node
  };
  std::vector<Q> queue;
  for (const auto& name : start) {
    // Start nodes get an empty relation, which no real edge has, so they are queued but never
    // emitted as edges.
    if (visited.insert(name).second) queue.push_back({name, 0, "", ""});
  }
  // Discovery is capped on the nodes found beyond the distinct starts, and starts outside the
  // graph count as starts: starts q, a, a give initial 2.
  const std::size_t initial = visited.size();
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Q q = queue[head];
    if (tree.size() >= max_results) break;
    // An edge is emitted when its target is dequeued, not when it is found. The tree-size cap is
    // checked both before and after each emission.
    if (!q.relation.empty()) {
      tree.push_back({q.parent, q.node, q.relation, q.d});
      if (tree.size() >= max_results) break;
    }
    if (q.d >= max_hops) continue;
    auto go = [&](const Names& list, const char* relation) {
      for (const auto& x : list) {
        // With edges a→b and a→c, starts q, a, a and cap 1, b is found and c is not. Dequeuing b
        // then emits the single edge (a,b,imports,1).
        if (visited.size() - initial >= max_results) break;
        if (visited.insert(x).second) queue.push_back({x, q.d + 1, q.node, relation});
      }
    };
    if (forward.count(q.node) && tree.size() < max_results) go(forward[q.node], "imports");
    if (bidirectional && reverse.count(q.node) && tree.size() < max_results) {
      go(reverse[q.node], "imported_by");
    }
  }
  return tree;
}

// ----- adapters from the indexed results to names ------------------------------------------------

std::vector<Names> run_scc(const Graph& g) {
  // A Components value holds a flat node list plus offsets: entries k and k+1 of starts bound
  // component k within nodes.
  const Components c = strongly_connected_components(g.interned.names.size(), g.interned.edges);
  std::vector<Names> out;
  for (std::size_t k = 0; k < c.size(); ++k) {
    Names component;
    for (std::size_t p = c.starts[k]; p < c.starts[k + 1]; ++p) {
      component.push_back(g.name(c.nodes[p]));
    }
    out.push_back(component);
  }
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> run_expansion(const Graph& g,
                                                                 const Names& start,
                                                                 std::uint64_t max_hops = 3,
                                                                 std::uint64_t max_results = 30,
                                                                 bool bidirectional = true) {
  const auto hits = bfs_expansion(g.interned.names, g.interned.edges, views_of(start), max_hops,
                                  max_results, bidirectional);
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const HopCount& h : hits) {
    // For a hit outside the graph, the id indexes the start list instead of the names table.
    out.emplace_back(h.node.in_graph ? g.name(h.node.id) : start[h.node.id], h.hops);
  }
  return out;
}

std::vector<Tuple> run_traversal(const Graph& g, const Names& start, std::uint64_t max_hops = 3,
                                 std::uint64_t max_results = 30, bool bidirectional = true) {
  const auto tree = bfs_traversal_edges(g.interned.names, g.interned.edges, views_of(start),
                                        max_hops, max_results, bidirectional);
  std::vector<Tuple> out;
  for (const TreeEdge& e : tree) {
    // The relation enum is turned into the same strings the literal traversal uses.
    out.push_back({g.name(e.from), g.name(e.to),
                   e.relation == Relation::kImports ? "imports" : "imported_by", e.hops});
  }
  return out;
}

// ----- interning ---------------------------------------------------------------------------------

TEST(InternEdges, FirstAppearanceOrderSourceBeforeTarget) {
  // Names are numbered as first met, with the source before the target within each edge. The empty
  // string and "A" are names like any other, and edges keep their order, self-loops included.
  Graph g({{"b", "a"}, {"a", "c"}, {"", "b"}, {"c", "c"}, {"A", ""}});
  EXPECT_EQ(g.interned.names, (std::vector<std::string_view>{"b", "a", "c", "", "A"}));
  EXPECT_EQ(g.interned.edges,
            (std::vector<IndexEdge>{{0, 1}, {1, 2}, {3, 0}, {2, 2}, {4, 3}}));
}

TEST(InternEdges, NamesAreExactBytes) {
  // The length is given explicitly so the embedded NUL is kept; "a", "a\0b" and "a " are three
  // distinct names.
  const std::string with_nul("a\0b", 3);
  Graph g({{"a", with_nul}, {"a ", "a"}});
  EXPECT_EQ(g.interned.names.size(), 3u);
}

// ----- strongly connected components -----------------------------------------------------------

TEST(StronglyConnectedComponents, Orders) {
  struct Case {
    Edges edges;
    std::vector<Names> expected;
  };
  // Parallel edges add no components. The source-only node "" forms its own component, which comes
  // after the cycle it feeds.
  const Case cases[] = {
      {{}, {}},
      {{{"x", "y"}}, {{"y"}, {"x"}}},
      {{{"a", "a"}}, {{"a"}}},
      {{{"a", "b"}, {"b", "a"}, {"b", "c"}}, {{"c"}, {"a", "b"}}},
      {{{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "d"}}, {{"d"}, {"a", "b", "c"}}},
      // From a, the successor of the older edge (b) is visited before the newer one's (c).
      {{{"a", "b"}, {"a", "c"}, {"b", "a"}, {"c", "a"}}, {{"a", "b", "c"}}},
      {{{"a", "b"}, {"a", "b"}, {"b", "a"}, {"", "a"}}, {{"a", "b"}, {""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_scc(Graph(c.edges)), c.expected);
}

TEST(StronglyConnectedComponents, MatchesTheLiteralVersionOnRandomGraphs) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 60; ++trial) {
    // The first 30 trials use up to 10 nodes and the rest up to 300, each with 1 to 2n edges. The
    // last argument cycles through 0, 0.25 and 0.5.
    const std::size_t nodes = 1 + rng() % (trial < 30 ? 10 : 300);
    const Edges edges = random_edges(rng, nodes, 1 + rng() % (2 * nodes), trial % 3 * 0.25);
    ASSERT_EQ(run_scc(Graph(edges)), literal_scc(edges)) << "trial " << trial;
  }
}

// ----- breadth-first searches --------------------------------------------------------------------

TEST(BfsExpansion, CasesAndCuts) {
  using Hits = std::vector<std::pair<std::string, std::uint32_t>>;
  struct Case {
    Edges edges;
    Names start;
    std::uint64_t max_hops, max_results;
    bool bidirectional;
    Hits expected;  // in the order entered
  };
  const Edges abcd = {{"a", "b"}, {"b", "c"}, {"d", "a"}};
  // Among these cases, starts a, a, b give b hop 0: a start is entered as a start even when an
  // earlier start reaches it.
  const Case cases[] = {
      {{}, {"a"}, 3, 30, true, {}},
      {{{"a", "b"}}, {}, 3, 30, true, {}},
      {{{"a", "b"}}, {"z"}, 3, 30, true, {{"z", 0}}},
      {{{"a", "b"}}, {"a"}, 0, 30, true, {{"a", 0}}},
      {{{"a", "b"}}, {"a"}, 3, 0, true, {}},
      {abcd, {"a"}, 1, 30, true, {{"a", 0}, {"b", 1}, {"d", 1}}},
      {abcd, {"a"}, 2, 30, false, {{"a", 0}, {"b", 1}, {"c", 2}}},
      {{{"a", "b"}, {"a", "c"}, {"a", "d"}}, {"a"}, 3, 2, true, {{"a", 0}, {"b", 1}}},
      {{{"a", "b"}}, {"a", "a", "b"}, 3, 30, true, {{"a", 0}, {"b", 0}}},
      {{{"a", "b"}}, {"x", "y", "z"}, 3, 2, true, {{"x", 0}, {"y", 0}}},
      {{{"a", "b"}}, {"x", "x", "a"}, 3, 30, true, {{"x", 0}, {"a", 0}, {"b", 1}}},
      // The forward list is cut by the cap before the backward list is looked at.
      {{{"a", "b"}, {"c", "a"}}, {"a"}, 3, 2, true, {{"a", 0}, {"b", 1}}},
      {{{"", "a"}, {"a", "a"}}, {"a"}, 5, 30, true, {{"a", 0}, {"", 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_expansion(Graph(c.edges), c.start, c.max_hops, c.max_results, c.bidirectional),
              c.expected)
        << c.edges.size() << " edges, " << c.start.size() << " starts";
  }
}

TEST(BfsTraversalEdges, CasesAndCuts) {
  struct Case {
    Edges edges;
    Names start;
    std::uint64_t max_hops, max_results;
    bool bidirectional;
    std::vector<Tuple> expected;
  };
  // In the first case b and d are found at hop 1 from a, and c at hop 2 from b. In the cycle a↔b,
  // a is already visited, so b→a adds no edge.
  const Case cases[] = {
      {{{"a", "b"}, {"b", "c"}, {"d", "a"}},
       {"a"},
       3,
       30,
       true,
       {{"a", "b", "imports", 1}, {"a", "d", "imported_by", 1}, {"b", "c", "imports", 2}}},
      {{{"a", "b"}, {"d", "a"}}, {"a"}, 3, 30, false, {{"a", "b", "imports", 1}}},
      {{{"a", "b"}, {"a", "c"}, {"a", "d"}},
       {"a"},
       3,
       2,
       true,
       {{"a", "b", "imports", 1}, {"a", "c", "imports", 1}}},
      {{{"a", "b"}, {"b", "a"}}, {"a"}, 3, 30, true, {{"a", "b", "imports", 1}}},
      {{{"a", "b"}}, {"a", "b"}, 3, 30, true, {}},
      {{{"a", "b"}}, {"a"}, 0, 30, true, {}},
      {{{"a", "b"}}, {"a"}, 3, 0, true, {}},
      {{{"x", "y"}}, {"a"}, 3, 30, true, {}},
      {{}, {"a"}, 3, 30, true, {}},
      {{{"a", "b"}}, {}, 3, 30, true, {}},
      {{{"a", "b"}, {"b", "c"}, {"c", "d"}},
       {"a"},
       2,
       30,
       true,
       {{"a", "b", "imports", 1}, {"b", "c", "imports", 2}}},
      // Start nodes outside the graph count among the start nodes, not against the cap.
      {{{"a", "b"}, {"a", "c"}}, {"q", "a", "a"}, 3, 1, true, {{"a", "b", "imports", 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_traversal(Graph(c.edges), c.start, c.max_hops, c.max_results, c.bidirectional),
              c.expected)
        << c.edges.size() << " edges, " << c.start.size() << " starts";
  }
}

TEST(BreadthFirst, MatchesTheLiteralVersionsOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 150; ++trial) {
    const std::size_t nodes = 1 + rng() % (trial < 75 ? 10 : 200);
    const Edges edges = random_edges(rng, nodes, 1 + rng() % (2 * nodes), trial % 3 * 0.25);
    Names start;
    // Zero to three starts. One in five is one of two outside names, so repeats occur; the rest
    // are sources of random edges.
    for (std::size_t k = rng() % 4; k > 0; --k) {
      start.push_back(rng() % 5 == 0 ? "outside" + std::to_string(rng() % 2)
                                     : edges[rng() % edges.size()].first);
    }
    // Hops run from 0 to 4. A third of the trials use a cap of 1000, and the rest a cap of 0 to
    // 11, which includes the zero cap.
    const std::uint64_t hops = rng() % 5, results = rng() % 3 == 0 ? 1000 : rng() % 12;
    const bool both = rng() % 2 == 0;
    // One Graph serves both searches, so the two compare against the same interning.
    const Graph g(edges);
    ASSERT_EQ(run_expansion(g, start, hops, results, both),
              literal_expansion(edges, start, hops, results, both))
        << "trial " << trial;
    ASSERT_EQ(run_traversal(g, start, hops, results, both),
              literal_traversal(edges, start, hops, results, both))
        << "trial " << trial;
  }
}

// ----- deep and wide graphs: no recursion, linear work ------------------------------------------

TEST(DeepGraphs, MillionEdgePathAndMillionNodeStar) {
  constexpr std::uint32_t kN = 1000000;
  std::vector<std::string_view> names(kN + 1, "");  // contents are irrelevant past the start node
  // names holds views into storage, so storage must outlive every call below.
  std::vector<std::string> storage(kN + 1);
  for (std::uint32_t i = 0; i <= kN; ++i) {
    storage[i] = "f" + std::to_string(i);
    names[i] = storage[i];
  }
  std::vector<IndexEdge> path, star;
  for (std::uint32_t i = 0; i < kN; ++i) {
    // path is the chain 0→1→…→kN over kN+1 nodes; star links node 0 to every other node.
    path.emplace_back(i, i + 1);
    star.emplace_back(0, i + 1);
  }
  const std::vector<std::string_view> start = {"f0"};
  // All bits set, used as no limit on hops or results.
  const std::uint64_t unlimited = ~std::uint64_t{0};

  const Components path_scc = strongly_connected_components(kN + 1, path);
  ASSERT_EQ(path_scc.size(), kN + 1u);
  EXPECT_EQ(path_scc.nodes.front(), kN);  // the sink first
  EXPECT_EQ(path_scc.nodes.back(), 0u);
  // In the star, the hub and every leaf are separate components.
  EXPECT_EQ(strongly_connected_components(kN + 1, star).size(), kN + 1u);

  // Closing the path into a cycle makes one component in path order.
  std::vector<IndexEdge> cycle = path;
  cycle.emplace_back(kN, 0);
  const Components one = strongly_connected_components(kN + 1, cycle);
  ASSERT_EQ(one.size(), 1u);
  // nodes[1] being 1 shows that the collected order follows the path's own order.
  EXPECT_EQ(one.nodes[1], 1u);

  const auto far = bfs_expansion(names, path, start, unlimited, unlimited, true);
  ASSERT_EQ(far.size(), kN + 1u);
  EXPECT_EQ(far.back().hops, kN);
  // One hop without reverse edges already reaches every leaf of the star from f0.
  EXPECT_EQ(bfs_expansion(names, star, start, 1, unlimited, false).size(), kN + 1u);
  const auto tree = bfs_traversal_edges(names, path, start, unlimited, unlimited, true);
  ASSERT_EQ(tree.size(), kN);
  EXPECT_EQ(tree.back().hops, kN);
  // From leaf f7, hop 1 reaches the hub f0 backward and hop 2 reaches the other kN − 1 leaves
  // forward, giving 1 + (kN − 1) = kN tree edges.
  EXPECT_EQ(bfs_traversal_edges(names, star, {"f7"}, 2, unlimited, true).size(), kN);

  const auto ranks = pagerank(kN + 1, path, 0.85f, 5, 1e-6f);
  // After five rounds the sink of the path ranks above its source.
  EXPECT_GT(ranks[kN], ranks[0]);
}

// ----- preconditions -----------------------------------------------------------------------------

TEST(Preconditions, BadIndexTablesAreNativeFailures) {
  // Target index 2 is out of range for a two-node table, whose indices are 0 and 1.
  const std::vector<IndexEdge> outside = {{0, 2}};
  EXPECT_THROW(pagerank(2, outside, 0.85f, 1, 0), std::runtime_error);
  // With zero nodes, any edge index is out of range. The next call asks for one node more than
  // kMaxGraphSize.
  EXPECT_THROW(strongly_connected_components(0, {{0, 0}}), std::runtime_error);
  EXPECT_THROW(strongly_connected_components(std::size_t{kMaxGraphSize} + 1, {{0, 0}}),
               std::runtime_error);
  const std::vector<std::string_view> names = {"a", "b"};
  EXPECT_THROW(bfs_expansion(names, outside, {"a"}, 1, 1, true), std::runtime_error);
  EXPECT_THROW(bfs_traversal_edges(names, outside, {"a"}, 1, 1, true), std::runtime_error);
}

}  // namespace
}  // namespace vantrel
