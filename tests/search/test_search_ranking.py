"""The ranking of vantrel-search: text analysis shared by documents and queries, the documents
a file gives, and the ranking end to end on a small repository."""
import os
import sys
import textwrap

import pytest

import vantrel_native

SOURCE_PACKAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
sys.path.insert(0, SOURCE_PACKAGES)
from vantrel_search.ranking import analysis, documents, priors, question  # noqa: E402
from vantrel_search.sources import loose  # noqa: E402
from vantrel_search.ranking.search import SearchIndex  # noqa: E402
from search_fixtures import index_over  # noqa: E402


@pytest.mark.parametrize("text, expected", [
    ("parseConfig", ["parse", "config"]),
    ("parse_config", ["parse", "config"]),
    ("HTTPServer", ["http", "server"]),
    ("parseHTTPResponse", ["parse", "http", "response"]),
    ("XMLHttpRequest", ["xml", "http", "request"]),
    ("IPv4", ["ipv4"]),
    ("IPv4Address", ["ipv4", "address"]),
    ("ipv6_mask", ["ipv6", "mask"]),
    ("UTF8", ["utf8"]),
    ("ToUTF8String", ["to", "utf8", "string"]),
    ("base64Decode", ["base64", "decode"]),
    ("IOError", ["io", "error"]),
    ("__init__", ["init"]),
    ("self.name.title()", ["self", "name", "title"]),
    ("std::vector<int>", ["std", "vector", "int"]),
    ("don't", ["don", "t"]),
    ("Ünïcode_wörd", ["ünïcode", "wörd"]),
    ("", []),
])
def test_identifiers_split_into_parts_keeping_acronyms_and_digits(text, expected):
    assert analysis.words(text) == expected


def test_documents_split_as_the_engine_reads_them():
    """What code_text leaves is segmented by the engine into the same words as analysis.words,
    so a query word meets the document's word."""
    text = "def parseHTTPResponse(self): return self.raw_bytes.IPv4Address['key'] # don't"
    engine = vantrel_native.BM25Engine()
    engine.index([analysis.code_text(text)])
    for word in analysis.words(text):
        assert engine.score(word), word


@pytest.mark.parametrize("query, expected", [
    # Function words go; the words of code stay, including the native tokenizer's stop words.
    ("Get the current value as integer or float.", ["get", "current", "value", "integer",
                                                    "float"]),
    ("Read data from the file.", ["read", "data", "file"]),
    ("Load a module from a file.", ["load", "module", "file"]),
    ("Return a new list of string keys", ["return", "new", "list", "string", "keys"]),
    ("Which type does this function return, if any?", ["type", "function", "return"]),
    # A compound identifier keeps its whole beside its parts.
    ("where is parse_config called", ["parse", "config", "parseconfig", "called"]),
    ("isControl reports whether", ["control", "iscontrol", "reports"]),
    ("HTTPServer", ["http", "server", "httpserver"]),
    ("IPv4 address", ["ipv4", "address"]),
    # Repeats count once; a query of function words only keeps them.
    ("file FILE files", ["file", "files"]),
    ("do it", ["do", "it"]),
    ("?!", []),
])
def test_query_words_keep_content_and_drop_function_words(query, expected):
    assert analysis.query_words(query) == expected


@pytest.mark.parametrize("group", [
    ["value", "values", "valued"],
    ["parse", "parses", "parsed", "parsing"],
    ["connect", "connects", "connected", "connecting", "connection", "connections"],
    ["query", "queries"],
    ["verify", "verifies", "verified", "verifying"],
    ["copy", "copies", "copied"],
    ["key", "keys"],
    ["class", "classes"],
    ["match", "matches", "matched"],
    ["make", "makes", "making"],
    ["name", "names", "named"],
    ["run", "runs", "running"],
    ["index", "indexes"],
])
def test_word_forms_fold_together(group):
    assert len({analysis.stem(word) for word in group}) == 1, group
    for word in group:
        assert set(group) <= set(analysis.forms(word)) | {word}, (word, analysis.forms(word))


