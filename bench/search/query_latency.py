"""Per-query wall time of two builds of vantrel-search on the quality corpora, and whether they
answer alike.

Usage: python bench/search/query_latency.py --before "CMD" --after "CMD" [--languages python,go,...]
                                     [--rounds N] [--split tuning] [--save DIR] [--tree DIR]

Each command is given as shell words with optional leading NAME=VALUE ones, as
bench/search/search_quality.py takes it, e.g. "PYTHONPATH=/tmp/main/python .venv/pypy/bin/python -m
vantrel_search". For every language, the queries of the split (bench/search/search_quality.py draws them
the same way) run in one invocation, as the quality bench runs them; each build first indexes the
corpus once into a cache of its own, so that the timed runs read the stored index back. The runs
alternate (before, after, before, after, ...) so that both see the same load of the machine; the
ms/query of a build is its least "answering queries (wall)" over the rounds divided by the number
of queries. Every round's JSON results (without their "milliseconds") must be the same for both
builds: any difference is reported, query by query, and makes the exit status 1.

--tree DIR times a tree instead (a large one: a copy of /usr/include and PyPy's library, as
bench/search/search_vs_ctags.py makes it), with the queries of bench/search/search_vs_ctags.py and
bench/search/serve_latency.py. Such a tree is for timing only, never for tuning the ranking.

Absolute times on a shared machine are noise; read the ratios within one run.
"""
import argparse
import ast
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality_corpus  # noqa: E402
from search_quality import (LANGUAGES, LIMIT, SEED, command_words,  # noqa: E402
                            fetch_corpora, prepared_corpus)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="the reference build's command")
    parser.add_argument("--after", required=True, help="the build compared with it")
    parser.add_argument("--languages", default=",".join(LANGUAGES))
    parser.add_argument("--split", choices=["tuning"], default="tuning",
                        help="the queries asked (only the tuning half)")
    parser.add_argument("--queries", type=int, default=200,
                        help="queries drawn per language before the split (default: 200)")
    parser.add_argument("--rounds", type=int, default=3, help="timed runs per build")
    parser.add_argument("--corpora", help="unpacked packages (default: fetch them)")
    parser.add_argument("--tree", metavar="DIR", help="time this tree instead of the corpora")
    parser.add_argument("--save", metavar="DIR",
                        help="write each build's last JSON document per language here")
    return parser.parse_args(argv)


def run(command, root, queries, cache):
    """(JSON document, answering seconds) of one invocation over all the queries."""
    environment, argv = command
    words = argv + ["--json", "-n", str(LIMIT), "-q", "--timings", "--cache-dir", cache,
                    "--", root] + queries
    done = subprocess.run(words, env=dict(os.environ, **environment), cwd=cache,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode not in (0, 1):
        raise SystemExit(f"the command failed ({done.returncode}): {done.stderr[-2000:]}")
    document = json.loads(done.stdout)
    return document, document["timings"]["answering queries (wall)"]


def answers(document):
    """The results of a document without what is timed."""
    return [{key: value for key, value in result.items() if key != "milliseconds"}
            for result in document["results"]]


def differences(before, after):
    """Indexes of the queries whose results differ."""
    if len(before) != len(after):
        return list(range(max(len(before), len(after))))
    return [number for number, (a, b) in enumerate(zip(before, after)) if a != b]


def tree_queries():
    """The queries of bench/search/search_vs_ctags.py and bench/search/serve_latency.py (read, not imported:
    the latter loads the module)."""
    found = []
    for name, variable in (("search_vs_ctags.py", "QUERIES"), ("serve_latency.py",
                                                               "MORE_QUERIES")):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name)) as handle:
            tree = ast.parse(handle.read())
        found += next(ast.literal_eval(node.value) for node in tree.body
                      if isinstance(node, ast.Assign)
                      and getattr(node.targets[0], "id", None) == variable)
    return found


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    commands = {"before": command_words(args.before), "after": command_words(args.after)}
    if args.tree:
        sets = [(os.path.basename(os.path.normpath(args.tree)), os.path.abspath(args.tree),
                 tree_queries())]
    else:
        sets = []
        corpora = args.corpora or fetch_corpora()
        for language in [name.strip() for name in args.languages.split(",") if name.strip()]:
            root, manifest = prepared_corpus(os.path.join(corpora, language), language)
            sets.append((language, root, [q["query"] for q in quality_corpus.sample_queries(
                manifest["documented"], args.queries, SEED) if q["split"] == args.split]))
    failed = False
    rows = []
    for language, root, queries in sets:
        best, first = {}, {}
        with tempfile.TemporaryDirectory(prefix="vantrel-latency-") as scratch:
            caches = {}
            for name in commands:
                caches[name] = os.path.join(scratch, name)
                os.mkdir(caches[name])
                run(commands[name], root, queries[:1], caches[name])   # index and store
            for _round in range(args.rounds):
                documents = {}
                for name, command in commands.items():
                    documents[name], seconds = run(command, root, queries, caches[name])
                    best[name] = min(best.get(name, seconds), seconds)
                    _document, alone = run(command, root, queries[:1], caches[name])
                    first[name] = min(first.get(name, alone), alone)
                changed = differences(answers(documents["before"]), answers(documents["after"]))
                if changed:
                    failed = True
                    print(f"[query_latency] {language}: {len(changed)} of {len(queries)} "
                          f"queries answered differently, e.g. {queries[changed[0]]!r}",
                          file=sys.stderr)
        if args.save:
            os.makedirs(args.save, exist_ok=True)
            for name, document in documents.items():
                with open(os.path.join(args.save, f"{language}-{name}.json"), "w") as handle:
                    json.dump(answers(document), handle, indent=1, sort_keys=True)
        before, after = (best[name] * 1e3 / len(queries) for name in ("before", "after"))
        alone = [first[name] * 1e3 for name in ("before", "after")]
        rows.append((language, len(queries), before, after, *alone))
        print(f"[query_latency] {language}: {before:.1f} -> {after:.1f} ms/query, first query "
              f"{alone[0]:.1f} -> {alone[1]:.1f} ms", file=sys.stderr)
    print("| corpus | queries | ms/query before | after | after / before "
          "| first query ms before | after | after / before |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for language, count, before, after, alone_before, alone_after in rows:
        print(f"| {language} | {count} | {before:.1f} | {after:.1f} | {after / before:.2f} "
              f"| {alone_before:.1f} | {alone_after:.1f} | {alone_after / alone_before:.2f} |")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
