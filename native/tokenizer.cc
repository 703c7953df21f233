// Lexical search (see tokenizer.h).
#include "tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "worker_pool.h"

namespace vantrel {
namespace {

// ============================================================================================
// Character properties
// ============================================================================================

// Every property the tokenizers ask about, packed into 16 bits per code point. ICU is the source
// of all of them; the BMP is tabulated once (128 KiB) because the tokenizers ask several
// properties of every character, and supplementary code points go to ICU directly.
constexpr std::uint16_t kWordBreakMask = 0x1f;  // the Word_Break value (UWordBreakValues)
constexpr std::uint16_t kExtPict = 1u << 5;     // Extended_Pictographic
constexpr std::uint16_t kAlpha = 1u << 6;       // Alphabetic
constexpr std::uint16_t kNumeric = 1u << 7;     // general category Nd, Nl or No
constexpr std::uint16_t kUpper = 1u << 8;       // Uppercase
constexpr std::uint16_t kLower = 1u << 9;       // Lowercase
constexpr std::uint16_t kSplit = 1u << 10;      // "_" or "-": joins a code word, splits segments
constexpr std::uint16_t kCodeWord = kAlpha | kNumeric | kSplit;

static_assert(U_WB_COUNT <= 32, "Word_Break values must fit the mask");

std::uint16_t compute_props(UChar32 c) {
  auto props = static_cast<std::uint16_t>(u_getIntPropertyValue(c, UCHAR_WORD_BREAK));
  if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC)) props |= kExtPict;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) props |= kAlpha;
  if ((U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0) props |= kNumeric;
  if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) props |= kUpper;
  if (u_hasBinaryProperty(c, UCHAR_LOWERCASE)) props |= kLower;
  if (c == '_' || c == '-') props |= kSplit;
  return props;
}

// The BMP table, filled on first use (a function-local static is a once-guard).
const std::uint16_t* bmp_props() {
  static const std::unique_ptr<std::uint16_t[]> table = [] {
    auto t = std::make_unique<std::uint16_t[]>(0x10000);
    for (UChar32 c = 0; c < 0x10000; ++c) t[static_cast<std::size_t>(c)] = compute_props(c);
    return t;
  }();
  return table.get();
}

// A text decoded into code points: props[i] of the i-th code point, which occupies the bytes
// [offsets[i], offsets[i + 1]). Kept per thread and reused, so tokenizing allocates only when a
// text is longer than any before it on that thread.
struct Decoded {
  std::vector<std::size_t> offsets;   // count + 1 entries in use
  std::vector<std::uint16_t> props;   // count entries in use
  std::size_t count = 0;
  std::size_t size() const noexcept { return count; }
};

Decoded& decode(std::string_view text) {
  thread_local Decoded d;
  const std::uint16_t* table = bmp_props();
  // Sized for the worst case (one code point per byte) and written through pointers: this loop
  // runs once per character of every text. A buffer left large by one huge text is given back.
  const std::size_t want = text.size();
  if (d.offsets.size() <= want || d.props.size() > std::max<std::size_t>(4 * want, 1u << 20)) {
    d.props = std::vector<std::uint16_t>(want);
    d.offsets = std::vector<std::size_t>(want + 1);
  }
  std::uint16_t* props = d.props.data();
  std::size_t* offsets = d.offsets.data();
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  std::size_t n = 0;
  while (i < length) {
    offsets[n] = static_cast<std::size_t>(i);
    if (s[i] < 0x80) {  // ASCII fast path: same table, no decoding
      props[n++] = table[s[i]];
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    props[n++] = c < 0x10000 ? table[c] : compute_props(c);
  }
  offsets[n] = text.size();
  d.count = n;
  return d;
}

// ============================================================================================
// Lower-casing and the stop words
// ============================================================================================

// Full default lower-casing through ICU's UTF-8 case mapper with the root locale ("" is root;
// a null locale would pick up the process's default, Turkish rules included). The mapper
// applies Final_Sigma within the string it is given and copies ill-formed bytes through.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> m(ucasemap_open("", 0, &status),
                                                    &ucasemap_close);
    if (U_FAILURE(status) || !m) throw std::runtime_error("ICU case map unavailable");
    return m;
  }();
  return map.get();
}

