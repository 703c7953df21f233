// PageRank rounds by the exact method (see graph_pagerank_exact.h). A round goes the other way
// round from the definition: the sources, in index order, push their shares to their targets,
// each target first catching up on the dangling shares since its previous in-edge. A target's
// value is held as its exponent field and its bits minus its class's prefix sum at the position
// (dangling rank) where it was last touched; the adder's position follows the sources' ranks, so
// catching up is one addition of the class's prefix sum at the current position, and the tables
// are read near one position at a time. The targets are numbered by descending in-degree and
// split into blocks that keep their values in the second-level cache; every block is a pass over
// its in-edges, sorted by source, and blocks are what the worker pool's threads share out (no
// block writes what another reads, and each thread has its own tables).
#include "graph/graph_pagerank_exact.h"

#include <algorithm>

#include "graph/graph_build.h"
#include "util/worker_pool.h"

namespace vantrel::graph {
namespace {

// A round updates values in random order, one per in-edge; the values are split by target into
// blocks small enough to stay in the second-level cache, and each block is done on its own:
// all sources in index order push their shares to the block's targets only (so every node
// still receives its in-edge shares in source order). Blocks share nothing they write, so
// they are also what the worker pool's threads split among themselves. 16 bytes a value.
constexpr std::size_t kBlockSlots = 16384;
// Below this many edges a round is too short to pay for waking the workers.
constexpr std::size_t kEdgesPerThread = 40000;
// A target costs about as much as this many in-edges: its first and last catch-up usually
// cross a binade. Blocks and threads' parts are cut by edges plus this per target.
constexpr std::size_t kSlotWork = 10;

// Sorts events by source, stably: least significant digit first, in passes of at most 11 bits,
// whose counters and write positions stay in the fastest caches (a plain counting sort over
// all sources would scatter its writes over the whole block). `scratch` has room for count.
void sort_by_source(PushEvent* events, std::size_t count, unsigned source_bits,
                    PushEvent* scratch) {
  if (count < 2) return;
  const unsigned passes = (source_bits + 10) / 11;
  const unsigned digit_bits = (source_bits + passes - 1) / passes;
  const std::uint32_t mask = (std::uint32_t{1} << digit_bits) - 1;
  std::vector<std::size_t> position(std::size_t{mask} + 2);
  PushEvent* from = events;
  PushEvent* to = scratch;
  for (unsigned pass = 0, shift = 0; pass < passes; ++pass, shift += digit_bits) {
    std::fill(position.begin(), position.end(), 0);
    for (std::size_t k = 0; k < count; ++k) ++position[((from[k].source >> shift) & mask) + 1];
    for (std::size_t d = 0; d <= mask; ++d) position[d + 1] += position[d];
    for (std::size_t k = 0; k < count; ++k) to[position[(from[k].source >> shift) & mask]++] = from[k];
    std::swap(from, to);
  }
  if (from != events) std::copy(from, from + count, events);
}

// Sets plan.rank and plan.dangling from plan.out_degree; returns the largest computed in-degree.
std::uint32_t number_dangling(ExactPlan& plan, const std::vector<std::uint32_t>& computed_in) {
  const std::size_t n = computed_in.size();
  plan.rank.resize(n);
  std::uint32_t dangling = 0;
  std::uint32_t max_in = 0;
  for (std::size_t i = 0; i < n; ++i) {
    plan.rank[i] = dangling;
    dangling += plan.out_degree[i] == 0;
    max_in = std::max(max_in, computed_in[i]);
  }
  plan.dangling.reserve(dangling);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (plan.out_degree[i] == 0) plan.dangling.push_back(i);
  }
  return max_in;
}

// Slots by descending in-degree (counting sort, stable): start[max_in - x] is the first slot of
// in-degree x, and start[max_in] the number of nodes of in-degree >= 1.
std::vector<std::uint32_t> slot_starts(const std::vector<std::uint32_t>& computed_in,
                                       std::uint32_t max_in) {
  std::vector<std::uint32_t> start(std::size_t{max_in} + 2, 0);
  for (std::size_t j = 0; j < computed_in.size(); ++j) ++start[max_in - computed_in[j] + 1];
  for (std::size_t x = 0; x <= max_in; ++x) start[x + 1] += start[x];
  return start;
}

// Where the blocks begin, and the work of the blocks before each block (and in all).
struct BlockCuts {
  std::vector<std::uint32_t> starts;     // first slot of each block
  std::vector<std::size_t> work_before;  // one more entry than there are blocks
};

// Blocks of at most kBlockSlots slots and of at most `block_work` work. Walked degree by degree:
// the slots of one in-degree are consecutive.
BlockCuts cut_blocks(const std::vector<std::uint32_t>& start, std::uint32_t max_in,
                     std::size_t block_work) {
  const std::uint32_t slots = start[max_in];
  BlockCuts cuts;
  std::size_t work = 0;
  std::size_t work_in = 0;
  std::uint32_t slot = 0;
  for (std::uint32_t x = max_in; x >= 1 && slot < slots; --x) {
    const std::uint32_t end = start[max_in - x + 1];  // slots of in-degree x: [slot, end)
    const std::size_t slot_work = x + kSlotWork;
    while (slot < end) {
      if (cuts.starts.empty() || slot - cuts.starts.back() >= kBlockSlots ||
          work_in + slot_work > block_work) {
        cuts.starts.push_back(slot);
        cuts.work_before.push_back(work);
        work_in = 0;
      }
      // As many of these slots as the block still takes.
      const std::size_t by_slots = cuts.starts.back() + kBlockSlots - slot;
      const std::size_t by_work = std::max<std::size_t>(1, (block_work - work_in) / slot_work);
      const auto take = static_cast<std::uint32_t>(
          std::min<std::size_t>({end - slot, by_slots, by_work}));
      slot += take;
      work_in += take * slot_work;
      work += take * slot_work;
    }
  }
  cuts.work_before.push_back(work);
  return cuts;
}

// Each node's (slot, block), (kNone, kNone) for a node not computed; and each block's first
// event (one more entry: the number of events).
struct Placement {
  std::vector<IndexEdge> where;
  std::vector<std::size_t> block_fill;
};

// Gives every computed node its slot and block: plan.node_of_slot, plan.blocks and
// plan.without_in_edges. Uses `start` (see slot_starts) up as the slots' fill positions.
Placement place_targets(ExactPlan& plan, const std::vector<std::uint32_t>& in_degree,
                        const std::vector<std::uint32_t>& computed_in,
                        std::vector<std::uint32_t>& start, std::uint32_t max_in,
                        const std::vector<std::uint32_t>& block_starts) {
  const std::size_t n = computed_in.size();
  const std::uint32_t slots = start[max_in];
  plan.blocks.resize(block_starts.size());
  plan.node_of_slot.resize(slots);
  Placement placed{std::vector<IndexEdge>(n, {kNone, kNone}),
                   std::vector<std::size_t>(block_starts.size() + 1, 0)};
  std::vector<std::size_t>& block_fill = placed.block_fill;
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t degree = computed_in[j];
    if (degree == 0) {
      if (in_degree[j] == 0) plan.without_in_edges.push_back(j);
      continue;
    }
    const std::uint32_t slot = start[max_in - degree]++;
    plan.node_of_slot[slot] = j;
    const auto block = static_cast<std::uint32_t>(
        std::upper_bound(block_starts.begin(), block_starts.end(), slot) - block_starts.begin() - 1);
    placed.where[j] = {slot, block};
    block_fill[block + 1] += degree;
  }
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    block_fill[b + 1] += block_fill[b];
    plan.blocks[b] = {block_starts[b], b + 1 < block_starts.size() ? block_starts[b + 1] : slots,
                      block_fill[b], block_fill[b + 1]};
  }
  return placed;
}

