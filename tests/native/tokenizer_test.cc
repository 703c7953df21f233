// Unit tests of the tokenizers, the word-boundary rules and the BM25+ engine.
#include "lexical/tokenizer.h"
#include "lexical/bm25_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

// ---- Code tokens ---------------------------------------------------------------------------

TEST(CodeTokens, Table) {
  // Each row pairs an input text with the exact tokens expected, in order, so both the content and
  // the order of the output are checked.
  struct Case {
    const char* text;
    Strings tokens;
  };
  // The rows show which pieces never come out: single characters, all-caps constants, snake_case
  // pieces such as "a" and "b", and common words such as "get", "name" and "the". A run of
  // capitals followed by a lower-case letter gives its last capital to the next word, as in "ABCd"
  // becoming "ab" and "cd". Digits stay with the letters before them. Non-ASCII letters are
  // lower-cased with full case mapping, including a final sigma and a lowered form longer than its
  // source.
  const Case cases[] = {
      {"", {}},
      {"x", {}},
      {"-", {}},
      {"--", {}},
      {"a_b", {}},
      {"__init__", {}},
      {"getUserName", {"user"}},
      {"JSONParser", {"json", "parser"}},
      {"XMLSchemaValidator", {"xml", "schema", "validator"}},
      {"parseXMLDocument", {"parse", "xml", "document"}},
      {"getJSONResponse", {"json", "response"}},
      {"JSONToXML", {"json", "xml"}},
      {"ABCd", {"ab", "cd"}},
      {"iPhone", {"phone"}},
      {"IOError", {"error"}},
      {"MAX_BUFFER_SIZE", {}},
      {"snake_case_Name", {"snake"}},
      {"version2Update", {"version2"}},
      {"HTML5Parser", {"html5", "parser"}},
      {"camelCase123abc", {"camel", "case123abc"}},
      {"a1B2c3", {"a1", "b2c3"}},
      {"0x1F", {"0x1"}},
      {"123", {"123"}},
      {"foo.bar", {"foo", "bar"}},
      {"def foo(x): return x+1", {"foo"}},
      {"FooBar FooBar", {"foo", "bar", "foo", "bar"}},
      {"user-id--token_", {"user", "token"}},
      {"\xc3\xa9", {"\xc3\xa9"}},  // é alone is two bytes and stays
      {"e", {}},
      {"\xc3\x9c" "berGr\xc3\xb6\xc3\x9f" "e", {"\xc3\xbc" "ber", "gr\xc3\xb6\xc3\x9f" "e"}},  // ÜberGröße
      {"\xce\xa3\xce\x91\xce\xa3", {"\xcf\x83\xce\xb1\xcf\x82"}},  // ΣΑΣ -> σας, final sigma
      {"\xc4\xb0stanbul", {"i\xcc\x87stanbul"}},                // İstanbul: i + combining dot
      {"\xe2\x84\xaa", {}},                                      // KELVIN SIGN lowers to "k"
      {"\xd9\xa3\xd9\xa4", {"\xd9\xa3\xd9\xa4"}},                // Arabic-Indic digits are Nd
      {"\xe2\x85\xa0\xe2\x85\xa1", {"\xe2\x85\xb0\xe2\x85\xb1"}},  // Roman numerals Nl, lowered
      {"caf\xc3\xa9\xe2\x80\x94" "bar", {"caf\xc3\xa9", "bar"}},  // an em dash separates
      {"\xe4\xb8\xad\xe6\x96\x87 parser", {"\xe4\xb8\xad\xe6\x96\x87", "parser"}},  // Han has no case
      {"\xce\x9f\xce\xb4\xcf\x8c\xcf\x82\xce\xa7\xce\xac\xcf\x81\xcf\x84\xce\xb7\xcf\x82",
       {"\xce\xbf\xce\xb4\xcf\x8c\xcf\x82", "\xcf\x87\xce\xac\xcf\x81\xcf\x84\xce\xb7\xcf\x82"}},
      {"the quick brown fox", {"quick", "brown", "fox"}},
  };
  // Streaming the input text after the check names the failing row in the test output.
  for (const Case& c : cases) EXPECT_EQ(extract_code_tokens(c.text), c.tokens) << c.text;
}

