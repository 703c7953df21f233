"""_vantrel_search.extract: one call per file gives imports, definitions (C and C++ included)
and, when deep, base classes and calls, from one parse."""
import concurrent.futures
import textwrap

import pytest

import vantrel_native
import _vantrel_search

from small_stack import on_small_stack


def definitions(code, language, path="src/sample"):
    """(name, kind, parent, line_start, line_end) of every record, in order."""
    payload = _vantrel_search.extract(textwrap.dedent(code), language, path)
    return [(r[0], r[1], r[6], r[2], r[3]) for r in payload["symbols"]]


def names(code, language):
    return [(name, kind, parent) for name, kind, parent, _s, _e in definitions(code, language)]


# ---- C and C++ ---------------------------------------------------------------------------------

C_CASES = {
    "object and function macros, a continued one spanning its lines": (
        """\
        #define LIMIT 10
        #define MAX(a, b) ((a) > (b) ? (a) : (b))
        #define LONG(x) \\
            ((x) + 1)
        """,
        [("LIMIT", "macro", None, 1, 1), ("MAX", "macro", None, 2, 2),
         ("LONG", "macro", None, 3, 4)]),
    "prototype and definition of one function": (
        """\
        int add(int a, int b);
        static int
        add(int a, int b)
        {
            return a + b;
        }
        """,
        [("add", "prototype", None, 1, 1), ("add", "function", None, 2, 6)]),
    "pointer results, several declarators, a function pointer variable is no prototype": (
        "char *name(void), **other(int);\nint (*handler)(int);\nint count;\n",
        [("name", "prototype", None, 1, 1), ("other", "prototype", None, 1, 1)]),
    "typedefs of a struct, a pointer and a function pointer": (
        "typedef struct point { int x, y; } point_t, *point_p;\ntypedef int (*callback)(int);\n",
        [("point_t", "typedef", None, 1, 1), ("point_p", "typedef", None, 1, 1),
         ("point", "struct", None, 1, 1), ("callback", "typedef", None, 2, 2)]),
    "enum with its constants, union, nested struct; a forward declaration defines nothing": (
        """\
        struct later;
        enum color { RED, GREEN = 2 };
        union number { int i; float f; };
        struct outer { struct inner { int x; } in; };
        """,
        [("color", "enum", None, 2, 2), ("RED", "enumerator", "color", 2, 2),
         ("GREEN", "enumerator", "color", 2, 2), ("number", "union", None, 3, 3),
         ("outer", "struct", None, 4, 4), ("inner", "struct", "outer", 4, 4)]),
    "declarations with attribute macros the grammar cannot read": (
        """\
        extern int lock_it (lock_t *m) __THROWNL __nonnull ((1));
        extern int other (void) __THROW;
        int after(void);
        """,
        [("lock_it", "prototype", None, 1, 1), ("other", "prototype", None, 2, 2),
         ("after", "prototype", None, 3, 3)]),
    "parameter lists wrapped in a macro for compilers without prototypes": (
        """\
        ZEXTERN int ZEXPORT deflateEnd OF((z_streamp strm,
                                           int flush));
        ZEXTERN const char * ZEXPORT zlibVersion OF((void));
        extern int foo __P ((int __x));
        int lower wrap((x));
        FOO((bar));
        """,
        [("deflateEnd", "prototype", None, 1, 2), ("zlibVersion", "prototype", None, 3, 3),
         ("foo", "prototype", None, 4, 4)]),
    "local declarations inside a body are not the file's": (
        "void f(void) {\n  struct local { int q; };\n  int g(int);\n}\n",
        [("f", "function", None, 1, 4)]),
}


@pytest.mark.parametrize("case", sorted(C_CASES))
def test_c_definitions(case):
    code, expected = C_CASES[case]
    assert definitions(code, "c") == expected


