"""Hostile inputs: a million nested brackets, a 100 MB line, a million empty documents, a million
copies of one edge, NaN and infinity wherever a float goes. Each call returns or raises an
ordinary exception; none may crash the interpreter.

The largest cases take seconds each; they run only when VANTREL_HEAVY=1 is set (see README), so
the everyday suite stays quick. The deep-nesting runs use a child interpreter with the normal
stack, so a recursion in the walkers would kill the child, not the test run.
"""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import vantrel_native as vn

heavy = pytest.mark.skipif(os.environ.get("VANTREL_HEAVY") != "1",
                           reason="large input; set VANTREL_HEAVY=1 to run")

# ---- A million levels of nesting per language -----------------------------------------------

DEPTH = 1_000_000
NESTED = {
    "python": "x = {open} 1 {close}\nimport os\n",
    "javascript": "function f() {open}{close}\nimport 'm';\n",
    "typescript": "let x = {open}{close};\nimport 'm';\n",
    "tsx": "x = {open}1{close};\nimport 'm';\n",
    "rust": "fn f() {open}{close}\nmod m;\n",
    "go": "package p\nfunc f() {open}{close}\nimport \"m\"\n",
    "c": "int f() {open}{close}\n#include <m.h>\n",
    "cpp": "int x = {open}1{close};\n#include <m.h>\n",
}
BRACKETS = {"python": "()", "javascript": "{}", "typescript": "[]", "tsx": "()", "rust": "{}",
            "go": "{}", "c": "{}", "cpp": "()"}


