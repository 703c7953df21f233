// The module vantrel_native: one entry per module function and method, grouped by subsystem, the
// registration table that names them with their parameters and doc texts, and initialisation.
// An entry converts its arguments with call.arg<Kind>(i) in signature order, runs the native work
// in call.compute() (which releases the interpreter lock when its row says so) and builds its
// result with the builders of py_results.h.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_parser.h"
#include "graph_algos.h"
#include "py_binder.h"
#include "py_convert.h"
#include "py_crossing.h"
#include "py_engine.h"
#include "py_object.h"
#include "py_results.h"
#include "tokenizer.h"
#include "utils.h"
#include "vector_ops.h"

namespace vantrel {
namespace {

using Text = TextKind;
using Count = CountKind;
using Float = FloatKind;
using Flag = FlagKind;
using Texts = TextListKind;
using Floats = FloatListKind;
using Edges = InternedEdgeListKind;
using RankedLists = RankedListsKind;
using Vector32 = Float32VectorKind;
using Matrix32 = Float32MatrixKind;

// Marked [[noreturn]] because it always throws: an Error of kind kNotImplemented naming the entry
// through display_name. That is why pending can be typed to return Object and still end with this
// call and no return statement.
[[noreturn]] void not_built(const Call& call) {
  throw Error(ErrorKind::kNotImplemented, display_name(call.spec) + " is not implemented yet");
}

// An entry whose behaviour arrives in a later step: it binds and converts every argument by its
// kind, so that callers already get the final argument errors, then reports that it is missing.
template <typename... Kinds>
Object pending(Call& call) {
  // i counts argument positions. The comma fold below runs left to right, so the Kinds are
  // converted as arguments 0, 1, 2… in signature order. Any conversion error is therefore raised
  // before the not-implemented error.
  std::size_t i = 0;
  (static_cast<void>(call.arg<Kinds>(i++)), ...);
  not_built(call);
}

// ============================================================================================
// Entries: vector similarity and rank fusion
// ============================================================================================

constexpr const char* kNotContiguous = "The given array is not contiguous";

// Both vectors are converted before either is checked. A conversion error in vec2 is therefore
// reported ahead of a contiguity error in vec1.
Object cosine_similarity_pair(Call& call) {
  const Float32Vector vec1 = call.arg<Vector32>(0);
  const Float32Vector vec2 = call.arg<Vector32>(1);
  // The contiguity check runs with the interpreter lock held, so the TypeError surfaces as a
  // Python exception. Only the similarity itself goes through compute, and this row in kEntries
  // keeps the lock held there too.
  if (!is_contiguous(vec1) || !is_contiguous(vec2)) raise_type_error(kNotContiguous);
  return py_float(call.compute([&] { return cosine_similarity(vec1, vec2); }));
}

Object cosine_similarity_batch(Call& call) {
  const Float32Vector query = call.arg<Vector32>(0);
  const Float32Matrix documents = call.arg<Matrix32>(1);
  if (!is_contiguous(query)) raise_type_error(kNotContiguous);
  // The query norm is taken with the lock held, before any buffer is made. An empty optional
  // selects the all-zero branch below instead of a compute call.
  const std::optional<float> query_norm = cosine_query_norm(query, documents);
  // Holds one score per document row. It is allocated before compute, so the worker writes
  // straight into it, and it is finally moved into py_float32_array.
  Float32Buffer scores = Float32Buffer::allocate(documents.rows);
  if (query_norm) {
    // This row is Lock::kReleased, so the lambda runs without the lock. query, documents, the norm
    // and scores are all locals of this entry, so they outlive the call.
    call.compute([&] {
      cosine_similarity_rows(query, *query_norm, documents, scores.data.get());
    });
  } else {
    // Every score is 0: settled at once, with the lock held and no worker involved.
    std::fill_n(scores.data.get(), scores.size, 0.0f);
  }
  return py_float32_array(std::move(scores));
}

// The fused (doc_id, score) tuples. A doc id is the caller's own str object, taken from the tuple
// where it first occurred (kept alive by the converted lists); a str subclass is copied into a
// plain str, since the result holds strs.
Object fuse(const RankedLists::Value& lists, const std::vector<double>* weights, float k) {
  // total is the number of (doc_id, score) items over all lists; for example, lists of 3 and 2
  // items give 5. RankFusion is constructed with it together with k.
  std::size_t total = 0;
  for (const auto& list : lists.items) total += list.items.size();
  RankFusion fusion(k, total);
  for (std::size_t i = 0; i < lists.items.size(); ++i) {
    // With no weights every list counts 1.0. Otherwise the double weight of list i is narrowed to
    // float. reciprocal_rank_fusion_weighted passes both sizes to check_fusion_weights before it
    // calls fuse.
    const float weight = weights != nullptr ? static_cast<float>((*weights)[i]) : 1.0f;
    const auto& items = lists.items[i].items;
    // r is the item's position in its own list, counted from 0. It is passed with the list index
    // i, and that pair is what later leads each fused result back to its source tuple as
    // lists.items[list].items[rank].
    for (std::size_t r = 0; r < items.size(); ++r) fusion.add(items[r].first, i, r, weight);
  }
  // ranked is read twice: first into refs (where each result's doc id came from), then into scores
  // widened to double.
  const std::vector<FusedScore> ranked = fusion.take_ranked();
  std::vector<std::pair<std::size_t, std::size_t>> refs;
  refs.reserve(ranked.size());
  for (const FusedScore& fused : ranked) refs.emplace_back(fused.list, fused.rank);
  std::vector<double> scores;
  scores.reserve(ranked.size());
  for (const FusedScore& fused : ranked) scores.push_back(static_cast<double>(fused.score));
  // When ranked_pairs_bulk yields a non-empty Object, that object is the whole result. Otherwise
  // the tuples are built one at a time below from the same refs.
  if (Object bulk = ranked_pairs_bulk(lists, refs, scores)) return bulk;
  // ids.objects holds one doc id object per entry of refs, in the order of ranked.
  const RankedDocIds ids = ranked_doc_ids(lists, refs);
  // next advances once per fused result, pairing the k-th result of ranked with ids.objects[k].
  std::size_t next = 0;
  return list_of(ranked, [&](const FusedScore& fused) {
    PyObject* doc_id = ids.objects[next++];
    Object name = PyUnicode_CheckExact(doc_id)
                      ? Object::borrow(doc_id)
                      : py_str(lists.items[fused.list].items[fused.rank].first);
    return tuple_of(std::move(name), fused.score);
  });
}

// The plain variant: fuse receives a null weights pointer, so every list weighs 1.0. k is narrowed
// from the converted Python float to float.
Object reciprocal_rank_fusion(Call& call) {
  const auto lists = call.arg<RankedLists>(0);
  const auto k = static_cast<float>(call.arg<Float>(1));
  return fuse(lists, nullptr, k);
}

// Arguments are converted in signature order (lists, weights, k). The weight count is checked only
// after all three converted, so argument errors come first.
Object reciprocal_rank_fusion_weighted(Call& call) {
  const auto lists = call.arg<RankedLists>(0);
  const auto weights = call.arg<Floats>(1);
  const auto k = static_cast<float>(call.arg<Float>(2));
  check_fusion_weights(lists.items.size(), weights.items.size());
  return fuse(lists, &weights.items, k);
}

// ============================================================================================
// Entries: lexical search (tokenizers, BM25Engine)
// ============================================================================================

Object engine_new(Call& call) {
  // k1, b and delta are narrowed to float. When omitted they come from the row defaults "1.5",
  // "0.75" and "1.0".
  Bm25Params params;
  params.k1 = static_cast<float>(call.arg<Float>(0));
  params.b = static_cast<float>(call.arg<Float>(1));
  params.delta = static_cast<float>(call.arg<Float>(2));
  // For this row self is the type object itself, which engine_tp_new passes in when it builds the
  // Call.
  auto* type = reinterpret_cast<PyTypeObject*>(call.self);
  Object obj = check(type->tp_alloc(type, 0));
  auto* engine = reinterpret_cast<EngineObject*>(obj.get());
  // tp_alloc returns raw object memory, so the atomic borrow counter is constructed in place with
  // placement new and starts at 0 before the object is used.
  new (&engine->borrow) std::atomic<long>(0);
  engine->engine = new Bm25Engine(params);
  return obj;
}

// The engine is claimed with EngineUse::exclusive, whereas score and get_stats use
// EngineUse::shared. The claim is taken before the documents are converted and lasts until use
// leaves scope, after compute.
Object engine_index(Call& call) {
  EngineUse use = EngineUse::exclusive(engine_receiver(call.self));
  auto documents = call.arg<TransientTextListKind>(0);
  call.compute([&] { use.engine().index(documents.items); });
  return Object::borrow(Py_None);
}

// This row is Lock::kReleased. The query view, top_k and the threshold are converted with the lock
// held, and only the scoring runs in compute. A None top_k arrives as an empty optional.
Object engine_score(Call& call) {
  EngineUse use = EngineUse::shared(engine_receiver(call.self));
  std::string_view query = call.arg<Text>(0);
  std::optional<std::uint64_t> top_k = call.arg<OptionalKind<Count>>(1);
  const auto threshold = static_cast<float>(call.arg<Float>(2));
  std::vector<Bm25Hit> hits =
      call.compute([&] { return use.engine().score(query, top_k, threshold); });
  return index_score_list(hits);
}

// There is no compute call here: the statistics and parameters are read under a shared claim with
// the interpreter lock held.
Object engine_get_stats(Call& call) {
  EngineUse use = EngineUse::shared(engine_receiver(call.self));
  const Bm25Stats stats = use.engine().stats();
  const Bm25Params& params = use.engine().params();
  // Counts are reported as floats, rounded to single precision like every engine statistic.
  using Entry = std::pair<const char*, float>;
  // record_dict builds the dict with keys in the order given. Counts are narrowed to float, so for
  // example 16777217 documents would be reported as 16777216.0.
  return record_dict(Entry{"num_docs", static_cast<float>(stats.num_docs)},
                     Entry{"avg_doc_length", stats.avg_doc_length},
                     Entry{"vocab_size", static_cast<float>(stats.vocab_size)},
                     Entry{"k1", params.k1}, Entry{"b", params.b}, Entry{"delta", params.delta});
}

// Unlike entry_tokenize_for_search, the list is built through token_list with a TokenStrs that
// lives only for this call, rather than through list_of. This row keeps the lock held during
// compute.
Object entry_extract_code_tokens(Call& call) {
  std::string_view text = call.arg<Text>(0);
  std::vector<std::string> tokens = call.compute([&] { return extract_code_tokens(text); });
  TokenStrs strs;
  return token_list(tokens, strs);
}

// A single query is tokenized with the lock held. The tokens come back distinct, in order of first
// occurrence.
Object entry_tokenize_for_search(Call& call) {
  std::string_view query = call.arg<Text>(0);
  return list_of(call.compute([&] { return tokenize_for_search(query); }));
}

// This row is Lock::kReleased, and batch_extract_tokens spreads the texts over the shared worker
// pool. texts stays in scope through compute, so the views in texts.items keep the converted text
// alive while the workers run.
Object entry_batch_extract_tokens(Call& call) {
  auto texts = call.arg<Texts>(0);
  return token_lists(call.compute([&] { return batch_extract_tokens(texts.items); }));
}

// Same shape as entry_batch_extract_tokens. Each query's list comes back in input order.
Object entry_batch_tokenize_queries(Call& call) {
  auto queries = call.arg<Texts>(0);
  return token_lists(call.compute([&] { return batch_tokenize_queries(queries.items); }));
}

// ============================================================================================
// Entries: graph algorithms
// ============================================================================================
// The edge list arrives interned (names once, edges as index pairs); results name nodes with the
// caller's own str objects, found by node index, or by position for start nodes outside the
// graph.

Object pagerank_entry(Call& call) {
  // The interned graph holds each node name once and the edges as index pairs. pagerank receives
  // only the node count, graph.names.size(), together with those pairs.
  InternedEdges graph = call.arg<Edges>(0);
  // Computed in single precision: the float arguments are narrowed, rounding to nearest.
  const auto damping = static_cast<float>(call.arg<Float>(1));
  // max_iterations stays a 64-bit count; only damping and tolerance are narrowed.
  const std::uint64_t max_iterations = call.arg<Count>(2);
  const auto tolerance = static_cast<float>(call.arg<Float>(3));
  const std::vector<float> scores = call.compute([&] {
    return pagerank(graph.names.size(), graph.edges, damping, max_iterations, tolerance);
  });
  // node_scores pairs the score vector with the graph's name objects to build the result dict.
  return node_scores(graph, scores);
}

// Components comes back as two arrays, nodes and starts, and node_groups turns them into the list
// of lists of names.
Object strongly_connected_components_entry(Call& call) {
  InternedEdges graph = call.arg<Edges>(0);
  const Components components = call.compute(
      [&] { return strongly_connected_components(graph.names.size(), graph.edges); });
  return node_groups(graph, components.nodes, components.starts);
}

// C++ initialises members in declaration order, so these fields must stay in parameter order. Then
// the five arguments are converted in signature order, and reordering them would change which
// argument error is reported first.
struct BfsArguments {
  InternedEdges graph;
  TextListKind::Value start_nodes;
  std::uint64_t max_hops;
  std::uint64_t max_results;
  bool bidirectional;

