# Retrieval utilities against the pure-Python versions a caller would otherwise write:
# jaccard_similarity_batch, mmr_select_indices and extract_code_by_line_range (time, and peak
# memory measured in a fresh subprocess per side).
# Run: python bench/module/bench_utils.py [--quick] [case filter...]
from __future__ import annotations

import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vantrel_native  # noqa: E402
from harness import Bench  # noqa: E402

GOAL = 3.0
MB = 1 << 20
MEMORY_GOAL_MB = 5.0


# ---- Pure-Python peers ----------------------------------------------------------------------
# Written as a caller would: str.split() for words (the texts here hold only ASCII spaces, where
# it agrees with the module's separators), built-in sets for the similarity.

def py_jaccard_batch(query, texts):
    q = set(query.split())
    out = []
    for text in texts:
        t = set(text.split())
        if not q and not t:
            out.append(1.0)
        else:
            out.append(len(q & t) / len(q | t))
    return out


def py_mmr(scores, contents, target_count, lambda_param=0.7):
    """MMR as usually written: every candidate rescans the whole selection at every step."""
    n = len(scores)
    if target_count == 0 or n == 0:
        return []
    lam = min(max(lambda_param, 0.0), 1.0)
    sets = [set(c.split()) for c in contents]

    def sim(a, b):
        common = len(sets[a] & sets[b])
        union = len(sets[a]) + len(sets[b]) - common
        return common / union if union > 0 else 0.0

    selected = [0]
    chosen = {0}
    while len(selected) < min(n, target_count):
        best, pick = float("-inf"), None
        for k in range(n):
            if k in chosen:
                continue
            max_sim = 0.0
            for s in selected:
                v = sim(k, s)
                if v > max_sim:
                    max_sim = v
                if v >= 1.0:
                    break
            mmr = (1.0 - max_sim) * (1.0 - lam) + scores[k] * lam
            if mmr > best:
                best, pick = mmr, k
        if pick is None:
            break
        selected.append(pick)
        chosen.add(pick)
    return selected


def py_mmr_incremental(scores, contents, target_count, lambda_param=0.7):
    """A careful Python version: each candidate's largest similarity is kept between steps."""
    n = len(scores)
    if target_count == 0 or n == 0:
        return []
    lam = min(max(lambda_param, 0.0), 1.0)
    sets = [set(c.split()) for c in contents]
    max_sim = [0.0] * n
    selected = [0]
    chosen = {0}
    newest = 0
    while len(selected) < min(n, target_count):
        best, pick = float("-inf"), None
        s_new = sets[newest]
        for k in range(n):
            if k in chosen:
                continue
            common = len(sets[k] & s_new)
            union = len(sets[k]) + len(s_new) - common
            v = common / union if union > 0 else 0.0
            if v > max_sim[k]:
                max_sim[k] = v
            mmr = (1.0 - max_sim[k]) * (1.0 - lam) + scores[k] * lam
            if mmr > best:
                best, pick = mmr, k
        if pick is None:
            break
        selected.append(pick)
        chosen.add(pick)
        newest = pick
    return selected


def py_extract(repo_path, filename, line_start, line_end, max_code_chars=None):
    """Line-range extraction without the size limit: stream the file, decode (and so validate)
    every line, keep the range."""
    root = os.path.realpath(repo_path)
    path = os.path.realpath(os.path.join(root, filename))
    if os.path.commonpath([root, path]) != root:
        raise ValueError("file escapes repo root")
    code = []
    count = 0
    last = line_start - 1
    with open(path, "rb") as f:
        for count, line in enumerate(f, 1):
            text = line.decode("utf-8")
            if line_start <= count <= line_end:
                code.append(text)
                last = count
    return {"code": "".join(code), "extracted_line_start": line_start,
            "extracted_line_end": last, "file_line_count": count,
            "truncated": max(count, 1) < line_end}


# ---- Inputs -----------------------------------------------------------------------------------

def make_texts(rng, count, words, vocabulary):
    return [" ".join(rng.choice(vocabulary) for _ in range(words)) for _ in range(count)]


