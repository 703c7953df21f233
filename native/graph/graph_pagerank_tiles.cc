// PageRank rounds by tiles (see graph_pagerank_tiles.h). Nodes sorted by first in-edge source are
// processed in tiles of kTile lanes held in a small local array: the tile starts at the prefix
// value of its earliest event, then replays its in-edge events in source order, adding the run
// of dangling shares that falls between consecutive events to all lanes at once (independent
// per-lane adds, which the compiler vectorises without changing any lane's result). Nodes with
// the same list of in-edge sources get the same additions, so one of them is computed and its
// value copied to the others. This costs K / 64 vector steps per node and round (K dangling
// nodes), so it is the quicker way only for graphs with few dangling nodes per in-edge (small
// graphs, mostly). Its plan is built only when needed.
#include "graph/graph_pagerank_tiles.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "graph/graph_build.h"

namespace vantrel::graph {
namespace {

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

}  // namespace

TilePlan plan_tiles(std::size_t n, const std::vector<IndexEdge>& edges) {
  TilePlan plan;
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

void tile_round(const TilePlan& plan, const float* share, const float* d, const float* prefix,
                std::size_t k_total, float* next) {
  alignas(64) float acc[kTile];
  const std::size_t tiles = plan.tile_offsets.size() - 1;
  for (std::uint32_t j : plan.without_in_edges) next[j] = prefix[k_total];
  for (std::size_t t = 0; t < tiles; ++t) {
    const TileEvent* ev = plan.events.data() + plan.tile_offsets[t];
    const TileEvent* ev_end = plan.events.data() + plan.tile_offsets[t + 1];
    std::size_t k = ev->rank;  // every tile has an event: its nodes all have in-edges
    std::fill(acc, acc + kTile, prefix[k]);
    for (; ev != ev_end; ++ev) {
      if (ev->rank != k) {
        add_dangling_run(acc, d, k, ev->rank);
        k = ev->rank;
      }
      acc[ev->lane] += share[ev->source];
    }
    add_dangling_run(acc, d, k, k_total);
    const std::uint32_t* nodes = plan.tile_nodes.data() + t * kTile;
    for (std::size_t lane = 0; lane < kTile; ++lane) {
      if (nodes[lane] != kNone) next[nodes[lane]] = acc[lane];
    }
  }
  for (const IndexEdge& c : plan.copies) next[c.first] = next[c.second];
}

}  // namespace vantrel::graph