  explicit BfsArguments(Call& call)
      : graph(call.arg<Edges>(0)),
        start_nodes(call.arg<Texts>(1)),
        max_hops(call.arg<Count>(2)),
        max_results(call.arg<Count>(3)),
        bidirectional(call.arg<Flag>(4)) {}
};

// A hit with node.in_graph carries a graph node index in id. Any other hit is a start node outside
// the graph, and its id is its position in start_nodes.
Object bfs_expansion_entry(Call& call) {
  BfsArguments a(call);
  const std::vector<HopCount> reached = call.compute([&] {
    return bfs_expansion(a.graph.names, a.graph.edges, a.start_nodes.items, a.max_hops,
                         a.max_results, a.bidirectional);
  });
  // The in-graph ids are collected first so that NodeNames can resolve them all in one go.
  std::vector<std::uint32_t> nodes;
  for (const HopCount& hit : reached) {
    if (hit.node.in_graph) nodes.push_back(static_cast<std::uint32_t>(hit.node.id));
  }
  const NodeNames names(a.graph, nodes);
  Object dict = check(PyDict_New());
  std::size_t k = 0;
  // This loop walks reached in the same order as the loop above and skips the same hits. So k
  // advances through names exactly as nodes was filled, and dict insertion order follows reached.
  for (const HopCount& hit : reached) {
    PyObject* key = hit.node.in_graph ? names[k++] : text_object(a.start_nodes, hit.node.id);
    Object hops = py_int(hit.hops);
    check_status(PyDict_SetItem(dict.get(), key, hops.get()));
  }
  return dict;
}

// Shares BfsArguments with bfs_expansion_entry, so both functions convert the same five parameters
// in the same order.
Object bfs_traversal_edges_entry(Call& call) {
  BfsArguments a(call);
  const std::vector<TreeEdge> tree = call.compute([&] {
    return bfs_traversal_edges(a.graph.names, a.graph.edges, a.start_nodes.items, a.max_hops,
                               a.max_results, a.bidirectional);
  });
  // These strs are made on the first call and reused by every later one.
  static ConstantStr kImports("imports");
  static ConstantStr kImportedBy("imported_by");
  // Two ids are pushed per tree edge, from and then to. The lambda below therefore reads
  // names[k++] twice per edge in the same order.
  std::vector<std::uint32_t> nodes;
  for (const TreeEdge& e : tree) {
    nodes.push_back(e.from);
    nodes.push_back(e.to);
  }
  const NodeNames names(a.graph, nodes);
  std::size_t k = 0;
  return list_of(tree, [&](const TreeEdge& e) {
    PyObject* from = names[k++];
    PyObject* to = names[k++];
    // kImports becomes "imports"; any other relation becomes "imported_by".
    return tuple_of(from, to,
                    e.relation == Relation::kImports ? kImports : kImportedBy, e.hops);
  });
}

// ============================================================================================
// Entries: retrieval utilities
// ============================================================================================

Object compute_file_hash(Call& call) {
  std::string_view content = call.arg<Text>(0);
  // The hash is a fixed array of 16 chars with no terminator, so the str is built from data and
  // size rather than as a C string.
  std::array<char, 16> hash = call.compute([&] { return content_hash(content); });
  return py_str({hash.data(), hash.size()});
}

Object jaccard_similarity(Call& call) {
  std::string_view text1 = call.arg<Text>(0);
  std::string_view text2 = call.arg<Text>(1);
  // The qualified name together with the (string_view, string_view) arguments selects the library
  // function of the same name, not this entry.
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
  // Arguments are converted in signature order. mmr_check_lengths then compares the score and
  // content counts before any work starts.
  auto scores = call.arg<Floats>(0);
  auto contents = call.arg<Texts>(1);
  const std::uint64_t target_count = call.arg<Count>(2);
  const auto lambda = static_cast<float>(call.arg<Float>(3));
  mmr_check_lengths(scores.items.size(), contents.items.size());
  std::vector<std::uint64_t> selected;
  // A target of 0 or an empty score list gives an empty result without entering compute.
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
  // Everything is converted with the lock held. A None for max_code_chars arrives as an empty
  // optional, and the library call again needs the qualified name to avoid this entry.
  std::string_view repo_path = call.arg<Text>(0);
  std::string_view filename = call.arg<Text>(1);
  const std::uint64_t line_start = call.arg<Count>(2);
  const std::uint64_t line_end = call.arg<Count>(3);
  const std::optional<std::uint64_t> max_code_chars = call.arg<OptionalKind<Count>>(4);
  LineRange range = call.compute([&] {
    return vantrel::extract_code_by_line_range(repo_path, filename, line_start, line_end,
                                               max_code_chars);
  });
  // Builds the dict with keys in this order: code, extracted_line_start, extracted_line_end,
  // file_line_count, truncated.
  return record_dict(std::pair{"code", std::string_view(range.code)},
                     std::pair{"extracted_line_start", range.extracted_line_start},
                     std::pair{"extracted_line_end", range.extracted_line_end},
                     std::pair{"file_line_count", range.file_line_count},
                     std::pair{"truncated", range.truncated});
}

// ============================================================================================
// Entries: source code analysis
// ============================================================================================

Object is_language_supported(Call& call) {
  // Answered directly with the lock held; there is no compute step.
  std::string_view language = call.arg<Text>(0);
  return py_bool(code::is_language_supported(language));
}

Object extract_imports_ast(Call& call) {
  // This argument is registered as "code" in kEntries. The conversion is by position, so only the
  // order matters.
  std::string_view source = call.arg<Text>(0);
  std::string_view language = call.arg<Text>(1);
  std::vector<std::string> imports =
      call.compute([&] { return code::extract_imports(source, language); });
  return list_of(imports);
}

// (callee, line, call_type, context, receiver, is_recursive) tuples.
Object extract_calls(Call& call) {
  std::string_view source = call.arg<Text>(0);
  std::string_view language = call.arg<Text>(1);
  // A None current_function_name arrives as an empty optional and is passed on as such.
  std::optional<std::string_view> current = call.arg<OptionalKind<Text>>(2);
  std::vector<code::CallRecord> calls =
      call.compute([&] { return code::extract_calls(source, language, current); });
  static ConstantStr function_call("function_call");
  static ConstantStr method_call("method_call");
  return list_of(calls, [&](const code::CallRecord& r) {
    // Only kMethodCall maps to "method_call"; every other call type is reported as
    // "function_call".
    ConstantStr& type = r.call_type == code::CallType::kMethodCall ? method_call : function_call;
    return tuple_of(r.callee, r.line, type, r.context, r.receiver, r.is_recursive);
  });
}

// (name, kind, line_start, line_end, signature, docstring, parent, visibility, category)
// tuples. The words of kind, visibility and category are strs made once per process.
Object extract_symbols(Call& call) {
  // The three enums are turned into words by indexing static arrays with their numeric value.
  std::string_view source = call.arg<Text>(0);
  std::string_view language = call.arg<Text>(1);
  std::string_view filename = call.arg<Text>(2);
  std::vector<code::SymbolRecord> symbols =
      call.compute([&] { return code::extract_symbols(source, language, filename); });
  using code::SymbolKind, code::Visibility, code::Category;
  // kinds[static_cast<size_t>(r.kind)] yields the right word only while this array lists names in
  // the order of SymbolKind's numeric values. A new kind needs a row here. The same holds for
  // visibilities and categories below.
  static ConstantStr kinds[] = {
      ConstantStr(code::symbol_kind_name(SymbolKind::kClass).data()),
      ConstantStr(code::symbol_kind_name(SymbolKind::kFunction).data()),
      ConstantStr(code::symbol_kind_name(SymbolKind::kMethod).data()),
      ConstantStr(code::symbol_kind_name(SymbolKind::kInterface).data()),
      ConstantStr(code::symbol_kind_name(SymbolKind::kEnum).data()),
      ConstantStr(code::symbol_kind_name(SymbolKind::kType).data()),
      ConstantStr(code::symbol_kind_name(SymbolKind::kHook).data()),
      ConstantStr(code::symbol_kind_name(SymbolKind::kComponent).data()),
  };
  static ConstantStr visibilities[] = {
      ConstantStr(code::visibility_name(Visibility::kPublic).data()),
      ConstantStr(code::visibility_name(Visibility::kPrivate).data()),
      ConstantStr(code::visibility_name(Visibility::kInternal).data()),
  };
  static ConstantStr categories[] = {
      ConstantStr(code::category_name(Category::kTest).data()),
      ConstantStr(code::category_name(Category::kImplementation).data()),
  };
  return list_of(symbols, [&](const code::SymbolRecord& r) {
    return tuple_of(r.name, kinds[static_cast<std::size_t>(r.kind)], r.line_start, r.line_end,
                    r.signature, r.docstring, r.parent,
                    visibilities[static_cast<std::size_t>(r.visibility)],
                    categories[static_cast<std::size_t>(r.category)]);
  });
}

// (source, target, relation, line, confidence) tuples.
Object extract_relationships(Call& call) {
  std::string_view source = call.arg<Text>(0);
  std::string_view language = call.arg<Text>(1);
  std::vector<code::RelationshipRecord> edges =
      call.compute([&] { return code::extract_relationships(source, language); });
  // kImplements maps to "implements"; every other relation is reported as "extends".
  static ConstantStr extends("extends");
  static ConstantStr implements("implements");
  return list_of(edges, [&](const code::RelationshipRecord& r) {
    ConstantStr& relation = r.relation == code::Relation::kImplements ? implements : extends;
    return tuple_of(r.source, r.target, relation, r.line, r.confidence);
  });
}

// ============================================================================================
// Registration table
// ============================================================================================
// The module body registers these rows in order; __all__ lists their names in the same order.

constexpr const char kBfsTraversalDoc[] =
    "Multi-hop BFS traversal that returns predecessor edges in BFS tree order.\n"
    "\n"
    "This is designed for graph expansion in Python where we want concrete edges:\n"
    "(source_file, target_file, relation_type, hop_distance).\n"
    "\n"
    "relation_type is:\n"
    "- \"imports\" when traversing a forward edge (source -> target)\n"
    "- \"imported_by\" when traversing a reverse edge (target <- source)";

// bfs_expansion and bfs_traversal_edges take the same parameters.
constexpr std::array<Param, kMaxParams> kBfsParams = {{{"edges"},
                                                       {"start_nodes"},
                                                       {"max_hops", "3"},
                                                       {"max_results", "30"},
                                                       {"bidirectional", "True"}}};

// Each row gives the name, the call style, the parameters with their defaults as text, the doc
// text, the implementation and whether compute releases the lock. Adding a row changes kEntryCount
// and must be matched in the static_assert below.
constexpr EntrySpec kEntries[] = {
    {"cosine_similarity", Style::kFunction, {{{"vec1"}, {"vec2"}}},
     "Compute cosine similarity between two vectors\n\nArgs:\n    vec1: First vector (1D numpy "
     "array)\n    vec2: Second vector (1D numpy array)\n\nReturns:\n    Cosine similarity score "
     "(float)",
     cosine_similarity_pair, Lock::kHeld},
    {"cosine_similarity_batch", Style::kFunction, {{{"query"}, {"documents"}}},
     "Compute cosine similarity between a query vector and multiple document vectors\nUses "
     "parallel processing for better performance\n\nArgs:\n    query: Query vector (1D numpy "
     "array)\n    documents: Document vectors (2D numpy array, each row is a document)\n\n"
     "Returns:\n    Array of cosine similarity scores",
     cosine_similarity_batch, Lock::kReleased},
    {"reciprocal_rank_fusion", Style::kFunction, {{{"ranked_lists"}, {"k", "60.0"}}},
     "Reciprocal Rank Fusion (RRF) - combines multiple ranked lists\n\nArgs:\n    ranked_lists: "
     "List of lists, where each inner list contains (doc_id, score) tuples\n    k: RRF constant "
     "(default: 60)\n\nReturns:\n    List of (doc_id, fused_score) tuples, sorted by fused score "
     "descending",
     reciprocal_rank_fusion, Lock::kHeld},
    {"reciprocal_rank_fusion_weighted", Style::kFunction,
     {{{"ranked_lists"}, {"weights"}, {"k", "60.0"}}},
     "Weighted Reciprocal Rank Fusion - combines multiple ranked lists with custom weights\n\n"
     "Args:\n    ranked_lists: List of lists, where each inner list contains (doc_id, score) "
     "tuples\n    weights: List of weights for each ranked list (must match length of "
     "ranked_lists)\n    k: RRF constant (default: 60)\n\nReturns:\n    List of (doc_id, "
     "fused_score) tuples, sorted by fused score descending",
     reciprocal_rank_fusion_weighted, Lock::kHeld},
    {"BM25Engine", Style::kClass, {{{"k1", "1.5"}, {"b", "0.75"}, {"delta", "1.0"}}},
     "High-performance BM25 scoring engine with WAND-inspired optimization", engine_new,
     Lock::kHeld},
    {"pagerank", Style::kFunction,
     {{{"edges"}, {"damping", "0.85"}, {"max_iterations", "100"}, {"tolerance", "1e-6"}}},
     "Compute PageRank scores for a directed graph\n\nArgs:\n    edges: List of (source, target) "
     "tuples representing directed edges\n    damping: Damping factor (default: 0.85)\n    "
     "max_iterations: Maximum number of iterations (default: 100)\n    tolerance: Convergence "
     "tolerance (default: 1e-6)\n\nReturns:\n    Dictionary mapping node names to PageRank scores",
     pagerank_entry, Lock::kHeld},
    {"bfs_expansion", Style::kFunction,
     kBfsParams,
     "Multi-hop BFS graph expansion with bidirectional traversal\n\nArgs:\n    edges: List of "
     "(source, target) tuples representing directed edges\n    start_nodes: List of starting "
     "node names\n    max_hops: Maximum number of hops to traverse (default: 3)\n    "
     "max_results: Maximum number of nodes to return (default: 30)\n    bidirectional: Whether "
     "to traverse both forward and backward (default: true)\n\nReturns:\n    Dictionary mapping "
     "node names to their hop distance from start nodes",
     bfs_expansion_entry, Lock::kHeld},
    {"bfs_traversal_edges", Style::kFunction,
     kBfsParams,
     kBfsTraversalDoc, bfs_traversal_edges_entry, Lock::kHeld},
    {"strongly_connected_components", Style::kFunction, {{{"edges"}}},
     "Detect strongly connected components using Kosaraju's algorithm\n\nArgs:\n    edges: List "
     "of (source, target) tuples representing directed edges\n\nReturns:\n    List of lists, "
     "where each inner list contains nodes in a strongly connected component",
     strongly_connected_components_entry, Lock::kHeld},
    {"extract_code_tokens", Style::kFunction, {{{"text"}}},
     "Extract code tokens from text, handling camelCase, snake_case, etc.",
     entry_extract_code_tokens, Lock::kHeld},
    {"tokenize_for_search", Style::kFunction, {{{"query"}}}, "Tokenize a search query",
     entry_tokenize_for_search, Lock::kHeld},
    {"batch_extract_tokens", Style::kFunction, {{{"texts"}}},
     "Batch tokenize multiple texts in parallel", entry_batch_extract_tokens, Lock::kReleased},
    {"batch_tokenize_queries", Style::kFunction, {{{"queries"}}},
     "Batch tokenize queries in parallel", entry_batch_tokenize_queries, Lock::kReleased},
    {"compute_file_hash", Style::kFunction, {{{"content"}}},
     "Compute truncated SHA256 hash of content (16 hex chars).", compute_file_hash, Lock::kHeld},
    {"jaccard_similarity", Style::kFunction, {{{"text1"}, {"text2"}}},
     "Compute Jaccard similarity between two strings (word-level).", jaccard_similarity,
     Lock::kHeld},
    {"jaccard_similarity_batch", Style::kFunction, {{{"query"}, {"texts"}}},
     "Batch compute Jaccard similarity of one text against many.\nReturns vec of similarities "
     "in same order as texts.",
     jaccard_similarity_batch, Lock::kHeld},
    {"mmr_select_indices", Style::kFunction,
     {{{"scores"}, {"contents"}, {"target_count"}, {"lambda_param", "0.7"}}},
     "Select item indices using Maximal Marginal Relevance (MMR).\n\nThis is used to reduce "
     "near-duplicate results in hybrid retrieval.\n\nArgs:\n    scores: Relevance scores for "
     "each item\n    contents: Text content for each item (preferably already lowercased)\n    "
     "target_count: Number of items to select\n    lambda_param: Tradeoff between relevance and "
     "diversity (0..1)\n\nReturns:\n    List of selected indices in selection order",
     mmr_select_indices, Lock::kReleased},
    {"extract_code_by_line_range", Style::kFunction,
     {{{"repo_path"},
       {"filename"},
       {"line_start"},
       {"line_end"},
       {"max_code_chars", "None"}}},
     "Extract a line range from a file on disk.\n\nReturns a dict with:\n- code\n- "
     "extracted_line_start / extracted_line_end\n- file_line_count\n- truncated",
     extract_code_by_line_range, Lock::kHeld},
    {"is_language_supported", Style::kFunction, {{{"language"}}}, "", is_language_supported,
     Lock::kHeld},
    {"extract_imports_ast", Style::kFunction, {{{"code"}, {"language"}}}, "",
     extract_imports_ast, Lock::kHeld},
    {"extract_symbols", Style::kFunction, {{{"code"}, {"language"}, {"filename"}}}, "",
     extract_symbols, Lock::kHeld},
    {"extract_relationships", Style::kFunction, {{{"code"}, {"language"}}}, "",
     extract_relationships, Lock::kHeld},
    {"extract_calls", Style::kFunction,
     {{{"code"}, {"language"}, {"current_function_name", "None"}}}, "", extract_calls,
     Lock::kHeld},
};

// The row order here must match the kEntryPoints arrays in engine_type_for_module. Index 2,
// get_stats, is the only kNoArgsMethod, and on CPython it gets noargs_method_entry.
constexpr EntrySpec kEngineMethods[] = {
    {"index", Style::kMethod, {{{"documents"}}},
     "Index a corpus of documents\n\nArgs:\n    documents: List of document strings to index",
     engine_index, Lock::kHeld},
    {"score", Style::kMethod, {{{"query"}, {"top_k", "None"}, {"score_threshold", "0.0"}}},
     "Score indexed documents against a query using BM25+\n\nArgs:\n    query: Query string\n    "
     "top_k: Number of top results to return (default: None for all)\n    score_threshold: "
     "Minimum score threshold for results (default: 0.0)\n\nReturns:\n    List of (doc_index, "
     "score) tuples, sorted by score descending",
     engine_score, Lock::kReleased},
    {"get_stats", Style::kNoArgsMethod, {},
     "Get statistics about the indexed corpus\n\nReturns:\n    Dictionary with corpus statistics",
     engine_get_stats, Lock::kHeld},
};

constexpr std::size_t kEntryCount = std::size(kEntries);
constexpr std::size_t kMethodCount = std::size(kEngineMethods);

// Evaluated at compile time, so the static_assert below can pin the number of class rows.
constexpr std::size_t count_classes() {
  std::size_t n = 0;
  for (const EntrySpec& spec : kEntries) n += spec.style == Style::kClass ? 1 : 0;
  return n;
}
// Pins 23 rows, exactly one of them a class. This also guarantees that class_row's loop stops
// inside the array.
static_assert(kEntryCount == 23 && count_classes() == 1, "22 functions and one class");

// The row of BM25Engine: its constructor's parameters and the type's doc text.
constexpr std::size_t class_row() {
  // Scans to the first kClass row. With the table as listed that is index 4, after the two cosine
  // and the two fusion rows.
  std::size_t i = 0;
  while (kEntries[i].style != Style::kClass) ++i;
  return i;
}
constexpr std::size_t kClassRow = class_row();

// Default objects of every row's optional parameters, made once at initialisation.
struct Defaults {
  // Indexed by row and then parameter position. A slot stays nullptr where the parameter has no
  // default, since the braces zero-initialise every pointer.
  std::array<std::array<PyObject*, kMaxParams>, kEntryCount> entries{};
  std::array<std::array<PyObject*, kMaxParams>, kMethodCount> methods{};
};
Defaults g_defaults;

// Turns each default's text, such as "60.0" or "None", into an object through default_object. It
// fills only slots that are still null, so running the module body again keeps the objects already
// made.
void make_defaults(const EntrySpec& spec, std::array<PyObject*, kMaxParams>& out) {
  for (std::size_t i = 0; i < spec.param_count(); ++i) {
    if (spec.params[i].default_text != nullptr && out[i] == nullptr) {
      out[i] = default_object(spec.params[i].default_text);
    }
  }
}

// The shared body of every fast-call entry: bind, then run the row's implementation.
PyObject* dispatch(const EntrySpec& spec, PyObject* const* defaults, PyObject* self,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // Every C++ entry point in this file runs its work through guarded.
  return guarded([&] {
    Call call{spec, defaults, self};
    // kwnames is null when the call has no keywords. Under the vectorcall convention the keyword
    // values follow the nargs positional values in args, in kwnames order.
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    call.bind(args, static_cast<std::size_t>(nargs), static_cast<std::size_t>(nkw),
              [&](std::size_t k) {
                const auto i = static_cast<Py_ssize_t>(k);
                return std::pair{PyTuple_GET_ITEM(kwnames, i), args[nargs + i]};
              });
    return spec.impl(call);
  });
}

template <std::size_t I>
PyObject* function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return dispatch(kEntries[I], g_defaults.entries[I].data(), module, args, nargs, kwnames);
}

template <std::size_t I>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
  return dispatch(kEngineMethods[I], g_defaults.methods[I].data(), self, args, nargs, kwnames);
}

