"""How well does vantrel-search find the right function? A documentation-to-code evaluation on
registry packages (bench/search/quality_corpora.lock): every function's documentation is removed from a
copy of the code, line numbers kept, and the first sentence of a removed documentation is a query
whose answer is that function. The command runs as users run it (default options, `--json -n 10`,
all queries of a language in one invocation) beside two plain bm25s baselines.

A hit finds the function when it lies in the answer's file and its line range contains the
function's first line; it finds the file when the path matches. Queries are drawn with a fixed
seed and split by a digest of their id into a tuning half and a held-out half: tune on the
first, report the second.

Run it through scripts/bench_quality.sh, or with a CPython that has bm25s:
  python bench/search/search_quality.py --split tuning --command \
      "PYTHONPATH=/path/to/worktree/python /path/to/pypy -m vantrel_search"
"""
import argparse
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality_corpus  # noqa: E402
from quality_baselines import Baseline, chunk_documents, function_documents  # noqa: E402
from quality_report import evaluate, render_markdown, render_summary, write_chart  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LANGUAGES = ["python", "go", "javascript", "typescript", "rust", "c", "cpp"]
SEED = 17
LIMIT = 10
# Queries per command invocation: far below the kernel's argument-size limit.
ARGUMENT_BYTES = 100_000


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--split", choices=["tuning", "heldout", "all", "each"], default="each",
                        help="queries to run: one split, all of them, or each split reported "
                             "apart (default)")
    parser.add_argument("--languages", default=",".join(LANGUAGES),
                        help="comma-separated (default: %(default)s)")
    parser.add_argument("--command", default=os.environ.get("VANTREL_SEARCH_COMMAND"),
                        help="the command to evaluate, shell words with optional leading "
                             "NAME=VALUE settings (default: this checkout's python/ under "
                             ".venv/pypy)")
    parser.add_argument("--queries", type=int, default=200,
                        help="queries drawn per language before the split (default: 200)")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--corpora", help="unpacked packages (default: fetch them with "
                                          "scripts/fetch_quality_corpora.sh)")
    parser.add_argument("--report", metavar="DIR",
                        help="also write quality.md, quality.json and quality.png into DIR")
    parser.add_argument("--details", metavar="FILE",
                        help="write every query's ranks per system as JSON")
    parser.add_argument("--no-baselines", action="store_true")
    parser.add_argument("--without-names", action="store_true",
                        help="drop the answer's name from each query (most Go documentation "
                             "starts with it), to measure natural language alone")
    return parser.parse_args(argv)


def command_words(text):
    """(environment, argv) of a command given as shell words with leading NAME=VALUE ones."""
    if not text:
        python = os.path.join(ROOT, ".venv", "pypy", "bin", "python")
        return {"PYTHONPATH": os.path.join(ROOT, "python")}, [python, "-m", "vantrel_search"]
    words = shlex.split(text)
    environment = {}
    while words and "=" in words[0] and not words[0].startswith(("/", ".", "-")):
        name, value = words.pop(0).split("=", 1)
        environment[name] = value
    return environment, words


