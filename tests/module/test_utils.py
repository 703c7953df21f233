"""Retrieval utilities: Jaccard similarity, MMR selection and line-range extraction."""
import math
import os
import random
import re
import pathlib
import struct
import sys
import tempfile
import threading

import numpy as np
import pytest

import vantrel_native as vn

# The 25 code points with the Unicode White_Space property: the only word separators.
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)
# Characters that other splitters (Python's str.split among them) treat as space, or that look
# like space, but are not White_Space: they stay inside words.
NOT_WHITE_SPACE = "\x1c\x1d\x1e\x1f\u180e\u200b\u2060\ufeff"
SPLIT = re.compile("[" + re.escape(WHITE_SPACE) + "]+")


def words(text):
    return {w for w in SPLIT.split(text) if w}


def reference_jaccard(a, b):
    wa, wb = words(a), words(b)
    if not wa and not wb:
        return 1.0
    return len(wa & wb) / len(wa | wb)


def f32(x):
    """x rounded to single precision. Each operation below is done in double precision on
    single-precision operands and rounded once, which gives exactly the single-precision result
    for +, -, * and / (double has more than twice the bits)."""
    return struct.unpack("f", struct.pack("f", x))[0]


def reference_mmr(scores, contents, target, lam=0.7):
    """The selection written plainly, every operation rounded to single precision."""
    n = len(scores)
    if target == 0 or n == 0:
        return []
    lam = f32(lam)
    lam = 0.0 if lam < 0 else 1.0 if lam > 1 else lam
    sets = [words(c) for c in contents]
    scores = [f32(s) for s in scores]

    def sim(a, b):
        common = len(sets[a] & sets[b])
        union = f32(f32(len(sets[a]) + len(sets[b])) - common)
        return f32(common / union) if union > 0 else 0.0

    selected = [0]
    while len(selected) < min(n, target):
        best, pick = -math.inf, None
        for k in range(n):
            if k in selected:
                continue
            max_sim = 0.0
            for s in selected:
                v = sim(k, s)
                max_sim = max(max_sim, v)
                if v >= 1:
                    break
            mmr = f32(f32(f32(1 - max_sim) * f32(1 - lam)) + f32(scores[k] * lam))
            if mmr > best:
                best, pick = mmr, k
        if pick is None:
            break
        selected.append(pick)
    return selected


# ---- Jaccard ----------------------------------------------------------------------------------

@pytest.mark.parametrize("a,b,expected", [
    ("a b c", "b c d", 0.5),
    ("a b", "b a a", 1.0),
    ("Foo", "foo", 0.0),
    ("end.", "end", 0.0),
    ("", "", 1.0),
    ("   ", "\t\n", 1.0),
    ("", "a", 0.0),
    ("a\u00a0b", "a b", 1.0),
    ("a\u3000b", "b a", 1.0),
    ("a\u200bb", "a b", 0.0),
    ("x1 x2 x3", "x1", 1 / 3),
    ("日本 語", "語 日本 x", 2 / 3),
])
def test_jaccard_hand_cases(a, b, expected):
    assert vn.jaccard_similarity(a, b) == expected
    assert vn.jaccard_similarity(text1=b, text2=a) == expected
    assert vn.jaccard_similarity_batch(a, [b]) == [expected]


@pytest.mark.parametrize("separator", list(WHITE_SPACE), ids=lambda c: f"U+{ord(c):04X}")
def test_every_white_space_character_separates(separator):
    assert vn.jaccard_similarity(f"a{separator}b{separator}", "b a") == 1.0


@pytest.mark.parametrize("joiner", list(NOT_WHITE_SPACE), ids=lambda c: f"U+{ord(c):04X}")
def test_other_characters_stay_inside_words(joiner):
    assert vn.jaccard_similarity(f"a{joiner}b", f"a{joiner}b") == 1.0
    assert vn.jaccard_similarity(f"a{joiner}b", "a b") == 0.0


def test_batch_cases():
    assert vn.jaccard_similarity_batch("a b", ["a b", "", "c"]) == [1.0, 0.0, 0.0]
    assert vn.jaccard_similarity_batch("", [""]) == [1.0]
    assert vn.jaccard_similarity_batch("a", []) == []
    assert vn.jaccard_similarity_batch("a", ("a", "b")) == [1.0, 0.0]


