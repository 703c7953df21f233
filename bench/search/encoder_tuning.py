"""Tunes the fusion of the encoder with the lexical ranking on the TUNING split of the
search-quality evaluation, in process: each language's documentation-free copy is indexed once,
each query's lexical ranking and vector similarities are computed once, and the fusion weights
are tried over a grid. Function-level MRR@10 as bench/search/search_quality.py counts it.

  python bench/search/encoder_tuning.py --model DIR [--languages python,go] [--queries 200]
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
import quality_corpus  # noqa: E402
import quality_report  # noqa: E402
import search_quality  # noqa: E402
import numpy  # noqa: E402
import encoder_model  # noqa: E402
from vantrel_search.index import indexer  # noqa: E402,E501
from vantrel_search.ranking import documents as documents_module, search  # noqa: E402,E501
from vantrel_search.ranking.question import Question  # noqa: E402

SETTINGS = [("all", 10.0, 0.0, 1.0)] + [
    (scope, k, 1.0, weight) for scope in ("all", "candidates") for k in (5.0, 20.0, 60.0)
    for weight in (0.1, 0.2, 0.35, 0.5, 1.0)]


def top_hits(index, ranked, limit=10):
    chosen = index._chosen(ranked, limit, 0)
    return [(index.documents[n].path, index.documents[n].line_start,
             index.documents[n].line_end) for _s, n in chosen]


def mrr(hit_lists, queries):
    ranks = [quality_report._rank(h, q, "function") for h, q in zip(hit_lists, queries)]
    return sum(1.0 / r for r in ranks if r) / max(1, len(queries)), ranks


def _reciprocals(ranks):
    return [1.0 / r if r else 0.0 for r in ranks]


def report_best(table, per_query):
    """The setting of the best mean MRR@10, with paired bootstrap intervals of its gain over
    the lexical ranking per language and over all queries."""
    names = [n for n in next(iter(table.values())) if n != "lexical"]
    best = max(names, key=lambda n: sum(t[n] for t in table.values()))
    print(f"best mean setting: {best}")
    pooled = []
    for language, reciprocal in per_query.items():
        differences = [a - b for a, b in zip(reciprocal[best], reciprocal["lexical"])]
        pooled += differences
        low, high = quality_report._bootstrap(differences, 17)
        lexical = table[language]["lexical"]
        print(f"  {language}: lexical {lexical:.3f} vector {table[language]['vector']:.3f} "
              f"fused {table[language][best]:.3f} ratio {table[language][best] / lexical:.3f}x"
              f" gain {sum(differences) / len(differences):+.3f} [{low:+.3f}, {high:+.3f}]")
    low, high = quality_report._bootstrap(pooled, 17)
    print(f"  all queries: gain {sum(pooled) / len(pooled):+.3f} [{low:+.3f}, {high:+.3f}]")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--languages", default=",".join(search_quality.LANGUAGES))
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--split", default="tuning")
    args = parser.parse_args()
    encoder, warning = encoder_model.load(args.model)
    if encoder is None:
        raise SystemExit(warning)
    import vantrel_native as native
    corpora = os.path.expanduser("~/.cache/vantrel/quality/src")
    table = {}
    per_query = {}
    for language in args.languages.split(","):
        root, manifest = search_quality.prepared_corpus(os.path.join(corpora, language),
                                                        language)
        queries = quality_corpus.sample_queries(manifest["documented"], args.queries, 17)
        queries = [q for q in queries if q["split"] == args.split]
        ends = {(p, f): l for p, f, l, _ in manifest["functions"]}
        for q in queries:
            q["end"] = ends.get((q["path"], q["line"]), q["line"])
        index, _report, _seconds = indexer.index_repository(
            native, indexer.Options(path=root, no_cache=True, quiet=True), lambda m: None)
        seconds = {}
        _documents, columns = documents_module.build(index.payloads, index.texts,
                                                     8 * 1024, search._chunks)
        matrix, rows = encoder_model.index_vectors(encoder, index.documents, columns)
        del columns
        position = {number: i for i, number in enumerate(rows)}
        lexical = []
        for q in queries:
            ranked, _per_field, words, _terms = index._text_ranking(
                Question(q["query"]), 10, None, seconds)
            lexical.append((ranked, encoder_model.similarities(native, encoder, matrix, words)))
        reciprocal = {}
        row = {"lexical": mrr([top_hits(index, r) for r, _f in lexical], queries)[0]}
        reciprocal["lexical"] = _reciprocals(mrr([top_hits(index, r) for r, _f in lexical],
                                                 queries)[1])
        for scope, k, weight_l, weight_v in SETTINGS:
            fusion = {"lexical": weight_l, "vector": weight_v, "k": k, "scope": scope}
            hits = []
            for ranked, found in lexical:
                if found is not None:
                    ranked = encoder_model.fuse_lists(native, numpy, fusion, rows, found,
                                                 ranked if weight_l else [])
                hits.append(top_hits(index, ranked))
            name = f"{scope[:4]} k{k:g} {weight_v:g}" if weight_l else "vector"
            row[name], ranks = mrr(hits, queries)
            reciprocal[name] = _reciprocals(ranks)
        # Not the module's rank fusion: the lexical score (relative to the query's best) plus
        # a multiple of the cosine, over the lexical candidates, to see what ranks lose.
        for weight_v in (0.1, 0.2, 0.35, 0.5):
            hits = []
            for ranked, found in lexical:
                if found is not None and ranked:
                    top = ranked[0][0] or 1.0
                    ranked = sorted(
                        ((score / top + weight_v * (float(found[position[number]])
                                                    if number in position else 0.0), number)
                         for score, number in ranked[:encoder_model.LEXICAL_DEPTH]),
                        key=lambda item: (-item[0], item[1])) + ranked[encoder_model.LEXICAL_DEPTH:]
                hits.append(top_hits(index, ranked))
            name = f"interpolated {weight_v:g}"
            row[name], ranks = mrr(hits, queries)
            reciprocal[name] = _reciprocals(ranks)
        per_query[language] = reciprocal
        table[language] = row
        print(language, len(queries), " ".join(f"{k}={v:.3f}" for k, v in row.items()),
              flush=True)
    report_best(table, per_query)
    names = list(next(iter(table.values())).keys())
    print("mean", " ".join(f"{n}={sum(t[n] for t in table.values()) / len(table):.3f}"
                           for n in names))


if __name__ == "__main__":
    main()
