// PageRank (see graph_algos.h): the defined computation, the choice between the two ways of
// computing its rounds, and the loop of rounds.
//
// The defined computation, per round, all in single precision, each operation rounded alone:
//   next[j] = base                                 with base = (1 - damping) / n_f, n_f = float(N)
//   for i = 0 .. N-1:
//     share = scores[i] * damping
//     dangling i:  share = share / n_f;               next[j] += share for every j = 0 .. N-1
//     otherwise:   share = share / float(out_degree); next[j] += share for each out-edge i -> j
//   diff = sum over i in index order of |next[i] - scores[i]|; scores = next; stop if diff < tol.
// Float addition is not associative, so the exact result fixes, for every node j, the order of
// the additions it receives: base, then the dangling shares and its in-edge shares interleaved
// by source index. With d[0..K) the dangling shares in index order and rank(i) the number of
// dangling nodes below i, node j with in-edge sources s1 <= s2 <= ... (repeats for parallel
// edges) receives
//   base, d[0 .. rank(s1)), share(s1), d[rank(s1) .. rank(s2)), share(s2), ..., d[.. K).
// Every node receives the same leading run, so its value before its first in-edge is the common
// prefix value prefix[r] = base + d[0] + ... + d[r-1] (one scalar chain per round), and a node
// without in-edges ends at prefix[K]. Done literally, the later runs cost K additions per node
// and round: quadratic for graphs with many dangling nodes. Two methods avoid that:
//
// * Exact runs (graph_pagerank_exact.cc, with the arithmetic in graph_pagerank_runs.cc): a whole
//   run of dangling shares is added to one value in time independent of its length, with
//   integer arithmetic on the float's bits that gives exactly the rounded result of the
//   additions one by one. It needs every addition to be of a value >= 0 to a value >= 0, so it
//   is used in a round only when base and every share of that round are >= 0 (not NaN): always
//   for a damping in [0, 1]. Past a memory budget for its tables, the rounds go by tiles.
// * Tiles (graph_pagerank_tiles.cc): nodes are computed 64 side by side, each run of dangling
//   shares added to all of them at once. This costs K / 64 vector steps per node and round, so
//   it is the quicker way only for graphs with few dangling nodes per in-edge (small graphs,
//   mostly); it is also the way for the rounds the exact method cannot take.
#include "graph/graph_pagerank.h"

#include <cmath>
#include <optional>

#include "graph/graph_algos.h"
#include "graph/graph_build.h"
#include "graph/graph_pagerank_exact.h"
#include "graph/graph_pagerank_tiles.h"
#include "util/worker_pool.h"

