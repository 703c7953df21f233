// Default word boundaries: the word-boundary rules of Unicode text segmentation (WB1 to WB999),
// written out here over ICU's Word_Break and Extended_Pictographic data, as templates the
// tokenizers and the BM25+ engine inline into their loops. ICU's own word break iterator is not
// used: it is tailored (it splits "a:b", which the default rules join; it segments Han, kana and
// Thai text by dictionary; it treats "@" as a letter) and fails the Unicode conformance test
// file, which these rules pass line by line. Internal to the lexical-search subsystem.
#pragma once

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lexical/text_props.h"

namespace vantrel::text {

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

inline constexpr PairTable kPairTable = make_pair_table();

// The Word_Break values that rules WB3 to WB4 treat specially, as a bit set.
inline constexpr std::uint32_t kSpecialBreaks = (1u << U_WB_CR) | (1u << U_WB_LF) |
                                         (1u << U_WB_NEWLINE) | (1u << U_WB_EXTEND) |
                                         (1u << U_WB_FORMAT) | (1u << U_WB_ZWJ);


// Calls on_break(i) for every code point index i, 0 < i < n, with a boundary before it, given
// the properties of the n code points of a text (see decode). The rules that need only the two
// characters around a position are tabulated (kPairTable); the others are evaluated where the
// table says so.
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

// Calls on_word(begin, end) with the byte range of every word segment of `text` that holds a
// letter or a number, in text order. on_word must not call decode: the calling thread's decoded
// text is in use until this returns.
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

}  // namespace vantrel::text
