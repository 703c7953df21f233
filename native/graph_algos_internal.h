// PageRank's exact summation of runs of dangling shares, shared by graph_algos.cc and its unit
// tests. Internal to the graph subsystem; nothing here sees Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vantrel::graph::internal {

// The dangling shares d[0..count) of one PageRank round, every one >= 0 or NaN-free +inf (-0.0
// counts as >= 0), and where each of them lies exactly halfway between two neighbouring floats
// of some binade (see graph_algos.cc). Built once per round; read by any number of RunAdders,
// from any thread, while it is not rebuilt.
class DanglingShares {
 public:
  // REQUIRES: every d[k] >= 0 (no NaN); count < 2^32. `d` must stay alive and unchanged while
  // adders use this object.
  void prepare(const float* d, std::size_t count);

  const float* data() const noexcept { return d_; }
  std::size_t size() const noexcept { return count_; }

  // The first k >= from at which d[k] is a tie in binade class `cls`, or size() if none.
  std::size_t next_tie(unsigned cls, std::size_t from) const noexcept;

  // The positions k, ascending, at which d[k] is a tie in class `cls`: [ties_begin, ties_end).
  const std::uint32_t* ties_begin(unsigned cls) const noexcept {
    return ties_.data() + tie_start_[cls];
  }
  const std::uint32_t* ties_end(unsigned cls) const noexcept {
    return ties_.data() + tie_start_[cls + 1];
  }

 private:
  const float* d_ = nullptr;
  std::size_t count_ = 0;
  std::array<std::uint32_t, 257> tie_start_{};  // ties of class c: ties_[tie_start_[c] ..)
  std::vector<std::uint32_t> ties_;
};

// Adds runs of the round's dangling shares to values >= 0, each addition rounded on its own in
// order, in time independent of the run's length (see graph_algos.cc). Keeps per-class prefix
// tables built on first use in a round; one adder per thread.
class RunAdder {
 public:
  // Starts a round: drops the tables of the previous one. `shares` must outlive its use here.
  void start(const DanglingShares& shares);

  // Returns v + d[from] + d[from + 1] + ... + d[to - 1], rounded after every addition, exactly
  // as the plain loop would. REQUIRES: v >= +0.0 (or +inf), from <= to <= shares.size().
  float add(float v, std::size_t from, std::size_t to) {
    // The common case inline: the class's table is built, has no ties, and the run stays in
    // the class. quick_ is indexed by the exponent field, 0 (subnormals) sharing class 1.
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const unsigned exponent = bits >> 23;
    if (const std::uint64_t* q = quick_[exponent]) {
      const std::uint64_t sum = bits + (q[to] - q[from]);
      // The last bit pattern of the class: significand 2^24 - 1.
      const std::uint64_t last = ((std::uint64_t{exponent | (exponent == 0)} + 1) << 23) - 1;
      if (sum <= last) {
        const auto result = static_cast<std::uint32_t>(sum);
        std::memcpy(&v, &result, sizeof v);
        return v;
      }
    }
    return add_slowly(v, from, to);
  }

  // Bytes held by the tables built so far (they are reused from round to round).
  std::size_t table_bytes() const noexcept;

 private:
  float add_slowly(float v, std::size_t from, std::size_t to);
  const std::uint64_t* table(unsigned cls);

  const DanglingShares* shares_ = nullptr;
  std::array<std::vector<std::uint64_t>, 256> tables_;
  std::array<bool, 256> ready_{};
  std::array<const std::uint64_t*, 256> quick_{};  // ready tables of classes without ties
};

}  // namespace vantrel::graph::internal
