// Unit tests of symbol extraction and its annotation rules, per language and rule.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "code/code_parser.h"
#include "small_stack.h"

namespace vantrel::code {

// gtest picks up this PrintTo overload to show records in failed expectations. It prints every
// field as a tuple, and kind, visibility and category are printed through their *_name helpers.
void PrintTo(const SymbolRecord& r, std::ostream* os) {
  // A present string is wrapped in single quotes and an absent one prints as None, so an empty
  // docstring ('') stays distinct from no docstring, as the Rust case with a bare /// line needs.
  auto opt = [](const std::optional<std::string>& s) {
    return s ? "'" + *s + "'" : std::string("None");
  };
  *os << "('" << r.name << "', " << symbol_kind_name(r.kind) << ", " << r.line_start << ", "
      << r.line_end << ", '" << r.signature << "', " << opt(r.docstring) << ", " << opt(r.parent)
      << ", " << visibility_name(r.visibility) << ", " << category_name(r.category) << ")";
}

namespace {

using K = SymbolKind;
using V = Visibility;
// One nullopt constant that converts to any std::optional, used for absent docstrings and parents.
constexpr auto kNone = std::nullopt;
constexpr Category kImpl = Category::kImplementation;
constexpr Category kTest = Category::kTest;

// Builds one expected record field by field. Visibility defaults to public and category to
// implementation, so most cases pass only the first seven arguments. The strings are taken by
// value and moved in.
SymbolRecord rec(std::string name, SymbolKind kind, std::uint64_t start, std::uint64_t end,
                 std::string signature, std::optional<std::string> doc,
                 std::optional<std::string> parent, Visibility vis = V::kPublic,
                 Category cat = kImpl) {
  SymbolRecord r;
  r.name = std::move(name);
  r.kind = kind;
  r.line_start = start;
  r.line_end = end;
  r.signature = std::move(signature);
  r.docstring = std::move(doc);
  r.parent = std::move(parent);
  r.visibility = vis;
  r.category = cat;
  return r;
}

// One extraction case: the language name, the source text, the records expected in order, and the
// file name passed to extract_symbols.
struct Case {
  const char* language;
  std::string code;
  std::vector<SymbolRecord> expected;
  // The default name has no test marker and no .tsx ending. Expected categories therefore come
  // from symbol names alone, and TypeScript uses its plain grammar; cases that need either pass
  // their own name.
  const char* filename = "src/module.x";
};

// EXPECT_EQ rather than ASSERT lets every case run after a failure. The whole vector is compared,
// so order matters: records must come in source order, with outer definitions before the ones they
// contain.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(extract_symbols(c.code, c.language, c.filename), c.expected)
        << c.language << ": " << c.code;
  }
}

TEST(ExtractSymbols, Python) {
  expect_cases({
      {"python", "class A:\n    def f(self):\n        pass\n\ndef g():\n    pass\n",
       {rec("A", K::kClass, 1, 3, "class A:", kNone, kNone),
        rec("f", K::kMethod, 2, 3, "def f(self):", kNone, "A"),
        rec("g", K::kFunction, 5, 6, "def g():", kNone, kNone)},
       "pkg/a.py"},
      // Nested definitions: a function anywhere below a class is a method of the nearest class.
      {"python",
       "class A:\n    def m(self):\n        def inner():\n            pass\n"
       "    class B(Base):\n        def n(self): pass\n",
       {rec("A", K::kClass, 1, 6, "class A:", kNone, kNone),
        rec("m", K::kMethod, 2, 4, "def m(self):", kNone, "A"),
        rec("inner", K::kMethod, 3, 4, "def inner():", kNone, "A"),
        rec("B", K::kClass, 5, 6, "class B(Base):", kNone, "A"),
        rec("n", K::kMethod, 6, 6, "def n(self):", kNone, "B")}},
      // Signatures stop after the first colon, even inside a parameter list.
      {"python", "def f(a: int) -> str:\n    return x\n",
       {rec("f", K::kFunction, 1, 2, "def f(a:", kNone, kNone)}},
      {"python", "def f():\n    return 1", {rec("f", K::kFunction, 1, 2, "def f():", kNone, kNone)}},
      // Same-named definitions are all reported; decorated ones report the def itself.
      {"python", "@dec\ndef f(): pass\ndef f(): pass\n",
       {rec("f", K::kFunction, 2, 2, "def f():", kNone, kNone),
        rec("f", K::kFunction, 3, 3, "def f():", kNone, kNone)}},
      {"python", "async def run(): pass",
       {rec("run", K::kFunction, 1, 1, "async def run():", kNone, kNone)}},
  });
}

