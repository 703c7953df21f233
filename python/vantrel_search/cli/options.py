"""What the command line and its subcommands share: the program's name, its exit statuses, the
error that ends a run, and the options of how a repository is indexed."""
import argparse

from ..sources import repository

PROGRAM = "vantrel-search"
# Chunks cover the first 8 KiB of each file: the BM25 index over them is the largest cost of a
# warm run (on /usr/include, 16 KiB made it about 40% of the run), while the start of a file
# (its header comment, includes and first declarations) is where a file says what it is.
DEFAULT_CHUNK_BYTES = 8 * 1024


# Exit statuses, as grep and rg have them, plus the module and the signals.
FOUND = 0            # some query found something
NOTHING_FOUND = 1    # no query found anything
ERROR = 2            # usage and path errors, and any other error (argparse exits 2 too)
MODULE_MISSING = 3   # the native module cannot be loaded or lacks a function
INTERRUPTED = 130    # SIGINT (128 + 2)
TERMINATED = 143     # SIGTERM (128 + 15)


class CommandError(Exception):
    """Ends the command with a one-line message and the given exit status."""

    def __init__(self, message, status=NOTHING_FOUND):
        super().__init__(message)
        self.status = status


def add_index_options(parser):
    """The options of how a repository is indexed, shared by the search and its subcommands."""
    parser.add_argument("--cache-dir", metavar="DIR",
                        help="cache folder (default: $XDG_CACHE_HOME/vantrel-search)")
    parser.add_argument("--no-cache", action="store_true", help="neither read nor write a cache")
    parser.add_argument("-j", "--jobs", type=positive, default=None, metavar="N",
                        help="parsing processes (default: the processors available)")
    parser.add_argument("--deep", action="store_true",
                        help="also extract base classes (Python, TypeScript) and calls (Python, "
                             "Go), indexing each class by its bases and each function by the "
                             "names it calls (in the same parse; without the command's "
                             "extension module, one more parse per file for each)")
    parser.add_argument("--no-ignore", action="store_true",
                        help="search every folder: neither git's ignore rules nor the built-in "
                             "exclusions (" + ", ".join(sorted(repository.SKIPPED_DIRECTORIES))
                             + "); hidden folders stay out")
    parser.add_argument("--max-file-bytes", type=positive,
                        default=repository.DEFAULT_MAX_FILE_BYTES, metavar="BYTES",
                        help="skip larger files (default: %(default)s)")
    parser.add_argument("--chunk-bytes", type=non_negative, default=DEFAULT_CHUNK_BYTES,
                        metavar="BYTES",
                        help="index up to BYTES characters of each file's code outside its "
                             "symbols, in 60-line chunks (default: %(default)s)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar and no cache warnings on stderr")


def positive(text):
    value = non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def non_negative(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative number, got {text!r}")
    return value
