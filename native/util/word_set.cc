// Word sets and Jaccard similarity (see word_set.h).
#include "util/word_set.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

#include "util/white_space.h"

namespace vantrel {

using white_space::for_each_word;

namespace {

// The per-process seed of the word hash. Sets share one seed so that a word's hash, computed once
// when its set is built, can probe any other set; it changes from process to process, which no
// result depends on, and keeps probe chains unpredictable from outside.
std::uint64_t hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

// Multiply-xorshift rounds over 8-byte chunks, finished with the splitmix64 finaliser. Written
// here rather than taken from std::hash, whose out-of-line call showed in profiles of the batch
// and MMR paths: words are short, and this inlines into the splitting loop. The length is mixed
// in first, so the overlapping reads of a short tail still tell every word of one length apart.
inline std::uint64_t word_hash(std::string_view word, std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMul = 0xBF58476D1CE4E5B9ull;
  const auto* p = reinterpret_cast<const unsigned char*>(word.data());
  const std::size_t size = word.size();
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(size) * 0x9E3779B97F4A7C15ull);
  auto mix = [&](std::uint64_t chunk) {
    h = (h ^ chunk) * kMul;
    h ^= h >> 31;
  };
  std::uint64_t chunk = 0;
  if (size >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::memcpy(&chunk, p + i, 8);
      mix(chunk);
    }
    if (i < size) {  // the last 8 bytes, overlapping the previous chunk
      std::memcpy(&chunk, p + size - 8, 8);
      mix(chunk);
    }
  } else if (size >= 4) {  // first and last 4 bytes, overlapping when fewer than 8
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + size - 4, 4);
    mix((static_cast<std::uint64_t>(first) << 32) | last);
  } else if (size > 0) {
    mix((static_cast<std::uint64_t>(p[0]) << 16) | (static_cast<std::uint64_t>(p[size / 2]) << 8) |
        p[size - 1]);
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

}  // namespace

// A small open-addressing table rather than std::unordered_set: the batch and MMR paths build one
// set per text, and a node allocation per word would cost more than the comparisons themselves.
void WordSet::assign(std::string_view text) {
  clear();
  const std::uint64_t seed = hash_seed();
  for_each_word(text, [&](std::string_view word) { insert(Word{word, word_hash(word, seed)}); });
}

std::size_t WordSet::assign_counting_common(std::string_view text, const WordSet& other) {
  clear();
  const std::uint64_t seed = hash_seed();
  std::size_t common = 0;
  for_each_word(text, [&](std::string_view text_word) {
    const Word word{text_word, word_hash(text_word, seed)};
    const std::size_t before = words_.size();
    insert(word);
    if (words_.size() != before && other.may_contain(word.hash) && other.contains(word)) {
      ++common;
    }
  });
  return common;
}

void WordSet::clear() noexcept {
  words_.clear();
  filter_.fill(0);
  if (++generation_ == 0) {  // after 2^32 clears: make every slot dead again
    std::fill(slots_.begin(), slots_.end(), Slot{});
    generation_ = 1;
  }
}

std::size_t WordSet::insert(std::string_view word) {
  return insert(Word{word, word_hash(word, hash_seed())});
}

std::size_t WordSet::insert(const Word& word) {
  if (2 * (words_.size() + 1) > slots_.size()) grow();  // load factor at most one half
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = word.hash & mask;; pos = (pos + 1) & mask) {
    Slot& slot = slots_[pos];
    if (slot.generation != generation_) {
      slot = {word.hash, static_cast<std::uint32_t>(words_.size()), generation_};
      words_.push_back(word);
      filter_[word.hash >> 60] |= std::uint64_t{1} << ((word.hash >> 54) & 63);
      return words_.size() - 1;
    }
    if (slot.hash == word.hash && words_[slot.index].text == word.text) return slot.index;
  }
}

// Doubles the table (at least 16 slots) and re-inserts the current words by their kept hashes.
void WordSet::grow() {
  if (words_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("too many distinct words in one text");
  }
  std::vector<Slot> bigger(std::max<std::size_t>(16, 2 * slots_.size()));
  const std::size_t mask = bigger.size() - 1;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    std::size_t pos = words_[i].hash & mask;
    while (bigger[pos].generation == generation_) pos = (pos + 1) & mask;
    bigger[pos] = {words_[i].hash, static_cast<std::uint32_t>(i), generation_};
  }
  slots_.swap(bigger);
}

bool WordSet::contains(const Word& word) const noexcept {
  if (!may_contain(word.hash)) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = word.hash & mask;; pos = (pos + 1) & mask) {
    const Slot& slot = slots_[pos];
    if (slot.generation != generation_) return false;
    if (slot.hash == word.hash && words_[slot.index].text == word.text) return true;
  }
}

bool WordSet::contains(std::string_view word) const noexcept {
  if (word.empty()) return false;
  return contains(Word{word, word_hash(word, hash_seed())});
}

std::size_t WordSet::common_count(const WordSet& other) const noexcept {
  const WordSet& small = size() <= other.size() ? *this : other;
  const WordSet& large = size() <= other.size() ? other : *this;
  std::size_t common = 0;
  for (const Word& word : small.words_) common += large.contains(word) ? 1u : 0u;
  return common;
}

std::vector<std::string_view> WordSet::words() const {
  std::vector<std::string_view> out;
  out.reserve(words_.size());
  for (const Word& word : words_) out.push_back(word.text);
  return out;
}

NumberedWordSets::NumberedWordSets(const std::vector<std::string_view>& texts) {
  WordSet all;  // the interning table: a word's index in it is its id
  std::vector<std::size_t> last_text;  // per id, 1 + the last text that held it
  offsets.reserve(texts.size() + 1);
  offsets.push_back(0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for_each_word(texts[i], [&](std::string_view word) {
      const std::size_t id = all.insert(word);
      if (id == last_text.size()) last_text.push_back(0);
      if (last_text[id] == i + 1) return;  // repeated within the text
      last_text[id] = i + 1;
      ids.push_back(static_cast<std::uint32_t>(id));
    });
    offsets.push_back(ids.size());
  }
  vocabulary = all.size();
}

// ============================================================================================
// Jaccard similarity
// ============================================================================================

namespace {

// |A ∩ B| / |A ∪ B| in double precision, both counts converted exactly (they are far below 2^53)
// and divided once; |A ∪ B| = |A| + (|B| - |A ∩ B|). Two empty sets count as identical (1.0).
double jaccard_of_counts(std::size_t size_a, std::size_t size_b, std::size_t common) noexcept {
  if (size_a == 0 && size_b == 0) return 1.0;
  const std::size_t all = size_a + (size_b - common);
  return static_cast<double>(common) / static_cast<double>(all);
}

}  // namespace

double jaccard_similarity(std::string_view a, std::string_view b) {
  const WordSet first(a);
  const WordSet second(b);
  return jaccard_of_counts(first.size(), second.size(), first.common_count(second));
}

std::vector<double> jaccard_similarity_batch(std::string_view query,
                                             const std::vector<std::string_view>& texts) {
  const WordSet query_set(query);
  WordSet text_set;  // one table, refilled for every text
  std::vector<double> result(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::size_t common = text_set.assign_counting_common(texts[i], query_set);
    result[i] = jaccard_of_counts(query_set.size(), text_set.size(), common);
  }
  return result;
}

}  // namespace vantrel
