"""The import graph of vantrel-search where the file's text decides: Go build constraints when
grouping files into packages, and the form (angle or quoted) of C includes."""
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python")))
from vantrel_search.sources import gobuild  # noqa: E402
from vantrel_search.sources.graph import build_import_edges  # noqa: E402


@pytest.fixture(autouse=True)
def linux_amd64(monkeypatch):
    monkeypatch.setenv("GOOS", "linux")
    monkeypatch.setenv("GOARCH", "amd64")


def _go(header, package="store", imports=()):
    lines = [header, "", f"package {package}", ""]
    lines += [f'import "{name}"' for name in imports]
    return "\n".join(lines) + "\n"


# A package "store" whose folder also holds a generator, files for other systems and a stray
# package main; "app" imports store, and store's generator imports app: only the generator
# would close a cycle.
GO_TREE = {
    "app/main.go": _go("", "main", ["example.com/m/store"]),
    "store/db.go": _go("// Package store keeps rows."),
    "store/db_linux.go": _go(""),
    "store/db_windows.go": _go(""),
    "store/db_arm64.go": _go(""),
    "store/db_linux_amd64.go": _go(""),
    "store/unix.go": _go("//go:build unix && !plan9"),
    "store/cgo.go": _go("//go:build cgo || (windows && !arm)"),
    "store/old.go": _go("// +build linux,amd64 darwin\n// +build !nope"),
    "store/old_off.go": _go("// +build windows"),
    "store/gen.go": _go("//go:build ignore", "main", ["example.com/m/app"]),
    "store/gen_block.go": _go("/* generator\n*/\n//go:build ignore", "main", ["example.com/m/app"]),
    "store/broken.go": _go("//go:build linux &&"),
    "store/stray.go": _go("", "main", ["example.com/m/app"]),
    "store/db_test.go": _go("", "store_test", ["example.com/m/app"]),
    "store/testdata/x.go": _go("", "x"),
    # Every file of this folder is for Windows: the package keeps them.
    "winonly/w_windows.go": _go("", "winonly"),
    "winonly/w2.go": _go("//go:build windows", "winonly"),
    "winonly/gen.go": _go("//go:build ignore", "main"),
}


def _go_edges(tree):
    files = {path: "go" for path in tree}
    imports = {path: [line.split('"')[1] for line in text.splitlines()
                      if line.startswith("import ")] for path, text in tree.items()}
    return build_import_edges(files, imports, tree)


def test_go_packages_follow_build_constraints():
    tree = dict(GO_TREE)
    tree["app/uses.go"] = _go("", "main", ["example.com/m/winonly"])
    edges, _unresolved = _go_edges(tree)
    into_store = sorted(target for source, target in edges
                        if source == "app/main.go" and target.startswith("store/"))
    assert into_store == ["store/cgo.go", "store/db.go", "store/db_linux.go",
                          "store/db_linux_amd64.go", "store/old.go", "store/unix.go"]
    into_winonly = sorted(target for source, target in edges if source == "app/uses.go")
    assert into_winonly == ["winonly/w2.go", "winonly/w_windows.go"]
    # The generator's and the test's own imports still count as edges out of them, but nothing
    # of app leads back into them, so no cycle.
    assert ("store/gen.go", "app/main.go") in edges
    assert not any(target in ("store/gen.go", "store/gen_block.go", "store/stray.go",
                              "store/db_test.go", "store/broken.go") for _s, target in edges)


@pytest.mark.parametrize("line, system, expected", [
    ("//go:build linux", ("linux", "amd64"), True),
    ("//go:build !linux", ("linux", "amd64"), False),
    ("//go:build linux && (arm64 || amd64)", ("linux", "amd64"), True),
    ("//go:build linux && !(arm64 || amd64)", ("linux", "amd64"), False),
    ("//go:build darwin || freebsd", ("linux", "amd64"), False),
    ("//go:build unix", ("darwin", "arm64"), True),
    ("//go:build linux", ("android", "arm64"), True),
    ("//go:build go1.18 && gc && cgo", ("linux", "amd64"), True),
    ("//go:build ignore", ("linux", "amd64"), False),
    ("//go:build ((linux))", ("linux", "amd64"), True),
    ("//go:build (linux", ("linux", "amd64"), False),    # unreadable: the go tool refuses it
    ("// +build linux darwin", ("darwin", "amd64"), True),
    ("// +build linux,386", ("linux", "amd64"), False),
    ("// +build !windows\n// +build amd64", ("linux", "amd64"), True),
    ("//go:build linux\n// +build windows", ("linux", "amd64"), True),   # //go:build wins
    ("// Copyright\n\n//go:build windows", ("linux", "amd64"), False),
    ("// +buildtag windows", ("linux", "amd64"), True),                  # not a constraint
])
def test_build_constraint_lines(line, system, expected):
    constraint, package = gobuild.header(line + "\n\npackage p\n\n//go:build windows\n")
    assert package == "p"
    assert constraint(gobuild.tags_for(*system)) is expected