def test_jaccard_matches_reference_on_random_texts():
    rng = random.Random(1212)
    alphabet = ["a", "b", "c", "é", "日", ".", "A"] + list(WHITE_SPACE) + list(NOT_WHITE_SPACE)
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(30))) for _ in range(300)]
    query = texts[0]
    batch = vn.jaccard_similarity_batch(query, texts)
    assert batch == [reference_jaccard(query, t) for t in texts]
    for a, b in zip(texts, reversed(texts)):
        assert vn.jaccard_similarity(a, b) == reference_jaccard(a, b)


@pytest.mark.parametrize("call,exception,message", [
    (lambda: vn.jaccard_similarity_batch("a", "abc"), TypeError, "argument 'texts': "),
    (lambda: vn.jaccard_similarity_batch("a", ["a", 1]), TypeError,
     "argument 'texts': 'int' object cannot be cast as 'str'"),
    (lambda: vn.jaccard_similarity_batch("a", 5), TypeError,
     "argument 'texts': 'int' object cannot be cast as 'Sequence'"),
    (lambda: vn.jaccard_similarity(b"a", "b"), TypeError,
     "argument 'text1': 'bytes' object cannot be cast as 'str'"),
    (lambda: vn.jaccard_similarity("a", "\ud800"), UnicodeEncodeError, None),
    (lambda: vn.jaccard_similarity_batch("a", ["b", "\udfff"]), UnicodeEncodeError, None),
])
def test_jaccard_refusals(call, exception, message):
    with pytest.raises(exception) as info:
        call()
    if message is not None:
        assert str(info.value).startswith(message)


# ---- MMR --------------------------------------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize("scores,contents,target,lam,expected", [
    ([0.9, 0.8, 0.7], ["a b", "a b", "c d"], 3, 0.7, [0, 2, 1]),
    ([0.9], ["a"], 0, 0.7, []),
    ([], [], 3, 0.7, []),
    ([0.1, 0.9], ["a", "b"], 1, 0.7, [0]),
    ([0.1, 0.3, 0.2], ["a", "b", "c"], 10, 0.7, [0, 1, 2]),
    ([0.0, 0.5, 0.9, 0.5], ["a"] * 4, 4, 1.0, [0, 2, 1, 3]),
    ([0.0, 0.5, 0.9, 0.5], ["a"] * 4, 4, 5, [0, 2, 1, 3]),
    ([0.0, 9.0, 1.0, 5.0], ["a b", "a b", "a c", "x y"], 4, 0.0, [0, 3, 2, 1]),
    ([0.0, 9.0, 1.0, 5.0], ["a b", "a b", "a c", "x y"], 4, -2, [0, 3, 2, 1]),
    ([0.5, 0.9], ["a", "b"], 2, NAN, [0]),
    ([0.5, NAN, 0.1], ["a", "b", "c"], 3, 0.7, [0, 2]),
    ([NAN, 0.1], ["a", "b"], 2, 0.7, [0, 1]),
    ([0.5, 0.8, 0.7], ["", "", "a"], 3, 0.5, [0, 1, 2]),
])
def test_mmr_hand_cases(scores, contents, target, lam, expected):
    assert vn.mmr_select_indices(scores, contents, target, lam) == expected
    assert reference_mmr(scores, contents, target, lam) == expected


def test_mmr_default_lambda_is_0_7():
    rng = random.Random(7)
    for _ in range(50):
        scores = [rng.random() for _ in range(12)]
        contents = [" ".join(rng.sample("abcdef", 3)) for _ in range(12)]
        assert vn.mmr_select_indices(scores, contents, 12) == reference_mmr(scores, contents, 12)


def test_mmr_matches_reference_on_random_inputs():
    rng = random.Random(2026)
    vocabulary = "a b c d e f g h".split()
    for _ in range(150):
        n = rng.randrange(20)
        # Coarse scores make exact ties common, so the lowest-index rule is exercised.
        scores = [rng.randrange(5) / 4 for _ in range(n)]
        contents = [" ".join(rng.choice(vocabulary) for _ in range(rng.randrange(5)))
                    for _ in range(n)]
        target = rng.randrange(25)
        lam = rng.choice([0.0, 0.3, 0.5, 0.7, 1.0, 1.5, -1.0])
        assert vn.mmr_select_indices(scores, contents, target, lambda_param=lam) == \
            reference_mmr(scores, contents, target, lam)


