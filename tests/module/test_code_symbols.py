"""Symbols from Python: the 9-tuple records per language and rule, argument errors, deep nesting
on a small stack, and a smoke run over real files found on the machine."""
import os
import platform

import pytest

import vantrel_native as vn
from small_stack import on_small_stack
from real_sources import real_source_files

KINDS = {"class", "function", "method", "interface", "enum", "type", "hook", "component"}
VISIBILITIES = {"public", "private", "internal"}
CATEGORIES = {"test", "implementation"}
IMPL = "implementation"


def rec(name, kind, start, end, signature, doc=None, parent=None, vis="public", cat=IMPL):
    return (name, kind, start, end, signature, doc, parent, vis, cat)


@pytest.mark.parametrize("language,code,filename,expected", [
    ("python", "class A:\n    def f(self):\n        pass\n\ndef g():\n    pass\n", "pkg/a.py",
     [rec("A", "class", 1, 3, "class A:"), rec("f", "method", 2, 3, "def f(self):", parent="A"),
      rec("g", "function", 5, 6, "def g():")]),
    ("python", "class A:\n    def m(self):\n        def inner(): pass\n    class B:\n        def n(self): pass\n",
     "a.py",
     [rec("A", "class", 1, 5, "class A:"), rec("m", "method", 2, 3, "def m(self):", parent="A"),
      rec("inner", "method", 3, 3, "def inner():", parent="A"),
      rec("B", "class", 4, 5, "class B:", parent="A"), rec("n", "method", 5, 5, "def n(self):", parent="B")]),
    ("python", 'def f(a: int) -> str:\n    """\n    Doc.\n    """\n', "a.py",
     [rec("f", "function", 1, 4, "def f(a:", "\n    Doc.\n    ")]),
    ("python", "# one\n# two\ndef _f(): pass\ndef __g(): pass\ndef __init__(): pass\n", "a.py",
     [rec("_f", "function", 3, 3, "def _f():", "one\ntwo", vis="internal"),
      rec("__g", "function", 4, 4, "def __g():", vis="private"),
      rec("__init__", "function", 5, 5, "def __init__():", vis="internal")]),
    ("python", "def test_parse(): pass\ndef latest(): pass\n", "a.py",
     [rec("test_parse", "function", 1, 1, "def test_parse():", cat="test"),
      rec("latest", "function", 2, 2, "def latest():")]),
    ("python", "def helper(): pass\n", "C:\\repo\\Test\\x.py",
     [rec("helper", "function", 1, 1, "def helper():", cat="test")]),
    ("typescript", "export const useThing = () => 1;\nconst Button = () => null;\nconst fmt = (x) => x;\n"
                   "const [a, b] = useState(0);\nconst n = 5;\nconst it = () => 1;\n", "src/a.ts",
     [rec("useThing", "hook", 1, 1, "const useThing = () => 1;"),
      rec("Button", "component", 2, 2, "const Button = () => null;"),
      rec("fmt", "function", 3, 3, "const fmt = (x) => x;"),
      rec("it", "function", 6, 6, "const it = () => 1;", cat="test")]),
    ("typescript", "const a = () => 1, B = () => 2;", "a.ts",
     [rec("a", "function", 1, 1, "const a = () => 1, B = () => 2;"),
      rec("B", "component", 1, 1, "const a = () => 1, B = () => 2;")]),
    ("typescript", "/** Adds two numbers. */\nfunction add() {}\nenum E { A }\ninterface I {}\ntype T = string;\n"
                   "abstract class A { m() {} }\n", "a.ts",
     [rec("add", "function", 2, 2, "function add()", "Adds two numbers."),
      rec("E", "enum", 3, 3, "enum E"), rec("I", "interface", 4, 4, "interface I"),
      rec("T", "type", 5, 5, "type T = string;"), rec("m", "method", 6, 6, "m()")]),
    ("javascript", "class C extends D {\n  m() {}\n}\nenum E { A }\n", "a.js",
     [rec("C", "class", 1, 3, "class C extends D"), rec("m", "method", 2, 2, "m()", parent="C")]),
    # The file name selects the TSX dialect, whatever its case; plain TypeScript cannot read JSX.
    ("typescript", "const App = () => <div/>;", "src/App.TSX",
     [rec("App", "component", 1, 1, "const App = () => <div/>;")]),
    ("typescript", "const App = () => <div/>;", "src/App.ts", []),
    ("rust", "/// Makes one.\nimpl Foo { pub fn new() -> Self { Foo } }\nimpl Display for Foo { fn fmt(&self) {} }\n"
             "mod m { fn f() {} }\nstruct S;\nenum E { A }\npub(crate) trait T {}\n", "src/lib.rs",
     [rec("new", "method", 2, 2, "pub fn new() -> Self", parent="Foo"),
      rec("fmt", "method", 3, 3, "fn fmt(&self)", parent="Foo", vis="private"),
      rec("f", "function", 4, 4, "fn f()", vis="private"),
      rec("S", "class", 5, 5, "struct S;", vis="private"), rec("E", "class", 6, 6, "enum E", vis="private"),
      rec("T", "interface", 7, 7, "pub(crate) trait T")]),
    ("rust", "/// Adds.\n/// Twice.\nfn add() {}\n//! Inner.\nfn b() {}\n/// a\n#[inline]\nfn c() {}\n", "a.rs",
     [rec("add", "function", 3, 3, "fn add()", "Adds.\nTwice.", vis="private"),
      rec("b", "function", 5, 5, "fn b()", "! Inner.", vis="private"),
      rec("c", "function", 8, 8, "fn c()", vis="private")]),
    ("go", "package p\ntype (\n\tA struct{}\n\tB interface{}\n)\ntype R interface { Read() }\n"
           "func (r *R) Read() {}\nfunc worker() {}\nfunc TestX(t *testing.T) {}\n", "pkg/r.go",
     [rec("A", "class", 2, 5, "type ("), rec("R", "interface", 6, 6, "type R interface"),
      rec("Read", "method", 7, 7, "func (r *R) Read()"),
      rec("worker", "function", 8, 8, "func worker()", vis="internal"),
      rec("TestX", "function", 9, 9, "func TestX(t *testing.T)", cat="test")]),
    ("c", "struct s { int x; };\nint main(void) { return 0; }\n", "a.c", []),
    ("cpp", "class A { void f(); };\n", "a.cpp", []),
    # Syntax errors never raise; what follows them is still found.
    ("python", "def (:\n  )))\n\ndef ok():\n    pass\n", "a.py", [rec("ok", "function", 4, 5, "def ok():")]),
])
def test_records(language, code, filename, expected):
    assert vn.extract_symbols(code, language, filename) == expected


