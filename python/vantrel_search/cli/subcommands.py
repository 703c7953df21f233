"""The subcommands: `related FILE[:LINE]` and `serve [PATH]`."""
import argparse
import json
import os
import subprocess
import sys

from ..index import indexer
from ..index.live import LiveIndex
from ..ranking import related
from .options import PROGRAM, CommandError, add_index_options, positive
from .output import Style

SERVE_EPILOG = """\
The server speaks the Model Context Protocol over stdin and stdout and offers the tools
search, find_related, outline and summary over a live index of PATH: files changed, added or
removed on disk show in the next call. Register it with an MCP client as the command
`vantrel-search serve /path/to/repository` (see the README). It needs the MCP SDK, which runs on
Python 3.10 or newer: `pip install .[mcp]` (or `pip install vantrel-native[mcp]`)."""


def parse_subcommand(name, argv):
    if name == "serve":
        parser = argparse.ArgumentParser(
            prog=f"{PROGRAM} serve", epilog=SERVE_EPILOG,
            formatter_class=argparse.RawDescriptionHelpFormatter,
            description="Serve searches of a repository to coding agents over MCP (stdio).")
        parser.add_argument("path", nargs="?", default=".",
                            help="repository folder (default: the current folder)")
    else:
        parser = argparse.ArgumentParser(
            prog=f"{PROGRAM} related",
            description="Show what is related to a file, or to the symbol around one of its "
                        "lines: files linked by imports, and code that reads alike.")
        parser.add_argument("place", metavar="FILE[:LINE]",
                            help="a source file, optionally with a line number")
        parser.add_argument("--root", metavar="DIR",
                            help="the repository folder (default: the git work tree of FILE, "
                                 "else the current folder when FILE is below it, else FILE's "
                                 "folder)")
        parser.add_argument("--json", action="store_true", help="print one JSON object")
        parser.add_argument("-n", "--limit", type=positive, default=10, metavar="N",
                            help="files and symbols shown (default: 10)")
        parser.add_argument("--color", choices=("auto", "always", "never"), default="auto",
                            help="colour the output (auto: on a terminal unless NO_COLOR)")
    add_index_options(parser)
    args = parser.parse_args(argv)
    args.command = name
    if name == "related":
        args.file, args.line = _split_place(parser, args.place)
        args.path = args.root or _repository_of(args.file)
    return args


def _split_place(parser, place):
    """(file, line or None) of FILE[:LINE]; a file whose own name ends in ':digits' wins."""
    head, colon, tail = place.rpartition(":")
    if colon and tail.isdigit() and head and not os.path.exists(place):
        line = int(tail)
        if line < 1:
            parser.error(f"line numbers start at 1: {place}")
        return head, line
    return place, None


def _repository_of(file):
    folder = os.path.dirname(os.path.abspath(file))
    if os.path.isdir(folder):
        try:
            completed = subprocess.run(["git", "-C", folder, "rev-parse", "--show-toplevel"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True, check=True)
            return completed.stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            pass
    here = os.path.realpath(os.getcwd())
    full = os.path.realpath(file)
    if full.startswith(here + os.sep):
        return "."
    return folder


def run_subcommand(native, args, out, err, warn):
    if args.command == "serve":
        return _serve(native, args, err)
    try:
        live = LiveIndex(native, args, warn, watch=False)
    except indexer.NoSourceFiles as error:
        raise CommandError(str(error)) from None
    try:
        answer = related.find_related(live, os.path.abspath(args.file), args.line, args.limit)
    except related.PlaceError as error:
        raise CommandError(str(error), 2) from None
    finally:
        live.close()   # waits for the stored index, which the next run reads back
    if args.json:
        json.dump(answer, out, indent=1)
        out.write("\n")
    else:
        _print_related(answer, live.root, args, out)
    return 0


def _print_related(answer, root, args, out):
    style = Style.for_stream(out, args.color)

    def shown(path):
        return os.path.relpath(os.path.join(root, path))

    where = answer["path"] + (f":{answer['line']}" if answer["line"] else "")
    symbol = answer["symbol"]
    if symbol:
        owner = f"{symbol['parent']}." if symbol["parent"] else ""
        where += f"  {symbol['kind']} {owner}{symbol['name']} " \
                 f"(lines {symbol['line_start']}-{symbol['line_end']})"
    print(style("query", f"== related to {where}"), file=out)
    print("   files linked by imports:" if answer["files"] else
          "   files linked by imports: none", file=out)
    for entry in answer["files"]:
        relation = entry["relation"].replace("_", " ")
        hops = f"{entry['hops']} hop{'s' if entry['hops'] != 1 else ''}"
        print(f"     {style('path', shown(entry['path']))}  ({entry['via']} {relation} it, "
              f"{hops})", file=out)
    print("   code that reads alike:" if answer["similar"] else
          "   code that reads alike: none", file=out)
    for hit in answer["similar"]:
        label = f"  {hit['kind']} {hit['symbol']}" if hit["symbol"] else ""
        print(f"     {style('path', shown(hit['path']))}:"
              f"{style('lines', str(hit['line_start']))}{style('symbol', label)}", file=out)


def _serve(native, args, err):
    if sys.version_info < (3, 10):
        raise CommandError(
            "serve needs the MCP SDK, which runs on Python 3.10 or newer; this is "
            f"{sys.implementation.name} {sys.version.split()[0]}. Run it under CPython 3.10+ "
            "after `pip install .[mcp]`.", 3)
    from ..serve import mcp_server
    try:
        mcp_server.load_sdk()
    except ImportError as error:
        raise CommandError(
            f"serve needs the MCP SDK ({error}): install it with `pip install .[mcp]` "
            "(or `pip install mcp`) into this Python environment.", 3) from None
    root = os.path.realpath(args.path)
    if not os.path.isdir(root):
        what = "path not found" if not os.path.exists(root) else "not a directory"
        raise CommandError(f"{what}: {root}", 2)
    return mcp_server.serve(native, args, err)
