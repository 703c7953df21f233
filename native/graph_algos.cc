// Graph algorithms (see graph_algos.h). Every graph is built per call from index pairs into flat
// arrays (compressed adjacency); every traversal uses an explicit stack or queue, never recursion,
// so a path of millions of nodes is as safe as a star.
#include "graph_algos.h"
#include "graph_algos_internal.h"
#include "worker_pool.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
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
// by source index. With d[0..K) the dangling shares in index order and rank(i) the number of
// dangling nodes below i, node j with in-edge sources s1 <= s2 <= ... (repeats for parallel
// edges) receives
//   base, d[0 .. rank(s1)), share(s1), d[rank(s1) .. rank(s2)), share(s2), ..., d[.. K).
// Every node receives the same leading run, so its value before its first in-edge is the common
// prefix value prefix[r] = base + d[0] + ... + d[r-1] (one scalar chain per round), and a node
// without in-edges ends at prefix[K]. Done literally, the later runs cost K additions per node
// and round: quadratic for graphs with many dangling nodes. Two methods avoid that:
//
// * Exact runs: a whole run of dangling shares is added to one value in time independent of
//   its length, with integer arithmetic on the float's bits that gives exactly the rounded
//   result of the additions one by one. Why that is exact:
//   Group the non-negative floats in classes by biased exponent, zero and subnormals joining
//   exponent 1: class c holds the values m * u_c with u_c = 2^(c - 150) and m an integer, m in
//   [2^23, 2^24) for c >= 2 and in [0, 2^24) for c = 1; the bit pattern of such a value is
//   (c - 1) * 2^23 + m. Take v = m * u_c and a share d >= 0 and let x = d / u_c, q = x rounded
//   to the nearest integer. If x is not halfway between two integers (not a "tie") and
//   m + q <= 2^24 - 1, then the rounded sum v + d is exactly (m + q) * u_c: the exact sum
//   (m + x) * u_c is less than half a unit u_c away from that multiple of u_c, every other float
//   is farther (the floats of class c are spaced u_c apart up to 2^24 * u_c, those below m * u_c
//   are farther than m * u_c itself, and those above 2^24 * u_c farther still), and the rounded
//   sum is the nearest float. In bits: the pattern simply grows by q, and stays in class c. As
//   every share is >= 0, values only grow, so a run of such steps adds up: v + d[a] + ... +
//   d[b-1] has the bits of v plus Q_c[b] - Q_c[a], where Q_c are the prefix sums of the steps'
//   q in class c, as long as the total keeps m below 2^24 and no step in between is a tie.
//   A tie rounds to the even neighbour, m + n + ((m + n) & 1) for x = n + 1/2, which depends
//   on m; but after one tie m is even, so the next tie in the same class only depends on the
//   parity of the q added since. The prefix tables therefore hold for every tie the increment
//   it gives after an even value plus the steps since the previous tie; within a run, only the
//   first tie in the class uses the value's own parity, and the table is exact after it. A
//   share d is a tie for exactly one class (the one whose half unit is the lowest set bit of d),
//   so each round lists the tie positions of every class once. The tables also weigh every tie
//   with 2^25, more than the room left in any class, so that one comparison tells a run that
//   fits and has no tie.
//   When a run would take m past 2^24 - 1, a search on the (monotone) prefix sums finds the
//   step that does so; that step is added as a plain float addition (its result is at least
//   2^24 * u_c, so the value moves to a higher class) and the rest of the run continues from
//   there. A run thus costs O(1) plus O(log K) for each class it crosses, and a class's table
//   is built (O(K)) the first time a value in that class needs it in a round. q is capped at
//   2^24 (any larger step leaves the class anyway), so the prefix sums fit in 64 bits; +inf
//   absorbs everything after it.
//   A round by this method goes the other way round from the definition: the sources, in index
//   order, push their shares to their targets, each target first catching up on the dangling
//   shares since its previous in-edge. A target's value is held as its exponent field and its
//   bits minus its class's prefix sum at the position (dangling rank) where it was last
//   touched; the adder's position follows the sources' ranks, so catching up is one addition of
//   the class's prefix sum at the current position, and the tables are read near one position
//   at a time. The targets are numbered by descending in-degree and split into blocks that keep
//   their values in the second-level cache; every block is a pass over its in-edges, sorted by
//   source, and blocks are what the worker pool's threads share out (no block writes what
//   another reads, and each thread has its own tables).
//   The method needs every addition to be of a value >= 0 to a value >= 0, so it is used in a
//   round only when base and every share of that round are >= 0 (not NaN): always for a
//   damping in [0, 1]. Its tables take up to 12 bytes per dangling node and class that values
//   pass through; past a memory budget, the rounds go by tiles.
// * Tiles: nodes sorted by first in-edge source are processed in tiles of kTile lanes held in
//   a small local array: the tile starts at the prefix value of its earliest event, then
//   replays its in-edge events in source order, adding the run of dangling shares that falls
//   between consecutive events to all lanes at once (independent per-lane adds, which the
//   compiler vectorises without changing any lane's result). Nodes with the same list of
//   in-edge sources get the same additions, so one of them is computed and its value copied to
//   the others. This costs K / 64 vector steps per node and round, so it is the quicker way
//   only for graphs with few dangling nodes per in-edge (small graphs, mostly); it is also the
//   way for the rounds the exact method cannot take. Its plan is built only when needed.

}  // namespace

