"""How the answers would move if one field weighed more or less: the command's first candidates
for sampled questions of a set of packages, re-ranked offline with a field's weighted score
multiplied, function-level MRR@10 against the command as it is.

Usage: python bench/search/field_weights.py --corpora DIR [--languages L,...] [--queries N]
                                      [--split all|tuning|heldout] [--depth 50]
                                      [--command "ENV=... python -m vantrel_search"]
                                      [--multiply FIELD=X[,FIELD=Y...] ...]

DIR holds one folder of unpacked packages per language, as scripts/fetch_quality_corpora.sh
leaves them: the evaluation's (bench/search/quality_corpora.lock; use --split tuning there, never the
held-out half) or the encoder experiment's training packages (VANTREL_CORPUS_LOCK=
bench/search/encoder_corpus.lock VANTREL_CORPUS_CACHE=encoder), whose questions nothing is tuned on
otherwise. Documentation is removed and questions drawn as bench/search/search_quality.py does.

A re-ranking only reorders the first --depth hits, and a hit's printed score is its fields'
weighted scores times its prior (the --json "why"), so a multiplier m of field f scores it
prior x (sum of fields + (m - 1) x field f). Scripts and interpreters: run under CPython (the
command runs as --command says, by default this checkout under .venv/pypy).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import quality_corpus  # noqa: E402
import search_quality  # noqa: E402

BATCH = 150
DEFAULT_MULTIPLIERS = ["file=2", "file=3", "path=2", "body=1.4", "signature=1.4", "name=0.7"]


def candidates(command, root, queries, depth):
    """Per query: [(weighted field scores, prior, finds the answer)] of its first hits."""
    environment, argv = command
    rows = []
    with tempfile.TemporaryDirectory(prefix="vantrel-weights-") as cache:
        for start in range(0, len(queries), BATCH):
            batch = queries[start:start + BATCH]
            words = argv + ["--json", "-n", str(depth), "-q", "--cache-dir", cache, "--",
                            root] + [query["query"] for query in batch]
            done = subprocess.run(words, env=dict(os.environ, **environment), cwd=cache,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if done.returncode not in (0, 1):
                raise SystemExit(f"the command failed: {done.stderr.strip()[-2000:]}")
            for query, result in zip(batch, json.loads(done.stdout)["results"]):
                rows.append([(hit["why"]["fields"], hit["why"]["prior"],
                              hit["path"] == query["path"]
                              and hit["line_start"] <= query["line"] <= hit["line_end"])
                             for hit in result["hits"]])
    return rows


def mrr(rows, multipliers):
    total = 0.0
    for hits in rows:
        scored = []
        for position, (fields, prior, found) in enumerate(hits):
            score = sum(value * multipliers.get(field, 1.0) for field, value in fields.items())
            scored.append((-score * prior, position, found))
        scored.sort()
        for rank, (_score, _position, found) in enumerate(scored[:search_quality.LIMIT], 1):
            if found:
                total += 1.0 / rank
                break
    return total / len(rows) if rows else 0.0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", required=True)
    parser.add_argument("--languages", default=",".join(search_quality.LANGUAGES))
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=search_quality.SEED)
    parser.add_argument("--split", choices=["all", "tuning"], default="all")
    parser.add_argument("--depth", type=int, default=50)
    parser.add_argument("--command", default=os.environ.get("VANTREL_SEARCH_COMMAND"))
    parser.add_argument("--multiply", action="append",
                        help="FIELD=X[,FIELD=Y] (repeatable; default: a few single fields)")
    args = parser.parse_args(argv)
    command = search_quality.command_words(args.command or (
        f"PYTHONPATH={os.path.join(search_quality.ROOT, 'python')} "
        f"{os.path.join(search_quality.ROOT, '.venv', 'pypy', 'bin', 'python')} -m vantrel_search"))
    settings = []
    for text in args.multiply or DEFAULT_MULTIPLIERS:
        settings.append((text, {field: float(value) for field, value in
                                (part.split("=", 1) for part in text.split(","))}))
    languages = [language for language in args.languages.split(",")
                 if os.path.isdir(os.path.join(args.corpora, language))]
    table = {}
    for language in languages:
        root, manifest = search_quality.prepared_corpus(
            os.path.join(args.corpora, language), language)
        queries = quality_corpus.sample_queries(manifest["documented"], args.queries, args.seed)
        if args.split != "all":
            queries = [query for query in queries if query["split"] == args.split]
        rows = candidates(command, root, queries, args.depth)
        base = mrr(rows, {})
        table[language] = (len(rows), base, [mrr(rows, multipliers) / base if base else 1.0
                                             for _text, multipliers in settings])
        print(f"{language}: {len(rows)} questions", file=sys.stderr)
    print("| multiplier | " + " | ".join(f"{language} ({table[language][0]} q, "
                                         f"MRR {table[language][1]:.3f})"
                                         for language in languages) + " |")
    print("|---|" + "---|" * len(languages))
    for index, (text, _multipliers) in enumerate(settings):
        print(f"| {text} | " + " | ".join(f"{table[language][2][index]:.3f}x"
                                          for language in languages) + " |")


if __name__ == "__main__":
    main()
