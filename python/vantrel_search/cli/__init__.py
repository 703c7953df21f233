"""The command line: arguments, the run of a search, its subcommands (`related`, `serve`) and
their output. Uses every other part of the package; nothing below imports it.

`main` is the `vantrel-search` entry point."""
from .command import main

__all__ = ["main"]
