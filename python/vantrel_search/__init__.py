"""vantrel-search: search a source repository through the vantrel_native module.

The package is a client of the module's public functions only (and of its own module
_vantrel_search). Its parts, each using only those listed after it: `cli` (the command line),
`serve` (the MCP server), `index` (the steps of a run, the stored and the live index),
`ranking` (a query's ranking) and `sources` (listing, the cache, the parse, the import graph).
"""

__all__ = ["main"]


def main(argv=None):
    from .cli import main as run
    return run(argv)