def write_big_file(path, size):
    """About `size` bytes of code-like lines, with some non-ASCII text."""
    block = "".join(
        f"    result_{i} = compute(value_{i}, limit={i % 97})  # étape {i} → ok\n"
        for i in range(1000))
    data = block.encode()
    with open(path, "wb") as f:
        written = 0
        while written < size:
            f.write(data)
            written += len(data)
    return path


PEAK_SCRIPT = r"""
import resource, sys
sys.path.insert(0, sys.argv[1])
import vantrel_native
from bench_utils import py_extract
fn = vantrel_native.extract_code_by_line_range if sys.argv[2] == "module" else py_extract
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = fn(sys.argv[3], sys.argv[4], 400000, 400050)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) / 1024.0, len(result["code"]), result["file_line_count"])
"""


def peak_growth_mb(side, repo, name):
    """Growth of the peak resident set over the interpreter's baseline during one call, in MB,
    in a fresh interpreter so earlier cases leave nothing behind."""
    out = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, os.path.dirname(os.path.abspath(__file__)), side,
         repo, name], check=True, capture_output=True, text=True).stdout.split()
    return float(out[0])


def main() -> None:
    bench = Bench.from_argv("vantrel_native retrieval utilities", name_width=46)
    rng = random.Random(42)
    vocabulary = [f"tok{i}" for i in range(2000)]

    bench.section(f"jaccard_similarity_batch vs Python sets (goal: >= {GOAL:g}x)")
    texts = make_texts(rng, 10_000, 50, vocabulary)
    query = texts[123]
    bench.compare("1 query x 10,000 texts of 50 words", vantrel_native.jaccard_similarity_batch,
                  py_jaccard_batch, args=(query, texts), goal=GOAL)
    bench.compare("1 query x 100 texts of 50 words", vantrel_native.jaccard_similarity_batch,
                  py_jaccard_batch, args=(query, texts[:100]), goal=GOAL)

    bench.section(f"mmr_select_indices vs Python (goal: >= {GOAL:g}x)")
    # 1000 items from a small vocabulary, so that items overlap and the choice is not trivial.
    contents = make_texts(rng, 1000, 30, vocabulary[:300])
    scores = [rng.random() for _ in contents]
    # The module computes in single precision and the peers in double, so a near-tie may be
    # decided differently; the selections are compared outside the timing instead.
    got = vantrel_native.mmr_select_indices(scores, contents, 50)
    same = got == py_mmr(scores, contents, 50) == py_mmr_incremental(scores, contents, 50)
    print(f"   (selections of module and peers agree: {same})")
    bench.compare("1,000 items, target 50, rescanning peer", vantrel_native.mmr_select_indices,
                  py_mmr, args=(scores, contents, 50), check=False, goal=GOAL)
    bench.compare("1,000 items, target 50, incremental peer", vantrel_native.mmr_select_indices,
                  py_mmr_incremental, args=(scores, contents, 50), check=False, goal=GOAL)

    bench.section(f"extract_code_by_line_range vs Python line loop (goal: >= {GOAL:g}x)")
    with tempfile.TemporaryDirectory() as repo:
        name = "big.py"
        write_big_file(os.path.join(repo, name), 50 * MB)
        bench.compare("50 MB file, 51 lines from the middle",
                      vantrel_native.extract_code_by_line_range, py_extract,
                      args=(repo, name, 400000, 400050), goal=GOAL)
        bench.compare("small file, 51 lines", vantrel_native.extract_code_by_line_range,
                      py_extract, args=(os.path.dirname(os.path.abspath(__file__)),
                                        "harness.py", 10, 60), goal=GOAL)
        if bench.wants("peak memory"):
            module_mb = peak_growth_mb("module", repo, name)
            peer_mb = peak_growth_mb("peer", repo, name)
            verdict = "met" if module_mb < MEMORY_GOAL_MB else "missed"
            print(f"   peak memory above the interpreter's baseline, 50 MB file: module "
                  f"{module_mb:.1f} MB, Python line loop {peer_mb:.1f} MB "
                  f"(goal: < {MEMORY_GOAL_MB:g} MB, {verdict})")

    bench.finish()


if __name__ == "__main__":
    main()