// The single byte 0xFF splits the text as a separator would, and an incomplete three-byte sequence
// at the end is dropped instead of being read past the buffer.
TEST(CodeTokens, IllFormedUtf8IsASeparatorAndNeverCrashes) {
  EXPECT_EQ(extract_code_tokens("abc\xff" "xyz"), (Strings{"abc", "xyz"}));
  EXPECT_EQ(extract_code_tokens("ab\xe4\xb8"), (Strings{"ab"}));  // truncated sequence at the end
}

// The exact count fixes the size of the stop-word set, so any added or removed word fails here.
// Lookup is exact and case-sensitive: "If" and "THE" are not stop words, near misses such as
// "implementsx" and "observers" are not, and neither is the empty string.
TEST(StopWords, ExactSet) {
  EXPECT_EQ(stop_word_count(), 263u);
  for (const char* w : {"if", "observer", "implements", "i", "w", "rx", "payload", "the"}) {
    EXPECT_TRUE(is_stop_word(w)) << w;
  }
  for (const char* w : {"If", "THE", "user", "", "implementsx", "observers"}) {
    EXPECT_FALSE(is_stop_word(w)) << w;
  }
}

// The batch must match extracting each text alone at every index, so however the work is divided,
// results have to come back in input order.
TEST(CodeTokens, BatchKeepsInputOrder) {
  std::vector<std::string> owned;
  // 500 texts with varying numbers give the batch enough work that a mix-up between neighbouring
  // entries would show.
  for (int i = 0; i < 500; ++i) owned.push_back("item" + std::to_string(i) + "Value Parser" + std::to_string(i % 7));
  std::vector<std::string_view> texts(owned.begin(), owned.end());
  auto batch = batch_extract_tokens(texts);
  ASSERT_EQ(batch.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(batch[i], extract_code_tokens(texts[i]));
  // An empty batch gives an empty result and no error.
  EXPECT_TRUE(batch_extract_tokens({}).empty());
}

// ---- Query tokens --------------------------------------------------------------------------

std::set<std::string> as_set(const Strings& v) { return {v.begin(), v.end()}; }

// Query tokens are compared as sets because only their content is fixed, not their order. Besides
// the split pieces, a camelCase query adds its whole lower-cased form ("getusername"),
// "version2Update" adds the digit-free "version", and a word with non-ASCII capitals keeps both
// its lowered and its original spelling. "getX" gives only the whole form, because its pieces are
// dropped.
TEST(QueryTokens, Table) {
  struct Case {
    const char* query;
    std::set<std::string> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"the of and", {}},
      {"getUserName", {"user", "getusername"}},
      {"get_user_name", {"user"}},
      {"JSONParser", {"json", "parser", "jsonparser"}},
      {"version2Update", {"version2", "version"}},
      {"getX", {"getx"}},
      {"FooBar FooBar", {"foo", "bar", "foobar"}},
      {"\xc3\x9c" "ber", {"\xc3\xbc" "ber", "\xc3\x9c" "ber"}},                      // Über
      {"\xc3\x84PFEL", {"\xc3\xa4pfel", "\xc3\x84pfel"}},                             // ÄPFEL
      {"123", {"123"}},
      {"a1B2c3", {"a1", "b2c3"}},
      {"how to parse JSON files", {"how", "parse", "json", "files"}},
  };
  for (const Case& c : cases) {
    Strings got = tokenize_for_search(c.query);
    EXPECT_EQ(as_set(got), c.tokens) << c.query;
    // Comparing the vector's length with its set size catches duplicates, as in "FooBar FooBar",
    // which must still give each token once.
    EXPECT_EQ(got.size(), as_set(got).size()) << "duplicates for " << c.query;
  }
}