def test_mmr_accepts_any_sequence_of_numbers():
    got = vn.mmr_select_indices(np.array([0.1, 0.9, 0.5]), ("a", "b", "c"), np.int64(3))
    assert got == [0, 1, 2] and all(type(i) is int for i in got)


@pytest.mark.parametrize("call,exception,message", [
    (lambda: vn.mmr_select_indices([0.1, 0.2, 0.3], ["a", "b"], 0), ValueError,
     "scores and contents must have the same length"),
    (lambda: vn.mmr_select_indices([0.1], ["a", "b"], 2), ValueError,
     "scores and contents must have the same length"),
    (lambda: vn.mmr_select_indices("abc", ["a"], 1), TypeError, "argument 'scores': "),
    (lambda: vn.mmr_select_indices([0.1], "a", 1), TypeError, "argument 'contents': "),
    (lambda: vn.mmr_select_indices([0.1], ["a"], 1.0), TypeError, "argument 'target_count': "),
    (lambda: vn.mmr_select_indices([0.1], ["a"], 1, "x"), TypeError, "argument 'lambda_param': "),
    (lambda: vn.mmr_select_indices([0.1], ["a"], -1), OverflowError, None),
])
def test_mmr_refusals(call, exception, message):
    with pytest.raises(exception) as info:
        call()
    if message is not None:
        assert str(info.value).startswith(message)


def test_mmr_from_several_threads_at_once():
    rng = random.Random(3)
    contents = [" ".join(rng.choice("abcdefghij") for _ in range(8)) for _ in range(300)]
    scores = [rng.random() for _ in contents]
    expected = vn.mmr_select_indices(scores, contents, 40)
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        vn.mmr_select_indices(scores, contents, 40))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


# ---- Line-range extraction -------------------------------------------------------------------

KEYS = ["code", "extracted_line_start", "extracted_line_end", "file_line_count", "truncated"]


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    (root / "sub").mkdir(parents=True)
    files = {
        "abc.txt": b"alpha\nbeta\ngamma\n",
        "open.txt": b"alpha\nbeta\ngamma",
        "empty.txt": b"",
        "lf.txt": b"\n",
        "crlf.txt": b"one\r\ntwo\r\n",
        "short.txt": b"ab\ncd\n",
        "long.txt": b"abcdef\nxy\n",
        "accents.txt": "ééé\nz\n".encode(),
        "sub/inner.py": b"def f():\n    return 1\n",
        "bad_before.txt": b"\xff\nok\nok\n",
        "bad_inside.txt": b"ok\n\xc3(\nok\n",
        "bad_after.txt": b"ok\nok\nok\xed\xa0\x80\n",
        "bad_end.txt": b"ok\nok\n\xe2\x82",
    }
    for name, data in files.items():
        (root / name).write_bytes(data)
    (tmp_path / "outside.txt").write_bytes(b"secret\n")
    os.symlink("../outside.txt", root / "escape")
    os.symlink("sub/inner.py", root / "link.py")
    os.symlink(str(tmp_path), root / "up")
    return root


def extract(root, *args, **kwargs):
    return vn.extract_code_by_line_range(str(root), *args, **kwargs)


