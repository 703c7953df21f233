"""Tunes the fusion of the encoder with the lexical ranking on the TUNING split of the
search-quality evaluation, in process: each language's documentation-free copy is indexed once,
each query's lexical ranking and vector similarities are computed once, and the fusion weights
are tried over a grid. Function-level MRR@10 as bench/search_quality.py counts it.

  python bench/encoder_tuning.py --model DIR [--languages python,go] [--queries 200]
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
import quality_corpus  # noqa: E402
import quality_report  # noqa: E402
import search_quality  # noqa: E402
from vantrel_search import analysis, indexer, search, semantic  # noqa: E402

GRID = [(1.0, 0.0), (1.0, 0.25), (1.0, 0.5), (1.0, 0.75), (1.0, 1.0), (0.0, 1.0)]
KS = [10.0, 60.0]


def top_hits(index, ranked, limit=10):
    chosen = []
    for score, number in ranked:
        document = index.documents[number]
        if any(search._overlaps(document, index.documents[o], 0) for _s, o in chosen):
            continue
        chosen.append((score, number))
        if len(chosen) == limit:
            break
    return [(index.documents[n].path, index.documents[n].line_start,
             index.documents[n].line_end) for _s, n in chosen]


def mrr(hit_lists, queries):
    ranks = [quality_report._rank(h, q, "function") for h, q in zip(hit_lists, queries)]
    return sum(1.0 / r for r in ranks if r) / max(1, len(queries)), ranks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--languages", default=",".join(search_quality.LANGUAGES))
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--split", default="tuning")
    args = parser.parse_args()
    encoder, warning = semantic.load(args.model)
    if encoder is None:
        raise SystemExit(warning)
    import vantrel_native as native
    corpora = os.path.expanduser("~/.cache/vantrel/quality/src")
    table = {}
    for language in args.languages.split(","):
        root, manifest = search_quality.prepared_corpus(os.path.join(corpora, language),
                                                        language)
        queries = quality_corpus.sample_queries(manifest["documented"], args.queries, 17)
        queries = [q for q in queries if q["split"] == args.split]
        ends = {(p, f): l for p, f, l, _ in manifest["functions"]}
        for q in queries:
            q["end"] = ends.get((q["path"], q["line"]), q["line"])
        semantic._SHARED[:] = [(encoder, None)]
        index, _report, _seconds = indexer.index_repository(
            native, indexer.Options(path=root, no_cache=True, quiet=True), lambda m: None)
        seconds = {}
        lexical, vectors = [], []
        for q in queries:
            words = analysis.query_words(q["query"])
            terms = analysis.weighted_terms(words)
            ranked, _ = index._ranked(terms, None, search.FIELD_DEPTH, seconds)
            lexical.append((ranked, words))
        base, base_ranks = mrr([top_hits(index, r) for r, _w in lexical], queries)
        row = {"lexical": base}
        for k in KS:
            for weight_l, weight_v in GRID:
                encoder.fusion = {"lexical": weight_l, "vector": weight_v, "k": k}
                hits = [top_hits(index, semantic.fuse(native, encoder, index.vectors,
                                                      index.vector_rows,
                                                      r if weight_l else [], w))
                        for r, w in lexical]
                row[f"k{k:g} {weight_l:g}/{weight_v:g}"] = mrr(hits, queries)[0]
        table[language] = row
        print(language, len(queries), " ".join(f"{k}={v:.3f}" for k, v in row.items()),
              flush=True)
    names = list(next(iter(table.values())).keys())
    print("mean", " ".join(f"{n}={sum(t[n] for t in table.values()) / len(table):.3f}"
                           for n in names))


if __name__ == "__main__":
    main()
