// The BM25+ engine (see bm25_engine.h). Every (term, document) pair's contribution is computed
// once, when the corpus is indexed; a query only adds contributions up.
#include "lexical/bm25_engine.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "lexical/text_case.h"
#include "lexical/tokenizer.h"
#include "lexical/word_breaks.h"
#include "util/worker_pool.h"

namespace vantrel {

using text::append_lower;
using text::for_each_word;

namespace {

// The distinct words of one document with their counts, gathered by a worker.
struct DocTerms {
  std::string text;  // the distinct words, concatenated
  struct Term {
    std::size_t offset;
    std::size_t hash;     // std::hash of the word
    std::uint32_t length;
    std::uint32_t id;     // global term id, assigned later on the calling thread
    std::uint64_t count;  // occurrences in the document
  };
  std::vector<Term> terms;
  std::uint64_t length = 0;  // token count
};

// A word and its hash, as the per-document count keys it.
struct HashedWord {
  std::string_view text;
  std::size_t hash;
  bool operator==(const HashedWord& other) const noexcept { return text == other.text; }
};
struct HashedWordHash {
  std::size_t operator()(const HashedWord& w) const noexcept { return w.hash; }
};

DocTerms gather_terms(std::string_view document) {
  // Scratch kept per thread between documents; given back after an unusually large one.
  thread_local std::string words;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> spans;
  thread_local std::unordered_map<HashedWord, std::size_t, HashedWordHash> slot_of;
  if (words.capacity() > std::max<std::size_t>(4 * document.size(), 1u << 20)) {
    std::string().swap(words);
    std::vector<std::pair<std::size_t, std::size_t>>().swap(spans);
  }
  words.clear();
  spans.clear();
  slot_of.clear();
  for_each_word(document, [&](std::size_t begin, std::size_t end) {
    const std::size_t at = words.size();
    append_lower(document.substr(begin, end - begin), words);
    spans.emplace_back(at, words.size() - at);
  });
  DocTerms doc;
  doc.length = spans.size();
  for (const auto& [at, size] : spans) {
    const std::string_view word(words.data() + at, size);
    const std::size_t hash = std::hash<std::string_view>{}(word);
    auto [it, inserted] = slot_of.try_emplace(HashedWord{word, hash}, doc.terms.size());
    if (inserted) {
      if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("word too long");
      doc.terms.push_back({doc.text.size(), hash, static_cast<std::uint32_t>(size), 0, 1});
      doc.text.append(word);
    } else {
      ++doc.terms[it->second].count;
    }
  }
  return doc;
}

// idf = ln(1 + (N - df + 0.5) / (df + 0.5)), evaluated in float in exactly this order.
std::vector<float> idfs_of(const std::vector<std::uint32_t>& doc_freqs, std::size_t num_docs) {
  const float n_docs = static_cast<float>(num_docs);
  std::vector<float> idfs(doc_freqs.size());
  for (std::size_t t = 0; t < doc_freqs.size(); ++t) {
    const float df = static_cast<float>(doc_freqs[t]);
    float x = n_docs - df;
    x = x + 0.5f;
    const float y = df + 0.5f;
    float r = x / y;
    r = r + 1.0f;
    idfs[t] = std::log(r);
  }
  return idfs;
}

// Where each term's postings begin when they are grouped by term id, plus the end.
std::vector<std::uint64_t> posting_starts_of(const std::vector<std::uint32_t>& doc_freqs) {
  std::vector<std::uint64_t> starts(doc_freqs.size() + 1, 0);
  for (std::size_t t = 0; t < doc_freqs.size(); ++t) starts[t + 1] = starts[t] + doc_freqs[t];
  return starts;
}

}  // namespace

std::string_view Bm25Engine::TermArena::store(std::string_view term) {
  if (blocks_.empty() || block_size_ - used_ < term.size()) {
    // Blocks grow with the vocabulary up to kBlockBytes, so a small index stays small.
    const std::size_t size =
        std::max(term.size(), std::min(kBlockBytes, std::max<std::size_t>(256, bytes_)));
    blocks_.push_back(std::make_unique<char[]>(size));
    block_size_ = size;
    used_ = 0;
    bytes_ += size;
  }
  char* at = blocks_.back().get() + used_;
  std::copy(term.begin(), term.end(), at);
  used_ += term.size();
  return {at, term.size()};
}

void Bm25Engine::index(const std::vector<std::string_view>& documents) {
  const std::size_t num_docs = documents.size();
  if (num_docs > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("too many documents");
  }
  // Tokenize on the pool, each document's distinct words into its own slot.
  std::vector<DocTerms> docs(num_docs);
  WorkerPool::instance().parallel_for(num_docs, 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t d = begin; d < end; ++d) docs[d] = gather_terms(documents[d]);
  });

  // Built aside and swapped in at the end, so any failure leaves the engine as it was.
  Index fresh;
  std::uint64_t total = 0;
  fresh.doc_lengths.reserve(num_docs);
  for (DocTerms& doc : docs) {
    fresh.doc_lengths.push_back(doc.length);
    total += doc.length;
    for (DocTerms::Term& term : doc.terms) {
      const std::string_view text(doc.text.data() + term.offset, term.length);
      auto it = fresh.term_ids.find(TermKey{text, term.hash});
      if (it == fresh.term_ids.end()) {
        if (fresh.doc_freqs.size() >= std::numeric_limits<std::uint32_t>::max()) {
          throw std::length_error("too many distinct words");
        }
        const auto id = static_cast<std::uint32_t>(fresh.doc_freqs.size());
        it = fresh.term_ids.emplace(TermKey{fresh.terms.store(text), term.hash}, id).first;
        fresh.doc_freqs.push_back(0);
      }
      term.id = it->second;
      ++fresh.doc_freqs[term.id];
    }
  }
  // avg_doc_length: total / num_docs, both narrowed to float first, divided in float.
  fresh.avg_doc_length =
      num_docs == 0 ? 0.0f : static_cast<float>(total) / static_cast<float>(num_docs);
  fresh.idfs = idfs_of(fresh.doc_freqs, num_docs);

  // Postings grouped by term (counting sort on the ids), ascending document order within a term.
  fresh.posting_starts = posting_starts_of(fresh.doc_freqs);
  const std::uint64_t num_postings = fresh.posting_starts.back();
  fresh.posting_docs.resize(num_postings);
  fresh.posting_contributions.resize(num_postings);
  std::vector<std::uint64_t> fill(fresh.posting_starts.begin(), fresh.posting_starts.end() - 1);

  // Each (term, document) pair's BM25+ contribution is fixed once the corpus is known, so it is
  // computed here, with exactly the operations scoring would apply:
  //   norm = ((dl / avg) * b + (1 - b)) * k1, avg = avg_doc_length if > 0 else 1 (also for NaN)
  //   contribution = (((k1 + 1) * tf) / (tf + norm) + delta) * idf
  // all in single precision; scoring then only adds contributions up in query-token order.
  const Bm25Params& p = params_;
  const float avg = fresh.avg_doc_length > 0.0f ? fresh.avg_doc_length : 1.0f;
  const float k1_plus_1 = p.k1 + 1.0f;
  const float one_minus_b = 1.0f - p.b;
  for (std::size_t d = 0; d < num_docs; ++d) {
    const float dl = static_cast<float>(fresh.doc_lengths[d]);
    const float norm = ((dl / avg) * p.b + one_minus_b) * p.k1;
    for (const DocTerms::Term& term : docs[d].terms) {
      const float tf = static_cast<float>(term.count);
      const float contribution = ((k1_plus_1 * tf) / (tf + norm) + p.delta) * fresh.idfs[term.id];
      const std::uint64_t at = fill[term.id]++;
      fresh.posting_docs[at] = static_cast<std::uint32_t>(d);
      fresh.posting_contributions[at] = contribution;
    }
    DocTerms().terms.swap(docs[d].terms);  // free as we go: peak memory stays near one corpus
    std::string().swap(docs[d].text);
  }
  index_ = std::move(fresh);
}

