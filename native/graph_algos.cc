// Graph algorithms (see graph_algos.h). Every graph is built per call from index pairs into flat
// arrays (compressed adjacency); every traversal uses an explicit stack or queue, never recursion,
// so a path of millions of nodes is as safe as a star.
#include "graph_algos.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vantrel {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

void check_graph(std::size_t node_count, const std::vector<IndexEdge>& edges) {
  if (node_count > kMaxGraphSize || edges.size() > kMaxGraphSize) {
    throw std::runtime_error("graph too large: more than " + std::to_string(kMaxGraphSize) +
                             " nodes or edges");
  }
  if (!edges.empty() && node_count == 0) throw std::runtime_error("edges but no nodes");
  const auto limit = static_cast<std::uint64_t>(node_count);
  for (const IndexEdge& e : edges) {
    if (e.first >= limit || e.second >= limit) {
      throw std::runtime_error("edge refers to a node outside the node table");
    }
  }
}

// Compressed adjacency: the list of node v is items[offsets[v] .. offsets[v + 1]).
struct Adjacency {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> items;

  const std::uint32_t* begin(std::uint32_t v) const { return items.data() + offsets[v]; }
  const std::uint32_t* end(std::uint32_t v) const { return items.data() + offsets[v + 1]; }
};

// Builds, by counting sort, for every node the list of the far ends of the edges keyed at it:
// keyed by source it lists targets (out-lists), keyed by target it lists sources (in-lists).
// Lists keep edge input order, or the reverse of it when `newest_first` (the order of linked
// lists that push each new edge at the head).
Adjacency build_adjacency(std::size_t node_count, const std::vector<IndexEdge>& edges,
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

// ---------------------------------------------------------------------------------------------
// PageRank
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
// by source index. Done literally that costs N additions per dangling node per round. We keep
// the order but not the memory traffic:
//   * every node receives the same dangling shares d[0..K) in the same order, so until its first
//     in-edge a node's value is the common prefix value prefix[r] = base + d[0] + ... + d[r-1]
//     (one scalar chain per round), and a node without in-edges ends at prefix[K];
//   * the other nodes are sorted by their first in-edge source and processed in tiles of kTile
//     lanes held in a small local array: the tile starts at the prefix value of its earliest
//     event, then replays its in-edge events in source order, adding the run of dangling shares
//     that falls between consecutive events to all lanes at once (independent per-lane adds,
//     which the compiler vectorises without changing any lane's result).
//   * nodes with the same list of in-edge sources get the same additions, so one of them is
//     computed and its value copied to the others.
// Work per round: N + E plus, per tile, the dangling nodes after its first in-edge source. That
// is still quadratic in the worst case (many dangling nodes and many distinct in-lists), the
// price of the defined addition order.

constexpr std::size_t kTile = 64;

// One in-edge addition of a tile: lane += share[source], after `rank` dangling shares.
struct TileEvent {
  std::uint32_t source;
  std::uint32_t rank;  // dangling nodes with an index below source
  std::uint32_t lane;
};

// Adds d[from], d[from + 1], ..., d[to - 1] in this order to every lane. The lanes are held in
// eight vector registers, eight independent chains of additions, enough to keep the adder busy
// despite its latency; with AVX2 (chosen at load time where the processor has it) a register
// holds 8 lanes instead of 4. Every lane gets the same single-precision additions in the same
// order either way (no fused or reordered operations), so the result does not depend on it.
using Lanes8 = float __attribute__((vector_size(32)));
static_assert(kTile == 8 * 8, "a tile is eight registers of eight lanes");

// The clones are chosen by a resolver that runs while the program is being loaded, before a
// ThreadSanitizer runtime is ready; instrumented, that resolver crashes the load. Such builds
// keep the default clone only.
#if defined(__SANITIZE_THREAD__)
#define VANTREL_AVX2_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTREL_AVX2_CLONES
#endif
#endif
#ifndef VANTREL_AVX2_CLONES
#define VANTREL_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

VANTREL_AVX2_CLONES void add_dangling_run(float* acc, const float* d, std::size_t from,
                                          std::size_t to) {
  Lanes8 r0, r1, r2, r3, r4, r5, r6, r7;
  std::memcpy(&r0, acc + 0, sizeof r0);
  std::memcpy(&r1, acc + 8, sizeof r1);
  std::memcpy(&r2, acc + 16, sizeof r2);
  std::memcpy(&r3, acc + 24, sizeof r3);
  std::memcpy(&r4, acc + 32, sizeof r4);
  std::memcpy(&r5, acc + 40, sizeof r5);
  std::memcpy(&r6, acc + 48, sizeof r6);
  std::memcpy(&r7, acc + 56, sizeof r7);
  for (std::size_t k = from; k < to; ++k) {
    const float x = d[k];
    const Lanes8 dk = {x, x, x, x, x, x, x, x};
    r0 += dk;
    r1 += dk;
    r2 += dk;
    r3 += dk;
    r4 += dk;
    r5 += dk;
    r6 += dk;
    r7 += dk;
  }
  std::memcpy(acc + 0, &r0, sizeof r0);
  std::memcpy(acc + 8, &r1, sizeof r1);
  std::memcpy(acc + 16, &r2, sizeof r2);
  std::memcpy(acc + 24, &r3, sizeof r3);
  std::memcpy(acc + 32, &r4, sizeof r4);
  std::memcpy(acc + 40, &r5, sizeof r5);
  std::memcpy(acc + 48, &r6, sizeof r6);
  std::memcpy(acc + 56, &r7, sizeof r7);
}

// The structure of a PageRank round that does not change between rounds.
struct PageRankPlan {
  std::vector<std::uint32_t> out_degree;
  std::vector<std::uint32_t> dangling;          // dangling node indices, ascending
  std::vector<std::uint32_t> without_in_edges;  // nodes no edge points to
  std::vector<std::uint32_t> tile_nodes;        // computed nodes in tile order (kNone pads)
  std::vector<std::size_t> tile_offsets;        // tile t's events: events[tile_offsets[t] ..)
  std::vector<TileEvent> events;
  std::vector<IndexEdge> copies;                // (node, computed node with the same in-list)
};

// Nodes whose in-edge sources are the same list (with repeats) receive the same additions in the
// same order and so end with the same value: only one of each such group is computed. This
// turns a star's million leaves into one computation.
std::vector<std::uint32_t> find_representatives(const Adjacency& in) {
  const std::size_t n = in.offsets.size() - 1;
  std::vector<std::uint32_t> rep(n);
  std::unordered_map<std::uint64_t, std::uint32_t> by_hash;
  for (std::uint32_t j = 0; j < n; ++j) {
    rep[j] = j;
    if (in.begin(j) == in.end(j)) continue;
    std::uint64_t h = 0x9e3779b97f4a7c15u;
    for (const std::uint32_t* s = in.begin(j); s != in.end(j); ++s) {
      h = (h ^ *s) * 0x100000001b3u;
      h ^= h >> 29;
    }
    auto [it, added] = by_hash.try_emplace(h, j);
    if (added) continue;
    const std::uint32_t r = it->second;
    // Equal hashes of different lists just leave the node to be computed on its own.
    if (std::equal(in.begin(j), in.end(j), in.begin(r), in.end(r))) rep[j] = r;
  }
  return rep;
}

PageRankPlan plan_pagerank(std::size_t n, const std::vector<IndexEdge>& edges) {
  PageRankPlan plan;
  plan.out_degree.assign(n, 0);
  for (const IndexEdge& e : edges) ++plan.out_degree[e.first];
  std::vector<std::uint32_t> rank(n);
  for (std::size_t i = 0; i < n; ++i) {
    rank[i] = static_cast<std::uint32_t>(plan.dangling.size());
    if (plan.out_degree[i] == 0) plan.dangling.push_back(static_cast<std::uint32_t>(i));
  }
  // In-lists with sources ascending: out-lists walked by ascending source, counting-sorted by
  // target. The order within one source's out-list does not matter: its additions are equal.
  const Adjacency out = build_adjacency(n, edges, /*by_source=*/true, /*newest_first=*/false);
  Adjacency in;
  in.offsets.assign(n + 1, 0);
  for (const IndexEdge& e : edges) ++in.offsets[e.second + 1];
  for (std::size_t v = 0; v < n; ++v) in.offsets[v + 1] += in.offsets[v];
  in.items.resize(edges.size());
  {
    std::vector<std::uint32_t> fill(in.offsets.begin(), in.offsets.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (const std::uint32_t* j = out.begin(i); j != out.end(i); ++j) in.items[fill[*j]++] = i;
    }
  }
  const std::vector<std::uint32_t> rep = find_representatives(in);

  // Computed nodes ordered by first in-edge source (counting sort), so a tile's lanes share a
  // late start; `slot` maps a computed node to its place in that order.
  std::vector<std::uint32_t> bucket(n + 1, 0);
  std::size_t computed = 0;
  for (std::uint32_t j = 0; j < n; ++j) {
    if (in.begin(j) == in.end(j)) {
      plan.without_in_edges.push_back(j);
    } else if (rep[j] != j) {
      plan.copies.emplace_back(j, rep[j]);
    } else {
      ++bucket[*in.begin(j) + 1];
      ++computed;
    }
  }
  for (std::size_t i = 0; i < n; ++i) bucket[i + 1] += bucket[i];
  const std::size_t tiles = (computed + kTile - 1) / kTile;
  plan.tile_nodes.assign(tiles * kTile, kNone);
  std::vector<std::uint32_t> slot(n, kNone);
  for (std::uint32_t j = 0; j < n; ++j) {
    if (in.begin(j) == in.end(j) || rep[j] != j) continue;
    const std::uint32_t s = bucket[*in.begin(j)]++;
    slot[j] = s;
    plan.tile_nodes[s] = j;
  }

  // Events bucketed by tile, each tile's in source order (sources are walked ascending).
  plan.tile_offsets.assign(tiles + 1, 0);
  for (const IndexEdge& e : edges) {
    if (slot[e.second] != kNone) ++plan.tile_offsets[slot[e.second] / kTile + 1];
  }
  for (std::size_t t = 0; t < tiles; ++t) plan.tile_offsets[t + 1] += plan.tile_offsets[t];
  plan.events.resize(plan.tile_offsets[tiles]);
  std::vector<std::size_t> fill(plan.tile_offsets.begin(), plan.tile_offsets.end() - 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const std::uint32_t* j = out.begin(i); j != out.end(i); ++j) {
      const std::uint32_t s = slot[*j];
      if (s == kNone) continue;
      plan.events[fill[s / kTile]++] = {i, rank[i], static_cast<std::uint32_t>(s % kTile)};
    }
  }
  return plan;
}

}  // namespace

