// Retrieval utilities: content hashing, Jaccard similarity, MMR selection, line-range extraction.
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

#include "common.h"

namespace vantrel {
namespace {

struct MdCtxDelete {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Fetching the algorithm is the expensive part of a one-shot EVP_Digest (about 300 ns of a
// 400 ns short-text hash), so the implementation is fetched once per process and each thread
// keeps one context to re-initialise. EVP picks the CPU's SHA extensions where present.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("libcrypto has no SHA256 implementation");
  return md;
}

EVP_MD_CTX* thread_context() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDelete> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("EVP_MD_CTX_new failed");
  return ctx.get();
}

}  // namespace

std::array<char, 16> content_hash(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  EVP_MD_CTX* ctx = thread_context();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &digest_len) != 1 || digest_len != 32) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  std::array<char, 16> out;
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

// ============================================================================================
// Word sets
// ============================================================================================

namespace {

// Byte classes for splitting: every ASCII White_Space character is a separator by itself; the
// other 19 White_Space code points are two- or three-byte sequences that begin with one of four
// lead bytes, checked in full by separator_length. The set is fixed by behaviour, not by the
// Unicode version of a character library, so it is spelled out here rather than asked of ICU.
enum : unsigned char { kWordByte = 0, kAsciiSpace = 1, kMaybeSpace = 2 };

constexpr std::array<unsigned char, 256> make_byte_classes() {
  std::array<unsigned char, 256> classes{};
  for (unsigned c = 0x09; c <= 0x0D; ++c) classes[c] = kAsciiSpace;
  classes[0x20] = kAsciiSpace;
  classes[0xC2] = kMaybeSpace;  // U+0085, U+00A0
  classes[0xE1] = kMaybeSpace;  // U+1680
  classes[0xE2] = kMaybeSpace;  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
  classes[0xE3] = kMaybeSpace;  // U+3000
  return classes;
}
constexpr std::array<unsigned char, 256> kByteClasses = make_byte_classes();

// Length of the White_Space sequence starting at p[0] (a kMaybeSpace byte), or 0 if the bytes
// there encode something else. `n` bytes are readable from p.
std::size_t separator_length(const unsigned char* p, std::size_t n) noexcept {
  if (p[0] == 0xC2) return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  if (p[0] == 0xE1) return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
  if (p[0] == 0xE3) return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
  // 0xE2: U+2000..U+200A, U+2028, U+2029, U+202F are E2 80 xx; U+205F is E2 81 9F.
  if (p[1] == 0x80) {
    return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
  }
  return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
}

// Calls visit(word) for every non-empty run between separators, in text order.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t word_begin = 0;
  std::size_t i = 0;
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte scan below is for x86-64");
  while (i < n) {
    // Jump over bytes that cannot start a separator (0x21..0x7F) eight at a time: a byte is
    // flagged when it is below 0x21 (the subtraction borrows) or has its top bit set. A borrow can
    // only flag bytes above a truly flagged one, so the lowest flag is always a real candidate.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, data + i, 8);
      const std::uint64_t flags = ((chunk - 0x2121212121212121ull) | chunk) & 0x8080808080808080ull;
      if (flags != 0) {
        i += static_cast<std::size_t>(__builtin_ctzll(flags)) / 8;  // little-endian byte order
        break;
      }
      i += 8;
    }
    if (i >= n) break;
    const unsigned char cls = kByteClasses[data[i]];
    std::size_t skip = 0;
    if (cls == kAsciiSpace) {
      skip = 1;
    } else if (cls == kMaybeSpace) {
      skip = separator_length(data + i, n - i);
    }
    if (skip == 0) {
      ++i;
      continue;
    }
    if (i > word_begin) visit(text.substr(word_begin, i - word_begin));
    i += skip;
    word_begin = i;
  }
  if (n > word_begin) visit(text.substr(word_begin));
}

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

// ============================================================================================
// MMR selection
// ============================================================================================