// A docstring comes from a string literal that is the first statement of the body, and a
// triple-quoted one keeps its inner newlines and indent. Otherwise the comment lines above the
// definition are joined with newlines, even across blank lines. Each line matches what
// doc_comment_line gives: the shebang line drops out and the bare # adds an empty line, hence the
// newline before Title.
TEST(ExtractSymbols, PythonDocumentation) {
  expect_cases({
      {"python", "def f():\n    \"\"\"\n    Doc.\n    \"\"\"\n",
       {rec("f", K::kFunction, 1, 4, "def f():", "\n    Doc.\n    ", kNone)}},
      {"python", "def f():\n    \"Doc.\"\n",
       {rec("f", K::kFunction, 1, 2, "def f():", "Doc.", kNone)}},
      {"python", "class A:\n    r'''x'''\n",
       {rec("A", K::kClass, 1, 2, "class A:", "x", kNone)}},
      // Only a string that is the first statement counts; comments above are the fallback.
      {"python", "def f():\n    x = 1\n    \"late\"\n",
       {rec("f", K::kFunction, 1, 3, "def f():", kNone, kNone)}},
      {"python", "# one\n# two\ndef f(): pass",
       {rec("f", K::kFunction, 3, 3, "def f():", "one\ntwo", kNone)}},
      {"python", "# one\n\n# two\n\ndef f(): pass",
       {rec("f", K::kFunction, 5, 5, "def f():", "one\ntwo", kNone)}},
      {"python", "#!/usr/bin/env python\n#\n## Title\ndef f(): pass",
       {rec("f", K::kFunction, 4, 4, "def f():", "\nTitle", kNone)}},
      // The decorator, not the comment, is the sibling before a decorated def.
      {"python", "# about f\n@dec\ndef f(): pass",
       {rec("f", K::kFunction, 3, 3, "def f():", kNone, kNone)}},
      {"python", "x = 1\ndef f(): pass", {rec("f", K::kFunction, 2, 2, "def f():", kNone, kNone)}},
  });
}

// Expected visibility: a name with double underscores on both sides, a single leading underscore,
// or just two underscores is internal; a double leading underscore alone is private; anything else
// is public. test_parse and TestCase are test code by name, while latest, which only contains
// test, is not.
TEST(ExtractSymbols, PythonVisibilityAndCategory) {
  expect_cases({
      {"python",
       "def __init__(): pass\ndef _util(): pass\ndef __secret(): pass\ndef __(): pass\n"
       "def test_parse(): pass\nclass TestCase: pass\ndef latest(): pass\n",
       {rec("__init__", K::kFunction, 1, 1, "def __init__():", kNone, kNone, V::kInternal),
        rec("_util", K::kFunction, 2, 2, "def _util():", kNone, kNone, V::kInternal),
        rec("__secret", K::kFunction, 3, 3, "def __secret():", kNone, kNone, V::kPrivate),
        rec("__", K::kFunction, 4, 4, "def __():", kNone, kNone, V::kInternal),
        rec("test_parse", K::kFunction, 5, 5, "def test_parse():", kNone, kNone, V::kPublic, kTest),
        rec("TestCase", K::kClass, 6, 6, "class TestCase:", kNone, kNone, V::kPublic, kTest),
        rec("latest", K::kFunction, 7, 7, "def latest():", kNone, kNone)}},
      // In a test file every symbol is test code.
      {"python", "def helper(): pass",
       {rec("helper", K::kFunction, 1, 1, "def helper():", kNone, kNone, V::kPublic, kTest)},
       "pkg/tests/helpers.py"},
  });
}

