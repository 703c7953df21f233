// The BM25+ engine: an inverted index over the words of a corpus (tokenize_words in
// tokenizer.h) that scores documents against a query in single precision, formula and order of
// operations as bm25_engine.cc states them. Plain C++; no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel {

struct Bm25Store;

// The BM25+ parameters of one engine, held in single precision.
struct Bm25Params {
  float k1 = 1.5f;
  float b = 0.75f;
  float delta = 1.0f;
};

// One scored document: its position in the indexed corpus and its single-precision score.
struct Bm25Hit {
  std::uint64_t doc;
  float score;
};

// The statistics of an engine's index.
struct Bm25Stats {
  std::uint64_t num_docs = 0;
  float avg_doc_length = 0.0f;
  std::uint64_t vocab_size = 0;
};

// The native state of one BM25Engine object: an inverted index whose postings hold each
// (term, document) pair's precomputed BM25+ contribution. Not thread-safe by itself: the module
// boundary's borrow counter admits one index() or any number of const calls at a time.
class Bm25Engine {
 public:
  explicit Bm25Engine(Bm25Params params) noexcept : params_(params) {}
  Bm25Engine(const Bm25Engine&) = delete;
  Bm25Engine& operator=(const Bm25Engine&) = delete;

  const Bm25Params& params() const noexcept { return params_; }

  // Replaces the index with one over `documents` (tokenized on the shared worker pool). If it
  // throws (allocation, or 2^32 documents or distinct words), the engine is unchanged.
  void index(const std::vector<std::string_view>& documents);

  // Returns the documents whose BM25+ score for `query` is strictly above `threshold`, best
  // first, equal scores in ascending document order, at most `top_k` of them. Runs on the shared
  // worker pool; any number of score() calls may run at once.
  std::vector<Bm25Hit> score(std::string_view query, std::optional<std::uint64_t> top_k,
                             float threshold) const;

  // Returns the index statistics.
  Bm25Stats stats() const noexcept;

  // Returns the bytes held by the index (postings, vocabulary, per-document data), for reports.
  std::size_t memory_bytes() const noexcept;

  // The idf of `term`, if the term is indexed (for tests).
  std::optional<float> idf(std::string_view term) const;

  // The number of indexed documents that contain `term` (for tests).
  std::uint64_t doc_freq(std::string_view term) const;

  // The number of tokens of document `doc` (for tests). REQUIRES: doc < stats().num_docs.
  std::uint64_t doc_length(std::uint64_t doc) const { return index_.doc_lengths.at(doc); }

 private:
  // Writes an engine's index to a file and reads it back (bm25_store.h); changes no result.
  friend struct Bm25Store;

  // Owns the text of every indexed term in large blocks, so that the vocabulary map can key on
  // views that stay put while the map grows and when the index is moved.
  class TermArena {
   public:
    std::string_view store(std::string_view term);
    std::size_t bytes() const noexcept { return bytes_; }

   private:
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_size_ = 0;
    std::size_t used_ = 0;
    std::size_t bytes_ = 0;
  };

  // A term with its hash, computed once by the worker that found the term and reused by the
  // vocabulary on the calling thread.
  struct TermKey {
    std::string_view text;
    std::size_t hash;
    static TermKey of(std::string_view text) { return {text, std::hash<std::string_view>{}(text)}; }
    bool operator==(const TermKey& other) const noexcept { return text == other.text; }
    struct Hash {
      std::size_t operator()(const TermKey& key) const noexcept { return key.hash; }
    };
  };

  // Everything index() builds; built aside and swapped in, so a failure changes nothing.
  struct Index {
    TermArena terms;
    std::unordered_map<TermKey, std::uint32_t, TermKey::Hash> term_ids;  // views into `terms`
    std::vector<std::uint32_t> doc_freqs;        // by term id
    std::vector<float> idfs;                     // by term id
    std::vector<std::uint64_t> posting_starts;   // by term id, plus the end
    std::vector<std::uint32_t> posting_docs;     // ascending within each term
    std::vector<float> posting_contributions;    // BM25+ contribution of the term to the doc
    std::vector<std::uint64_t> doc_lengths;
    float avg_doc_length = 0.0f;
  };

  const Bm25Params params_;
  Index index_;
};

}  // namespace vantrel
