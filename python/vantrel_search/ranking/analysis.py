"""Text analysis shared by documents and queries: identifier parts, stop words, word forms.

Documents and queries meet in the same words:
- an identifier splits at underscores, dots, colons and camel humps, keeping an acronym whole
  ("HTTPServer" -> HTTP Server) and letters with the digits after them ("IPv4", "UTF8",
  "base64Decode" -> base64 Decode). A document's text is split by `code_text`, a few C-level
  string operations, and the BM25 engine's own word segmentation (which lower-cases) does the
  rest, so that indexing whole function bodies costs no Python work per word;
- a query drops a short list of English function words (the, a, of, to, which, may, does...).
  Words that name things in code (return, get, file, value, name, list, string, type, new, data,
  read, key...) are kept: a question about code is made of them;
- word forms: a query word is also searched in the other forms that fold to the same stem
  ("values" -> value, valued...; "connection" -> connect, connected...), at a third of the
  word's own weight, so plurals and inflections meet without stemming every word of every
  document. (At full weight, a document holding two forms of one word would count it twice, and
  a rare form would outweigh the word: that measured worse than no forms at all.)
- short spellings: a query word is also searched as code abbreviates it ("number" -> num,
  "configuration" -> config, cfg; vocabulary.py), at the weight of its other forms, and a sized
  number spelt out in words as its type's name ("unsigned 32-bit integer" -> u32, uint32);
- every word a query says, function words included, can be part of a symbol's name
  ("Returns true if it is closed" -> is_closed): `said` gives them for the name's share the
  query covers (see priors.py). A question whose answer is true or false ("Returns true if the
  task has been notified", "Whether the map is empty") also says `is` and `has`, the words
  code names a predicate with (is_notified, hasKey), whether or not it writes them.

The stemmer is written here rather than taken from a stemming library: it is a dozen rules, needs
no dependency on either interpreter, and only ever runs on the words of a query. Its output only
has to agree with itself; it need not be an English word.
"""
import re

from .vocabulary import SHORT_FORMS

# English function words: articles, pronouns, auxiliaries, prepositions, conjunctions and
# determiners that carry no meaning a code search could match. Nothing that names an operation
# or a thing in code belongs here.
STOP_WORDS = frozenset("""
a about above after again against all also am an and any are aren as at be because been before
being below between both but by can cannot could did didn do does doesn doing don down during
e eg either else etc every each few for from further g had has hasn have having he her here hers
herself him himself his how however i ie if in into is isn it its itself just let me might more
most must my myself neither no nor not of off on once only onto or other otherwise our ours
ourselves out over own per same shall she should so some such than that the their theirs them
themselves then there these they this those through thus to too under until up upon us very via
was we were what when whenever where whether which while who whom whose why will with within
without would yet you your yours yourself may
""".split())

# code_text blanks the characters that the engine's word segmentation keeps inside a word
# ("self.name", "a:b", "don't", "foo_bar") but that separate the parts of an identifier.
# The same without the underscore separate the identifiers of a query.
_SEPARATORS = str.maketrans(".:'\u2019", "    ")
# Camel humps: a lower-case letter or digit before a capital ("parseConfig", "base64Decode"), and
# the last capital of an acronym before a capitalised word ("HTTPServer"; not "IPv4").
_HUMP = re.compile(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z]{2})")
# A word as the engine segments the text that code_text returns (an approximation of Unicode
# word boundaries that holds for identifiers and prose).
_WORD = re.compile(r"[^\W_]+")
# An identifier of a query: letters, digits and underscores.
_TOKEN = re.compile(r"\w+")
_VOWELS = frozenset("aeiouy")


def code_text(text):
    """`text` with its identifiers split into their parts by blanks; line feeds stay where
    they are. (Chained replace, because str.translate is many times slower on PyPy.)"""
    text = text.replace("_", " ").replace(".", " ").replace(":", " ").replace("'", " ")
    return _HUMP.sub(" ", text.replace("\u2019", " ") if "\u2019" in text else text)


def words(text):
    """The lower-cased identifier parts of `text`, in order, repeats kept: 'parseHTTPResponse'
    -> parse http response; 'IPv4_address' -> ipv4 address."""
    return [word.lower() for word in _WORD.findall(code_text(text))]


def split_word_set(text):
    """The set of words() of a text that code_text has already split (code_text splits nothing
    more the second time): what a hit's why looks for its terms in. An ASCII text is
    lower-cased whole, which finds the same words (only A-Z change, none of them to or from
    a separator) without lower-casing each one."""
    if text.isascii():
        return set(_WORD.findall(text.lower()))
    return {word.lower() for word in _WORD.findall(text)}


