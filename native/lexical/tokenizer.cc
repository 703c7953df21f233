// The code and query tokenizers and the stop words (see tokenizer.h).
#include "lexical/tokenizer.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "lexical/text_case.h"
#include "lexical/text_props.h"
#include "util/worker_pool.h"

namespace vantrel {

using text::append_lower;
using text::decode;
using text::Decoded;
using text::kAlpha;
using text::kCodeWord;
using text::kLower;
using text::kSplit;
using text::kUpper;

namespace {

// ============================================================================================
// The stop words
// ============================================================================================

constexpr std::string_view kStopWords[] = {
    "if", "else", "elif", "then", "endif", "switch", "case", "default", "for", "while", "do",
    "loop", "break", "continue", "goto", "return", "try", "catch", "except", "finally", "throw",
    "raise", "throws", "yield", "await", "async", "def", "func", "fn", "function", "proc", "sub",
    "method", "class", "struct", "enum", "interface", "trait", "type", "typedef", "var", "let",
    "const", "val", "mut", "static", "final", "readonly", "import", "from", "export", "require",
    "include", "using", "use", "package", "module", "mod", "namespace", "crate", "extern", "new",
    "this", "self", "super", "extends", "implements", "override", "public", "private",
    "protected", "internal", "abstract", "virtual", "sealed", "partial", "void", "null", "nil",
    "none", "undefined", "true", "false", "int", "integer", "float", "double", "bool", "boolean",
    "string", "str", "char", "byte", "short", "long", "unsigned", "signed", "size", "object",
    "any", "dynamic", "auto", "impl", "pub", "where", "dyn", "ref", "box", "move", "unsafe",
    "match", "i", "j", "k", "n", "m", "x", "y", "z", "a", "b", "c", "e", "f", "p", "q", "r", "s",
    "t", "v", "w", "id", "ok", "err", "io", "os", "fs", "db", "ui", "tx", "rx", "tmp", "temp",
    "arg", "args", "param", "params", "ret", "res", "result", "out", "output", "in", "input",
    "buf", "buffer", "ptr", "ctx", "cfg", "opt", "opts", "idx", "len", "num", "cnt", "pos", "key",
    "get", "set", "has", "is", "can", "should", "will", "did", "was", "are", "add", "remove",
    "delete", "update", "create", "init", "load", "save", "read", "write", "open", "close",
    "start", "stop", "run", "exec", "on", "to", "with", "by", "at", "of", "as", "or", "and", "not",
    "an", "the", "be", "it", "its", "data", "info", "item", "items", "list", "array", "map",
    "node", "elem", "element", "entry", "record", "row", "col", "src", "dst", "source", "dest",
    "target", "origin", "old", "prev", "next", "cur", "current", "last", "first", "min", "max",
    "sum", "avg", "total", "count", "name", "value", "kind", "mode", "state", "status", "msg",
    "message", "text", "content", "body", "payload", "path", "file", "dir", "url", "uri", "cb",
    "callback", "handler", "listener", "observer"};

constexpr std::size_t kLongestStopWord = 10;  // "implements"

// FNV-1a: the keys are at most 10 bytes, where it is cheaper than the library's string hash.
struct ShortKeyHash {
  std::size_t operator()(std::string_view key) const noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

const std::unordered_set<std::string_view, ShortKeyHash>& stop_words() {
  static const std::unordered_set<std::string_view, ShortKeyHash> set(
      std::begin(kStopWords), std::end(kStopWords), 1024);
  return set;
}

// Appends `token` to `out` unless it is shorter than 2 bytes or a stop word.
void keep_token(std::string&& token, std::vector<std::string>& out) {
  if (token.size() >= 2 && !is_stop_word(token)) out.push_back(std::move(token));
}

// ============================================================================================
// Code tokens
// ============================================================================================

// Splits the segment [a, e) of code points at camel-case humps and emits each part lower-cased:
// a part begins at a capital that follows a non-capital, and at the last capital of a run of
// capitals when a small letter follows ("HTMLParser" -> HTML, Parser).
void emit_camel_parts(std::string_view text, const Decoded& d, std::size_t a, std::size_t e,
                      std::vector<std::string>& out) {
  auto emit = [&](std::size_t from, std::size_t to) {
    const std::size_t begin = d.offsets[from];
    const std::size_t bytes = d.offsets[to] - begin;
    if (bytes < 2 && static_cast<unsigned char>(text[begin]) < 0x80) return;  // one ASCII character stays one byte
    std::string token;
    append_lower(text.substr(begin, bytes), token);
    keep_token(std::move(token), out);
  };
  std::size_t part = a;
  for (std::size_t i = a + 1; i < e; ++i) {
    if ((d.props[i] & kUpper) == 0) continue;
    const bool after_non_capital = (d.props[i - 1] & kUpper) == 0;
    const bool before_small = i + 1 < e && (d.props[i + 1] & kLower) != 0;
    if (after_non_capital || before_small) {
      emit(part, i);
      part = i;
    }
  }
  emit(part, e);
}

void code_tokens_into(std::string_view text, const Decoded& d, std::vector<std::string>& out) {
  const std::size_t n = d.size();
  std::size_t i = 0;
  while (i < n) {
    if ((d.props[i] & kCodeWord) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && (d.props[end] & kCodeWord) != 0) ++end;
    // A word of a single ASCII character is dropped before splitting.
    if (d.offsets[end] - d.offsets[i] >= 2) {
      for (std::size_t s = i; s < end;) {
        if ((d.props[s] & kSplit) != 0) {
          ++s;
          continue;
        }
        std::size_t segment_end = s;
        while (segment_end < end && (d.props[segment_end] & kSplit) == 0) ++segment_end;
        emit_camel_parts(text, d, s, segment_end, out);
        s = segment_end;
      }
    }
    i = end;
  }
}

// Runs `one` on every text on the shared pool, each result into its own slot.
template <typename One>
std::vector<std::vector<std::string>> batch(const std::vector<std::string_view>& texts, One one) {
  std::vector<std::vector<std::string>> results(texts.size());
  WorkerPool::instance().parallel_for(texts.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) results[i] = one(texts[i]);
  });
  return results;
}

}  // namespace