void append_lower(std::string_view text, std::string& out) {
  // ASCII fast path: copy and lower in place; the first non-ASCII byte hands the whole text to
  // ICU instead.
  const std::size_t base = out.size();
  out.append(text);
  char* p = out.data() + base;
  bool ascii = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') p[i] = static_cast<char>(c + 32);
  }
  if (ascii) return;
  out.resize(base);
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    throw std::length_error("word too long to lower-case");
  }
  // One code point lower-cases to at most three, each at most as long as UTF-8 allows; start
  // with room for the usual case and let ICU report the exact size otherwise.
  std::int32_t capacity = static_cast<std::int32_t>(text.size()) + 16;
  for (;;) {
    out.resize(base + static_cast<std::size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + base, capacity,
                                          text.data(), static_cast<std::int32_t>(text.size()),
                                          &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = n;
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error("ICU lower-casing failed");
    out.resize(base + static_cast<std::size_t>(n));
    return;
  }
}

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

// ============================================================================================
// Default word boundaries
// ============================================================================================

// The word-boundary rules of Unicode text segmentation (WB1 to WB999), written out here over
// ICU's Word_Break and Extended_Pictographic data. ICU's own word break iterator is not used: it
// is tailored (it splits "a:b", which the default rules join; it segments Han, kana and Thai
// text by dictionary; it treats "@" as a letter) and fails the Unicode conformance test file,
// which these rules pass line by line.
//
// Calls on_break(i) for every code point index i, 0 < i < n, with a boundary before it.
// What the rules after WB4 say about two adjacent characters (as those rules see them) when
// neither is a line break, Extend, Format or ZWJ: join, break, or look further (WB6, WB7, WB7b,
// WB7c, WB11, WB12, WB15/16 need the characters around the pair).
enum class PairRule : std::uint8_t { kBreak, kJoin, kContext };

constexpr bool is_ahletter(unsigned w) { return w == U_WB_ALETTER || w == U_WB_HEBREW_LETTER; }
constexpr bool is_midnumletq(unsigned w) {
  return w == U_WB_MIDNUMLET || w == U_WB_SINGLE_QUOTE;
}

constexpr PairRule pair_rule(unsigned prev, unsigned cur) {
  if (prev == U_WB_WSEGSPACE && cur == U_WB_WSEGSPACE) return PairRule::kJoin;  // WB3d
  if (is_ahletter(prev) && is_ahletter(cur)) return PairRule::kJoin;             // WB5
  if (prev == U_WB_HEBREW_LETTER && cur == U_WB_SINGLE_QUOTE) return PairRule::kJoin;  // WB7a
  if (prev == U_WB_NUMERIC && cur == U_WB_NUMERIC) return PairRule::kJoin;        // WB8
  if (is_ahletter(prev) && cur == U_WB_NUMERIC) return PairRule::kJoin;           // WB9
  if (prev == U_WB_NUMERIC && is_ahletter(cur)) return PairRule::kJoin;           // WB10
  if (prev == U_WB_KATAKANA && cur == U_WB_KATAKANA) return PairRule::kJoin;      // WB13
  if ((is_ahletter(prev) || prev == U_WB_NUMERIC || prev == U_WB_KATAKANA ||
       prev == U_WB_EXTENDNUMLET) &&
      cur == U_WB_EXTENDNUMLET) {
    return PairRule::kJoin;  // WB13a
  }
  if (prev == U_WB_EXTENDNUMLET &&
      (is_ahletter(cur) || cur == U_WB_NUMERIC || cur == U_WB_KATAKANA)) {
    return PairRule::kJoin;  // WB13b
  }
  const bool mid_letter = cur == U_WB_MIDLETTER || is_midnumletq(cur);
  const bool mid_num = cur == U_WB_MIDNUM || is_midnumletq(cur);
  const bool prev_mid_letter = prev == U_WB_MIDLETTER || is_midnumletq(prev);
  const bool prev_mid_num = prev == U_WB_MIDNUM || is_midnumletq(prev);
  if ((is_ahletter(prev) && mid_letter) ||                                  // WB6
      (prev_mid_letter && is_ahletter(cur)) ||                              // WB7
      (prev == U_WB_HEBREW_LETTER && cur == U_WB_DOUBLE_QUOTE) ||           // WB7b
      (prev == U_WB_DOUBLE_QUOTE && cur == U_WB_HEBREW_LETTER) ||           // WB7c
      (prev_mid_num && cur == U_WB_NUMERIC) ||                              // WB11
      (prev == U_WB_NUMERIC && mid_num) ||                                  // WB12
      (prev == U_WB_REGIONAL_INDICATOR && cur == U_WB_REGIONAL_INDICATOR)) {  // WB15, WB16
    return PairRule::kContext;
  }
  return PairRule::kBreak;  // WB999
}

struct PairTable {
  PairRule rule[U_WB_COUNT][U_WB_COUNT];
};