// Under METH_NOARGS the second argument is always null and there is nothing to bind, so the Call
// is built and run directly.
template <std::size_t I>
PyObject* noargs_method_entry(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    Call call{kEngineMethods[I], g_defaults.methods[I].data(), self};
    return kEngineMethods[I].impl(call);
  });
}

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// PyMethodDef stores every entry as a PyCFunction; the flags tell the interpreter the real type.
template <typename Fn>
PyCFunction as_cfunction(Fn fn) {
  // Going through the generic void(*)() type converts between function pointer types in one step.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Expands to &function_entry<0> … &function_entry<N-1>, one pointer per kEntries row, built at
// compile time.
template <std::size_t... I>
constexpr std::array<FastEntry, sizeof...(I)> function_entries(std::index_sequence<I...>) {
  return {&function_entry<I>...};
}

// Method definitions of a table, with their doc texts; both live until the process ends.
template <std::size_t N, typename EntryAt>
PyMethodDef* method_defs(const EntrySpec (&specs)[N], EntryAt&& entry_at) {
  // Makes N + 1 value-initialised entries. The extra all-zero entry is the sentinel that ends a
  // PyMethodDef array.
  auto* defs = new PyMethodDef[N + 1]();
  for (std::size_t i = 0; i < N; ++i) {
    const EntrySpec& spec = specs[i];
    // Each doc string is allocated and never freed, because ml_doc keeps only the pointer from
    // c_str.
    auto* doc = new std::string(doc_text(spec));
    const bool noargs = spec.style == Style::kNoArgsMethod;
    // METH_NOARGS for get_stats; every other row is flagged METH_FASTCALL | METH_KEYWORDS to match
    // the FastEntry signature.
    defs[i] = {spec.name, entry_at(i), noargs ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS,
               doc->c_str()};
  }
  return defs;
}

// ---- BM25Engine slots ------------------------------------------------------------------------

PyObject* engine_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // tp_new receives an args tuple and a kwargs dict. It copies them into a positional array and a
  // list of (name, value) pairs so that the same Call::bind used by dispatch can serve it.
  static const EntrySpec& spec = kEntries[kClassRow];
  return guarded([&] {
    // self is the type here, which engine_new casts back to call its tp_alloc.
    Call call{spec, g_defaults.entries[kClassRow].data(), reinterpret_cast<PyObject*>(type)};
    std::vector<std::pair<PyObject*, PyObject*>> keywords;
    if (kwargs != nullptr) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
    }
    // The pairs collected above hold borrowed references. The args tuple and the kwargs dict stay
    // alive for the whole call.
    const Py_ssize_t npositional = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> positional;
    for (Py_ssize_t i = 0; i < npositional; ++i) positional.push_back(PyTuple_GET_ITEM(args, i));
    call.bind(positional.data(), positional.size(), keywords.size(),
              [&](std::size_t k) { return keywords[k]; });
    return spec.impl(call);
  });
}