@pytest.mark.parametrize("name,first,last,limit,code,end,count,truncated", [
    ("abc.txt", 2, 2, None, "beta\n", 2, 3, False),
    ("abc.txt", 2, 10, None, "beta\ngamma\n", 3, 3, True),
    ("open.txt", 3, 3, None, "gamma", 3, 3, False),
    ("empty.txt", 1, 1, None, "", 0, 0, False),
    ("empty.txt", 1, 5, None, "", 0, 0, True),
    ("lf.txt", 1, 1, None, "\n", 1, 1, False),
    ("crlf.txt", 1, 2, None, "one\r\ntwo\r\n", 2, 2, False),
    ("short.txt", 1, 2, 4, "ab\n", 1, 2, True),
    ("short.txt", 1, 2, 6, "ab\ncd\n", 2, 2, False),
    ("long.txt", 1, 2, 2, "ab", 1, 2, True),
    ("long.txt", 1, 2, 0, "", 1, 2, True),
    ("accents.txt", 1, 2, 3, "ééé", 1, 2, True),       # three characters, six bytes
    ("accents.txt", 1, 2, 7, "ééé\n", 1, 2, True),     # the second line would pass 7 bytes
    ("accents.txt", 1, 2, 9, "ééé\nz\n", 2, 2, False),
    ("./abc.txt", 1, 1, None, "alpha\n", 1, 3, False),
    ("sub//inner.py", 2, 2, None, "    return 1\n", 2, 2, False),
    ("link.py", 1, 1, None, "def f():\n", 1, 2, False),
])
def test_line_ranges(repo, name, first, last, limit, code, end, count, truncated):
    result = extract(repo, name, first, last, max_code_chars=limit)
    assert list(result) == KEYS
    assert result == {"code": code, "extracted_line_start": first, "extracted_line_end": end,
                      "file_line_count": count, "truncated": truncated}
    assert type(result["truncated"]) is bool


def test_repository_given_relative_or_through_a_link(repo, tmp_path, monkeypatch):
    os.symlink("repo", tmp_path / "alias")
    monkeypatch.chdir(tmp_path)
    assert extract("repo", "abc.txt", 1, 1)["code"] == "alpha\n"
    assert extract("alias/", "abc.txt", 1, 1)["code"] == "alpha\n"


ENOENT = os.strerror(2) + " (os error 2)"
UTF8 = "read failed: stream did not contain valid UTF-8"


@pytest.mark.parametrize("name,first,last,exception,message", [
    ("../x", 0, 1, ValueError, "line_start must be >= 1"),
    ("../x", 5, 3, ValueError, "line_end must be >= line_start"),
    ("/etc/hosts", 1, 1, ValueError, "absolute paths are not allowed"),
    ("../x", 1, 1, ValueError, "path traversal is not allowed"),
    ("a/../b", 1, 1, ValueError, "path traversal is not allowed"),
    ("sub/..", 1, 1, ValueError, "path traversal is not allowed"),
    ("nope.txt", 1, 1, FileNotFoundError, "cannot read file: nope.txt (" + ENOENT + ")"),
    ("abc.txt/x", 1, 1, FileNotFoundError,
     "cannot read file: abc.txt/x (" + os.strerror(20) + " (os error 20))"),
    ("a\0b", 1, 1, FileNotFoundError,
     "cannot read file: a\0b (file name contained an unexpected NUL byte)"),
    ("escape", 1, 1, ValueError, "file escapes repo root"),
    ("up/outside.txt", 1, 1, ValueError, "file escapes repo root"),
    ("", 1, 1, OSError, "read failed: " + os.strerror(21) + " (os error 21)"),
    (".", 1, 1, OSError, "read failed: " + os.strerror(21) + " (os error 21)"),
    ("sub", 1, 1, OSError, "read failed: " + os.strerror(21) + " (os error 21)"),
    ("bad_before.txt", 2, 2, OSError, UTF8),
    ("bad_inside.txt", 2, 2, OSError, UTF8),
    ("bad_after.txt", 1, 1, OSError, UTF8),
    ("bad_end.txt", 1, 1, OSError, UTF8),
    ("bad_after.txt", 9, 9, OSError, UTF8),   # validation comes before the end-of-file check
    ("abc.txt", 4, 4, ValueError, "line_start beyond end of file (3 lines)"),
    ("empty.txt", 2, 2, ValueError, "line_start beyond end of file (0 lines)"),
])
def test_line_range_refusals(repo, name, first, last, exception, message):
    with pytest.raises(exception) as info:
        extract(repo, name, first, last)
    assert type(info.value) is exception
    assert str(info.value) == message


@pytest.mark.parametrize("repo_path,message", [
    ("/nonexistent/repository", "invalid repo_path: " + ENOENT),
    ("", "invalid repo_path: " + ENOENT),
    ("re\0po", "invalid repo_path: file name contained an unexpected NUL byte"),
])
def test_missing_repository(repo_path, message):
    with pytest.raises(ValueError) as info:
        vn.extract_code_by_line_range(repo_path, "a.py", 1, 1)
    assert str(info.value) == message