constexpr PairTable make_pair_table() {
  PairTable t{};
  for (unsigned p = 0; p < U_WB_COUNT; ++p) {
    for (unsigned c = 0; c < U_WB_COUNT; ++c) t.rule[p][c] = pair_rule(p, c);
  }
  return t;
}

constexpr PairTable kPairTable = make_pair_table();

// The Word_Break values that rules WB3 to WB4 treat specially, as a bit set.
constexpr std::uint32_t kSpecialBreaks = (1u << U_WB_CR) | (1u << U_WB_LF) |
                                         (1u << U_WB_NEWLINE) | (1u << U_WB_EXTEND) |
                                         (1u << U_WB_FORMAT) | (1u << U_WB_ZWJ);

// The word-boundary rules of Unicode text segmentation (WB1 to WB999), written out here over
// ICU's Word_Break and Extended_Pictographic data. ICU's own word break iterator is not used: it
// is tailored (it splits "a:b", which the default rules join; it segments Han, kana and Thai
// text by dictionary; it treats "@" as a letter) and fails the Unicode conformance test file,
// which these rules pass line by line. The rules that need only the two characters around a
// position are tabulated (kPairTable); the others are evaluated where the table says so.
//
// Calls on_break(i) for every code point index i, 0 < i < n, with a boundary before it.
template <typename OnBreak>
void for_each_word_break(const std::uint16_t* props, std::size_t n, OnBreak&& on_break) {
  auto wb = [&](std::size_t i) { return static_cast<unsigned>(props[i] & kWordBreakMask); };
  auto ignorable = [](unsigned w) { return w == U_WB_EXTEND || w == U_WB_FORMAT || w == U_WB_ZWJ; };
  auto newline = [](unsigned w) { return w == U_WB_CR || w == U_WB_LF || w == U_WB_NEWLINE; };
  constexpr unsigned kNone = U_WB_COUNT;  // no character there (before the start of text)
  if (n == 0) return;

  // WB4 state: after "X (Extend | Format | ZWJ)*" the later rules see only X. `prev` and
  // `before_prev` are the last two characters those rules see, and `ri_run` counts the
  // Regional_Indicators that end the sequence they see (for WB15 and WB16).
  unsigned prev = wb(0);
  unsigned before_prev = kNone;
  std::size_t ri_run = prev == U_WB_REGIONAL_INDICATOR ? 1 : 0;
  std::size_t lookahead = 0;  // index of the next character the later rules see, once computed
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned raw_prev = wb(i - 1);
    const unsigned cur = wb(i);
    PairRule rule;
    if ((((kSpecialBreaks >> raw_prev) | (kSpecialBreaks >> cur)) & 1u) == 0) {
      // Neither is special, so raw_prev is also the character the later rules see.
      rule = kPairTable.rule[prev][cur];
    } else if (raw_prev == U_WB_CR && cur == U_WB_LF) {
      rule = PairRule::kJoin;  // WB3
    } else if (newline(raw_prev) || newline(cur)) {
      rule = PairRule::kBreak;  // WB3a, WB3b
    } else if (ignorable(cur)) {
      // WB4 (and WB3c for a pictograph that is itself Extend): cur attaches to the character
      // before it, no boundary, and the later rules' state stays as it is.
      continue;
    } else if (raw_prev == U_WB_ZWJ && (props[i] & kExtPict) != 0) {
      rule = PairRule::kJoin;  // WB3c
    } else {
      rule = kPairTable.rule[prev][cur];  // raw_prev was attached to prev: WB3d cannot apply
      if (prev == U_WB_WSEGSPACE && cur == U_WB_WSEGSPACE) rule = PairRule::kBreak;
    }
    bool join = rule == PairRule::kJoin;
    if (rule == PairRule::kContext) {
      // The character after cur that the later rules see (for WB6, WB7b, WB12).
      if (lookahead <= i) {
        lookahead = i + 1;
        while (lookahead < n && ignorable(wb(lookahead))) ++lookahead;
      }
      const unsigned next = lookahead < n ? wb(lookahead) : kNone;
      const bool mid_letter = cur == U_WB_MIDLETTER || is_midnumletq(cur);
      const bool mid_num = cur == U_WB_MIDNUM || is_midnumletq(cur);
      const bool prev_mid_letter = prev == U_WB_MIDLETTER || is_midnumletq(prev);
      const bool prev_mid_num = prev == U_WB_MIDNUM || is_midnumletq(prev);
      join = (is_ahletter(prev) && mid_letter && is_ahletter(next))                 // WB6
             || (is_ahletter(before_prev) && prev_mid_letter && is_ahletter(cur))   // WB7
             || (prev == U_WB_HEBREW_LETTER && cur == U_WB_DOUBLE_QUOTE &&
                 next == U_WB_HEBREW_LETTER)                                        // WB7b
             || (before_prev == U_WB_HEBREW_LETTER && prev == U_WB_DOUBLE_QUOTE &&
                 cur == U_WB_HEBREW_LETTER)                                         // WB7c
             || (before_prev == U_WB_NUMERIC && prev_mid_num && cur == U_WB_NUMERIC)  // WB11
             || (prev == U_WB_NUMERIC && mid_num && next == U_WB_NUMERIC)           // WB12
             || (prev == U_WB_REGIONAL_INDICATOR && cur == U_WB_REGIONAL_INDICATOR &&
                 ri_run % 2 == 1);                                                  // WB15, WB16
    }
    if (!join) on_break(i);
    // cur starts a new unit of the sequence the later rules see: either it is no Extend,
    // Format or ZWJ, or it is one that follows a line break and so stands alone.
    before_prev = prev;
    prev = cur;
    ri_run = cur == U_WB_REGIONAL_INDICATOR ? ri_run + 1 : 0;
  }
}