namespace vantrel {
namespace {

// The memory the exact method's tables may take in all, beyond which rounds go by tiles: about
// as much as the plan takes per node and edge, and a floor for small graphs with long tables.
constexpr std::size_t kTableBytesPerItem = 64;
constexpr std::size_t kTableBytesFloor = std::size_t{32} << 20;

}  // namespace

std::vector<float> pagerank(std::size_t node_count, const std::vector<IndexEdge>& edges,
                            float damping, std::uint64_t max_iterations, float tolerance) {
  using graph::internal::PageRankMethod;
  const std::size_t table_bytes =
      kTableBytesFloor + kTableBytesPerItem * (node_count + edges.size());
  return graph::internal::pagerank_by(node_count, edges, damping, max_iterations, tolerance,
                                      PageRankMethod::kChosen, table_bytes);
}

namespace graph::internal {
namespace {

// The degrees of the nodes, and the copies the exact method need not compute.
struct Degrees {
  std::vector<std::uint32_t> out;
  std::vector<std::uint32_t> in;
  std::vector<std::uint32_t> computed_in;  // in-degree, 0 for the copies
  std::vector<IndexEdge> copies;           // see find_single_source_copies
  std::size_t dangling = 0;                // nodes of out-degree 0
  std::size_t targets = 0;                 // nodes with a computed in-degree
};

Degrees count_degrees(std::size_t n, const std::vector<IndexEdge>& edges) {
  Degrees degrees;
  degrees.out.assign(n, 0);
  degrees.in.assign(n, 0);
  for (const IndexEdge& e : edges) {
    ++degrees.out[e.first];
    ++degrees.in[e.second];
  }
  degrees.computed_in = degrees.in;
  degrees.copies = find_single_source_copies(edges, degrees.in, degrees.computed_in);
  for (std::size_t i = 0; i < n; ++i) {
    degrees.dangling += degrees.out[i] == 0;
    degrees.targets += degrees.computed_in[i] != 0;
  }
  return degrees;
}

// The cheaper way for this graph, by a rough cost per round in nanoseconds, measured here:
// tiles take ~2 per in-edge and ~5.5 per vector step, of which a tile of 64 targets has
// about 0.8 K (the runs after its earliest in-edge); the exact method ~5 per in-edge, ~10
// per computed target and ~40 per dangling node (its tables). So tiles win when there are
// few dangling nodes per in-edge, as in small graphs, or few targets, as in a star.
PageRankMethod cheaper_method(std::size_t edges, std::size_t targets, std::size_t dangling) {
  const double m = static_cast<double>(edges);
  const double t = static_cast<double>(targets);
  const double k = static_cast<double>(dangling);
  const double by_tiles = 2.0 * m + 5.5 * t * k / 80.0;
  const double exactly = 5.0 * m + 10.0 * t + 40.0 * k;
  return by_tiles < exactly ? PageRankMethod::kTiles : PageRankMethod::kExact;
}

// One round's addends, from the scores: share[i] = scores[i] * damping / divisor[i], the
// dangling shares d[k] = share[dangling[k]] and their chain prefix[0] = base, prefix[k + 1] =
// prefix[k] + d[k]. Returns whether the exact method can take them: base and every share >= 0
// (NaN fails the test).
bool round_addends(const std::vector<float>& scores, float damping,
                   const std::vector<float>& divisor, float base,
                   const std::vector<std::uint32_t>& dangling, std::vector<float>& share,
                   std::vector<float>& d, std::vector<float>& prefix) {
  const std::size_t n = scores.size();
  unsigned negative = !(base >= 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    share[i] = scores[i] * damping / divisor[i];
    negative |= !(share[i] >= 0.0f);
  }
  prefix[0] = base;
  for (std::size_t k = 0; k < dangling.size(); ++k) {
    d[k] = share[dangling[k]];
    prefix[k + 1] = prefix[k] + d[k];
  }
  return !negative;
}

}  // namespace

std::vector<float> pagerank_by(std::size_t node_count, const std::vector<IndexEdge>& edges,
                               float damping, std::uint64_t max_iterations, float tolerance,
                               PageRankMethod method, std::size_t table_bytes) {
  check_graph(node_count, edges);
  if (edges.empty()) return {};
  const std::size_t n = node_count;
  Degrees degrees = count_degrees(n, edges);
  const std::size_t k_total = degrees.dangling;
  if (method == PageRankMethod::kChosen) {
    method = cheaper_method(edges.size(), degrees.targets, k_total);
  }
  std::optional<ExactPlan> plan;
  std::optional<TilePlan> tiles;  // planned by the first round that needs it
  if (method == PageRankMethod::kExact) {
    plan = plan_exact(n, edges, WorkerPool::instance().size(), std::move(degrees.out),
                      degrees.in, degrees.computed_in, std::move(degrees.copies));
  } else {
    tiles = plan_tiles(n, edges);
  }
  degrees = {};
  std::optional<ExactRounds> exact;
  if (plan) exact.emplace(*plan, table_bytes);
  const std::vector<std::uint32_t>& out_degree = plan ? plan->out_degree : tiles->out_degree;
  const std::vector<std::uint32_t>& dangling = plan ? plan->dangling : tiles->dangling;

  const float n_f = static_cast<float>(n);
  std::vector<float> scores(n, 1.0f / n_f);
  std::vector<float> next(n);
  std::vector<float> share(n);
  std::vector<float> d(k_total);
  std::vector<float> prefix(k_total + 1);
  const float base = (1.0f - damping) / n_f;
  // What each node's damped score is divided by: its out-degree, or n_f for a dangling node.
  // (Chosen beforehand, the division loop has no branch and is done several lanes at a time.)
  std::vector<float> divisor(n);
  for (std::size_t i = 0; i < n; ++i) {
    divisor[i] = out_degree[i] == 0 ? n_f : static_cast<float>(out_degree[i]);
  }

  for (std::uint64_t round = 0; round < max_iterations; ++round) {
    const bool all_addends_non_negative =
        round_addends(scores, damping, divisor, base, dangling, share, d, prefix);
    bool done = false;
    if (exact && all_addends_non_negative) {
      done = exact->round(share.data(), d.data(), prefix.data(), k_total, next.data());
      // Values spread over too many binades for the tables' memory: tiles from here on.
      if (!done) exact.reset();
    }
    if (!done) {
      if (!tiles) tiles = plan_tiles(n, edges);
      tile_round(*tiles, share.data(), d.data(), prefix.data(), k_total, next.data());
    }

    float diff = 0.0f;
    for (std::size_t i = 0; i < n; ++i) diff += std::fabs(next[i] - scores[i]);
    scores.swap(next);
    // False for a NaN difference, so such a run goes on to the cap.
    if (diff < tolerance) break;
  }
  return scores;
}

}  // namespace graph::internal
}  // namespace vantrel
