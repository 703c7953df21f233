// Unit tests of PageRank: fixed cases, and seeded random graphs checked bit for bit against the
// literal loop on names, by every way a round can be computed.
#include "graph/graph_algos.h"
#include "graph/graph_pagerank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph_test_graphs.h"

namespace vantrel {
namespace {

using namespace graph_test;

// ----- the literal version -----------------------------------------------------------------------

std::unordered_map<std::string, float> literal_pagerank(const Edges& edges, float damping,
                                                        std::uint64_t max_iterations,
                                                        float tolerance) {
  std::unordered_map<std::string, float> out;
  if (edges.empty()) return out;
  NodeTable t = table_of(edges);
  const std::size_t n = t.names.size();
  std::vector<std::vector<std::uint32_t>> targets(n);
  for (const auto& [s, d] : edges) targets[t.index[s]].push_back(t.index[d]);
  const float n_f = static_cast<float>(n);
  std::vector<float> scores(n, 1.0f / n_f), next(n);
  const float base = (1.0f - damping) / n_f;
  for (std::uint64_t it = 0; it < max_iterations; ++it) {
    std::fill(next.begin(), next.end(), base);
    for (std::size_t i = 0; i < n; ++i) {
      float share = scores[i] * damping;
      if (targets[i].empty()) {
        share = share / n_f;
        for (std::size_t j = 0; j < n; ++j) next[j] += share;
      } else {
        share = share / static_cast<float>(targets[i].size());
        for (std::uint32_t j : targets[i]) next[j] += share;
      }
    }
    float diff = 0.0f;
    for (std::size_t i = 0; i < n; ++i) diff += std::fabs(next[i] - scores[i]);
    scores = next;
    if (diff < tolerance) break;
  }
  for (std::size_t i = 0; i < n; ++i) out[t.names[i]] = scores[i];
  return out;
}

std::unordered_map<std::string, float> run_pagerank(const Graph& g, float damping = 0.85f,
                                                    std::uint64_t iters = 100,
                                                    float tolerance = 1e-6f) {
  const auto scores =
      pagerank(g.interned.names.size(), g.interned.edges, damping, iters, tolerance);
  std::unordered_map<std::string, float> out;
  for (std::size_t i = 0; i < scores.size(); ++i) out[g.name(i)] = scores[i];
  return out;
}

// ----- PageRank ----------------------------------------------------------------------------------

TEST(PageRank, SmallCases) {
  const float kBase2 = (1.0f - 0.85f) / 2.0f, kHalf = 0.5f * 0.85f;
  struct Case {
    Edges edges;
    std::uint64_t iters;
    float tolerance;
    std::unordered_map<std::string, float> expected;
  };
  const Case cases[] = {
      {{}, 100, 1e-6f, {}},
      {{{"a", "a"}}, 100, 1e-6f, {{"a", 1.0f}}},
      {{{"a", "b"}, {"b", "a"}}, 100, 1e-6f, {{"a", 0.5f}, {"b", 0.5f}}},
      {{{"a", "b"}}, 0, 1e-6f, {{"a", 0.5f}, {"b", 0.5f}}},
      // b gets a's whole share; dangling b spreads its own over a and b.
      {{{"a", "b"}}, 1, 1e-6f, {{"a", kBase2 + kHalf / 2.0f}, {"b", kBase2 + kHalf + kHalf / 2.0f}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_pagerank(Graph(c.edges), 0.85f, c.iters, c.tolerance), c.expected)
        << c.edges.size() << " edges, " << c.iters << " rounds";
  }
}

TEST(PageRank, ParallelEdgesPassTheShareTwice) {
  const auto r = run_pagerank(Graph({{"a", "b"}, {"a", "b"}, {"a", "c"}}), 0.85f, 1);
  const float n = 3.0f, base = (1.0f - 0.85f) / n, own = 1.0f / n * 0.85f / 3.0f;
  const float dangling = 1.0f / n * 0.85f / n;
  EXPECT_EQ(bits(r.at("b")), bits(((base + own) + own) + dangling + dangling));
  EXPECT_EQ(bits(r.at("c")), bits((base + own) + dangling + dangling));
}

TEST(PageRank, ConvergesOrRunsToTheCap) {
  const auto converged = run_pagerank(Graph(Edges{{"a", "b"}}));
  EXPECT_NEAR(converged.at("a"), 0.3509f, 1e-4);
  EXPECT_NEAR(converged.at("b"), 0.6491f, 1e-4);
  // A tolerance of 0 never stops early: the result is exactly that of 100 rounds.
  const Edges edges = {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "d"}};
  EXPECT_EQ(run_pagerank(Graph(edges), 0.85f, 100, 0.0f), literal_pagerank(edges, 0.85f, 100, 0));
  EXPECT_NE(run_pagerank(Graph(edges), 0.85f, 100, 0.0f), run_pagerank(Graph(edges), 0.85f, 7, 0));
  // A NaN change never compares below the tolerance.
  const auto nan = run_pagerank(Graph(edges), std::nanf(""), 3, 1.0f);
  for (const auto& [name, score] : nan) EXPECT_TRUE(std::isnan(score)) << name;
}

TEST(PageRank, BitForBitTheLiteralLoopOnRandomGraphs) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t nodes = 1 + rng() % (trial < 20 ? 12 : 400);
    const Edges edges = random_edges(rng, nodes, 1 + rng() % (3 * nodes), trial % 4 * 0.2);
    const float damping = trial % 5 == 0 ? 1.25f : 0.85f;  // out of range is used as given
    const auto expected = literal_pagerank(edges, damping, 60, trial % 3 == 0 ? 0.0f : 1e-6f);
    const auto got = run_pagerank(Graph(edges), damping, 60, trial % 3 == 0 ? 0.0f : 1e-6f);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [name, score] : expected) {
      ASSERT_EQ(bits(got.at(name)), bits(score)) << "trial " << trial << " node '" << name << "'";
    }
  }
}

