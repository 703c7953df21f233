"""A search index over a few files written to a temporary folder, for the ranking tests."""
import os
import sys

import vantrel_native

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python")))
from vantrel_search.ranking.search import SearchIndex  # noqa: E402


def index_over(root, texts, languages, extract):
    """A SearchIndex over `texts` {path: text}, written below the folder `root` (a pathlib
    path), each file's payload from extract(text, language, path)."""
    payloads = {}
    for path, text in texts.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
        payloads[path] = extract(text, languages[path], path)
    return SearchIndex(vantrel_native, str(root), languages, texts, payloads, [], 8 * 1024, {})