// Across the JavaScript family, an arrow function bound by const or let is a symbol. Its name
// picks the kind: use alone, or use followed by an upper-case letter, is a hook (useThing, but not
// user); an upper-case first letter is a component; anything else is a function.
TEST(ExtractSymbols, JavaScriptFamilyArrowConstants) {
  auto one = [](const char* name, SymbolKind kind, const char* code, Category cat = kImpl) {
    return std::vector<SymbolRecord>{rec(name, kind, 1, 1, code, kNone, kNone, V::kPublic, cat)};
  };
  // The same table is repeated for each of the three languages, so passing it shows they share
  // these rules.
  std::vector<Case> cases;
  for (const char* lang : {"javascript", "typescript", "tsx"}) {
    const std::vector<Case> per_language = {
        {lang, "const useThing = () => 1;", one("useThing", K::kHook, "const useThing = () => 1;")},
        {lang, "const use = () => 1;", one("use", K::kHook, "const use = () => 1;")},
        {lang, "const user = () => 1;", one("user", K::kFunction, "const user = () => 1;")},
        {lang, "const Button = () => null;", one("Button", K::kComponent, "const Button = () => null;")},
        {lang, "let fmt = (x) => x;", one("fmt", K::kFunction, "let fmt = (x) => x;")},
        // Beyond ASCII the Unicode Uppercase property decides.
        {lang, "const use\xc3\x89tat = () => 1;",
         one("use\xc3\x89tat", K::kHook, "const use\xc3\x89tat = () => 1;")},
        {lang, "const use\xc3\xa9tat = () => 1;",
         one("use\xc3\xa9tat", K::kFunction, "const use\xc3\xa9tat = () => 1;")},
        {lang, "const \xc3\x89" "cran = () => 1;",
         one("\xc3\x89" "cran", K::kComponent, "const \xc3\x89" "cran = () => 1;")},
        // Test helpers by name.
        {lang, "const it = () => 1;", one("it", K::kFunction, "const it = () => 1;", kTest)},
        {lang, "const describe = () => 1;",
         one("describe", K::kFunction, "const describe = () => 1;", kTest)},
        {lang, "const itemize = () => 1;", one("itemize", K::kFunction, "const itemize = () => 1;")},
        {lang, "const testUtils = () => 1;",
         one("testUtils", K::kFunction, "const testUtils = () => 1;", kTest)},
        // Not arrow-function constants.
        {lang, "const [a, b] = useState(0);", {}},
        {lang, "const {a} = () => 1;", {}},
        {lang, "const n = 5;", {}},
        {lang, "const f = function () {};", {}},
        {lang, "var f = () => 1;", {}},
        // Every declarator counts, each with the span and signature of the whole declaration.
        {lang, "const a = () => 1,\n  B = () => 2;",
         {rec("a", K::kFunction, 1, 2, "const a = () => 1,", kNone, kNone),
          rec("B", K::kComponent, 1, 2, "const a = () => 1,", kNone, kNone)}},
        // Nothing inside the constant's body is reported.
        {lang, "const C = () => { function inner() {} };",
         one("C", K::kComponent, "const C = () =>")},
        // The 'export' keyword stands between a comment and the declaration.
        {lang, "/** Hook. */\nexport const useX = () => 1;",
         {rec("useX", K::kHook, 2, 2, "const useX = () => 1;", kNone, kNone)}},
        {lang, "/** Hook. */\nconst useX = () => 1;",
         {rec("useX", K::kHook, 2, 2, "const useX = () => 1;", "Hook.", kNone)}},
    };
    // per_language is rebuilt on each pass because its entries hold that pass's lang pointer.
    cases.insert(cases.end(), per_language.begin(), per_language.end());
  }
  expect_cases(cases);
}

TEST(ExtractSymbols, JavaScriptFamilyDeclarations) {
  std::vector<Case> cases;
  for (const char* lang : {"javascript", "typescript", "tsx"}) {
    const std::vector<Case> per_language = {
        {lang, "class C extends D {\n  m() {}\n}",
         {rec("C", K::kClass, 1, 3, "class C extends D", kNone, kNone),
          rec("m", K::kMethod, 2, 2, "m()", kNone, "C")}},
        // A function declared in a method body is a method of the class.
        {lang, "class C { m() { function h() {} } }",
         {rec("C", K::kClass, 1, 1, "class C", kNone, kNone),
          rec("m", K::kMethod, 1, 1, "m()", kNone, "C"),
          rec("h", K::kMethod, 1, 1, "function h()", kNone, "C")}},
        {lang, "function f(a) {\n}", {rec("f", K::kFunction, 1, 2, "function f(a)", kNone, kNone)}},
        {lang, "/** Adds two numbers. */\nfunction add() {}",
         {rec("add", K::kFunction, 2, 2, "function add()", "Adds two numbers.", kNone)}},
        {lang, "/**\n * Adds.\n * Twice.\n */\nfunction add() {}",
         {rec("add", K::kFunction, 5, 5, "function add()", "Adds.\n * Twice.", kNone)}},
        {lang, "// plain\nfunction f() {}", {rec("f", K::kFunction, 2, 2, "function f()", kNone, kNone)}},
        {lang, "/** doc */\nexport function f() {}",
         {rec("f", K::kFunction, 2, 2, "function f()", kNone, kNone)}},
        {lang, "function describe() {}",
         {rec("describe", K::kFunction, 1, 1, "function describe()", kNone, kNone, V::kPublic, kTest)}},
        {lang, "function describer() {}",
         {rec("describer", K::kFunction, 1, 1, "function describer()", kNone, kNone)}},
    };
    cases.insert(cases.end(), per_language.begin(), per_language.end());
  }
  // Enums, interfaces and type aliases give symbols only under the TypeScript grammars, and the
  // type alias keeps its whole line as signature.
  for (const char* lang : {"typescript", "tsx"}) {
    const std::vector<Case> typescript_only = {
        {lang, "enum E { A }", {rec("E", K::kEnum, 1, 1, "enum E", kNone, kNone)}},
        {lang, "interface I {\n  x: number;\n}", {rec("I", K::kInterface, 1, 3, "interface I", kNone, kNone)}},
        {lang, "type T = string;", {rec("T", K::kType, 1, 1, "type T = string;", kNone, kNone)}},
        // An abstract class is no rule's node and gives its methods no parent.
        {lang, "abstract class A { m() {} }", {rec("m", K::kMethod, 1, 1, "m()", kNone, kNone)}},
        // Interfaces do not become parents.
        {lang, "interface I { m(): void }", {rec("I", K::kInterface, 1, 1, "interface I", kNone, kNone)}},
    };
    cases.insert(cases.end(), typescript_only.begin(), typescript_only.end());
  }
  // TypeScript-only syntax means nothing to JavaScript.
  cases.push_back({"javascript", "enum E { A }\ninterface I {}\ntype T = string;", {}});
  expect_cases(cases);
}