// On PyPy the methods are installed as instance methods wrapping built-in functions (see
// py_engine.cc), so the receiver arrives as the first positional argument.
#ifdef PYPY_VERSION
template <std::size_t I>
PyObject* pypy_method_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  const EntrySpec& spec = kEngineMethods[I];
  // With no arguments there is no receiver to split off, so the call fails with a TypeError before
  // any binding.
  if (nargs == 0) {
    return guarded([&]() -> Object {
      raise_type_error("unbound method " + display_name(spec) + " needs an argument");
    });
  }
  // On PyPy get_stats is also flagged as fastcall, so it checks its own arguments. For example,
  // obj.get_stats(1) arrives with nargs 2 and reports "takes no arguments (1 given)".
  if (spec.style == Style::kNoArgsMethod) {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
      return guarded([&]() -> Object {
        raise_type_error(display_name(spec) + " takes no keyword arguments");
      });
    }
    if (nargs > 1) {
      return guarded([&]() -> Object {
        raise_type_error(display_name(spec) + " takes no arguments (" +
                         std::to_string(nargs - 1) + " given)");
      });
    }
    // The receiver is args[0]; the null second argument matches the METH_NOARGS form that
    // noargs_method_entry expects.
    return noargs_method_entry<I>(args[0], nullptr);
  }
  // Keyword values stay at args[nargs + k] after the receiver is split off.
  return dispatch(spec, g_defaults.methods[I].data(), args[0], args + 1, nargs - 1, kwnames);
}
#endif

