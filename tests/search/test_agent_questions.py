"""The agents' questions harness scores as the benchmark does: NDCG@10 over relevant and
secondary targets found by a suffix match at '/' (with line overlap for a span), each distinct
rank counted once, hits' paths read from the repository's top; Recall@10, MRR@10 and distinct
files beside it. A wrong rule here would move every figure of the evaluation silently."""
import math
import os
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "search")
sys.path.insert(0, os.path.abspath(BENCH))
harness = pytest.importorskip("agent_questions")


def dcg(*ranks):
    return sum(1 / math.log2(r + 1) for r in ranks)


@pytest.mark.parametrize("first, second, expected", [
    ("core.py", "src/click/core.py", True),
    ("src/click/core.py", "core.py", True),
    ("src/click/core.py", "src/click/core.py", True),
    ("score.py", "src/click/core.py", False),        # a suffix, but not at a '/'
    ("click/core.py", "src/click/core.py", True),
    ("other/core.py", "src/click/core.py", False),
])
def test_paths_match_by_suffix_at_a_slash(first, second, expected):
    assert harness.paths_match(first, second) is expected


@pytest.mark.parametrize("hits, question, expected", [
    # the only target first: perfect
    ([("a.py", 1, 5)], {"relevant": ["a.py"]}, 1.0),
    # found at rank 3 of 10
    ([("x.py", 1, 2), ("y.py", 1, 2), ("a.py", 1, 2)], {"relevant": ["a.py"]}, dcg(3)),
    # secondary targets count with gain 1 too
    ([("b.py", 1, 2), ("a.py", 1, 2)], {"relevant": ["a.py"], "secondary": ["b.py"]}, 1.0),
    # two targets found by the same hit count that rank once
    ([("pkg/a.py", 1, 9), ("z.py", 1, 2)], {"relevant": ["a.py", "pkg/a.py"]},
     dcg(1) / dcg(1, 2)),
    # a span needs overlapping lines: the first hit of the file does not find it
    ([("a.py", 1, 9), ("a.py", 40, 60)],
     {"relevant": [{"path": "a.py", "start_line": 50, "end_line": 70}]}, dcg(2)),
    ([("a.py", 1, 9)], {"relevant": [{"path": "a.py", "start_line": 9, "end_line": 20}]}, 1.0),
    ([("a.py", 1, 8)], {"relevant": [{"path": "a.py", "start_line": 9, "end_line": 20}]}, 0.0),
    # an 11th hit is not read
    ([("x.py", n, n) for n in range(10)] + [("a.py", 1, 1)], {"relevant": ["a.py"]}, 0.0),
    # the ideal stops at 10 targets
    ([(f"f{n}.py", 1, 1) for n in range(10)], {"relevant": [f"f{n}.py" for n in range(12)]},
     1.0),
])
def test_ndcg_at_10(hits, question, expected):
    assert harness.score(hits, question)["ndcg"] == pytest.approx(expected)


def test_recall_mrr_and_distinct_files():
    hits = [("x.py", 1, 2), ("a.py", 1, 2), ("a.py", 5, 6), ("y.py", 1, 2)]
    question = {"relevant": [{"path": "a.py", "start_line": 100, "end_line": 120}],
                "secondary": ["b.py", "a.py"]}
    found = harness.score(hits, question)
    # target files a.py and b.py: a.py is among the hits' files whatever its span
    assert found["recall"] == 0.5
    assert found["mrr"] == 0.5
    assert found["distinct"] == 3
    assert found["ranks"] == [None, None, 2]


@pytest.mark.parametrize("root, expected", [
    ("src/flask", "src/flask/sansio/blueprints.py"),
    ("src/flask/", "src/flask/sansio/blueprints.py"),
    (".", "sansio/blueprints.py"),
    ("", "sansio/blueprints.py"),
])
def test_hit_paths_are_read_from_the_repository_top(root, expected):
    spans = harness.as_spans([{"path": "sansio/blueprints.py", "line_start": 3,
                               "line_end": 9}], root)
    assert spans == [(expected, 3, 9)]


def test_a_bare_file_name_does_not_stand_for_a_file_of_the_same_name_elsewhere():
    """`blueprints.py` under src/flask is not src/flask/sansio/blueprints.py."""
    question = {"relevant": ["src/flask/sansio/blueprints.py", "src/flask/blueprints.py"]}
    hits = harness.as_spans([{"path": "blueprints.py", "line_start": 1, "line_end": 2},
                             {"path": "sansio/blueprints.py", "line_start": 1, "line_end": 2}],
                            "src/flask")
    assert harness.score(hits, question)["ndcg"] == pytest.approx(1.0)
    assert harness.score(hits[:1], question)["ranks"] == [None, 1]


def test_a_group_without_every_answer_of_a_system_has_no_figure():
    rows = [{"g": 1, "scores": {"a": {"ndcg": 1.0}, "b": {"ndcg": 0.5}}},
            {"g": 1, "scores": {"a": {"ndcg": 0.0}}}]
    found = harness.aggregate(rows, ["a", "b"], lambda r: r["g"])[1]
    assert found["a"] == 0.5 and math.isnan(found["b"])


@pytest.mark.parametrize("query, targets, expected", [
    ("event hooks system", ["src/requests/hooks.py"], True),          # plural dropped
    ("help text formatting", ["src/click/formatting.py"], True),
    ("positional argument validators", ["args.go"], False),           # 'args' is not 'argument'
    ("session cookie handling", ["src/flask/sessions.py"], True),
    ("dynamic arg store", ["include/fmt/args.h"], True),
    ("JSON encoder", ["lib/jsonEncoder.ts"], True),                    # camelCase split
    ("how routes work", [{"path": "lib/router/route.js", "start_line": 1, "end_line": 9}],
     True),
])
def test_questions_sharing_a_word_with_an_answer_file_name(query, targets, expected):
    assert harness.names_a_target({"query": query, "relevant": targets}) is expected


@pytest.mark.parametrize("hits, long_hit, declaration_first", [
    ([("include/a.h", 10, 12), ("src/a.c", 1, 40)], False, True),
    ([("include/a.h", 10, 14), ("src/a.c", 1, 40)], False, False),    # five lines
    ([("src/a.c", 1, 2)], False, False),                               # not a header
    ([("include/b.h", 1, 2)], False, False),                           # the answer itself
    ([("src/a.c", 1, 501)], True, False),
    ([("src/a.c", 1, 500)], False, False),
])
def test_the_misses_shapes(hits, long_hit, declaration_first):
    found = harness.score(hits, {"relevant": ["include/b.h"]})
    assert (found["long_hit"], found["declaration_first"]) == (long_hit, declaration_first)
