"""Which files a question is about: the words of their names and folders, the spread of the
list over files, and the platform ports of a portable library."""
import os
import sys
import textwrap

import pytest

import vantrel_native

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python")))
from vantrel_search.ranking import priors, search  # noqa: E402
from vantrel_search.ranking.file_names import FileNames  # noqa: E402
from vantrel_search.ranking.question import Question, documents_function  # noqa: E402
from search_fixtures import index_over  # noqa: E402

PATHS = [
    "src/requests/hooks.py", "src/requests/models.py", "src/requests/sessions.py",
    "serde_core/src/de/impls.rs", "serde_core/src/de/mod.rs", "serde_core/src/ser/mod.rs",
    "src/unix/signal.c", "src/win/signal.c", "src/unix/core.c", "lib/index.ts",
    "packages/zod/src/v4/classic/schemas.ts", "cmd/args.go",
]


@pytest.mark.parametrize("question, named, not_named", [
    # The file's name says a word of the question, in another form too.
    ("event hooks system", ["src/requests/hooks.py"], ["src/requests/models.py"]),
    ("session management", ["src/requests/sessions.py"], ["src/requests/hooks.py"]),
    ("positional argument validators", ["cmd/args.go"], []),
    # A short name abbreviates a word of the question (impls: implementations).
    ("standard library Serialize implementations", ["serde_core/src/de/impls.rs",
                                                     "serde_core/src/ser/mod.rs"], []),
    # mod.rs is named by its folder; de is too short to stand for a word.
    ("deserializer for borrowed data", [], ["serde_core/src/de/mod.rs"]),
    # A folder counts, less than the name: both signal.c files, unix's above win's.
    ("signal handling on unix", ["src/unix/signal.c", "src/win/signal.c", "src/unix/core.c"],
     []),
    # Placeholder names and plain folders say nothing.
    ("the index of the library source", [], ["lib/index.ts"]),
])
def test_a_files_name_and_folders_count_for_the_question(question, named, not_named):
    factors = FileNames(PATHS).factors(Question(question).words)
    for path in named:
        assert factors.get(path, 1.0) > 1.0, path
    for path in not_named:
        assert path not in factors, path
    assert all(factor > 1.0 for factor in factors.values())


def test_the_name_counts_above_the_folders_and_a_whole_name_above_part_of_one():
    names = FileNames(["src/unix/signal.c", "src/unix/core.c", "src/signal_handler.c",
                       "v4/classic/schemas.ts", "v3/schemas.ts"])
    factors = names.factors(Question("signal handling on unix").words)
    assert factors["src/unix/signal.c"] > factors["src/signal_handler.c"] \
        > factors["src/unix/core.c"] > 1.0
    factors = names.factors(Question("classic Zod v4 string schema").words)
    assert factors["v4/classic/schemas.ts"] > factors["v3/schemas.ts"] > 1.0


@pytest.mark.parametrize("text, expected", [
    ("Returns the shortest path length from source to target.", True),
    ("Checks if file is a FIFO", True),
    ("Return true if the transaction is a London transaction", True),
    ("Applies a function to each value", True),
    ("Add a new interceptor to the stack", True),     # the imperative, with its object
    ("Serialize and Serializer trait definitions", False),
    ("Drop a collection from the database, removing it permanently.", True),
    ("event hooks system", False),
    ("how are routes registered", False),
    ("turn bare URLs in text into links", False),
    ("Sessions and cookies", False),     # a plural noun, not a verb
    ("ZodError", False),
    ("", False),
])
def test_a_question_written_as_a_functions_documentation_is_told(text, expected):
    assert documents_function(text) is expected


@pytest.mark.parametrize("path, expected", [
    ("src/win/fs.c", True), ("src/unix/aix.c", False), ("src/unix/os390/poll.c", True),
    ("src/Win32/io.cpp", True), ("src/unix/fs.c", False), ("windows.c", False),
])
def test_platform_ports_are_told_by_their_folders(path, expected):
    assert priors.is_port_path(path) is expected


SPREAD = {
    # Four functions that say "cookie" in one file, one in another, one in a port.
    "lib/jar.py": """
        def cookie_value(cookie):
            return cookie.value

        def cookie_domain(cookie):
            return cookie.domain

        def cookie_path(cookie):
            return cookie.path

        def cookie_expired(cookie, now):
            return cookie.expires < now
        """,
    "lib/headers.py": """
        def set_cookie_header(headers, cookie):
            headers["Set-Cookie"] = cookie.value
        """,
    "lib/win/jar.py": """
        def cookie_value(cookie):
            return cookie.value
        """,
}


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    texts = {path: textwrap.dedent(text).lstrip("\n") for path, text in SPREAD.items()}
    return index_over(tmp_path_factory.mktemp("files"), texts, dict.fromkeys(texts, "python"),
                      lambda text, language, path: {
                          "imports": [],
                          "symbols": vantrel_native.extract_symbols(text, language, path)})


def test_a_files_later_hits_give_way_to_other_files(index):
    hits = index.query("cookie", 6, 0, {})["hits"]
    paths = [hit["path"] for hit in hits]
    assert paths[0] == "lib/jar.py"
    # Another file's first hit comes before jar.py's third, though it scores less.
    assert paths.index("lib/headers.py") < [i for i, p in enumerate(paths)
                                             if p == "lib/jar.py"][2]
    factors = [hit["why"]["same_file"] for hit in hits if hit["path"] == "lib/jar.py"]
    assert factors == [search.SAME_FILE_DECAY ** n for n in range(len(factors))]
    scores = [hit["score"] for hit in hits]
    assert scores == sorted(scores, reverse=True)
    # The port ranks below the same code elsewhere.
    port = next(hit for hit in hits if hit["path"] == "lib/win/jar.py")
    assert port["why"]["prior"] < hits[0]["why"]["prior"]


def test_a_question_written_as_documentation_keeps_the_order_of_its_scores(index):
    hits = index.query("Returns the value of the cookie.", 6, 0, {})["hits"]
    assert all(hit["why"]["same_file"] == 1.0 and hit["why"]["file_name"] == 1.0
               for hit in hits)
    assert hits[0]["symbol"] == "cookie_value"


def test_a_topic_question_weighs_the_whole_files_score_more(index):
    def file_score(question):
        hits = index.query(question, 10, 0, {})["hits"]
        return next(hit["why"]["fields"]["file"] for hit in hits
                    if hit["symbol"] == "cookie_domain")
    # The same words; the full stop makes the second read as documentation.
    topic, documented = file_score("cookie domain"), file_score("cookie domain.")
    assert topic == pytest.approx(search.TOPIC_FILE_TIMES * documented, rel=1e-3)
