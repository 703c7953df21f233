// Unit tests of PageRank's exact summation of dangling-share runs: every run caught up by the
// adder must have the bits of the plain loop that adds the shares one by one, for share lists
// made to produce ties (shares exactly halfway between two floats of a binade), binade
// crossings, subnormals, zeros and overflow to infinity.
#include "graph/graph_pagerank_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vantrel::graph::internal {
namespace {

float literal_run(float v, const std::vector<float>& d, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) v += d[k];
  return v;
}

// Shares with their chain from `start`, prepared for adders.
struct Round {
  Round(std::vector<float> shares, float start) : d(std::move(shares)) {
    chain.assign(d.size() + 1, start);
    for (std::size_t k = 0; k < d.size(); ++k) chain[k + 1] = chain[k] + d[k];
    prepared.prepare(d.data(), chain.data(), d.size());
  }
  std::vector<float> d;
  std::vector<float> chain;
  DanglingShares prepared;
};

float catch_up(RunAdder& adder, float v, std::size_t from, std::size_t to) {
  adder.move_to(from);
  const RunAdder::Held held = adder.hold(v);
  adder.move_to(to);
  return adder.catch_up(held);
}

enum class Kind {
  kRandom,          // random significands over a few binades
  kPowersOfTwo,     // every share a tie in some class
  kShortSignificands,  // few significant bits: ties in many classes
  kEqual,           // one value repeated, as in a first round
  kGrowing,         // from tiny to large, so that runs cross many binades
  kTinyAndZero,     // zeros, -0.0, subnormals
  kHuge,            // sums overflow to +inf; some shares are +inf
};

std::vector<float> make_shares(Kind kind, std::size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(1.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-32, -22);
  std::uniform_int_distribution<int> small_odd(0, 7);
  std::vector<float> d(count);
  const float repeated = std::ldexp(unit(rng), exponent(rng));
  for (std::size_t k = 0; k < count; ++k) {
    switch (kind) {
      case Kind::kRandom:
        d[k] = std::ldexp(unit(rng), exponent(rng));
        break;
      case Kind::kPowersOfTwo:
        d[k] = std::ldexp(1.0f, exponent(rng));
        break;
      case Kind::kShortSignificands:
        d[k] = std::ldexp(static_cast<float>(2 * small_odd(rng) + 1), exponent(rng));
        break;
      case Kind::kEqual:
        d[k] = repeated;
        break;
      case Kind::kGrowing:
        d[k] = std::ldexp(unit(rng), -60 + static_cast<int>(50 * k / count));
        break;
      case Kind::kTinyAndZero: {
        const unsigned pick = rng() % 4;
        d[k] = pick == 0   ? 0.0f
               : pick == 1 ? -0.0f
               : pick == 2 ? float_of(1 + static_cast<std::uint32_t>(rng() % 0x7FFFFFu))  // subnormal
                           : std::ldexp(unit(rng), -126 + static_cast<int>(rng() % 8));
        break;
      }
      case Kind::kHuge:
        d[k] = rng() % 200 == 0 ? std::numeric_limits<float>::infinity()
                                : std::ldexp(unit(rng), 100 + static_cast<int>(rng() % 28));
        break;
    }
  }
  return d;
}

// Start values: zero, subnormals, values near the shares and far above them, values at the top
// of a binade (the next addition may leave it), and +inf.
float make_value(Kind kind, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(1.0f, 2.0f);
  const int base = kind == Kind::kHuge ? 100 : kind == Kind::kTinyAndZero ? -140 : -32;
  switch (rng() % 8) {
    case 0:
      return 0.0f;
    case 1:
      return float_of(1 + static_cast<std::uint32_t>(rng() % 0x7FFFFFu));
    case 2:
      return std::numeric_limits<float>::infinity();
    case 3: {  // significand 2^24 - 1
      const std::uint32_t e = static_cast<std::uint32_t>(std::max(1, base + 127 + static_cast<int>(rng() % 30)));
      return float_of((std::min<std::uint32_t>(e, 254) << 23) | 0x7FFFFFu);
    }
    default:
      return std::ldexp(unit(rng), base + static_cast<int>(rng() % 30));
  }
}

class RunsMatchTheLiteralLoop : public ::testing::TestWithParam<Kind> {};

