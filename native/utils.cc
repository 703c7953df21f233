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
  while (i < n) {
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
// result depends on.
std::uint64_t hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

// The standard library's string hash, mixed with the seed by a multiply-xorshift step so that
// the low bits that pick a slot depend on every bit of both.
std::uint64_t word_hash(std::string_view word, std::uint64_t seed) noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(std::hash<std::string_view>{}(word)) ^ seed;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

}  // namespace

// A small open-addressing table rather than std::unordered_set: the batch and MMR paths build one
// set per text, and a node allocation per word would cost more than the comparisons themselves.
void WordSet::assign(std::string_view text) {
  words_.clear();
  const std::uint64_t seed = hash_seed();
  for_each_word(text, [&](std::string_view word) { words_.push_back({word, word_hash(word, seed)}); });
  std::size_t capacity = 8;
  while (capacity < 2 * words_.size()) capacity <<= 1;  // load factor at most one half
  slots_.assign(capacity, Word{});
  mask_ = capacity - 1;
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    const Word word = words_[i];
    for (std::size_t pos = word.hash & mask_;; pos = (pos + 1) & mask_) {
      Word& slot = slots_[pos];
      if (slot.text.empty()) {
        slot = word;
        words_[distinct++] = word;
        break;
      }
      if (slot.hash == word.hash && slot.text == word.text) break;
    }
  }
  words_.resize(distinct);
}

bool WordSet::contains(const Word& word) const noexcept {
  if (slots_.empty()) return false;
  for (std::size_t pos = word.hash & mask_;; pos = (pos + 1) & mask_) {
    const Word& slot = slots_[pos];
    if (slot.text.empty()) return false;
    if (slot.hash == word.hash && slot.text == word.text) return true;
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
double jaccard_of_sets(const WordSet& a, const WordSet& b) noexcept {
  if (a.empty() && b.empty()) return 1.0;
  const std::size_t common = a.common_count(b);
  const std::size_t all = a.size() + (b.size() - common);
  return static_cast<double>(common) / static_cast<double>(all);
}

}  // namespace

double jaccard_similarity(std::string_view a, std::string_view b) {
  const WordSet first(a);
  const WordSet second(b);
  return jaccard_of_sets(first, second);
}

std::vector<double> jaccard_similarity_batch(std::string_view query,
                                             const std::vector<std::string_view>& texts) {
  const WordSet query_set(query);
  WordSet text_set;  // one table, refilled for every text
  std::vector<double> result(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    text_set.assign(texts[i]);
    result[i] = jaccard_of_sets(query_set, text_set);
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
float mmr_similarity(const WordSet& a, const WordSet& b) noexcept {
  const std::size_t common = a.common_count(b);
  const float all = static_cast<float>(a.size() + b.size()) - static_cast<float>(common);
  if (!(all > 0.0f)) return 0.0f;
  return static_cast<float>(common) / all;
}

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

  std::vector<WordSet> sets(n);
  for (std::size_t i = 0; i < n; ++i) sets[i].assign(contents[i]);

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

  std::size_t newest = 0;  // item 0 is chosen first, whatever its score
  selected.push_back(0);
  is_selected[0] = 1;
  while (selected.size() < m) {
    float best = -std::numeric_limits<float>::infinity();
    std::size_t candidate = n;
    for (std::size_t k = 0; k < n; ++k) {
      if (is_selected[k]) continue;
      if (max_sim[k] < 1.0f) {
        const float sim = mmr_similarity(sets[k], sets[newest]);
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

  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, and reading one
  // could wait forever; such files are refused below before any read. O_NOFOLLOW: the canonical
  // path ends in no link, so one appearing there since is refused rather than followed.
  const FileDescriptor fd(
      ::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw cannot_read(os_error_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) fail_read(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) fail_read(os_error_text(EISDIR));  // what reading it would report
  if (!S_ISREG(info.st_mode)) fail_read("not a regular file");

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