// Each way pagerank can compute a round, with the exact method's tables unlimited or too
// small for even one table (so that it falls back to tiles after building nothing).
struct Way {
  const char* name;
  graph::internal::PageRankMethod method;
  std::size_t table_bytes;
};
const Way kWays[] = {
    {"chosen", graph::internal::PageRankMethod::kChosen, std::size_t{1} << 40},
    {"exact", graph::internal::PageRankMethod::kExact, std::size_t{1} << 40},
    {"tiles", graph::internal::PageRankMethod::kTiles, 0},
    {"exact over budget", graph::internal::PageRankMethod::kExact, 1},
};

std::unordered_map<std::string, float> run_pagerank_by(const Graph& g, const Way& way,
                                                       float damping, std::uint64_t iters,
                                                       float tolerance) {
  const auto scores = graph::internal::pagerank_by(g.interned.names.size(), g.interned.edges,
                                                   damping, iters, tolerance, way.method,
                                                   way.table_bytes);
  std::unordered_map<std::string, float> out;
  for (std::size_t i = 0; i < scores.size(); ++i) out[g.name(i)] = scores[i];
  return out;
}

TEST(PageRank, BitForBitWithManyDanglingNodesAndAnyDamping) {
  // Dangling nodes are what the exact run arithmetic is for; dampings outside [0, 1] and NaN
  // take tiles; node counts that are powers of two make the first round's shares exact powers
  // of two, which are ties in some binade.
  std::mt19937 rng(2024);
  const float dampings[] = {0.0f,  0.5f, 0.85f, 1.0f, 0.999f, 1.5f, -0.3f,
                            std::nanf(""), 0.25f};
  int trial = 0;
  for (std::size_t nodes : {2u, 3u, 64u, 100u, 256u, 700u, 1024u}) {
    for (float damping : dampings) {
      const double leaf_share = (trial % 4 + 1) * 0.22;  // up to 88% of the nodes dangling
      const Edges edges = random_edges(rng, nodes, nodes + rng() % (2 * nodes), leaf_share);
      const std::uint64_t rounds = nodes > 300 ? 12 : 40;
      const auto expected = literal_pagerank(edges, damping, rounds, 0.0f);
      const Graph graph(edges);
      for (const Way& way : kWays) {
        const auto got = run_pagerank_by(graph, way, damping, rounds, 0.0f);
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& [name, score] : expected) {
          ASSERT_EQ(bits(got.at(name)), bits(score))
              << way.name << ", trial " << trial << ", " << nodes << " nodes, damping "
              << damping << ", node '" << name << "'";
        }
      }
      ++trial;
    }
  }
}

TEST(PageRank, BitForBitOnAStarOfDanglingLeaves) {
  // Every leaf is dangling: the hub's share and the leaves' equal shares, all runs as long as
  // the graph; 4096 nodes make the shares of the first round powers of two.
  for (int leaves : {4095, 3000}) {
    Edges star;
    for (int i = 0; i < leaves; ++i) star.emplace_back("hub", "f" + std::to_string(i));
    star.emplace_back("f0", "hub");
    const Graph graph(star);
    for (float damping : {0.85f, 0.5f, 1.0f}) {
      const auto expected = literal_pagerank(star, damping, 6, 0.0f);
      for (const Way& way : kWays) {
        const auto got = run_pagerank_by(graph, way, damping, 6, 0.0f);
        for (const auto& [name, score] : expected) {
          ASSERT_EQ(bits(got.at(name)), bits(score))
              << way.name << ", " << leaves << " leaves, damping " << damping << ", node '"
              << name << "'";
        }
      }
    }
  }
}

TEST(PageRank, BitForBitOnAGraphLargeEnoughForTheWorkerPool) {
  // Enough edges for the exact method to split its rounds over threads and its targets over
  // blocks; tiles, checked against the literal loop above, are the reference here.
  std::mt19937 rng(77);
  const Edges edges = random_edges(rng, 30000, 150000, 0.45);
  const Graph graph(edges);
  for (float damping : {0.85f, 1.0f}) {
    const auto expected = run_pagerank_by(graph, kWays[2], damping, 6, 0.0f);
    for (const Way& way : {kWays[0], kWays[1], kWays[3]}) {
      const auto got = run_pagerank_by(graph, way, damping, 6, 0.0f);
      ASSERT_EQ(got.size(), expected.size());
      for (const auto& [name, score] : expected) {
        ASSERT_EQ(bits(got.at(name)), bits(score))
            << way.name << ", damping " << damping << ", node '" << name << "'";
      }
    }
  }
}

TEST(PageRank, NodesWithTheSameInEdgesAreEqualAndSumToOne) {
  // Star with a million leaves: every leaf receives the same additions.
  Edges star;
  for (int i = 0; i < 1000000; ++i) star.emplace_back("hub", "f" + std::to_string(i));
  Graph g(star);
  const auto scores = pagerank(g.interned.names.size(), g.interned.edges, 0.85f, 100, 1e-6f);
  ASSERT_EQ(scores.size(), 1000001u);
  double sum = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) ASSERT_EQ(bits(scores[i]), bits(scores[1]));
  for (float s : scores) sum += s;
  EXPECT_NEAR(sum, 1.0, 1e-3);
}

}  // namespace
}  // namespace vantrel
