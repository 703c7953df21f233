# Vector similarity and rank fusion against their NumPy and plain-Python peers, in one process:
# cosine_similarity_batch on large float32 matrices (and against a plain single pass over the
# same matrix, the memory-bandwidth bound), cosine_similarity on one pair, and reciprocal rank
# fusion of five lists of 1,000 items.
# Run: python bench/module/bench_vectors.py [--quick] [case filter...]
from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import vantrel_native  # noqa: E402
from harness import Bench  # noqa: E402

BATCH_GOAL = 1.0            # at least as fast as NumPy's expression
BANDWIDTH_GOAL = 0.67       # within 1.5x of one plain pass over the matrix
FUSION_GOAL_PYPY = 1.0
FUSION_GOAL_CPYTHON = 3.0


def numpy_batch(query, documents):
    return documents @ query / (np.linalg.norm(documents, axis=1) * np.linalg.norm(query))


def numpy_pair(a, b):
    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)))


def python_fusion(ranked_lists, k=60.0):
    scores = {}
    for ranked in ranked_lists:
        for rank, (doc_id, _score) in enumerate(ranked):
            scores[doc_id] = scores.get(doc_id, 0.0) + 1.0 / (rank + k + 1.0)
    return sorted(scores.items(), key=lambda item: item[1], reverse=True)


def close_scores(module_result, peer_result):
    return np.allclose(np.asarray(module_result, dtype=np.float64),
                       np.asarray(peer_result, dtype=np.float64), rtol=1e-4, atol=1e-6)


def same_fusion(module_result, peer_result):
    a, b = dict(module_result), dict(peer_result)
    return a.keys() == b.keys() and all(abs(a[d] - b[d]) <= 1e-6 * abs(b[d]) for d in a)


def blas_description() -> str:
    """Which BLAS kernel NumPy runs, when threadpoolctl is there to tell."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "BLAS: threadpoolctl not installed"
    parts = [f"{i.get('internal_api')} {i.get('version')} {i.get('architecture')} "
             f"threads={i.get('num_threads')}" for i in threadpool_info()
             if i.get("user_api") == "blas"]
    return "BLAS: " + ("; ".join(parts) or "none found")


def main() -> None:
    bench = Bench.from_argv("vectors")
    print(f"   NumPy {np.__version__}; {blas_description()}; "
                f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}")
    rng = np.random.default_rng(2026)
    shapes = [(10_000, 384), (2_000, 1536)] if bench.settings.quick else \
        [(100_000, 384), (20_000, 1536)]

    bench.section(f"cosine_similarity_batch vs NumPy expression (goal >= {BATCH_GOAL:g}x), "
                  f"vs one pass (goal >= {BANDWIDTH_GOAL:.2f}x)")
    throughput = []
    for rows, cols in shapes:
        documents = rng.standard_normal((rows, cols), dtype=np.float32)
        query = rng.standard_normal(cols, dtype=np.float32)
        ones = np.ones(cols, dtype=np.float32)
        label = f"{rows:,} x {cols:,}"
        row = bench.compare(f"{label} vs numpy", vantrel_native.cosine_similarity_batch,
                            numpy_batch, args=(query, documents), check=close_scores,
                            goal=BATCH_GOAL)
        # The bandwidth bound: a matrix-vector product (BLAS, all threads) is one pass over the
        # matrix with almost no arithmetic per byte; np.sum is the single-threaded pass.
        gemv = bench.compare(f"{label} vs one pass (documents @ ones)",
                             vantrel_native.cosine_similarity_batch, lambda q, d: d @ ones,
                             args=(query, documents), check=False, goal=BANDWIDTH_GOAL)
        bench.compare(f"{label} vs one pass (documents.sum())",
                      vantrel_native.cosine_similarity_batch, lambda q, d: d.sum(),
                      args=(query, documents), check=False, goal=BANDWIDTH_GOAL)
        fortran = np.asfortranarray(documents)
        bench.compare(f"{label} Fortran order vs numpy", vantrel_native.cosine_similarity_batch,
                      numpy_batch, args=(query, fortran), check=close_scores, goal=BATCH_GOAL)
        del fortran
        if row is not None and gemv is not None:
            throughput.append((label, documents.nbytes, row.module.median_ns,
                               gemv.peer.median_ns))
        del documents

    bench.section("cosine_similarity, 384 elements vs NumPy dot / (norm * norm)")
    a = rng.standard_normal(384, dtype=np.float32)
    b = rng.standard_normal(384, dtype=np.float32)
    bench.compare("two 384-element vectors", vantrel_native.cosine_similarity, numpy_pair,
                  args=(a, b), check=close_scores)

    goal = FUSION_GOAL_PYPY if hasattr(sys, "pypy_version_info") else FUSION_GOAL_CPYTHON
    bench.section(f"reciprocal_rank_fusion, 5 lists x 1,000 vs plain Python (goal >= {goal:g}x)")
    ids = [f"src/pkg/module_{i}.py::symbol_{i}" for i in range(3000)]
    lists = [[(ids[int(j)], float(1.0 / (r + 1))) for r, j in
              enumerate(rng.choice(len(ids), 1000, replace=False))] for _ in range(5)]
    bench.compare("5 x 1,000", vantrel_native.reciprocal_rank_fusion, python_fusion,
                  args=(lists,), check=same_fusion, goal=goal)
    bench.compare("5 x 1,000 weighted", vantrel_native.reciprocal_rank_fusion_weighted,
                  lambda lst, w: python_fusion(lst), args=(lists, [1.0] * 5), check=same_fusion,
                  goal=goal)
    bench.finish()

    for label, nbytes, module_ns, pass_ns in throughput:
        print(f"{label}: module {nbytes / module_ns:.2f} GB/s, one pass {nbytes / pass_ns:.2f} "
              f"GB/s, module / bound = {pass_ns / module_ns:.2f}")


if __name__ == "__main__":
    main()