CPP_CASES = {
    "nested namespaces, both spellings": (
        "namespace a { namespace b::c { void f(); } }\nnamespace { int hidden(); }\n",
        [("a", "namespace", None), ("c", "namespace", "b"), ("f", "prototype", "c"),
         ("hidden", "prototype", None)]),
    "members declared and defined in the class, and defined outside it": (
        """\
        class Foo : public Bar {
         public:
          Foo();
          ~Foo();
          void bar() const;
          int baz() { return 1; }
          Foo& operator=(const Foo&);
        };
        void Foo::bar() const {}
        Foo::~Foo() {}
        template <typename T> void ns::Box<T>::put(T) {}
        """,
        [("Foo", "class", None), ("Foo", "method", "Foo"), ("~Foo", "method", "Foo"),
         ("bar", "method", "Foo"), ("baz", "method", "Foo"), ("operator=", "method", "Foo"),
         ("bar", "method", "Foo"), ("~Foo", "method", "Foo"), ("put", "method", "Box")]),
    "structs, specialisations and aliases": (
        "struct S { void run(); };\ntemplate <> struct hash<S> { };\nusing Alias = int;\n",
        [("S", "struct", None), ("run", "method", "S"), ("hash", "struct", None),
         ("Alias", "typedef", None)]),
    "parameter lists wrapped in a macro; a variable initialised in double parentheses": (
        """\
        ZEXTERN int ZEXPORT deflateEnd OF((z_streamp strm, int flush));
        extern int foo __P ((int __x));
        std::string s((std::string()));
        const Foo bar((baz));
        """,
        [("deflateEnd", "prototype", None), ("foo", "prototype", None)]),
    "functions in a namespace are functions, not methods": (
        "namespace io { int read(int fd) { return fd; } }\n",
        [("io", "namespace", None), ("read", "function", "io")]),
}


@pytest.mark.parametrize("case", sorted(CPP_CASES))
def test_cpp_definitions(case):
    code, expected = CPP_CASES[case]
    assert names(code, "cpp") == expected


def test_c_records_carry_signature_and_documentation():
    code = ("/* Adds two numbers. */\nstatic int\nadd (int a,\n     int b)\n{\n  return a + b;\n}\n"
            "// Largest of two.\n#define MAX(a, b) ((a) > (b) ? (a) : (b))\n")
    add, macro = _vantrel_search.extract(code, "c", "m.c")["symbols"]
    assert add[4:7] == ["static int add (int a, int b)", "Adds two numbers.", None]
    assert macro[4:6] == ["#define MAX(a, b) ((a) > (b) ? (a) : (b))", "Largest of two."]


# ---- Go and Rust -------------------------------------------------------------------------------

GO_CASES = {
    "receivers: pointer, value, generic": (
        """\
        package p
        func (t *T) Ptr() {}
        func (t T) Val() {}
        func (m *Map[K, V]) Get(k K) V { return nil }
        func (Pair[A, B]) Swap() {}
        func Free() {}
        """,
        [("Ptr", "method", "T"), ("Val", "method", "T"), ("Get", "method", "Map"),
         ("Swap", "method", "Pair"), ("Free", "function", None)]),
    "struct, interface and other types, grouped or not": (
        """\
        package p
        type S struct{ x int }
        type (
            I interface{ M() }
            N int
            A = S
            G[T any] struct{ v T }
        )
        """,
        [("S", "struct", None), ("I", "interface", None), ("N", "type", None),
         ("A", "type", None), ("G", "struct", None)]),
}


@pytest.mark.parametrize("case", sorted(GO_CASES))
def test_go_definitions(case):
    code, expected = GO_CASES[case]
    assert names(code, "go") == expected


def test_go_grouped_types_have_their_own_lines_and_documentation():
    code = "package p\n\n// S is a thing.\ntype S struct{}\n\ntype (\n\t// I does M.\n\tI interface {\n\t\tM()\n\t}\n\tN int\n)\n"
    rows = _vantrel_search.extract(code, "go", "p.go")["symbols"]
    assert [(r[0], r[2], r[3], r[5]) for r in rows] == [
        ("S", 4, 4, "S is a thing."), ("I", 8, 10, "I does M."), ("N", 11, 11, None)]


def test_rust_trait_impls_carry_the_trait():
    code = """\
        impl fmt::Display for Point { fn fmt(&self) {} }
        impl<T> From<T> for Wrapper<T> { fn from(t: T) -> Self {} }
        impl Point { pub fn new() -> Self {} }
        type Meters = u32;
        macro_rules! square { ($x:expr) => { $x * $x } }
        """
    rows = _vantrel_search.extract(textwrap.dedent(code), "rust", "src/lib.rs")["symbols"]
    assert [(r[0], r[1], r[6], r[9]) for r in rows] == [
        ("fmt", "method", "Point", "fmt::Display"), ("from", "method", "Wrapper<T>", "From<T>"),
        ("new", "method", "Point", None), ("Meters", "type", None, None),
        ("square", "macro", None, None)]


# ---- TypeScript ----------------------------------------------------------------------------------