TEST(QueryTokens, BatchKeepsInputOrder) {
  std::vector<std::string_view> queries{"getX", "", "JSONParser", "how to parse JSON files"};
  for (int i = 0; i < 6; ++i) queries.insert(queries.end(), queries.begin(), queries.end());
  // Each batch entry is checked as a set against tokenizing the same query alone.
  auto batch = batch_tokenize_queries(queries);
  ASSERT_EQ(batch.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(as_set(batch[i]), as_set(tokenize_for_search(queries[i])));
  }
}

// ---- Word boundaries -----------------------------------------------------------------------

std::string utf8(char32_t c) {
  // Encodes one code point as UTF-8 in one to four bytes, chosen by range. For example, U+00E9 is
  // below 0x800, so it takes two bytes: 0xC0 | (0xE9 >> 6) gives 0xC3, and 0x80 | (0xE9 & 0x3F)
  // gives 0xA9.
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xe0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    // From U+10000 up, four bytes are used, with the top three bits of the code point in the lead
    // byte.
    s += static_cast<char>(0xf0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
  return s;
}

// Every line of the Unicode Consortium's conformance file (from Debian's unicode-data): the
// code points with "÷" (boundary) or "×" (no boundary) between and around them.
TEST(WordBoundaries, ConformanceFile) {
  // The conformance file is read from a fixed system path, and the test fails at once when it is
  // absent.
  const char* path = "/usr/share/unicode/auxiliary/WordBreakTest.txt";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "missing " << path << " (Debian package unicode-data)";
  std::string line;
  int lines = 0, failures = 0;
  while (std::getline(file, line)) {
    // Everything from '#' on is a comment, and lines left blank are skipped.
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream in(line);
    std::string text, item;
    std::vector<std::size_t> expected;
    // A "÷" records the byte length of the text built so far as a boundary, a "×" adds nothing,
    // and any other item is a hexadecimal code point appended as UTF-8. So "÷ 0061 × 0062 ÷" gives
    // text "ab" and boundaries {0, 2}.
    while (in >> item) {
      if (item == "\xc3\xb7") {  // ÷
        expected.push_back(text.size());
      } else if (item != "\xc3\x97") {  // × (anything else is a code point)
        text += utf8(static_cast<char32_t>(std::stoul(item, nullptr, 16)));
      }
    }
    ++lines;
    // word_boundaries is compared as a list of byte offsets that includes the start and the end of
    // the text.
    if (word_boundaries(text) != expected) {
      ++failures;
      ADD_FAILURE() << "line: " << line;
    }
  }
  // The line count is pinned, so a shortened or different file fails even when every line it does
  // have passes.
  EXPECT_EQ(lines, 1823);
  EXPECT_EQ(failures, 0);
}

// Turns each pair of neighbouring boundaries into the slice between them; with fewer than two
// boundaries, for example on empty text, no segment results.
Strings segments(std::string_view text) {
  auto b = word_boundaries(text);
  Strings out;
  for (std::size_t i = 0; i + 1 < b.size(); ++i) out.emplace_back(text.substr(b[i], b[i + 1] - b[i]));
  return out;
}

// Real text in several scripts, segmented by hand from the default rules.
TEST(WordBoundaries, MultilingualText) {
  struct Case {
    const char* text;
    Strings segments;
  };
  const Case cases[] = {
      // Han ideographs are not ALetter: every ideograph is a word of its own.
      {"中文分词", {"中", "文", "分", "词"}},
      // Hiragana is not ALetter either; Katakana joins by WB13, the prolonged sound mark too.
      {"日本語のテキスト", {"日", "本", "語", "の", "テキスト"}},
      {"コーヒー", {"コーヒー"}},
      // Hangul syllables are ALetter; digits join letters (WB9, WB10).
      {"한국어 텍스트", {"한국어", " ", "텍스트"}},
      {"3단계", {"3단계"}},
      // Thai letters are complex-context, so not ALetter: each stands alone, its combining vowel
      // signs (Extend) attached.
      {"กินข้าว", {"กิ", "น", "ข้", "า", "ว"}},
      // Arabic letters are ALetter; the Arabic comma is no MidNum, the space WSegSpace.
      {"مرحبا بالعالم", {"مرحبا", " ", "بالعالم"}},
      // Devanagari vowel signs and the virama are Extend and stay inside the word.
      {"नमस्ते दुनिया", {"नमस्ते", " ", "दुनिया"}},
      // Emoji: a modifier (Extend) and a ZWJ sequence (WB4, WB3c) are one segment each; flags
      // pair up (WB15, WB16).
      {"👍🏽👩‍💻", {"👍🏽", "👩‍💻"}},
      {"🇺🇸🇫🇷🇩", {"🇺🇸", "🇫🇷", "🇩"}},
      {"a🇺🇸", {"a", "🇺🇸"}},
      // ASCII: colon joins letters (WB6, WB7), full stop and apostrophe too; comma and full stop
      // join digits (WB11, WB12); "_" joins (WB13a, WB13b); "@", "-", "/" separate.
      {"a:b can't 3.14 1,000 foo_bar x-y a/b", {"a:b", " ", "can't", " ", "3.14", " ", "1,000", " ",
                                                 "foo_bar", " ", "x", "-", "y", " ", "a", "/", "b"}},
      {"foo@bar.com", {"foo", "@", "bar.com"}},
      {"end.  \r\nnext", {"end", ".", "  ", "\r\n", "next"}},
      {"", {}},
  };
  // Comparing whole segments, spaces and punctuation included, checks every boundary of the text
  // and not just where words start.
  for (const Case& c : cases) EXPECT_EQ(segments(c.text), c.segments) << c.text;
}

// The body runs directly on the test thread with no enlarged stack, so a long run of combining
// marks must be handled without recursion depth growing with the input.
TEST(WordBoundaries, LongRunsOfExtendDoNotRecurse) {
  std::string text = "a";
  // 200000 two-byte marks follow "a": the first word ends at byte 400001, the space at 400002 and
  // "b" at 400003.
  for (int i = 0; i < 200000; ++i) text += "\xcc\x88";  // COMBINING DIAERESIS
  text += " b";
  EXPECT_EQ(word_boundaries(text), (std::vector<std::size_t>{0, 400001, 400002, 400003}));
}

// ---- Engine words --------------------------------------------------------------------------

TEST(EngineWords, Table) {
  // Engine words are lower-cased whole words. Punctuation and emoji are dropped, single letters
  // and common words are kept, "_", "." between letters, apostrophes and decimal points stay
  // inside a word, and camelCase is not split.
  struct Case {
    const char* text;
    Strings words;
  };
  const Case cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"foo_bar baz-qux", {"foo_bar", "baz", "qux"}},
      {"foo.bar don't 3.14 getUserName", {"foo.bar", "don't", "3.14", "getusername"}},
      {"!!! ... ", {}},
      {"a I the 7", {"a", "i", "the", "7"}},
      {"ΣΑΣ ΟΔΟΣ", {"σας", "οδος"}},
      {"中文 カタカナ", {"中", "文", "カタカナ"}},
      {"👍 ok", {"ok"}},
      {"Ⅻ ²", {"ⅻ", "²"}},  // Nl and No count as numbers
  };
  // The output of tokenize_words is compared with its order and any repeats.
  for (const Case& c : cases) EXPECT_EQ(tokenize_words(c.text), c.words) << c.text;
}

