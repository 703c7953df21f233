// Splitting text into words at Unicode white space, as a template the word-set and MMR loops
// inline. Internal to the retrieval utilities.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vantrel::white_space {

// Byte classes for splitting: every ASCII White_Space character is a separator by itself; the
// other 19 White_Space code points are two- or three-byte sequences that begin with one of four
// lead bytes, checked in full by separator_length. The set is fixed by behaviour, not by the
// Unicode version of a character library, so it is spelled out here rather than asked of ICU.
enum : unsigned char { kWordByte = 0, kAsciiSpace = 1, kMaybeSpace = 2 };

constexpr std::array<unsigned char, 256> make_byte_classes() {
  std::array<unsigned char, 256> classes{};
  for (unsigned c = 0x09; c <= 0x0D; ++c) classes[c] = kAsciiSpace;
  classes[0x20] = kAsciiSpace;
  classes[0xC2] = kMaybeSpace;  // U+0085, U+00A0
  classes[0xE1] = kMaybeSpace;  // U+1680
  classes[0xE2] = kMaybeSpace;  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
  classes[0xE3] = kMaybeSpace;  // U+3000
  return classes;
}
inline constexpr std::array<unsigned char, 256> kByteClasses = make_byte_classes();

// Length of the White_Space sequence starting at p[0] (a kMaybeSpace byte), or 0 if the bytes
// there encode something else. `n` bytes are readable from p.
inline std::size_t separator_length(const unsigned char* p, std::size_t n) noexcept {
  if (p[0] == 0xC2) return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  if (p[0] == 0xE1) return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
  if (p[0] == 0xE3) return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
  // 0xE2: U+2000..U+200A, U+2028, U+2029, U+202F are E2 80 xx; U+205F is E2 81 9F.
  if (p[1] == 0x80) {
    return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
  }
  return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
}

// Calls visit(word) for every non-empty run of `text` between White_Space code points (the 25 of
// WordSet, word_set.h), in text order.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t word_begin = 0;
  std::size_t i = 0;
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte scan below is for x86-64");
  while (i < n) {
    // Jump over bytes that cannot start a separator (0x21..0x7F) eight at a time: a byte is
    // flagged when it is below 0x21 (the subtraction borrows) or has its top bit set. A borrow can
    // only flag bytes above a truly flagged one, so the lowest flag is always a real candidate.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, data + i, 8);
      const std::uint64_t flags = ((chunk - 0x2121212121212121ull) | chunk) & 0x8080808080808080ull;
      if (flags != 0) {
        i += static_cast<std::size_t>(__builtin_ctzll(flags)) / 8;  // little-endian byte order
        break;
      }
      i += 8;
    }
    if (i >= n) break;
    const unsigned char cls = kByteClasses[data[i]];
    std::size_t skip = 0;
    if (cls == kAsciiSpace) {
      skip = 1;
    } else if (cls == kMaybeSpace) {
      skip = separator_length(data + i, n - i);
    }
    if (skip == 0) {
      ++i;
      continue;
    }
    if (i > word_begin) visit(text.substr(word_begin, i - word_begin));
    i += skip;
    word_begin = i;
  }
  if (n > word_begin) visit(text.substr(word_begin));
}

}  // namespace vantrel::white_space