// The BM25Engine type with its constructor, doc text and methods, made on first need.
PyTypeObject* engine_type_for_module() {
  // Allocated once and kept for the process, since the type keeps only its c_str.
  static const std::string* const doc = new std::string(doc_text(kEntries[kClassRow]));
#ifdef PYPY_VERSION
  static PyMethodDef* const methods = method_defs(kEngineMethods, [](std::size_t i) {
    static const PyCFunction kEntryPoints[] = {as_cfunction(&pypy_method_entry<0>),
                                               as_cfunction(&pypy_method_entry<1>),
                                               as_cfunction(&pypy_method_entry<2>)};
    static_assert(std::size(kEntryPoints) == kMethodCount);
    return kEntryPoints[i];
  });
  // method_defs flagged get_stats as METH_NOARGS, but pypy_method_entry<2> has the fastcall
  // signature. So every flag is overwritten here to match.
  for (std::size_t i = 0; i < kMethodCount; ++i) methods[i].ml_flags = METH_FASTCALL | METH_KEYWORDS;
#else
  // On CPython the third entry point is noargs_method_entry<2>. It matches the METH_NOARGS flag
  // that method_defs gives get_stats.
  static PyMethodDef* const methods = method_defs(kEngineMethods, [](std::size_t i) {
    static const PyCFunction kEntryPoints[] = {as_cfunction(&method_entry<0>),
                                               as_cfunction(&method_entry<1>),
                                               as_cfunction(&noargs_method_entry<2>)};
    static_assert(std::size(kEntryPoints) == kMethodCount);
    return kEntryPoints[i];
  });
#endif
  return create_engine_type({doc->c_str(), &engine_tp_new, methods});
}