namespace graph::internal {
namespace {

// The class of a value >= 0 from its bits: the biased exponent, zero and subnormals joining 1;
// 255 is +inf.
unsigned class_of(std::uint32_t bits) {
  const unsigned e = bits >> 23;
  return e == 0 ? 1u : e;
}

// Any step this large leaves its class, whatever the value it is added to.
constexpr std::uint64_t kStepCap = std::uint64_t{1} << 24;
// Added to the prefix sums for every tie (see RunAdder::table); more than the room in a class.
constexpr std::uint64_t kTieWeight = std::uint64_t{1} << 25;

struct Step {
  std::uint32_t q;  // d / u_c rounded to nearest, or its integer part for a tie; capped
  bool tie;         // d / u_c is exactly halfway between two integers
};

// Splits a share d >= 0 (or -0.0, or +inf) into its integer significand and class, as values
// are split: d = significand * u_class.
void split(std::uint32_t d_bits, std::uint32_t& significand, unsigned& cls) {
  d_bits &= 0x7FFFFFFFu;  // -0.0 adds like +0.0 to values >= 0
  significand = d_bits & 0x7FFFFFu;
  cls = d_bits >> 23;
  if (cls == 0) {
    cls = 1;
  } else {
    significand |= 0x800000u;
  }
}

// The step of share d in class c: d / u_c = significand * 2^(class(d) - c), rounded.
Step step_in_class(std::uint32_t d_bits, unsigned c) {
  std::uint32_t m;
  unsigned e;
  split(d_bits, m, e);
  if (m == 0) return {0, false};
  if (e > c) return {static_cast<std::uint32_t>(kStepCap), false};  // m * 2 >= 2^24; or +inf
  if (e == c) return {m, false};
  const unsigned shift = c - e;
  if (shift >= 25) return {0, false};  // below half a unit: m < 2^24 <= 2^(shift - 1)
  const std::uint32_t rem = m & ((1u << shift) - 1u);
  const std::uint32_t half = 1u << (shift - 1);
  const std::uint32_t q = m >> shift;
  if (rem == half) return {q, true};
  return {rem > half ? q + 1u : q, false};
}

}  // namespace

void DanglingShares::prepare(const float* d, const float* chain, std::size_t count) {
  d_ = d;
  chain_ = chain;
  count_ = count;
  chain_bits_.resize(count + 1);
  for (std::size_t k = 0; k <= count; ++k) chain_bits_[k] = bits_of(chain[k]);
  if (zeros_.size() != count + 1) {  // the same in every round of a call
    zeros_.assign(count + 1, 0);
    unusable_.assign(count + 1, kUnusable);
  }
  // Share d is a tie in exactly one class: the one whose half unit is d's lowest set bit,
  // c = class(d) + trailing_zeros(significand) + 1 (see step_in_class). Counting sort by class.
  std::array<std::uint32_t, 257> counts{};
  auto tie_class = [&](std::size_t k) -> unsigned {
    std::uint32_t m;
    unsigned e;
    split(bits_of(d[k]), m, e);
    if (m == 0 || e == 255) return 0;  // no tie anywhere
    const unsigned c = e + static_cast<unsigned>(__builtin_ctz(m)) + 1;
    return c <= 254 ? c : 0;  // class 255 is +inf: nothing is added to it
  };
  for (std::size_t k = 0; k < count; ++k) ++counts[tie_class(k)];
  counts[0] = 0;
  tie_start_[0] = 0;
  for (unsigned c = 0; c < 256; ++c) tie_start_[c + 1] = tie_start_[c] + counts[c];
  ties_.resize(tie_start_[256]);
  std::array<std::uint32_t, 256> fill{};
  for (unsigned c = 0; c < 256; ++c) fill[c] = tie_start_[c];
  for (std::size_t k = 0; k < count; ++k) {
    const unsigned c = tie_class(k);
    if (c != 0) ties_[fill[c]++] = static_cast<std::uint32_t>(k);
  }
}

void RunAdder::start(const DanglingShares& shares) {
  shares_ = &shares;
  position_ = 0;
  for (unsigned cls : built_) tables_[cls].ready = false;
  built_.clear();
  column_.fill(shares.unusable());
  column_[255] = shares.zeros();  // +inf
  column_[kChain] = shares.chain_bits();
}

std::uint64_t RunAdder::build_column(unsigned exponent) {
  const unsigned cls = exponent == 0 ? 1u : exponent;
  column_[cls] = table(cls).sums.data();
  column_[0] = column_[1];
  return column_[cls][position_];
}

std::uint32_t RunAdder::catch_up_slowly(const Held& held) {
  if (held.exponent == 255) return static_cast<std::uint32_t>(held.offset_bits);  // +inf
  // Here the run has a tie, or leaves the class, or both. The held value's bits are offset +
  // sums[position], and before the first tie the sums are the steps plus a constant: so the
  // value reaches step x without leaving its class exactly while sums[x] <= last - offset.
  // The first tie is found in the class's tie list; a step that leaves the class by a search
  // on the sums before it. Such a step is a float addition, and the value goes on from there
  // in its new class.
  const float* d = shares_->data();
  unsigned cls = held.exponent == 0 ? 1u : held.exponent;
  std::uint64_t offset = held.offset_bits;
  std::size_t a = held.position;
  const std::size_t to = position_;
  for (;;) {
    const Table& t = table(cls);
    const std::uint64_t limit = ((std::uint64_t{cls} + 1) << 23) - 1 - offset;
    if (t.sums[to] <= limit) return static_cast<std::uint32_t>(offset + t.sums[to]);
    std::size_t p;  // the step that leaves the class
    if (t.has_ties && t.ties_before[a] < t.ties_before[to]) {
      const std::size_t tie = shares_->ties_begin(cls)[t.ties_before[a]];
      if (t.sums[tie] <= limit) {
        // The value reaches the tie in its class: that tie rounds by the value's own
        // parity, and the table is exact after it (see RunAdder::table).
        std::uint32_t bits = static_cast<std::uint32_t>(offset + t.sums[tie]);
        const std::uint64_t room = limit - t.sums[tie];
        const std::uint32_t n = step_in_class(bits_of(d[tie]), cls).q;
        const std::uint64_t rounded = n + ((bits + n) & 1u);
        if (rounded <= room) {
          bits += static_cast<std::uint32_t>(rounded);
          if (tie + 1 == to) return bits;
          const std::uint64_t gain =
              t.steps(to) - t.steps(tie + 1);  // exact: later ties as the table has them
          if (gain <= room - rounded) return bits + static_cast<std::uint32_t>(gain);
          return bits_of(add_slowly(float_of(bits), tie + 1, to));
        }
        p = tie;  // the tie itself leaves the class
      } else {
        p = t.first_above(a, tie, limit) - 1;
      }
    } else {
      p = t.first_above(a, to, limit) - 1;
    }
    const auto bits = static_cast<std::uint32_t>(offset + t.sums[p]);
    const std::uint32_t next = bits_of(float_of(bits) + d[p]);
    a = p + 1;
    if (a == to || next >> 23 == 255) return next;
    cls = class_of(next);
    offset = next - table(cls).sums[a];
  }
}

std::size_t RunAdder::table_bytes() const noexcept {
  std::size_t bytes = 0;
  for (const Table& t : tables_) {
    bytes += t.sums.capacity() * sizeof(std::uint64_t);
    bytes += t.ties_before.capacity() * sizeof(std::uint32_t);
    bytes += t.samples.capacity() * sizeof(std::uint64_t);
  }
  return bytes;
}

std::uint64_t RunAdder::Table::steps(std::size_t k) const {
  return has_ties ? sums[k] - kTieWeight * ties_before[k] : sums[k];
}

std::size_t RunAdder::Table::first_above(std::size_t from, std::size_t to,
                                         std::uint64_t limit) const {
  // Binary search on the monotone sums, narrowed first on the samples, which stay in the
  // fastest cache while the sums of a long table do not. Invariant: sums[from] <= limit <
  // sums[to].
  // The samples strictly inside (from, to) are [first, first + count); lo becomes the first of
  // them above the limit (or first + count). Branch-free: the outcome of each comparison is
  // as good as random.
  const std::size_t first = from / kSample + 1;
  std::size_t count = (to - 1) / kSample + 1 - std::min(first, (to - 1) / kSample + 1);
  std::size_t lo = first;
  if (count > 0) {
    while (count > 1) {
      const std::size_t half = count / 2;
      lo = samples[lo + half - 1] <= limit ? lo + half : lo;
      count -= half;
    }
    lo += samples[lo] <= limit;
  }
  if (lo * kSample < to) to = lo * kSample;
  if (lo > first) from = (lo - 1) * kSample;
  std::size_t base = from;
  std::size_t n = to - from;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = sums[base + half] <= limit ? base + half : base;
    n -= half;
  }
  return base + 1;
}