TYPESCRIPT_CASES = {
    "abstract class and its abstract method": (
        "export abstract class Frame {\n  abstract url(): string;\n  /** Clicks. */\n"
        "  @throwIfDetached\n  async click(s: string): Promise<void> {}\n}\n",
        [("Frame", "class", None), ("url", "method", "Frame"), ("click", "method", "Frame")]),
    # A class body the grammar cannot read ("using", newer than the grammar) comes back through
    # error recovery, which reads "if (x) {...}" as a method called if: not a definition.
    "statements recovered as methods": (
        "class F {\n  async a(): Promise<void> {\n    for await (using x of t(list)) {\n"
        "      if (x) {\n        return null;\n      }\n    }\n  }\n}\n",
        [("F", "class", None), ("a", "method", "F")]),
    "a method called return in code that parses": (
        "class G {\n  return(v) { return v; }\n}\n",
        [("G", "class", None), ("return", "method", "G")]),
}


@pytest.mark.parametrize("case", sorted(TYPESCRIPT_CASES))
def test_typescript_definitions(case):
    code, expected = TYPESCRIPT_CASES[case]
    assert names(code, "typescript") == expected


# An attribute macro before a return type that ends in '*' splits the grammars' reading of a
# prototype; the prototype is found, with the comment that touches it, in both languages.
SPLIT_PROTOTYPES = (
    "/* Creates a stream. */\nLZ4LIB_API LZ4_stream_t* LZ4_createStream(void);\n"
    "CURL_EXTERN CURL *curl_easy_init(void);\n"
    "LZ4LIB_API int LZ4_freeStream(LZ4_stream_t* s);\n"
    "int Foo::*member_pointer;\nint a, b;\n")


@pytest.mark.parametrize("language", ["c", "cpp"])
def test_prototypes_split_by_an_attribute_macro(language):
    rows = _vantrel_search.extract(SPLIT_PROTOTYPES, language, "x.h")["symbols"]
    assert [(r[0], r[1], r[2], r[5]) for r in rows] == [
        ("LZ4_createStream", "prototype", 2, "Creates a stream."),
        ("curl_easy_init", "prototype", 3, None), ("LZ4_freeStream", "prototype", 4, None)]


# ---- Documentation -----------------------------------------------------------------------------

DOCUMENTED = [
    # Plain comments document in Go, C and C++ only when they touch the definition: a licence
    # block ended by a blank line documents nothing; the comment after it does.
    ("c", "/* Copyright 2024, licence. */\n\nint f(void);\n", "f", None),
    ("c", "/* Licence. */\n\n/* Opens it. */\nint open_it(void);\n", "open_it", "Opens it."),
    ("cpp", "// Licence.\n\n#define LIMIT 4\n", "LIMIT", None),
    ("go", "// Licence.\n\npackage p\n\n// F runs.\nfunc F() {}\n", "F", "F runs."),
    ("go", "package p\n\n// A note.\n\nfunc F() {}\n", "F", None),
    ("go", "package p\n\n// Old.\n\n// F runs.\n// Twice.\nfunc F() {}\n", "F", "F runs.\nTwice."),
    # A definition inside "export" or "template <...>" is documented by the comment before it.
    ("typescript", "/** Adds two numbers. */\nexport function add() {}\n", "add",
     "Adds two numbers."),
    ("javascript", "/** A card. */\nexport default class Card {}\n", "Card", "A card."),
    ("tsx", "/** A card. */\nexport class Card {}\n", "Card", "A card."),
    ("cpp", "/// Swaps.\ntemplate <class T>\nvoid swap(T& a, T& b) {}\n", "swap", "Swaps."),
    ("typescript", "// plain\nexport function f() {}\n", "f", None),
    ("typescript", "/** @license MIT */\n\nexport function f() {}\n", "f", None),
]


@pytest.mark.parametrize("language, code, name, doc", DOCUMENTED)
def test_documentation_attached_to_definitions(language, code, name, doc):
    rows = _vantrel_search.extract(code, language, "src/m")["symbols"]
    assert [r[5] for r in rows if r[0] == name] == [doc]


# ---- The payload against vantrel_native ---------------------------------------------------------

SAMPLES = {
    "python": "import os\nfrom a.b import c\n\nclass A(Base):\n    '''Doc.'''\n    def run(self):\n"
              "        if x:\n            helper(os.path)\n\ndef test_it():\n    A().run()\n",
    "javascript": "import x from './x';\nconst useThing = () => 1;\nclass K { m() { f(); } }\n",
    "typescript": "import { a } from './a';\ninterface I {}\nclass C extends B implements I {}\n"
                  "type T = number;\nenum E { A }\n",
    "tsx": "import React from 'react';\nexport const Card = () => <div/>;\n",
    "rust": "use std::io;\nmod m;\n/// Doc.\npub struct S;\nfn f() { g(); }\n",
    "go": "package p\nimport (\n\t\"fmt\"\n\t\"os\"\n)\nfunc F() { fmt.Println(os.Args) }\n",
    "c": "#include <stdio.h>\n#include \"local.h\"\nint main(void) { return puts(\"x\"); }\n",
    "cpp": "#include <vector>\nclass A : public B { void f(); };\n",
}