def test_fifo_is_refused_without_blocking(repo):
    os.mkfifo(repo / "pipe")
    outcome = []

    def run():
        try:
            extract(repo, "pipe", 1, 1)
        except OSError as exc:
            outcome.append(exc)

    # A daemon thread: should the call block on the FIFO, the test fails instead of hanging.
    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(60)
    assert not worker.is_alive(), "reading a FIFO blocked"
    assert [str(e) for e in outcome] == ["read failed: not a regular file"]
    assert type(outcome[0]) is OSError


def test_device_is_refused(repo):
    try:
        os.mknod(repo / "null", 0o600 | __import__("stat").S_IFCHR, os.makedev(1, 3))
    except (PermissionError, OSError) as exc:
        pytest.skip(f"cannot make a device node here: {exc}")
    with pytest.raises(OSError) as info:
        extract(repo, "null", 1, 1)
    assert str(info.value) == "read failed: not a regular file"


def unreadable_outcome(repo, name):
    """The exception text of reading `name`, as "Type: message"."""
    try:
        extract(repo, name, 1, 1)
    except Exception as exc:  # noqa: BLE001 - the exception is the result
        return f"{type(exc).__name__}: {exc}"
    return "no error"


def test_unreadable_file_is_not_found():
    # Its own directory, open to every user (pytest's temporary directories are not), so that
    # an unprivileged child can reach the file.
    with tempfile.TemporaryDirectory() as name:
        repo = pathlib.Path(name)
        repo.chmod(0o755)
        target = repo / "secret.txt"
        target.write_bytes(b"x\n")
        target.chmod(0)
        check_unreadable(repo)


def check_unreadable(repo):
    expected = ("FileNotFoundError: cannot read file: secret.txt ("
                + os.strerror(13) + " (os error 13))")
    if os.geteuid() != 0:
        assert unreadable_outcome(repo, "secret.txt") == expected
        return
    # Root reads whatever the permission bits say: read from a child that has become "nobody".
    if not hasattr(os, "fork"):
        pytest.skip("running as root, and no fork() to give up root in a child")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        try:
            os.setgid(65534)
            os.setuid(65534)
            os.write(write_end, unreadable_outcome(repo, "secret.txt").encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        got = pipe.read().decode()
    os.waitpid(pid, 0)
    assert got == expected


def test_long_file_streams_whole_lines(repo):
    lines = [("é" * (i % 50) + "x" * (i % 7) + ("\r\n" if i % 4 == 0 else "\n"))
             for i in range(20000)]
    lines[5000] = "€" * 40000 + "\n"  # one line much longer than a read
    (repo / "big.txt").write_bytes("".join(lines).encode())
    got = extract(repo, "big.txt", 4990, 5010)
    assert got["code"] == "".join(lines[4989:5010])
    assert got["file_line_count"] == 20000 and not got["truncated"]
    cut = extract(repo, "big.txt", 5001, 5003, 12345)
    assert cut["code"] == "€" * 12345 and cut["truncated"] and cut["extracted_line_end"] == 5001


@pytest.mark.skipif(not hasattr(sys, "getrefcount"), reason="no reference counts")
def test_no_reference_leaks(repo):
    text = "some words here " * 5
    name = "".join(["abc", ".txt"])  # a str of its own, not a shared literal
    missing = "".join(["miss", "ing"])
    root = str(repo)

    def fails():
        try:
            vn.extract_code_by_line_range(root, missing, 1, 1)
        except FileNotFoundError:
            pass

    calls = [
        lambda: vn.jaccard_similarity_batch(text, [text, text]),
        lambda: vn.mmr_select_indices([0.5, 0.4], [text, text], 2),
        lambda: vn.extract_code_by_line_range(root, name, 1, 2),
        fails,
    ]
    for call in calls:
        call()
        before = [sys.getrefcount(x) for x in (text, name, missing, root)]
        for _ in range(100):
            call()
        assert [sys.getrefcount(x) for x in (text, name, missing, root)] == before