// The prefix sums of the steps of class c: sums[k] = the steps of d[0 .. k), where a tie's step
// is the one it takes after an even value plus the steps since the previous tie (see the
// comment above), plus kTieWeight for every tie before k. That weight is more than any room
// left in a class, so a run whose sum fits has no tie in it and catch_up needs no other test.
const RunAdder::Table& RunAdder::table(unsigned cls) {
  Table& table = tables_[cls];
  if (table.ready) return table;
  const std::size_t k_total = shares_->size();
  // Within the budget: first drop the memory of tables the round has not used (yet).
  const std::size_t needed = (k_total + 1) * (sizeof(std::uint64_t) + sizeof(std::uint32_t)) +
                             (k_total / kSample + 1) * sizeof(std::uint64_t);
  if (table_bytes() + needed > budget_) {
    for (Table& other : tables_) {
      if (!other.ready) {
        other.sums = {};
        other.ties_before = {};
        other.samples = {};
      }
    }
    if (table_bytes() + needed > budget_) throw TableBudgetExceeded{};
  }
  const float* d = shares_->data();
  std::vector<std::uint64_t>& q = table.sums;
  q.resize(k_total + 1);
  // d / u_c is exact in double (a power-of-two scaling well inside its range); capped, it is
  // below 2^52, where adding 2^52 rounds it to the nearest integer, ties to even, and leaves
  // that integer in the low bits of the sum's pattern.
  const double scale = std::ldexp(1.0, 150 - static_cast<int>(cls));
  const double cap = static_cast<double>(kStepCap);
  const double magic = 4503599627370496.0;  // 2^52
  std::uint64_t magic_bits;
  std::memcpy(&magic_bits, &magic, sizeof magic_bits);
  std::uint64_t sum = 0;
  q[0] = 0;
  for (std::size_t k = 0; k < k_total; ++k) {
    const double x = std::min(static_cast<double>(d[k]) * scale, cap) + magic;
    std::uint64_t x_bits;
    std::memcpy(&x_bits, &x, sizeof x_bits);
    sum += x_bits - magic_bits;
    q[k + 1] = sum;
  }
  // Ties: the rounding above took the even one of n and n + 1; after an odd number of steps
  // since the previous tie the table wants the other one. Each tie shifts every later sum.
  const std::uint32_t* tie = shares_->ties_begin(cls);
  const std::uint32_t* ties_end = shares_->ties_end(cls);
  table.has_ties = tie != ties_end;
  if (table.has_ties) {
    table.ties_before.resize(k_total + 1);
    std::uint64_t shift = 0;  // modulo 2^64
    std::uint32_t count = 0;
    std::size_t k = 0;
    std::size_t after_previous = 0;
    for (; tie != ties_end; ++tie) {
      const std::size_t t = *tie;
      for (; k <= t; ++k) {
        q[k] += shift;
        table.ties_before[k] = count;
      }
      if (count > 0) {
        const std::uint64_t odd = (q[t] - q[after_previous]) & 1u;
        const std::uint64_t n = step_in_class(bits_of(d[t]), cls).q;
        if (odd) shift += (n & 1u) ? ~std::uint64_t{0} : 1u;  // n + 1 - (n & 1) instead
      }
      shift += kTieWeight;
      ++count;
      after_previous = t + 1;
    }
    for (; k <= k_total; ++k) {
      q[k] += shift;
      table.ties_before[k] = count;
    }
  }
  table.samples.resize(k_total / kSample + 1);
  for (std::size_t i = 0; i < table.samples.size(); ++i) table.samples[i] = q[i * kSample];
  table.ready = true;
  built_.push_back(cls);
  return table;
}

