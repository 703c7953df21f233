// Text helpers of source-code analysis: UTF-8 decoding and checking, Unicode white space, trimming
// and the small prefix, case and cut rules that the walkers and annotations share. Internal to
// the source-code subsystem (and its unit tests); every view returned points into its argument.
#pragma once

#include <unicode/uchar.h>

#include <cstddef>
#include <string_view>

namespace vantrel::code::internal {

// Length of the well-formed UTF-8 sequence at the start of `s`, storing its code point in `*out`;
// 0 if the bytes there are not one (empty, truncated, overlong, a surrogate, above U+10FFFF).
std::size_t decode_utf8(std::string_view s, char32_t* out);

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `text` without leading and trailing Unicode white space (a view into `text`). A malformed UTF-8
// sequence is not white space and stops the trimming.
std::string_view trim(std::string_view text);

// True if `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` trimmed, then with every '"' and '\'' removed from both ends (all of them, not one
// pair). A view into `text`; copy it to keep it.
std::string_view strip_quotes(std::string_view text);

// True if `code` holds nothing but Unicode white space (or nothing at all).
inline bool is_blank(std::string_view code) { return trim(code).empty(); }

inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
inline bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The code point that starts at byte `i` of `s`, or -1 past the end or for an ill-formed
// sequence.
UChar32 code_point_at(std::string_view s, std::size_t i);

// ASCII letters by hand; beyond ASCII the Unicode Uppercase and Lowercase properties as ICU has
// them (the derived properties, wider than the general categories Lu and Ll). False for -1.
bool is_upper_case_letter(UChar32 c);
bool is_lower_case_letter(UChar32 c);

// `s` without every character of `set` at either end.
std::string_view strip_chars(std::string_view s, std::string_view set);

// `s` after its leading run of `c`, trimmed.
std::string_view after_run_of(std::string_view s, char c);

// The longest prefix of `s` of at most `limit` bytes that ends on a character boundary: a cut
// inside a multi-byte character backs off to that character's first byte, so the result stays
// valid text when `s` is.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t limit);

}  // namespace vantrel::code::internal
