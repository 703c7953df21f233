"""`vantrel-search serve`, end to end: the server started as a subprocess through the MCP SDK's
own stdio client, on a small repository that the test edits while the server runs."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import vantrel_native

SOURCE_PACKAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))

REPOSITORY = {
    "shop/__init__.py": "",
    "shop/cart.py": """
        from shop.pricing import apply_discount


        class ShoppingCart:
            def add_item(self, item, quantity):
                \"\"\"Put quantity of item in the cart.\"\"\"
                self.items.append((item, quantity))

            def total_price(self):
                return apply_discount(sum(q * i.price for i, q in self.items))
        """,
    "shop/pricing.py": """
        def apply_discount(amount):
            return amount * 0.9
        """,
    "shop/legacy.py": """
        def export_invoice_pdf(order):
            return b"%PDF"
        """,
    "web/routes.ts": """
        export function renderCheckoutPage(cart: unknown): string {
          return '<form>' + String(cart) + '</form>';
        }
        """,
}


def _write(root, name, text):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text).lstrip("\n"))


def _field(obj, snake, camel):
    """A field of an SDK object under either of its spellings across SDK versions."""
    return getattr(obj, snake) if hasattr(obj, snake) else getattr(obj, camel)


def _server_command(repo, cache):
    env = {"PYTHONPATH": os.pathsep.join(filter(None, [SOURCE_PACKAGES,
                                                       os.environ.get("PYTHONPATH")]))}
    return sys.executable, ["-m", "vantrel_search", "serve", str(repo), "--cache-dir",
                            str(cache)], env


async def _call(session, tool, arguments):
    """(is_error, decoded JSON or error text) of one tool call."""
    result = await session.call_tool(tool, arguments)
    text = "".join(block.text for block in result.content if hasattr(block, "text"))
    if _field(result, "is_error", "isError"):
        return True, text
    return False, json.loads(text)


async def _scenario(repo, cache, errlog):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    command, args, env = _server_command(repo, cache)
    parameters = StdioServerParameters(command=command, args=args, env=env)
    async with stdio_client(parameters, errlog=errlog) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            await _check_tools(session)
            await _check_search_follows_the_disk(session, repo)
            await _check_bad_arguments(session)
            await _check_related_and_outline(session)


async def _check_tools(session):
    listed = await session.list_tools()
    tools = {tool.name: tool for tool in listed.tools}
    assert set(tools) == {"search", "find_related", "outline", "summary"}
    schemas = {name: _field(tool, "input_schema", "inputSchema") for name, tool in tools.items()}
    assert all(tool.description for tool in tools.values())
    search = schemas["search"]["properties"]
    assert schemas["search"]["required"] == ["query"]
    assert search["limit"]["type"] == "integer" and search["limit"]["minimum"] == 1
    languages = json.dumps(search["language"])
    assert all(name in languages for name in ("python", "typescript", "cpp"))
    assert set(schemas["find_related"]["properties"]) == {"path", "line"}
    assert schemas["find_related"]["required"] == ["path"]
    assert schemas["outline"]["required"] == ["path"]
    assert not schemas["summary"].get("properties")


def _paths(answer):
    return [hit["path"] for hit in answer["hits"]]


async def _check_search_follows_the_disk(session, repo):
    error, answer = await _call(session, "search", {"query": "apply discount", "limit": 3})
    assert not error, answer
    assert _paths(answer)[0] == "shop/pricing.py"
    assert answer["hits"][0]["symbol"] == "apply_discount"
    assert answer["hits"][0]["code"].startswith("def apply_discount(amount):")

    # A new file and a changed one show in the next call.
    _write(repo, "shop/shipping.py", """
        def estimate_parcel_weight(items):
            return sum(item.weight for item in items)
        """)
    with open(repo / "shop" / "pricing.py", "a") as handle:
        handle.write("\n\ndef convert_currency_rate(amount, rate):\n    return amount * rate\n")
    error, answer = await _call(session, "search", {"query": "estimate parcel weight"})
    assert not error and _paths(answer)[0] == "shop/shipping.py", answer
    error, answer = await _call(session, "search", {"query": "convert currency rate"})
    assert not error and answer["hits"][0]["symbol"] == "convert_currency_rate", answer
    assert answer["hits"][0]["line_start"] == 5

    # Filters: language and path glob.
    error, answer = await _call(session, "search", {"query": "cart", "language": "typescript"})
    assert not error and set(_paths(answer)) == {"web/routes.ts"}, answer
    error, answer = await _call(session, "search", {"query": "cart", "path_glob": "shop/**"})
    assert not error and answer["hits"] and all(p.startswith("shop/") for p in _paths(answer))

    # A deleted file is gone from the next answer.
    (repo / "shop" / "legacy.py").unlink()
    error, answer = await _call(session, "search", {"query": "export invoice pdf"})
    assert not error and "shop/legacy.py" not in _paths(answer), answer

    error, summary = await _call(session, "summary", {})
    assert not error
    assert summary["files_per_language"] == {"python": 4, "typescript": 1}
    assert summary["import_edges"] == 1


BAD_CALLS = [
    ("search", {"query": "cart", "limit": -1}, "limit"),
    ("search", {"query": "cart", "limit": 0}, "limit"),
    ("search", {"query": "cart", "language": "cobol"}, "language"),
    ("search", {"query": "cart", "path_glob": "[abc"}, "unclosed"),
    ("search", {"query": "   "}, "query is empty"),
    ("search", {}, "query"),
    ("outline", {"path": "../outside.py"}, "outside the repository"),
    ("outline", {"path": "/etc/passwd"}, "outside the repository"),
    ("outline", {"path": "shop/missing.py"}, "does not exist"),
    ("outline", {"path": "shop"}, "is a folder"),
    ("find_related", {"path": "shop/cart.py", "line": 999}, "past its end"),
    ("find_related", {"path": "shop/cart.py", "line": 0}, "line"),
    ("find_related", {"path": "shop/legacy.py"}, "does not exist"),
]


async def _check_bad_arguments(session):
    for tool, arguments, message in BAD_CALLS:
        error, text = await _call(session, tool, arguments)
        assert error, (tool, arguments, text)
        assert message in text, (tool, arguments, text)
    # The server is still there.
    error, answer = await _call(session, "search", {"query": "shopping cart"})
    assert not error and answer["hits"]


async def _check_related_and_outline(session):
    error, outline = await _call(session, "outline", {"path": "shop/cart.py"})
    assert not error, outline
    assert [(s["name"], s["kind"], s["line_start"]) for s in outline["symbols"]] == [
        ("ShoppingCart", "class", 4), ("add_item", "method", 5), ("total_price", "method", 9)]
    assert outline["symbols"][1]["parent"] == "ShoppingCart"

    error, answer = await _call(session, "find_related", {"path": "shop/cart.py", "line": 6})
    assert not error, answer
    assert answer["symbol"]["name"] == "add_item"
    assert [(f["path"], f["relation"]) for f in answer["files"]] == [
        ("shop/pricing.py", "imports")]
    assert all(not (hit["path"] == "shop/cart.py" and hit["line_start"] == 5)
               for hit in answer["similar"])


def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def _served_repository(tmp_path, monkeypatch):
    """(anyio, the repository folder) for a test that starts the server through the SDK's
    client, skipping where the SDK or the engine is missing. The client gives a server 2 s
    after closing its stdin, then sends SIGTERM; on a loaded machine that could be a kill
    where the server would have stopped by itself (or before it wrote its stored index), so
    it gets all the time it needs."""
    pytest.importorskip("mcp", reason="the MCP SDK is not installed (pip install .[mcp])")
    import anyio
    import mcp.client.stdio

    if not hasattr(vantrel_native, "BM25Engine"):
        pytest.skip("vantrel_native lacks the search engine")
    monkeypatch.setattr(mcp.client.stdio, "PROCESS_TERMINATION_TIMEOUT", 60.0, raising=False)
    repo = tmp_path / "repo"
    for name, text in REPOSITORY.items():
        _write(repo, name, text)
    return anyio, repo


def test_server_follows_the_repository_and_stops_with_its_client(tmp_path, monkeypatch, caplog):
    anyio, repo = _served_repository(tmp_path, monkeypatch)
    errors = tmp_path / "server.log"
    with open(errors, "w") as errlog:
        anyio.run(_scenario, repo, tmp_path / "cache", errlog)
    log = errors.read_text()
    # Closing stdin ends the server by itself: it says so, and no signal stopped it.
    assert "the client closed the connection; stopping" in log, log
    assert "terminated" not in log and "Traceback" not in log, log
    pid = int(log.split("(process ")[1].split(")")[0])
    assert _gone(pid)
    # stdout carried the protocol only: the client could read every line of it.
    unreadable = [r.getMessage() for r in caplog.records if "JSONRPC" in r.getMessage()]
    assert not unreadable, unreadable


def _hide_the_sdk(tmp_path):
    """A PYTHONPATH entry under which `import mcp` fails as it does where the SDK is absent."""
    hidden = tmp_path / "without-mcp"
    (hidden / "mcp").mkdir(parents=True)
    (hidden / "mcp" / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'mcp'\", name='mcp')\n")
    return str(hidden)


def test_serve_without_the_sdk_says_what_to_do(tmp_path):
    # Under PyPy 3.9 the interpreter is too old for the SDK; under CPython the SDK is hidden.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [_hide_the_sdk(tmp_path), SOURCE_PACKAGES,
                                                      env.get("PYTHONPATH")]))
    completed = subprocess.run(
        [sys.executable, "-m", "vantrel_search", "serve", str(tmp_path)], env=env,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        timeout=120)
    assert completed.returncode == 3
    assert completed.stdout == ""
    lines = completed.stderr.splitlines()
    assert len(lines) == 1 and "pip install .[mcp]" in lines[0], completed.stderr
    if sys.version_info < (3, 10):
        assert "Python 3.10 or newer" in lines[0]
    else:
        assert "No module named 'mcp'" in lines[0]


def test_a_repository_without_sources_is_looked_at_again(tmp_path):
    # An agent may start the server on a new repository and write its first file later.
    if not hasattr(vantrel_native, "BM25Engine"):
        pytest.skip("vantrel_native lacks the search engine")
    from vantrel_search.index import indexer
    from vantrel_search.serve.mcp_server import Service

    repo = tmp_path / "repo"
    _write(repo, "README.md", "nothing to search yet\n")
    service = Service(vantrel_native, indexer.Options(path=str(repo), no_cache=True,
                                                      quiet=True), lambda message: None)
    try:
        with pytest.raises(ValueError, match="no source files"):
            service.search("parcel weight", 5, None, None)
        _write(repo, "shipping.py", """
            def estimate_parcel_weight(items):
                return sum(item.weight for item in items)
            """)
        answer = service.search("parcel weight", 5, None, None)
        assert [hit["symbol"] for hit in answer["hits"]] == ["estimate_parcel_weight"]
    finally:
        service.close()


async def _answers(repo, cache, errlog, change=None):
    """The answers of a server started on repo: searches, an outline and the summary, then,
    after change(repo), a search for what the change wrote."""
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    command, args, env = _server_command(repo, cache)
    parameters = StdioServerParameters(command=command, args=args, env=env)
    answers = []
    async with stdio_client(parameters, errlog=errlog) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            for query in ("apply discount", "shopping cart add item", "render checkout page"):
                error, answer = await _call(session, "search", {"query": query, "limit": 5})
                assert not error, answer
                answer.pop("milliseconds")
                answers.append(answer)
            answers.append(await _call(session, "outline", {"path": "shop/cart.py"}))
            answers.append(await _call(session, "summary", {}))
            if change is not None:
                query = change(repo)
                error, answer = await _call(session, "search", {"query": query, "limit": 1})
                assert not error, answer
                answers.append(answer["hits"][0]["symbol"])
    return answers


def _add_shipping(repo):
    _write(repo, "shop/shipping.py", "def estimate_parcel_weight(items):\n    return 1\n")
    return "estimate parcel weight"


def test_a_second_server_reads_the_index_back(tmp_path, monkeypatch):
    anyio, repo = _served_repository(tmp_path, monkeypatch)
    logs = []
    found = []
    for start in ("built", "read back"):
        errors = tmp_path / f"{start}.log"
        with open(errors, "w") as errlog:
            found.append(anyio.run(_answers, repo, tmp_path / "cache", errlog,
                                   _add_shipping if start == "read back" else None))
        logs.append(errors.read_text())
    assert "read back" not in logs[0] and "stored the index" in logs[0], logs[0]
    assert "read back" in logs[1] and "stored the index" not in logs[1], logs[1]
    assert found[1][:-1] == found[0]
    assert found[1][-1] == "estimate_parcel_weight"