// ============================================================================================
// Tokenizers
// ============================================================================================

bool is_stop_word(std::string_view word) {
  // Every stop word is short ASCII; longer words skip the hash.
  return word.size() <= kLongestStopWord && stop_words().count(word) != 0;
}

std::size_t stop_word_count() { return stop_words().size(); }

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(text, out);
  return out;
}

std::vector<std::string> extract_code_tokens(std::string_view text) {
  std::vector<std::string> out;
  code_tokens_into(text, decode(text), out);
  return out;
}

std::vector<std::string> tokenize_for_search(std::string_view query) {
  std::vector<std::string> candidates;
  const Decoded& d = decode(query);
  code_tokens_into(query, d, candidates);
  // Whole words: runs of letters, only ASCII capitals lowered ("Über" stays "Über").
  const std::size_t n = d.size();
  for (std::size_t i = 0; i < n;) {
    if ((d.props[i] & kAlpha) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && (d.props[end] & kAlpha) != 0) ++end;
    std::string word(query.substr(d.offsets[i], d.offsets[end] - d.offsets[i]));
    for (char& ch : word) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    keep_token(std::move(word), candidates);
    i = end;
  }
  // Distinct tokens in order of first occurrence.
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  std::vector<bool> first(candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k) first[k] = seen.insert(candidates[k]).second;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (first[k]) out.push_back(std::move(candidates[k]));
  }
  return out;
}

std::vector<std::vector<std::string>> batch_extract_tokens(
    const std::vector<std::string_view>& texts) {
  return batch(texts, [](std::string_view t) { return extract_code_tokens(t); });
}

std::vector<std::vector<std::string>> batch_tokenize_queries(
    const std::vector<std::string_view>& queries) {
  return batch(queries, [](std::string_view q) { return tokenize_for_search(q); });
}

}  // namespace vantrel
