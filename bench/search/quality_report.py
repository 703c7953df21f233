"""Scores of the search-quality benchmark: ranks per query, MRR@10 and recall, the ratio to the
better baseline with a paired bootstrap interval, and the Markdown table and chart."""
import random
import re

OURS = "vantrel-search"
LIMIT = 10
RESAMPLES = 2000


# A hit is the function itself ("exact") when it starts at most this many lines above the
# function's first line (decorators, attributes, the blanked documentation) and ends at most
# this many lines after its last.
EXACT_ABOVE, EXACT_BELOW = 20, 2


def _rank(hits, query, level):
    """The rank of the first hit that finds the query's answer at `level`: "file" (same path),
    "function" (its lines contain the function's first line) or "exact" (and no container of
    the function, such as its class or a long chunk)."""
    line = query["line"]
    for number, (path, first, last) in enumerate(hits[:LIMIT], 1):
        if path != query["path"]:
            continue
        if level == "file":
            return number
        if first <= line <= last and (level == "function" or (
                first >= line - EXACT_ABOVE and last <= query.get("end", line) + EXACT_BELOW)):
            return number
    return None


def _reciprocal(rank):
    return 1.0 / rank if rank else 0.0


def _mean(values):
    return sum(values) / len(values) if values else 0.0


def _bootstrap(differences, seed):
    """95% interval of the mean of paired differences, by resampling queries."""
    if not differences:
        return [0.0, 0.0]
    generator = random.Random(seed)
    count = len(differences)
    means = sorted(sum(differences[generator.randrange(count)] for _ in range(count)) / count
                   for _ in range(RESAMPLES))
    return [means[int(0.025 * RESAMPLES)], means[int(0.975 * RESAMPLES) - 1]]


def evaluate(corpus, queries, systems, seed):
    """(summary, details) of one language: metrics per system and the comparison of the
    command with the better baseline."""
    scores, details = {}, []
    ranks = {}
    for name, system in systems.items():
        function_ranks = [_rank(h, q, "function") for h, q in zip(system["hits"], queries)]
        exact_ranks = [_rank(h, q, "exact") for h, q in zip(system["hits"], queries)]
        file_ranks = [_rank(h, q, "file") for h, q in zip(system["hits"], queries)]
        ranks[name] = (function_ranks, file_ranks, exact_ranks)
        count = max(1, len(queries))
        scores[name] = {
            "function_mrr": _mean([_reciprocal(r) for r in function_ranks]),
            "function_recall_1": sum(1 for r in function_ranks if r == 1) / count,
            "function_recall_10": sum(1 for r in function_ranks if r) / count,
            "exact_mrr": _mean([_reciprocal(r) for r in exact_ranks]),
            "file_mrr": _mean([_reciprocal(r) for r in file_ranks]),
            "no_hits": sum(1 for h in system["hits"] if not h),
            "index_seconds": system["index_seconds"],
            "ms_per_query": system["query_seconds"] * 1e3 / count,
        }
        if system.get("warnings"):
            scores[name]["warnings"] = system["warnings"][:5]
    for number, query in enumerate(queries):
        details.append(dict(query, ranks={name: {"function": ranks[name][0][number],
                                                 "file": ranks[name][1][number],
                                                 "exact": ranks[name][2][number]}
                                          for name in systems}))
    named = sum(1 for q in queries if re.search(r"\b%s\b" % re.escape(q["name"]), q["query"]))
    summary = {"corpus": corpus, "queries": len(queries), "naming_the_answer": named,
               "systems": scores}
    baselines = [name for name in systems if name != OURS]
    if OURS in systems and baselines:
        summary["comparison"] = {
            "function": _compare(ranks, baselines, 0, seed),
            "file": _compare(ranks, baselines, 1, seed)}
    return summary, details


def _compare(ranks, baselines, level, seed):
    ours = [_reciprocal(r) for r in ranks[OURS][level]]
    best = max(baselines, key=lambda name: _mean([_reciprocal(r) for r in ranks[name][level]]))
    theirs = [_reciprocal(r) for r in ranks[best][level]]
    differences = [a - b for a, b in zip(ours, theirs)]
    return {"best_baseline": best,
            "ratio": _mean(ours) / _mean(theirs) if _mean(theirs) else None,
            "difference": _mean(differences),
            "interval_95": _bootstrap(differences, seed),
            "better": sum(1 for d in differences if d > 0),
            "worse": sum(1 for d in differences if d < 0)}


