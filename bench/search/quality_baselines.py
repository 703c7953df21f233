"""The two plain lexical baselines of the search-quality benchmark, a few lines of bm25s each:
BM25 over one document per function (its name and its body, identifiers split), and BM25 over
60-line chunks of every file. Both use bm25s's defaults and English stop words, no stemming."""
import re
import time

CHUNK_LINES = 60
_WORD = re.compile(r"[A-Za-z][A-Za-z0-9]*|[0-9]+")
_PART = re.compile(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+|[0-9]+")


def tokenize(text):
    """Words of a text with identifiers split at case changes, underscores and digits,
    lowercased; a split identifier also keeps its whole form."""
    tokens = []
    for word in _WORD.findall(text):
        parts = _PART.findall(word)
        if len(parts) > 1:
            tokens.append(word.lower())
        tokens.extend(part.lower() for part in parts)
    return tokens


class Baseline:
    """BM25 over (path, first line, last line, text) documents."""

    def __init__(self, documents):
        import bm25s
        started = time.perf_counter()
        self.spans = [(path, first, last) for path, first, last, _ in documents]
        corpus = [tokenize(text) for _, _, _, text in documents]
        tokenized = bm25s.tokenize([" ".join(tokens) for tokens in corpus], stopwords="en",
                                   show_progress=False)
        self.vocabulary = tokenized.vocab
        self.retriever = bm25s.BM25()
        self.retriever.index(tokenized, show_progress=False)
        self.index_seconds = time.perf_counter() - started
        self.query_seconds = 0.0

    def search(self, queries, limit):
        """One list of (path, first, last) per query, best first."""
        import bm25s
        started = time.perf_counter()
        results = []
        for query in queries:
            tokens = bm25s.tokenize([" ".join(tokenize(query))], stopwords="en",
                                    show_progress=False, return_ids=False)[0]
            ids = [[self.vocabulary[t] for t in tokens if t in self.vocabulary]]
            if not ids[0]:
                results.append([])
                continue
            found, scores = self.retriever.retrieve(ids, k=min(limit, len(self.spans)),
                                                    show_progress=False)
            results.append([self.spans[i] for i, s in zip(found[0], scores[0]) if s > 0])
        self.query_seconds += time.perf_counter() - started
        return results


def function_documents(functions, texts):
    """One document per function: its name and the lines of its span."""
    documents = []
    for path, first, last, name in functions:
        lines = texts[path].split("\n")[first - 1:last]
        documents.append((path, first, last, name + "\n" + "\n".join(lines)))
    return documents


def chunk_documents(texts):
    """Consecutive 60-line chunks of every file."""
    documents = []
    for path in sorted(texts):
        lines = texts[path].split("\n")
        for start in range(0, len(lines), CHUNK_LINES):
            chunk = lines[start:start + CHUNK_LINES]
            documents.append((path, start + 1, start + len(chunk), "\n".join(chunk)))
    return documents