// Deals the in-edges to their blocks in input order (one write stream per block); `fill` holds
// each block's next event. (The order among one source's events does not matter: its
// additions to a target are all the same share.) Each block's events are gathered in a small
// buffer and copied out a buffer at a time: stored one by one through a write position looked
// up per edge, they would keep the processor waiting on its own earlier stores.
void deal_events(ExactPlan& plan, const std::vector<IndexEdge>& edges,
                 const std::vector<IndexEdge>& where, std::vector<std::size_t>& fill) {
  plan.events.reset(new PushEvent[edges.size()]);
  constexpr std::size_t kBuffer = 32;
  const std::size_t blocks = plan.blocks.size();
  const std::unique_ptr<PushEvent[]> buffers(new PushEvent[blocks * kBuffer]);
  std::vector<std::uint32_t> buffered(blocks, 0);
  for (const IndexEdge& e : edges) {
    const IndexEdge w = where[e.second];
    if (w.second == kNone) continue;  // into a copy
    PushEvent* buffer = buffers.get() + std::size_t{w.second} * kBuffer;
    buffer[buffered[w.second]++] = {w.first, e.first};
    if (buffered[w.second] == kBuffer) {
      std::copy(buffer, buffer + kBuffer, plan.events.get() + fill[w.second]);
      fill[w.second] += kBuffer;
      buffered[w.second] = 0;
    }
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    PushEvent* buffer = buffers.get() + b * kBuffer;
    std::copy(buffer, buffer + buffered[b], plan.events.get() + fill[b]);
  }
}