@pytest.mark.parametrize("language", sorted(SAMPLES))
def test_payload_matches_vantrel_native_where_it_has_rules(language):
    code = SAMPLES[language]
    path = "src/test_sample"
    payload = _vantrel_search.extract(code, language, path, True)
    assert sorted(payload) == ["calls", "imports", "relationships", "symbols"]
    assert payload["imports"] == vantrel_native.extract_imports_ast(code, language)
    assert payload["calls"] == [list(r) for r in vantrel_native.extract_calls(code, language)]
    assert payload["relationships"] == [
        list(r) for r in vantrel_native.extract_relationships(code, language)]
    assert all(len(r) == 10 for r in payload["symbols"])
    # The languages whose rules grow (and, for JavaScript and TypeScript, the documentation of a
    # definition inside "export", which no sample has).
    if language not in ("c", "cpp", "go"):
        native = [list(r) for r in vantrel_native.extract_symbols(code, language, path)]
        assert [r[:9] for r in payload["symbols"]] == native


@pytest.mark.parametrize("code, language", [
    ("", "python"), ("  \n\t", "c"), ("int f(void);", "cobol"), ("int f(void);", "C"),
])
def test_blank_code_or_unknown_language_gives_empty_lists(code, language):
    assert _vantrel_search.extract(code, language, "a") == {"imports": [], "symbols": []}
    assert _vantrel_search.extract(code, language, "a", deep=True) == {
        "imports": [], "symbols": [], "relationships": [], "calls": []}


@pytest.mark.parametrize("args, message", [
    ((b"int f();", "c", "a.c"), "str"),
    (("int f();", None, "a.c"), "str"),
    (("int f();", "c", "a.c", 1), "bool"),
    (("int f();", "c"), "missing"),
])
def test_bad_arguments_raise_type_error(args, message):
    with pytest.raises(TypeError, match=message):
        _vantrel_search.extract(*args)


def test_test_files_and_tsx_follow_the_file_name():
    tsx = "const Card = () => <div>{x}</div>;\n"
    rows = _vantrel_search.extract(tsx, "typescript", "ui/Card.TSX")["symbols"]
    assert [(r[0], r[1]) for r in rows] == [("Card", "component")]
    rows = _vantrel_search.extract("int helper(void);", "c", "tests/test_util.c")["symbols"]
    assert rows[0][8] == "test"


# ---- Depth and threads ---------------------------------------------------------------------------

DEPTH = 100_000
NESTED = {
    "c braces": ("c", "int f(void) {" + "{" * DEPTH + "}" * DEPTH + "}\nint g(void);\n"),
    "c parentheses": ("c", "int x = " + "(" * DEPTH + "1" + ")" * DEPTH + ";\nint g(void);\n"),
    "c declarators": ("c", "int " + "*" * DEPTH + "g(void);\n"),
    "c parenthesised typedef": ("c", "typedef int " + "(" * DEPTH + "g" + ")" * DEPTH + ";\n"),
    "cpp namespaces": ("cpp", "namespace n {" * DEPTH + "int g();" + "}" * DEPTH),
    "cpp structs": ("cpp", "struct s {" * DEPTH + "int g();" + "};" * DEPTH),
    "go braces": ("go", "package p\nfunc g() {" + "{" * DEPTH + "}" * DEPTH + "}\n"),
    "rust impls": ("rust", "mod m {" * DEPTH + "impl T for U { fn g() {} }" + "}" * DEPTH),
}


@pytest.mark.parametrize("case", sorted(NESTED))
def test_deep_nesting_on_a_small_stack(case):
    language, code = NESTED[case]
    payload = on_small_stack(lambda: _vantrel_search.extract(code, language, "a", True))
    assert "g" in [r[0] for r in payload["symbols"]]


def test_threads_give_the_serial_results():
    work = [(code, language) for language, code in SAMPLES.items()] * 20
    serial = [_vantrel_search.extract(code, language, "a", True) for code, language in work]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda item: _vantrel_search.extract(*item, "a", True), work))
    assert threaded == serial
