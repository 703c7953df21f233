"""A question, analysed once: everything the ranking reads from the text of a query.

- its content words (analysis.query_words) and the engines' weighted terms for them;
- its first identifier as written (`named`: 'ParseConfig reads a file' asks about
  ParseConfig), and the identifiers it writes as code later on (`mentioned`);
- the folded forms of all its words, function words and short spellings included (`said`),
  and its function words apart: what a symbol's name can be made of;
- whether it is written as a function's documentation is (`documents_function`: it then asks
  for that one function, not for the file a topic lives in);
- which of its words the parts of C/C++ names abbreviate (`abbreviations_of_words()`), found
  as the ranking's candidates ask;
- the factor its words give the files whose names and folders say them (`file_factors`, set
  by the index, which knows the files: file_names.py).

The index builds one Question per query and the ranking reads its fields; nothing else goes
back to the text. Queries run in threads, so a Question is never shared between queries.
"""
import re

from . import analysis

# The first identifier of a query.
_FIRST_IDENTIFIER = re.compile(r"[^\W\d]\w*")
# An identifier written as code: parts joined by an underscore or a change of case
# (mdb_cursor_del, ZSTD_compressContinue, getValue, HTTPServer), not an English word.
_CODE_IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
_JOINED = re.compile(r"[A-Za-z0-9]_+[A-Za-z0-9]|[a-z][A-Z]|[A-Z]{2}[a-z]")
ABBREVIATION_LETTERS = 3   # letters of a C/C++ name's part that can abbreviate a word, at least
# Verbs that begin a function's documentation in the third person ('Returns the...', 'Creates
# a...'): a question that begins with one is written as a function's documentation is.
_DOCUMENTING_VERBS = frozenset("""
    add allocate append apply attempt build call cancel check clear close collect compare
    compress compute construct convert copy create decode delete deserialize determine emit
    encode ensure execute extract fetch find format free generate get handle initialize insert
    load look make merge move open parse perform project read receive register release remove
    render replace reset resolve retrieve return run send serialize set sort split start stop
    store subscribe test try update validate wait wrap write yield""".split())
_DETERMINERS = frozenset("a an the all this these that each every one any some its their our"
                         " given".split())


class Question:
    """The words, terms and names of one query (see the module's documentation)."""
    __slots__ = ("text", "words", "terms", "named", "said", "function_words", "mentioned",
                 "abbreviations", "file_factors", "documents_function")

    def __init__(self, text):
        self.text = text
        # What the text says as written first, then its words as analysis.py reads them.
        self.named = first_identifier(text)
        self.mentioned = mentioned(text, self.named)
        self.documents_function = documents_function(text)
        self.words = analysis.query_words(text)
        self.said = analysis.said(text)
        self.function_words = analysis.function_words(text)
        self.terms = analysis.weighted_terms(self.words)
        self.abbreviations = None   # made when the ranking first asks (abbreviations())
        self.file_factors = {}

    def abbreviations_of_words(self):
        """The question's Abbreviations (which of its words C/C++ names abbreviate), made
        once, when a candidate first asks."""
        if self.abbreviations is None:
            self.abbreviations = Abbreviations(self.said)
        return self.abbreviations

    def broadened(self, words):
        """The question's words with `words` added (indexed words that begin like those of a
        question that matches nothing), and the weighted terms of the added ones."""
        return (self.words + [word for word in words if word not in self.words],
                analysis.weighted_terms(words))


def documents_function(text):
    """Whether a question is written as a function's documentation is: a sentence that ends
    with a full stop, or that begins with what the function does, in the third person
    ('Returns the shortest path...', 'Checks if the file is a FIFO') or capitalised in the
    imperative ('Add a new interceptor to the stack'). Such a question asks
    for that one function; a phrase that names a topic ('event hooks system', 'how are routes
    registered') asks where in the code it lives."""
    text = text.rstrip()
    if text.endswith("."):
        return True
    first = text.split(None, 1)[0] if text else ""
    if not first[:1].isupper() or not first.isalpha():
        return False
    word = first.lower()
    if word in _DOCUMENTING_VERBS:
        # The imperative, as documentation writes it, takes its object at once: 'Add a new
        # interceptor', 'Find the first index' (not 'Serialize and Serializer traits').
        words = text.split(None, 2)
        return word == "return" or len(words) > 1 and words[1].lower() in _DETERMINERS
    if word.endswith("ies"):
        return word[:-3] + "y" in _DOCUMENTING_VERBS
    if word.endswith("es") and word[:-2] in _DOCUMENTING_VERBS:
        return True
    return word.endswith("s") and word[:-1] in _DOCUMENTING_VERBS


def first_identifier(text):
    """The query's first identifier as written ('ParseConfig reads a file' -> ParseConfig)."""
    found = _FIRST_IDENTIFIER.search(text)
    return found.group(0) if found else None


def mentioned(text, named):
    """The identifiers a query writes as code after its first one: what the answer calls,
    wraps, is called by or is a variant of ('Initialize the heap, called from mi_thread_init',
    'Like _.isEqual except that...')."""
    found = set()
    for match in _CODE_IDENTIFIER.finditer(text):
        word = match.group(0)
        if word != named and _JOINED.search(word):
            found.add(word)
    return frozenset(found)


def abbreviates(short, word):
    """Whether `short` abbreviates `word`: its letters are some of the word's, in order, the
    first alike, and the word is at least two letters longer (wksp: workspace, async:
    asynchronous, inc: increase)."""
    if short[0] != word[0] or len(word) < len(short) + 2:
        return False
    at = 0
    for letter in short:
        at = word.find(letter, at) + 1
        if at == 0:
            return False
    return True


class Abbreviations:
    """The words of one query that the parts of C/C++ names abbreviate, found as names ask."""
    __slots__ = ("words", "known")

    def __init__(self, said):
        self.words = [word for word in said if len(word) >= 4 and word.isalpha()]
        self.known = {}   # name part -> the query's word it abbreviates, or ""

    def unabbreviated(self, parts, said):
        """The folded `parts` of a name with each one that abbreviates a word of the query
        (`said`, its words folded) replaced by that word."""
        known = self.known
        result = None
        for position, part in enumerate(parts):
            if part in said or len(part) < ABBREVIATION_LETTERS or not part.isalpha():
                continue
            word = known.get(part)
            if word is None:
                word = known[part] = next((word for word in self.words
                                           if abbreviates(part, word)), "")
            if word:
                if result is None:
                    result = list(parts)
                result[position] = word
        return parts if result is None else result