// ============================================================================================
// Initialisation
// ============================================================================================

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "vantrel_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds `value` under `name` and appends the name to __all__.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  // __all__ is read back on every call. If it is missing it is created as an empty list and stored
  // on the module; any error other than AttributeError propagates.
  Object all = Object::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    raise_cast(all.get(), "list");
  }
  // A failed append leaves a Python error set. It is cleared and replaced by a C++ exception.
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    throw std::runtime_error("could not append __name__ to __all__");
  }
  // The name enters __all__ before the attribute is set on the module.
  check_status(PyObject_SetAttr(module, name, value));
}

void run_module_body(PyObject* module) {
  // Defaults are made before any function exists, because every entry point reads g_defaults when
  // it binds.
  for (std::size_t i = 0; i < kEntryCount; ++i) make_defaults(kEntries[i], g_defaults.entries[i]);
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    make_defaults(kEngineMethods[i], g_defaults.methods[i]);
  }
  static constexpr auto kEntryPoints = function_entries(std::make_index_sequence<kEntryCount>{});
  // Static, so the PyMethodDef array and its doc strings are built only once per process, even if
  // the body runs again after a failed import.
  static PyMethodDef* const defs =
      method_defs(kEntries, [](std::size_t i) { return as_cfunction(kEntryPoints[i]); });
  // The module's __name__ becomes the __module__ of every function, through PyCFunction_NewEx's
  // third argument.
  Object module_name = check(PyObject_GetAttrString(module, "__name__"));
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    // The class row registers the BM25Engine type itself rather than a function made from defs.
    if (kEntries[i].style == Style::kClass) {
      Object name = check(PyUnicode_FromString(kEntries[i].name));
      add_to_module(module, name.get(), reinterpret_cast<PyObject*>(engine_type_for_module()));
      continue;
    }
    Object function = check(PyCFunction_NewEx(&defs[i], module, module_name.get()));
    // The name is read back from the function object and checked to be a str before it goes into
    // __all__.
    Object name = check(PyObject_GetAttrString(function.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) raise_cast(name.get(), "str");
    add_to_module(module, name.get(), function.get());
  }
}

