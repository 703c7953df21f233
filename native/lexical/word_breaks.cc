// The default word boundaries and the engine's words, as the tokenizer.h functions (the rules
// themselves are in word_breaks.h).
#include <string>
#include <string_view>
#include <vector>

#include "lexical/text_case.h"
#include "lexical/text_props.h"
#include "lexical/tokenizer.h"
#include "lexical/word_breaks.h"

namespace vantrel {

using text::append_lower;
using text::decode;
using text::Decoded;
using text::for_each_word;
using text::for_each_word_break;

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

}  // namespace vantrel
