// Character properties and decoding (see text_props.h). ICU is the source of every property; the
// BMP is tabulated once (128 KiB) because the tokenizers ask several properties of every
// character, and supplementary code points go to ICU directly.
#include "lexical/text_props.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace vantrel::text {
namespace {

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

}  // namespace

const Decoded& decode(std::string_view text) {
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

}  // namespace vantrel::text
