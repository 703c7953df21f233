// The entries of the retrieval utilities (see module_entries.h).
#include "module/module_entries.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/utils.h"

namespace vantrel::entries {

Object compute_file_hash(Call& call) {
  std::string_view content = call.arg<Text>(0);
  std::array<char, 16> hash = call.compute([&] { return content_hash(content); });
  return py_ascii_str({hash.data(), hash.size()});  // lower-case hex digits
}

Object jaccard_similarity(Call& call) {
  std::string_view text1 = call.arg<Text>(0);
  std::string_view text2 = call.arg<Text>(1);
  return py_float(call.compute([&] { return vantrel::jaccard_similarity(text1, text2); }));
}

Object jaccard_similarity_batch(Call& call) {
  std::string_view query = call.arg<Text>(0);
  auto texts = call.arg<Texts>(1);
  std::vector<double> similarities =
      call.compute([&] { return vantrel::jaccard_similarity_batch(query, texts.items); });
  return list_of(similarities);
}

// Every argument is converted and the lengths checked with the lock held; only the selection
// itself runs without it, on views that `contents` keeps alive (its joined buffer or its
// element strs, whichever path converted it).
Object mmr_select_indices(Call& call) {
  auto scores = call.arg<Floats>(0);
  auto contents = call.arg<Texts>(1);
  const std::uint64_t target_count = call.arg<Count>(2);
  const auto lambda = static_cast<float>(call.arg<Float>(3));
  mmr_check_lengths(scores.items.size(), contents.items.size());
  std::vector<std::uint64_t> selected;
  if (target_count != 0 && !scores.items.empty()) {
    // Scores are taken in single precision, each narrowed once.
    std::vector<float> narrow(scores.items.begin(), scores.items.end());
    selected = call.compute([&] {
      return vantrel::mmr_select_indices(narrow, contents.items, target_count, lambda);
    });
  }
  return list_of(selected);
}

Object extract_code_by_line_range(Call& call) {
  std::string_view repo_path = call.arg<Text>(0);
  std::string_view filename = call.arg<Text>(1);
  const std::uint64_t line_start = call.arg<Count>(2);
  const std::uint64_t line_end = call.arg<Count>(3);
  const std::optional<std::uint64_t> max_code_chars = call.arg<OptionalKind<Count>>(4);
  LineRange range = call.compute([&] {
    return vantrel::extract_code_by_line_range(repo_path, filename, line_start, line_end,
                                               max_code_chars);
  });
  return record_dict(std::pair{"code", std::string_view(range.code)},
                     std::pair{"extracted_line_start", range.extracted_line_start},
                     std::pair{"extracted_line_end", range.extracted_line_end},
                     std::pair{"file_line_count", range.file_line_count},
                     std::pair{"truncated", range.truncated});
}

}  // namespace vantrel::entries
