"""Source-code analysis from Python: language names, imports, calls, inheritance edges, argument
errors, deep nesting on a small stack, and a smoke run over real files found on the machine."""
import os
import sys

import pytest

import vantrel_native as vn
from small_stack import on_small_stack
from real_sources import real_source_files

LANGUAGES = ["python", "javascript", "typescript", "tsx", "rust", "go", "c", "cpp"]
EXTRACTORS = [
    lambda code, language: vn.extract_imports_ast(code, language),
    lambda code, language: vn.extract_calls(code, language, "f"),
    lambda code, language: vn.extract_relationships(code, language),
]


@pytest.mark.parametrize("name,expected", [(n, True) for n in LANGUAGES] + [
    (n, False) for n in ["C", "c++", "js", "ts", "jsx", "py", "golang", "Python", "python ", "",
                         "go\0"]])
def test_language_names_are_exact(name, expected):
    assert vn.is_language_supported(name) is expected


@pytest.mark.parametrize("code", ["", "  \n\t", "\u3000\u2028"])
@pytest.mark.parametrize("language", ["python", "go", "cobol"])
def test_blank_code_gives_empty_lists(code, language):
    assert vn.extract_imports_ast(code, language) == []
    assert vn.extract_calls(code, language, "f") == []
    assert vn.extract_relationships(code, language) == []


