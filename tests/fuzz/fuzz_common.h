// Helpers shared by the fuzz targets: the first input byte chooses what a target calls, the rest
// is the text handed to it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::fuzz {

// The fuzzer's input split into a selector byte and the remaining bytes as text.
struct Input {
  std::uint8_t selector = 0;
  std::string_view text;
};

inline bool split(const std::uint8_t* data, std::size_t size, Input& out) {
  if (size == 0) return false;
  out.selector = data[0];
  out.text = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
  return true;
}

// Cuts `text` at the first occurrence of `separator` (or at the end): the parts a target needs
// when it takes two texts.
inline std::string_view take_until(std::string_view& text, char separator) {
  std::size_t cut = text.find(separator);
  std::string_view head = text.substr(0, cut);
  text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  return head;
}

}  // namespace vantrel::fuzz