float RunAdder::add_slowly(float v, std::size_t from, std::size_t to) {
  if (from == to) return v;
  const float* d = shares_->data();
  std::uint32_t bits = bits_of(v);
  std::size_t a = from;
  for (;;) {
    const unsigned cls = class_of(bits);
    if (cls == 255) return float_of(bits);  // +inf plus shares >= 0 stays +inf
    const Table& t = table(cls);
    // How far the significand may still grow inside the class: to 2^24 - 1.
    std::uint64_t room = ((std::uint64_t{cls} + 1) << 23) - 1 - bits;
    std::size_t end = to;  // the part of the run the table gives exactly from a
    if (t.has_ties) {
      const std::uint32_t index = t.ties_before[a];
      const std::uint32_t* ties = shares_->ties_begin(cls);
      const std::size_t tie = ties + index < shares_->ties_end(cls) ? ties[index] : to;
      if (tie < to) {
        // The first tie rounds by this value's own parity; the table is exact after it.
        end = tie;
        const std::uint64_t gain = t.steps(tie) - t.steps(a);
        if (gain <= room) {
          bits += static_cast<std::uint32_t>(gain);
          room -= gain;
          a = tie;
          const std::uint32_t n = step_in_class(bits_of(d[tie]), cls).q;
          const std::uint64_t rounded = n + ((bits + n) & 1u);
          if (rounded <= room) {
            bits += static_cast<std::uint32_t>(rounded);
            room -= rounded;
            if (++a == to) return float_of(bits);
            end = to;
          }
        }
      }
    }
    if (a < end) {
      const std::uint64_t start = t.steps(a);
      const std::uint64_t limit = start + room;
      if (t.steps(end) <= limit) {
        // Fits (end < to only if the tie at end would not: it is added below).
        bits += static_cast<std::uint32_t>(t.steps(end) - start);
        if (end == to) return float_of(bits);
        a = end;
      } else {
        // The step that takes the significand past 2^24 - 1. Without a tie in between, the
        // sums differ from the steps by a constant; else a plain search on the steps.
        std::size_t p;
        if (!t.has_ties || t.ties_before[a] == t.ties_before[end]) {
          p = t.first_above(a, end, t.sums[a] + room) - 1;
        } else {
          std::size_t base = a;
          std::size_t n = end - a;
          while (n > 1) {
            const std::size_t half = n / 2;
            base = t.steps(base + half) <= limit ? base + half : base;
            n -= half;
          }
          p = base;
        }
        bits += static_cast<std::uint32_t>(t.steps(p) - start);
        a = p;
      }
    }
    // d[a] leaves the class (or is a tie that does): a float addition, then on from there.
    bits = bits_of(float_of(bits) + d[a]);
    if (++a == to) return float_of(bits);
  }
}

}  // namespace graph::internal

