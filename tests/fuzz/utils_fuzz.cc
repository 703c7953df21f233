// Jaccard similarity and MMR selection over the white-space word splitting, the content hash, and
// the line-range reader on a file written from the input. The selector picks which, and for the
// reader also the line range and the character limit.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/common.h"
#include "fuzz_common.h"
#include "util/utils.h"

namespace {

// A private repository directory holding the one file the reader is asked for; made once.
const std::string& repository() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/vantrel-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern);
  }();
  return dir;
}

void read_lines(std::uint8_t selector, std::string_view text) {
  const std::string path = repository() + "/f.txt";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) std::abort();
  std::fclose(file);
  const std::uint64_t start = (selector & 7u);  // 0 is refused: the error path is fuzzed too
  const std::uint64_t end = start + ((selector >> 3) & 7u);
  std::optional<std::uint64_t> limit;
  if (selector & 0x40u) limit = (selector & 0x80u) ? 0 : 5;
  try {
    vantrel::LineRange range =
        vantrel::extract_code_by_line_range(repository(), "f.txt", start, end, limit);
    if (range.code.size() > text.size()) __builtin_trap();
  } catch (const vantrel::Error&) {
    // Refusals (bad range, not UTF-8) are expected outcomes.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::Input in;
  if (!vantrel::fuzz::split(data, size, in)) return 0;
  switch (in.selector % 4u) {
    case 0: {
      std::string_view rest = in.text;
      std::string_view a = vantrel::fuzz::take_until(rest, '\x01');
      double j = vantrel::jaccard_similarity(a, rest);
      if (!(j >= 0.0 && j <= 1.0)) __builtin_trap();
      if (vantrel::jaccard_similarity(rest, a) != j) __builtin_trap();
      break;
    }
    case 1: {
      // Texts separated by \x01; scores from the texts' first bytes, NaN and infinities included.
      std::string_view rest = in.text;
      std::vector<std::string_view> contents;
      std::vector<float> scores;
      const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f};
      while (!rest.empty() && contents.size() < 64) {
        std::string_view t = vantrel::fuzz::take_until(rest, '\x01');
        contents.push_back(t);
        unsigned char c = t.empty() ? 0 : static_cast<unsigned char>(t[0]);
        scores.push_back(c < 5 ? specials[c] : static_cast<float>(c) / 255.0f);
      }
      float lambda = static_cast<float>(in.selector >> 2) / 63.0f;
      std::vector<std::uint64_t> chosen =
          vantrel::mmr_select_indices(scores, contents, in.selector, lambda);
      std::vector<bool> seen(contents.size());
      for (std::uint64_t i : chosen) {
        if (i >= contents.size() || seen[i]) __builtin_trap();
        seen[i] = true;
      }
      std::vector<std::string_view> others = contents;
      vantrel::jaccard_similarity_batch(contents.empty() ? std::string_view() : contents[0],
                                        others);
      break;
    }
    case 2:
      vantrel::content_hash(in.text);
      break;
    default:
      read_lines(in.selector >> 2 | static_cast<std::uint8_t>(in.selector << 6), in.text);
      break;
  }
  return 0;
}
