// PageRank rounds by the exact method: the sources push their shares to their targets, and each
// target catches up on the dangling shares since its previous in-edge as a whole run
// (graph_pagerank_runs.h). Internal to the graph subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "graph/graph_algos.h"
#include "graph/graph_pagerank_runs.h"

namespace vantrel::graph {

// One in-edge of a block: value[slot] += share[source].
struct PushEvent {
  std::uint32_t slot;
  std::uint32_t source;
};

// Slots [first_slot, last_slot) and their in-edges, by source: events[first_event ..
// last_event) of the plan.
struct Block {
  std::uint32_t first_slot;
  std::uint32_t last_slot;
  std::size_t first_event;
  std::size_t last_event;
};

// The structure of a round by the exact method that does not change between rounds.
struct ExactPlan {
  std::vector<std::uint32_t> out_degree;
  std::vector<std::uint32_t> rank;              // dangling nodes with a smaller index
  std::vector<std::uint32_t> dangling;          // dangling node indices, ascending
  std::vector<std::uint32_t> without_in_edges;  // nodes no edge points to
  std::vector<IndexEdge> copies;  // (node, node computed with the same one in-edge source)
  // The computed nodes with in-edges, numbered by descending in-degree (their slots), so that
  // the most often updated values sit together.
  std::vector<std::uint32_t> node_of_slot;
  std::vector<Block> blocks;
  std::unique_ptr<PushEvent[]> events;  // not zeroed first: every entry is written once
  // The blocks of each thread's part of a round: [part_starts[t], part_starts[t + 1]).
  std::vector<std::size_t> part_starts;
};

// Nodes whose one in-edge comes from the same source receive the same additions: one of them
// is computed, the others are copies of it (often a fifth of the nodes with one in-edge, and a
// star's leaves all but one). Returns the (copy, computed node) pairs and sets the copies'
// entries of `computed_in` (the in-degrees) to 0.
std::vector<IndexEdge> find_single_source_copies(const std::vector<IndexEdge>& edges,
                                                 const std::vector<std::uint32_t>& in_degree,
                                                 std::vector<std::uint32_t>& computed_in);

// Returns the plan of the exact method's rounds over `n` nodes, split into parts for up to
// `threads` threads. `computed_in` is the in-degree of each node, 0 for the copies in `copies`
// (see find_single_source_copies); the plan takes `out_degree` and `copies` over. Sorts on the
// shared worker pool when the graph is large enough to be split. REQUIRES: check_graph(n,
// edges) passed and edges is non-empty.
ExactPlan plan_exact(std::size_t n, const std::vector<IndexEdge>& edges, std::size_t threads,
                     std::vector<std::uint32_t> out_degree,
                     const std::vector<std::uint32_t>& in_degree,
                     const std::vector<std::uint32_t>& computed_in,
                     std::vector<IndexEdge> copies);

// The exact method's rounds over one plan, with the working state of each thread's part kept
// from round to round. Not thread-safe itself: a round shares its parts out on the worker pool.
class ExactRounds {
 public:
  // `plan` must outlive the rounds; the tables of all parts together stay within about
  // `table_bytes`.
  ExactRounds(const ExactPlan& plan, std::size_t table_bytes);
  ExactRounds(const ExactRounds&) = delete;
  ExactRounds& operator=(const ExactRounds&) = delete;

  // Writes next[j] for every node j as tile_round (graph_pagerank_tiles.h) does, bit for bit.
  // REQUIRES: prefix[0] and every share >= 0 (no NaN); `d` and `prefix` stay unchanged during
  // the call. Returns false, with `next` partly written, when the tables would pass their
  // budget: the values spread over too many binades, and the rounds must go another way.
  bool round(const float* share, const float* d, const float* prefix, std::size_t k_total,
             float* next);

 private:
  // The working state of one thread's part of a round.
  struct PartState {
    internal::RunAdder runs;
    std::vector<internal::RunAdder::Held> held;
  };

  void push_block(const Block& block, const float* share, PartState& state, float* next) const;

  const ExactPlan& plan_;
  internal::DanglingShares dangling_;
  std::vector<PartState> parts_;
};

}  // namespace vantrel::graph