namespace {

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

// The structure of a round by tiles that does not change between rounds.
struct TilePlan {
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


// The values of all nodes after one round by tiles.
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
// The memory the exact method's tables may take in all, beyond which rounds go by tiles: about
// as much as the plan takes per node and edge, and a floor for small graphs with long tables.
constexpr std::size_t kTableBytesPerItem = 64;
constexpr std::size_t kTableBytesFloor = std::size_t{32} << 20;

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

// The structure of a PageRank round that does not change between rounds.
struct PageRankPlan {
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

// Nodes whose one in-edge comes from the same source receive the same additions: one of them
// is computed, the others are copies of it (often a fifth of the nodes with one in-edge, and a
// star's leaves all but one). Returns the (copy, computed node) pairs and sets the copies'
// entries of `computed_in` (the in-degrees) to 0.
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

// `computed_in` is the in-degree of each node, 0 for the copies in `copies` (see
// find_single_source_copies).
PageRankPlan plan_pagerank(std::size_t n, const std::vector<IndexEdge>& edges,
                           std::size_t threads, std::vector<std::uint32_t> out_degree,
                           const std::vector<std::uint32_t>& in_degree,
                           const std::vector<std::uint32_t>& computed_in,
                           std::vector<IndexEdge> copies) {
  PageRankPlan plan;
  const std::size_t m = edges.size();
  plan.out_degree = std::move(out_degree);
  plan.copies = std::move(copies);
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

  // Slots by descending in-degree (counting sort, stable): start[max_in - x] is the first
  // slot of in-degree x.
  std::vector<std::uint32_t> start(std::size_t{max_in} + 2, 0);
  for (std::size_t j = 0; j < n; ++j) ++start[max_in - computed_in[j] + 1];
  for (std::size_t x = 0; x <= max_in; ++x) start[x + 1] += start[x];
  const std::uint32_t slots = start[max_in];  // the nodes of in-degree >= 1

  // Blocks of at most kBlockSlots slots and, when the round is split over threads, at most a
  // share of the work that lets the threads even out (the first slots have most in-edges).
  // Walked degree by degree: the slots of one in-degree are consecutive.
  const std::size_t parts = std::max<std::size_t>(1, std::min(threads, m / kEdgesPerThread));
  const std::size_t total_work = m + kSlotWork * std::size_t{slots};
  const std::size_t block_work = parts > 1 ? total_work / (4 * parts) + 1 : total_work;
  std::vector<std::uint32_t> block_starts;  // first slot of each block
  std::vector<std::size_t> block_work_sums;  // work of the blocks before each block, and in all
  {
    std::size_t work = 0;
    std::size_t work_in = 0;
    std::uint32_t slot = 0;
    for (std::uint32_t x = max_in; x >= 1 && slot < slots; --x) {
      const std::uint32_t end = start[max_in - x + 1];  // slots of in-degree x: [slot, end)
      const std::size_t slot_work = x + kSlotWork;
      while (slot < end) {
        if (block_starts.empty() || slot - block_starts.back() >= kBlockSlots ||
            work_in + slot_work > block_work) {
          block_starts.push_back(slot);
          block_work_sums.push_back(work);
          work_in = 0;
        }
        // As many of these slots as the block still takes.
        const std::size_t by_slots = block_starts.back() + kBlockSlots - slot;
        const std::size_t by_work = std::max<std::size_t>(1, (block_work - work_in) / slot_work);
        const auto take = static_cast<std::uint32_t>(
            std::min<std::size_t>({end - slot, by_slots, by_work}));
        slot += take;
        work_in += take * slot_work;
        work += take * slot_work;
      }
    }
    block_work_sums.push_back(work);
  }
  plan.blocks.resize(block_starts.size());

  // Every node's slot and block; every block's in-edge count.
  plan.node_of_slot.resize(slots);
  std::vector<IndexEdge> where(n, {kNone, kNone});  // (slot, block); none for copies
  std::vector<std::size_t> block_fill(block_starts.size() + 1, 0);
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
    where[j] = {slot, block};
    block_fill[block + 1] += degree;
  }
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    block_fill[b + 1] += block_fill[b];
    plan.blocks[b] = {block_starts[b], b + 1 < block_starts.size() ? block_starts[b + 1] : slots,
                      block_fill[b], block_fill[b + 1]};
  }
  // The in-edges dealt to their blocks in input order (one write stream per block), then each
  // block's sorted by source. (The order among one source's events does not matter: its
  // additions to a target are all the same share.)
  // Each block's events are gathered in a small buffer and copied out a buffer at a time:
  // stored one by one through a write position looked up per edge, they would keep the
  // processor waiting on its own earlier stores.
  plan.events.reset(new PushEvent[m]);
  {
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
        std::copy(buffer, buffer + kBuffer, plan.events.get() + block_fill[w.second]);
        block_fill[w.second] += kBuffer;
        buffered[w.second] = 0;
      }
    }
    for (std::size_t b = 0; b < blocks; ++b) {
      PushEvent* buffer = buffers.get() + b * kBuffer;
      std::copy(buffer, buffer + buffered[b], plan.events.get() + block_fill[b]);
    }
  }
  const auto source_bits = static_cast<unsigned>(64 - __builtin_clzll(std::uint64_t{n}));
  auto sort_blocks = [&](std::size_t first, std::size_t last) {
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
    WorkerPool::instance().parallel_for(plan.blocks.size(), 1, sort_blocks);
  } else {
    sort_blocks(0, plan.blocks.size());
  }

  // Threads' parts: consecutive blocks, cut where the work done so far is nearest to an equal
  // share.
  plan.part_starts.assign(1, 0);
  for (std::size_t part = 1; part < parts; ++part) {
    const std::size_t goal = total_work * part / parts;
    std::size_t best = 0;  // none
    for (std::size_t cut = plan.part_starts.back() + 1; cut < plan.blocks.size(); ++cut) {
      const std::size_t sum = block_work_sums[cut];
      if (best == 0 || (sum > goal ? sum - goal : goal - sum) <
                           (block_work_sums[best] > goal ? block_work_sums[best] - goal
                                                          : goal - block_work_sums[best])) {
        best = cut;
      }
      if (sum >= goal) break;
    }
    if (best != 0) plan.part_starts.push_back(best);
  }
  if (plan.part_starts.back() != plan.blocks.size()) plan.part_starts.push_back(plan.blocks.size());
  return plan;
}