Bm25Stats Bm25Engine::stats() const noexcept {
  return {index_.doc_lengths.size(), index_.avg_doc_length, index_.doc_freqs.size()};
}

std::size_t Bm25Engine::memory_bytes() const noexcept {
  const Index& x = index_;
  // An unordered_map node holds the next pointer, the key (with its hash) and the value; the
  // bucket array holds one pointer per bucket.
  const std::size_t node = sizeof(void*) + sizeof(TermKey) + sizeof(std::uint32_t) + 4;
  return x.terms.bytes() + x.term_ids.size() * node + x.term_ids.bucket_count() * sizeof(void*) +
         x.doc_freqs.capacity() * sizeof(std::uint32_t) + x.idfs.capacity() * sizeof(float) +
         x.posting_starts.capacity() * sizeof(std::uint64_t) +
         x.posting_docs.capacity() * sizeof(std::uint32_t) +
         x.posting_contributions.capacity() * sizeof(float) +
         x.doc_lengths.capacity() * sizeof(std::uint64_t);
}

std::optional<float> Bm25Engine::idf(std::string_view term) const {
  auto it = index_.term_ids.find(TermKey::of(term));
  if (it == index_.term_ids.end()) return std::nullopt;
  return index_.idfs[it->second];
}

std::uint64_t Bm25Engine::doc_freq(std::string_view term) const {
  auto it = index_.term_ids.find(TermKey::of(term));
  return it == index_.term_ids.end() ? 0 : index_.doc_freqs[it->second];
}

