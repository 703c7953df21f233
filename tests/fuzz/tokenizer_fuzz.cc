// The code and query tokenizers, the word segmentation and lower-casing of the BM25 engine, and
// an engine indexing the input's lines and scoring a query cut from it. The selector picks which.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "lexical/bm25_engine.h"
#include "lexical/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::Input in;
  if (!vantrel::fuzz::split(data, size, in)) return 0;
  switch (in.selector % 6u) {
    case 0:
      vantrel::extract_code_tokens(in.text);
      break;
    case 1:
      vantrel::tokenize_for_search(in.text);
      break;
    case 2: {
      // Boundaries must be strictly increasing and span the text.
      std::vector<std::size_t> cuts = vantrel::word_boundaries(in.text);
      if (cuts.empty() || cuts.front() != 0 || cuts.back() != in.text.size()) __builtin_trap();
      for (std::size_t i = 1; i < cuts.size(); ++i) {
        if (cuts[i] <= cuts[i - 1]) __builtin_trap();
      }
      break;
    }
    case 3:
      vantrel::tokenize_words(in.text);
      break;
    case 4:
      vantrel::to_lower(in.text);
      break;
    default: {
      std::string_view rest = in.text;
      std::string_view query = vantrel::fuzz::take_until(rest, '\n');
      std::vector<std::string_view> documents;
      while (!rest.empty()) documents.push_back(vantrel::fuzz::take_until(rest, '\n'));
      vantrel::Bm25Engine engine(vantrel::Bm25Params{});
      engine.index(documents);
      std::vector<vantrel::Bm25Hit> hits = engine.score(query, std::nullopt, 0.0f);
      for (const vantrel::Bm25Hit& hit : hits) {
        if (hit.doc >= documents.size()) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