// The grammar depends on the file name as well as the language. A name ending in .tsx, in any
// letter case, switches typescript to the TSX grammar, and the tsx language keeps TSX even for a
// .ts name. Only a true .tsx ending counts: a bare tsx name or .tsx.bak stays plain TypeScript and
// yields no records.
TEST(ExtractSymbols, TsxDialectFollowsTheFileName) {
  // One JSX-returning arrow constant, which is a component because of its capital first letter.
  const std::string code = "const App = () => <div/>;";
  const std::vector<SymbolRecord> app = {
      rec("App", K::kComponent, 1, 1, "const App = () => <div/>;", kNone, kNone)};
  expect_cases({
      {"typescript", code, app, "src/App.TSX"},
      {"typescript", code, app, "App.tsx"},
      {"tsx", code, app, "App.ts"},
      {"javascript", code, app, "a.tsx"},  // JavaScript parses JSX itself
      // Plain TypeScript reads the angle brackets as a type assertion and fails.
      {"typescript", code, {}, "src/App.ts"},
      {"typescript", code, {}, "tsx"},
      {"typescript", code, {}, "App.tsx.bak"},
  });
}

// Rust methods are functions inside an impl block. The parent is the implemented type as written,
// generic arguments included, and for a trait impl it is the type after for. Items without pub are
// private, and any pub form, pub(crate) included, is public. A function inside a mod gets no
// parent.
TEST(ExtractSymbols, Rust) {
  expect_cases({
      {"rust", "impl Foo { fn new() -> Self { Foo } }",
       {rec("new", K::kMethod, 1, 1, "fn new() -> Self", kNone, "Foo", V::kPrivate)}},
      {"rust", "impl Display for Foo {\n    pub fn fmt(&self) {}\n}",
       {rec("fmt", K::kMethod, 2, 2, "pub fn fmt(&self)", kNone, "Foo")}},
      {"rust", "impl<T> Foo<T> { fn get() {} }",
       {rec("get", K::kMethod, 1, 1, "fn get()", kNone, "Foo<T>", V::kPrivate)}},
      {"rust", "mod m { fn f() {} }", {rec("f", K::kFunction, 1, 1, "fn f()", kNone, kNone, V::kPrivate)}},
      // Structs, enums and traits are symbols but never parents.
      {"rust", "struct S;\nenum E { A }\npub trait T { fn t(&self) {} }",
       {rec("S", K::kClass, 1, 1, "struct S;", kNone, kNone, V::kPrivate),
        rec("E", K::kClass, 2, 2, "enum E", kNone, kNone, V::kPrivate),
        rec("T", K::kInterface, 3, 3, "pub trait T", kNone, kNone),
        rec("t", K::kFunction, 3, 3, "fn t(&self)", kNone, kNone, V::kPrivate)}},
      {"rust", "pub(crate) fn f() {}", {rec("f", K::kFunction, 1, 1, "pub(crate) fn f()", kNone, kNone)}},
      {"rust", "fn test_x() {}",
       {rec("test_x", K::kFunction, 1, 1, "fn test_x()", kNone, kNone, V::kPrivate, kTest)}},
  });
}