def render_markdown(results, header):
    lines = [header, "",
             "| language | system | fn MRR@10 | fn R@1 | fn R@10 | exact fn MRR@10 | file MRR@10 "
             "| no hits | index s | ms/query |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for language, summary in results.items():
        for name, s in summary["systems"].items():
            lines.append(f"| {language} ({summary['queries']} q, "
                         f"{summary['naming_the_answer']} naming it) | {name} | "
                         f"{s['function_mrr']:.3f} | {s['function_recall_1']:.3f} | "
                         f"{s['function_recall_10']:.3f} | {s.get('exact_mrr', 0.0):.3f} | "
                         f"{s['file_mrr']:.3f} | "
                         f"{s['no_hits']} | {s['index_seconds']:.2f} | "
                         f"{s['ms_per_query']:.1f} |")
    compared = {k: v for k, v in results.items() if "comparison" in v}
    if compared:
        lines += ["", "vantrel-search against the better baseline (fn: function level; paired "
                  "bootstrap 95% interval of the MRR@10 difference; queries better / worse):",
                  "",
                  "| language | fn ratio | best baseline | fn difference [95% CI] | better / "
                  "worse | file ratio | file difference [95% CI] |",
                  "|---|---|---|---|---|---|---|"]
        ratios, file_ratios = [], []
        for language, summary in compared.items():
            f, g = summary["comparison"]["function"], summary["comparison"]["file"]
            ratios.append(f["ratio"] or 0.0)
            file_ratios.append(g["ratio"] or 0.0)
            lines.append(f"| {language} | {_times(f['ratio'])} | {f['best_baseline']} | "
                         f"{f['difference']:+.3f} [{f['interval_95'][0]:+.3f}, "
                         f"{f['interval_95'][1]:+.3f}] | {f['better']} / {f['worse']} | "
                         f"{_times(g['ratio'])} ({g['best_baseline']}) | "
                         f"{g['difference']:+.3f} [{g['interval_95'][0]:+.3f}, "
                         f"{g['interval_95'][1]:+.3f}] |")
        lines.append(f"| mean of languages | {_times(_mean(ratios))} | | | | "
                     f"{_times(_mean(file_ratios))} | |")
    warned = sorted({w for summary in results.values()
                     for w in summary["systems"].get(OURS, {}).get("warnings", [])})
    if warned:
        lines += ["", "The command warned: " + "; ".join(warned)]
    corpora = ["", "q: queries; naming it: queries in which the answer's name appears as a word "
               "(Go documentation starts with it by convention). exact: the hit is the function "
               f"itself, not a container of it (it starts at most {EXACT_ABOVE} lines above the "
               f"function and ends at most {EXACT_BELOW} below it).", "",
               "Corpora (files, functions, functions with a usable first sentence):"]
    for language, summary in results.items():
        c = summary["corpus"]
        corpora.append(f"- {language}: {c['files']} files, {c['functions']} functions, "
                       f"{c['documented']} documented; {', '.join(c['packages'])}")
    return "\n".join(lines + corpora) + "\n"


def render_summary(results):
    """One row per language: function MRR@10 of the command and both baselines per split, the
    ratio to the better baseline, and the file-level ratio."""
    splits = [split for split in results if results[split]]
    languages = list(results[splits[0]]) if splits else []
    head = "| language (functions) |" + "".join(
        f" {split}: ours / bm25 fn / bm25 chunks | ratio | file ratio |" for split in splits)
    lines = [head, "|---|" + "---|---|---|" * len(splits)]
    ratios = {split: ([], []) for split in splits}
    for language in languages:
        cells = []
        for split in splits:
            summary = results[split][language]
            mrr = [s["function_mrr"] for s in summary["systems"].values()]
            comparison = summary.get("comparison")
            if comparison is None:
                cells.append(" / ".join(f"{v:.3f}" for v in mrr) + " | - | -")
                continue
            ratios[split][0].append(comparison["function"]["ratio"] or 0.0)
            ratios[split][1].append(comparison["file"]["ratio"] or 0.0)
            cells.append(" / ".join(f"{v:.3f}" for v in mrr) + " | "
                         + _times(comparison["function"]["ratio"]) + " | "
                         + _times(comparison["file"]["ratio"]))
        functions = results[splits[0]][language]["corpus"]["functions"]
        lines.append(f"| {language} ({functions:,}) | " + " | ".join(cells) + " |")
    lines.append("| mean of languages |" + "".join(
        f" | {_times(_mean(ratios[split][0]))} | {_times(_mean(ratios[split][1]))} |"
        for split in splits))
    return "\n".join(lines) + "\n"


def _times(ratio):
    return "-" if ratio is None else f"{ratio:.2f}x"


def write_chart(results, path):
    """Function and file MRR@10 per language and system, one row of panels per split."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    splits = [split for split in results if results[split]]
    if not splits:
        return
    figure, axes = plt.subplots(len(splits), 2, figsize=(11, 3.6 * len(splits)), squeeze=False)
    for row, split in enumerate(splits):
        languages = list(results[split])
        systems = list(results[split][languages[0]]["systems"])
        width = 0.8 / len(systems)
        for axis, key, title in ((axes[row][0], "function_mrr", "function MRR@10"),
                                 (axes[row][1], "file_mrr", "file MRR@10")):
            for number, system in enumerate(systems):
                values = [results[split][lang]["systems"][system][key] for lang in languages]
                axis.bar([i + number * width for i in range(len(languages))], values, width,
                         label=system)
            axis.set_xticks([i + width * (len(systems) - 1) / 2
                             for i in range(len(languages))])
            axis.set_xticklabels(languages)
            axis.set_title(f"{title}, {split} queries")
            axis.set_ylim(0, 1)
        axes[row][0].legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)
