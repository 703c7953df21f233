"""Factors on a document's text score that do not come from the query's words matching its text.

- Tests, examples and benchmarks rank at half the code they exercise (TEST_FACTOR): a question
  about what code does is answered by the code, while a test of it repeats its words (its name,
  its arguments, what it checks) in a body that is mostly set-up, and often more of them than
  the code itself. They stay searchable; a test whose text matches twice better than anything
  else still comes first. A test is a file in a test folder or named as
  one, or a test function among code (`test_...`, Go's `TestX`, a Rust `#[test]` function).
- A symbol named by the query's first word, exactly as written, ranks above others: that is
  how a reader asks about a function whose name they know ("ParseConfig reads..."), and how Go
  documentation begins. Only the exact spelling counts, so that "Returns the..." does not favour
  a function called `returns`; a name mentioned later in a question is as often the type it
  works on or a function it calls, which its words already match. In C and C++ a first word
  spelled as a plain word (Open, Create, allocate) names nothing: there a question begins with
  a verb, not with a name, and C++ classes have methods called Open or Add by the dozen.
- A symbol whose name the query spells out ranks above one whose name it only touches: the
  name's share of parts that the query says, function words and short spellings included
  (analysis.said), adds up to COVERAGE_WEIGHT, squared so that a name said whole counts far
  more than half of one. "Returns true if the semaphore is closed" says all of is_closed and
  half of close_semaphore_permits... The name field's BM25 rewards the rare words of a name
  whatever the rest of it; this rewards leaving nothing of the name unsaid. A name of one part
  earns half of it: a question of a dozen words says some one-word name (`bucket`, `config`,
  `skip`) by chance far more often than all the parts of a longer one, and that name's field
  already scores its one word highest. The name the query begins with earns it all. A C or
  C++ name's parts that join words without separators count by the words they spell
  (findlabel: find, label; documents.segment_names), and a part that abbreviates a word the
  question says counts as said (wksp: workspace, inc: increase; abbreviates).
- A function whose name the question writes as code after its first word (mentioned:
  mi_thread_init, ZSTD_compressStream2, _.isEqual, baseIsEqualDeep) gains nothing from the name
  being said: there the name is what the answer calls, wraps, is called by or is a variant of
  ("Initialize the heap, called from mi_thread_init", "This method is like _.isEqual except
  that it accepts a customizer"). A constructor or a class keeps it: a question often names the
  type it makes later on ("Create DBOptions with default values").
- In C and C++, a macro, typedef, enumerator, enum, union or struct, and a chunk of the code
  outside symbols, ranks at 0.6 of a function (KIND_FACTORS): questions ask what code does,
  while a header holds many more of those short definitions than functions, each with a
  comment of its own whose words match as well as a function's. (A C++ class keeps its rank:
  a question about a method often lands on its class.)
  A function declared by a prototype in a header ranks at DECLARED_FACTOR of it: the two share
  their evidence (documents.pair_twins), and the declaration is where a header documents it.
  In a header of a library's internal functions (declared with a macro of hidden or internal
  visibility, documents.internal_macros) it is the other way round: such a header lists them,
  their documentation is with the code.
  So does a C++ method that overrides one of a base class (documents.mark_overrides): an
  interface documents its methods, a wrapper's forwarding override restates them.
- A Rust associated type (`type Item = T;` in a trait's implementation) ranks at
  ASSOCIATED_FACTOR: it restates what the trait declares, is one line long, and its name
  (Item, Value, Output, Error) is a word that questions say about everything.
- A C++ constructor or destructor ranks at CONSTRUCTOR_FACTOR: its name is its class's, which
  a question about any of the class's methods says, while it only sets up or tears down.
- A file's PageRank in the import graph adds at most PRIOR_WEIGHT, a weak preference for
  central files among hits that match alike.
- A file in a folder of one platform's port (win, win32, aix, os390, sunos... _PORT_FOLDERS)
  ranks at PORT_FACTOR: a portable library answers a question about what it does in its
  common code and its main platform first, while each port restates the same operations with
  the same words (libuv's src/win/fs.c beside src/unix/fs.c). A question that names the
  platform still finds it through the file's folders (file_names.py).
"""
import re