// ---- BM25+ engine --------------------------------------------------------------------------

std::vector<std::string_view> views(const Strings& docs) { return {docs.begin(), docs.end()}; }

// A newly built engine reports zero documents, a zero average length and an empty vocabulary.
TEST(Bm25, StatisticsByHand) {
  Bm25Engine engine(Bm25Params{});
  EXPECT_EQ(engine.stats().num_docs, 0u);
  EXPECT_EQ(engine.stats().avg_doc_length, 0.0f);
  EXPECT_EQ(engine.stats().vocab_size, 0u);

  // The documents have 2 and 3 words, an average of 2.5, and four distinct terms a, b, c and d.
  Strings docs{"a b", "b c d"};
  engine.index(views(docs));
  EXPECT_EQ(engine.stats().num_docs, 2u);
  EXPECT_EQ(engine.stats().avg_doc_length, 2.5f);
  EXPECT_EQ(engine.stats().vocab_size, 4u);
  EXPECT_EQ(engine.doc_freq("b"), 2u);
  EXPECT_EQ(engine.doc_freq("a"), 1u);
  // The idf is ln((N - df + 0.5) / (df + 0.5) + 1). For "a", (2 - 1 + 0.5) / 1.5 + 1 = 2, which
  // gives ln 2. For "b", 0.5 / 2.5 + 1 = 1.2.
  EXPECT_EQ(engine.idf("a"), std::log(2.0f));
  EXPECT_EQ(engine.idf("b"), std::log(1.0f + 0.5f / 2.5f));
  // A term absent from the vocabulary has no idf at all, as opposed to a value of zero.
  EXPECT_EQ(engine.idf("zzz"), std::nullopt);

  // Indexing replaces the earlier corpus. The lengths are 2, 1, 0 and 0, so the average is 3 / 4 =
  // 0.75, the vocabulary is "hello" and "world", and the old term "a" now has a document frequency
  // of 0.
  Strings more{"Hello, World!", "hello", "", ""};
  engine.index(views(more));  // replaces
  EXPECT_EQ(engine.stats().num_docs, 4u);
  EXPECT_EQ(engine.stats().vocab_size, 2u);
  EXPECT_EQ(engine.stats().avg_doc_length, 0.75f);
  EXPECT_EQ(engine.doc_freq("hello"), 2u);
  EXPECT_EQ(engine.doc_freq("a"), 0u);
  EXPECT_EQ(engine.doc_length(0), 2u);

  // Indexing nothing empties the engine, and scoring then returns no hits even under a negative
  // threshold that would otherwise admit zero scores.
  engine.index({});
  EXPECT_EQ(engine.stats().num_docs, 0u);
  EXPECT_EQ(engine.stats().vocab_size, 0u);
  EXPECT_TRUE(engine.score("hello", std::nullopt, -1.0f).empty());
}

