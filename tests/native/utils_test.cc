// Unit tests of the retrieval utilities: content hash, word sets, Jaccard, MMR, line ranges.
#include "util/utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/common.h"

namespace vantrel {
namespace {

// Copies the digest's characters into a string so that they compare with literals.
std::string hash_of(std::string_view text) {
  auto h = content_hash(text);
  return {h.data(), h.size()};
}

// Each expected value is the 16-character text returned for that input. The million-byte input
// runs through many blocks.
TEST(ContentHash, KnownDigests) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c14"},
      {"abc", "ba7816bf8f01cfea"},
      {"\xc3\xa9", "4a99557e4033c353"},  // é as UTF-8
      // FIPS 180-4 two-block example: padding spills into a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb92"},
  };
  // The failure label is the input's size, since one input is a million bytes long.
  for (const Case& c : cases) EXPECT_EQ(hash_of(c.text), c.expected) << c.text.size();
}

// The bytes are hashed as given: CRLF is not turned into LF, and an embedded NUL byte counts.
TEST(ContentHash, BytesAreTakenAsTheyAre) {
  EXPECT_NE(hash_of("a\r\nb"), hash_of("a\nb"));
  EXPECT_NE(hash_of(std::string_view("a\0b", 3)), hash_of("a"));
}

// Eight threads hash at the same time, 2000 times each. Every thread writes only its own slot, and
// all must end with the same digest as a single call.
TEST(ContentHash, ThreadsHashIndependently) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) results[t] = hash_of("abc");
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) EXPECT_EQ(r, "ba7816bf8f01cfea");
}

// ---- Word sets and Jaccard -------------------------------------------------------------------