@pytest.mark.parametrize("name, system, expected", [
    ("a/x.go", ("windows", "386"), True),
    ("a/linux.go", ("windows", "386"), True),         # no underscore: no system in the name
    ("a/x_linux.go", ("windows", "386"), False),
    ("a/x_linux_test.go", ("linux", "386"), True),
    ("a/x_amd64.go", ("linux", "386"), False),
    ("a/x_linux_386.go", ("linux", "386"), True),
    ("a/x_linux_386.go", ("linux", "amd64"), False),
    ("a/x_linux.go", ("android", "arm64"), True),
    ("a/x_solaris.go", ("illumos", "amd64"), True),
    ("a/x_other.go", ("linux", "amd64"), True),
])
def test_file_name_suffixes(name, system, expected):
    assert gobuild.name_matches(name, *system) is expected


# Headers that collide by name: the repository's own stddef.h and config.h, in several folders.
C_TREE = {
    "lib/linux/stddef.h": "",
    "lib/tr1/stdarg.h": "",
    "lib/zconf.h": "#include <stdarg.h>\n#include <stddef.h>\n",
    "lib/zlib.h": '#include "zconf.h"\n',
    "lib/angle.h": "#include <zconf.h>\n",
    "include/mylib/config.h": "",
    "include/util.h": "",
    "src/config.h": "",
    "src/mylib/config.h": "",
    "src/other.c": "#include <config.h>\n",
    "src/main.c": ('#include <mylib/config.h>\n#  include   <util.h>\n#include "config.h"\n'
                   '#include <zlib.h>\n#include <../lib/zlib.h>\n#include "lib/zlib.h"\n'
                   '#include "tr1/stdarg.h"\n'),
    "zlib.h": "",
}


def test_angle_includes_resolve_along_include_roots_only():
    files = {path: "c" if path.endswith(".c") else "cpp" for path in C_TREE}
    imports = {path: re.findall(r'#\s*include\s*[<"]([^>"]*)', text)
               for path, text in C_TREE.items()}
    edges, unresolved = build_import_edges(files, imports, C_TREE)
    targets = {}
    for source, target in edges:
        targets.setdefault(source, []).append(target)
    # <stdarg.h> and <stddef.h> are the system's, whatever headers of that name the repository
    # holds in other folders.
    assert "lib/zconf.h" not in targets
    # "zconf.h" is beside its includer; <zconf.h> is not below an include root.
    assert targets["lib/zlib.h"] == ["lib/zconf.h"]
    assert "lib/angle.h" not in targets
    # <config.h>: the includer's folder is not searched for angle includes.
    assert "src/other.c" not in targets
    assert sorted(targets["src/main.c"]) == [
        "include/mylib/config.h",      # <mylib/config.h>: below include/, not src/mylib/
        "include/util.h",              # <util.h>
        "lib/tr1/stdarg.h",            # "tr1/stdarg.h": under no root, so by path suffix
        "lib/zlib.h",                  # "lib/zlib.h": below the top folder
        "src/config.h",                # "config.h": beside the includer
        "zlib.h",                      # <zlib.h>: below the top folder, not lib/zlib.h
    ]
    # zconf.h's two, angle.h's one, other.c's one and main.c's <../lib/zlib.h>.
    assert unresolved == 5


def test_includes_without_text_resolve_as_quoted():
    files = {"src/a.c": "c", "x/sys/types.h": "cpp"}
    edges, _unresolved = build_import_edges(files, {"src/a.c": ["sys/types.h"]})
    assert edges == [("src/a.c", "x/sys/types.h")]


@pytest.mark.parametrize("text, expected", [
    ("#include <a.h>\n", {"a.h"}),
    ("  #  include\t<sys/b.h>  // why\n", {"sys/b.h"}),
    ('#include <a.h>\n#include "a.h"\n', set()),          # both forms: searched as quoted
    (' * example: #include <doc.h>\n', set()),            # not a directive
    ("#include <unclosed.h\n>\n", set()),
    ("#include MACRO_HEADER\n#include <last.h>", {"last.h"}),
    ("#define include <x.h>\n", set()),
])
def test_angle_includes_are_read_from_directives(text, expected):
    from vantrel_search.sources.graph import _angle_only
    assert _angle_only(text) == expected


