"""The search-quality benchmark's query building: documentation removed with line numbers kept,
the code still whole, and the first-sentence rule. A wrong strip would silently grade the command
on queries whose answer moved or whose documentation stayed in the searched code."""
import ast
import os
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "search")
sys.path.insert(0, os.path.abspath(BENCH))
quality_corpus = pytest.importorskip("quality_corpus")

CASES = {
    "python": ('''import os


class Reader:
    @property
    def size(self):
        """Return the number of bytes in the buffer.

        More text that is not part of the query.
        """
        return len(self.data)

    def close(self):
        """Close the underlying file handle now."""

    def plain(self):
        return 1
''', [(6, "size", "Return the number of bytes in the buffer."),
      (13, "close", "Close the underlying file handle now."), (16, "plain", None)],
        ["Return the number", "More text", "Close the underlying"]),
    "go": ('''package buf

//go:generate stringer
// NewReader returns a reader that reads from r. It buffers.
// Second line.
func NewReader(r io.Reader) *Reader {
	return &Reader{r: r}
}

// Size reports the number of bytes buffered so far.
func (b *Reader) Size() int { return len(b.data) }

func plain() {}
''', [(6, "NewReader", "NewReader returns a reader that reads from r."),
      (11, "Size", "Size reports the number of bytes buffered so far."), (13, "plain", None)],
        ["NewReader returns", "Second line", "Size reports"]),
    "rust": ('''//! Crate docs stay.

/// Parses the whole input into a syntax tree.
///
/// # Errors
#[inline]
#[must_use]
pub(crate) fn parse(input: &str) -> Tree {
    Tree::new(input)
}

impl Tree {
    /// Returns the number of nodes in the tree.
    pub const fn len(&self) -> usize;
}
''', [(8, "parse", "Parses the whole input into a syntax tree."),
      (14, "len", "Returns the number of nodes in the tree.")],
        ["Parses the whole", "Errors", "Returns the number"]),
    "javascript": ('''/**
 * Creates a function that memoizes the result of {@link func}.
 *
 * @param {Function} func The function.
 */

export default function memoize(func) {
  return func;
}

app.init = function init() {
  call(a, b);
};

class Queue {
  /** Removes every task waiting in the queue. */
  clear() {
    this.tasks = [];
  }
}
''', [(7, "memoize", "Creates a function that memoizes the result of func."),
      (11, "init", None), (17, "clear", "Removes every task waiting in the queue.")],
        ["Creates a function", "@param", "Removes every task"]),
    "typescript": ('''export class Subject<T> {
  /**
   * Emits the value to every subscriber, in order.
   */
  @deprecated()
  public next(value: T): void {
    for (const s of this.observers) {
      s.next(value);
    }
  }
}

/** Converts an array-like into an observable stream. */
export const from = <T>(input: T[]) => new Observable(input);
''', [(6, "next", "Emits the value to every subscriber, in order."),
      (14, "from", "Converts an array-like into an observable stream.")],
        ["Emits the value", "Converts an array"]),
    "c": ("""/* Copyright notice. */

#include <stddef.h>
#define MIN(a, b) \\
    ((a) < (b) ? (a) : (b))

/*! ZSTD_compressBound() :
 *  Returns the maximal compressed size in worst case.
 *  @return : the size */
ZSTDLIB_API size_t ZSTD_compressBound(size_t srcSize,
                                      int level);

/*
** Try to find a boundary in the hash part of table 't'.
*/
static unsigned int
hash_search (Table *t, lua_Unsigned j) {
  if (j) { return 1; }
  return 0;
}

// Allocate zero-initialized memory of the given size.
void* mi_zalloc(size_t size) mi_attr_noexcept mi_attr_alloc_size(1);

typedef void (*callback)(int);
static const int table[] = { 1, 2 };
struct pool { int (*grow)(struct pool *p); };
DECLARE_POOL(small);
int plain(void) { return 0; }
""", [(10, "ZSTD_compressBound",
       "ZSTD_compressBound() : Returns the maximal compressed size in worst case."),
      (16, "hash_search", "Try to find a boundary in the hash part of table 't'."),
      (23, "mi_zalloc", "Allocate zero-initialized memory of the given size."),
      (29, "plain", None)],
        ["Returns the maximal", "Try to find", "Allocate zero"]),
    "cpp": ("""namespace pybind11 {
PYBIND11_NAMESPACE_BEGIN(detail)

/// Holds a reference to a Python object and
/// releases it when destroyed.
template <typename T>
class object : public handle {
public:
    object() = default;
    /** \\rst
        Return a new reference to the same object.
    \\endrst */
    object(const object &o) : handle(o) { inc_ref(); }
    ~object() { dec_ref(); }
    //! Compare two objects for equality of identity.
    bool operator==(const object &o) const { return m_ptr == o.m_ptr; }
    auto operator()(int x) const -> int;
    int count = 3;
};

/// Casts a Python handle to the C++ type T.
template <typename T>
T cast(const handle &h) { return T(h); }

inline void Env::SetInstanceData(T* data) const {
  napi_set_instance_data(_env, data, [](napi_env env, void* data, void*) {
    delete static_cast<T*>(data); }, nullptr);
}
}
""", [(9, "object", None), (13, "object", "Return a new reference to the same object."),
      (14, "~object", None), (16, "operator==", "Compare two objects for equality of identity."),
      (17, "operator()", None), (23, "cast", "Casts a Python handle to the C++ type T."),
      (25, "SetInstanceData", None)],
        ["Return a new", "Compare two", "Casts a Python"]),
}


