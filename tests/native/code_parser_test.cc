// Unit tests of the source-code front end and of the import, call and relationship walkers.
#include "code/code_parser.h"
#include "small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "code/code_front_end.h"

namespace vantrel::code {
namespace {

using internal::Language;
using internal::PreorderWalk;
using internal::WalkPosition;

using Strings = std::vector<std::string>;

}  // namespace

// Readable failure messages for the records.
void PrintTo(const CallRecord& r, std::ostream* os) {
  *os << "(" << r.callee << ", " << r.line << ", " << call_type_name(r.call_type) << ", "
      << r.context.value_or("None") << ", " << r.receiver.value_or("None") << ", "
      << r.is_recursive << ")";
}
// Like the CallRecord printer, googletest finds it through argument-dependent lookup because it
// sits in the record's namespace, so failed comparisons list every field.
void PrintTo(const RelationshipRecord& r, std::ostream* os) {
  *os << "(" << r.source << ", " << r.target << ", " << relation_name(r.relation) << ", "
      << r.line << ", " << r.confidence << ")";
}

namespace {

// The exact spellings the front end accepts, in the same order as kSamples.
const char* const kAllLanguages[] = {"python", "javascript", "typescript", "tsx",
                                     "rust",   "go",         "c",          "cpp"};

// A small file per language that mixes the constructs the walkers look at.
struct Sample {
  // Passed to parse_named and the extraction functions as a language name.
  const char* language;
  const char* code;
};
// One sample per entry of kAllLanguages; the walk test and the repeat test run over all eight.
const Sample kSamples[] = {
    {"python",
     "import os\n# note\nclass A(B):\n    \"\"\"Doc.\"\"\"\n    def f(self, x):\n"
     "        if x:\n            return [g(v) for v in x]\n        return self.h(x)\n"},
    {"javascript",
     "import a from 'a';\n/** c */\nclass C extends D {\n  m() { return require('b')(1); }\n}\n"},
    {"typescript",
     "import { T } from './t';\nexport class A extends B implements I {\n  f(x: T): void {}\n}\n"},
    {"tsx", "const App = () => <div>{f(1)}</div>;\ninterface P { a: string }\n"},
    {"rust", "use std::io;\n/// d\nimpl Foo {\n    pub fn new() -> Self { Foo { x: 1 } }\n}\n"},
    {"go", "package p\nimport \"fmt\"\n// W\nfunc W() {\n\tfmt.Println(1)\n}\n"},
    {"c", "#include <stdio.h>\nint main(void) {\n  /* x */\n  return printf(\"%d\", 1);\n}\n"},
    {"cpp", "#include \"a.h\"\nclass A : public B {\n public:\n  void f() { g(); }\n};\n"},
};

using vantrel::testing::on_small_stack;

// The reference order: a plain recursive pre-order over tree-sitter's own child access.
void recursive_preorder(TSNode node, std::vector<TSNode>& out) {
  // Parent before its children, children in index order; its recursion is as deep as the tree, so
  // it is only used on the shallow samples.
  out.push_back(node);
  for (uint32_t i = 0; i < ts_node_child_count(node); ++i) {
    recursive_preorder(ts_node_child(node, i), out);
  }
}

// ---- Front end ----

TEST(FrontEnd, LanguageTableIsExact) {
  // Each accepted name must map to a grammar whose ABI version lies between 14 and 15.
  for (const char* name : kAllLanguages) {
    EXPECT_TRUE(is_language_supported(name)) << name;
    auto language = internal::language_for_name(name);
    ASSERT_TRUE(language) << name;
    uint32_t abi = ts_language_abi_version(internal::grammar_of(*language));
    EXPECT_TRUE(abi >= 14 && abi <= 15) << name << " " << abi;
  }
  // Matching is exact: other casings, aliases, surrounding spaces, the empty name and unknown
  // languages are refused.
  for (const char* name : {"C", "c++", "js", "ts", "jsx", "py", "golang", "Python", "python ",
                           " python", "", "cobol"}) {
    EXPECT_FALSE(is_language_supported(name)) << name;
  }
  // The name is compared over its full length, so an embedded NUL after a valid name is refused.
  EXPECT_FALSE(is_language_supported(std::string_view("go\0", 3)));
}

TEST(FrontEnd, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // trim removes Unicode white space from both ends; anything that is not white space, including a
  // malformed or cut-off sequence, stops it and is kept unchanged.
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\xc2\x85\xc2\xa0x\xe2\x80\x80\xe2\x80\x8a\xe3\x80\x80", "x"},  // NEL, NBSP, en quad...
      {"\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                            // nor is the BOM
      {"  \xff x", "\xff x"},  // a malformed byte stops the trimming and is kept
      {"x\xe2\x80", "x\xe2\x80"},
      {" \n ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::trim(c.text), c.expected) << c.text;
}

TEST(FrontEnd, StripQuotesRemovesEveryQuoteAtBothEnds) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // After surrounding spaces are trimmed, single and double quotes in any mix are removed from
  // both ends; quotes inside are kept and backticks do not count.
  const Case cases[] = {
      {"'os'", "os"},     {"\"\"\"a\"\"\"", "a"}, {"  '\"x'\"  ", "x"},
      {"'it''s'", "it''s"}, {"''", ""},           {"`raw`", "`raw`"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::strip_quotes(c.text), c.expected) << c.text;
}

TEST(FrontEnd, Utf8Validation) {
  EXPECT_TRUE(internal::is_valid_utf8("plain ascii text longer than eight bytes"));
  EXPECT_TRUE(internal::is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // Each rejected input breaks a different rule of the encoding; one puts the bad byte right after
  // eight valid ASCII bytes.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "abcdefgh\x80",
                          "\xe2\x82", "\xf8\x88\x80\x80\x80"}) {
    EXPECT_FALSE(internal::is_valid_utf8(bad)) << bad;
  }
}

// Blank code, including Unicode-only white space, gives empty results even for an unsupported
// language, and parse_named returns nothing for it.
TEST(FrontEnd, BlankCodeGivesNothingWhateverTheLanguage) {
  for (const char* code : {"", "  \n\t", "\xe3\x80\x80\n"}) {
    for (const char* language : {"python", "go", "cobol"}) {
      EXPECT_TRUE(extract_imports(code, language).empty());
      EXPECT_TRUE(extract_calls(code, language, "f").empty());
      EXPECT_TRUE(extract_relationships(code, language).empty());
      EXPECT_FALSE(internal::parse_named(code, language, nullptr));
    }
  }
  // The language name is case-sensitive here as well: the same code under "Python" gives nothing.
  EXPECT_TRUE(extract_imports("import os", "Python").empty());
  EXPECT_EQ(extract_imports("import os", "python"), Strings{"os"});
}

TEST(FrontEnd, NodeTextOfMalformedUtf8IsEmpty) {
  // Python strings never carry malformed UTF-8, but the front end does not rely on it.
  std::string code = "import a\xff\n";
  // parse_source accepts the malformed byte; the check is that node_text then refuses to return
  // it.
  auto parsed = internal::parse_source(code, Language::kPython);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(internal::node_text(parsed->root(), code), "");
  // The root spans more bytes than "short" holds, so its text falls outside the given string and
  // comes back empty.
  EXPECT_EQ(internal::node_text(parsed->root(), "short"), "");  // a node beyond the text
}

// Checks PreorderWalk against the recursive reference on every sample, together with what each
// position reports: ancestor(1) is the grandparent, ancestor(depth()) lies above the root and is
// null, and the last preceding sibling equals prev_sibling.
TEST(FrontEnd, WalkIsPreorderAndKnowsParentsAndSiblings) {
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.language);
    auto parsed = internal::parse_named(sample.code, sample.language, nullptr);
    ASSERT_TRUE(parsed);
    std::vector<TSNode> expected;
    recursive_preorder(parsed->root(), expected);
    std::vector<TSNode> seen;
    std::vector<TSNode> left;
    PreorderWalk::run(
        parsed->root(),
        [&](const WalkPosition& at) {
          TSNode node = at.node();
          seen.push_back(node);
          EXPECT_TRUE(ts_node_eq(at.parent(), internal::parent(node)));
          EXPECT_TRUE(ts_node_eq(at.prev_sibling(), internal::prev_sibling(node)));
          if (at.depth() >= 2) {
            EXPECT_TRUE(ts_node_eq(at.ancestor(1), ts_node_parent(ts_node_parent(node))));
          }
          EXPECT_TRUE(ts_node_is_null(at.ancestor(at.depth())));
          auto [first, count] = at.preceding_siblings();
          if (count > 0) {
            EXPECT_TRUE(ts_node_eq(first[count - 1], at.prev_sibling()));
          }
          // Returning true makes the walk descend into this node's children.
          return true;
        },
        [&](const WalkPosition& at) { left.push_back(at.node()); });
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(ts_node_eq(seen[i], expected[i]));
    // The leave callback runs once for each entered node, and the root, entered first, is left
    // last.
    EXPECT_EQ(left.size(), seen.size());
    EXPECT_TRUE(ts_node_eq(left.back(), parsed->root()));  // the root is left last
  }
}

// Returning false keeps the node itself but skips its children; the walk then carries on with the
// node's siblings, so the body's g() is absent while the later h() call is visited.
TEST(FrontEnd, WalkSkipsASubtreeOnRequest) {
  std::string code = "def f():\n    g()\nh()\n";
  auto parsed = internal::parse_source(code, Language::kPython);
  ASSERT_TRUE(parsed);
  Strings kinds;
  PreorderWalk::run(parsed->root(), [&](const WalkPosition& at) {
    kinds.emplace_back(internal::node_kind(at.node()));
    return kinds.back() != "function_definition";
  });
  EXPECT_EQ(kinds, (Strings{"module", "function_definition", "expression_statement", "call",
                            "identifier", "argument_list", "(", ")"}));
}

TEST(FrontEnd, ChildrenIncludeAnonymousNodes) {
  std::string code = "f(a, b)\n";
  auto parsed = internal::parse_source(code, Language::kPython);
  ASSERT_TRUE(parsed);
  TSNode call = ts_node_child(ts_node_child(parsed->root(), 0), 0);
  TSNode arguments = internal::field(call, "arguments");
  ASSERT_FALSE(ts_node_is_null(arguments));
  Strings texts;
  for (TSNode child : internal::children(arguments)) {
    texts.emplace_back(internal::node_text(child, code));
  }
  EXPECT_EQ(texts, (Strings{"(", "a", ",", "b", ")"}));
  EXPECT_TRUE(ts_node_is_null(internal::field(call, "nonexistent")));
  EXPECT_EQ(internal::start_line(call), 1u);
  EXPECT_EQ(internal::end_line(parsed->root()), 2u);
}

// 100,000 nested brackets, parentheses or blocks: the walk and every extraction must return
// normally, on a small stack, and still in pre-order.
TEST(FrontEnd, DeeplyNestedSourceOnASmallStack) {
  // nest surrounds inner with n openers and n closers, so the Python code is "x = " then 100,000
  // "(" then "f(1)" then 100,000 ")" then a newline and "import os".
  const std::size_t n = 100000;
  auto nest = [&](const char* before, char open, char close, const char* inner,
                  const char* after) {
    return before + std::string(n, open) + inner + std::string(n, close) + after;
  };
  // Only the language names are used; codes[i] holds the code for deep[i], so the two arrays must
  // stay in the same order.
  const Sample deep[] = {
      {"python", nullptr}, {"javascript", nullptr}, {"typescript", nullptr}, {"tsx", nullptr},
      {"rust", nullptr},   {"go", nullptr},         {"c", nullptr},          {"cpp", nullptr},
  };
  const std::string codes[] = {
      nest("x = ", '(', ')', "f(1)", "\nimport os\n"),
      nest("function f() ", '{', '}', "g();", "\nimport 'm';\n"),
      nest("let x = ", '[', ']', "", ";\nimport 'm';\n"),
      nest("x = ", '(', ')', "1", ";\nimport 'm';\n"),
      nest("fn f() ", '{', '}', "", "\nmod m;\n"),
      nest("package p\nfunc f() ", '{', '}', "g()", "\nimport \"m\"\n"),
      nest("int f() ", '{', '}', "", "\n#include <m.h>\n"),
      nest("int x = ", '(', ')', "1", ";\n#include <m.h>\n"),
  };
  for (std::size_t i = 0; i < std::size(deep); ++i) {
    const std::string& code = codes[i];
    const char* language = deep[i].language;
    SCOPED_TRACE(language);
    // on_small_stack runs the body with a reduced stack, so any recursion proportional to the
    // 100,000 levels would overflow it.
    on_small_stack([&] {
      auto parsed = internal::parse_named(code, language, nullptr);
      ASSERT_TRUE(parsed);
      std::size_t visited = 0, max_depth = 0;
      uint32_t last_start = 0;
      bool ordered = true;
      PreorderWalk::run(parsed->root(), [&](const WalkPosition& at) {
        ++visited;
        max_depth = std::max(max_depth, at.depth());
        // In pre-order a node never starts before the node visited just before it, so start bytes
        // must never decrease.
        ordered = ordered && ts_node_start_byte(at.node()) >= last_start;
        last_start = ts_node_start_byte(at.node());
        return true;
      });
      EXPECT_TRUE(ordered);
      // Tree-sitter's descendant count includes the root, so every node is visited exactly once.
      EXPECT_EQ(visited, ts_node_descendant_count(parsed->root()));
      // A depth of at least n shows the brackets really were parsed as nested.
      EXPECT_GE(max_depth, n);
      // The import after the nest is still found. Each extraction parses again, so only those
      // with rules for the language run (the others return before parsing).
      EXPECT_EQ(extract_imports(code, language).size(), 1u);
      std::string_view name = language;
      if (name == "python" || name == "go") {
        EXPECT_FALSE(extract_calls(code, language, "f").empty());
      }
      if (name == "python" || name == "typescript") extract_relationships(code, language);
    });
  }
}

// ---- Imports ----

struct ImportCase {
  // Language name as passed to extract_imports.
  const char* language;
  const char* code;
  // Expected modules in order of first appearance, with no duplicates.
  Strings expected;
};

TEST(Imports, PerLanguageRules) {
  // Rules shown by the cases: "from . import" yields "."; __future__ is dropped; imports nested in
  // functions and branches count; repeats are kept once; for JavaScript only a string literal as
  // the sole or first argument of a bare require counts, not import() or an empty string; a Go
  // raw-string import is ignored; Rust keeps the first path segment except crate.
  const ImportCase cases[] = {
      {"python", "import os, sys as system\nfrom . import x\nfrom os import path\n",
       {"os", "sys", "."}},
      {"python", "import a.b.c\nfrom ..models import M\nfrom .x.y import z\n",
       {"a.b.c", "..models", ".x.y"}},
      {"python", "from __future__ import annotations\n", {}},
      {"python", "def f():\n    import json\n    if x:\n        from a.b import c\n",
       {"json", "a.b"}},
      {"python", "import os\nimport sys\nimport os\n", {"os", "sys"}},
      {"javascript", "import React from 'react';\nconst fs = require('fs');\nexport * from './util';",
       {"react", "fs", "./util"}},
      {"javascript", "export { a };\nimport('x');\nrequire(name);\nimport y from '';\n", {}},
      {"javascript", "require('a', 'b');\nfoo.require('c');\n", {"a"}},
      {"javascript", "function f() { if (x) { const m = require(\"deep\"); } }\n", {"deep"}},
      {"typescript", "import type { T } from './types';\nexport { U } from \"./u\";\n",
       {"./types", "./u"}},
      {"tsx", "import React from 'react';\nconst A = () => <div/>;\nconst b = require('b');\n",
       {"react", "b"}},
      {"go", "package p\nimport (\n\t\"fmt\"\n\tf \"os\"\n)\nimport \"fmt\"\n", {"fmt", "os"}},
      {"go", "package p\nimport `raw/path`\n", {}},
      {"rust",
       "use std::collections::HashMap;\nuse crate::a::b;\nuse super::c;\n"
       "use serde::{Deserialize, Serialize};\nmod tests;\nextern crate log;",
       {"std", "super", "serde", "tests", "log"}},
      {"rust", "use std::{io, fs};\nuse self::x as y;\nmod inline { use core::mem; }\n",
       {"std", "self", "inline", "core"}},
      {"c", "#include <stdio.h>\n#include \"util.h\"\n#include <stdio.h>\n",
       {"stdio.h", "util.h"}},
      {"cpp", "#include <stdio.h>\n#include \"util.h\"\n#ifdef X\n#include <vector>\n#endif\n",
       {"stdio.h", "util.h", "vector"}},
      // Languages are not mixed: another language's import syntax gives nothing.
      {"c", "import os\n", {}},
  };
  for (const ImportCase& c : cases) {
    EXPECT_EQ(extract_imports(c.code, c.language), c.expected) << c.language << ": " << c.code;
  }
}

// A leading visibility modifier is not the root of a Rust use path.
TEST(Imports, RustVisibilityIsNotAnImport) {
  // Every visibility form, including pub(in path), is skipped before taking the use path's first
  // segment; a path starting with crate gives nothing.
  const ImportCase cases[] = {
      {"rust", "pub use a::b;", {"a"}},
      {"rust", "pub(crate) use helpers::x;", {"helpers"}},
      {"rust", "pub(super) use m::{x, y};", {"m"}},
      {"rust", "pub(self) use q;", {"q"}},
      {"rust", "pub(in crate::outer) use r::s;", {"r"}},
      {"rust", "pub use crate::a;", {}},
  };
  for (const ImportCase& c : cases) {
    EXPECT_EQ(extract_imports(c.code, c.language), c.expected) << c.code;
  }
}

// The parser recovers from the broken lines, so imports after them are still reported.
TEST(Imports, ConstructsAfterASyntaxErrorAreFound) {
  const ImportCase cases[] = {
      {"python", "import os\ndef (:\n    ]]\nimport sys\n", {"os", "sys"}},
      {"javascript", "import a from 'a';\nfunction ( {{ ;\nimport b from 'b';\n", {"a", "b"}},
      {"rust", "use a::b;\nfn f() { let = ; }\nuse c::d;\n", {"a", "c"}},
      {"go", "package p\nimport \"a\"\nfunc ( {\nimport \"b\"\n", {"a", "b"}},
      {"c", "#include <a.h>\nint f( {{\n#include <b.h>\n", {"a.h", "b.h"}},
  };
  for (const ImportCase& c : cases) {
    EXPECT_EQ(extract_imports(c.code, c.language), c.expected) << c.language;
  }
}

// ---- Calls ----

CallRecord call(const char* callee, std::uint64_t line, CallType type,
                std::optional<std::string> context = std::nullopt,
                std::optional<std::string> receiver = std::nullopt, bool recursive = false) {
  // Builds a record in field order: callee, line, call type, context, receiver, is_recursive.
  return {callee, line, type, std::move(context), std::move(receiver), recursive};
}
constexpr CallType kFn = CallType::kFunctionCall;
constexpr CallType kMethod = CallType::kMethodCall;

struct CallCase {
  const char* language;
  const char* code;
  // Name of the function holding the code; a call is marked recursive only when its callee equals
  // it, and nullopt marks none.
  std::optional<std::string_view> current;
  // Expected records in walk order, outer calls before the calls in their arguments.
  std::vector<CallRecord> expected;
};

TEST(Calls, PythonRules) {
  // Contexts list enclosing constructs innermost first, so open inside with inside for gives
  // "with_block, loop". Receivers are kept only for a plain identifier, "[chained]" marks a call
  // result, and self.x gives none. Calls through a subscript or parenthesized lambda are dropped;
  // inside a comprehension only the iterable's call gets "loop".
  const CallCase cases[] = {
      {"python", "def f(n):\n    if n:\n        return f(n - 1)\n    for x in y:\n        obj.run(x)\n",
       "f",
       {call("f", 3, kFn, "conditional", std::nullopt, true),
        call("run", 5, kMethod, "loop", "obj")}},
      {"python", "def f(n):\n    if n:\n        return f(n - 1)\n", std::nullopt,
       {call("f", 3, kFn, "conditional")}},
      {"python", "a.b().c()", std::nullopt,
       {call("c", 1, kMethod, std::nullopt, "[chained]"), call("b", 1, kMethod, std::nullopt, "a")}},
      {"python", "self.x.y()\nself.f()\n", "f",
       {call("y", 1, kMethod), call("f", 2, kMethod, std::nullopt, "self", true)}},
      {"python", "print(len(s))", std::nullopt, {call("print", 1, kFn), call("len", 1, kFn)}},
      {"python", "fs[0]()\n(lambda: 1)()\ng = lambda: h()\n", std::nullopt,
       {call("h", 3, kFn, "lambda")}},
      {"python", "if a:\n    pass\nelif b:\n    run()\nelse:\n    other()\n", std::nullopt,
       {call("run", 4, kFn, "conditional, conditional"),
        call("other", 6, kFn, "conditional, conditional")}},
      {"python", "for p in ps:\n    with open(p) as fh:\n        fh.read()\n", std::nullopt,
       {call("open", 2, kFn, "with_block, loop"),
        call("read", 3, kMethod, "with_block, loop", "fh")}},
      {"python", "try:\n    a()\nexcept E:\n    b()\nfinally:\n    c()\n", std::nullopt,
       {call("a", 2, kFn, "try_block"), call("b", 4, kFn, "try_block, try_block"),
        call("c", 6, kFn, "try_block")}},
      {"python", "while x:\n    pass\nelse:\n    d()\n", std::nullopt,
       {call("d", 4, kFn, "conditional, loop")}},
      {"python", "xs = [g(v) for v in range(n)]", std::nullopt,
       {call("g", 1, kFn), call("range", 1, kFn, "loop")}},
      {"python", "y = p() if q() else r()", std::nullopt,
       {call("p", 1, kFn, "conditional"), call("q", 1, kFn, "conditional"),
        call("r", 1, kFn, "conditional")}},
      {"python", "F()\n", "f", {call("F", 1, kFn)}},  // recursion is case-sensitive
      {"python", "x = 1 +\nprint(2)\n", std::nullopt, {call("print", 2, kFn)}},
  };
  for (const CallCase& c : cases) {
    EXPECT_EQ(extract_calls(c.code, c.language, c.current), c.expected) << c.code;
  }
}

TEST(Calls, GoRulesAndSilentLanguages) {
  // In Go a selector call keeps its receiver only when the operand is an identifier, calls through
  // a func literal or an index are dropped, and f() is not marked recursive even with "f" current;
  // the other languages return no calls.
  const CallCase cases[] = {
      {"go", "package p\nfunc f() {\n\tfmt.Println(x)\n\trun()\n\ta.b.c()\n\tf()\n}\n", "f",
       {call("Println", 3, kMethod, std::nullopt, "fmt"), call("run", 4, kFn),
        call("c", 5, kMethod), call("f", 6, kFn)}},
      {"go", "package p\nfunc f() {\n\tg(h(1))\n\tfunc() {}()\n\tx[0]()\n}\n", std::nullopt,
       {call("g", 3, kFn), call("h", 3, kFn)}},
      {"javascript", "f(); a.b();", "f", {}},
      {"typescript", "f();", std::nullopt, {}},
      {"tsx", "f();", std::nullopt, {}},
      {"rust", "fn main() { f(); }", std::nullopt, {}},
      {"c", "int main() { f(); }", std::nullopt, {}},
      {"cpp", "int main() { f(); }", std::nullopt, {}},
  };
  for (const CallCase& c : cases) {
    EXPECT_EQ(extract_calls(c.code, c.language, c.current), c.expected) << c.code;
  }
}

// ---- Relationships ----

RelationshipRecord edge(const char* source, const char* target, Relation relation,
                        std::uint64_t line) {
  // Every expected edge has confidence 1.0.
  return {source, target, relation, line, 1.0f};
}
constexpr Relation kExt = Relation::kExtends;
constexpr Relation kImpl = Relation::kImplements;

TEST(Relationships, PerLanguageRules) {
  struct Case {
    const char* language;
    const char* code;
    std::vector<RelationshipRecord> expected;
  };
  // Python bases give extends edges except ABC, object, dotted names, keyword arguments and
  // subscripted bases; a nested class is credited to itself. TypeScript gives extends and
  // implements with the line of each clause; a generic base keeps its name after extends but is
  // dropped after implements, as are dotted names; interfaces give none.
  const Case cases[] = {
      {"python", "class A(B, C):\n    pass\n", {edge("A", "B", kExt, 1), edge("A", "C", kExt, 1)}},
      {"python", "class A(ABC): pass\nclass A2(object): pass\nclass A3: pass\n", {}},
      {"python", "class A(abc.ABC, Base, metaclass=M): pass", {edge("A", "Base", kExt, 1)}},
      {"python", "class Outer:\n    class Inner(Base):\n        pass\n",
       {edge("Inner", "Base", kExt, 2)}},
      {"python", "x = 1\n\nclass A(Generic[T], B):\n    pass\n", {edge("A", "B", kExt, 3)}},
      {"typescript", "class A extends B implements I, J {}",
       {edge("A", "B", kExt, 1), edge("A", "I", kImpl, 1), edge("A", "J", kImpl, 1)}},
      {"typescript", "class A extends B<T> {}", {edge("A", "B", kExt, 1)}},
      {"typescript", "class A implements ns.I {}\nclass A2 implements I<T> {}\n", {}},
      {"typescript", "interface I extends J {}", {}},
      {"typescript", "class A\n  extends B\n  implements I,\n    J {\n}\n",
       {edge("A", "B", kExt, 2), edge("A", "I", kImpl, 3), edge("A", "J", kImpl, 3)}},
      // A class expression nested inside a class is credited to the nearest class declaration.
      {"typescript", "class O {\n  m() { return class extends P {}; }\n}\n",
       {edge("O", "P", kExt, 2)}},
      {"tsx", "class V extends React.Component<P> {}\nclass W extends Base {}\n",
       {edge("W", "Base", kExt, 2)}},
      {"javascript", "class A extends B {}", {}},
      {"go", "package p\ntype A struct{ B }\n", {}},
      {"rust", "struct A; impl B for A {}", {}},
      {"cpp", "class A : public B {};", {}},
      {"c", "struct A { int b; };", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_relationships(c.code, c.language), c.expected)
        << c.language << ": " << c.code;
  }
}

TEST(Relationships, ConstructsAfterASyntaxErrorAreFound) {
  // Recovery from the broken first lines still yields the later class, with its own line number.
  EXPECT_EQ(extract_relationships("def (:\n  ]]\nclass A(B):\n    pass\n", "python"),
            (std::vector<RelationshipRecord>{edge("A", "B", kExt, 3)}));
  EXPECT_EQ(extract_relationships("let x: = 3;\nclass A extends B {}\n", "typescript"),
            (std::vector<RelationshipRecord>{edge("A", "B", kExt, 2)}));
}

// The real-file smoke run lives in the Python suite; here only the sample files, twice.
TEST(AllFunctions, SamplesGiveTheSameResultTwice) {
  // Identical results from two runs show that no extraction carries state from one call to the
  // next.
  for (const Sample& sample : kSamples) {
    EXPECT_EQ(extract_imports(sample.code, sample.language),
              extract_imports(sample.code, sample.language));
    EXPECT_EQ(extract_calls(sample.code, sample.language, "f"),
              extract_calls(sample.code, sample.language, "f"));
    EXPECT_EQ(extract_relationships(sample.code, sample.language),
              extract_relationships(sample.code, sample.language));
  }
}

}  // namespace
}  // namespace vantrel::code