namespace {

// The query as the scorer sees it: its known words as distinct terms (slots in order of first
// occurrence) and the sequence of slots in query order, repeats included. Unknown words add
// nothing to any document and are left out.
struct QueryPlan {
  std::vector<std::uint32_t> term_of_slot;
  std::vector<std::uint32_t> sequence;
  bool repeats = false;  // some slot occurs more than once in `sequence`
};

// The plan of `query`'s words; term_id(word) is the term id of an indexed word, or none.
template <typename TermId>
QueryPlan plan_query(std::string_view query, TermId&& term_id) {
  QueryPlan plan;
  std::unordered_map<std::uint32_t, std::uint32_t> slot_of_term;
  for (const std::string& word : tokenize_words(query)) {
    const std::optional<std::uint32_t> term = term_id(word);
    if (!term) continue;
    auto [slot, inserted] =
        slot_of_term.try_emplace(*term, static_cast<std::uint32_t>(plan.term_of_slot.size()));
    if (inserted) {
      plan.term_of_slot.push_back(*term);
    } else {
      plan.repeats = true;
    }
    plan.sequence.push_back(slot->second);
  }
  return plan;
}

// The index's postings as the scorer reads them.
struct Postings {
  const std::uint64_t* starts;  // by term id, plus the end
  const std::uint32_t* docs;    // ascending within each term
  const float* contributions;
};

// Scores ranges of documents for one query: each range walks the postings of its documents in
// ascending order, a k-way merge of the query terms' posting lists. Keeps its scratch from
// range to range; one scorer per thread.
class RangeScorer {
 public:
  RangeScorer(const Postings& postings, const QueryPlan& plan, bool zero_hits, float threshold)
      : postings_(postings), plan_(plan), zero_hits_(zero_hits), threshold_(threshold),
        pos_(plan.term_of_slot.size()), end_(plan.term_of_slot.size()),
        contribution_(plan.term_of_slot.size()), present_(plan.term_of_slot.size(), 0) {}

  // Appends the hits among the documents [lo, hi) to `hits`, ascending by document: those whose
  // score is above the threshold, and with zero_hits every document no query word is in.
  void score(std::uint32_t lo, std::uint32_t hi, std::vector<Bm25Hit>& hits) {
    start(lo, hi);
    std::uint32_t next_doc = lo;  // first document not yet decided
    auto zeros_until = [&](std::uint32_t doc) {
      if (zero_hits_) {
        for (; next_doc < doc; ++next_doc) hits.push_back({next_doc, 0.0f});
      }
      next_doc = doc;
    };
    while (!heap_.empty()) {
      const std::uint32_t doc = heap_.front().first;
      take_postings(doc);
      zeros_until(doc);
      const float score = sum();
      if (score > threshold_) hits.push_back({doc, score});  // false for NaN
      next_doc = doc + 1;
    }
    zeros_until(hi);
  }

 private:
  using Entry = std::pair<std::uint32_t, std::uint32_t>;  // (document, slot)

  // Positions every slot's posting list on [lo, hi) and heaps their first documents.
  void start(std::uint32_t lo, std::uint32_t hi) {
    heap_.clear();
    for (std::size_t s = 0; s < plan_.term_of_slot.size(); ++s) {
      const std::uint32_t t = plan_.term_of_slot[s];
      const std::uint32_t* docs = postings_.docs;
      const std::uint32_t* first = docs + postings_.starts[t];
      const std::uint32_t* last = docs + postings_.starts[t + 1];
      pos_[s] = static_cast<std::uint64_t>(std::lower_bound(first, last, lo) - docs);
      end_[s] = static_cast<std::uint64_t>(std::lower_bound(first, last, hi) - docs);
      if (pos_[s] < end_[s]) {
        heap_.emplace_back(postings_.docs[pos_[s]], static_cast<std::uint32_t>(s));
      }
    }
    std::make_heap(heap_.begin(), heap_.end(), later_);
  }

  // Takes the postings of `doc` (the heap's least document) off the heap: their slots into
  // found_, present_ and contribution_; each slot's next posting onto the heap.
  void take_postings(std::uint32_t doc) {
    found_.clear();
    while (!heap_.empty() && heap_.front().first == doc) {
      std::pop_heap(heap_.begin(), heap_.end(), later_);
      const std::uint32_t s = heap_.back().second;
      heap_.pop_back();
      found_.push_back(s);
      present_[s] = 1;
      contribution_[s] = postings_.contributions[pos_[s]];
      if (++pos_[s] < end_[s]) {
        heap_.emplace_back(postings_.docs[pos_[s]], s);
        std::push_heap(heap_.begin(), heap_.end(), later_);
      }
    }
  }

