"""vantrel-search: search a source repository through the vantrel_native module.

The package is a client of the module's public functions only. `cli` holds the command, the
other modules its steps: `indexer` (the indexing steps in order), `repository` (finding and
reading files), `cache` (per-file extraction results in SQLite), `extraction` (the parse step, in
worker processes), `graph` (the import graph) and `search` (ranking).
"""

__all__ = ["main"]


def main(argv=None):
    from .cli import main as run
    return run(argv)