// The module, built once per process. The once-guard is taken without the interpreter lock, so
// that a second importing thread waits on it without holding the lock the first one needs.
Object init_module() {
  static PyObject* cached = nullptr;
  static std::mutex once;
  // Once the module exists, later imports return it at once without touching the mutex.
  if (cached != nullptr) return Object::borrow(cached);
  {
    // The interpreter lock is released only while waiting for the mutex. Leaving the block takes
    // the lock back while the mutex is still held.
    ReleaseGil unlocked;
    once.lock();
  }
  // adopt_lock hands the already-locked mutex to the guard. The guard unlocks it on every return
  // and on any exception below.
  std::lock_guard<std::mutex> hold(once, std::adopt_lock);
  // A thread that waited finds here the module that the first thread built, and returns it.
  if (cached != nullptr) return Object::borrow(cached);
  Object module = check(PyModule_Create(&g_module_def));
  // PyPy reads an empty m_doc as "no doc" and would show the doc of the module type instead.
  Object empty = check(PyUnicode_FromStringAndSize("", 0));
  check_status(PyObject_SetAttrString(module.get(), "__doc__", empty.get()));
  run_module_body(module.get());
  crossing_helpers();  // compiled now, so that no call pays for it
  // cached keeps the reference that Object::borrow(...).release() hands over, so the module stays
  // alive for later imports. If the body throws before this line, cached stays null and a later
  // import retries.
  cached = Object::borrow(module.get()).release();
  return module;
}

}  // namespace
}  // namespace vantrel

// CPython finds the module's initialiser by the name PyInit_ followed by the module name, here
// vantrel_native.
PyMODINIT_FUNC PyInit_vantrel_native(void) {
  return vantrel::guarded([] { return vantrel::init_module(); });
}
