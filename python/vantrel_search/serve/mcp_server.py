"""`vantrel-search serve`: the live index as a Model Context Protocol server over stdio.

stdout carries the protocol only; progress and logs go to stderr. The index is built in a
background thread while the server already answers the handshake; a tool called before it is
ready waits for it. Bad arguments come back as tool errors, never as a dead server.
"""
import os
import sys
import threading
import time
from typing import Annotated, Any, Dict, Literal, Optional

from ..index import indexer
from ..index.live import LiveIndex
from ..ranking import related
from ..sources import filters

SERVER_NAME = "vantrel-search"
MAX_LIMIT = 100
SHOWN_LINES = 20
INSTRUCTIONS = (
    "Searches the source code of one repository (Python, JavaScript, TypeScript, TSX, Rust, Go, "
    "C, C++). The index follows the files on disk: edits, new files and deletions show in the "
    "next call. Start with `search`; use `outline` to see a file's symbols and `find_related` "
    "to widen from a place in the code; `summary` describes the repository.")

Language = Literal["c", "cpp", "go", "javascript", "python", "rust", "tsx", "typescript"]
assert set(Language.__args__) == set(filters.LANGUAGES)


def load_sdk():
    """(server class, tool error class) of the installed MCP SDK; ImportError when absent."""
    try:
        from mcp.server.mcpserver import MCPServer
        from mcp.server.mcpserver.exceptions import ToolError
    except ImportError:
        from mcp.server.fastmcp import FastMCP as MCPServer
        from mcp.server.fastmcp.exceptions import ToolError
    return MCPServer, ToolError


class Service:
    """The tools' logic over a live index built in the background."""

    def __init__(self, native, options, log):
        self._native = native
        self._options = options
        self._log = log
        self._ready = threading.Event()
        self._live = None
        self._failure = None
        self._look_again = False
        self._thread = threading.Thread(target=self._build, name="indexing", daemon=True)
        self._thread.start()

    def _build(self):
        try:
            self._live = LiveIndex(self._native, self._options,
                                   lambda message: self._log(f"warning: {message}"), self._log)
            self._look_again = False
        except indexer.NoSourceFiles as error:
            # Nothing to search yet (a new repository, say): every call looks again.
            self._failure, self._look_again = str(error), True
            self._log(self._failure)
        except Exception as error:  # noqa: BLE001 - reported to every call instead
            self._failure = f"the repository could not be indexed: {error}"
            self._log(self._failure)
        finally:
            self._ready.set()

    def live(self):
        self._ready.wait()
        if self._live is None and self._look_again:
            self._build()
        if self._live is None:
            raise ValueError(self._failure)
        return self._live

    def close(self):
        if self._live is not None:
            self._live.close()

    def search(self, query, limit, language, path_glob):
        if not query or not query.strip():
            raise ValueError("query is empty")
        keep = filters.path_filter([language] if language else (),
                                   [path_glob] if path_glob else ())
        live = self.live()
        started = time.perf_counter()
        result = live.query(query, limit, SHOWN_LINES, {}, path_filter=keep)
        hits = [{key: hit[key] for key in ("path", "line_start", "line_end", "symbol", "kind",
                                           "parent", "score", "code", "truncated")}
                for hit in result["hits"]]
        return {"query": query, "hits": hits,
                "related_files": [{"from": s, "to": t, "relation": r}
                                  for s, t, r, _hop in result["related"]],
                "milliseconds": round((time.perf_counter() - started) * 1e3, 2)}

    def find_related(self, path, line):
        return related.find_related(self.live(), path, line)

    def outline(self, path):
        return related.outline(self.live(), path)

    def summary(self):
        report = self.live().report()
        return {key: report[key] for key in (
            "repository", "files", "bytes", "files_per_language", "symbols", "import_edges",
            "unresolved_imports", "top_files", "import_cycles", "skipped", "skipped_bytes",
            "other_files")}


def build_server(service):
    """The MCP server object with the four tools."""
    from pydantic import Field

    server_class, tool_error = load_sdk()
    server = server_class(SERVER_NAME, instructions=INSTRUCTIONS, log_level="WARNING")

    def call(function, *args):
        try:
            return function(*args)
        except (ValueError, filters.FilterError, related.PlaceError) as error:
            raise tool_error(str(error)) from None

    @server.tool(description=(
        "Search the repository's code for a natural-language or identifier query. Returns "
        "the best hits (path, line_start, line_end, symbol, kind, parent, score, code) and "
        "import-graph neighbours of their files. Filter by language or by a path glob "
        "('*.py', 'src/**', '!tests/**')."))
    def search(
        query: Annotated[str, Field(description="What to look for, e.g. 'parse config file' "
                                                "or 'HttpClient.send'")],
        limit: Annotated[int, Field(ge=1, le=MAX_LIMIT, description="Hits to return")] = 10,
        language: Annotated[Optional[Language], Field(
            description="Only files of this language")] = None,
        path_glob: Annotated[Optional[str], Field(
            description="Only paths matching this glob (gitignore style; '!' excludes)")] = None,
    ) -> Dict[str, Any]:
        return call(service.search, query, limit, language, path_glob)

    @server.tool(description=(
        "What is related to a file, or to the symbol enclosing a line of it: files linked by "
        "imports (up to two hops, with the relation) and symbols elsewhere whose code reads "
        "alike. Paths are relative to the repository root."))
    def find_related(
        path: Annotated[str, Field(description="A source file of the repository")],
        line: Annotated[Optional[int], Field(ge=1, description="A line in the file (1-based); "
                                                               "omit for the whole file")] = None,
    ) -> Dict[str, Any]:
        return call(service.find_related, path, line)

    @server.tool(description=(
        "The symbols (functions, classes, methods, ...) of one source file with their kinds, "
        "line ranges, enclosing symbol, signature and first documentation line."))
    def outline(
        path: Annotated[str, Field(description="A source file of the repository")],
    ) -> Dict[str, Any]:
        return call(service.outline, path)

    @server.tool(description=(
        "An overview of the repository: files and bytes per language, symbol count, the most "
        "central files of the import graph, import cycles, and files left out and why."))
    def summary() -> Dict[str, Any]:
        return call(service.summary)

    return server


def serve(native, options, err=sys.stderr):
    """Run the server until the client closes stdin; returns the exit status."""

    def log(message):
        print(f"vantrel-search serve: {message}", file=err, flush=True)

    service = Service(native, options, log)
    server = build_server(service)
    log(f"serving {options.path} over stdio (process {os.getpid()})")
    try:
        server.run("stdio")
    finally:
        service.close()
    log("the client closed the connection; stopping")
    return 0