// Calls on_word(begin, end) with the byte range of every word segment that holds a letter or a
// number, in text order.
template <typename OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  const Decoded& d = decode(text);
  const std::size_t n = d.size();
  std::size_t start = 0;
  bool keep = false;
  auto close = [&](std::size_t end) {
    if (keep) on_word(d.offsets[start], d.offsets[end]);
    start = end;
    keep = false;
  };
  std::size_t scanned = 0;  // props[0, scanned) already checked for letters and numbers
  auto scan_to = [&](std::size_t end) {
    for (; scanned < end; ++scanned) keep = keep || (d.props[scanned] & (kAlpha | kNumeric)) != 0;
  };
  for_each_word_break(d.props.data(), n, [&](std::size_t i) {
    scan_to(i);
    close(i);
  });
  scan_to(n);
  if (n > 0) close(n);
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

namespace {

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

std::vector<std::vector<std::string>> batch_extract_tokens(
    const std::vector<std::string_view>& texts) {
  return batch(texts, [](std::string_view t) { return extract_code_tokens(t); });
}

std::vector<std::vector<std::string>> batch_tokenize_queries(
    const std::vector<std::string_view>& queries) {
  return batch(queries, [](std::string_view q) { return tokenize_for_search(q); });
}

std::vector<std::size_t> word_boundaries(std::string_view text) {
  const Decoded& d = decode(text);
  std::vector<std::size_t> out{0};
  for_each_word_break(d.props.data(), d.size(), [&](std::size_t i) { out.push_back(d.offsets[i]); });
  if (!text.empty()) out.push_back(text.size());
  return out;
}

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> out;
  for_each_word(text, [&](std::size_t begin, std::size_t end) {
    out.emplace_back();
    append_lower(text.substr(begin, end - begin), out.back());
  });
  return out;
}

// ============================================================================================
// BM25+ engine
// ============================================================================================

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

  // idf = ln(1 + (N - df + 0.5) / (df + 0.5)), evaluated in float in exactly this order.
  const std::size_t vocab = fresh.doc_freqs.size();
  const float n_docs = static_cast<float>(num_docs);
  fresh.idfs.resize(vocab);
  for (std::size_t t = 0; t < vocab; ++t) {
    const float df = static_cast<float>(fresh.doc_freqs[t]);
    float x = n_docs - df;
    x = x + 0.5f;
    const float y = df + 0.5f;
    float r = x / y;
    r = r + 1.0f;
    fresh.idfs[t] = std::log(r);
  }

  // Postings grouped by term (counting sort on the ids), ascending document order within a term.
  fresh.posting_starts.assign(vocab + 1, 0);
  for (std::size_t t = 0; t < vocab; ++t) {
    fresh.posting_starts[t + 1] = fresh.posting_starts[t] + fresh.doc_freqs[t];
  }
  const std::uint64_t num_postings = fresh.posting_starts[vocab];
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

}  // namespace