namespace {

constexpr char kMmrLengthMessage[] = "scores and contents must have the same length";

// Jaccard similarity in single precision: u = float(|A| + |B|) - float(i), summed as integers
// first; 0 when u is not positive (two empty sets count as unrelated here), else float(i) / u.
float mmr_similarity(std::size_t common, std::size_t size_a, std::size_t size_b) noexcept {
  const float all = static_cast<float>(size_a + size_b) - static_cast<float>(common);
  if (!(all > 0.0f)) return 0.0f;
  return static_cast<float>(common) / all;
}

// The word sets of all items, as numbers: every distinct word of the whole input gets one id, and
// item i holds the ids of its distinct words. Counting the words two items share is then a walk
// over one item's ids against a marker array of the other's, with no hashing and no string
// comparison in the selection loop; the counts are the ones the sets of strings give.
struct ItemWords {
  std::vector<std::uint32_t> ids;      // all items' ids, item after item
  std::vector<std::size_t> offsets;    // item i: ids[offsets[i], offsets[i + 1])
  std::size_t vocabulary = 0;

  explicit ItemWords(const std::vector<std::string_view>& texts) {
    WordSet all;  // the interning table: a word's index in it is its id
    std::vector<std::size_t> last_item;  // per id, 1 + the last item that held it
    offsets.reserve(texts.size() + 1);
    offsets.push_back(0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      for_each_word(texts[i], [&](std::string_view word) {
        const std::size_t id = all.insert(word);
        if (id == last_item.size()) last_item.push_back(0);
        if (last_item[id] == i + 1) return;  // repeated within the item
        last_item[id] = i + 1;
        ids.push_back(static_cast<std::uint32_t>(id));
      });
      offsets.push_back(ids.size());
    }
    vocabulary = all.size();
  }
  std::size_t size(std::size_t item) const { return offsets[item + 1] - offsets[item]; }
  const std::uint32_t* begin(std::size_t item) const { return ids.data() + offsets[item]; }
  const std::uint32_t* end(std::size_t item) const { return ids.data() + offsets[item + 1]; }
};

}  // namespace

void mmr_check_lengths(std::size_t scores, std::size_t contents) {
  if (scores != contents) throw Error(ErrorKind::kValue, kMmrLengthMessage);
}

std::vector<std::uint64_t> mmr_select_indices(const std::vector<float>& scores,
                                              const std::vector<std::string_view>& contents,
                                              std::uint64_t target_count, float lambda) {
  mmr_check_lengths(scores.size(), contents.size());
  const std::size_t n = scores.size();
  std::vector<std::uint64_t> selected;
  if (target_count == 0 || n == 0) return selected;

  // Clamped into [0, 1]; a NaN fails both tests and stays NaN, so every value below is NaN and
  // nothing after item 0 is chosen.
  if (lambda < 0.0f) {
    lambda = 0.0f;
  } else if (lambda > 1.0f) {
    lambda = 1.0f;
  }
  const float one_minus_lambda = 1.0f - lambda;

  const ItemWords items(contents);
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, target_count));
  selected.reserve(m);
  std::vector<char> is_selected(n, 0);
  // max_sim[k]: the largest similarity of item k to the items selected so far, folded in one
  // selection at a time in selection order. The maximum of a set of values does not depend on
  // the order they are visited in, so this equals rescanning the whole selection for every
  // candidate at every step, at O(n) similarities per step instead of O(n * selected). The
  // rescan stops at the first similarity of 1.0, which the fold mirrors by freezing an item once
  // its maximum reaches 1.0 (identical even if rounding ever let a similarity exceed 1.0).
  std::vector<float> max_sim(n, 0.0f);
  // marks[id] == step + 1 when word `id` belongs to the item selected at that step.
  std::vector<std::size_t> marks(items.vocabulary, 0);

  std::size_t newest = 0;  // item 0 is chosen first, whatever its score
  selected.push_back(0);
  is_selected[0] = 1;
  while (selected.size() < m) {
    const std::size_t stamp = selected.size();
    for (const std::uint32_t* id = items.begin(newest); id != items.end(newest); ++id) {
      marks[*id] = stamp;
    }
    const std::size_t newest_size = items.size(newest);
    float best = -std::numeric_limits<float>::infinity();
    std::size_t candidate = n;
    for (std::size_t k = 0; k < n; ++k) {
      if (is_selected[k]) continue;
      if (max_sim[k] < 1.0f) {
        std::size_t common = 0;
        for (const std::uint32_t* id = items.begin(k); id != items.end(k); ++id) {
          common += marks[*id] == stamp ? 1u : 0u;
        }
        const float sim = mmr_similarity(common, items.size(k), newest_size);
        if (sim > max_sim[k]) max_sim[k] = sim;
      }
      // The usual objective lambda * relevance - (1 - lambda) * max_sim shifted by 1 - lambda;
      // computed in this order, one single-precision rounding per operation (no contraction).
      const float mmr = ((1.0f - max_sim[k]) * one_minus_lambda) + (scores[k] * lambda);
      // Strictly greater: the lowest index wins ties, and NaN or -inf is never chosen.
      if (mmr > best) {
        best = mmr;
        candidate = k;
      }
    }
    if (candidate == n) break;
    selected.push_back(candidate);
    is_selected[candidate] = 1;
    newest = candidate;
  }
  return selected;
}