TEST_P(RunsMatchTheLiteralLoop, ForRandomRunsAndStartValues) {
  std::mt19937 rng(static_cast<unsigned>(GetParam()) * 7919u + 1);
  RunAdder adder;  // reused across rounds, as in a PageRank call
  for (int round = 0; round < 6; ++round) {
    const std::size_t count = round == 0 ? 1 : 1 + rng() % 2500;
    Round r(make_shares(GetParam(), count, rng), make_value(GetParam(), rng));
    adder.start(r.prepared);
    for (int query = 0; query < 400; ++query) {
      std::size_t from = rng() % (count + 1);
      std::size_t to = rng() % (count + 1);
      if (from > to) std::swap(from, to);
      if (query % 10 == 0) to = count;
      const float v = make_value(GetParam(), rng);
      ASSERT_EQ(bits_of(catch_up(adder, v, from, to)), bits_of(literal_run(v, r.d, from, to)))
          << "round " << round << " value " << v << " run [" << from << ", " << to << ")";
    }
    // The untouched start value follows the chain.
    for (std::size_t to : {std::size_t{0}, count / 2, count}) {
      adder.move_to(to);
      ASSERT_EQ(bits_of(adder.catch_up(RunAdder::held_at_start())), bits_of(r.chain[to]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ShareKinds, RunsMatchTheLiteralLoop,
                         ::testing::Values(Kind::kRandom, Kind::kPowersOfTwo,
                                           Kind::kShortSignificands, Kind::kEqual,
                                           Kind::kGrowing, Kind::kTinyAndZero, Kind::kHuge));

TEST(Runs, ValuesHeldTogetherAsAPageRankRoundHoldsThem) {
  // Many values advanced in turns through the same shares, each caught up and held again at
  // increasing positions with a float added in between, against the same done literally.
  std::mt19937 rng(42);
  for (Kind kind : {Kind::kRandom, Kind::kShortSignificands, Kind::kEqual}) {
    Round r(make_shares(kind, 3000, rng), std::ldexp(1.0f, -25));
    RunAdder adder;
    adder.start(r.prepared);
    std::vector<RunAdder::Held> held(50, RunAdder::held_at_start());
    std::vector<float> literal(50, r.chain[0]);
    std::vector<std::size_t> at(50, 0);
    for (std::size_t position = 0; position <= 3000; position += 1 + rng() % 40) {
      adder.move_to(position);
      for (int touch = 0; touch < 5; ++touch) {
        const std::size_t v = rng() % held.size();
        const float added = std::ldexp(1.0f + static_cast<float>(rng() % 64) / 64.0f,
                                       -30 + static_cast<int>(rng() % 12));
        held[v] = adder.hold(adder.catch_up(held[v]) + added);
        literal[v] = literal_run(literal[v], r.d, at[v], position) + added;
        at[v] = position;
      }
    }
    adder.move_to(3000);
    for (std::size_t v = 0; v < held.size(); ++v) {
      ASSERT_EQ(bits_of(adder.catch_up(held[v])), bits_of(literal_run(literal[v], r.d, at[v], 3000)))
          << "value " << v;
    }
  }
}

TEST(Runs, CraftedTiesAndBinadeCrossings) {
  struct Case {
    const char* what;
    float v;
    std::vector<float> d;
  };
  const float u = std::ldexp(1.0f, -23);  // the unit of [1, 2)
  const Case cases[] = {
      // Half a unit each: the first tie rounds by the value's parity, the others stay even.
      {"ties on an odd value", 1.0f + u, std::vector<float>(100, u / 2)},
      {"ties on an even value", 1.0f + 2 * u, std::vector<float>(100, u / 2)},
      // One and a half units: alternately rounded up and down.
      {"ties of 3/2 units", 1.0f, std::vector<float>(1000, 1.5f * u)},
      // The top of the binade: the next share leaves it, and then counts in units twice as big.
      {"top of a binade", std::nextafter(2.0f, 0.0f), std::vector<float>(100, u)},
      {"tie at the top", std::nextafter(2.0f, 0.0f), std::vector<float>(10, u / 2)},
      // From 1 to well past 2^20: many binades in one run.
      {"many binades", 1.0f, std::vector<float>(2000, 1024.0f)},
      {"zero start", 0.0f, std::vector<float>(50, std::ldexp(1.0f, -140))},
      {"subnormal to normal", std::ldexp(1.0f, -127), std::vector<float>(300, std::ldexp(3.0f, -133))},
      {"overflow", std::ldexp(1.0f, 127), std::vector<float>(50, std::ldexp(1.0f, 125))},
  };
  for (const Case& c : cases) {
    Round r(c.d, c.v);
    RunAdder adder;
    adder.start(r.prepared);
    for (std::size_t from = 0; from < c.d.size(); from += 1 + c.d.size() / 7) {
      for (std::size_t to = from; to <= c.d.size(); to += 1 + c.d.size() / 5) {
        EXPECT_EQ(bits_of(catch_up(adder, c.v, from, to)), bits_of(literal_run(c.v, c.d, from, to)))
            << c.what << " [" << from << ", " << to << ")";
      }
      EXPECT_EQ(bits_of(catch_up(adder, c.v, from, c.d.size())),
                bits_of(literal_run(c.v, c.d, from, c.d.size())))
          << c.what << " [" << from << ", end)";
    }
  }
}

TEST(Runs, TiesAreListedInTheirOneClass) {
  // 3 * 2^-20 has its lowest set bit at 2^-20: a tie where half a unit is 2^-20, so a unit
  // 2^-19, i.e. values in [2^4, 2^5), class 131. 1.0 is a tie where half a unit is 1: values
  // in [2^24, 2^25), class 151.
  const std::vector<float> d = {std::ldexp(3.0f, -20), 0.0f, std::ldexp(3.0f, -20), 1.0f};
  const std::vector<float> chain(d.size() + 1, 0.0f);
  DanglingShares shares;
  shares.prepare(d.data(), chain.data(), d.size());
  auto ties = [&](unsigned cls) {
    return std::vector<std::uint32_t>(shares.ties_begin(cls), shares.ties_end(cls));
  };
  EXPECT_EQ(ties(131), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(ties(151), (std::vector<std::uint32_t>{3}));
  for (unsigned cls = 1; cls < 255; ++cls) {
    if (cls != 131 && cls != 151) {
      EXPECT_TRUE(ties(cls).empty()) << cls;
    }
  }
}

}  // namespace
}  // namespace vantrel::graph::internal
