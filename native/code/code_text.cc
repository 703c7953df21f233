// Text helpers of source-code analysis (see code_text.h), and lower_case of code_parser.h.
#include "code/code_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "code/code_parser.h"

namespace vantrel::code {
namespace internal {

// White_Space is the listed code points plus the range U+2000..U+200A, so U+2003 is space and
// U+200B (just past the range) is not.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The lead byte fixes the length and its payload bits; each continuation byte adds six more. For
// C3 A9: len 2, c = 0x03, then (0x03 << 6) | 0x29 = 0xE9, returned with length 2.
std::size_t decode_utf8(std::string_view s, char32_t* out) {
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of `s` is rejected before any byte past the view is read.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3Fu);
  }
  // The per-length minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, so it gives 0.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return len;
}

namespace {

// Length of the white-space character that ends `s`, or 0. White space is ASCII or two or three
// bytes long in UTF-8, so at most three bytes are looked at.
std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    unsigned char lead = static_cast<unsigned char>(s[s.size() - len]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    char32_t c;
    // The decode must use exactly the `len` bytes that remain, so a stray continuation byte, or a
    // lead byte that claims a longer sequence, counts as no space.
    if (decode_utf8(s.substr(s.size() - len), &c) == len && is_unicode_space(c)) return len;
    return 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    char32_t c;
    std::size_t len = decode_utf8(text, &c);
    if (len == 0 || !is_unicode_space(c)) break;
    text.remove_prefix(len);
  }
  while (std::size_t len = trailing_space_length(text)) text.remove_suffix(len);
  return text;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Source text is mostly ASCII: skip eight such bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast path can consume the text exactly, leaving nothing to decode.
    if (i >= text.size()) break;
    char32_t c;
    std::size_t len = decode_utf8(text.substr(i), &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Only the outer text is trimmed: "' a '" gives " a ", keeping the blanks inside the quotes.
std::string_view strip_quotes(std::string_view text) {
  text = trim(text);
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return text;
}

UChar32 code_point_at(std::string_view s, std::size_t i) {
  char32_t c;
  if (i >= s.size() || decode_utf8(s.substr(i), &c) == 0) return -1;
  return static_cast<UChar32>(c);
}

bool is_upper_case_letter(UChar32 c) {
  // -1 is below 0x80 but outside 'A'..'Z', so it is never a letter here.
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(c) != 0;
}
bool is_lower_case_letter(UChar32 c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_isULowercase(c) != 0;
}

std::string_view strip_chars(std::string_view s, std::string_view set) {
  const std::size_t begin = s.find_first_not_of(set);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

std::string_view after_run_of(std::string_view s, char c) {
  const std::size_t body = s.find_first_not_of(c);
  // "/// doc" with '/' gives "doc"; a string made only of `c` gives an empty view.
  return body == std::string_view::npos ? std::string_view() : trim(s.substr(body));
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace internal

std::string lower_case(std::string_view text) {
  // Names and paths are nearly always ASCII, which lower-cases byte by byte; anything else goes
  // through ICU's full mapping under the root locale (no Turkish dotted-i rules), which also
  // applies the context-dependent Final_Sigma rule.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // ICU's StringPiece takes an int32 length, so longer text throws rather than being truncated.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("text too long to lower-case");
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  // ICU's error name becomes the exception message; whatever the sink already holds is discarded.
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  return out;
}

}  // namespace vantrel::code