// The working state of one thread's part of a round.
struct PartState {
  graph::internal::RunAdder runs;
  std::vector<graph::internal::RunAdder::Held> held;
};

// One block of a round by the exact method: the sources push their shares to their targets in
// index order, each target first catching up on the dangling shares since its previous one.
// The adder's position follows the sources' ranks, so all values are caught up at one
// position of the tables at a time, which keeps the tables' reads in cache.
void exact_block(const PageRankPlan& plan, const Block& block, const float* share,
                 PartState& state, float* next) {
  using graph::internal::RunAdder;
  RunAdder& runs = state.runs;
  state.held.assign(block.last_slot - block.first_slot, RunAdder::held_at_start());
  RunAdder::Held* values = state.held.data() - block.first_slot;
  const std::uint32_t* rank = plan.rank.data();
  const PushEvent* end = plan.events.get() + block.last_event;
  for (const PushEvent* ev = plan.events.get() + block.first_event; ev != end; ++ev) {
    const std::uint32_t i = ev->source;
    if (rank[i] != runs.position()) runs.move_to(rank[i]);
    RunAdder::Held& value = values[ev->slot];
    value = runs.hold(runs.catch_up(value) + share[i]);
  }
  runs.move_to(plan.dangling.size());
  for (std::uint32_t slot = block.first_slot; slot < block.last_slot; ++slot) {
    next[plan.node_of_slot[slot]] = runs.catch_up(values[slot]);
  }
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
  using graph::internal::PageRankMethod;
  const std::size_t table_bytes =
      kTableBytesFloor + kTableBytesPerItem * (node_count + edges.size());
  return graph::internal::pagerank_by(node_count, edges, damping, max_iterations, tolerance,
                                      PageRankMethod::kChosen, table_bytes);
}