// ============================================================================================
// Line-range extraction
// ============================================================================================

namespace {

constexpr std::size_t kReadBufferSize = 8192;

// The error text of a failed system call: the system's message, then " (os error N)".
std::string os_error_text(int error) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(error, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error) + ")";
}

constexpr char kNulInPath[] = "file name contained an unexpected NUL byte";
constexpr char kInvalidUtf8[] = "stream did not contain valid UTF-8";

// The canonical absolute form of `path` (every link, `.` and `..` resolved), or the error text.
struct Canonical {
  std::string path;
  std::string error;  // empty on success
};

Canonical canonicalize(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return {{}, kNulInPath};
  const std::string owned(path);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(owned.c_str(), nullptr), &::free);
  if (!resolved) return {{}, os_error_text(errno)};
  return {resolved.get(), {}};
}

// Whether `path` is `root` or lies below it, comparing whole components (so /r/ab does not
// contain /r/abc). Both are canonical, so neither ends in a separator except the root "/".
bool is_within(std::string_view path, std::string_view root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size() || root.back() == '/') return true;
  return path[root.size()] == '/';
}

// True when a `..` component appears anywhere in the name. Empty components (repeated
// separators) and `.` are skipped; `...` and `a..b` are ordinary names.
bool has_parent_component(std::string_view name) {
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

// Owns a file descriptor and closes it on every path out of the scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Checks UTF-8 across buffer boundaries (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). Hand-written because the check must carry its state from one 8 KiB read to the
// next; a file is valid as a whole exactly when each of its lines is, since a line feed can never
// sit inside a multi-byte sequence.
class Utf8Checker {
 public:
  // Feeds the next bytes; returns false once the stream so far cannot be UTF-8.
  bool feed(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
      if (pending_ == 0) {
        // ASCII runs, the common case in source files, eight bytes at a time.
        while (i + 8 <= n) {
          std::uint64_t chunk;
          std::memcpy(&chunk, p + i, sizeof chunk);
          if ((chunk & 0x8080808080808080ull) != 0) break;
          i += 8;
        }
        if (i == n) break;
        const unsigned char b = p[i++];
        if (b < 0x80) continue;
        low_ = 0x80;
        high_ = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
          pending_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
          pending_ = 2;
          if (b == 0xE0) low_ = 0xA0;   // overlong below U+0800
          if (b == 0xED) high_ = 0x9F;  // surrogates U+D800..U+DFFF
        } else if (b >= 0xF0 && b <= 0xF4) {
          pending_ = 3;
          if (b == 0xF0) low_ = 0x90;   // overlong below U+10000
          if (b == 0xF4) high_ = 0x8F;  // above U+10FFFF
        } else {
          return false;
        }
      } else {
        const unsigned char b = p[i++];
        if (b < low_ || b > high_) return false;
        low_ = 0x80;
        high_ = 0xBF;
        --pending_;
      }
    }
    return true;
  }
  // Whether the stream may end here (no sequence left incomplete).
  bool complete() const noexcept { return pending_ == 0; }

 private:
  int pending_ = 0;  // continuation bytes still expected
  unsigned char low_ = 0x80, high_ = 0xBF;
};