from . import analysis
from ..sources.repository import language_of

TEST_FACTOR = 0.5
NAMED_FACTOR = 1.6
PRIOR_WEIGHT = 0.05
COVERAGE_WEIGHT = 0.5
COVERAGE_PARTS = 2      # parts a name needs for the whole of COVERAGE_WEIGHT
DECLARED_FACTOR = 0.9
ASSOCIATED_FACTOR = 0.6
CONSTRUCTOR_FACTOR = 0.6
PORT_FACTOR = 0.7   # tuning part of the agents' questions: libuv 0.60 -> 0.71 NDCG@10
# The kinds that gain nothing from a name the question mentions after its first word.
CALLED_KINDS = frozenset(("function", "prototype", "method"))
# C and C++ definitions that name a value or a type rather than code that does something.
# So does a chunk of the code outside every symbol, which in C and C++ is preprocessor scaffolding
# (includes, conditions, configuration) rather than statements that run.
KIND_FACTORS = dict.fromkeys(("macro", "typedef", "enumerator", "enum", "union", "struct", None),
                             0.6)

# Folders whose code tests, shows or measures the rest.
_TEST_FOLDERS = frozenset((
    "test", "tests", "testing", "__tests__", "__mocks__", "testdata", "testsuite", "testutil",
    "testutils", "spec", "specs",
    "example", "examples", "bench", "benches", "benchmark", "benchmarks", "fixtures"))
_TEST_FILE = re.compile(
    r"^test_|_test\.(?:go|py|rs|c|cc|cpp)$|_tests\.rs$|\.(?:test|spec)\.[cm]?[jt]sx?$|"
    r"^conftest\.py$")
# Test functions by name (Python's test_x, Go's TestX, BenchmarkX, FuzzX).
_TEST_NAME = re.compile(r"test_|(?:Test|Benchmark|Fuzz)[A-Z_]")
# A Rust test attribute as documents.py sees the line, identifiers split (#[tokio::test] ->
# '#[tokio  test]').
_TEST_ATTRIBUTE = re.compile(r"\s*#\[(?:\w+\s+)*test\b")
# A word as English spells it, at the start of a sentence or within it.
_PLAIN = re.compile(r"[A-Z]?[a-z]+")


def is_test_path(path):
    """Whether a repository-relative path holds tests, examples or benchmarks."""
    folder, _slash, name = path.rpartition("/")
    return (bool(folder) and not _TEST_FOLDERS.isdisjoint(folder.split("/"))
            or _TEST_FILE.search(name) is not None)


_PORT_FOLDERS = frozenset((
    "win", "win32", "win64", "windows", "msvc", "mingw", "cygwin", "aix", "os390", "zos",
    "sunos", "solaris", "haiku", "qnx", "hurd", "ibmi", "os400", "cloudabi"))


def is_port_path(path):
    """Whether a repository-relative path lies in a folder of one platform's port."""
    folder, _slash, name = path.rpartition("/")
    return bool(folder) and not _PORT_FOLDERS.isdisjoint(folder.lower().split("/"))


def is_test_symbol(name, lines, line_start):
    """Whether a symbol is a test function by its name or, in Rust, by an attribute on one of
    the two lines above it (`lines`: the file's lines with identifiers split, 1-based
    `line_start`)."""
    if name and _TEST_NAME.match(name):
        return True
    for above in (line_start - 2, line_start - 3):
        if 0 <= above < len(lines) and lines[above].lstrip().startswith("#["):
            if _TEST_ATTRIBUTE.match(lines[above]):
                return True
    return False


