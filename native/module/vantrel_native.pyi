# Type stubs of the vantrel_native extension module.
#
# Every function accepts its arguments by position or by keyword. Lists of texts accept any
# sequence other than a str; counts accept any non-negative object with __index__; flags accept
# exactly True, False or a NumPy boolean scalar.
from typing import Dict, List, Literal, Optional, Sequence, SupportsFloat, SupportsIndex, Tuple, TypedDict, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "cosine_similarity",
    "cosine_similarity_batch",
    "reciprocal_rank_fusion",
    "reciprocal_rank_fusion_weighted",
    "BM25Engine",
    "pagerank",
    "bfs_expansion",
    "bfs_traversal_edges",
    "strongly_connected_components",
    "extract_code_tokens",
    "tokenize_for_search",
    "batch_extract_tokens",
    "batch_tokenize_queries",
    "compute_file_hash",
    "jaccard_similarity",
    "jaccard_similarity_batch",
    "mmr_select_indices",
    "extract_code_by_line_range",
    "is_language_supported",
    "extract_imports_ast",
    "extract_symbols",
    "extract_relationships",
    "extract_calls",
]

_Float = SupportsFloat
_Count = SupportsIndex
_Edge = Tuple[str, str]
_RankedList = Sequence[Tuple[str, SupportsFloat]]
_Float32Vector = npt.NDArray[np.float32]
_Float32Matrix = npt.NDArray[np.float32]

# (name, kind, line_start, line_end, signature, docstring, parent, visibility, category)
_SymbolRecord = Tuple[
    str,
    Literal["class", "function", "method", "interface", "enum", "type", "hook", "component"],
    int,
    int,
    str,
    Optional[str],
    Optional[str],
    Literal["public", "private", "internal"],
    Literal["test", "implementation"],
]
# (callee, line, call_type, context, receiver, is_recursive)
_CallRecord = Tuple[str, int, Literal["function_call", "method_call"], Optional[str], Optional[str], bool]
# (source, target, relation, line, confidence)
_RelationshipRecord = Tuple[str, str, Literal["extends", "implements"], int, float]
# (from, to, relation, hop)
_TraversalEdge = Tuple[str, str, Literal["imports", "imported_by"], int]

class _LineRange(TypedDict):
    code: str
    extracted_line_start: int
    extracted_line_end: int
    file_line_count: int
    truncated: bool

def cosine_similarity(vec1: _Float32Vector, vec2: _Float32Vector) -> float: ...
def cosine_similarity_batch(query: _Float32Vector, documents: _Float32Matrix) -> npt.NDArray[np.float32]: ...
def reciprocal_rank_fusion(ranked_lists: Sequence[_RankedList], k: _Float = 60.0) -> List[Tuple[str, float]]: ...
def reciprocal_rank_fusion_weighted(
    ranked_lists: Sequence[_RankedList], weights: Sequence[_Float], k: _Float = 60.0
) -> List[Tuple[str, float]]: ...

@final
class BM25Engine:
    """High-performance BM25 scoring engine with WAND-inspired optimization"""

    def __new__(cls, k1: _Float = 1.5, b: _Float = 0.75, delta: _Float = 1.0) -> "BM25Engine": ...
    def index(self, documents: Sequence[str]) -> None: ...
    def score(
        self, query: str, top_k: Optional[_Count] = None, score_threshold: _Float = 0.0
    ) -> List[Tuple[int, float]]: ...
    # Keys: "num_docs", "avg_doc_length", "vocab_size", "k1", "b", "delta".
    def get_stats(self) -> Dict[str, float]: ...

def pagerank(
    edges: Sequence[_Edge], damping: _Float = 0.85, max_iterations: _Count = 100, tolerance: _Float = 1e-6
) -> Dict[str, float]: ...
def bfs_expansion(
    edges: Sequence[_Edge],
    start_nodes: Sequence[str],
    max_hops: _Count = 3,
    max_results: _Count = 30,
    bidirectional: bool = True,
) -> Dict[str, int]: ...
def bfs_traversal_edges(
    edges: Sequence[_Edge],
    start_nodes: Sequence[str],
    max_hops: _Count = 3,
    max_results: _Count = 30,
    bidirectional: bool = True,
) -> List[_TraversalEdge]: ...
def strongly_connected_components(edges: Sequence[_Edge]) -> List[List[str]]: ...
def extract_code_tokens(text: str) -> List[str]: ...
def tokenize_for_search(query: str) -> List[str]: ...
def batch_extract_tokens(texts: Sequence[str]) -> List[List[str]]: ...
def batch_tokenize_queries(queries: Sequence[str]) -> List[List[str]]: ...
def compute_file_hash(content: str) -> str: ...
def jaccard_similarity(text1: str, text2: str) -> float: ...
def jaccard_similarity_batch(query: str, texts: Sequence[str]) -> List[float]: ...
def mmr_select_indices(
    scores: Sequence[_Float], contents: Sequence[str], target_count: _Count, lambda_param: _Float = 0.7
) -> List[int]: ...
def extract_code_by_line_range(
    repo_path: str, filename: str, line_start: _Count, line_end: _Count, max_code_chars: Optional[_Count] = None
) -> _LineRange: ...
def is_language_supported(language: str) -> bool: ...
def extract_imports_ast(code: str, language: str) -> List[str]: ...
def extract_symbols(code: str, language: str, filename: str) -> List[_SymbolRecord]: ...
def extract_relationships(code: str, language: str) -> List[_RelationshipRecord]: ...
def extract_calls(code: str, language: str, current_function_name: Optional[str] = None) -> List[_CallRecord]: ...

# NativeFailure (qualified name native_runtime.NativeFailure, derived from BaseException) is
# raised when native code fails; it is created on first use and is not a module attribute.
