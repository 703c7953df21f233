"""How well does vantrel-search answer the questions coding agents ask? An evaluation on the agents'
code-search benchmark (../shared/agent-bench/: questions such as "how are routes registered" with
the files that answer them) and on question sets of our own written the same way
(bench/search/agent_questions/).

The command runs as users run it: default options, `--json -n 10`, on each repository's benchmark
root, one process per repository for all its questions, with a fresh cache. A question is scored as
the benchmark scores it: NDCG@10 over its relevant and secondary targets (gain 1 each), a target
being found by the first hit whose path matches it (one path a suffix of the other at a '/') and,
when the target has a line span, whose lines overlap it. Also Recall@10 (share of the target files
among the hits' files), the distinct files among the 10 hits and MRR@10 of the first hit that finds
a target. Reported per language, category, repository and over all questions, beside the
benchmark's published figures and, with --peer semble, the PyPI semble package run here in BM25
mode (its embedding model cannot be fetched here).

  python bench/search/agent_questions.py --details /tmp/details.json --report DIR \
      --command "PYTHONPATH=/path/to/worktree/python /work/main/.venv/pypy/bin/python -m vantrel_search"
"""
import argparse
import hashlib
import json
import math
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SHARED = os.path.join(os.path.dirname(ROOT), "shared", "agent-bench")
OWN = os.path.join(HERE, "agent_questions")
LIMIT = 10
LANGUAGES = ["python", "javascript", "typescript", "go", "rust", "c", "cpp"]
CATEGORIES = ["semantic", "architecture", "symbol"]
PUBLISHED = ["semble", "semble-bm25*", "bm25", "hybrid"]
COMMAND = "vantrel-search"
SEMBLE = "semble BM25 (here)"
SEMBLE_VERSION = "0.7.0"
LONG_HIT = 500
HEADERS = (".h", ".hh", ".hpp", ".hxx", ".h++")


NOTES = """\
How to read it:
- NDCG@10 as the benchmark scores it (../shared/agent-bench/README.md). A hit's path, relative to
  the indexed folder, is read from the repository's top (benchmark_root prefixed) before the
  suffix match; matched bare, `blueprints.py` would also stand for `sansio/blueprints.py`
  (one flask question; 0.747 instead of 0.749 over the shared set at f6f5666).
- `semble BM25 (here)` is the PyPI package run in this session without embeddings: its public
  `search(..., alpha=0.0)` (full BM25 weight) with its default reranking, over an index built by
  `from_path` with a local placeholder model (the real one cannot be downloaded here); the
  answers do not change with another placeholder. The published columns are its authors'
  figures (semble: BM25 + embeddings + ranking; semble-bm25*: without embeddings; bm25: BM25
  alone; hybrid: a 137M code model + BM25), averaged over the same questions.
- Recall@10: the share of a question's target files among the files of its 10 hits. MRR@10: of
  the first hit that finds a target.
- Times are wall times on a shared 2-core machine: the command's index is its `indexing (wall)`
  timing (listing, parsing with its processes, building), semble's is `from_path` in one
  process; a query's time is the command's per-query milliseconds (it answers in two threads,
  so their times overlap) and semble's `search` call. A fresh process's first answer is the
  whole process less its answering plus the first query. They move with the machine's load;
  the scores do not.
"""


