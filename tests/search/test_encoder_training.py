"""The encoder experiment's training side (bench/search/encoder_data.py, bench/search/train_encoder.py): pairs
carry no documentation in their code, leaked sentences are dropped and counted, and the
hand-written gradient of the pooled contrastive loss is the loss's gradient. A wrong drop would
train on the evaluation's answers; a wrong gradient trains a model that only looks trained."""
import os
import sys

import pytest

np = pytest.importorskip("numpy")
BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "search")
sys.path.insert(0, os.path.abspath(BENCH))
encoder_data = pytest.importorskip("encoder_data")
train_encoder = pytest.importorskip("train_encoder")
_vantrel_search = pytest.importorskip("_vantrel_search")
from vantrel_search.ranking import analysis  # noqa: E402

PACKAGE = {
    "pkg/tools.py": '''def parse_header(line):
    """Split a header line into its name and value parts.

    Details that are not part of the sentence.
    """
    name, _, value = line.partition(":")
    return name, value


def leaked(x):
    """Return the sum of the two given numbers quickly."""
    return x


def copied(x):
    """Return the sum of the two given numbers quickly."""
    return x
''',
    "pkg/util.go": '''package pkg

// JoinPaths joins the given path elements with slashes.
func JoinPaths(parts ...string) string {
	return ""
}
''',
    "pkg/index.ts": '''/**
 * Merges two option objects into a new one.
 */
export function mergeOptions(a: object, b: object): object {
  return { ...a, ...b };
}
''',
    "tests/test_tools.py": '''def test_parse():
    """Check that parsing a header keeps its value."""
''',
}


@pytest.fixture
def source(tmp_path):
    for language, names in (("python", ["pkg/tools.py", "tests/test_tools.py"]),
                            ("go", ["pkg/util.go"]), ("typescript", ["pkg/index.ts"])):
        for name in names:
            path = tmp_path / language / "one-1.0" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(PACKAGE[name])
    return tmp_path


def test_pairs_keep_code_without_docs_and_drop_leaks(source):
    held_out = {encoder_data.sentence_key("Return the sum of the two given numbers quickly.")}
    evaluation = {encoder_data.sentence_key("JoinPaths joins the given path elements with "
                                            "slashes")}
    pairs, counts = encoder_data.training_pairs(_vantrel_search.extract, analysis.code_text,
                                                str(source), held_out, evaluation,
                                                lambda message: None)
    by_sentence = {sentence: code for sentence, code, _package in pairs}
    assert set(by_sentence) == {"Split a header line into its name and value parts.",
                                "Merges two option objects into a new one."}
    code = by_sentence["Split a header line into its name and value parts."]
    assert "partition" in code and "Details" not in code and "Split" not in code
    assert "Merges" not in by_sentence["Merges two option objects into a new one."]
    assert counts["held_out_sentence"] == 2          # leaked and its copy
    assert counts["evaluation_sentence"] == 1
    assert counts["kept"] == 2 and counts["extracted"] == 5   # tests are not read


@pytest.mark.parametrize("body, kept, gone", [
    ('def f():\n    """Doc."""\n    return 1', "return 1", "Doc"),
    ("def f():\n    '''Doc\n    more.'''\n    x = '''not a doc'''", "not a doc", "more"),
    ('def f():\n    return """text"""', '"""text"""', None),
])
def test_without_docstring(body, kept, gone):
    stripped = encoder_data.without_docstring(body)
    assert kept in stripped
    assert gone is None or gone not in stripped


def test_pooled_contrastive_gradient_matches_finite_differences():
    generator = np.random.default_rng(3)
    table = generator.standard_normal((12, 4)).astype(np.float64)
    weights = generator.uniform(0.5, 2.0, 12)
    questions = train_encoder.Batch([[0, 1], [2, 3, 3], [4]])
    codes = train_encoder.Batch([[5, 6, 0], [7], [8, 9, 10, 11]])

    def loss(values):
        q, _ = train_encoder.pool(values, weights, questions)
        c, _ = train_encoder.pool(values, weights, codes)
        scores = q @ c.T / 0.5
        rows, columns = train_encoder.softmax(scores, 1), train_encoder.softmax(scores, 0)
        diagonal = np.arange(3)
        return -(np.log(rows[diagonal, diagonal]).mean()
                 + np.log(columns[diagonal, diagonal]).mean()) / 2

    q, qn = train_encoder.pool(table, weights, questions)
    c, cn = train_encoder.pool(table, weights, codes)
    scores = q @ c.T / 0.5
    gradient = (train_encoder.softmax(scores, 1) + train_encoder.softmax(scores, 0)) / 6
    gradient[np.arange(3), np.arange(3)] -= 1.0 / 3
    gradient /= 0.5
    analytic = np.zeros_like(table)
    train_encoder.pool_backward(gradient @ c, q, qn, weights, questions, analytic)
    train_encoder.pool_backward(gradient.T @ q, c, cn, weights, codes, analytic)
    numeric = np.zeros_like(table)
    for index in np.ndindex(*table.shape):
        step = np.zeros_like(table)
        step[index] = 1e-6
        numeric[index] = (loss(table + step) - loss(table - step)) / 2e-6
    assert np.allclose(analytic, numeric, atol=1e-5)
