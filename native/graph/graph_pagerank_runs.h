// PageRank's exact summation of runs of dangling shares: integer arithmetic on a float's bits
// that gives the rounded result of adding the shares one by one (why that is exact: see
// graph_pagerank_runs.cc). Internal to the graph subsystem; nothing here sees Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vantrel::graph::internal {

// A float's bits and back.
inline std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

inline float float_of(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The dangling shares d[0..count) of one PageRank round, every one >= 0 (-0.0 and +inf
// included, NaN not); for every binade class, the shares that are ties in it (that lie exactly
// halfway between two neighbouring floats of the class, see graph_pagerank_runs.cc); and the plain
// chain of their sums from a start value. Built once per round; read by any number of
// RunAdders, from any thread, while it is not rebuilt.
class DanglingShares {
 public:
  // REQUIRES: every d[k] >= 0 (no NaN); count < 2^32; chain[0] >= 0 and chain[k + 1] ==
  // chain[k] + d[k] in float. `d` and `chain` must stay alive and unchanged while in use.
  void prepare(const float* d, const float* chain, std::size_t count);

  const float* data() const noexcept { return d_; }
  const float* chain() const noexcept { return chain_; }
  std::size_t size() const noexcept { return count_; }

  // Columns indexed by position (size() + 1 entries): the chain's bits, all zeros, and all
  // `unusable` (a value that no sum can stand).
  const std::uint64_t* chain_bits() const noexcept { return chain_bits_.data(); }
  const std::uint64_t* zeros() const noexcept { return zeros_.data(); }
  const std::uint64_t* unusable() const noexcept { return unusable_.data(); }
  static constexpr std::uint64_t kUnusable = std::uint64_t{1} << 62;

  // The positions k, ascending, at which d[k] is a tie in class `cls`: [ties_begin, ties_end).
  const std::uint32_t* ties_begin(unsigned cls) const noexcept {
    return ties_.data() + tie_start_[cls];
  }
  const std::uint32_t* ties_end(unsigned cls) const noexcept {
    return ties_.data() + tie_start_[cls + 1];
  }

 private:
  const float* d_ = nullptr;
  const float* chain_ = nullptr;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> chain_bits_;
  std::vector<std::uint64_t> zeros_;
  std::vector<std::uint64_t> unusable_;
  std::array<std::uint32_t, 257> tie_start_{};  // ties of class c: ties_[tie_start_[c] ..)
  std::vector<std::uint32_t> ties_;
};

// Thrown by a RunAdder whose tables would pass its memory budget.
struct TableBudgetExceeded {};

// Advances values >= 0 through a round's dangling shares: a value held at position a and
// caught up at position b has had d[a], d[a + 1], ..., d[b - 1] added, each addition rounded on
// its own in order, exactly as the plain loop would, in time independent of b - a (see
// graph_pagerank_runs.cc). The adder has a current position, which any number of held values share;
// per-class prefix tables are built on first use in a round. One adder per thread.
class RunAdder {
 public:
  // A value as the adder holds it: the exponent field of its bits, and its bits minus the
  // entry of its class's table at the position where it was held (modulo 2^64).
  struct Held {
    std::uint64_t offset_bits;
    std::uint32_t position;
    std::uint32_t exponent;
  };

  // Starts a round at position 0: drops the previous round's tables (keeping their memory).
  // `shares` must outlive its use here.
  void start(const DanglingShares& shares);

  // Moves the current position to k <= shares.size() (either way).
  void move_to(std::size_t k) { position_ = k; }
  std::size_t position() const noexcept { return position_; }

  // The chain's start value, untouched since position 0: caught up, it is the chain's value
  // at the current position. (It is held in a class of its own, kChain, whose column holds
  // the chain's bits, so that catching it up never takes the slow way.)
  static Held held_at_start() { return {0, 0, kChain}; }

  // Holds v >= +0.0 (or +inf) at the current position. May build its class's table (and so
  // throw TableBudgetExceeded).
  Held hold(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const unsigned exponent = bits >> 23;
    std::uint64_t entry = column_[exponent][position_];
    if (entry == DanglingShares::kUnusable) entry = build_column(exponent);
    return {bits - entry, static_cast<std::uint32_t>(position_), exponent};
  }

  // Returns the held value plus the shares from its position up to the current one.
  // REQUIRES: held.position <= position().
  float catch_up(const Held& held) {
    // The common case inline: the table of the value's class is built, and the run has no
    // tie and stays in the class (the weight of a tie alone is more than that room).
    std::uint32_t bits;
    const std::uint64_t sum = held.offset_bits + column_[held.exponent][position_];
    // Still in the class: for exponent fields 1 to 254 exactly the test that the significand
    // stays below 2^24 (field 0 passes only sums that stay subnormal, the rest go the slow
    // way; +inf stays +inf, and kChain is never above it).
    if ((sum >> 23) <= held.exponent) {
      bits = static_cast<std::uint32_t>(sum);
    } else {
      bits = catch_up_slowly(held);
    }
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  // Bytes held by the tables (their memory is kept from round to round).
  std::size_t table_bytes() const noexcept;

  // Limits the tables' memory: a table that does not fit throws TableBudgetExceeded.
  void set_budget(std::size_t bytes) noexcept { budget_ = bytes; }

 private:
  // The pseudo exponent field of the untouched chain start (see held_at_start).
  static constexpr std::uint32_t kChain = 256;

  // The prefix sums of one class (see graph_pagerank_runs.cc).
  struct Table {
    std::vector<std::uint64_t> sums;          // with a weight for each tie before k
    std::vector<std::uint32_t> ties_before;   // only if the class has ties
    std::vector<std::uint64_t> samples;       // sums[i * kSample], to narrow searches
    bool ready = false;
    bool has_ties = false;

    // The steps of d[0 .. k) without the ties' weights.
    std::uint64_t steps(std::size_t k) const;
    // The smallest x in (from, to] with sums[x] > limit.
    // REQUIRES: sums[from] <= limit < sums[to].
    std::size_t first_above(std::size_t from, std::size_t to, std::uint64_t limit) const;
  };
  static constexpr std::size_t kSample = 32;

  std::uint64_t build_column(unsigned exponent);
  std::uint32_t catch_up_slowly(const Held& held);
  float add_slowly(float v, std::size_t from, std::size_t to);
  const Table& table(unsigned cls);

  const DanglingShares* shares_ = nullptr;
  std::size_t position_ = 0;
  std::size_t budget_ = static_cast<std::size_t>(-1);
  std::array<Table, 256> tables_;
  std::vector<unsigned> built_;  // the classes whose tables are built this round
  // Per exponent field, indexed by position: its class's table, or the shares' unusable column
  // while it is not built, or zeros for +inf. Zero and subnormals (field 0) share class 1.
  // Then the chain's bits (kChain).
  std::array<const std::uint64_t*, 257> column_{};
};

}  // namespace vantrel::graph::internal