std::vector<Bm25Hit> Bm25Engine::score(std::string_view query,
                                       std::optional<std::uint64_t> top_k,
                                       float threshold) const {
  const Index& x = index_;
  const std::size_t num_docs = x.doc_lengths.size();
  if (num_docs == 0 || (top_k && *top_k == 0)) return {};

  QueryPlan plan;
  {
    std::unordered_map<std::uint32_t, std::uint32_t> slot_of_term;
    for (const std::string& word : tokenize_words(query)) {
      auto it = x.term_ids.find(TermKey::of(word));
      if (it == x.term_ids.end()) continue;
      auto [slot, inserted] = slot_of_term.try_emplace(
          it->second, static_cast<std::uint32_t>(plan.term_of_slot.size()));
      if (inserted) {
        plan.term_of_slot.push_back(it->second);
      } else {
        plan.repeats = true;
      }
      plan.sequence.push_back(slot->second);
    }
  }
  const std::size_t slots = plan.term_of_slot.size();

  // A document that holds no query word scores exactly 0.0 (the empty sum); it is a hit only
  // when 0.0 > threshold, and then every such document comes back.
  const bool zero_hits = 0.0f > threshold;
  std::uint64_t postings = 0;
  for (std::uint32_t t : plan.term_of_slot) {
    postings += x.posting_starts[t + 1] - x.posting_starts[t];
  }
  const std::uint64_t work = postings + (zero_hits ? num_docs : 0);
  if (work == 0) return {};

  // The document range is cut into pieces scored on the pool; each piece walks the postings of
  // its documents in ascending order (a k-way merge of the query terms' posting lists), so the
  // joined hit list ascends by document.
  WorkerPool& pool = WorkerPool::instance();
  const std::size_t pieces =
      work < (1u << 14) ? 1 : std::min<std::size_t>(num_docs, std::size_t{4} * pool.size());
  std::vector<std::vector<Bm25Hit>> piece_hits(pieces);

  pool.parallel_for(pieces, 1, [&](std::size_t piece_begin, std::size_t piece_end) {
    std::vector<std::uint64_t> pos(slots), end(slots);
    std::vector<float> contribution(slots);
    std::vector<std::uint8_t> present(slots, 0);
    std::vector<std::uint32_t> found;  // slots present in the current document
    using Entry = std::pair<std::uint32_t, std::uint32_t>;  // (document, slot)
    std::vector<Entry> heap;                                 // min-heap on document, then slot
    const auto later = std::greater<Entry>();
    for (std::size_t piece = piece_begin; piece < piece_end; ++piece) {
      const auto lo = static_cast<std::uint32_t>(num_docs * piece / pieces);
      const auto hi = static_cast<std::uint32_t>(num_docs * (piece + 1) / pieces);
      std::vector<Bm25Hit>& hits = piece_hits[piece];
      heap.clear();
      for (std::size_t s = 0; s < slots; ++s) {
        const std::uint32_t t = plan.term_of_slot[s];
        const std::uint32_t* docs = x.posting_docs.data();
        const std::uint32_t* first = docs + x.posting_starts[t];
        const std::uint32_t* last = docs + x.posting_starts[t + 1];
        pos[s] = static_cast<std::uint64_t>(std::lower_bound(first, last, lo) - docs);
        end[s] = static_cast<std::uint64_t>(std::lower_bound(first, last, hi) - docs);
        if (pos[s] < end[s]) heap.emplace_back(x.posting_docs[pos[s]], static_cast<std::uint32_t>(s));
      }
      std::make_heap(heap.begin(), heap.end(), later);
      std::uint32_t next_doc = lo;  // first document not yet decided
      auto zeros_until = [&](std::uint32_t doc) {
        if (zero_hits) {
          for (; next_doc < doc; ++next_doc) hits.push_back({next_doc, 0.0f});
        }
        next_doc = doc;
      };
      while (!heap.empty()) {
        const std::uint32_t doc = heap.front().first;
        found.clear();
        while (!heap.empty() && heap.front().first == doc) {
          std::pop_heap(heap.begin(), heap.end(), later);
          const std::uint32_t s = heap.back().second;
          heap.pop_back();
          found.push_back(s);
          present[s] = 1;
          contribution[s] = x.posting_contributions[pos[s]];
          if (++pos[s] < end[s]) {
            heap.emplace_back(x.posting_docs[pos[s]], s);
            std::push_heap(heap.begin(), heap.end(), later);
          }
        }
        zeros_until(doc);
        // The sum runs over the query's words in query order, as the definition of the score
        // adds them; without repeats that is ascending slot order.
        float score = 0.0f;
        if (plan.repeats) {
          for (std::uint32_t s : plan.sequence) {
            if (present[s]) score = score + contribution[s];
          }
        } else {
          std::sort(found.begin(), found.end());
          for (std::uint32_t s : found) score = score + contribution[s];
        }
        for (std::uint32_t s : found) present[s] = 0;
        if (score > threshold) hits.push_back({doc, score});  // false for NaN
        next_doc = doc + 1;
      }
      zeros_until(hi);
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
  // Best first; equal scores keep ascending document order. Hits hold no NaN and distinct
  // documents, so (score descending, document ascending) is a strict total order and a partial
  // sort for top_k gives the same prefix as a stable sort of the whole list.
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
  return hits;
}

}  // namespace vantrel