// 3001 distinct terms, one of them 100000 bytes long, must each be counted once and be found again
// by lookup and by scoring.
TEST(Bm25, TermsOfAnySizeStayFindable) {
  Strings docs;
  for (int i = 0; i < 3000; ++i) docs.push_back("term" + std::to_string(i));
  docs.push_back(std::string(100000, 'q'));  // one word longer than any storage block
  Bm25Engine engine(Bm25Params{});
  engine.index(views(docs));
  EXPECT_EQ(engine.stats().vocab_size, 3001u);
  for (const std::string& d : docs) EXPECT_EQ(engine.doc_freq(d), 1u);
  EXPECT_EQ(engine.score(docs.back(), std::nullopt, 0.0f).at(0).doc, 3000u);
}

// The hand-computed values assume the default parameters k1 1.5, b 0.75 and delta 1.0, since k1 +
// 1 appears as 2.5.
TEST(Bm25, ScoresByHand) {
  Bm25Engine engine(Bm25Params{});
  Strings docs{"a b", "b c d"};
  engine.index(views(docs));
  // Length normalisation of document 0: 2 / 2.5 = 0.8, times 0.75 is 0.6, plus 0.25 is 0.85, times
  // 1.5 is 1.275.
  const float norm0 = ((2.0f / 2.5f) * 0.75f + 0.25f) * 1.5f;
  const float s_a = ((2.5f * 1.0f) / (1.0f + norm0) + 1.0f) * std::log(2.0f);
  using Hits = std::vector<std::pair<std::uint64_t, float>>;
  // Hits become (doc, score) pairs so that whole result lists compare in one expectation. The
  // default threshold of 0 leaves out documents that score exactly zero.
  auto run = [&](const char* q, std::optional<std::uint64_t> k = std::nullopt, float t = 0.0f) {
    Hits out;
    for (const Bm25Hit& h : engine.score(q, k, t)) out.emplace_back(h.doc, h.score);
    return out;
  };
  EXPECT_EQ(run("a"), (Hits{{0, s_a}}));
  // The query is lower-cased like the documents, so "A" scores the same as "a".
  EXPECT_EQ(run("A"), run("a"));
  // The threshold test is strict, so -1 admits document 1, which lacks "a" and scores exactly 0.0.
  EXPECT_EQ(run("a", std::nullopt, -1.0f), (Hits{{0, s_a}, {1, 0.0f}}));
  // A repeated query word adds its contribution once per occurrence.
  EXPECT_EQ(run("a a"), (Hits{{0, s_a + s_a}}));
  Hits b = run("b");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].first, 0u);
  // "b" occurs in both documents, but the shorter document 0 has the smaller normalisation and so
  // the higher score.
  EXPECT_GT(b[0].second, b[1].second);
  // top_k cuts the sorted list: 1 keeps the best hit, 0 keeps none, and a value above the hit
  // count returns every hit.
  EXPECT_EQ(run("b", 1), Hits{b[0]});
  EXPECT_EQ(run("b", 0), Hits{});
  EXPECT_EQ(run("b", 10), b);
  for (const char* q : {"zzz", "", "!!!"}) EXPECT_EQ(run(q), Hits{}) << q;
  // A query with no known word scores every document 0.0, which a negative threshold lets through.
  EXPECT_EQ(run("zzz", std::nullopt, -0.5f), (Hits{{0, 0.0f}, {1, 0.0f}}));
  // Comparisons against a NaN threshold are false, so no hit passes.
  EXPECT_EQ(run("a", std::nullopt, std::nanf("")), Hits{});

  // With the first parameter NaN, every contribution from a matching word is NaN and fails the
  // threshold test. Documents without the query's words are never run through the formula and stay
  // at 0.0.
  Bm25Engine nan_engine(Bm25Params{std::nanf(""), 0.75f, 1.0f});
  nan_engine.index(views(docs));
  EXPECT_TRUE(nan_engine.score("a b c", std::nullopt, 0.0f).empty());
  // Documents without the query's words still score an exact 0.0.
  auto all = nan_engine.score("a", std::nullopt, -1.0f);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].doc, 1u);
}