def test_a_words_forms_asked_again_are_the_same_whatever_the_caller_did_with_them():
    first = analysis.forms("connecting")
    kept = list(first)
    first.append("unrelated")
    assert analysis.forms("connecting") == kept


@pytest.mark.parametrize("word, other", [
    ("status", "statu"), ("class", "clas"), ("file", "fil"), ("string", "str"),
    ("thing", "th"), ("speed", "spe"), ("parse", "parser"), ("process", "proces"),
])
def test_words_that_must_not_fold_together(word, other):
    assert analysis.stem(word) != analysis.stem(other) or analysis.stem(word) == word


def test_weighted_terms_count_the_word_above_its_other_forms():
    terms = analysis.weighted_terms(["values", "42"])
    assert terms.count("values") == analysis.WORD_REPEATS
    assert terms.count("value") == 1
    assert terms.count("42") == analysis.WORD_REPEATS


@pytest.mark.parametrize("word, shorts", [
    ("number", ["num", "nums"]),
    ("numbers", ["nums", "num"]),
    ("configuration", ["config", "cfg"]),
    ("initialize", ["init"]),
    ("length", ["len"]),
    ("environment", ["env"]),
    # Backwards: a short spelling in a query also looks for the word it stands for.
    ("cfg", ["configuration"]),
    ("str", ["string"]),
])
def test_a_query_word_brings_its_short_spellings(word, shorts):
    found = analysis.short_forms(word)
    assert set(shorts) <= set(found), found
    assert word not in found
    terms = analysis.weighted_terms([word])
    assert terms.count(word) == analysis.WORD_REPEATS
    assert terms.count(shorts[0]) == analysis.SHORT_REPEATS


@pytest.mark.parametrize("query, names", [
    ("Reads an unsigned 32-bit integer from the reader", ["u32", "uint32"]),
    ("Writes a signed 8-bit integer", ["i8", "int8"]),
    ("Writes a 64-bit floating point number in little-endian order", ["f64", "float64", "le"]),
    ("Reads a 16-bit value in big-endian order", []),
    ("Returns the 32 first bytes", []),
])
def test_sized_numbers_spelled_out_meet_their_type_names(query, names):
    words = analysis.query_words(query)
    assert analysis.sized_type_names(words) == sorted(names)
    assert set(names) <= set(analysis.weighted_terms(words))


def test_a_name_said_whole_by_the_query_ranks_above_one_touched():
    said = analysis.said("Returns true if the semaphore is closed, a number")
    assert priors.coverage_factor(analysis.name_stems("is_closed"), said) == \
        1.0 + priors.COVERAGE_WEIGHT
    touched = priors.coverage_factor(analysis.name_stems("close_all_permits"), said)
    assert 1.0 < touched < 1.0 + priors.COVERAGE_WEIGHT / 2
    # Short spellings count; one letter ('a') is no part of an answer's name.
    assert priors.coverage_factor(analysis.name_stems("num"), said) > 1.0
    assert priors.coverage_factor(analysis.name_stems("a"), said) == 1.0
    # A name of one part said whole earns half, unless the query begins with it.
    closed = analysis.name_stems("closed")
    assert priors.coverage_factor(closed, said) == 1.0 + priors.COVERAGE_WEIGHT / 2
    assert priors.coverage_factor(closed, said, named=True) == 1.0 + priors.COVERAGE_WEIGHT


@pytest.mark.parametrize("query, predicate", [
    ("Returns true if the task has been flagged as notified.", True),
    ("Whether the map holds no entries", True),
    ("True iff the set was closed", True),
    ("Returns the true value of the flag", False),
])
def test_a_question_for_true_or_false_says_is_and_has(query, predicate):
    said = analysis.said(query)
    assert ({"is", "has"} <= said) == predicate
    assert ("is" in analysis.function_words(query)) == predicate
    if predicate:
        assert priors.coverage_factor(analysis.name_stems("is_notified"),
                                      analysis.said(query + " notified")) == \
            1.0 + priors.COVERAGE_WEIGHT