@pytest.mark.parametrize("code,language", [
    ("", "python"), ("  \n\t", "python"), ("\u3000\u2028", "go"), ("  \n\t", "cobol"),
    ("def f(): pass", "cobol"), ("def f(): pass", "Python"), ("def f(): pass", "py"),
])
def test_empty_results(code, language):
    assert vn.extract_symbols(code, language, "a.py") == []


def test_record_shape():
    records = vn.extract_symbols('class A:\n    "Doc."\n    def f(self): pass\n', "python", "a.py")
    assert records == [rec("A", "class", 1, 3, "class A:", "Doc."),
                       rec("f", "method", 3, 3, "def f(self):", parent="A")]
    for r in records:
        assert type(r) is tuple and len(r) == 9
        assert [type(v) for v in r[:5]] == [str, str, int, int, str]
        assert all(v is None or type(v) is str for v in r[5:7])
        assert type(r[7]) is str and type(r[8]) is str


@pytest.mark.skipif(platform.python_implementation() != "CPython",
                    reason="identity of strs is an implementation detail PyPy does not keep")
def test_constant_words_are_shared():
    a = vn.extract_symbols("def f(): pass", "python", "a.py")[0]
    b = vn.extract_symbols("class B:\n    def g(self): pass", "python", "b.py")[1]
    assert a[8] is b[8] and a[7] is b[7]
    assert vn.extract_symbols("class X: pass", "python", "a.py")[0][1] is \
        vn.extract_symbols("class Y: pass", "python", "a.py")[0][1]