@pytest.mark.parametrize("language", sorted(CASES))
def test_documentation_is_removed_with_lines_kept(language):
    source, expected, removed = CASES[language]
    stripped, functions = quality_corpus.strip_documentation(source, language)
    assert len(stripped.split("\n")) == len(source.split("\n"))
    for text in removed:
        assert text not in stripped
    found = [(line, name, doc and quality_corpus.first_sentence(doc))
             for line, _end, name, doc in functions]
    assert found == expected
    source_lines, stripped_lines = source.split("\n"), stripped.split("\n")
    for line, end, name, _doc in functions:
        # The answer's first line is untouched and its span ends on or after it.
        assert stripped_lines[line - 1] == source_lines[line - 1]
        assert name in "\n".join(source_lines[line - 1:end]) and end >= line
    if language == "python":
        ast.parse(stripped)
        assert stripped_lines[13] == "        pass"


def test_function_spans_end_at_the_closing_brace():
    _, functions = quality_corpus.strip_documentation(CASES["go"][0], "go")
    assert [(line, end) for line, end, _, _ in functions] == [(6, 8), (11, 11), (13, 13)]
    _, functions = quality_corpus.strip_documentation(CASES["typescript"][0], "typescript")
    assert functions[0][:2] == (6, 10)
    _, functions = quality_corpus.strip_documentation(CASES["c"][0], "c")
    assert [(line, end) for line, end, _, _ in functions] == [(10, 11), (16, 20), (23, 23),
                                                              (29, 29)]
    _, functions = quality_corpus.strip_documentation(CASES["cpp"][0], "cpp")
    assert [(line, end) for line, end, _, _ in functions][-3:] == [(17, 17), (23, 23), (25, 28)]


@pytest.mark.parametrize("path, header, language", [
    ("lib/zstd.h", "c", "c"), ("include/pybind11/cast.h", "cpp", "cpp"), ("src/a.c", "cpp", "c"),
    ("napi-inl.hpp", "c", "cpp"), ("src/common.cc", "c", "cpp"), ("lib/README.md", "c", None),
])
def test_headers_take_the_language_of_their_package(path, header, language):
    assert quality_corpus.language_of(path, header) == language


@pytest.mark.parametrize("line, language, name", [
    ("func (s *Server) Serve(l net.Listener) error {", "go", "Serve"),
    ("func Map[K comparable, V any](m map[K]V) []K {", "go", "Map"),
    ("    pub(crate) async unsafe fn poll_read(", "rust", "poll_read"),
    ('pub extern "C" fn callback() {}', "rust", "callback"),
    ("  static async *entries(options = {}) {", "javascript", "entries"),
    ("  private get size(): number {", "typescript", "size"),
    ("module.exports.parse = function parse(str) {", "javascript", "parse"),
    ("  handler: async function (req) {", "javascript", "handler"),
    # Calls and control flow that look like a method head.
    ("  describe('queue', () => {", "javascript", None),
    ("  const slice = createSlice({", "typescript", None),
    ("  if (ready) {", "javascript", None),
    ("  render(template, function (err) {", "javascript", None),
    ("  foo(a, b);", "javascript", None),
])
def test_function_heads(line, language, name):
    assert quality_corpus.find_definition(line, language) == name