// f builds the single expected record of fn f on the given line with the given docstring.
TEST(ExtractSymbols, RustDocumentation) {
  auto f = [](std::uint64_t line, std::optional<std::string> doc) {
    return std::vector<SymbolRecord>{
        rec("f", K::kFunction, line, line, "fn f()", std::move(doc), kNone, V::kPrivate)};
  };
  // Consecutive /// lines form the doc, plain // lines between them are passed over, and an
  // attribute line stops the upward search. //! keeps its exclamation mark, and a bare /// gives
  // an empty docstring rather than none.
  expect_cases({
      {"rust", "/// Adds.\n/// Twice.\nfn f() {}", f(3, "Adds.\nTwice.")},
      {"rust", "//! Module doc.\nfn f() {}", f(2, "! Module doc.")},
      {"rust", "// plain\nfn f() {}", f(2, kNone)},
      {"rust", "/// a\n// plain\nfn f() {}", f(3, "a")},  // plain comments are passed over
      {"rust", "/// a\n#[inline]\nfn f() {}", f(3, kNone)},  // an attribute ends the search
      {"rust", "///\nfn f() {}", f(2, "")},
      {"rust", "/** Block. */\nfn f() {}", f(2, "Block.")},
  });
}

// In the grouped declaration only A is expected, with the span of the whole group and its first
// line as signature. Go visibility follows the first character: a lower-case letter, ASCII or not,
// makes a name internal, while an upper-case letter or an underscore leaves it public. Receiver
// methods get no parent, and a // comment above a func gives no docstring.
TEST(ExtractSymbols, Go) {
  expect_cases({
      {"go", "package p\ntype (\n\tA struct{}\n\tB interface{}\n)\n",
       {rec("A", K::kClass, 2, 5, "type (", kNone, kNone)}},
      {"go", "package p\ntype R interface { Read() }",
       {rec("R", K::kInterface, 2, 2, "type R interface", kNone, kNone)}},
      {"go", "package p\ntype point struct {\n\tx int\n}",
       {rec("point", K::kClass, 2, 4, "type point struct", kNone, kNone, V::kInternal)}},
      {"go", "package p\nfunc (r *R) Read() {}",
       {rec("Read", K::kMethod, 2, 2, "func (r *R) Read()", kNone, kNone)}},
      {"go",
       "package p\nfunc worker() {}\nfunc TestX(t *testing.T) {}\n"
       "func BenchmarkY(b *testing.B) {}\nfunc testZ() {}\nfunc \xc3\xa9t\xc3\xa9() {}\n"
       "func \xc3\x89t\xc3\xa9() {}\nfunc _x() {}",
       {rec("worker", K::kFunction, 2, 2, "func worker()", kNone, kNone, V::kInternal),
        rec("TestX", K::kFunction, 3, 3, "func TestX(t *testing.T)", kNone, kNone, V::kPublic, kTest),
        rec("BenchmarkY", K::kFunction, 4, 4, "func BenchmarkY(b *testing.B)", kNone, kNone,
            V::kPublic, kTest),
        rec("testZ", K::kFunction, 5, 5, "func testZ()", kNone, kNone, V::kInternal),
        rec("\xc3\xa9t\xc3\xa9", K::kFunction, 6, 6, "func \xc3\xa9t\xc3\xa9()", kNone, kNone,
            V::kInternal),
        rec("\xc3\x89t\xc3\xa9", K::kFunction, 7, 7, "func \xc3\x89t\xc3\xa9()", kNone, kNone),
        rec("_x", K::kFunction, 8, 8, "func _x()", kNone, kNone)}},
      {"go", "package p\n// Worker works.\nfunc Worker() {}",
       {rec("Worker", K::kFunction, 3, 3, "func Worker()", kNone, kNone)}},
      // A type alias has no type_spec and gives nothing.
      {"go", "package p\ntype A = B", {}},
      // The file flag makes every Go symbol test code.
      {"go", "package p\nfunc ok() {}",
       {rec("ok", K::kFunction, 2, 2, "func ok()", kNone, kNone, V::kInternal, kTest)},
       "pkg/ok_test.go"},
  });
}

// c and cpp parse but have no extraction rules, and unknown languages give nothing. Language names
// must match exactly: a change of letter case or a trailing space yields no records. Empty or
// blank source gives an empty list.
TEST(ExtractSymbols, NoSymbolsWithoutRules) {
  expect_cases({
      {"c", "struct s { int x; };\nint main(void) { return 0; }", {}},
      {"cpp", "class A { void f(); };\nnamespace n { int g() { return 1; } }", {}},
      {"python", "  \n\t", {}},
      {"cobol", "  \n\t", {}},
      {"cobol", "def f(): pass", {}},
      {"Python", "def f(): pass", {}},
      {"python ", "def f(): pass", {}},
      {"python", "", {}},
  });
}