def test_a_rust_associated_type_ranks_below_code():
    def prior(path, kind, parent):
        document = documents.Document(path, 3, 3, "Value", kind, parent, "", ((3, 3),), 0)
        return priors.Priors({path: {}}, {}).of(document, None)

    # `type Value = Map<String, Value>;` in an implementation of a trait for Visitor.
    assert prior("src/map.rs", "type", "Visitor") == priors.ASSOCIATED_FACTOR
    # A type alias of its own, or a TypeScript type in a namespace, keeps its rank.
    assert prior("src/map.rs", "type", None) == prior("src/map.ts", "type", "Visitor") == 1.0
    assert prior("src/map.rs", "method", "Visitor") == 1.0


def test_the_file_field_is_on_the_first_document_of_each_file():
    made = [documents.Document(path, 1, 1, None, None, None, None, ((1, 1),), None)
            for path in ("a.py", "a.py", "b.py", "c.py", "c.py")]
    assert documents.file_column(made, ["x", "y", "z", "u", "v"]) == ["x\ny", "", "z", "u\nv", ""]


def test_names_folded_together_fold_as_one_at_a_time():
    # The query's candidates' names are folded in one pass; each must come out as alone.
    names = ["is_closed", "parseHTTPResponse", "IPv4_address", "operator<<", "~Foo",
             "std::vector", "a.b", "na\u00efve\u00dcber", "x2y", "__init__", "$el",
             "with\nnewline", "UTF8Decoder", "don't", "a", "_", "\u00fcber_\u00c4rger"]
    stems = {}
    assert analysis.names_stems(names, stems) == [analysis.name_stems(n) for n in names]
    assert analysis.names_stems(names, stems) == [analysis.name_stems(n) for n in names]


@pytest.mark.parametrize("ranges, lines, owned, outside", [
    ([], 5, [], ((1, 5),)),
    ([(2, 3)], 5, [((2, 3),)], ((1, 1), (4, 5))),
    # A class owns its lines but not its methods'; the methods own theirs.
    ([(1, 10), (3, 4), (6, 9)], 12, [((1, 2), (5, 5), (10, 10)), ((3, 4),), ((6, 9),)],
     ((11, 12),)),
    # Nested twice, and two symbols on one line.
    ([(1, 9), (2, 8), (3, 4), (5, 5), (5, 5)], 9,
     [((1, 1), (9, 9)), ((2, 2), (6, 8)), ((3, 4),), ((5, 5),), ((5, 5),)], ()),
    # A symbol that runs past its enclosing one's end is taken as top level.
    ([(1, 5), (4, 8)], 8, [((1, 5),), ((4, 8),)], ()),
])
def test_symbols_own_their_lines_less_the_nested_ones(ranges, lines, owned, outside):
    assert documents.own_segments(ranges, lines) == (owned, outside)


@pytest.mark.parametrize("signature, expected", [
    ("func (s *Server) Serve(l net.Listener) error", "Server"),
    ("func (c Client) Do()", "Client"),
    ("func (*Buffer) Reset()", "Buffer"),
    ("func (s *Set[T]) Add(v T)", "Set"),
    ("func Serve(l net.Listener) error", None),
    (None, None),
])
def test_go_receiver_becomes_the_parent(signature, expected):
    assert documents.go_receiver(signature) == expected


@pytest.mark.parametrize("path, text, expected", [
    ("lib/a.js", "var isEmpty = function (r) {\n    return !r;\n};\nexports.isEmpty = isEmpty;\n",
     [("isEmpty", None, 1, 3, "var isEmpty = function (r) {")]),
    ("lib/a.js", "exports.one = function () { return 1; };\n",
     [("one", None, 1, 1, "exports.one = function () { return 1; };")]),
    # A method assigned to an object or its prototype has the object as its parent; a
    # closing brace deeper than the declaration's does not end it.
    ("lib/a.js", "proto.handle = function handle(req) {\n  if (req) {\n  }\n};\n",
     [("handle", "proto", 1, 4, "proto.handle = function handle(req) {")]),
    ("lib/a.js", "Router.prototype.use = async function () {\n};\n",
     [("use", "Router", 1, 2, "Router.prototype.use = async function () {")]),
    ("lib/a.mjs", "  var add = (a, b) => {\n    return a + b;\n  };\n",
     [("add", None, 1, 3, "var add = (a, b) => {")]),
    ("lib/a.js", "var count = 0;\nvar name = functionName();\nvar f = other.function;\n", []),
    # Rust functions inside a macro's body, with and without a body.
    ("src/io.rs", "macro! {\n    pub(crate) fn read_u32(&mut self) -> u32;\n"
                  "    pub async unsafe fn write_all(&mut self) {\n        body();\n    }\n}\n",
     [("read_u32", None, 2, 2, "pub(crate) fn read_u32(&mut self) -> u32;"),
      ("write_all", None, 3, 5, "pub async unsafe fn write_all(&mut self) {")]),
    # An unclosed declaration ends with its stretch of code.
    ("src/io.rs", "fn broken() {\n    body();\n", [("broken", None, 1, 2, "fn broken() {")]),
    ("pkg/a.py", "var x = function () {}\n", []),
])
def test_loose_declarations_are_found_by_their_first_line(path, text, expected):
    segments = ((1, text.count("\n")),)
    assert loose.declarations(path, text, segments) == expected