def fetch_corpora():
    script = os.path.join(ROOT, "scripts", "fetch_quality_corpora.sh")
    return subprocess.run([script], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip().splitlines()[-1]


def prepared_corpus(source, language):
    """The documentation-free copy of a language's packages with its manifest, made once per
    content of the packages and of the code that prepares them."""
    digest = hashlib.sha256()
    for name in sorted(os.listdir(source)):
        marker = os.path.join(source, name, ".sha256")
        digest.update(name.encode() + b"\0")
        if os.path.exists(marker):
            digest.update(open(marker, "rb").read())
    digest.update(open(quality_corpus.__file__, "rb").read())
    digest.update(sys.version.split()[0].encode())
    base = os.path.join(os.path.dirname(os.path.dirname(source)), "prepared")
    target = os.path.join(base, f"{language}-{digest.hexdigest()[:16]}")
    manifest = os.path.join(target, ".manifest.json")
    if not os.path.exists(manifest):
        os.makedirs(base, exist_ok=True)
        temporary = tempfile.mkdtemp(prefix=f".{language}.", dir=base)
        found = quality_corpus.prepare(source, temporary, {language})
        with open(os.path.join(temporary, ".manifest.json"), "w") as handle:
            json.dump(found, handle)
        if os.path.exists(target):
            shutil.rmtree(temporary)
        else:
            os.rename(temporary, target)
    with open(manifest) as handle:
        return target, json.load(handle)


def run_command(command, root, queries):
    """Runs the command over the queries in as few invocations as the argument size allows;
    returns (hit lists, index seconds, query seconds, warnings)."""
    environment, argv = command
    env = dict(os.environ, **environment)
    hits, index_seconds, query_seconds, warnings = [], 0.0, 0.0, []
    batches, batch, size = [], [], 0
    for query in queries:
        if batch and size + len(query) > ARGUMENT_BYTES:
            batches.append(batch)
            batch, size = [], 0
        batch.append(query)
        size += len(query) + 1
    if batch:
        batches.append(batch)
    with tempfile.TemporaryDirectory(prefix="vantrel-quality-") as cache:
        for batch in batches:
            words = argv + ["--json", "-n", str(LIMIT), "-q", "--timings", "--cache-dir",
                            cache, "--", root] + batch
            started = time.perf_counter()
            try:
                # From an empty folder, so that no query word names an existing path.
                done = subprocess.run(words, env=env, stdout=subprocess.PIPE, cwd=cache,
                                      stderr=subprocess.PIPE, text=True)
            except OSError as error:
                raise SystemExit(f"cannot run {argv[0]}: {error.strerror} (see --command)")
            wall = time.perf_counter() - started
            if done.returncode not in (0, 1):
                raise SystemExit(f"the command failed ({done.returncode}): "
                                 f"{done.stderr.strip()[-2000:]}")
            document = json.loads(done.stdout)
            timings = document.get("timings", {})
            answering = timings.get("answering queries (wall)")
            if answering is None:
                answering = sum(r.get("milliseconds", 0.0) for r in document["results"]) / 1e3
            # The first invocation parses; later ones read the cache, like a user's next run.
            if not hits:
                index_seconds = timings.get("indexing (wall)", wall - answering)
            query_seconds += answering
            warnings.extend(document.get("warnings", []))
            if len(document["results"]) != len(batch):
                raise SystemExit("the command answered a different number of queries")
            for result in document["results"]:
                hits.append([(h["path"], h["line_start"], h["line_end"])
                             for h in result["hits"]])
    return hits, index_seconds, query_seconds, warnings


def evaluate_language(language, corpora, args, command):
    source = os.path.join(corpora, language)
    root, manifest = prepared_corpus(source, language)
    queries = quality_corpus.sample_queries(manifest["documented"], args.queries, args.seed)
    if args.split not in ("all", "each"):
        queries = [q for q in queries if q["split"] == args.split]
    ends = {(path, first): last for path, first, last, _ in manifest["functions"]}
    for query in queries:
        query["end"] = ends.get((query["path"], query["line"]), query["line"])
    if args.without_names:
        for query in queries:
            query["query"] = quality_corpus.without_name(query["query"], query["name"])
    texts = {}
    for path in sorted({f[0] for f in manifest["functions"]}
                       | {p for p, _ in quality_corpus.source_files(
                           root, quality_corpus.header_language({language}))}):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as handle:
            texts[path] = handle.read()
    systems = {}
    hits, index_seconds, query_seconds, warnings = run_command(
        command, root, [q["query"] for q in queries])
    for warning in sorted(set(warnings)):
        print(f"[search_quality] {language}: the command warned: {warning}", file=sys.stderr)
    systems["vantrel-search"] = {"hits": hits, "index_seconds": index_seconds,
                                 "query_seconds": query_seconds, "warnings": warnings}
    if not args.no_baselines:
        for name, documents in (("bm25 functions", function_documents(manifest["functions"],
                                                                       texts)),
                                ("bm25 chunks", chunk_documents(texts))):
            baseline = Baseline(documents)
            found = baseline.search([q["query"] for q in queries], LIMIT)
            systems[name] = {"hits": found, "index_seconds": baseline.index_seconds,
                             "query_seconds": baseline.query_seconds}
    corpus = {"files": len(texts), "functions": len(manifest["functions"]),
              "documented": len(manifest["documented"]),
              "packages": sorted(os.listdir(source))}
    return corpus, queries, systems


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    command = command_words(args.command)
    corpora = args.corpora or fetch_corpora()
    languages = [name.strip() for name in args.languages.split(",") if name.strip()]
    unknown = sorted(set(languages) - set(LANGUAGES))
    if unknown:
        raise SystemExit(f"unknown languages: {', '.join(unknown)}")
    splits = ["tuning", "heldout"] if args.split == "each" else [args.split]
    results = {split: {} for split in splits}
    details = {}
    for language in languages:
        print(f"[search_quality] {language}", file=sys.stderr)
        corpus, queries, systems = evaluate_language(language, corpora, args, command)
        for split in splits:
            chosen = [n for n, q in enumerate(queries) if split == "all" or q["split"] == split]
            subset = {name: dict(system, hits=[system["hits"][n] for n in chosen])
                      for name, system in systems.items()}
            summary, found = evaluate(corpus, [queries[n] for n in chosen], subset, args.seed)
            results[split][language] = summary
            details.setdefault(language, []).extend(found)
    described = (f"{args.queries} queries drawn per language (seed {args.seed}"
                 f"{', answer names dropped' if args.without_names else ''}), split by a "
                 f"digest of their id; command: "
                 f"{' '.join(f'{k}={v}' for k, v in command[0].items())} {' '.join(command[1])}")
    markdown = ("Function-level MRR@10 (vantrel-search / BM25 per function / BM25 over "
                "chunks), its ratio to the better baseline, and the file-level ratio:\n\n"
                + render_summary(results) + "\n"
                + "\n".join(f"## {split} queries\n\n" + render_markdown(results[split], described)
                            for split in splits))
    print(markdown)
    if args.details:
        with open(args.details, "w") as handle:
            json.dump(details, handle, indent=1)
    if args.report:
        os.makedirs(args.report, exist_ok=True)
        with open(os.path.join(args.report, "quality.md"), "w") as handle:
            handle.write("# Search quality\n\nWritten by `scripts/bench_quality.sh --report "
                         "bench/search` (bench/search/search_quality.py).\n\n" + markdown)
        with open(os.path.join(args.report, "quality.json"), "w") as handle:
            json.dump({"seed": args.seed, "queries": args.queries, "command": command,
                       "results": results}, handle, indent=1)
        write_chart(results, os.path.join(args.report, "quality.png"))

if __name__ == "__main__":
    main()