@heavy
@pytest.mark.parametrize("language", sorted(NESTED))
def test_million_nested_brackets(language):
    opening, closing = BRACKETS[language]
    code = (
        "import vantrel_native as vn\n"
        f"code = {NESTED[language]!r}.format(open={opening!r} * {DEPTH}, "
        f"close={closing!r} * {DEPTH})\n"
        f"lang = {language!r}\n"
        "vn.extract_symbols(code, lang, 'a.py')\n"
        "vn.extract_calls(code, lang, 'f')\n"
        "vn.extract_relationships(code, lang)\n"
        "print(len(vn.extract_imports_ast(code, lang)))\n"
        # The unbalanced halves on their own: error recovery over a million open brackets.
        f"vn.extract_symbols({opening!r} * {DEPTH}, lang, 'a.py')\n"
        f"vn.extract_imports_ast({closing!r} * {DEPTH}, lang)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "1"


# ---- One huge line ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def huge_line():
    # 100 MB without a line break: identifier-like words so the tokenizers do real work.
    return UNIT * (100 * 1024 * 1024 // len(UNIT))


UNIT = "getHTTPValue_of widgetFrame x "


@heavy
def test_huge_single_line_file(tmp_path, huge_line):
    (tmp_path / "big.txt").write_text(huge_line)
    whole = vn.extract_code_by_line_range(str(tmp_path), "big.txt", 1, 1)
    assert whole["code"] == huge_line and whole["file_line_count"] == 1
    cut = vn.extract_code_by_line_range(str(tmp_path), "big.txt", 1, 5, 1000)
    assert cut["code"] == huge_line[:1000] and cut["truncated"] is True
    with pytest.raises(ValueError):
        vn.extract_code_by_line_range(str(tmp_path), "big.txt", 2, 3)


@heavy
def test_huge_single_line_tokenizers(huge_line):
    tokens = vn.extract_code_tokens(huge_line)
    assert tokens == vn.extract_code_tokens(UNIT) * (len(huge_line) // len(UNIT))
    assert len(vn.batch_extract_tokens([huge_line[:10_000_000]] * 2)[1]) > 0
    assert sorted(vn.tokenize_for_search(huge_line)) == sorted(vn.tokenize_for_search(UNIT))
    engine = vn.BM25Engine()
    engine.index([huge_line, "other"])
    assert [doc for doc, _ in engine.score("widgetframe")] == [0]
    assert vn.compute_file_hash(huge_line) == vn.compute_file_hash(huge_line)
    assert vn.jaccard_similarity(huge_line, huge_line) == 1.0


# ---- Many tiny items --------------------------------------------------------------------------

@heavy
def test_million_empty_documents():
    engine = vn.BM25Engine()
    engine.index([""] * 1_000_000)
    stats = engine.get_stats()
    assert (stats["num_docs"], stats["avg_doc_length"], stats["vocab_size"]) == (1e6, 0.0, 0.0)
    assert engine.score("anything") == []
    # Every document scores 0, which a negative threshold lets through: all of them, in order.
    assert engine.score("", score_threshold=-1.0) == [(i, 0.0) for i in range(1_000_000)]
    assert vn.batch_extract_tokens([""] * 1_000_000) == [[]] * 1_000_000
    assert vn.jaccard_similarity_batch("", [""] * 1_000_000) == [1.0] * 1_000_000


@heavy
def test_million_copies_of_one_edge():
    loops = [("same", "same")] * 1_000_000
    ranks = vn.pagerank(loops)
    assert list(ranks) == ["same"] and math.isfinite(ranks["same"])
    assert vn.strongly_connected_components(loops) == [["same"]]
    assert vn.bfs_expansion(loops, ["same"]) == {"same": 0}
    assert vn.bfs_traversal_edges(loops, ["same"]) == []
    # The same edge between two names: one traversal edge, not a million.
    pair = [("a", "b")] * 1_000_000
    assert vn.bfs_expansion(pair, ["a"]) == {"a": 0, "b": 1}
    assert vn.bfs_traversal_edges(pair, ["a"]) == [("a", "b", "imports", 1)]


# ---- NaN and infinity wherever a float goes ---------------------------------------------------

SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324]
CORPUS = ["alpha beta", "beta gamma", "gamma delta alpha", ""]


@pytest.mark.parametrize("value", SPECIALS, ids=repr)
def test_engine_parameters_and_threshold(value):
    for params in ({"k1": value}, {"b": value}, {"delta": value}):
        engine = vn.BM25Engine(**params)
        engine.index(CORPUS)
        hits = engine.score("alpha gamma")
        assert all(0 <= doc < len(CORPUS) and isinstance(score, float) for doc, score in hits)
        engine.get_stats()
    engine = vn.BM25Engine()
    engine.index(CORPUS)
    hits = engine.score("alpha", score_threshold=value)
    assert all(score > value for _, score in hits)


@pytest.mark.parametrize("value", SPECIALS, ids=repr)
def test_vectors_with_special_values(value):
    with np.errstate(over="ignore"):  # 1e308 becomes infinity in single precision
        v = np.array([value, 1.0, 0.0], dtype=np.float32)
    ones = np.ones(3, dtype=np.float32)
    assert isinstance(vn.cosine_similarity(v, ones), float)
    matrix = np.stack([v, ones, -v, np.zeros(3, dtype=np.float32)]).astype(np.float32)
    assert vn.cosine_similarity_batch(v, matrix).shape == (4,)
    assert vn.cosine_similarity_batch(ones, matrix).shape == (4,)


@pytest.mark.parametrize("value", SPECIALS, ids=repr)
def test_rank_fusion_with_special_values(value):
    lists = [[("a", value), ("b", 1.0)], [("b", value), ("c", 0.5)]]
    for k in (value, 60.0):
        fused = vn.reciprocal_rank_fusion(lists, k)
        assert sorted(doc for doc, _ in fused) == ["a", "b", "c"]
        fused = vn.reciprocal_rank_fusion_weighted(lists, [value, 1.0], k)
        assert sorted(doc for doc, _ in fused) == ["a", "b", "c"]


@pytest.mark.parametrize("value", SPECIALS, ids=repr)
def test_mmr_with_special_values(value):
    contents = ["a b", "b c", "c d", "a b"]
    for scores, lam in (([value, 0.5, value, 0.1], 0.7), ([0.9, 0.5, 0.3, 0.1], value)):
        chosen = vn.mmr_select_indices(scores, contents, 4, lam)
        assert len(set(chosen)) == len(chosen) and all(0 <= i < 4 for i in chosen)


@pytest.mark.parametrize("value", SPECIALS, ids=repr)
def test_graph_with_special_values(value):
    edges = [("a", "b"), ("b", "c"), ("c", "a")]
    for kwargs in ({"damping": value}, {"tolerance": value}):
        try:
            ranks = vn.pagerank(edges, **kwargs)
        except (ValueError, NotImplementedError):
            continue
        assert set(ranks) <= {"a", "b", "c"}
