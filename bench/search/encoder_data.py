"""Training pairs of the code-search encoder: (first sentence of a function's documentation, the
function's code without it) from the registry packages of bench/search/encoder_corpus.lock, extracted
with the command's own extraction (_vantrel_search.extract).

No leakage into the evaluations:
- a pair whose sentence is the first sentence of a documentation in the held-out trees (the
  standard libraries of the interpreters and toolchains on this machine, the system C headers)
  is dropped; those trees are only read to make that list;
- so is a pair whose sentence documents any function of the evaluation's packages
  (bench/search/quality_corpora.lock), in either split;
- a sentence seen twice keeps its first pair only (copies of one function in several builds).
Sentences are compared by their lower-cased words.
"""
import glob
import hashlib
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality_corpus  # noqa: E402

_KEY = re.compile(r"[a-z0-9]+")
# A Python docstring at the top of a body: the first string literal after the def line.
_PY_DOCSTRING = re.compile(r'^(\s*)[rRuUbB]?("""|\'\'\')(.*?)\2', re.S | re.M)


def sentence_key(sentence):
    return " ".join(_KEY.findall(sentence.lower()))


def held_out_trees():
    """The standard libraries of the interpreters and toolchains installed here and the system
    C headers (whichever exist)."""
    trees = glob.glob("/root/.pyenv/versions/*/lib/python3*") + glob.glob("/usr/lib/python3*")
    trees += glob.glob("/usr/local/lib/python3*") + glob.glob("/usr/lib/pypy3*")
    trees += glob.glob("/usr/lib/go*/src") + glob.glob("/usr/local/go/src")
    trees += ["/usr/include"]
    import sysconfig
    trees.append(sysconfig.get_paths()["stdlib"])
    return sorted({os.path.realpath(t) for t in trees if os.path.isdir(t)})


_HELD_OUT_EXTENSIONS = {".py": "python", ".go": "go", ".h": "c", ".c": "c"}


def _doc_sentences(extract, path, language):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
    except OSError:
        return []
    found = []
    for symbol in extract(text, language, path).get("symbols", ()):
        if symbol[5]:
            sentence = quality_corpus.first_sentence(clean_doc(symbol[5]))
            if sentence:
                found.append(sentence_key(sentence))
    return found


def held_out_sentences(extract, log):
    """Keys of the first documentation sentences in the held-out trees."""
    files, seen = [], set()
    for tree in held_out_trees():
        for directory, subdirectories, names in os.walk(tree):
            subdirectories[:] = [d for d in subdirectories
                                 if d not in ("site-packages", "dist-packages", "testdata")]
            for name in names:
                language = _HELD_OUT_EXTENSIONS.get(os.path.splitext(name)[1])
                path = os.path.join(directory, name)
                if language is None or os.path.islink(path):
                    continue
                try:
                    identity = (name, os.path.getsize(path))
                except OSError:
                    continue
                if identity in seen:   # the same module in several interpreters' trees
                    continue
                seen.add(identity)
                files.append((path, language))
    keys = set()
    with ThreadPoolExecutor(max_workers=2) as pool:
        for found in pool.map(lambda item: _doc_sentences(extract, *item), files,
                              chunksize=64):
            keys.update(found)
    log(f"held-out trees: {len(held_out_trees())} folders, {len(files)} files, "
        f"{len(keys)} documentation sentences")
    return keys


def evaluation_sentences(quality_source):
    """Keys of every first documentation sentence in the evaluation's packages (both splits)."""
    keys = set()
    for language in sorted(os.listdir(quality_source)):
        for path, found_language in quality_corpus.source_files(
                os.path.join(quality_source, language)):
            with open(os.path.join(quality_source, language, path), encoding="utf-8",
                      errors="replace") as handle:
                _text, functions = quality_corpus.strip_documentation(handle.read(),
                                                                      found_language)
            for _line, _end, _name, doc in functions:
                sentence = quality_corpus.first_sentence(doc) if doc else None
                if sentence:
                    keys.add(sentence_key(sentence))
    return keys


def clean_doc(doc):
    """A documentation as the extraction gives it, without the leading `*` of block comments."""
    return "\n".join(re.sub(r"^\s*\*+ ?", "", line) for line in doc.split("\n"))


def without_docstring(body):
    """A Python function's text without the docstring at the top of its body."""
    head, newline, rest = body.partition("\n")
    match = _PY_DOCSTRING.match(rest)
    if match:
        rest = rest[:match.start()] + rest[match.end():]
    return head + newline + rest


def package_pairs(extract, code_text, root, language):
    """(sentence, code text split by code_text, path) of the documented symbols (functions,
    methods, types) of one unpacked package."""
    pairs = []
    for path, found_language in quality_corpus.source_files(root):
        if found_language != language or quality_corpus.is_test_path(path):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        lines = text.split("\n")
        for symbol in extract(text, language, path).get("symbols", ()):
            name, kind, start, end, _signature, doc = symbol[:6]
            if not 1 <= start <= end:
                continue
            if not doc and language != "python":
                # A doc comment the extraction leaves unattached (an exported TypeScript
                # function's JSDoc), read by the evaluation's own rule.
                above = quality_corpus._doc_above(lines, start - 1, language)
                doc = above[1] if above else None
            if not doc:
                continue
            sentence = quality_corpus.first_sentence(clean_doc(doc))
            if not sentence:
                continue
            body = "\n".join(lines[start - 1:end])
            if language == "python":
                body = without_docstring(body)
            pairs.append((sentence, code_text((name or "") + " " + body), path))
    return pairs


def training_pairs(extract, code_text, source, held_out, evaluation, log):
    """The kept pairs [(sentence, code, package)] and the counts of what was dropped."""
    kept, seen = [], set()
    counts = {"extracted": 0, "held_out_sentence": 0, "evaluation_sentence": 0,
              "repeated_sentence": 0}
    per_language = {}
    for language in sorted(os.listdir(source)):
        for package in sorted(os.listdir(os.path.join(source, language))):
            root = os.path.join(source, language, package)
            found = package_pairs(extract, code_text, root, language)
            counts["extracted"] += len(found)
            for sentence, code, _path in found:
                key = sentence_key(sentence)
                if key in held_out:
                    counts["held_out_sentence"] += 1
                elif key in evaluation:
                    counts["evaluation_sentence"] += 1
                elif key in seen:
                    counts["repeated_sentence"] += 1
                else:
                    seen.add(key)
                    kept.append((sentence, code, f"{language}/{package}"))
                    per_language[language] = per_language.get(language, 0) + 1
    counts["kept"] = len(kept)
    counts["kept_per_language"] = per_language
    log(f"pairs: {counts}")
    return kept, counts


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()
