// The entries of lexical search: the tokenizers and the BM25Engine type's constructor and methods
// (see module_entries.h).
#include "module/module_entries.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexical/bm25_engine.h"
#include "lexical/tokenizer.h"
#include "module/py_engine.h"

namespace vantrel::entries {

Object engine_new(Call& call) {
  Bm25Params params;
  // Arguments 0 to 2 follow the row's parameters k1, b and delta (defaults 1.5, 0.75, 1.0) and are
  // narrowed to float.
  params.k1 = static_cast<float>(call.arg<Float>(0));
  params.b = static_cast<float>(call.arg<Float>(1));
  params.delta = static_cast<float>(call.arg<Float>(2));
  auto* type = reinterpret_cast<PyTypeObject*>(call.self);
  // Allocation goes through the type passed in, so an instance of a subtype gets that subtype's
  // size.
  Object obj = check(type->tp_alloc(type, 0));
  auto* engine = reinterpret_cast<EngineObject*>(obj.get());
  // Placement new starts the instance's counter at 0 in the memory tp_alloc returned.
  new (&engine->borrow) std::atomic<long>(0);
  engine->engine = new Bm25Engine(params);
  return obj;
}

Object engine_index(Call& call) {
  // Indexing takes exclusive use, while score and get_stats take shared use of the same engine.
  EngineUse use = EngineUse::exclusive(engine_receiver(call.self));
  auto documents = call.arg<TransientTextListKind>(0);
  // The documents were converted before compute, so index works on native strings, with the
  // interpreter lock released only if the row allows it.
  call.compute([&] { use.engine().index(documents.items); });
  // index produces no value; a new reference to None is returned.
  return Object::borrow(Py_None);
}

Object engine_score(Call& call) {
  EngineUse use = EngineUse::shared(engine_receiver(call.self));
  std::string_view query = call.arg<Text>(0);
  std::optional<std::uint64_t> top_k = call.arg<OptionalKind<Count>>(1);
  const auto threshold = static_cast<float>(call.arg<Float>(2));
  std::vector<Bm25Hit> hits =
      call.compute([&] { return use.engine().score(query, top_k, threshold); });
  return index_score_list(hits);
}

Object engine_get_stats(Call& call) {
  EngineUse use = EngineUse::shared(engine_receiver(call.self));
  // Read without compute: statistics are gathered while the interpreter lock is held.
  const Bm25Stats stats = use.engine().stats();
  const Bm25Params& params = use.engine().params();
  // Counts are reported as floats, rounded to single precision like every engine statistic.
  using Entry = std::pair<const char*, float>;
  // For example, 3 indexed documents are reported as "num_docs": 3.0.
  return record_dict(Entry{"num_docs", static_cast<float>(stats.num_docs)},
                     Entry{"avg_doc_length", stats.avg_doc_length},
                     Entry{"vocab_size", static_cast<float>(stats.vocab_size)},
                     Entry{"k1", params.k1}, Entry{"b", params.b}, Entry{"delta", params.delta});
}

Object entry_extract_code_tokens(Call& call) {
  std::string_view text = call.arg<Text>(0);
  std::vector<std::string> tokens = call.compute([&] { return extract_code_tokens(text); });
  // strs is passed to token_list along with the tokens; the result is the list token_list builds.
  TokenStrs strs;
  return token_list(tokens, strs);
}

Object entry_tokenize_for_search(Call& call) {
  std::string_view query = call.arg<Text>(0);
  return list_of(call.compute([&] { return tokenize_for_search(query); }));
}

Object entry_batch_extract_tokens(Call& call) {
  auto texts = call.arg<Texts>(0);
  // Each text is converted before compute; the result is one token list per text, in input order.
  return token_lists(call.compute([&] { return batch_extract_tokens(texts.items); }));
}

Object entry_batch_tokenize_queries(Call& call) {
  auto queries = call.arg<Texts>(0);
  return token_lists(call.compute([&] { return batch_tokenize_queries(queries.items); }));
}

}  // namespace vantrel::entries