def coverage_factor(parts, said, named=False):
    """The factor of a symbol whose name has the folded `parts` for a query that `said`
    (`named`: the query begins with the name)."""
    if not parts:
        return 1.0
    count = 0
    for part in parts:      # a loop, not sum() over a generator: this runs for every candidate
        if part in said:
            count += 1
    share = count / len(parts)
    weight = COVERAGE_WEIGHT
    if not named and len(parts) < COVERAGE_PARTS:
        weight *= len(parts) / COVERAGE_PARTS
    return 1.0 + weight * share * share


class Priors:
    """The factor of each file that does not depend on the query: its PageRank share, lowered
    for a file of tests. A test function in a file of code is lowered by TEST_FACTOR too."""

    def __init__(self, files, rank):
        top = max(rank.values(), default=0.0)
        self.files = {}
        self._name_stems = {}   # name -> the stems of its parts
        self._stems = {}        # word -> its stem, for the names' parts
        self.c_family = frozenset(path for path in files if language_of(path) in ("c", "cpp"))
        self._ceilings = None
        for path in files:
            factor = 1.0 + PRIOR_WEIGHT * rank.get(path, 0.0) / top if top > 0 else 1.0
            if is_port_path(path):
                factor *= PORT_FACTOR
            self.files[path] = factor * TEST_FACTOR if is_test_path(path) else factor

    def of(self, document, named, said=frozenset(), mentioned=frozenset(), abbreviations=None):
        """The factor of a document for a query whose first identifier is `named`, whose
        words fold to `said`, that writes the identifiers `mentioned` later on and whose
        words C/C++ names abbreviate as `abbreviations` (an Abbreviations of `said`) find."""
        factor = self.files.get(document.path, 1.0)
        if document.test:
            factor *= TEST_FACTOR
        name = document.name
        # A constructor or a class is often the subject of a question that names it later
        # ('Create DBOptions with default values').
        covered = (name not in mentioned or document.kind not in CALLED_KINDS
                   or name == document.parent)
        if document.path in self.c_family:
            factor *= KIND_FACTORS.get(document.kind, 1.0)
            if document.restates:
                factor *= DECLARED_FACTOR
            if name and document.parent and (name == document.parent
                                             or name[0] == "~" and name[1:] == document.parent):
                factor *= CONSTRUCTOR_FACTOR
        elif (document.kind == "type" and document.parent is not None
              and document.path.endswith(".rs")):
            factor *= ASSOCIATED_FACTOR
        is_named = named is not None and document.is_named(named) and not (
            document.path in self.c_family and _PLAIN.fullmatch(named))
        if is_named:
            factor *= NAMED_FACTOR
        if name and document.members is None and covered:
            # A C/C++ name's joined parts count by the words they spell (segment_names).
            spelled = name if document.name_words is None else document.spelled_name()
            parts = self._name_stems.get(spelled)
            if parts is None:
                parts = self._name_stems[spelled] = analysis.name_stems(spelled)
            if abbreviations is not None and document.path in self.c_family:
                parts = abbreviations.unabbreviated(parts, said)
            factor *= coverage_factor(parts, said, is_named)
        return factor

    def ceiling(self, path):
        """A factor that `of` gives no document of `path`, whatever the query: the file's
        factor times every factor above 1 a query can add (NAMED_FACTOR, then a coverage
        factor of at most 1 + COVERAGE_WEIGHT). `of` multiplies them in this order and its
        other factors are at most 1, so this bounds its floating-point result too."""
        return self.files.get(path, 1.0) * NAMED_FACTOR * (1.0 + COVERAGE_WEIGHT)

    def ceilings(self):
        """{path: ceiling(path)} of every file, made when first asked for."""
        if self._ceilings is None:
            self._ceilings = {path: self.ceiling(path) for path in self.files}
        return self._ceilings

    def learn_names(self, names):
        """Folds the parts of the names not seen before in one pass over all of them: a query's
        candidates bring a thousand names, and folding each alone costs tens of milliseconds
        the first time, before the interpreter has compiled the loop."""
        known = self._name_stems
        new = list({name for name in names if name and name not in known})
        if new:
            known.update(zip(new, analysis.names_stems(new, self._stems)))
