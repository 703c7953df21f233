// Word sets of texts split at Unicode white space (one text at a time, or many texts as numbers),
// and the word-level Jaccard similarity of two texts. Plain C++; no Python here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel {

// ---- Word sets -----------------------------------------------------------------------------

// The set of a text's words split at Unicode white space, with views into the text rather than
// copies. Not thread-safe to modify; const use from several threads is fine.
class WordSet {
 public:
  // An empty set.
  WordSet() = default;
  // The distinct words of `text`: the non-empty runs between the 25 White_Space code points
  // (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
  // U+205F, U+3000), compared as exact bytes. The set views `text`, which must outlive it.
  explicit WordSet(std::string_view text) { assign(text); }

  // Replaces the contents with the words of `text`, reusing the storage; same contract as above.
  void assign(std::string_view text);

  // assign(text), returning how many of the new words `other` holds: the same count as
  // common_count(other) afterwards, found in the same pass.
  std::size_t assign_counting_common(std::string_view text, const WordSet& other);

  // Empties the set in O(1), keeping its storage.
  void clear() noexcept;

  // Adds `word` (viewed, not copied) unless present; returns its index among the distinct words,
  // in order of first insertion. Throws std::length_error past 2^32 - 1 distinct words.
  std::size_t insert(std::string_view word);

  // Number of distinct words.
  std::size_t size() const noexcept { return words_.size(); }
  bool empty() const noexcept { return words_.empty(); }

  // Whether `word` is one of the set's words.
  bool contains(std::string_view word) const noexcept;

  // Number of words in both sets; walks the smaller set and probes the larger one.
  std::size_t common_count(const WordSet& other) const noexcept;

  // The distinct words, in order of first occurrence.
  std::vector<std::string_view> words() const;

 private:
  struct Word {
    std::string_view text;
    std::uint64_t hash = 0;
  };
  // A slot is live when its generation is the set's current one, so clearing is a counter step.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = 0;       // into words_
    std::uint32_t generation = 0;  // 0 never live
  };
  std::size_t insert(const Word& word);
  bool contains(const Word& word) const noexcept;
  // False proves the word absent; true means it may be present (see filter_).
  bool may_contain(std::uint64_t hash) const noexcept {
    return (filter_[hash >> 60] & (std::uint64_t{1} << ((hash >> 54) & 63))) != 0;
  }
  void grow();

  std::vector<Word> words_;  // distinct words, first occurrence first
  std::vector<Slot> slots_;  // open addressing, linear probing; size a power of two or 0
  std::uint32_t generation_ = 1;
  // One bit per word, chosen by the top bits of its hash: a clear bit proves a word absent
  // without a probe, which settles most lookups of a text's words in a small query's set.
  std::array<std::uint64_t, 16> filter_{};
};

// The word sets of many texts, as numbers: every distinct word of all the texts gets one id (in
// order of first occurrence), and text i holds the ids of its distinct words. Counting the words
// two texts share is then a walk over one text's ids against a marker array of the other's, with
// no hashing and no string comparison; the counts are the ones the sets of strings give.
struct NumberedWordSets {
  // The word sets of `texts`, split as WordSet splits. Throws std::length_error past 2^32 - 1
  // distinct words.
  explicit NumberedWordSets(const std::vector<std::string_view>& texts);

  std::vector<std::uint32_t> ids;    // all texts' ids, text after text
  std::vector<std::size_t> offsets;  // text i: ids[offsets[i], offsets[i + 1])
  std::size_t vocabulary = 0;        // distinct words in all

  std::size_t size(std::size_t text) const { return offsets[text + 1] - offsets[text]; }
  const std::uint32_t* begin(std::size_t text) const { return ids.data() + offsets[text]; }
  const std::uint32_t* end(std::size_t text) const { return ids.data() + offsets[text + 1]; }
};

// ---- Jaccard similarity --------------------------------------------------------------------

// |A ∩ B| / |A ∪ B| of the word sets of `a` and `b`, in double precision; 1.0 when both have no
// words, 0.0 when only one has none. Pure function.
double jaccard_similarity(std::string_view a, std::string_view b);

// jaccard_similarity(query, texts[i]) for every i, in order; the query's set is built once.
std::vector<double> jaccard_similarity_batch(std::string_view query,
                                             const std::vector<std::string_view>& texts);

}  // namespace vantrel