// Each source opens with broken syntax, and the parser must recover so that the well-formed
// function after it is still extracted.
TEST(ExtractSymbols, ConstructsAfterASyntaxErrorAreFound) {
  struct ErrorCase {
    const char* language;
    const char* code;
    const char* name;
  };
  const ErrorCase cases[] = {
      {"python", "def (:\n  )))\n\ndef ok():\n    pass\n", "ok"},
      {"javascript", "let x = ;;; )\n\nfunction ok() {}\n", "ok"},
      {"typescript", "class { ]] \n\nfunction ok(): void {}\n", "ok"},
      {"tsx", "const = <div></span>;\n\nfunction ok() {}\n", "ok"},
      {"rust", "fn (( { \n}\n\nfn ok() {}\n", "ok"},
      {"go", "package p\nfunc ((( {\n}\n\nfunc ok() {}\n", "ok"},
  };
  // Only the presence of the name is checked, so extra records recovered from the broken part do
  // not fail the test.
  for (const ErrorCase& c : cases) {
    bool found = false;
    for (const SymbolRecord& r : extract_symbols(c.code, c.language, "a")) found |= r.name == c.name;
    EXPECT_TRUE(found) << c.language << ": " << c.code;
  }
}

using vantrel::testing::on_small_stack;

// 100,000 nested levels are walked without native recursion, in pre-order.
TEST(ExtractSymbols, DeepNestingIsWalkedInPreOrder) {
  constexpr int kDepth = 100000;
  // One nested-source recipe: open is repeated kDepth times and then close kDepth times, between
  // prefix and suffix. A # in open is replaced by the level number, so JavaScript level 7 reads
  // function f7() {.
  struct DeepCase {
    const char* language;
    std::string open, close;  // one level
    std::string prefix, suffix;
    bool nested_symbols;  // each level is itself a definition named f<level>
  };
  // Python nests list brackets and Go nests blocks inside g, so neither yields a symbol per level.
  // C and C++ nest too but have no rules.
  const DeepCase cases[] = {
      {"python", "[", "]", "x = ", "\ndef after(): pass\n", false},
      {"javascript", "function f#() {", "}", "", "\nfunction after() {}\n", true},
      {"typescript", "function f#() {", "}", "", "\nfunction after() {}\n", true},
      {"tsx", "function f#() {", "}", "", "\nfunction after() {}\n", true},
      {"rust", "fn f#() {", "}", "", "\nfn after() {}\n", true},
      {"go", "{", "}", "package p\nfunc g() ", "\nfunc after() {}\n", false},
      {"c", "(", ")", "int x = ", ";\n", false},
      {"cpp", "{", "}", "void g() ", "\n", false},
  };
  for (const DeepCase& c : cases) {
    std::string code = c.prefix;
    // Reserves room for every level with up to eight characters for its number; the largest,
    // 99999, needs five.
    code.reserve(static_cast<std::size_t>(kDepth) * (c.open.size() + 8 + c.close.size()));
    for (int i = 0; i < kDepth; ++i) {
      std::string level = c.open;
      const std::size_t hash = level.find('#');
      // Only the first # is replaced, which is enough because each open holds at most one.
      if (hash != std::string::npos) level.replace(hash, 1, std::to_string(i));
      code += level;
    }
    for (int i = 0; i < kDepth; ++i) code += c.close;
    code += c.suffix;

    std::vector<SymbolRecord> records;
    // Extraction runs inside on_small_stack and hands its result out through the captured
    // reference.
    on_small_stack([&] { records = extract_symbols(code, c.language, "deep"); });
    const std::string lang = c.language;
    // For C and C++ the only check is that the deep parse finishes and yields no records.
    if (lang == "c" || lang == "cpp") {
      EXPECT_TRUE(records.empty()) << lang;
      continue;
    }
    // The after definition from the suffix must be the last record, which shows the walk got past
    // every level.
    ASSERT_FALSE(records.empty()) << lang;
    EXPECT_EQ(records.back().name, "after") << lang;
    // Go yields g and after, and nothing from the nested blocks.
    if (lang == "go") {
      ASSERT_EQ(records.size(), 2u) << lang;
      EXPECT_EQ(records[0].name, "g");
    }
    // Nested definitions come out in pre-order: f0, the outermost, first and f99999 last before
    // after, so record i must be f<i>. Sampling every 9973 levels checks 0, 9973, 19946 and so on
    // up to 99730, and the innermost level is checked on its own.
    if (c.nested_symbols) {
      ASSERT_EQ(records.size(), static_cast<std::size_t>(kDepth) + 1) << lang;
      for (int i = 0; i < kDepth; i += 9973) {
        EXPECT_EQ(records[static_cast<std::size_t>(i)].name, "f" + std::to_string(i)) << lang;
      }
      EXPECT_EQ(records[kDepth - 1].name, "f" + std::to_string(kDepth - 1)) << lang;
    }
  }
}

