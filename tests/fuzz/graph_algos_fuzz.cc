// The four graph algorithms over an edge list cut from the input: lines "source target" (split at
// the first blank), the last line naming the start nodes; the selector sets the limits, the
// direction and PageRank's damping (NaN and infinities included). PageRank's ways of computing
// a round are checked against each other.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_common.h"
#include "graph/graph_algos.h"
#include "graph/graph_pagerank.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::Input in;
  if (!vantrel::fuzz::split(data, size, in)) return 0;
  std::string_view rest = in.text;
  std::vector<std::pair<std::string_view, std::string_view>> edges;
  std::vector<std::string_view> starts;
  while (!rest.empty()) {
    std::string_view line = vantrel::fuzz::take_until(rest, '\n');
    if (rest.empty()) {
      while (!line.empty()) starts.push_back(vantrel::fuzz::take_until(line, ' '));
      break;
    }
    std::string_view source = vantrel::fuzz::take_until(line, ' ');
    edges.emplace_back(source, line);
  }
  vantrel::InternedGraph graph = vantrel::intern_edges(edges);
  const std::size_t n = graph.names.size();
  const float dampings[] = {0.85f, 0.0f, 1.0f, NAN, INFINITY, -1.0f, 2.0f, 0.5f};
  const float damping = dampings[in.selector & 7u];
  std::vector<float> ranks = vantrel::pagerank(n, graph.edges, damping, in.selector >> 3, 1e-6f);
  if (ranks.size() != n) __builtin_trap();
  // PageRank's two ways of summing the dangling shares, and the exact one falling back to the
  // other for want of table memory, must agree to the bit.
  using vantrel::graph::internal::PageRankMethod;
  const std::uint64_t rounds = std::min<std::uint64_t>(in.selector >> 3, 64);
  const std::vector<float> by_tiles = vantrel::graph::internal::pagerank_by(
      n, graph.edges, damping, rounds, 0.0f, PageRankMethod::kTiles, 0);
  for (const std::size_t budget : {std::size_t{1} << 30, std::size_t{1} << 14}) {
    const std::vector<float> exact = vantrel::graph::internal::pagerank_by(
        n, graph.edges, damping, rounds, 0.0f, PageRankMethod::kExact, budget);
    if (exact.size() != n ||
        (n > 0 && std::memcmp(exact.data(), by_tiles.data(), n * sizeof(float)) != 0)) {
      __builtin_trap();
    }
  }
  vantrel::Components parts = vantrel::strongly_connected_components(n, graph.edges);
  if (parts.nodes.size() != n) __builtin_trap();
  const std::uint64_t hops = (in.selector >> 3) & 7u;
  const std::uint64_t limit = in.selector >> 6 == 3 ? ~std::uint64_t{0} : in.selector >> 6;
  const bool both = (in.selector & 4u) != 0;
  vantrel::bfs_expansion(graph.names, graph.edges, starts, hops, limit * 5, both);
  vantrel::bfs_traversal_edges(graph.names, graph.edges, starts, hops, limit * 5, both);
  return 0;
}
