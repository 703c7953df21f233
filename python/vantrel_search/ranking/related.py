"""Answers about one place in the code, over a live index: a file's outline, and what is related
to a file or a line of it (neighbours in the import graph, and code that reads like the
enclosing symbol).
"""
import os
import posixpath

GRAPH_HOPS = 2
SIMILAR_QUERY_CHARS = 2000
SIMILAR_SHOWN_LINES = 6


class PlaceError(ValueError):
    """A path or line that names no place in the indexed repository; the message says why."""


def _symbol_record(record):
    name, kind, start, end, signature, docstring, parent = record[:7]
    return {"name": name, "kind": kind, "line_start": start, "line_end": end,
            "parent": parent, "signature": signature,
            "doc": (docstring or "").strip().split("\n")[0][:200] or None}


def repository_path(live, path):
    """The repository-relative form of path (relative to the repository root, or absolute),
    which must name an indexed source file."""
    if not isinstance(path, str) or not path.strip():
        raise PlaceError("path is empty")
    text = path.strip()
    if os.path.isabs(text):
        full = os.path.realpath(text)
    else:
        full = os.path.realpath(os.path.join(live.root, text))
    relative = os.path.relpath(full, live.root)
    if relative == os.pardir or relative.startswith(os.pardir + os.sep):
        raise PlaceError(f"{path} is outside the repository {live.root}")
    relative = relative.replace(os.sep, "/")
    live.refresh()
    if relative not in live.files:
        if os.path.isdir(full):
            raise PlaceError(f"{path} is a folder; give a source file")
        if relative in live.skipped:
            raise PlaceError(f"{path} is not indexed ({live.skipped[relative]})")
        if not os.path.exists(full):
            raise PlaceError(f"{path} does not exist in the repository {live.root}")
        raise PlaceError(f"{path} is not a source file of a supported language")
    return relative


def outline(live, path):
    """The symbols of one file, in file order."""
    relative = repository_path(live, path)
    with live.lock:
        records = list(live.payloads[relative].get("symbols", ()))
        language = live.files[relative]
        lines = live.texts[relative].count("\n") + 1
    symbols = sorted((_symbol_record(r) for r in records),
                     key=lambda s: (s["line_start"], -s["line_end"], s["name"]))
    return {"path": relative, "language": language, "lines": lines, "symbols": symbols}


def _enclosing(records, line):
    """The innermost symbol spanning line, or None."""
    best = None
    for record in records:
        start, end = record[2], record[3]
        if start <= line <= end and (best is None or end - start < best[3] - best[2]):
            best = record
    return best


def _graph_neighbours(live, relative, limit):
    native = live.native
    with live.lock:
        edges = live.graph.edges
    if not edges:
        return []
    walked = native.bfs_traversal_edges(edges, [relative], GRAPH_HOPS, limit, True)
    hops = native.bfs_expansion(edges, [relative], GRAPH_HOPS, limit + 1, True)
    found = []
    seen = {relative}
    for source, target, relation, hop in walked:
        other = target if source in seen and target not in seen else source
        if other in seen:
            continue
        seen.add(other)
        found.append({"path": other, "hops": hops.get(other, hop), "relation": relation,
                      "via": source if other == target else target})
    return found[:limit]


def _similar_text(live, relative, symbol):
    if symbol is not None:
        name, kind, _start, _end, signature, docstring, parent = symbol[:7]
        return " ".join(filter(None, (name, parent, signature,
                                      (docstring or "")[:SIMILAR_QUERY_CHARS])))
    with live.lock:
        names = [record[0] for record in live.payloads[relative].get("symbols", ())][:40]
        head = live.texts[relative][:SIMILAR_QUERY_CHARS]
    stem = posixpath.splitext(posixpath.basename(relative))[0]
    return " ".join([stem] + names) if names else stem + " " + head


def find_related(live, path, line=None, limit=10):
    """Files and symbols related to a file, or to the symbol around one of its lines."""
    relative = repository_path(live, path)
    with live.lock:
        records = list(live.payloads[relative].get("symbols", ()))
        lines = live.texts[relative].count("\n") + 1
    symbol = None
    if line is not None:
        if not isinstance(line, int) or isinstance(line, bool) or line < 1:
            raise PlaceError(f"line must be a positive whole number, got {line!r}")
        if line > lines:
            raise PlaceError(f"{relative} has {lines} lines; line {line} is past its end")
        symbol = _enclosing(records, line)
    result = live.query(_similar_text(live, relative, symbol), limit + 4, SIMILAR_SHOWN_LINES,
                        {})
    place = (symbol[2], symbol[3]) if symbol is not None else None
    similar = []
    for hit in result["hits"]:
        if hit["path"] == relative and (place is None or (
                hit["line_start"] <= place[1] and place[0] <= hit["line_end"])):
            continue   # the place itself
        similar.append(hit)
    return {"path": relative, "line": line,
            "symbol": _symbol_record(symbol) if symbol is not None else None,
            "files": _graph_neighbours(live, relative, limit),
            "similar": similar[:limit]}