// Sorts each block's events by source: on the worker pool when the rounds are split into
// `parts` > 1, else here.
void sort_blocks(ExactPlan& plan, std::size_t n, std::size_t parts) {
  const auto source_bits = static_cast<unsigned>(64 - __builtin_clzll(std::uint64_t{n}));
  auto sort_range = [&](std::size_t first, std::size_t last) {
    std::size_t largest = 0;
    for (std::size_t b = first; b < last; ++b) {
      largest = std::max(largest, plan.blocks[b].last_event - plan.blocks[b].first_event);
    }
    const std::unique_ptr<PushEvent[]> scratch(new PushEvent[largest]);
    for (std::size_t b = first; b < last; ++b) {
      const Block& block = plan.blocks[b];
      sort_by_source(plan.events.get() + block.first_event, block.last_event - block.first_event,
                     source_bits, scratch.get());
    }
  };
  if (parts > 1) {
    WorkerPool::instance().parallel_for(plan.blocks.size(), 1, sort_range);
  } else {
    sort_range(0, plan.blocks.size());
  }
}

// Threads' parts: consecutive blocks, cut where the work done so far is nearest to an equal
// share.
void cut_parts(ExactPlan& plan, const std::vector<std::size_t>& work_before,
               std::size_t total_work, std::size_t parts) {
  plan.part_starts.assign(1, 0);
  for (std::size_t part = 1; part < parts; ++part) {
    const std::size_t goal = total_work * part / parts;
    std::size_t best = 0;  // none
    for (std::size_t cut = plan.part_starts.back() + 1; cut < plan.blocks.size(); ++cut) {
      const std::size_t sum = work_before[cut];
      if (best == 0 || (sum > goal ? sum - goal : goal - sum) <
                           (work_before[best] > goal ? work_before[best] - goal
                                                     : goal - work_before[best])) {
        best = cut;
      }
      if (sum >= goal) break;
    }
    if (best != 0) plan.part_starts.push_back(best);
  }
  if (plan.part_starts.back() != plan.blocks.size()) plan.part_starts.push_back(plan.blocks.size());
}

}  // namespace

std::vector<IndexEdge> find_single_source_copies(const std::vector<IndexEdge>& edges,
                                                 const std::vector<std::uint32_t>& in_degree,
                                                 std::vector<std::uint32_t>& computed_in) {
  std::vector<IndexEdge> copies;
  std::vector<std::uint32_t> first_target(in_degree.size(), kNone);
  for (const IndexEdge& e : edges) {
    if (in_degree[e.second] != 1) continue;
    std::uint32_t& first = first_target[e.first];
    if (first == kNone) {
      first = e.second;
    } else {
      copies.emplace_back(e.second, first);
      computed_in[e.second] = 0;
    }
  }
  return copies;
}