def test_loose_declarations_only_count_outside_symbols():
    text = "var a = function () {};\nvar b = function () {};\nvar c = function () {};\n"
    assert [d[0] for d in loose.declarations("x.js", text, ((1, 1), (3, 3)))] == ["a", "c"]


def _filler(count):
    return "".join(f"\n    value_{n} = compute_step({n})" for n in range(count))


RANKING_FIXTURE = {
    # The answer's distinctive words sit more than 8 KiB into its body.
    "pkg/long.py": "def long_running_job(items):\n    total = 0" + _filler(400) + """
    checksum = verify_signature_envelope(total)
    return checksum
""",
    "pkg/files.py": '''
import os


def read_all(path):
    """Read data from the file."""
    with open(path) as handle:
        return handle.read()


def write_all(path, text):
    with open(path, "w") as handle:
        handle.write(text)
''',
    "pkg/net.py": '''
class HTTPServer:
    def serve_forever(self):
        pass


def parse_ipv4_address(text):
    return [int(part) for part in text.split(".")]
''',
    # A test repeats the words of what it tests; the code ranks first all the same.
    "pkg/tests/test_net.py": '''
from pkg.net import parse_ipv4_address


def test_parse_ipv4_address():
    address = "10.0.0.1"
    assert parse_ipv4_address(address) == [10, 0, 0, 1]
''',
    # Compiled JavaScript declares its functions as variables, here past the 8 KiB of code
    # outside symbols that is indexed as chunks.
    "lib/records.js": "".join(f"exports.constant_{n} = {n};\n" for n in range(600)) + """
var isEmptyRecord = function (record) {
    for (var key in record) {
        return false;
    }
    return true;
};
exports.isEmptyRecord = isEmptyRecord;
""",
    # A question that writes a function's name as code asks about another one.
    "lib/equal.js": """
function isEqual(value, other) {
    return baseIsEqual(value, other);
}

function isEqualWith(value, other, customizer) {
    var result = customizer ? customizer(value, other) : undefined;
    return result === undefined ? baseIsEqual(value, other, customizer) : !!result;
}
""",
    # Two functions alike; the file of one says the rest of the question elsewhere.
    "pkg/fifo.py": '''
def evict_oldest(items):
    return items.pop(0)
''',
    "pkg/store.py": '''
def evict_oldest(items):
    return items.pop(0)


def touch(items, key):
    # Moves the key to the most recently used end of the cache.
    items.remove(key)
    items.append(key)
''',
    "pkg/limits.py": '''
def max_len(buf):
    return len(buf)
''',
    "cmd/main.go": '''package main

type Server struct{}

func (s *Server) Shutdown() error {
\treturn nil
}

type Buffer struct{ data []byte }

func (b *Buffer) clearBufferState() { b.data = nil }

func (b *Buffer) Reset() { b.clearBufferState() }
''',
}


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    texts = {path: text if path.endswith("long.py") else textwrap.dedent(text).lstrip("\n")
             for path, text in RANKING_FIXTURE.items()}
    languages = {path: {"go": "go", "js": "javascript"}.get(path.rsplit(".", 1)[1], "python")
                 for path in texts}
    return index_over(tmp_path_factory.mktemp("ranking"), texts, languages,
                      lambda text, language, path: {
                          "imports": [],
                          "symbols": vantrel_native.extract_symbols(text, language, path)})


