// The character properties the tokenizers ask about, and UTF-8 text decoded into them. Internal
// to the lexical-search subsystem; character data comes from ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::text {

// Every property the tokenizers ask about, packed into 16 bits per code point.
constexpr std::uint16_t kWordBreakMask = 0x1f;  // the Word_Break value (UWordBreakValues)
constexpr std::uint16_t kExtPict = 1u << 5;     // Extended_Pictographic
constexpr std::uint16_t kAlpha = 1u << 6;       // Alphabetic
constexpr std::uint16_t kNumeric = 1u << 7;     // general category Nd, Nl or No
constexpr std::uint16_t kUpper = 1u << 8;       // Uppercase
constexpr std::uint16_t kLower = 1u << 9;       // Lowercase
constexpr std::uint16_t kSplit = 1u << 10;      // "_" or "-": joins a code word, splits segments
constexpr std::uint16_t kCodeWord = kAlpha | kNumeric | kSplit;

// A text decoded into code points: props[i] of the i-th code point, which occupies the bytes
// [offsets[i], offsets[i + 1]).
struct Decoded {
  std::vector<std::size_t> offsets;   // count + 1 entries in use
  std::vector<std::uint16_t> props;   // count entries in use
  std::size_t count = 0;
  std::size_t size() const noexcept { return count; }
};

// Returns `text` decoded, an ill-formed sequence read as one U+FFFD per maximal invalid subpart.
// The result is the calling thread's own and stays valid until its next call of decode; it is
// reused, so decoding allocates only when a text is longer than any before it on that thread.
const Decoded& decode(std::string_view text);

}  // namespace vantrel::text