ExactPlan plan_exact(std::size_t n, const std::vector<IndexEdge>& edges, std::size_t threads,
                     std::vector<std::uint32_t> out_degree,
                     const std::vector<std::uint32_t>& in_degree,
                     const std::vector<std::uint32_t>& computed_in,
                     std::vector<IndexEdge> copies) {
  ExactPlan plan;
  plan.out_degree = std::move(out_degree);
  plan.copies = std::move(copies);
  const std::uint32_t max_in = number_dangling(plan, computed_in);
  std::vector<std::uint32_t> start = slot_starts(computed_in, max_in);

  // When the round is split over threads, a block takes at most a share of the work that lets
  // the threads even out (the first slots have most in-edges).
  const std::size_t m = edges.size();
  const std::size_t parts = std::max<std::size_t>(1, std::min(threads, m / kEdgesPerThread));
  const std::size_t total_work = m + kSlotWork * std::size_t{start[max_in]};
  const std::size_t block_work = parts > 1 ? total_work / (4 * parts) + 1 : total_work;
  const BlockCuts cuts = cut_blocks(start, max_in, block_work);

  Placement placed = place_targets(plan, in_degree, computed_in, start, max_in, cuts.starts);
  deal_events(plan, edges, placed.where, placed.block_fill);
  sort_blocks(plan, n, parts);
  cut_parts(plan, cuts.work_before, total_work, parts);
  return plan;
}

ExactRounds::ExactRounds(const ExactPlan& plan, std::size_t table_bytes)
    : plan_(plan), parts_(plan.part_starts.size() - 1) {
  for (PartState& part : parts_) part.runs.set_budget(table_bytes / parts_.size());
}

bool ExactRounds::round(const float* share, const float* d, const float* prefix,
                        std::size_t k_total, float* next) {
  dangling_.prepare(d, prefix, k_total);
  for (std::uint32_t j : plan_.without_in_edges) next[j] = prefix[k_total];
  auto run_parts = [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      parts_[p].runs.start(dangling_);
      for (std::size_t b = plan_.part_starts[p]; b < plan_.part_starts[p + 1]; ++b) {
        push_block(plan_.blocks[b], share, parts_[p], next);
      }
    }
  };
  try {
    if (parts_.size() == 1) {
      run_parts(0, 1);
    } else {
      WorkerPool::instance().parallel_for(parts_.size(), 1, run_parts);
    }
  } catch (const internal::TableBudgetExceeded&) {
    return false;
  }
  for (const IndexEdge& c : plan_.copies) next[c.first] = next[c.second];
  return true;
}

// The adder's position follows the sources' ranks, so all values are caught up at one position
// of the tables at a time, which keeps the tables' reads in cache.
void ExactRounds::push_block(const Block& block, const float* share, PartState& state,
                             float* next) const {
  using internal::RunAdder;
  RunAdder& runs = state.runs;
  state.held.assign(block.last_slot - block.first_slot, RunAdder::held_at_start());
  RunAdder::Held* values = state.held.data() - block.first_slot;
  const std::uint32_t* rank = plan_.rank.data();
  const PushEvent* end = plan_.events.get() + block.last_event;
  for (const PushEvent* ev = plan_.events.get() + block.first_event; ev != end; ++ev) {
    const std::uint32_t i = ev->source;
    if (rank[i] != runs.position()) runs.move_to(rank[i]);
    RunAdder::Held& value = values[ev->slot];
    value = runs.hold(runs.catch_up(value) + share[i]);
  }
  runs.move_to(plan_.dangling.size());
  for (std::uint32_t slot = block.first_slot; slot < block.last_slot; ++slot) {
    next[plan_.node_of_slot[slot]] = runs.catch_up(values[slot]);
  }
}

}  // namespace vantrel::graph