std::vector<std::string> sorted_words(std::string_view text) {
  // WordSet's order is not relied on; the words are sorted before comparing.
  std::vector<std::string> out;
  for (std::string_view w : WordSet(text).words()) out.emplace_back(w);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WordSet, EveryWhiteSpaceCodePointSplitsAndNothingElse) {
  const char* separators[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  // The count guards the list against an accidental edit.
  ASSERT_EQ(std::size(separators), 25u);
  for (const char* sep : separators) {
    // Repeated and trailing separators must not produce empty words.
    EXPECT_EQ(sorted_words(std::string("a") + sep + "b" + sep + sep),
              (std::vector<std::string>{"a", "b"}))
        << "separator bytes " << sep;
  }
  // Neighbours of the separators in code-point space or in encoding, and characters that other
  // splitters treat as space (Python's str.split takes U+001C..U+001F): all stay inside words.
  const char* joiners[] = {
      "\x1c", "\x1f", "\xC2\x84", "\xC2\xA1", "\xE1\x9A\x81", "\xE1\xA0\x8E" /* U+180E */,
      "\xE2\x80\x8B" /* U+200B */, "\xE2\x80\xAA", "\xE2\x80\xAE", "\xE2\x81\xA0",
      "\xE2\x81\x9E", "\xE3\x80\x81", "\xEF\xBB\xBF" /* U+FEFF */, ".", "_"};
  for (const char* joiner : joiners) {
    const std::string word = std::string("a") + joiner + "b";
    // Each joiner, including the Python split characters U+001C to U+001F, must leave "a", the
    // joiner and "b" as one word.
    EXPECT_EQ(sorted_words(word), std::vector<std::string>{word}) << "joiner bytes " << joiner;
  }
}

// The splitter skips eight bytes at a time; a separator or a look-alike must be seen at every
// position within those eight-byte steps, next to every kind of byte.
TEST(WordSet, SeparatorsAreFoundAtEveryOffset) {
  const char* separators[] = {"\t", " ", "\r", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80"};
  const char* joiners[] = {"\x01", "\x1f", "!", "\x7f", "\xC2\xA1", "\xE2\x80\x8B"};
  // Left and right runs of 0 to 18 and 0 to 10 bytes put the separator at every offset within the
  // eight-byte steps, across more than one step, and at both ends of the text.
  for (std::size_t left = 0; left < 19; ++left) {
    for (std::size_t right = 0; right < 11; ++right) {
      const std::string a(left, 'x');
      const std::string b(right, 'y');
      for (const char* sep : separators) {
        std::vector<std::string> expected;
        // An empty side adds no word, so a lone separator gives an empty set.
        if (left > 0) expected.push_back(a);
        if (right > 0) expected.push_back(b);
        EXPECT_EQ(sorted_words(a + sep + b), expected) << left << " " << right << " " << sep;
      }
      for (const char* joiner : joiners) {
        const std::string word = a + joiner + b;
        EXPECT_EQ(sorted_words(word), std::vector<std::string>{word})
            << left << " " << right << " " << joiner;
      }
    }
  }
}

TEST(WordSet, DuplicatesCountOnceAndTruncatedSequencesAreWordBytes) {
  // Repeated words count once, so "x y x  y\tx" holds two words.
  EXPECT_EQ(WordSet("x y x  y\tx").size(), 2u);
  EXPECT_EQ(WordSet("").size(), 0u);
  EXPECT_EQ(WordSet(" \t\n\xE3\x80\x80").size(), 0u);
  // A lead byte of a separator cut off at the end of the text is not a separator.
  EXPECT_EQ(sorted_words("a \xE2\x80"), (std::vector<std::string>{"a", "\xE2\x80"}));
  EXPECT_EQ(sorted_words("a\xC2"), std::vector<std::string>{"a\xC2"});
  // Many words force the table to grow past its first size; every word stays findable.
  std::string text;
  // 5000 words with 3000 distinct values make the table grow and test that duplicates are
  // collapsed at the larger size.
  for (int i = 0; i < 5000; ++i) text += "w" + std::to_string(i % 3000) + " ";
  const WordSet big(text);
  EXPECT_EQ(big.size(), 3000u);
  EXPECT_TRUE(big.contains("w2999"));
  EXPECT_FALSE(big.contains("w3000"));
  // Separators never leave an empty word behind, so "" is not a member.
  EXPECT_FALSE(big.contains(""));
}

// The expected values are shared words over all distinct words, with words split on white space
// only and compared case-sensitively, punctuation included. In the last row, 2 shared words over 7
// + 3 - 2 = 8 distinct words gives 0.25. Two texts with no words score 1.0.
TEST(Jaccard, HandComputedCases) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  const Case cases[] = {
      {"a b c", "b c d", 0.5},
      {"a b", "b a a", 1.0},
      {"Foo", "foo", 0.0},
      {"end.", "end", 0.0},
      {"", "", 1.0},
      {"  ", "\t\n", 1.0},
      {"", "a", 0.0},
      {"a", "", 0.0},
      {"a\xC2\xA0" "b", "a b", 1.0},           // no-break space splits
      {"a\xE3\x80\x80" "b", "b a", 1.0},       // ideographic space splits
      {"a\xE2\x80\x8B" "b", "a b", 0.0},       // zero-width space does not
      {"a b c", "a", 1.0 / 3.0},
      {"x1 x2 x3 x4 x5 x6 x7", "x1 x2 y", 2.0 / 8.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jaccard_similarity(c.a, c.b), c.expected) << c.a << " | " << c.b;
    // Each pair is also checked in reverse, so the result must not depend on argument order.
    EXPECT_EQ(jaccard_similarity(c.b, c.a), c.expected) << c.b << " | " << c.a;
  }
}

TEST(Jaccard, BatchEqualsPairwise) {
  const std::vector<std::string_view> texts = {"a b", "", "c", "b  a\n", "a a a", "d e f g"};
  // One query text is compared with each text of the list, and the results come back in list
  // order.
  const std::vector<double> batch = jaccard_similarity_batch("a b", texts);
  ASSERT_EQ(batch.size(), texts.size());
  EXPECT_EQ(batch[0], 1.0);
  EXPECT_EQ(batch[1], 0.0);
  EXPECT_EQ(batch[2], 0.0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(batch[i], jaccard_similarity("a b", texts[i])) << i;
  }
  // An empty text against an empty text scores 1.0 in the batch too, and an empty list gives an
  // empty result.
  EXPECT_EQ(jaccard_similarity_batch("", {""}), std::vector<double>{1.0});
  EXPECT_TRUE(jaccard_similarity_batch("a", {}).empty());
}

// ---- MMR --------------------------------------------------------------------------------------

// The selection written the straightforward way: ordered sets of copied words, and the whole
// selection rescanned for every candidate at every step, stopping at a similarity of 1.0.
std::vector<std::uint64_t> reference_mmr(const std::vector<float>& scores,
                                         const std::vector<std::string>& contents,
                                         std::uint64_t target, float lambda) {
  // With no items or a target of 0, the selection is empty.
  const std::size_t n = scores.size();
  if (target == 0 || n == 0) return {};
  // Lambda is clamped to [0, 1]. A NaN fails both comparisons and stays NaN, which makes every MMR
  // value NaN.
  if (lambda < 0.0f) lambda = 0.0f;
  if (lambda > 1.0f) lambda = 1.0f;
  std::vector<std::set<std::string>> sets;
  for (const std::string& text : contents) {
    std::set<std::string> words;
    for (std::string_view w : WordSet(text).words()) words.emplace(w);
    sets.push_back(words);
  }
  // Similarity is Jaccard computed in float. Two empty sets give 0 here, unlike
  // jaccard_similarity, which gives 1.0.
  auto sim = [&](std::size_t a, std::size_t b) {
    std::size_t common = 0;
    for (const auto& w : sets[a]) common += sets[b].count(w);
    float u = static_cast<float>(sets[a].size() + sets[b].size()) - static_cast<float>(common);
    return u > 0.0f ? static_cast<float>(common) / u : 0.0f;
  };
  // Item 0 always comes first, whatever its score.
  std::vector<std::uint64_t> selected{0};
  std::vector<bool> taken(n, false);
  taken[0] = true;
  // At most the smaller of n and target items are selected.
  const std::size_t m = std::min<std::uint64_t>(n, target);
  while (selected.size() < m) {
    float best = -std::numeric_limits<float>::infinity();
    std::size_t pick = n;
    for (std::size_t k = 0; k < n; ++k) {
      if (taken[k]) continue;
      float max_sim = 0.0f;
      for (std::uint64_t s : selected) {
        float v = sim(k, s);
        if (v > max_sim) max_sim = v;
        // Similarity cannot exceed 1.0, so the scan of the selection stops there.
        if (v >= 1.0f) break;
      }
      // In the duplicate row with lambda 0.7, after item 0: item 1 is identical, giving 0 × 0.3 +
      // 0.8 × 0.7 = 0.56, while item 2 shares nothing, giving 0.3 + 0.49 = 0.79. So item 2 is
      // taken before item 1.
      float mmr = ((1.0f - max_sim) * (1.0f - lambda)) + (scores[k] * lambda);
      // The strict comparison keeps the lowest index among ties. A NaN or -inf value never beats
      // -inf, so such an item is never picked.
      if (mmr > best) {
        best = mmr;
        pick = k;
      }
    }
    // When no candidate beats -inf, selection stops short of the target.
    if (pick == n) break;
    selected.push_back(pick);
    taken[pick] = true;
  }
  return selected;
}

// Passes views of the caller's strings, with lambda 0.7 by default.
std::vector<std::uint64_t> mmr(const std::vector<float>& scores,
                               const std::vector<std::string>& contents, std::uint64_t target,
                               float lambda = 0.7f) {
  std::vector<std::string_view> views(contents.begin(), contents.end());
  return mmr_select_indices(scores, views, target, lambda);
}

TEST(Mmr, HandComputedCases) {
  using Ids = std::vector<std::uint64_t>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<std::string> contents;
    std::uint64_t target;
    float lambda;
    Ids expected;
  };
  // In the lambda 0 row, after item 0 ("a b"), item 3 shares nothing and scores 1, item 2 has
  // similarity 1/3 and scores 2/3, and item 1 is a duplicate and scores 0. That gives the order 0,
  // 3, 2, 1.
  const Case cases[] = {
      {"duplicate pushed back", {0.9f, 0.8f, 0.7f}, {"a b", "a b", "c d"}, 3, 0.7f, {0, 2, 1}},
      {"target 0", {0.9f}, {"a"}, 0, 0.7f, {}},
      {"no items", {}, {}, 5, 0.7f, {}},
      {"target 1 takes item 0", {0.1f, 0.9f}, {"a", "b"}, 1, 0.7f, {0}},
      {"target beyond n", {0.1f, 0.3f, 0.2f}, {"a", "b", "c"}, 10, 0.7f, {0, 1, 2}},
      {"lambda 1: by score, ties by index", {0.0f, 0.5f, 0.9f, 0.5f}, {"a", "a", "a", "a"}, 4,
       1.0f, {0, 2, 1, 3}},
      {"lambda above 1 clamps", {0.0f, 0.5f, 0.9f, 0.5f}, {"a", "a", "a", "a"}, 4, 5.0f,
       {0, 2, 1, 3}},
      {"lambda 0: least similar first", {0.0f, 9.0f, 1.0f, 5.0f}, {"a b", "a b", "a c", "x y"},
       4, 0.0f, {0, 3, 2, 1}},
      {"lambda below 0 clamps", {0.0f, 9.0f, 1.0f, 5.0f}, {"a b", "a b", "a c", "x y"}, 4, -2.0f,
       {0, 3, 2, 1}},
      {"NaN lambda stops after item 0", {0.5f, 0.9f}, {"a", "b"}, 2, nan, {0}},
      {"NaN score never chosen", {0.5f, nan, 0.1f}, {"a", "b", "c"}, 3, 0.7f, {0, 2}},
      {"NaN score of item 0 still first", {nan, 0.1f}, {"a", "b"}, 2, 0.7f, {0, 1}},
      {"-inf score never chosen", {0.5f, -std::numeric_limits<float>::infinity(), 0.1f},
       {"a", "b", "c"}, 3, 1.0f, {0, 2}},
      // Empty texts are unrelated (similarity 0), so item 1 is not pushed behind item 2.
      {"empty texts not similar", {0.5f, 0.8f, 0.7f}, {"", "", "a"}, 3, 0.5f, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    // Each row checks both the library and the reference, so the reference is itself held to the
    // hand-computed answers.
    EXPECT_EQ(mmr(c.scores, c.contents, c.target, c.lambda), c.expected) << c.name;
    EXPECT_EQ(reference_mmr(c.scores, c.contents, c.target, c.lambda), c.expected)
        << "reference: " << c.name;
  }
}

// The length check is made before the early return for an empty selection, so a mismatch fails
// even with target 0.
TEST(Mmr, LengthMismatchFailsEvenForAnEmptySelection) {
  for (std::uint64_t target : {0u, 2u}) {
    try {
      mmr({0.1f, 0.2f, 0.3f}, {"a", "b"}, target);
      FAIL() << "no error for target " << target;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kValue);
      EXPECT_STREQ(error.what(), "scores and contents must have the same length");
    }
  }
}