// Documents 0, 2 and 3 are identical and tie. Ties keep document order both in the full list and
// after top_k, so the top two are 0 and 2.
TEST(Bm25, EqualScoresKeepDocumentOrder) {
  Bm25Engine engine(Bm25Params{});
  Strings docs{"x y", "q", "x y", "x y", "q q"};
  engine.index(views(docs));
  auto hits = engine.score("x", std::nullopt, 0.0f);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].doc, 0u);
  EXPECT_EQ(hits[1].doc, 2u);
  EXPECT_EQ(hits[2].doc, 3u);
  EXPECT_EQ(hits[0].score, hits[2].score);
  auto top = engine.score("x", 2, 0.0f);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[1].doc, 2u);
}

// The definition, document by document: every document's term frequencies, contributions added
// in query-token order; every step in single precision.
struct Exhaustive {
  // Term counts per document, in the same order as the documents.
  std::vector<std::map<std::string, std::uint64_t>> tf;
  std::vector<std::size_t> lengths;
  // Each distinct term of a document adds one to its document frequency, because the loop walks
  // the map entries and not the tokens.
  std::map<std::string, std::uint64_t> df;
  float avgdl = 0.0f;

  explicit Exhaustive(const std::vector<Strings>& doc_tokens) {
    std::uint64_t total = 0;
    for (const Strings& t : doc_tokens) {
      total += t.size();
      lengths.push_back(t.size());
      tf.emplace_back();
      for (const std::string& w : t) ++tf.back()[w];
      for (const auto& entry : tf.back()) ++df[entry.first];
    }
    const std::size_t n = doc_tokens.size();
    // An empty corpus has an average length of 0 and avoids a division by zero.
    avgdl = n == 0 ? 0.0f : static_cast<float>(total) / static_cast<float>(n);
  }

