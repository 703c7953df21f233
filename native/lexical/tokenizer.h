// Lexical search: the code tokenizer, the query tokenizer and Unicode word segmentation; the
// BM25+ engine over their words (bm25_engine.h) is built on them. Plain C++ over UTF-8 text;
// character data comes from ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>


namespace vantrel {

// ---- Tokenizers ------------------------------------------------------------------------------
// Every function below is thread-safe and never fails except for allocation. Text is UTF-8; an
// ill-formed sequence is read as one U+FFFD per maximal invalid subpart and copied as it is.

// Returns true when `word` is one of the 263 stop words (exact, case-sensitive). The set is
// built on first use under a once-guard and never changes afterwards.
bool is_stop_word(std::string_view word);

// Returns the number of distinct stop words (263).
std::size_t stop_word_count();

// Returns the code tokens of `text` in text order, duplicates kept: words of letters, digits, "_"
// and "-" split at "_", "-" and camel-case humps, lower-cased, short parts and stop words dropped.
std::vector<std::string> extract_code_tokens(std::string_view text);

// Returns extract_code_tokens of each text, in input order, computed on the shared worker pool.
std::vector<std::vector<std::string>> batch_extract_tokens(
    const std::vector<std::string_view>& texts);

// Returns the distinct search tokens of `query`: its code tokens plus its whole alphabetic words
// (only ASCII capitals lower-cased there), short words and stop words dropped. The order is that
// of first occurrence, which callers must not rely on.
std::vector<std::string> tokenize_for_search(std::string_view query);

// Returns tokenize_for_search of each query, in input order, computed on the shared worker pool.
std::vector<std::vector<std::string>> batch_tokenize_queries(
    const std::vector<std::string_view>& queries);

// Returns the byte offsets of the default word boundaries of `text` (Unicode word segmentation
// without any tailoring), including 0 and text.size(); {0} for the empty text.
std::vector<std::size_t> word_boundaries(std::string_view text);

// Returns the engine's words of `text` in text order: the word-boundary segments that hold a
// letter or a number, each fully lower-cased. No other filtering; repeats stay.
std::vector<std::string> tokenize_words(std::string_view text);

// Returns `text` with the full, language-independent lower-case mapping (Final_Sigma included).
std::string to_lower(std::string_view text);

}  // namespace vantrel
