"""Trains the code-search encoder (bench/search/encoder_model.py) on the pairs of
bench/search/encoder_data.py, with numpy alone. Two families:

- "dual": a bag-of-words dual encoder. One vector per word of a vocabulary shared by questions
  and code; a text is the weighted mean of its words' vectors, normalised; trained with an
  in-batch contrastive loss (each question against every code of its batch, both ways) by Adam.
- "pmi": a term-association model without gradient steps: positive PMI between the words of a
  question and the identifier parts of its code, over all pairs, factored by a truncated SVD
  into question-word vectors and code-word vectors of the same dimension.

Writes encoder.npz (vocabulary, vectors, weights) and encoder.json (packages, checksums, seed,
hyper-parameters, counts) into --out. Run through scripts/train_encoder.sh.
"""
import argparse
import json
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
import encoder_data  # noqa: E402
import encoder_model  # noqa: E402
from vantrel_search.ranking import analysis  # noqa: E402


def log(message):
    print(f"[train_encoder] {message}", file=sys.stderr, flush=True)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, help="unpacked training packages")
    parser.add_argument("--quality", required=True, help="unpacked evaluation packages")
    parser.add_argument("--lock", default=os.path.join(HERE, "encoder_corpus.lock"))
    parser.add_argument("--out", required=True)
    parser.add_argument("--family", choices=["dual", "pmi"], default="dual")
    parser.add_argument("--dimension", type=int, default=128)
    parser.add_argument("--epochs", type=int, default=8)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--rate", type=float, default=0.01)
    parser.add_argument("--temperature", type=float, default=0.05)
    parser.add_argument("--min-count", type=int, default=2)
    parser.add_argument("--separate", action="store_true",
                        help="dual: separate tables for questions and code")
    parser.add_argument("--package-batches", action="store_true",
                        help="dual: batches drawn from one package at a time (harder negatives:"
                             " the other functions of the same code base)")
    parser.add_argument("--seed", type=int, default=23)
    parser.add_argument("--pairs-cache", help="JSON file to keep the extracted pairs in")
    return parser.parse_args(argv)


def load_pairs(args):
    if args.pairs_cache and os.path.exists(args.pairs_cache):
        with open(args.pairs_cache) as handle:
            stored = json.load(handle)
        if stored.get("lock") == encoder_data.digest(args.lock):
            log(f"pairs from {args.pairs_cache}")
            return stored["pairs"], stored["counts"]
    import _vantrel_search
    held_out = None
    held_out_cache = args.pairs_cache and args.pairs_cache + ".held-out"
    if held_out_cache and os.path.exists(held_out_cache):
        with open(held_out_cache) as handle:
            stored = json.load(handle)
        if stored.get("trees") == encoder_data.held_out_trees():
            held_out = set(stored["keys"])
    if held_out is None:
        held_out = encoder_data.held_out_sentences(_vantrel_search.extract, log)
        if held_out_cache:
            with open(held_out_cache, "w") as handle:
                json.dump({"trees": encoder_data.held_out_trees(),
                           "keys": sorted(held_out)}, handle)
    evaluation = encoder_data.evaluation_sentences(args.quality)
    log(f"evaluation packages: {len(evaluation)} documentation sentences")
    pairs, counts = encoder_data.training_pairs(_vantrel_search.extract, analysis.code_text,
                                                args.source, held_out, evaluation, log)
    if args.pairs_cache:
        with open(args.pairs_cache, "w") as handle:
            json.dump({"lock": encoder_data.digest(args.lock), "pairs": pairs,
                       "counts": counts}, handle)
    return pairs, counts


def tokenize(pairs):
    questions = [analysis.query_words(sentence) for sentence, _code, _p in pairs]
    codes = [encoder_model.code_tokens(code) for _s, code, _p in pairs]
    return questions, codes


def vocabulary(questions, codes, min_count):
    frequency = {}
    for tokens in questions + codes:
        for token in set(tokens):
            frequency[token] = frequency.get(token, 0) + 1
    words = sorted(w for w, c in frequency.items() if c >= min_count)
    documents = len(questions) + len(codes)
    weights = np.array([math.log((documents + 1) / (frequency[w] + 1)) + 1.0 for w in words],
                       dtype=np.float32)
    return words, weights


def id_lists(token_lists, index):
    return [[index[t] for t in tokens if t in index] for tokens in token_lists]


class Batch:
    """Flattened ids of a batch of texts, with their offsets, for pooling."""

    def __init__(self, lists):
        self.lengths = np.array([len(ids) for ids in lists], dtype=np.int64)
        self.flat = np.fromiter((i for ids in lists for i in ids), dtype=np.int64,
                                count=int(self.lengths.sum()))
        self.rows = np.repeat(np.arange(len(lists)), self.lengths)
        self.starts = np.concatenate(([0], np.cumsum(self.lengths)[:-1]))