def compound(word):
    """The whole of an identifier of several parts folded to one lower-case word
    ('parse_config', 'parseConfig' -> 'parseconfig'), or None for a word of one part."""
    parts = _WORD.findall(code_text(word))
    return "".join(parts).lower() if len(parts) > 1 else None


def name_text(name):
    """The name field of a symbol: its parts and, for a name of several parts, the whole name,
    so that a query naming the identifier itself matches it best."""
    if not name:
        return ""
    whole = compound(name)
    text = code_text(name)
    return text + " " + whole if whole else text


def stem(word):
    """The folded form of one lower-case word. Only alphabetic words of four or more letters
    change; the result keeps at least three letters and a vowel."""
    if len(word) < 4 or not word.isalpha():
        return word
    for suffix, replacement in _SUFFIX_RULES:
        if word.endswith(suffix):
            base = word[:len(word) - len(suffix)] + replacement
            if len(base) >= 3 and any(c in _VOWELS for c in base):
                word = base
                break
    if word.endswith(("ing", "ed")) and not word.endswith("eed"):
        base = word[:-3] if word.endswith("ing") else word[:-2]
        if len(base) >= 3 and any(c in _VOWELS for c in base):
            if len(base) >= 4 and base[-1] == base[-2] and base[-1] not in "lsz":
                base = base[:-1]                      # running -> run
            elif (len(base) == 3 and base[0] not in _VOWELS and base[1] in _VOWELS
                  and base[2] not in _VOWELS and base[2] not in "wx"):
                base += "e"                           # making -> make, named -> name
            word = base
    elif word.endswith("ion") and len(word) >= 7 and word[-4] in "st":
        word = word[:-3]                               # connection -> connect
    if len(word) >= 5 and word.endswith("e") and not word.endswith("ee"):
        word = word[:-1]                               # parse, parsed, parsing -> pars
    elif len(word) >= 4 and word.endswith("y") and word[-2] not in _VOWELS:
        word = word[:-1] + "i"                         # verify, verified, verifies -> verifi
    return word


# (suffix, replacement), tried in order: plural and third-person forms.
_SUFFIX_RULES = (
    ("sses", "ss"), ("ies", "y"), ("ches", "ch"), ("shes", "sh"), ("xes", "x"), ("zes", "z"),
    ("ss", "ss"), ("us", "us"), ("is", "is"), ("s", ""),
)
# Endings that make the other forms of a stem.
_ENDINGS = ("", "s", "es", "ed", "d", "ing", "er", "ion", "ions", "ies", "y")


# The forms of the words queries asked before, at most FORMS_KEPT of them (then started anew):
# a word's forms take some 40 stems, and the same words come back in question after question.
FORMS_KEPT = 20000
_FORMS = {}


def forms(word):
    """The forms of `word` that share its stem, the word itself first: 'value' -> value, values,
    valued, valuing...; words of other kinds (numbers, short words) stand alone."""
    found = _FORMS.get(word)
    if found is None:
        if len(_FORMS) >= FORMS_KEPT:
            _FORMS.clear()
        found = _FORMS[word] = tuple(_forms(word))
    return list(found)


def _forms(word):
    if len(word) < 3 or not word.isalpha():
        return [word]
    root = stem(word)
    bases = {root, root + "e", word}
    if root.endswith(("i", "e")):
        bases.add(root[:-1])                         # queri -> queries, make -> making
    if root.endswith("i"):
        bases.add(root[:-1] + "y")                   # verifi -> verify
    if len(root) >= 3 and root[-1] not in _VOWELS:
        bases.add(root + root[-1])                   # run -> running
    found = [word]
    for base in sorted(bases):
        for ending in _ENDINGS:
            candidate = base + ending
            if candidate not in found and stem(candidate) == root:
                found.append(candidate)
    return found


# A query word counts this many times in the engine's query, each of its other forms and
# short spellings SHORT_REPEATS times. The name of a sized number type spelt out in words
# ("unsigned 32-bit integer" -> u32) counts as a word: it is how code writes those words.
WORD_REPEATS = 3
SHORT_REPEATS = 1
TYPE_REPEATS = WORD_REPEATS


def _short_table():
    """{word or stem: short spellings} and, backwards, {short spelling: the words}."""
    table = {}
    for word, shorts in SHORT_FORMS.items():
        for key in (word, stem(word)):
            known = table.setdefault(key, [])
            known += [short for short in shorts.split() if short not in known]
        for short in shorts.split():
            if word not in table.setdefault(short, []):
                table[short].append(word)
    return table