  // The score of the document taken last. The sum runs over the query's words in query order,
  // as the definition of the score adds them; without repeats that is ascending slot order.
  float sum() {
    float score = 0.0f;
    if (plan_.repeats) {
      for (std::uint32_t s : plan_.sequence) {
        if (present_[s]) score = score + contribution_[s];
      }
    } else {
      std::sort(found_.begin(), found_.end());
      for (std::uint32_t s : found_) score = score + contribution_[s];
    }
    for (std::uint32_t s : found_) present_[s] = 0;
    return score;
  }

  const Postings postings_;  // a copy: three pointers the merge loops read without a hop
  const QueryPlan& plan_;
  const bool zero_hits_;
  const float threshold_;
  std::vector<std::uint64_t> pos_, end_;  // by slot: the next and the end posting in range
  std::vector<float> contribution_;       // by slot, for the current document
  std::vector<std::uint8_t> present_;     // by slot: in the current document
  std::vector<std::uint32_t> found_;      // the slots present in the current document
  std::vector<Entry> heap_;               // min-heap on document, then slot
  const std::greater<Entry> later_{};
};

// Best first; equal scores keep ascending document order; at most top_k. Hits hold no NaN and
// distinct documents, so (score descending, document ascending) is a strict total order and a
// partial sort for top_k gives the same prefix as a stable sort of the whole list.
void rank_hits(std::vector<Bm25Hit>& hits, std::optional<std::uint64_t> top_k) {
  auto better = [](const Bm25Hit& a, const Bm25Hit& b) {
    return a.score > b.score || (a.score == b.score && a.doc < b.doc);
  };
  if (top_k && *top_k < hits.size()) {
    const auto k = static_cast<std::ptrdiff_t>(*top_k);
    std::partial_sort(hits.begin(), hits.begin() + k, hits.end(), better);
    hits.resize(static_cast<std::size_t>(k));
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
}

}  // namespace

std::vector<Bm25Hit> Bm25Engine::score(std::string_view query,
                                       std::optional<std::uint64_t> top_k,
                                       float threshold) const {
  const Index& x = index_;
  const std::size_t num_docs = x.doc_lengths.size();
  if (num_docs == 0 || (top_k && *top_k == 0)) return {};
  const QueryPlan plan =
      plan_query(query, [&](const std::string& word) -> std::optional<std::uint32_t> {
        auto it = x.term_ids.find(TermKey::of(word));
        if (it == x.term_ids.end()) return std::nullopt;
        return it->second;
      });
  const Postings postings{x.posting_starts.data(), x.posting_docs.data(),
                          x.posting_contributions.data()};

  // A document that holds no query word scores exactly 0.0 (the empty sum); it is a hit only
  // when 0.0 > threshold, and then every such document comes back.
  const bool zero_hits = 0.0f > threshold;
  std::uint64_t work = zero_hits ? num_docs : 0;
  for (std::uint32_t t : plan.term_of_slot) work += postings.starts[t + 1] - postings.starts[t];
  if (work == 0) return {};

  // The document range is cut into pieces scored on the pool, so the joined hit list ascends by
  // document.
  WorkerPool& pool = WorkerPool::instance();
  const std::size_t pieces =
      work < (1u << 14) ? 1 : std::min<std::size_t>(num_docs, std::size_t{4} * pool.size());
  std::vector<std::vector<Bm25Hit>> piece_hits(pieces);
  pool.parallel_for(pieces, 1, [&](std::size_t piece_begin, std::size_t piece_end) {
    RangeScorer scorer(postings, plan, zero_hits, threshold);
    for (std::size_t piece = piece_begin; piece < piece_end; ++piece) {
      scorer.score(static_cast<std::uint32_t>(num_docs * piece / pieces),
                   static_cast<std::uint32_t>(num_docs * (piece + 1) / pieces), piece_hits[piece]);
    }
  });

  std::vector<Bm25Hit> hits;
  if (pieces == 1) {
    hits = std::move(piece_hits[0]);
  } else {
    std::size_t total = 0;
    for (const auto& h : piece_hits) total += h.size();
    hits.reserve(total);
    for (auto& h : piece_hits) hits.insert(hits.end(), h.begin(), h.end());
  }
  rank_hits(hits, top_k);
  return hits;
}

}  // namespace vantrel