  std::vector<Bm25Hit> score(Bm25Params p, const std::string& query,
                             std::optional<std::uint64_t> top_k, float threshold) {
    const std::size_t n = lengths.size();
    std::vector<Bm25Hit> hits;
    if (n == 0) return hits;
    const Strings q = tokenize_words(query);
    for (std::size_t d = 0; d < n; ++d) {
      const float dl = static_cast<float>(lengths[d]);
      // The average can only be 0 when every document is empty. Replacing it with 1 keeps the
      // division finite.
      const float avg = avgdl > 0.0f ? avgdl : 1.0f;
      const float norm = ((dl / avg) * p.b + (1.0f - p.b)) * p.k1;
      float score = 0.0f;
      // Empty documents and empty queries keep an exact 0.0 without evaluating the formula, so NaN
      // or negative parameters cannot reach their scores.
      if (!q.empty() && lengths[d] != 0) {
        for (const std::string& w : q) {
          auto it = tf[d].find(w);
          if (it == tf[d].end()) continue;
          const float f = static_cast<float>(it->second);
          const float dff = static_cast<float>(df[w]);
          // The idf is built one float operation at a time, and each step is rounded separately.
          // Bit-for-bit agreement with the engine depends on this order.
          float x = static_cast<float>(n) - dff;
          x = x + 0.5f;
          float r = x / (dff + 0.5f);
          r = r + 1.0f;
          const float idf = std::log(r);
          // Contributions are added in query-token order. A repeated query token adds again, and
          // float addition order changes the low bits.
          score = score + (((p.k1 + 1.0f) * f) / (f + norm) + p.delta) * idf;
        }
      }
      // The strict comparison matches the engine's threshold rule.
      if (score > threshold) hits.push_back({d, score});
    }
    // A stable descending sort keeps lower document indices first among equal scores.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Bm25Hit& a, const Bm25Hit& b) { return a.score > b.score; });
    // top_k is applied only after filtering and sorting.
    if (top_k && *top_k < hits.size()) hits.resize(*top_k);
    return hits;
  }
};