// Deep Python class nesting hands each level's name down to the next.
TEST(ExtractSymbols, ParentsFollowTheNearestClass) {
  // Sixty classes, each nested in the one before it by one more space of indent, and a method at
  // indent 60 inside the innermost.
  constexpr int kDepth = 60;
  std::string code;
  for (int i = 0; i < kDepth; ++i) {
    code += std::string(static_cast<std::size_t>(i), ' ') + "class C" + std::to_string(i) + ":\n";
  }
  code += std::string(kDepth, ' ') + "def m(self): pass\n";
  const auto records = extract_symbols(code, "python", "a.py");
  // Sixty classes plus the method. C0 has no parent, and each Ci has C(i-1).
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kDepth) + 1);
  EXPECT_EQ(records[0].parent, std::nullopt);
  for (int i = 1; i < kDepth; ++i) {
    EXPECT_EQ(records[static_cast<std::size_t>(i)].parent, "C" + std::to_string(i - 1));
  }
  EXPECT_EQ(records.back(), rec("m", K::kMethod, kDepth + 1, kDepth + 1, "def m(self):", kNone,
                                "C" + std::to_string(kDepth - 1)));
}

// Text that is not valid UTF-8 can only come from native callers: a node whose bytes are
// ill-formed reads as empty text, while its well-formed neighbours are unaffected.
TEST(ExtractSymbols, IllFormedTextReadsAsEmpty) {
  // The comment holding a stray byte gives g no docstring. f keeps its name and span, but its
  // signature is read from f's whole text, which holds the bad string, so it is empty.
  const auto records =
      extract_symbols("# \xff\ndef g(): pass\ndef f():\n    x = '\xff'\n", "python", "a.py");
  EXPECT_EQ(records, (std::vector<SymbolRecord>{rec("g", K::kFunction, 2, 2, "def g():", kNone, kNone),
                                                rec("f", K::kFunction, 3, 4, "", kNone, kNone)}));
}

// symbol_signature keeps at most 200 bytes and never splits a multibyte character. For example,
// 199 a's followed by a two-byte sequence would end at byte 201, so the sequence is dropped and
// 199 bytes remain. The text is cut before the first {, trimmed of Unicode white space, and for
// Python cut after the first colon. A Python text that starts with a line break gives an empty
// result.
TEST(SymbolSignature, CutsOnCharacterBoundaries) {
  const std::string a198(198, 'a'), a199(199, 'a'), a197(197, 'a');
  struct SigCase {
    std::string text;
    bool python;
    std::string expected;
  };
  const SigCase cases[] = {
      {std::string(300, 'x'), false, std::string(200, 'x')},
      {std::string(300, 'x') + "{", false, std::string(200, 'x')},
      {a198 + "\xc3\xa9" + "tail", false, a198 + "\xc3\xa9"},     // é fills bytes 198-199
      {a199 + "\xc3\xa9" + "tail", false, a199},                  // é would straddle byte 200
      {a197 + "\xf0\x9f\x98\x80" + "x", false, a197},             // a 4-byte emoji straddles
      {"  class C extends D {  \r\n  body }", false, "class C extends D"},
      {"\xe3\x80\x80" "function f()\xc2\xa0", false, "function f()"},  // Unicode white space trims
      {"def f(a: int) -> str:", true, "def f(a:"},
      {"def g(): pass", true, "def g():"},
      {"  x = {1: 2}\n", true, "x = {1:"},
      {"class A(B)", true, "class A(B)"},
      {"fn f() -> Self { x }", false, "fn f() -> Self"},
      {"{ a }", false, ""},
      {"\n def f(): pass", true, ""},
  };
  for (const SigCase& c : cases) {
    EXPECT_EQ(symbol_signature(c.text, c.python), c.expected) << c.text;
  }
}