_SHORT = _short_table()


def short_forms(word):
    """What code writes for `word` ('number' -> num, nr; 'numbers' -> nums...) and, for a short
    spelling, the words it stands for ('cfg' -> configuration, configure)."""
    found = list(_SHORT.get(word, ()))
    if word.isalpha():
        found += [short for short in _SHORT.get(stem(word), ()) if short not in found]
    return [short for short in found if short != word]


def weighted_terms(words):
    """The engine's query for `words`: each word WORD_REPEATS times, then its other forms and
    short spellings."""
    terms = []
    for word in words:
        found = forms(word)
        shorts = [s for s in short_forms(word) if s not in found]
        terms += [word] * WORD_REPEATS + found[1:] + shorts * SHORT_REPEATS
    for name in sized_type_names(words):
        if name not in words:
            terms += [name] * TYPE_REPEATS
    return terms


_SIZES = frozenset(("8", "16", "32", "64", "128"))


def sized_type_names(words):
    """The names code gives the sized numbers and byte orders a question spells out in words:
    "unsigned 32-bit integer" -> u32, uint32; "64-bit floating point" -> f64, float64;
    "little-endian" -> le (to_le_bytes, read_u16_le)."""
    said = set(words)
    names = []
    for size in _SIZES.intersection(said):
        if "unsigned" in said:
            names += ["u" + size, "uint" + size]
        elif said.intersection(("integer", "integers", "int", "signed")):
            names += ["i" + size, "int" + size]
        if said.intersection(("float", "floating", "floats")):
            names += ["f" + size, "float" + size]
    if "endian" in said and "little" in said:
        names.append("le")    # (big-endian is the default nobody spells out: not "be")
    return sorted(names)


def query_words(text):
    """The content words of a query, in order of first occurrence, each once, with the whole of
    each compound identifier beside its parts (even where some parts are function words). A query made only of function words keeps them,
    so that a query such as 'do' can still match a symbol of that name."""
    found = []
    for token in _TOKEN.findall(text.translate(_SEPARATORS)):
        every = words(token)
        parts = [part for part in every
                 if part not in STOP_WORDS and (len(part) > 1 or part.isdigit())]
        found += parts
        # The whole of an identifier whose parts include a function word counts too:
        # 'isControl' is searched as control and iscontrol.
        if len(every) > 1 and parts:
            found.append("".join(every))
    if not found:
        found = words(text)
    seen = set()
    return [word for word in found if not (word in seen or seen.add(word))]



# What a question asking for true or false says ("Returns true if...", "Whether...").
_TRUTH = re.compile(r"\b(?:true (?:if|iff|when)|whether)\b", re.IGNORECASE)
PREDICATE_WORDS = ("is", "has")


def said(text):
    """The folded forms (stems) of every word of a query, function words included, and of
    their short spellings: what a symbol's name can be made of ('Returns true if the
    semaphore is closed' -> ... is, semaphor, clos)."""
    found = set()
    for word in _with_predicate(words(text), text):
        if len(word) < 2:
            continue      # 'a', 'I', the x of "x and y": a name's one letter is no answer
        found.add(stem(word))
        for short in short_forms(word):
            found.add(stem(short))
    return frozenset(found)


def function_words(text):
    """The function words of a query, in order, each once ('is', 'to', 'from'...)."""
    return [word for word in dict.fromkeys(_with_predicate(words(text), text))
            if word in STOP_WORDS]


def _with_predicate(found, text):
    """The words of a query, with PREDICATE_WORDS after them when it asks for true or false."""
    return found + list(PREDICATE_WORDS) if _TRUTH.search(text) else found


def name_stems(name):
    """The folded forms of a name's parts ('is_closed' -> is, clos)."""
    return [stem(part) for part in words(name)]


def names_stems(names, stems):
    """name_stems of each of `names`, their identifiers split in one call over all of them;
    `stems` is a {word: stem} memo the caller keeps."""
    result = []
    for name, split in zip(names, code_text("\n".join(
            name.replace("\n", " ") for name in names)).split("\n")):
        if split.replace(" ", "").isalnum():
            parts = split.lower().split()
        else:   # other characters than an identifier's: the words as words() finds them
            parts = words(name)
        folded = []
        for part in parts:
            found = stems.get(part)
            if found is None:
                found = stems[part] = stem(part)
            folded.append(found)
        result.append(folded)
    return result
