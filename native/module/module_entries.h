// The entries of the module vantrel_native, one per module function and BM25Engine method, by
// subsystem; module.cc registers them in its one table. Each converts its arguments with
// call.arg<Kind>(i) in the order of its row's parameters, runs the native work in
// call.compute() (which releases the interpreter lock when the row says so) and returns a new
// reference built with py_results.h; a failure is thrown, and the guard around the call
// translates it.
#pragma once

#include "module/py_binder.h"
#include "module/py_convert.h"
#include "module/py_object.h"
#include "module/py_results.h"

namespace vantrel::entries {

// The argument kinds by the names the entries use.
using Text = TextKind;
using Count = CountKind;
using Float = FloatKind;
using Flag = FlagKind;
using Texts = TextListKind;
using Floats = FloatListKind;
using Edges = InternedEdgeListKind;
using IndexedEdges = IndexedEdgeListKind;
using RankedLists = RankedListsKind;
using Vector32 = Float32VectorKind;
using Matrix32 = Float32MatrixKind;

// ---- Vector similarity and rank fusion (module_vectors.cc) ----
Object cosine_similarity_pair(Call& call);
Object cosine_similarity_batch(Call& call);
Object reciprocal_rank_fusion(Call& call);
Object reciprocal_rank_fusion_weighted(Call& call);

// ---- Lexical search (module_lexical.cc) ----
// engine_new is the BM25Engine row's constructor: `call.self` is the type to allocate.
Object engine_new(Call& call);
Object engine_index(Call& call);
Object engine_score(Call& call);
Object engine_get_stats(Call& call);
Object entry_extract_code_tokens(Call& call);
Object entry_tokenize_for_search(Call& call);
Object entry_batch_extract_tokens(Call& call);
Object entry_batch_tokenize_queries(Call& call);

// ---- Graph algorithms (module_graph.cc) ----
Object pagerank_entry(Call& call);
Object strongly_connected_components_entry(Call& call);
Object bfs_expansion_entry(Call& call);
Object bfs_traversal_edges_entry(Call& call);

// ---- Retrieval utilities (module_utils.cc) ----
Object compute_file_hash(Call& call);
Object jaccard_similarity(Call& call);
Object jaccard_similarity_batch(Call& call);
Object mmr_select_indices(Call& call);
Object extract_code_by_line_range(Call& call);

// ---- Source-code analysis (module_code.cc) ----
Object is_language_supported(Call& call);
Object extract_imports_ast(Call& call);
Object extract_calls(Call& call);
Object extract_symbols(Call& call);
Object extract_relationships(Call& call);

}  // namespace vantrel::entries