# A repository of two modules with a vendored dependency, its own "errors" package, and a copy of
# a Go source tree (module std and module cmd). (A file under no go.mod resolves by path
# suffix, as GO_TREE shows.)
GO_MODULE_TREE = {
    "go.mod": "// the main module\nmodule example.com/m\n\ngo 1.22\n",
    "m.go": _go("", "m"),
    "app/main.go": _go("", "main", ["example.com/m/store", "example.com/m", "errors",
                                    "github.com/other/errors", "github.com/dep/lib",
                                    "example.com/m/missing"]),
    "store/db.go": _go(""),
    "errors/errors.go": _go("", "errors"),
    "vendor/github.com/dep/lib/lib.go": _go("", "lib"),
    "tools/go.mod": 'module "example.com/tools"\n',
    "tools/cmd/x.go": _go("", "main", ["example.com/m/store", "example.com/tools/cmd"]),
    "goroot/src/go.mod": "module std\n",
    "goroot/src/fmt/print.go": _go("", "fmt"),
    "goroot/src/net/http/server.go": _go("", "http", ["fmt", "golang.org/x/net/idna"]),
    "goroot/src/vendor/golang.org/x/net/idna/idna.go": _go("", "idna"),
    "goroot/src/cmd/go.mod": "module cmd\n",
    "goroot/src/cmd/go/main.go": _go("", "main", ["cmd/internal/base", "fmt"]),
    "goroot/src/cmd/internal/base/base.go": _go("", "base"),
}


def test_go_imports_resolve_through_go_mod(tmp_path):
    for path, text in GO_MODULE_TREE.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    sources = {path: text for path, text in GO_MODULE_TREE.items() if path.endswith(".go")}
    files = {path: "go" for path in sources}
    imports = {path: [line.split('"')[1] for line in text.splitlines()
                      if line.startswith("import ")] for path, text in sources.items()}
    modules = gobuild.modules(str(tmp_path), list(files))
    assert modules == {"": "example.com/m", "tools": "example.com/tools",
                       "goroot/src": "std", "goroot/src/cmd": "cmd"}
    edges, unresolved = build_import_edges(files, imports, sources, modules)
    out_of = {}
    for source, target in edges:
        out_of.setdefault(source, []).append(target)
    # Another module's "errors" and the standard library's are not the repository's errors/.
    assert out_of["app/main.go"] == ["m.go", "store/db.go", "vendor/github.com/dep/lib/lib.go"]
    assert out_of["tools/cmd/x.go"] == ["store/db.go"]
    assert out_of["goroot/src/net/http/server.go"] == [
        "goroot/src/fmt/print.go", "goroot/src/vendor/golang.org/x/net/idna/idna.go"]
    assert out_of["goroot/src/cmd/go/main.go"] == [
        "goroot/src/cmd/internal/base/base.go", "goroot/src/fmt/print.go"]
    assert unresolved == 4   # errors, github.com/other/errors, .../missing, tools' own folder


# Two architectures' include roots, the tree's own and the tools' (a kernel-like tree).
ARCH_TREE = {
    "arch/alpha/include/asm/types.h": "",
    "arch/x86/include/asm/types.h": "",
    "arch/x86/include/asm/page.h": "#include <asm/types.h>\n",
    "arch/x86/kernel/setup.c": "#include <asm/types.h>\n#include <asm/page.h>\n",
    "arch/alpha/kernel/setup.c": "#include <asm/types.h>\n#include <asm/page.h>\n",
    "include/linux/types.h": "#include <asm/types.h>\n",
    "drivers/net/dev.c": "#include <asm/types.h>\n#include <linux/types.h>\n",
    "tools/include/linux/types.h": "",
    "tools/perf/perf.c": "#include <linux/types.h>\n",
    "lib/string.c": '#include "asm/types.h"\n',
    "libfoo/include/foo/foo.h": "",
    "app/main.c": "#include <foo/foo.h>\n",
}


@pytest.mark.parametrize("includer, expected", [
    ("arch/x86/kernel/setup.c", ["arch/x86/include/asm/page.h", "arch/x86/include/asm/types.h"]),
    # alpha has no page.h of its own: x86's is not alpha's either.
    ("arch/alpha/kernel/setup.c", ["arch/alpha/include/asm/types.h"]),
    ("arch/x86/include/asm/page.h", ["arch/x86/include/asm/types.h"]),
    # From outside arch/ every architecture's <asm/types.h> is as near: none is taken.
    ("include/linux/types.h", []),
    ("drivers/net/dev.c", ["include/linux/types.h"]),
    ("tools/perf/perf.c", ["tools/include/linux/types.h"]),
    # A header below one root only is that root's, the includer's own or not.
    ("app/main.c", ["libfoo/include/foo/foo.h"]),
    # A quoted include is looked for as before (below the roots, the nearest by folder).
    ("lib/string.c", ["arch/alpha/include/asm/types.h"]),
])
def test_an_angle_include_below_several_roots_takes_the_nearest_root_or_none(includer,
                                                                            expected):
    files = {path: "c" if path.endswith(".c") else "cpp" for path in ARCH_TREE}
    imports = {path: re.findall(r'#\s*include\s*[<"]([^>"]*)', text)
               for path, text in ARCH_TREE.items()}
    edges, _unresolved = build_import_edges(files, imports, ARCH_TREE)
    assert sorted(target for source, target in edges if source == includer) == expected