// Byte length of the first `chars` code points of the valid UTF-8 `text` (all of it if shorter).
std::size_t prefix_bytes(std::string_view text, std::uint64_t chars) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {  // a lead byte starts a character
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

// Collects the requested lines while the file streams past, one piece of a line at a time.
class LineCollector {
 public:
  LineCollector(std::uint64_t first, std::uint64_t last, std::optional<std::uint64_t> limit,
                LineRange& out)
      : first_(first), last_(last), limit_(limit), out_(out) {
    out_.extracted_line_end = first - 1;
  }

  // The next bytes of the current line; `ends_line` when they finish it with its line feed.
  void piece(std::string_view bytes, bool ends_line) {
    if (!in_line_) begin_line();
    switch (mode_) {
      case Mode::kSkip:
        break;
      case Mode::kWhole:
        out_.code.append(bytes);
        if (limit_ && out_.code.size() > *limit_) overflow();
        break;
      case Mode::kPrefix:
        take_prefix(bytes);
        break;
    }
    if (ends_line) end_line();
  }

  // The file has ended; a last line without a line feed is complete now.
  void finish() {
    if (in_line_) end_line();
  }

  std::uint64_t lines() const noexcept { return lines_; }

 private:
  enum class Mode { kSkip, kWhole, kPrefix };

  void begin_line() {
    in_line_ = true;
    const std::uint64_t number = lines_ + 1;
    mode_ = collecting_ && number >= first_ && number <= last_ ? Mode::kWhole : Mode::kSkip;
    line_begin_ = out_.code.size();
  }

  // Appending the line would pass the limit: stop collecting. If earlier lines were taken, this
  // one is dropped whole; if it is the first, its first `limit` characters are kept instead, so
  // a single long line still shows something.
  void overflow() {
    out_.truncated = true;
    collecting_ = false;
    if (line_begin_ > 0) {
      out_.code.resize(line_begin_);
      mode_ = Mode::kSkip;
      return;
    }
    std::string held;
    held.swap(out_.code);
    mode_ = Mode::kPrefix;
    out_.extracted_line_end = lines_ + 1;
    take_prefix(held);
  }

  // Appends from `bytes` until the text holds `limit` characters.
  void take_prefix(std::string_view bytes) {
    const std::uint64_t have = prefix_chars_;
    const std::size_t take = prefix_bytes(bytes, *limit_ - have);
    out_.code.append(bytes.substr(0, take));
    for (std::size_t i = 0; i < take; ++i) {
      prefix_chars_ += (static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80 ? 1u : 0u;
    }
    if (prefix_chars_ == *limit_ && take < bytes.size()) mode_ = Mode::kSkip;
  }

  void end_line() {
    ++lines_;
    if (mode_ == Mode::kWhole) out_.extracted_line_end = lines_;
    in_line_ = false;
    mode_ = Mode::kSkip;
  }

  const std::uint64_t first_, last_;
  const std::optional<std::uint64_t> limit_;
  LineRange& out_;
  std::uint64_t lines_ = 0;  // lines completed so far
  bool in_line_ = false;     // some bytes of line lines_ + 1 have been seen
  bool collecting_ = true;
  Mode mode_ = Mode::kSkip;
  std::size_t line_begin_ = 0;      // size of the text when the current line began
  std::uint64_t prefix_chars_ = 0;  // characters kept in kPrefix mode
};

[[noreturn]] void fail_read(const std::string& text) {
  throw Error(ErrorKind::kOs, "read failed: " + text);
}

}  // namespace

LineRange extract_code_by_line_range(std::string_view repo_path, std::string_view filename,
                                     std::uint64_t line_start, std::uint64_t line_end,
                                     std::optional<std::uint64_t> max_code_chars) {
  if (line_start == 0) throw Error(ErrorKind::kValue, "line_start must be >= 1");
  if (line_end < line_start) throw Error(ErrorKind::kValue, "line_end must be >= line_start");
  if (!filename.empty() && filename.front() == '/') {
    throw Error(ErrorKind::kValue, "absolute paths are not allowed");
  }
  if (has_parent_component(filename)) {
    throw Error(ErrorKind::kValue, "path traversal is not allowed");
  }

  const Canonical root = canonicalize(repo_path);
  if (!root.error.empty()) throw Error(ErrorKind::kValue, "invalid repo_path: " + root.error);
  std::string joined = root.path;
  if (joined.back() != '/') joined += '/';
  joined.append(filename);

  const auto cannot_read = [&](const std::string& text) {
    return Error(ErrorKind::kFileNotFound,
                 "cannot read file: " + std::string(filename) + " (" + text + ")");
  };
  const Canonical file = canonicalize(joined);
  if (!file.error.empty()) throw cannot_read(file.error);
  if (!is_within(file.path, root.path)) throw Error(ErrorKind::kValue, "file escapes repo root");

  // Only regular files are read. A FIFO would block the open until a writer came and then every
  // read until it wrote, and opening a device can act on the device; so the kind is checked
  // before opening, and again on the open file in case the path changed in between.
  // O_NONBLOCK keeps even that second case from waiting. O_NOFOLLOW: the canonical path ends in
  // no link, so one appearing there since is refused rather than followed.
  const auto refuse_unless_regular = [](const struct stat& info) {
    if (S_ISDIR(info.st_mode)) fail_read(os_error_text(EISDIR));  // what reading it would say
    if (!S_ISREG(info.st_mode)) fail_read("not a regular file");
  };
  struct stat info;
  if (::stat(file.path.c_str(), &info) != 0) throw cannot_read(os_error_text(errno));
  refuse_unless_regular(info);
  const FileDescriptor fd(
      ::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw cannot_read(os_error_text(errno));
  if (::fstat(fd.get(), &info) != 0) fail_read(os_error_text(errno));
  refuse_unless_regular(info);

  LineRange result;
  result.extracted_line_start = line_start;
  LineCollector lines(line_start, line_end, max_code_chars, result);
  Utf8Checker utf8;
  std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.get(), kReadBufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_read(os_error_text(errno));
    }
    if (got == 0) break;
    const std::string_view chunk(buffer.get(), static_cast<std::size_t>(got));
    if (!utf8.feed(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size())) {
      fail_read(kInvalidUtf8);
    }
    std::size_t begin = 0;
    while (begin < chunk.size()) {
      const std::size_t newline = chunk.find('\n', begin);
      if (newline == std::string_view::npos) {
        lines.piece(chunk.substr(begin), false);
        break;
      }
      lines.piece(chunk.substr(begin, newline + 1 - begin), true);
      begin = newline + 1;
    }
  }
  if (!utf8.complete()) fail_read(kInvalidUtf8);
  lines.finish();

  const std::uint64_t count = lines.lines();
  const std::uint64_t last_possible = std::max<std::uint64_t>(count, 1);
  if (line_start > last_possible) {
    throw Error(ErrorKind::kValue,
                "line_start beyond end of file (" + std::to_string(count) + " lines)");
  }
  result.file_line_count = count;
  if (last_possible < line_end) result.truncated = true;
  return result;
}

}  // namespace vantrel
