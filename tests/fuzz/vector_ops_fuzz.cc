// Rank fusion over doc ids cut from the input (lists separated by \x02, ids by \x01; scores and
// weights from the ids' bytes) and cosine similarity over the input's bytes read as floats.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/common.h"
#include "fuzz_common.h"
#include "vectors/vector_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::Input in;
  if (!vantrel::fuzz::split(data, size, in)) return 0;
  if (in.selector & 1u) {
    // Two vectors of equal length over the input's bytes, unaligned and with any bit pattern.
    std::size_t n = in.text.size() / 8;
    vantrel::Float32Vector a{in.text.data(), n, 4};
    vantrel::Float32Vector b{in.text.data() + 4 * n, n, 4};
    vantrel::cosine_similarity(a, b);
    vantrel::Float32Matrix m{in.text.data() + 4 * n, std::size_t{n == 0 ? 0u : 1u}, n, 0, 4};
    std::vector<float> out(m.rows);
    if (std::optional<float> norm = vantrel::cosine_query_norm(a, m)) {
      vantrel::cosine_similarity_rows(a, *norm, m, out.data());
    }
    return 0;
  }
  std::string_view rest = in.text;
  std::vector<std::vector<std::string_view>> lists;
  std::vector<float> weights;
  while (!rest.empty()) {
    std::string_view list = vantrel::fuzz::take_until(rest, '\x02');
    lists.emplace_back();
    weights.push_back(list.empty() ? NAN : static_cast<float>(list[0]) - 64.0f);
    while (!list.empty()) lists.back().push_back(vantrel::fuzz::take_until(list, '\x01'));
  }
  float k = static_cast<float>(in.selector >> 1) - 64.0f;
  std::vector<vantrel::FusedScore> fused =
      vantrel::reciprocal_rank_fusion(lists, k, (in.selector & 2u) ? &weights : nullptr);
  for (const vantrel::FusedScore& f : fused) {
    if (f.list >= lists.size() || f.rank >= lists[f.list].size()) __builtin_trap();
  }
  return 0;
}