@pytest.mark.parametrize("doc, sentence", [
    ("Return the cached value.\nMore.", "Return the cached value."),
    ("Split the text, e.g. on commas. Then join it.", "Split the text, e.g. on commas."),
    ("Use :func:`load` and `dump` for files here.", "Use load and dump for files here."),
    ("Returns [`Vec`](std::vec::Vec) of all entries found", "Returns Vec of all entries found"),
    ("Too short.", None),
    ("One two three", None),
    (" ".join(["word"] * 31) + ".", None),
    ("@param x the value", None),
    ("First paragraph has four words\n\nSecond paragraph.", "First paragraph has four words"),
    ("Compute the version 1.2 range of values. Next.", "Compute the version 1.2 range of values."),
])
def test_first_sentence(doc, sentence):
    assert quality_corpus.first_sentence(doc) == sentence


def test_queries_are_seeded_split_and_unambiguous():
    documented = [["a.py", n, f"f{n}", f"Return the value number {n} here."] for n in range(50)]
    documented += [["b.py", 1, "g", "Shared sentence of two functions."],
                   ["c.py", 1, "h", "Shared sentence of two functions."]]
    first = quality_corpus.sample_queries(documented, 20, seed=3)
    assert first == quality_corpus.sample_queries(list(reversed(documented)), 20, seed=3)
    assert len(first) == 20 and len({q["id"] for q in first}) == 20
    assert all(q["path"] == "a.py" for q in quality_corpus.sample_queries(documented, 60, 1))
    splits = {q["split"] for q in quality_corpus.sample_queries(documented, 60, 1)}
    assert splits == {"tuning", "heldout"}
    assert all(q["split"] == quality_corpus.split_of(q["id"]) for q in first)
    assert quality_corpus.sample_queries(documented, 30, seed=3)[:20] == first


@pytest.mark.parametrize("query, name, expected", [
    ("NewReader returns a reader that reads from r.", "NewReader",
     "returns a reader that reads from r."),
    ("Reads until the reader is done.", "read", "Reads until the reader is done."),
    ("Calls self.close and then close again.", "close", "Calls self.close and then again."),
    ("close", "close", "close"),
])
def test_without_name(query, name, expected):
    assert quality_corpus.without_name(query, name) == expected


@pytest.mark.parametrize("hit, level, found", [
    (("a.py", 10, 20), "function", True),
    (("a.py", 10, 20), "exact", True),
    (("a.py", 1, 400), "function", True),      # the enclosing class
    (("a.py", 1, 400), "exact", False),
    (("a.py", 11, 20), "function", False),     # starts below the def line
    (("b.py", 10, 20), "file", False),
    (("a.py", 300, 310), "file", True),
])
def test_a_hit_finds_its_answer(hit, level, found):
    quality_report = pytest.importorskip("quality_report")
    query = {"path": "a.py", "line": 10, "end": 20}
    assert quality_report._rank([("c.py", 1, 2), hit], query, level) == (2 if found else None)


@pytest.mark.parametrize("source, language, sentence", [
    # Only a comment that touches the declaration documents it, and stays otherwise.
    ("/* Helpers for the pool below, kept apart. */\n\nint pool_size(void);\n", "c", None),
    ("int count; ///< The number of entries in the pool.\nint pool_size(void);\n", "cpp", None),
    ("x = 1; /* Trailing remark about the value here. */\nint pool_size(void);\n", "c", None),
    ("/**\n * @brief Return the number of pages in the pool.\n */\nint pool_size(void);\n", "c",
     "Return the number of pages in the pool."),
    ("/// Return the number of pages in the pool.\ntemplate <class T>\nint size(T p) { }\n",
     "cpp", "Return the number of pages in the pool."),
])
def test_c_documentation_touches_its_declaration(source, language, sentence):
    stripped, functions = quality_corpus.strip_documentation(source, language)
    (_line, _end, _name, doc), = functions
    assert (doc and quality_corpus.first_sentence(doc)) == sentence
    if sentence is None:
        assert stripped == source