InternedGraph intern_edges(
    const std::vector<std::pair<std::string_view, std::string_view>>& edges) {
  if (edges.size() > kMaxGraphSize) throw std::runtime_error("graph too large: too many edges");
  InternedGraph out;
  out.edges.reserve(edges.size());
  std::unordered_map<std::string_view, std::uint32_t> index;
  auto intern = [&](std::string_view name) {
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
    const std::uint32_t s = intern(source);
    out.edges.emplace_back(s, intern(target));
  }
  return out;
}

std::vector<float> pagerank(std::size_t node_count, const std::vector<IndexEdge>& edges,
                            float damping, std::uint64_t max_iterations, float tolerance) {
  check_graph(node_count, edges);
  if (edges.empty()) return {};
  const std::size_t n = node_count;
  const PageRankPlan plan = plan_pagerank(n, edges);
  const std::size_t k_total = plan.dangling.size();
  const std::size_t tiles = plan.tile_offsets.size() - 1;

  const float n_f = static_cast<float>(n);
  std::vector<float> scores(n, 1.0f / n_f);
  std::vector<float> next(n);
  std::vector<float> share(n);
  std::vector<float> d(k_total);
  std::vector<float> prefix(k_total + 1);
  const float base = (1.0f - damping) / n_f;
  alignas(64) float acc[kTile];

  for (std::uint64_t round = 0; round < max_iterations; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      const float s = scores[i] * damping;
      const std::uint32_t degree = plan.out_degree[i];
      share[i] = degree == 0 ? s / n_f : s / static_cast<float>(degree);
    }
    prefix[0] = base;
    for (std::size_t k = 0; k < k_total; ++k) {
      d[k] = share[plan.dangling[k]];
      prefix[k + 1] = prefix[k] + d[k];
    }
    for (std::uint32_t j : plan.without_in_edges) next[j] = prefix[k_total];

    for (std::size_t t = 0; t < tiles; ++t) {
      const TileEvent* ev = plan.events.data() + plan.tile_offsets[t];
      const TileEvent* ev_end = plan.events.data() + plan.tile_offsets[t + 1];
      std::size_t k = ev->rank;  // every tile has an event: its nodes all have in-edges
      std::fill(acc, acc + kTile, prefix[k]);
      for (; ev != ev_end; ++ev) {
        if (ev->rank != k) {
          add_dangling_run(acc, d.data(), k, ev->rank);
          k = ev->rank;
        }
        acc[ev->lane] += share[ev->source];
      }
      add_dangling_run(acc, d.data(), k, k_total);
      const std::uint32_t* nodes = plan.tile_nodes.data() + t * kTile;
      for (std::size_t lane = 0; lane < kTile; ++lane) {
        if (nodes[lane] != kNone) next[nodes[lane]] = acc[lane];
      }
    }
    for (const IndexEdge& c : plan.copies) next[c.first] = next[c.second];

    float diff = 0.0f;
    for (std::size_t i = 0; i < n; ++i) diff += std::fabs(next[i] - scores[i]);
    scores.swap(next);
    // False for a NaN difference, so such a run goes on to the cap.
    if (diff < tolerance) break;
  }
  return scores;
}

// ---------------------------------------------------------------------------------------------
// Strongly connected components: Kosaraju with two iterative depth-first passes. Adjacency lists
// are newest edge first, the order of linked edge lists that push each edge at the head; the
// output orders (components, and preorder inside each) follow from that order.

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

// ---------------------------------------------------------------------------------------------
// Breadth-first searches. Forward lists hold targets and reverse lists sources, both in edge
// input order with repeats; a node without edges in a direction has an empty list.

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
  const Adjacency forward = build_adjacency(n, edges, /*by_source=*/true, false);
  const Adjacency reverse =
      bidirectional ? build_adjacency(n, edges, /*by_source=*/false, false) : Adjacency{};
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
  const Adjacency forward = build_adjacency(n, edges, /*by_source=*/true, false);
  const Adjacency reverse =
      bidirectional ? build_adjacency(n, edges, /*by_source=*/false, false) : Adjacency{};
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
