// Exact runs of dangling shares (see graph_pagerank_runs.h): a whole run of the K dangling shares
// of a PageRank round is added to one value in time independent of its length, with integer
// arithmetic on the float's bits that gives exactly the rounded result of the additions one by
// one.
//
// Why that is exact:
// Group the non-negative floats in classes by biased exponent, zero and subnormals joining
// exponent 1: class c holds the values m * u_c with u_c = 2^(c - 150) and m an integer, m in
// [2^23, 2^24) for c >= 2 and in [0, 2^24) for c = 1; the bit pattern of such a value is
// (c - 1) * 2^23 + m. Take v = m * u_c and a share d >= 0 and let x = d / u_c, q = x rounded
// to the nearest integer. If x is not halfway between two integers (not a "tie") and
// m + q <= 2^24 - 1, then the rounded sum v + d is exactly (m + q) * u_c: the exact sum
// (m + x) * u_c is less than half a unit u_c away from that multiple of u_c, every other float
// is farther (the floats of class c are spaced u_c apart up to 2^24 * u_c, those below m * u_c
// are farther than m * u_c itself, and those above 2^24 * u_c farther still), and the rounded
// sum is the nearest float. In bits: the pattern simply grows by q, and stays in class c. As
// every share is >= 0, values only grow, so a run of such steps adds up: v + d[a] + ... +
// d[b-1] has the bits of v plus Q_c[b] - Q_c[a], where Q_c are the prefix sums of the steps'
// q in class c, as long as the total keeps m below 2^24 and no step in between is a tie.
// A tie rounds to the even neighbour, m + n + ((m + n) & 1) for x = n + 1/2, which depends
// on m; but after one tie m is even, so the next tie in the same class only depends on the
// parity of the q added since. The prefix tables therefore hold for every tie the increment
// it gives after an even value plus the steps since the previous tie; within a run, only the
// first tie in the class uses the value's own parity, and the table is exact after it. A
// share d is a tie for exactly one class (the one whose half unit is the lowest set bit of d),
// so each round lists the tie positions of every class once. The tables also weigh every tie
// with 2^25, more than the room left in any class, so that one comparison tells a run that
// fits and has no tie.
// When a run would take m past 2^24 - 1, a search on the (monotone) prefix sums finds the
// step that does so; that step is added as a plain float addition (its result is at least
// 2^24 * u_c, so the value moves to a higher class) and the rest of the run continues from
// there. A run thus costs O(1) plus O(log K) for each class it crosses, and a class's table
// is built (O(K)) the first time a value in that class needs it in a round. q is capped at
// 2^24 (any larger step leaves the class anyway), so the prefix sums fit in 64 bits; +inf
// absorbs everything after it.
//
// The method needs every addition to be of a value >= 0 to a value >= 0. Its tables take up to
// 12 bytes per dangling node and class that values pass through; the adder's budget limits them.
#include "graph/graph_pagerank_runs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace vantrel::graph::internal {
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
// top of this file), plus kTieWeight for every tie before k. That weight is more than any room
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

}  // namespace vantrel::graph::internal