namespace graph::internal {

std::vector<float> pagerank_by(std::size_t node_count, const std::vector<IndexEdge>& edges,
                               float damping, std::uint64_t max_iterations, float tolerance,
                               PageRankMethod method, std::size_t table_bytes) {
  check_graph(node_count, edges);
  if (edges.empty()) return {};
  const std::size_t n = node_count;
  std::vector<std::uint32_t> out_degree(n, 0);
  std::vector<std::uint32_t> in_degree(n, 0);
  for (const IndexEdge& e : edges) {
    ++out_degree[e.first];
    ++in_degree[e.second];
  }
  std::vector<std::uint32_t> computed_in(in_degree);
  std::vector<IndexEdge> copies = find_single_source_copies(edges, in_degree, computed_in);
  std::size_t k_total = 0;
  std::size_t targets = 0;
  for (std::size_t i = 0; i < n; ++i) {
    k_total += out_degree[i] == 0;
    targets += computed_in[i] != 0;
  }
  // The cheaper way for this graph, by a rough cost per round in nanoseconds, measured here:
  // tiles take ~2 per in-edge and ~5.5 per vector step, of which a tile of 64 targets has
  // about 0.8 K (the runs after its earliest in-edge); the exact method ~5 per in-edge, ~10
  // per computed target and ~40 per dangling node (its tables). So tiles win when there are
  // few dangling nodes per in-edge, as in small graphs, or few targets, as in a star.
  if (method == PageRankMethod::kChosen) {
    const double m = static_cast<double>(edges.size());
    const double t = static_cast<double>(targets);
    const double k = static_cast<double>(k_total);
    const double by_tiles = 2.0 * m + 5.5 * t * k / 80.0;
    const double exactly = 5.0 * m + 10.0 * t + 40.0 * k;
    method = by_tiles < exactly ? PageRankMethod::kTiles : PageRankMethod::kExact;
  }
  WorkerPool& pool = WorkerPool::instance();
  std::optional<PageRankPlan> plan;
  std::optional<TilePlan> tiles;  // planned by the first round that needs it
  if (method == PageRankMethod::kExact) {
    plan = plan_pagerank(n, edges, pool.size(), std::move(out_degree), in_degree, computed_in,
                         std::move(copies));
  } else {
    tiles = plan_tiles(n, edges);
  }
  const std::vector<std::uint32_t>& degree = plan ? plan->out_degree : tiles->out_degree;
  const std::vector<std::uint32_t>& dangling_nodes = plan ? plan->dangling : tiles->dangling;
  in_degree = {};
  computed_in = {};

  const float n_f = static_cast<float>(n);
  std::vector<float> scores(n, 1.0f / n_f);
  std::vector<float> next(n);
  std::vector<float> share(n);
  std::vector<float> d(k_total);
  std::vector<float> prefix(k_total + 1);
  const float base = (1.0f - damping) / n_f;
  DanglingShares dangling;
  std::vector<PartState> parts(plan ? plan->part_starts.size() - 1 : 0);
  for (PartState& part : parts) part.runs.set_budget(table_bytes / parts.size());

  // What each node's damped score is divided by: its out-degree, or n_f for a dangling node.
  // (Chosen beforehand, the division loop has no branch and is done several lanes at a time.)
  std::vector<float> divisor(n);
  for (std::size_t i = 0; i < n; ++i) {
    divisor[i] = degree[i] == 0 ? n_f : static_cast<float>(degree[i]);
  }

  for (std::uint64_t round = 0; round < max_iterations; ++round) {
    // The exact method needs every addend >= 0 (NaN fails the test).
    unsigned negative = !(base >= 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      share[i] = scores[i] * damping / divisor[i];
      negative |= !(share[i] >= 0.0f);
    }
    prefix[0] = base;
    for (std::size_t k = 0; k < k_total; ++k) {
      d[k] = share[dangling_nodes[k]];
      prefix[k + 1] = prefix[k] + d[k];
    }
    bool done = false;
    if (method == PageRankMethod::kExact && !negative) {
      dangling.prepare(d.data(), prefix.data(), k_total);
      for (std::uint32_t j : plan->without_in_edges) next[j] = prefix[k_total];
      auto run_parts = [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
          parts[p].runs.start(dangling);
          for (std::size_t b = plan->part_starts[p]; b < plan->part_starts[p + 1]; ++b) {
            exact_block(*plan, plan->blocks[b], share.data(), parts[p], next.data());
          }
        }
      };
      try {
        if (parts.size() == 1) {
          run_parts(0, 1);
        } else {
          pool.parallel_for(parts.size(), 1, run_parts);
        }
        for (const IndexEdge& c : plan->copies) next[c.first] = next[c.second];
        done = true;
      } catch (const TableBudgetExceeded&) {
        // Values spread over too many binades for the tables' memory: tiles from here on.
        method = PageRankMethod::kTiles;
        parts.clear();
      }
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

// The lists a search follows: forward (targets) always, reverse (sources) when bidirectional.
struct SearchLists {
  Adjacency forward;
  Adjacency reverse;
};

SearchLists search_lists(std::size_t n, const std::vector<IndexEdge>& edges, bool bidirectional) {
  return {build_adjacency(n, edges, /*by_source=*/true, false),
          bidirectional ? build_adjacency(n, edges, /*by_source=*/false, false) : Adjacency{}};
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
  const auto [forward, reverse] = search_lists(n, edges, bidirectional);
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
  const auto [forward, reverse] = search_lists(n, edges, bidirectional);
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