def _query(index, text, limit=5, **options):
    return index.query(text, limit, 0, {}, **options)


@pytest.mark.parametrize("query, path, symbol", [
    ("verify signature envelope", "pkg/long.py", "long_running_job"),
    ("read data from the file", "pkg/files.py", "read_all"),
    ("HTTP server", "pkg/net.py", "HTTPServer"),
    ("parse an IPv4 address", "pkg/net.py", "parse_ipv4_address"),
    ("parse_ipv4_address", "pkg/net.py", "parse_ipv4_address"),
    ("shutdown the server", "cmd/main.go", "Shutdown"),
    ("test whether a record is empty", "lib/records.js", "isEmptyRecord"),
    ("the maximum length of a buffer", "pkg/limits.py", "max_len"),
    ("Evict the oldest item of the least recently used cache", "pkg/store.py", "evict_oldest"),
    ("Like _.isEqual except that it accepts a customizer which is invoked to compare values.",
     "lib/equal.js", "isEqualWith"),
    # The query's first word, as written, names the answer.
    ("Reset clears the buffer state.", "cmd/main.go", "Reset"),
])
def test_the_answer_ranks_first(index, query, path, symbol):
    hit = _query(index, query)["hits"][0]
    assert (hit["path"], hit["symbol"]) == (path, symbol), _query(index, query)["hits"]


@pytest.mark.parametrize("path, expected", [
    ("tests/test_net.py", True), ("pkg/tests/net.py", True), ("net_test.go", True),
    ("src/app.spec.ts", True), ("lib/util.test.js", True), ("benches/bench1.rs", True),
    ("examples/demo.rs", True), ("src/parser_tests.rs", True), ("conftest.py", True),
    ("src/net.py", False), ("testing_utils.py", False), ("src/latest/net.go", False),
    ("contest.py", False), ("spec.ts", False),
])
def test_tests_examples_and_benchmarks_are_told_from_code(path, expected):
    assert priors.is_test_path(path) is expected


@pytest.mark.parametrize("name, above, expected", [
    ("test_parse", "", True), ("TestParse", "", True), ("BenchmarkParse", "", True),
    ("parses", "#[test]", True), ("parses", "#[tokio::test(flavor = \"multi_thread\")]", True),
    ("parses", "#[test]\n#[should_panic]", True),
    ("parse", "", False), ("Tester", "", False), ("testing", "", False),
    ("parses", "#[inline]", False), ("parses", "#[cfg_attr(test, derive(Debug))]", False),
])
def test_test_functions_among_code_are_told_by_name_or_attribute(name, above, expected):
    lines = documents.split_lines(analysis.code_text(above + "\nfn " + name + "() {}\n"))
    assert priors.is_test_symbol(name, lines, len(lines)) is expected


def test_go_method_hits_carry_their_receiver(index):
    hit = _query(index, "shutdown")["hits"][0]
    assert (hit["symbol"], hit["parent"]) == ("Shutdown", "Server")


@pytest.mark.parametrize("query", [
    "handle", "return the value", "file", "splitting text", "read", "writing", "verified",
    "envelopes",
])
def test_every_query_with_a_content_word_finds_hits(index, query):
    assert _query(index, query)["hits"], query


def test_a_word_the_index_lacks_falls_back_to_words_sharing_its_start(index):
    result = _query(index, "envelopment")
    assert result["hits"][0]["symbol"] == "long_running_job"
    assert "envelope" in result["tokens"]


def test_scores_fall_down_the_list_and_each_hit_says_why(index):
    hits = _query(index, "write the text to the file path", limit=10)["hits"]
    assert len(hits) >= 3
    scores = [hit["score"] for hit in hits]
    assert scores == sorted(scores, reverse=True)
    why = hits[0]["why"]
    assert hits[0]["symbol"] == "write_all"
    assert why["terms"]["name"] == ["write"]
    assert why["terms"]["body"] == ["path", "text", "write"]
    assert why["terms"]["path"] == ["files"]   # another form of "file"
    assert why["file_name"] > 1.0               # files.py: the query says "file"
    for hit in hits:   # the why's factors make the score, for every hit
        why = hit["why"]
        assert abs(sum(why["fields"].values()) * why["prior"] * why["file_name"]
                   * why["same_file"] - hit["score"]) < 1e-6 * hit["score"]