def cache_home():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vantrel")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--command", default=os.environ.get("VANTREL_SEARCH_COMMAND"),
                        help="the command to evaluate, shell words with optional leading "
                             "NAME=VALUE settings (default: this checkout's python/ under "
                             "/work/main/.venv/pypy)")
    parser.add_argument("--set", choices=["shared", "own", "all"], default="shared",
                        help="the benchmark's shared repositories, our own packages, or both "
                             "(default: %(default)s)")
    parser.add_argument("--split", choices=["tuning", "heldout", "all"], default="tuning",
                        help="questions to run (the shared repositories are all tuning; "
                             "default: %(default)s)")
    parser.add_argument("--repos", help="comma-separated repository names to run (default: all "
                                        "of the chosen set and split)")
    parser.add_argument("--shared", default=SHARED,
                        help="the shared benchmark folder (default: %(default)s)")
    parser.add_argument("--questions", default=OWN,
                        help="a folder of own question sets: packages.json and annotations/ "
                             "(default: %(default)s)")
    parser.add_argument("--packages", metavar="DIR",
                        help="where the own packages are unpacked, one folder per name "
                             "(default: ${XDG_CACHE_HOME:-~/.cache}/vantrel/agent-packages, "
                             "fetched by bench/search/fetch_agent_packages.py where missing)")
    parser.add_argument("--peer", choices=["semble", "none"], default="none",
                        help="also run the semble package in BM25 mode (default: %(default)s)")
    parser.add_argument("--cache-dir", metavar="DIR",
                        help="the command's cache folder, shared by its runs (default: a fresh "
                             "one per repository, removed afterwards)")
    parser.add_argument("--details", metavar="FILE",
                        help="write every question's hits, targets and scores as JSON")
    parser.add_argument("--report", metavar="DIR",
                        help="write agent_questions.md and agent_questions.json into DIR")
    parser.add_argument("--label", default=COMMAND,
                        help="the command's column name in the tables (default: %(default)s)")
    parser.add_argument("--compare", metavar="JSON",
                        help="an earlier run's agent_questions.json: its command's column is "
                             "shown beside this one (as --compare-label), and so is its peer's "
                             "when this run has none")
    parser.add_argument("--compare-label", default="before",
                        help="the earlier command's column name (default: %(default)s)")
    parser.add_argument("--misses", type=int, default=0, metavar="N",
                        help="also print the N questions where the command trails semble most "
                             "(run here or in the --compare run; else the earlier command), "
                             "with their targets and top fives")
    parser.add_argument("--render", metavar="JSON",
                        help="print (and with --report write) the tables of a saved "
                             "agent_questions.json again, running nothing")
    parser.add_argument("--timing-runs", type=int, default=1, metavar="N",
                        help="run each system N times per repository and report the fastest "
                             "run's times (the scores are the first run's; default: 1)")
    return parser.parse_args(argv)


def command_words(text):
    """(environment, argv) of a command given as shell words with leading NAME=VALUE ones."""
    if not text:
        python = os.path.join("/work", "main", ".venv", "pypy", "bin", "python")
        if not os.path.exists(python):
            python = os.path.join(ROOT, ".venv", "pypy", "bin", "python")
        return {"PYTHONPATH": os.path.join(ROOT, "python")}, [python, "-m", "vantrel_search"]
    words = shlex.split(text)
    environment = {}
    while words and "=" in words[0] and not words[0].startswith(("/", ".", "-")):
        name, value = words.pop(0).split("=", 1)
        environment[name] = value
    return environment, words


# ---------------------------------------------------------------- the repositories and questions