@pytest.mark.parametrize("call,message", [
    (lambda: vn.is_language_supported(b"python"),
     "argument 'language': 'bytes' object cannot be cast as 'str'"),
    (lambda: vn.extract_imports_ast(None, "python"),
     "argument 'code': 'NoneType' object cannot be cast as 'str'"),
    (lambda: vn.extract_relationships("x", 3), "argument 'language': 'int' object cannot be cast as 'str'"),
    (lambda: vn.extract_calls("f()", "python", 1),
     "argument 'current_function_name': 'int' object cannot be cast as 'str'"),
    (lambda: vn.extract_calls("f()"), "extract_calls() missing 1 required positional argument: 'language'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_by_keyword_and_none_function_name():
    code = "def f():\n    f()\n"
    assert vn.extract_calls(code=code, language="python", current_function_name=None) == [
        ("f", 2, "function_call", None, None, False)]
    assert vn.extract_calls(code, "python", current_function_name="f")[0][5] is True
    assert vn.extract_imports_ast(language="go", code='package p\nimport "x"\n') == ["x"]


@pytest.mark.parametrize("language,code,expected", [
    ("python", "import os, sys as system\nfrom . import x\nfrom os import path\n", ["os", "sys", "."]),
    ("python", "from __future__ import annotations\n", []),
    ("python", "def f():\n    import json\n    if x:\n        from ..a.b import c\n", ["json", "..a.b"]),
    ("python", "import os\ndef (:\n    ]]\nimport sys\n", ["os", "sys"]),
    ("javascript", "import React from 'react';\nconst fs = require('fs');\nexport * from './util';",
     ["react", "fs", "./util"]),
    ("javascript", "export { a };\nimport('x');\nrequire(name);\nrequire('a', 'b');\n", ["a"]),
    ("typescript", "import type { T } from './types';\n", ["./types"]),
    ("tsx", "import React from 'react';\nconst A = () => <div/>;\n", ["react"]),
    ("go", 'package p\nimport (\n\t"fmt"\n\tf "os"\n\t`raw`\n)\n', ["fmt", "os"]),
    ("rust", "use std::collections::HashMap;\nuse crate::a::b;\nuse super::c;\n"
             "use serde::{Deserialize, Serialize};\nmod tests;\nextern crate log;",
     ["std", "super", "serde", "tests", "log"]),
    # A visibility modifier is not the root of the path.
    ("rust", "pub use a::b;\npub(crate) use c::d;\npub(in crate::m) use e;\n", ["a", "c", "e"]),
    ("c", '#include <stdio.h>\n#include "util.h"\n', ["stdio.h", "util.h"]),
    ("cpp", '#include <stdio.h>\n#include "util.h"\n#include <stdio.h>\n', ["stdio.h", "util.h"]),
    ("python", "import os", ["os"]),
    ("Python", "import os", []),
])
def test_imports(language, code, expected):
    assert vn.extract_imports_ast(code, language) == expected


@pytest.mark.parametrize("language,code,current,expected", [
    ("python", "def f(n):\n    if n:\n        return f(n - 1)\n    for x in y:\n        obj.run(x)\n", "f",
     [("f", 3, "function_call", "conditional", None, True),
      ("run", 5, "method_call", "loop", "obj", False)]),
    ("python", "a.b().c()", None,
     [("c", 1, "method_call", None, "[chained]", False), ("b", 1, "method_call", None, "a", False)]),
    ("python", "self.x.y()\nself.f()\n", "f",
     [("y", 1, "method_call", None, None, False), ("f", 2, "method_call", None, "self", True)]),
    ("python", "fs[0]()\n(lambda: 1)()\ng = lambda: h()\n", None, [("h", 3, "function_call", "lambda", None, False)]),
    ("python", "if a:\n    pass\nelif b:\n    run()\n", None,
     [("run", 4, "function_call", "conditional, conditional", None, False)]),
    ("python", "for p in ps:\n    with open(p) as fh:\n        fh.read()\n", None,
     [("open", 2, "function_call", "with_block, loop", None, False),
      ("read", 3, "method_call", "with_block, loop", "fh", False)]),
    ("python", "try:\n    a()\nfinally:\n    c()\n", None,
     [("a", 2, "function_call", "try_block", None, False), ("c", 4, "function_call", "try_block", None, False)]),
    ("python", "xs = [g(v) for v in range(n)]", None,
     [("g", 1, "function_call", None, None, False), ("range", 1, "function_call", "loop", None, False)]),
    ("go", "package p\nfunc f() {\n\tfmt.Println(x)\n\trun()\n\ta.b.c()\n\tf()\n}\n", "f",
     [("Println", 3, "method_call", None, "fmt", False), ("run", 4, "function_call", None, None, False),
      ("c", 5, "method_call", None, None, False), ("f", 6, "function_call", None, None, False)]),
    ("javascript", "f(); a.b();", "f", []),
    ("rust", "fn main() { f(); }", None, []),
    ("cpp", "int main() { f(); }", None, []),
])
def test_calls(language, code, current, expected):
    assert vn.extract_calls(code, language, current) == expected


@pytest.mark.parametrize("language,code,expected", [
    ("python", "class A(B, C):\n    pass\n", [("A", "B", "extends", 1, 1.0), ("A", "C", "extends", 1, 1.0)]),
    ("python", "class A(ABC): pass\nclass B(object): pass\nclass C: pass\n", []),
    ("python", "class A(abc.ABC, Base, metaclass=M): pass", [("A", "Base", "extends", 1, 1.0)]),
    ("python", "class Outer:\n    class Inner(Base):\n        pass\n", [("Inner", "Base", "extends", 2, 1.0)]),
    ("typescript", "class A extends B implements I, J {}",
     [("A", "B", "extends", 1, 1.0), ("A", "I", "implements", 1, 1.0), ("A", "J", "implements", 1, 1.0)]),
    ("typescript", "class A extends B<T> {}\nclass C implements ns.I {}\ninterface I extends J {}\n",
     [("A", "B", "extends", 1, 1.0)]),
    ("tsx", "class A\n  extends B\n  implements I {\n}\n",
     [("A", "B", "extends", 2, 1.0), ("A", "I", "implements", 3, 1.0)]),
    ("javascript", "class A extends B {}", []),
    ("go", "package p\ntype A struct{ B }\n", []),
])
def test_relationships(language, code, expected):
    result = vn.extract_relationships(code, language)
    assert result == expected
    assert all(type(edge[4]) is float for edge in result)


# 100,000 nested brackets, parentheses or blocks per language, followed by one import that must
# still be found. The call runs on a thread with a small stack.
N = 100_000
DEEP = [
    ("python", "x = " + "(" * N + "1" + ")" * N + "\nimport os\n"),
    ("javascript", "function f() " + "{" * N + "}" * N + "\nimport 'm';\n"),
    ("typescript", "let x = " + "[" * N + "]" * N + ";\nimport 'm';\n"),
    ("tsx", "x = " + "(" * N + "1" + ")" * N + ";\nimport 'm';\n"),
    ("rust", "fn f() " + "{" * N + "}" * N + "\nmod m;\n"),
    ("go", "package p\nfunc f() " + "{" * N + "}" * N + '\nimport "m"\n'),
    ("c", "int f() " + "{" * N + "}" * N + "\n#include <m.h>\n"),
    ("cpp", "int x = " + "(" * N + "1" + ")" * N + ";\n#include <m.h>\n"),
]


@pytest.mark.parametrize("language,code", DEEP, ids=[d[0] for d in DEEP])
def test_deep_nesting_returns_normally(language, code):
    assert len(on_small_stack(lambda: vn.extract_imports_ast(code, language))) == 1


def test_deep_python_calls_keep_their_order():
    code = "f(" * 20_000 + ")" * 20_000
    calls = on_small_stack(lambda: vn.extract_calls(code, "python", "f"))
    assert len(calls) == 20_000
    assert calls[0] == ("f", 1, "function_call", None, None, True)


# ---- Real files: every function, no exception, same result twice ----

def _real_files():
    return real_source_files(python=30, headers=20, go=15, js=10, seed=1)


def test_real_files_smoke():
    cases = _real_files()
    assert len(cases) >= 40, "too few real files on this machine"
    found = {"imports": 0, "calls": 0, "relationships": 0}
    for path, language in cases:
        with open(path, encoding="utf-8", errors="replace") as fh:
            code = fh.read()
        if len(code) > 200_000:  # keeps the run short; size is the benchmark's business
            continue
        for name, extract in zip(found, EXTRACTORS):
            first = extract(code, language)
            assert extract(code, language) == first, (path, language, name)
            found[name] += len(first)
    # Something must have been found in that many files.
    assert all(found.values()), found