def pool(table, weights, batch):
    """(unit vectors, norms before normalising)."""
    pooled = np.zeros((len(batch.lengths), table.shape[1]), dtype=table.dtype)
    present = batch.lengths > 0
    if batch.flat.size:
        weighted = table[batch.flat] * weights[batch.flat][:, None]
        pooled[present] = np.add.reduceat(weighted, batch.starts[present], axis=0)
    norms = np.sqrt((pooled * pooled).sum(axis=1)) + 1e-6
    return pooled / norms[:, None], norms


def pool_backward(gradient, unit, norms, weights, batch, table_gradient):
    """Adds to table_gradient the gradient of the table for d(loss)/d(unit vectors)."""
    inner = (gradient * unit).sum(axis=1, keepdims=True)
    raw = (gradient - unit * inner) / norms[:, None]
    if batch.flat.size:
        np.add.at(table_gradient, batch.flat, raw[batch.rows] * weights[batch.flat][:, None])


def softmax(x, axis):
    x = x - x.max(axis=axis, keepdims=True)
    e = np.exp(x)
    return e / e.sum(axis=axis, keepdims=True)


def batch_order(generator, count, packages, by_package):
    """The pairs' order for one epoch: shuffled, or shuffled within each package with the
    packages in a shuffled order (so that a batch holds functions of one code base)."""
    if not by_package:
        return generator.permutation(count)
    groups = {}
    for number in generator.permutation(count):
        groups.setdefault(packages[number], []).append(number)
    names = sorted(groups)
    return np.array([n for i in generator.permutation(len(names)) for n in groups[names[i]]])


def train_dual(args, question_ids, code_ids, size, weights, packages):
    generator = np.random.default_rng(args.seed)
    dimension = args.dimension
    query_table = (generator.standard_normal((size, dimension)) * 0.1).astype(np.float32)
    code_table = query_table.copy() if args.separate else query_table
    tables = [query_table] + ([code_table] if args.separate else [])
    moments = [(np.zeros_like(t), np.zeros_like(t)) for t in tables]
    beta1, beta2, epsilon = 0.9, 0.999, 1e-8
    step = 0
    count = len(question_ids)
    for epoch in range(args.epochs):
        order = batch_order(generator, count, packages, args.package_batches)
        total, batches = 0.0, 0
        started = time.perf_counter()
        for at in range(0, count - args.batch + 1, args.batch):
            chosen = order[at:at + args.batch]
            qb = Batch([question_ids[i] for i in chosen])
            cb = Batch([code_ids[i] for i in chosen])
            q, qn = pool(query_table, weights, qb)
            c, cn = pool(code_table, weights, cb)
            scores = q @ c.T / args.temperature
            rows = softmax(scores, 1)
            columns = softmax(scores, 0)
            b = len(chosen)
            diagonal = np.arange(b)
            loss = -(np.log(rows[diagonal, diagonal] + 1e-9).mean()
                     + np.log(columns[diagonal, diagonal] + 1e-9).mean()) / 2
            gradient = (rows + columns) / (2 * b)
            gradient[diagonal, diagonal] -= 1.0 / b
            gradient /= args.temperature
            grads = [np.zeros_like(t) for t in tables]
            pool_backward(gradient @ c, q, qn, weights, qb, grads[0])
            pool_backward(gradient.T @ q, c, cn, weights, cb, grads[-1])
            step += 1
            for table, g, (m, v) in zip(tables, grads, moments):
                m *= beta1
                m += (1 - beta1) * g
                v *= beta2
                v += (1 - beta2) * g * g
                m_hat = m / (1 - beta1 ** step)
                v_hat = v / (1 - beta2 ** step)
                table -= args.rate * m_hat / (np.sqrt(v_hat) + epsilon)
            total += loss
            batches += 1
        log(f"epoch {epoch + 1}: loss {total / max(1, batches):.4f} "
            f"({time.perf_counter() - started:.1f} s)")
    return query_table, code_table