def unpacked(archive, name):
    """The folder NAME/ of a repository's archive, unpacked once per archive content into the
    cache."""
    digest = hashlib.sha256()
    with open(archive, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    base = os.path.join(cache_home(), "agent-bench")
    target = os.path.join(base, f"{name}-{digest.hexdigest()[:16]}")
    if not os.path.isdir(target):
        os.makedirs(base, exist_ok=True)
        temporary = tempfile.mkdtemp(prefix=f".{name}.", dir=base)
        with tarfile.open(archive) as tar:
            for member in tar.getmembers():
                if member.name.startswith("/") or ".." in member.name.split("/") or not (
                        member.isfile() or member.isdir() or member.issym()):
                    raise SystemExit(f"{archive}: unexpected member {member.name!r}")
            tar.extractall(temporary)
        if os.path.isdir(target):
            shutil.rmtree(temporary)
        else:
            os.rename(temporary, target)
    folder = os.path.join(target, name)
    if not os.path.isdir(folder):
        raise SystemExit(f"{archive}: no folder {name}/ inside")
    return folder


def read_json(path):
    try:
        with open(path) as handle:
            return json.load(handle)
    except (OSError, ValueError) as error:
        raise SystemExit(f"cannot read {path}: {error}")


def shared_repositories(folder):
    published = read_json(os.path.join(folder, "published.json")).get("repos", {})
    found = []
    for entry in read_json(os.path.join(folder, "repos.json")):
        name = entry["name"]
        found.append({
            "name": name, "language": entry["language"], "set": "shared", "split": "tuning",
            "benchmark_root": entry.get("benchmark_root", ""),
            "archive": os.path.join(folder, "repos", f"{name}.tar.gz"),
            "questions": read_json(os.path.join(folder, "annotations", f"{name}.json")),
            "published": published.get(name, {})})
    return found


def own_repositories(folder):
    listing = os.path.join(folder, "packages.json")
    if not os.path.exists(listing):
        raise SystemExit(f"no {listing}: no own question sets yet")
    found = []
    for entry in read_json(listing):
        name = entry["name"]
        annotations = os.path.join(folder, "annotations", f"{name}.json")
        if not os.path.exists(annotations):
            print(f"[agent_questions] {name}: no {annotations}, skipped", file=sys.stderr)
            continue
        found.append({
            "name": name, "language": entry["language"], "set": "own",
            "split": entry.get("split", "tuning"),
            "benchmark_root": entry.get("benchmark_root", "") or "",
            "package": entry, "questions": read_json(annotations), "published": {}})
    return found


def packages_folder(repositories, given, questions):
    """The folder holding one unpacked folder per own package: the given one, or the last line
    that bench/search/fetch_agent_packages.py prints (it fetches what is missing, checks each
    sha256, and fetches nothing when all is there)."""
    names = [r["name"] for r in repositories if r["set"] == "own"]
    if given or not names:
        return given
    script = os.path.join(HERE, "fetch_agent_packages.py")
    if not os.path.exists(script):
        raise SystemExit(f"no {script}: give --packages DIR")
    done = subprocess.run([sys.executable, script, "--packages",
                           os.path.join(questions, "packages.json")] + names,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        raise SystemExit(f"{script} failed ({done.returncode}): {done.stderr.strip()[-2000:]}")
    return lines[-1]


def repository_root(repository, packages):
    if repository["set"] == "shared":
        top = unpacked(repository["archive"], repository["name"])
    else:
        top = os.path.join(packages, repository["name"])
    root = os.path.normpath(os.path.join(top, repository["benchmark_root"] or "."))
    if not os.path.isdir(root):
        raise SystemExit(f"{repository['name']}: no benchmark root {root}")
    return root


# ---------------------------------------------------------------- scoring

def paths_match(first, second):
    """One path is the other or a suffix of it at a '/'."""
    first, second = first.strip("/"), second.strip("/")
    return (first == second or first.endswith("/" + second) or second.endswith("/" + first))


def targets_of(question):
    """The question's targets as (path, first line or None, last line or None)."""
    found = []
    for target in list(question.get("relevant", [])) + list(question.get("secondary", [])):
        if isinstance(target, str):
            found.append((target, None, None))
        else:
            found.append((target["path"], target.get("start_line"), target.get("end_line")))
    return found


def finds(hit, target):
    path, first, last = target
    if not paths_match(hit[0], path):
        return False
    if first is None or last is None:
        return True
    return hit[1] <= last and hit[2] >= first


def score(hits, question):
    """NDCG@10, Recall@10, MRR@10 and distinct files of a hit list [(path, first, last), ...]."""
    hits = hits[:LIMIT]
    targets = targets_of(question)
    ranks = []
    for target in targets:
        rank = next((n + 1 for n, hit in enumerate(hits) if finds(hit, target)), None)
        ranks.append(rank)
    found = {rank for rank in ranks if rank is not None}
    gain = sum(1.0 / math.log2(rank + 1) for rank in found)
    ideal = sum(1.0 / math.log2(i + 1) for i in range(1, min(LIMIT, len(targets)) + 1))
    files = {hit[0] for hit in hits}
    target_files = []
    for path, _, _ in targets:
        if path not in target_files:
            target_files.append(path)
    recalled = sum(1 for path in target_files if any(paths_match(f, path) for f in files))
    return {"ndcg": gain / ideal if ideal else 0.0,
            "recall": recalled / len(target_files) if target_files else 0.0,
            "mrr": 1.0 / min(found) if found else 0.0,
            "distinct": len(files),
            "ranks": ranks,
            # The misses' usual shapes: a giant block (a namespace, a whole class) among the
            # hits, and a header's short declaration first.
            "long_hit": any(last - first + 1 > LONG_HIT for _, first, last in hits),
            "declaration_first": bool(hits) and hits[0][0].endswith(HEADERS)
            and hits[0][2] - hits[0][1] + 1 <= 4 and 1 not in found}


def words(text):
    """Lower-case words of a text, identifiers split at '_', '-', '.' and case changes."""
    text = re.sub(r"([a-z0-9])([A-Z])", r"\1 \2", text)
    return [w.lower() for w in re.findall(r"[A-Za-z0-9]+", text)]


def names_a_target(question):
    """Whether a question's word of 3 letters or more (a plural's 's' dropped) is a word of
    an answer file's name."""
    asked = {w.rstrip("s") for w in words(question["query"]) if len(w) >= 3}
    for path, _, _ in targets_of(question):
        stem = os.path.splitext(os.path.basename(path))[0]
        if asked & {w.rstrip("s") for w in words(stem) if len(w) >= 3}:
            return True
    return False


# ---------------------------------------------------------------- the systems

def run_command(command, root, queries, cache_dir=None):
    """One process of the command for all queries of a repository: (hit lists, timing)."""
    environment, argv = command
    env = dict(os.environ, **environment)
    with tempfile.TemporaryDirectory(prefix="vantrel-agent-") as scratch:
        cache = cache_dir or os.path.join(scratch, "cache")
        words = (argv + ["--json", "-n", str(LIMIT), "-q", "--timings", "--cache-dir", cache]
                 + [f"--query={query}" for query in queries] + [root])
        empty = os.path.join(scratch, "cwd")
        os.mkdir(empty)
        started = time.perf_counter()
        try:
            # From an empty folder, so that no query word names an existing path.
            done = subprocess.run(words, env=env, stdout=subprocess.PIPE, cwd=empty,
                                  stderr=subprocess.PIPE, text=True)
        except OSError as error:
            raise SystemExit(f"cannot run {argv[0]}: {error.strerror} (see --command)")
        wall = time.perf_counter() - started
    if done.returncode not in (0, 1):
        raise SystemExit(f"the command failed ({done.returncode}) on {root}: "
                         f"{done.stderr.strip()[-2000:]}")
    try:
        document = json.loads(done.stdout)
    except ValueError:
        raise SystemExit(f"the command printed no JSON document on {root}: "
                         f"{done.stdout[:500]!r} {done.stderr.strip()[-1000:]}")
    results = document.get("results", [])
    if len(results) != len(queries):
        raise SystemExit(f"the command answered {len(results)} of {len(queries)} queries on "
                         f"{root}")
    timings = document.get("timings", {})
    answering = timings.get("answering queries (wall)")
    milliseconds = [r.get("milliseconds") for r in results]
    if answering is None:
        answering = sum(m or 0.0 for m in milliseconds) / 1e3
    index = timings.get("indexing (wall)", wall - answering)
    hits = [[{key: hit.get(key) for key in ("path", "line_start", "line_end", "symbol", "kind",
                                            "score")} for hit in result["hits"]]
            for result in results]
    per_query = ([m / 1e3 for m in milliseconds] if all(m is not None for m in milliseconds)
                 else [answering / max(1, len(queries))] * len(queries))
    return hits, {"process_seconds": wall, "index_seconds": index,
                  "answering_seconds": answering,
                  "query_seconds": per_query, "warnings": document.get("warnings", [])}


def as_spans(hits, benchmark_root=""):
    """(path from the repository's top, first line, last line) of each hit: hits name paths
    under the indexed root, targets paths under the repository's top. (Matching the bare hit
    path by suffix would let `blueprints.py` stand for `sansio/blueprints.py` too.)"""
    relative = os.path.normpath(benchmark_root or ".").strip("/")
    prefix = "" if relative == "." else relative + "/"
    return [(prefix + h["path"], h["line_start"] or 0, h["line_end"] or h["line_start"] or 0)
            for h in hits]


# ---------------------------------------------------------------- tables

def mean(values):
    values = list(values)
    return sum(values) / len(values) if values else float("nan")


def figure(value, digits=3):
    return "–" if value is None or (isinstance(value, float) and math.isnan(value)) \
        else f"{value:.{digits}f}"


def aggregate(rows, systems, key, metric="ndcg"):
    """{group: {system: mean}, ...} over rows (one per question), and the counts."""
    groups = {}
    for row in rows:
        groups.setdefault(key(row), []).append(row)
    # A system that did not answer every question of a group (an earlier run on fewer
    # questions) has no figure there.
    return {group: {"questions": len(members),
                    **{system: mean(m["scores"][system][metric] for m in members)
                       if all(system in m["scores"] for m in members) else float("nan")
                       for system in systems}}
            for group, members in groups.items()}


def published_means(rows, repositories):
    """The published NDCG per system averaged over the same questions (each question weighs
    its repository's published figure), where every chosen repository has one."""
    found = {}
    by_name = {r["name"]: r for r in repositories}
    for system in PUBLISHED:
        values = [by_name[row["repo"]]["published"].get(system) for row in rows]
        found[system] = mean(values) if values and all(v is not None for v in values) else None
    return found


def table(header, lines):
    text = "| " + " | ".join(header) + " |\n|" + "---|" * len(header) + "\n"
    return text + "".join("| " + " | ".join(line) + " |\n" for line in lines)


PARTS = ["shared tuning", "own tuning", "own heldout"]


def diagnostics(rows, systems):
    """The shapes of the misses, over all questions shown."""
    def share(members, test):
        found = {}
        for system in systems:
            values = [test(m["scores"][system]) for m in members
                      if system in m["scores"] and test(m["scores"][system]) is not None]
            found[system] = (mean(values) if values and len(values) == len(members)
                             else float("nan"))
        return found

    native = [r for r in rows if r["language"] in ("c", "cpp")]
    named = [r for r in rows if r.get("names_a_target") is True]
    unnamed = [r for r in rows if r.get("names_a_target") is False]
    lines = []
    for label, members, test, digits in (
            ("NDCG@10, questions sharing a word with an answer file's name", named,
             lambda v: v["ndcg"], 3),
            ("NDCG@10, the other questions", unnamed, lambda v: v["ndcg"], 3),
            ("share of questions scoring 0", rows, lambda v: float(v["ndcg"] == 0), 3),
            ("share with a hit of more than 500 lines", rows,
             lambda v: None if "long_hit" not in v else float(v["long_hit"]), 3),
            ("C/C++: share whose first hit is a header's declaration of at most 4 lines, "
             "not an answer",
             native, lambda v: None if "declaration_first" not in v
             else float(v["declaration_first"]), 3),
            ("C/C++: share whose first hit finds a target", native,
             lambda v: float(v["mrr"] == 1.0), 3)):
        if not members:
            continue
        values = share(members, test)
        lines.append([f"{label} ({len(members)})"] + [figure(values[s], digits)
                                                       for s in systems])
    return ("### Where the misses are (all questions shown)\n\n"
            + table(["questions"] + list(systems), lines))


def part_of(row):
    return f"{row['set']} {row['split']}"


def render(rows, repositories, systems, timing, described):
    ordered = list(systems)

    def group_table(members_of_table, title, key, order, heading=None):
        chosen = {row["repo"] for row in members_of_table}
        published_shown = [p for p in PUBLISHED
                           if any(p in r["published"] for r in repositories
                                  if r["name"] in chosen)]
        groups = aggregate(members_of_table, ordered, key)
        names = [g for g in order if g in groups] + sorted(g for g in groups if g not in order)
        lines = []
        for group in names + ["all"]:
            members = [r for r in members_of_table if group == "all" or key(r) == group]
            values = aggregate(members, ordered, lambda r: "x")["x"]
            published = published_means(members, repositories)
            lines.append([f"{group} ({len(members)})"] + [figure(values[s]) for s in ordered]
                         + [figure(published[p]) for p in published_shown])
        header = [title] + ordered + [f"{p}, published" for p in published_shown]
        return f"### {heading or 'NDCG@10 by ' + title}\n\n" + table(header, lines)

    def other_metrics(members_of_table, heading):
        lines = []
        for group in LANGUAGES + ["all"]:
            members = [r for r in members_of_table if group == "all" or r["language"] == group]
            if not members:
                continue
            line = [f"{group} ({len(members)})"]
            for metric in ("recall", "distinct", "mrr"):
                values = aggregate(members, ordered, lambda r: "x", metric)["x"]
                line += [figure(values[s], 3 if metric != "distinct" else 1) for s in ordered]
            lines.append(line)
        header = ["language"] + [f"{m} {s}" for m in ("Recall@10", "files in 10", "MRR@10")
                                 for s in ordered]
        return f"### {heading}\n\n" + table(header, lines)

    parts = [p for p in PARTS if any(part_of(r) == p for r in rows)]
    sections = []
    if len(parts) > 1:
        sections.append(group_table(rows, "part", part_of, PARTS))
    for part in parts:
        members = [r for r in rows if part_of(r) == part]
        title = f" ({part})" if len(parts) > 1 else ""
        if len(parts) > 1:
            sections.append(f"## {part}: {len(members)} questions\n")
        sections.append(group_table(members, "language", lambda r: r["language"], LANGUAGES,
                                    f"NDCG@10 by language{title}"))
        sections.append(group_table(members, "category", lambda r: r["category"], CATEGORIES,
                                    f"NDCG@10 by category{title}"))
        sections.append(other_metrics(members, f"Recall@10, distinct files among the 10 hits, "
                                               f"MRR@10 of the first target found{title}"))
    if len(parts) > 1:
        sections.append(f"## all parts: {len(rows)} questions\n")
        sections.append(group_table(rows, "language", lambda r: r["language"], LANGUAGES,
                                    "NDCG@10 by language (all parts)"))
        sections.append(group_table(rows, "category", lambda r: r["category"], CATEGORIES,
                                    "NDCG@10 by category (all parts)"))
        sections.append(other_metrics(rows, "Recall@10, distinct files among the 10 hits, "
                                            "MRR@10 of the first target found (all parts)"))
    sections.append(diagnostics(rows, ordered))
    sections.append(group_table(rows, "repository", lambda r: r["repo"],
                                [r["name"] for r in repositories]))
    if timing:
        def first_answer(t):
            """A fresh process's first answer: the process less its answering, plus the first
            query's time (the command answers its queries in threads: their times overlap)."""
            if not t.get("process_seconds"):
                return float("nan")
            answering = t.get("answering_seconds", sum(t["query_seconds"]))
            return t["process_seconds"] - answering + t["query_seconds"][0]

        def cells(entries, pick):
            if not entries:
                return ["–"] * 4
            return [f"{pick(e['index_seconds'] for e in entries):.2f}",
                    figure(pick(first_answer(e) for e in entries), 2),
                    f"{1e3 * pick(statistics.median(e['query_seconds']) for e in entries):.1f}",
                    figure(pick(e.get("process_seconds") or float("nan") for e in entries), 2)]

        lines = []
        for name, entry in timing.items():
            line = [name]
            for system in ordered:
                line += cells([entry[system]] if system in entry else [], lambda v: list(v)[0])
            lines.append(line)
        for label, pick in (("mean", mean), ("median", statistics.median)):
            line = [label]
            for system in ordered:
                line += cells([e[system] for e in timing.values() if system in e], pick)
            lines.append(line)
        header = ["repository"] + [f"{h} {s}" for s in ordered
                                   for h in ("index s", "first answer s", "query p50 ms",
                                             "process s")]
        sections.append("### Time: building the index, a fresh process's first answer, a "
                        "query's median, the whole process "
                        "(index and all questions)\n\n" + table(header, lines))
    return described + "\n\n" + "\n".join(sections)


# ---------------------------------------------------------------- main

def chosen_repositories(args):
    repositories = []
    if args.set in ("shared", "all"):
        repositories += shared_repositories(args.shared)
    if args.set in ("own", "all"):
        repositories += own_repositories(args.questions)
    if args.split != "all":
        repositories = [r for r in repositories if r["split"] == args.split]
    if args.repos:
        wanted = [name.strip() for name in args.repos.split(",") if name.strip()]
        unknown = sorted(set(wanted) - {r["name"] for r in repositories})
        if unknown:
            raise SystemExit(f"unknown repositories (in this set and split): "
                             f"{', '.join(unknown)}")
        repositories = [r for r in repositories if r["name"] in wanted]
    if not repositories:
        raise SystemExit("no repository chosen")
    return repositories


def largest_gaps(details, label, other, count):
    """The questions where the command trails `other` most (or scores least, without one)."""
    def gap(entry):
        mine = entry["scores"][label]["ndcg"]
        theirs = entry["scores"].get(other, {}).get("ndcg", 1.0) if other else 1.0
        return theirs - mine

    text = [f"### The {count} questions where {label} trails {other or 'a perfect list'} most"]
    for entry in sorted(details, key=gap, reverse=True)[:count]:
        text.append(f"\n- {entry['repo']}: \"{entry['query']}\" ({entry['category']}): "
                    f"{entry['scores'][label]['ndcg']:.3f}"
                    + (f" against {entry['scores'][other]['ndcg']:.3f}"
                       if other and other in entry["scores"] else ""))
        text.append(f"  - targets: {', '.join(t if isinstance(t, str) else t['path'] + ':' + str(t['start_line']) + '-' + str(t['end_line']) for t in entry['targets'])}")
        text.append("  - " + label + ": " + ", ".join(
            f"{h['path']}:{h['line_start']}-{h['line_end']} {h.get('symbol') or ''}".rstrip()
            for h in entry["hits"][:5]))
        if "semble" in entry:
            text.append("  - semble: " + ", ".join(f"{p}:{a}-{b}"
                                                   for p, a, b in entry["semble"][:5]))
    return "\n".join(text) + "\n"


def earlier_run(path, label):
    """An earlier run's scores per (repo, query) and system, and its timing: its command column
    is renamed LABEL; other columns (the peer) keep their names."""
    document = read_json(path)
    command = document.get("command_system", document["systems"][0])
    kept = {command: label, SEMBLE: SEMBLE}
    scores = {(row["repo"], row["query"]): {kept[s]: v for s, v in row["scores"].items()
                                            if s in kept}
              for row in document["rows"]}
    timing = {repo: {kept[s]: v for s, v in entry.items() if s in kept}
              for repo, entry in document.get("timing", {}).items()}
    return [kept[s] for s in document["systems"] if s in kept], scores, timing


def summary(rows, systems):
    keys = {"all": lambda r: "all", "language": lambda r: r["language"],
            "category": lambda r: r["category"], "repo": lambda r: r["repo"],
            "part": part_of}
    return {name: {metric: aggregate(rows, systems, key, metric)
                   for metric in ("ndcg", "recall", "mrr", "distinct")}
            for name, key in keys.items()}


def write_report(folder, markdown, document):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "agent_questions.md"), "w") as handle:
        handle.write("# Agents' questions\n\nWritten by `bench/search/agent_questions.py "
                     "--report`.\n\n" + NOTES + "\n" + markdown)
    with open(os.path.join(folder, "agent_questions.json"), "w") as handle:
        json.dump(document, handle, separators=(",", ":"))


