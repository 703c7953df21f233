// Graphs for the graph tests: edge lists by name, interned as the algorithms take them, the
// node table of the literal versions, and seeded random graphs shaped like import graphs.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/graph_algos.h"

namespace vantrel::graph_test {

using Edges = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// Keeps the strings the interned views point into.
struct Graph {
  explicit Graph(Edges e) : edges(std::move(e)) {
    std::vector<std::pair<std::string_view, std::string_view>> views;
    for (const auto& [s, t] : edges) views.emplace_back(s, t);
    interned = intern_edges(views);
  }
  Edges edges;
  InternedGraph interned;
  std::string name(std::size_t i) const { return std::string(interned.names[i]); }
};

inline std::vector<std::string_view> views_of(const Names& names) {
  return {names.begin(), names.end()};
}

inline std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

struct NodeTable {
  Names names;
  std::unordered_map<std::string, std::uint32_t> index;
  std::uint32_t add(const std::string& name) {
    auto [it, added] = index.try_emplace(name, static_cast<std::uint32_t>(names.size()));
    if (added) names.push_back(name);
    return it->second;
  }
};

inline NodeTable table_of(const Edges& edges) {
  NodeTable t;
  for (const auto& [s, d] : edges) {
    t.add(s);
    t.add(d);
  }
  return t;
}

inline Edges random_edges(std::mt19937& rng, std::size_t nodes, std::size_t edges, double leaf_share) {
  // Names "n0".."nK" plus the empty name; a share of nodes never appears as a source, so that
  // dangling nodes are spread over the index range as in import graphs.
  std::uniform_int_distribution<std::size_t> pick(0, nodes - 1);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<bool> leaf(nodes);
  for (std::size_t i = 1; i < nodes; ++i) leaf[i] = unit(rng) < leaf_share;
  auto name = [](std::size_t i) { return i == 0 ? std::string() : "n" + std::to_string(i); };
  Edges out;
  while (out.size() < edges) {
    std::size_t s = pick(rng);
    if (leaf[s]) continue;
    const std::size_t t = unit(rng) < 0.05 ? s : pick(rng);  // some self-loops
    out.emplace_back(name(s), name(t));
    if (unit(rng) < 0.05) out.emplace_back(name(s), name(t));  // some parallel edges
  }
  return out;
}

}  // namespace vantrel::graph_test