def train_pmi(args, question_ids, code_ids, size, weights):
    """Positive PMI between question words and code words, factored by a truncated SVD."""
    pairs = len(question_ids)
    question_df = np.zeros(size)
    code_df = np.zeros(size)
    joint = {}
    for q_ids, c_ids in zip(question_ids, code_ids):
        q_set, c_set = sorted(set(q_ids)), sorted(set(c_ids))
        question_df[q_set] += 1
        code_df[c_set] += 1
        for a in q_set:
            for b in c_set:
                joint[(a, b)] = joint.get((a, b), 0) + 1
    rows = [i for i in range(size) if question_df[i] >= args.min_count]
    columns = [i for i in range(size) if code_df[i] >= args.min_count]
    row_at = {w: n for n, w in enumerate(rows)}
    column_at = {w: n for n, w in enumerate(columns)}
    matrix = np.zeros((len(rows), len(columns)), dtype=np.float32)
    for (a, b), together in joint.items():
        if a in row_at and b in column_at and together >= 2:
            value = math.log(together * pairs / (question_df[a] * code_df[b]))
            if value > 0:
                matrix[row_at[a], column_at[b]] = value
    log(f"pmi matrix {matrix.shape}, {int((matrix > 0).sum())} positive")
    generator = np.random.default_rng(args.seed)
    rank = args.dimension
    # Randomised SVD: a range finder with two power iterations.
    sketch = matrix @ generator.standard_normal((matrix.shape[1], rank + 16)).astype(np.float32)
    for _ in range(2):
        sketch, _r = np.linalg.qr(sketch)
        sketch = matrix @ (matrix.T @ sketch)
    basis, _r = np.linalg.qr(sketch)
    small = basis.T @ matrix
    u_small, singular, vt = np.linalg.svd(small, full_matrices=False)
    u = (basis @ u_small)[:, :rank]
    singular = singular[:rank]
    vt = vt[:rank]
    scale = np.sqrt(singular)
    query_table = np.zeros((size, rank), dtype=np.float32)
    code_table = np.zeros((size, rank), dtype=np.float32)
    query_table[rows] = u * scale
    code_table[columns] = vt.T * scale
    return query_table, code_table


def retrieval_check(query_table, code_table, weights, question_ids, code_ids, count=1000):
    """MRR@10 of finding each of `count` held-back pairs' code among theirs by its question."""
    q, _ = pool(query_table, weights, Batch(question_ids[:count]))
    c, _ = pool(code_table, weights, Batch(code_ids[:count]))
    scores = q @ c.T
    ranks = (scores > np.diag(scores)[:, None]).sum(axis=1) + 1
    return float(np.where(ranks <= 10, 1.0 / ranks, 0.0).mean())


def read_lock(path):
    packages = []
    with open(path) as handle:
        for line in handle:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                packages.append({"language": fields[0], "registry": fields[1],
                                 "name": fields[2], "version": fields[3], "sha256": fields[4]})
    return packages


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    started = time.perf_counter()
    pairs, counts = load_pairs(args)
    generator = np.random.default_rng(args.seed)
    order = generator.permutation(len(pairs))
    pairs = [pairs[i] for i in order]
    questions, codes = tokenize(pairs)
    held_back = min(1000, len(pairs) // 10)
    words, weights = vocabulary(questions[held_back:], codes[held_back:], args.min_count)
    index = {w: n for n, w in enumerate(words)}
    question_ids, code_ids = id_lists(questions, index), id_lists(codes, index)
    log(f"{len(pairs)} pairs ({held_back} held back), vocabulary {len(words)}")
    train = (question_ids[held_back:], code_ids[held_back:])
    if args.family == "dual":
        query_table, code_table = train_dual(args, *train, len(words), weights,
                                             [p for _s, _c, p in pairs[held_back:]])
    else:
        query_table, code_table = train_pmi(args, *train, len(words), weights)
    check = retrieval_check(query_table, code_table, weights, question_ids[:held_back],
                            code_ids[:held_back])
    log(f"held-back pairs: MRR@10 {check:.3f} among {held_back}")
    os.makedirs(args.out, exist_ok=True)
    arrays = {"words": np.array(words), "weights": weights,
              "query_vectors": query_table.astype(np.float16)}
    if code_table is not query_table:
        arrays["code_vectors"] = code_table.astype(np.float16)
    np.savez_compressed(os.path.join(args.out, encoder_model.MODEL_FILE), **arrays)
    hyper = {k: v for k, v in vars(args).items()
             if k not in ("source", "quality", "out", "lock", "pairs_cache")}
    manifest = {"packages": read_lock(args.lock), "seed": args.seed,
                "hyper_parameters": hyper, "pairs": counts,
                "vocabulary": len(words), "held_back_mrr10": round(check, 4),
                "training_seconds": round(time.perf_counter() - started, 1),
                "fusion": {"lexical": 1.0, "vector": 1.0, "k": 60.0}}
    with open(os.path.join(args.out, encoder_model.MANIFEST_FILE), "w") as handle:
        json.dump(manifest, handle, indent=1)
    log(f"wrote {args.out} in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