// Seeded, bounded: small vocabularies so that terms repeat, ties and repeated query words are
// common; corpora large enough to be scored in several pieces on the pool.
TEST(Bm25, MatchesTheExhaustiveDefinitionBitForBit) {
  // A fixed seed makes every round and query reproducible.
  std::mt19937 rng(20240611);
  const Strings vocab{"alpha", "beta", "gamma", "delta", "Eps", "zeta", "eta", "theta", "iota",
                      "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi", "rho", "sigma"};
  // The parameter sets include zero, negative values and b outside [0, 1]. The two implementations
  // must agree bit for bit even there.
  const Bm25Params params[] = {{}, {1.2f, 0.3f, 0.5f}, {0.0f, 1.0f, 0.0f}, {-1.0f, 5.0f, -2.0f},
                               {2.0f, 0.0f, 1.0f}};
  for (int round = 0; round < 9; ++round) {
    // The first six rounds use 1 to 40 documents, and the last three use 20000 to 29999.
    const std::size_t n = round < 6 ? 1 + rng() % 40 : 20000 + rng() % 10000;
    Strings docs(n);
    std::vector<Strings> doc_tokens(n);
    for (std::size_t d = 0; d < n; ++d) {
      const std::size_t len = rng() % 12;
      // span is 3 to 17, so each document draws from a prefix of the vocabulary, which makes the
      // early words frequent. "Eps" checks that lower-casing is applied to documents and queries
      // alike.
      const std::size_t span = 3 + rng() % (vocab.size() - 3);
      for (std::size_t i = 0; i < len; ++i) {
        // A comma after some words exercises punctuation stripping in the tokens being indexed.
        docs[d] += vocab[rng() % span] + (rng() % 3 == 0 ? ", " : " ");
      }
      doc_tokens[d] = tokenize_words(docs[d]);
    }
    const Bm25Params p = params[static_cast<std::size_t>(round) % std::size(params)];
    Bm25Engine engine(p);
    engine.index(views(docs));
    Exhaustive reference(doc_tokens);
    for (int qi = 0; qi < 30; ++qi) {
      std::string query;
      const std::size_t qlen = rng() % 8;
      // "unknown" never occurs in any document, so queries mix known and unknown words.
      for (std::size_t i = 0; i < qlen; ++i) query += (rng() % 5 == 0 ? "unknown" : vocab[rng() % vocab.size()]) + " ";
      const float thresholds[] = {0.0f, -1.0f, 1.5f};
      const float threshold = thresholds[rng() % 3];
      std::optional<std::uint64_t> top_k;
      // Half the queries get a top_k from 0 to 19.
      if (rng() % 2 == 0) top_k = rng() % 20;
      auto got = engine.score(query, top_k, threshold);
      auto want = reference.score(p, query, top_k, threshold);
      ASSERT_EQ(got.size(), want.size()) << "round " << round << " query " << query;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].doc, want[i].doc) << "round " << round << " query " << query << " at " << i;
        // memcmp compares bit patterns, so a -0.0 against a 0.0, or any differing NaN, counts as a
        // mismatch. EXPECT_EQ on floats would pass the first.
        ASSERT_EQ(std::memcmp(&got[i].score, &want[i].score, sizeof(float)), 0)
            << "round " << round << " query " << query << " at " << i;
      }
    }
  }
}

// One indexed engine is scored from four threads at once. Each result must equal the
// single-threaded one exactly.
TEST(Bm25, ConcurrentScoresAgree) {
  Strings docs;
  // 20000 documents built from 97 and 13 repeating values give many equal scores, so the order of
  // ties is checked too.
  for (int i = 0; i < 20000; ++i) docs.push_back("doc " + std::to_string(i % 97) + " word" + std::to_string(i % 13));
  Bm25Engine engine(Bm25Params{});
  engine.index(views(docs));
  const auto expected = engine.score("word3 doc 5", std::nullopt, 0.0f);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto got = engine.score("word3 doc 5", std::nullopt, 0.0f);
        if (got.size() != expected.size() ||
            !std::equal(got.begin(), got.end(), expected.begin(), [](auto& a, auto& b) {
              return a.doc == b.doc && a.score == b.score;
            })) {
          // Each thread counts into its own slot, so the counters need no lock.
          ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// 2000 documents of 60 words drawn from 3000 terms must be indexed in less than half the memory of
// one std::string per token.
TEST(Bm25, IndexIsSmallerThanTheTokenLists) {
  Strings docs;
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string d;
    for (int w = 0; w < 60; ++w) d += "term" + std::to_string(rng() % 3000) + " ";
    docs.push_back(d);
  }
  Bm25Engine engine(Bm25Params{});
  engine.index(views(docs));
  const std::size_t tokens = 2000 * 60;
  // A token list holds at least one std::string (32 bytes) per token.
  EXPECT_LT(engine.memory_bytes(), tokens * sizeof(std::string) / 2);
}

}  // namespace
}  // namespace vantrel