// The fixed seed makes the 300 rounds repeatable. n ranges over 0 to 24 and target over 0 to 29,
// so targets often exceed n.
TEST(Mmr, MatchesStraightforwardSelectionOnRandomInputs) {
  std::mt19937 rng(20261212);
  const char* vocabulary[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = rng() % 25;
    std::vector<float> scores;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < n; ++i) {
      // Coarse scores make exact ties common, so the tie rule is exercised too.
      scores.push_back(static_cast<float>(rng() % 5) / 4.0f);
      std::string text;
      // Texts have 0 to 4 words from eight letters, so empty texts and full overlaps are frequent.
      for (auto w = rng() % 5; w > 0; --w) text += std::string(vocabulary[rng() % 8]) + " ";
      contents.push_back(text);
    }
    const std::uint64_t target = rng() % 30;
    // Lambda runs from -0.1 to 1.1 in steps of 0.1, so both clamps are exercised.
    const float lambda = static_cast<float>(static_cast<int>(rng() % 13) - 1) / 10.0f;
    EXPECT_EQ(mmr(scores, contents, target, lambda),
              reference_mmr(scores, contents, target, lambda))
        << "round " << round;
  }
}

// ---- Line-range extraction ------------------------------------------------------------------

// A fresh directory tree under the system's temporary directory, removed afterwards.
class LineRangeTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's of the pattern in place, so the buffer holds the new directory's
  // path. The tree has a repo directory with a sub directory.
  void SetUp() override {
    char pattern[] = "/tmp/vantrel_lines_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    repo_ = base_ + "/repo";
    ASSERT_EQ(::mkdir(repo_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((repo_ + "/sub").c_str(), 0700), 0);
  }
  void TearDown() override {
    // The path is quoted for the shell, and the mkdtemp pattern puts no quote character into it.
    const std::string command = "rm -rf '" + base_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  void write(const std::string& relative, const std::string& bytes) {
    // Binary mode writes the bytes unchanged, CRs and invalid UTF-8 included.
    std::ofstream out(base_ + "/" + relative, std::ios::binary);
    out << bytes;
  }
  LineRange extract(const std::string& name, std::uint64_t first, std::uint64_t last,
                    std::optional<std::uint64_t> limit = std::nullopt) {
    return extract_code_by_line_range(repo_, name, first, last, limit);
  }
  // Runs the extraction expecting an Error; returns its kind and message.
  std::pair<ErrorKind, std::string> failure(const std::string& repo, const std::string& name,
                                            std::uint64_t first = 1, std::uint64_t last = 1) {
    try {
      extract_code_by_line_range(repo, name, first, last, std::nullopt);
    } catch (const Error& error) {
      return {error.kind(), error.message()};
    }
    ADD_FAILURE() << "no error for " << name;
    return {ErrorKind::kRuntime, ""};
  }

  std::string base_;
  std::string repo_;
};

TEST_F(LineRangeTest, RangesCountsAndTruncation) {
  write("repo/abc.txt", "alpha\nbeta\ngamma\n");
  write("repo/open.txt", "alpha\nbeta\ngamma");
  write("repo/empty.txt", "");
  write("repo/lf.txt", "\n");
  write("repo/crlf.txt", "one\r\ntwo\r\n");
  write("repo/short.txt", "ab\ncd\n");
  write("repo/long.txt", "abcdef\nxy\n");
  write("repo/accents.txt", "\xC3\xA9\xC3\xA9\xC3\xA9\nz\n");
  struct Case {
    const char* file;
    std::uint64_t first, last;
    std::optional<std::uint64_t> limit;
    const char* code;
    std::uint64_t end, count;
    bool truncated;
  };
  const Case cases[] = {
      {"abc.txt", 2, 2, {}, "beta\n", 2, 3, false},
      {"abc.txt", 1, 3, {}, "alpha\nbeta\ngamma\n", 3, 3, false},
      {"abc.txt", 2, 10, {}, "beta\ngamma\n", 3, 3, true},
      {"open.txt", 3, 3, {}, "gamma", 3, 3, false},
      {"empty.txt", 1, 1, {}, "", 0, 0, false},
      {"empty.txt", 1, 5, {}, "", 0, 0, true},
      {"lf.txt", 1, 1, {}, "\n", 1, 1, false},
      {"crlf.txt", 1, 2, {}, "one\r\ntwo\r\n", 2, 2, false},
      {"short.txt", 1, 2, 4, "ab\n", 1, 2, true},        // whole lines measured in bytes
      {"short.txt", 1, 2, 6, "ab\ncd\n", 2, 2, false},   // exactly at the limit
      {"short.txt", 2, 2, 2, "cd", 2, 2, true},          // first line alone too long: cut
      {"long.txt", 1, 2, 2, "ab", 1, 2, true},
      {"long.txt", 1, 2, 0, "", 1, 2, true},
      {"accents.txt", 1, 2, 3, "\xC3\xA9\xC3\xA9\xC3\xA9", 1, 2, true},  // 3 chars, 6 bytes
      {"accents.txt", 1, 1, 5, "\xC3\xA9\xC3\xA9\xC3\xA9\n", 1, 2, true},  // 4 chars < 5
      {"accents.txt", 1, 1, 7, "\xC3\xA9\xC3\xA9\xC3\xA9\n", 1, 2, false},
      {"./abc.txt", 1, 1, {}, "alpha\n", 1, 3, false},
  };
  for (const Case& c : cases) {
    const LineRange got = extract(c.file, c.first, c.last, c.limit);
    const std::string label = std::string(c.file) + " " + std::to_string(c.first) + "-" +
                              std::to_string(c.last);
    EXPECT_EQ(got.code, c.code) << label;
    // The returned start always equals the requested first line in these rows.
    EXPECT_EQ(got.extracted_line_start, c.first) << label;
    EXPECT_EQ(got.extracted_line_end, c.end) << label;
    EXPECT_EQ(got.file_line_count, c.count) << label;
    EXPECT_EQ(got.truncated, c.truncated) << label;
  }
}

// The early rows use a repository that does not exist, so each expected message shows which check
// comes first. Line numbers are checked first, then the path's shape, then the repository, then
// opening the file, then containment, and last the read.
TEST_F(LineRangeTest, RefusalsInOrder) {
  write("repo/a.txt", "x\ny\nz\n");
  write("repo/bad.txt", "ok\n\xFF\n");
  write("outside.txt", "secret\n");
  // The link resolves to a file beside the repository, outside it.
  ASSERT_EQ(::symlink("../outside.txt", (repo_ + "/escape").c_str()), 0);
  ASSERT_EQ(::symlink("/", (repo_ + "/root").c_str()), 0);
  ASSERT_EQ(::mkfifo((repo_ + "/fifo").c_str(), 0600), 0);
  const std::string missing = base_ + "/nowhere";
  const std::string enoent = "No such file or directory (os error 2)";
  struct Case {
    std::string repo, name;
    std::uint64_t first, last;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {missing, "../x", 0, 1, ErrorKind::kValue, "line_start must be >= 1"},
      {missing, "../x", 5, 3, ErrorKind::kValue, "line_end must be >= line_start"},
      {missing, "/etc/hosts", 1, 1, ErrorKind::kValue, "absolute paths are not allowed"},
      {missing, "../x", 1, 1, ErrorKind::kValue, "path traversal is not allowed"},
      {missing, "a/../b", 1, 1, ErrorKind::kValue, "path traversal is not allowed"},
      {missing, "sub/..", 1, 1, ErrorKind::kValue, "path traversal is not allowed"},
      {missing, "a.txt", 1, 1, ErrorKind::kValue, "invalid repo_path: " + enoent},
      {std::string("rep\0o", 5), "a.txt", 1, 1, ErrorKind::kValue,
       "invalid repo_path: file name contained an unexpected NUL byte"},
      {repo_, "nope.txt", 1, 1, ErrorKind::kFileNotFound,
       "cannot read file: nope.txt (" + enoent + ")"},
      {repo_, "a.txt/x", 1, 1, ErrorKind::kFileNotFound,
       "cannot read file: a.txt/x (Not a directory (os error 20))"},
      {repo_, std::string("a\0.txt", 6), 1, 1, ErrorKind::kFileNotFound,
       std::string("cannot read file: a") + '\0' +
           ".txt (file name contained an unexpected NUL byte)"},
      {repo_, "escape", 1, 1, ErrorKind::kValue, "file escapes repo root"},
      {repo_, "root/etc", 1, 1, ErrorKind::kValue, "file escapes repo root"},
      {repo_, "", 1, 1, ErrorKind::kOs, "read failed: Is a directory (os error 21)"},
      {repo_, ".", 1, 1, ErrorKind::kOs, "read failed: Is a directory (os error 21)"},
      {repo_, "fifo", 1, 1, ErrorKind::kOs, "read failed: not a regular file"},
      {repo_, "bad.txt", 1, 1, ErrorKind::kOs, "read failed: stream did not contain valid UTF-8"},
      {repo_, "a.txt", 4, 4, ErrorKind::kValue, "line_start beyond end of file (3 lines)"},
  };
  for (const Case& c : cases) {
    const auto [kind, message] = failure(c.repo, c.name, c.first, c.last);
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// Links are resolved before the containment check. A link to a target inside the repository is
// followed.
TEST_F(LineRangeTest, LinksInsideAreFollowedAndPrefixesCompareByComponent) {
  write("repo/sub/target.txt", "inside\n");
  ASSERT_EQ(::symlink("sub/target.txt", (repo_ + "/link").c_str()), 0);
  EXPECT_EQ(extract("link", 1, 1).code, "inside\n");
  // A sibling directory whose name extends the repository's is outside it.
  ASSERT_EQ(::mkdir((repo_ + "x").c_str(), 0700), 0);
  write("repox/f.txt", "near\n");
  // "repox" begins with the repository's path as a string. It must still count as outside, because
  // paths are compared by component.
  ASSERT_EQ(::symlink("../repox/f.txt", (repo_ + "/near").c_str()), 0);
  EXPECT_EQ(failure(repo_, "near").second, "file escapes repo root");
  // A repository given with a trailing slash, or through a link, is the same directory.
  EXPECT_EQ(extract_code_by_line_range(repo_ + "/", "link", 1, 1, {}).code, "inside\n");
  // The repository is reached through a link to it, and the doubled slash in the name must still
  // resolve.
  ASSERT_EQ(::symlink("repo", (base_ + "/alias").c_str()), 0);
  EXPECT_EQ(extract_code_by_line_range(base_ + "/alias", "sub//target.txt", 1, 1, {}).code,
            "inside\n");
}

// Root reads a file whatever its permission bits, so as root the extraction runs in a child
// process that has given up root for the unprivileged "nobody" user id.
TEST_F(LineRangeTest, UnreadableFileIsNotFound) {
  // With no permission bits set, opening fails for a non-root user with EACCES, and that is
  // reported as file not found.
  write("repo/secret.txt", "x\n");
  ASSERT_EQ(::chmod((repo_ + "/secret.txt").c_str(), 0), 0);
  const std::string expected = "cannot read file: secret.txt (Permission denied (os error 13))";
  if (::geteuid() != 0) {
    EXPECT_EQ(failure(repo_, "secret.txt").second, expected);
    return;
  }
  // mkdtemp creates the directory with mode 0700, so it is opened to 0755 for the child to reach
  // the repository after it drops root.
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(repo_.c_str(), 0755), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is dropped before the user, because a process that is no longer root cannot change
  // its group.
  if (child == 0) {
    ::close(fds[0]);
    std::string message = "could not drop root";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      try {
        extract_code_by_line_range(repo_, "secret.txt", 1, 1, std::nullopt);
        message = "no error";
      } catch (const Error& error) {
        // A correct kind adds no prefix, so the parent's string equals the expected message
        // exactly.
        message = (error.kind() == ErrorKind::kFileNotFound ? "" : "wrong kind: ") +
                  error.message();
      }
    }
    // _exit skips the test framework's exit handlers in the child. The exit status reports whether
    // the whole message reached the pipe.
    const ssize_t written = ::write(fds[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Reaping the child checks that it exited normally with status 0.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, expected);
}

TEST_F(LineRangeTest, InvalidUtf8AnywhereFails) {
  const std::string bad_bytes[] = {
      "\xFF", "\xC0\xAF" /* overlong */, "\xED\xA0\x80" /* surrogate */,
      "\xF4\x90\x80\x80" /* above U+10FFFF */, "\xE2\x82" /* cut short */};
  for (const std::string& bad : bad_bytes) {
    for (const std::string& content :
         {bad + "\nb\nc\n", "a\n" + bad + "\nc\n", "a\nb\nc\n" + bad, "a\nb\n" + bad}) {
      write("repo/f.txt", content);
      EXPECT_EQ(failure(repo_, "f.txt", 2, 2).second,
                "read failed: stream did not contain valid UTF-8");
    }
  }
}

// Lines and characters that straddle the 8 KiB reads come out whole.
TEST_F(LineRangeTest, StreamingAcrossReadBoundaries) {
  // Pieces of 1 to 4 bytes make characters straddle read boundaries. Every third line ends in
  // CRLF.
  std::string content;
  std::vector<std::string> lines;
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\x89", " "};
  for (int i = 0; i < 400; ++i) {
    std::string line;
    const std::size_t length = i == 100 ? 20000 : rng() % 300;  // one line longer than a read
    while (line.size() < length) line += pieces[rng() % 5];
    line += i % 3 == 0 ? "\r\n" : "\n";
    lines.push_back(line);
    content += line;
  }
  write("repo/big.txt", content);
  // Takes 1-based, inclusive line numbers and joins those lines with their endings.
  auto joined = [&](std::size_t first, std::size_t last) {
    std::string text;
    for (std::size_t i = first; i <= last; ++i) text += lines[i - 1];
    return text;
  };
  EXPECT_EQ(extract("big.txt", 1, 400).code, content);
  for (std::size_t first : {1u, 50u, 99u, 101u, 102u, 399u}) {
    const LineRange got = extract("big.txt", first, first + 5);
    EXPECT_EQ(got.code, joined(first, std::min<std::size_t>(first + 5, 400))) << first;
    EXPECT_EQ(got.file_line_count, 400u);
  }
  // The long line cut to its first 5000 characters: the cut lands in a later read.
  const LineRange cut = extract("big.txt", 101, 103, 5000);
  std::size_t chars = 0;
  // Characters are counted as bytes that are not UTF-8 continuation bytes (10xxxxxx).
  for (char b : cut.code) chars += (static_cast<unsigned char>(b) & 0xC0) != 0x80 ? 1u : 0u;
  EXPECT_EQ(chars, 5000u);
  EXPECT_EQ(lines[100].compare(0, cut.code.size(), cut.code), 0);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.extracted_line_end, 101u);
  // Whole lines up to a byte limit that falls inside the long line.
  const std::size_t before = joined(95, 100).size();
  const LineRange bytes = extract("big.txt", 95, 110, before + 100);
  EXPECT_EQ(bytes.code, joined(95, 100));
  EXPECT_EQ(bytes.extracted_line_end, 100u);
  EXPECT_TRUE(bytes.truncated);
}

}  // namespace
}  // namespace vantrel