def test_arguments():
    assert vn.extract_symbols(filename="a.py", language="python", code="def f(): pass") == [
        rec("f", "function", 1, 1, "def f():")]
    with pytest.raises(TypeError) as info:
        vn.extract_symbols("x")
    assert str(info.value) == \
        "extract_symbols() missing 2 required positional arguments: 'language' and 'filename'"
    with pytest.raises(TypeError) as info:
        vn.extract_symbols("x", "python", b"a.py")
    assert str(info.value) == "argument 'filename': 'bytes' object cannot be cast as 'str'"
    with pytest.raises(TypeError) as info:
        vn.extract_symbols("x", None, "a.py")
    assert str(info.value) == "argument 'language': 'NoneType' object cannot be cast as 'str'"


@pytest.mark.parametrize("prefix", ["", "a", "aa", "aaa"])
def test_signature_never_splits_a_character(prefix):
    # Multi-byte characters (2, 3 and 4 bytes) straddle byte 200 at every offset.
    name = prefix + "\u00e9\u4e2d\U0001f600" * 40
    code = "function " + name + "() {}"
    [record] = vn.extract_symbols(code, "javascript", "a.js")
    signature = record[4]
    assert len(signature.encode("utf-8")) <= 200
    assert code.startswith(signature)
    assert len(signature.encode("utf-8")) > 196  # only the straddling character is dropped


# ---- Deep nesting: 100,000 levels on a small thread stack, records in pre-order ----

N = 100_000


def _nested(level, n):
    return "".join(level.format(i) for i in range(n))


DEEP = [
    ("python", "x = " + "[" * N + "]" * N + "\ndef after(): pass\n", False),
    ("javascript", _nested("function f{}() {{", N) + "}" * N + "\nfunction after() {}\n", True),
    ("typescript", _nested("function f{}() {{", N) + "}" * N + "\nfunction after() {}\n", True),
    ("tsx", _nested("function f{}() {{", N) + "}" * N + "\nfunction after() {}\n", True),
    ("rust", _nested("fn f{}() {{", N) + "}" * N + "\nfn after() {}\n", True),
    ("go", "package p\nfunc g() " + "{" * N + "}" * N + "\nfunc after() {}\n", False),
    ("c", "int f() " + "{" * N + "}" * N + "\nint after(void) { return 0; }\n", False),
    ("cpp", "int x = " + "(" * N + "1" + ")" * N + ";\nclass After {};\n", False),
]


@pytest.mark.parametrize("language,code,nested", DEEP, ids=[d[0] for d in DEEP])
def test_deep_nesting_in_pre_order(language, code, nested):
    records = on_small_stack(lambda: vn.extract_symbols(code, language, "deep"))
    if language in ("c", "cpp"):
        assert records == []
        return
    assert records[-1][0] == "after"
    if nested:
        assert [r[0] for r in records[:-1]] == ["f%d" % i for i in range(N)]
        # Outside a class every nested function stays a plain function.
        assert {r[1] for r in records} == {"function"}


# ---- Real files: no exception, same result twice, well-formed records ----

def _real_files():
    return real_source_files(python=40, headers=20, go=15, js=15, seed=11, tsx_language="typescript")


def _check_record(r, code_lines):
    name, kind, start, end, signature, doc, parent, vis, cat = r
    assert kind in KINDS and vis in VISIBILITIES and cat in CATEGORIES
    assert 1 <= start <= end <= code_lines
    assert len(signature.encode("utf-8")) <= 200
    assert "\n" not in signature
    assert doc is None or type(doc) is str
    assert parent is None or type(parent) is str
    assert type(name) is str


def test_real_files_smoke():
    cases = _real_files()
    assert len(cases) >= 40, "too few real files on this machine"
    found = {"python": 0, "other": 0}
    for path, language in cases:
        with open(path, encoding="utf-8", errors="replace") as fh:
            code = fh.read()
        if len(code) > 200_000:  # keeps the run short; size is the benchmark's business
            continue
        first = vn.extract_symbols(code, language, path)
        assert vn.extract_symbols(code, language, path) == first, (path, language)
        lines = code.count("\n") + 1
        for r in first:
            _check_record(r, lines)
        if language in ("c", "cpp"):
            assert first == [], path
        found["python" if language == "python" else "other"] += len(first)
    assert found["python"] and found["other"], found