def test_a_loose_declaration_says_why_like_a_symbol(index):
    hit = _query(index, "is the record empty")["hits"][0]
    assert (hit["symbol"], hit["kind"], hit["line_start"], hit["line_end"]) == (
        "isEmptyRecord", "function", 602, 607)
    why = hit["why"]
    assert why["terms"]["name"] == ["empty", "is", "record"]   # "is", a function word, too
    assert why["prior"] > 1.0      # the query says every part of the name
    assert abs(sum(why["fields"].values()) * why["prior"] * why["file_name"] * why["same_file"]
               - hit["score"]) < 1e-5 * hit["score"]


def test_path_filter_applies_before_the_cut(index):
    everywhere = _query(index, "server", limit=1)["hits"]
    assert everywhere[0]["path"] == "cmd/main.go"
    only_python = _query(index, "server", limit=1, path_filter=lambda path: path.endswith(".py"))
    assert [hit["symbol"] for hit in only_python["hits"]] == ["HTTPServer"]
    assert _query(index, "server", path_filter=lambda path: False)["hits"] == []


def test_an_index_without_documents_answers_nothing(tmp_path):
    empty = SearchIndex(vantrel_native, str(tmp_path), {}, {}, {}, [], 8 * 1024, {})
    assert _query(empty, "anything") == {"query": "anything", "tokens": ["anything"],
                                         "hits": [], "related": []}


@pytest.mark.parametrize("rank", ["none", "every file central"])
def test_no_prior_exceeds_its_files_ceiling(index, rank):
    """The ranking scores a candidate exactly only while its text score times its file's
    ceiling could still place it (ranked.py): a prior above the ceiling would reorder hits.
    Each document is asked the question that favours it most: its own name, said whole."""
    chosen = index.priors if rank == "none" else priors.Priors(
        index.payloads, dict.fromkeys(index.payloads, 1.0))
    for document in index.documents:
        for name in filter(None, [document.name] + [m for _p, m in document.members or ()]):
            said = analysis.said(name)
            for mentioned in (frozenset(), frozenset([name])):
                factor = chosen.of(document, name, said, mentioned, question.Abbreviations(said))
                assert factor <= chosen.ceiling(document.path), (document.path, name)


@pytest.mark.parametrize("text", [
    "parseHTTPResponse", "XMLHttpRequest", "aBCdef", "ABcde", "HTTPSServer", "IPv4Address",
    "__init__", "a_b.c:d'e\u2019f", "std::vector<int>", "Ünïcode_wörd ÀÉÎõü", "x\u2019s",
    "line one\nSecondLine\n\nthird_LINE", "GL_RGBA8UI", "kCFURLPOSIXPathStyle", "İstanbulCITY",
    "ÜBER_Straße", "MAX_SIZE\tIPv6_ADDR", ""])
def test_split_text_is_not_split_again(text):
    """A hit's why reads the words of fields that code_text has split (analysis.split_word_set)
    as the words of the field's text."""
    coded = analysis.code_text(text)
    assert analysis.code_text(coded) == coded
    assert analysis.split_word_set(coded) == set(analysis.words(text))


@pytest.mark.parametrize("name, asked, expected", [
    ("_LIBSSH2_SESSION", "LIBSSH2_SESSION", True),   # a struct's tag and its typedef's name
    ("__init__", "init", True),
    ("parse", "parse", True),
    ("parse_args", "parse", False),
    ("Parse", "parse", False),
])
def test_a_symbol_is_named_by_its_name_with_the_underscores_around_it_aside(name, asked,
                                                                             expected):
    document = documents.Document("lib/a.c", 1, 2, name, "struct", None, "", ((1, 2),), 0)
    assert document.is_named(asked) is expected