// A leading run of prefix letters such as r, rb or f is removed, then one matching pair of triple
// quotes, leaving the inner text as is. Without a triple pair, every quote at both ends is
// stripped, so five quotes give an empty string. Spaces outside the quotes go while spaces inside
// stay. A digit is no prefix, so only the trailing quote is removed.
TEST(CleanDocstring, PrefixesAndQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"\"\"\n    Doc.\n    \"\"\"", "\n    Doc.\n    "},
      {"  '''  kept  '''  ", "  kept  "},
      {"\"Doc.\"", "Doc."},
      {"r'''x'''", "x"},
      {"rb\"x\"", "x"},
      {"f'{x}'", "{x}"},
      {"\"\"\"\"\"\"", ""},
      {"\"\"\"\"\"", ""},          // five quotes: no triple pair, all quotes stripped
      {"\"\"\"a\"", "a"},          // unbalanced: strip every quote at the ends
      {"'it''s'", "it''s"},
      {"1\"a\"", "1\"a"},          // not a prefix: a digit stands before the quote
      {"plain", "plain"},
  };
  for (const auto& [literal, expected] : cases) EXPECT_EQ(clean_docstring(literal), expected) << literal;
}

TEST(DocCommentLine, Kinds) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/// Adds.", "Adds."},
      {"//// Many slashes", "Many slashes"},
      {"//! Module doc.", "! Module doc."},
      {"# one", "one"},
      {"## Title ##", "Title ##"},
      {"#", ""},
      {"///", ""},
      {"#!/usr/bin/env python", std::nullopt},
      {"// plain", std::nullopt},
      {"/* Block. */", "Block."},
      {"/**\n * A\n * B\n */", "A\n * B"},
      {"/*\tTabbed\t*/", "\tTabbed\t"},
      {"/**/", ""},
  };
  for (const auto& [comment, expected] : cases) EXPECT_EQ(doc_comment_line(comment), expected) << comment;
}

TEST(IsTestFile, Markers) {
  const std::pair<const char*, bool> cases[] = {
      {"src/tests/a.py", true},
      {"pkg/a_test.go", true},
      {"a.spec.ts", true},
      {"TEST_main.c", true},
      {"C:\\repo\\Test\\x.py", true},
      {"foo/testing/util.py", true},
      {"latest_news.py", true},
      {"inspect.py", true},
      {"test_a.py", true},
      {"tests.py", true},
      {"./x/./test_a.py/.", true},
      {"tests/a.py", false},  // no slash before "tests", and the stem has no marker
      {"contest.py", false},
      {"src/main.py", false},
      {"", false},
      {"..", false},
      {"a/..", false},
      {".test_rc", true},  // a leading dot starts no extension: the whole name is the stem
      {".eslintrc", false},
      {"a/b.test_x/c.py", false},  // markers count in the stem only, and "/test" needs the slash
      {"\xc3\x8dTEST_\xc3\x9c.py", true},  // lower-cased beyond ASCII too
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_test_file(name), expected) << name;
}

// Go needs the Test or Benchmark prefix in exactly that case, so testZ and TESTING fail. The
// JavaScript family accepts it and describe in any case, and testUtils, but not itemize. Python
// accepts TestCase but not it, and Rust accepts test but not the name with a non-ASCII letter
// before it.
TEST(IsTestName, PerLanguage) {
  struct NameCase {
    const char* name;
    const char* language;
    bool expected;
  };
  const NameCase cases[] = {
      {"TestX", "go", true},          {"BenchmarkY", "go", true},     {"testZ", "go", false},
      {"TESTING", "go", false},       {"it", "tsx", true},            {"IT", "javascript", true},
      {"describe", "typescript", true}, {"itemize", "tsx", false},    {"testUtils", "tsx", true},
      {"it", "python", false},        {"TestCase", "python", true},   {"latest", "python", false},
      {"test", "rust", true},         {"\xc3\x8dtest", "rust", false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(is_test_name(c.name, c.language), c.expected) << c.name << " " << c.language;
  }
}

// lower_case maps whole code points rather than bytes, so multibyte upper-case letters change too,
// and one letter may grow into several.
TEST(LowerCase, FullMapping) {
  EXPECT_EQ(lower_case("ABC_def"), "abc_def");
  EXPECT_EQ(lower_case("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  // U+0130 lower-cases to i followed by U+0307 under the root locale.
  EXPECT_EQ(lower_case("\xc4\xb0"), "i\xcc\x87");
  // Final sigma: a capital sigma at the end of a word becomes the final form.
  EXPECT_EQ(lower_case("\xce\xa3\xce\xa3"), "\xcf\x83\xcf\x82");
}

}  // namespace
}  // namespace vantrel::code