def render_again(args):
    """The tables of a saved run (its agent_questions.json), without running anything."""
    document = read_json(args.render)
    repositories = [{"name": name, "published": published}
                    for name, published in document["published"].items()]
    markdown = render(document["rows"], repositories, document["systems"],
                      document.get("timing", {}), document.get("described", ""))
    print(markdown)
    if args.report:
        write_report(args.report, markdown, document)


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    if args.render:
        return render_again(args)
    command = command_words(args.command)
    repositories = chosen_repositories(args)
    packages = packages_folder(repositories, args.packages, args.questions)
    peer = None
    if args.peer == "semble":
        import semble_peer  # noqa: E402 (beside this file)
        peer = semble_peer.Peer(SEMBLE_VERSION)
    systems = [args.label] + ([SEMBLE] if peer else [])
    earlier_systems, earlier_scores, earlier_timing = [], {}, {}
    if args.compare:
        earlier_systems, earlier_scores, earlier_timing = earlier_run(args.compare,
                                                                      args.compare_label)
        earlier_systems = [s for s in earlier_systems if s not in systems]
    rows, details, timing = [], [], {}
    started = time.perf_counter()
    for repository in repositories:
        root = repository_root(repository, packages)
        queries = [q["query"] for q in repository["questions"]]
        print(f"[agent_questions] {repository['name']}: {len(queries)} questions on {root}",
              file=sys.stderr)
        answers, spent = {}, timing.setdefault(repository["name"], {})
        for run in range(args.timing_runs):
            hits, timing_command = run_command(command, root, queries, args.cache_dir)
            if run == 0:
                for warning in sorted(set(timing_command["warnings"])):
                    print(f"[agent_questions] {repository['name']}: the command warned: "
                          f"{warning}", file=sys.stderr)
                answers[args.label] = hits
            if run == 0 or timing_command["process_seconds"] < spent[args.label][
                    "process_seconds"]:
                spent[args.label] = timing_command
            if peer:
                peer_hits, timing_peer = peer.run(root, queries, LIMIT)
                if run == 0:
                    answers[SEMBLE] = peer_hits
                if run == 0 or timing_peer["process_seconds"] < spent[SEMBLE]["process_seconds"]:
                    spent[SEMBLE] = timing_peer
        for system in earlier_systems:
            if system in earlier_timing.get(repository["name"], {}):
                spent[system] = earlier_timing[repository["name"]][system]
        for n, question in enumerate(repository["questions"]):
            scores = {system: score(as_spans(answers[system][n],
                                             repository["benchmark_root"]), question)
                      for system in systems}
            for system, value in earlier_scores.get((repository["name"], question["query"]),
                                                    {}).items():
                if system in earlier_systems:
                    scores[system] = value
            rows.append({"repo": repository["name"], "language": repository["language"],
                         "set": repository["set"], "split": repository["split"],
                         "category": question.get("category", "semantic"),
                         "query": question["query"], "names_a_target": names_a_target(question),
                         "scores": scores})
            details.append({
                "repo": repository["name"], "language": repository["language"],
                "category": question.get("category"), "query": question["query"],
                "benchmark_root": repository["benchmark_root"],
                "targets": [{"path": p, "start_line": a, "end_line": b}
                            if a is not None else p for p, a, b in targets_of(question)],
                "relevant": question.get("relevant", []),
                "scores": scores,
                "hits": answers[args.label][n],
                **({"semble": [[h["path"], h["line_start"], h["line_end"]]
                               for h in answers[SEMBLE][n]]} if peer else {})})
    elapsed = time.perf_counter() - started
    shown = earlier_systems[:1] + systems + earlier_systems[1:]
    environment, argv_words = command
    described = (f"{len(rows)} questions on {len(repositories)} repositories "
                 f"(set {args.set}, split {args.split}). {args.label}: "
                 f"`{' '.join(f'{k}={v}' for k, v in environment.items())} "
                 f"{' '.join(argv_words)} --json -n 10`, one process per repository for all "
                 f"its questions, fresh cache; {elapsed:.0f} s in all.")
    if peer:
        described += (f" {SEMBLE}: the semble {SEMBLE_VERSION} package's BM25 and ranking, "
                      f"without embeddings ({peer.describe()}).")
    if earlier_systems:
        described += (f" From the earlier run {args.compare}: {', '.join(earlier_systems)}.")
    if args.timing_runs > 1:
        described += (f" Times: the fastest of {args.timing_runs} runs per system and "
                      f"repository.")
    markdown = render(rows, repositories, shown, timing, described)
    print(markdown)
    if args.misses:
        other = (SEMBLE if peer or SEMBLE in earlier_systems
                 else earlier_systems[0] if earlier_systems else None)
        print(largest_gaps(details, args.label, other, args.misses))
    if args.details:
        with open(args.details, "w") as handle:
            json.dump(details, handle, indent=1)
    if args.report:
        write_report(args.report, markdown, {
            "command": command, "command_system": args.label, "systems": shown,
            "set": args.set, "split": args.split, "described": described,
            "summary": summary(rows, shown), "rows": rows, "timing": timing,
            "published": {r["name"]: r["published"] for r in repositories}})


if __name__ == "__main__":
    main()
