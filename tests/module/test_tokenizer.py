"""Code tokens and search-query tokens: the splitting rules, batches and their argument errors."""
import random
import re
import threading

import pytest

import vantrel_native as vn

CODE_CASES = [
    ("", []),
    ("x", []),
    ("--", []),
    ("a_b", []),
    ("__init__", []),
    ("getUserName", ["user"]),
    ("JSONParser", ["json", "parser"]),
    ("XMLSchemaValidator", ["xml", "schema", "validator"]),
    ("parseXMLDocument", ["parse", "xml", "document"]),
    ("JSONToXML", ["json", "xml"]),
    ("ABCd", ["ab", "cd"]),
    ("iPhone", ["phone"]),
    ("IOError", ["error"]),
    ("MAX_BUFFER_SIZE", []),
    ("snake_case_Name", ["snake"]),
    ("version2Update", ["version2"]),
    ("HTML5Parser", ["html5", "parser"]),
    ("camelCase123abc", ["camel", "case123abc"]),
    ("a1B2c3", ["a1", "b2c3"]),
    ("0x1F", ["0x1"]),
    ("123", ["123"]),
    ("foo.bar", ["foo", "bar"]),
    ("def foo(x): return x+1", ["foo"]),
    ("FooBar FooBar", ["foo", "bar", "foo", "bar"]),
    ("user-id--token_", ["user", "token"]),
    ("é", ["é"]),
    ("e", []),
    ("ÜberGröße", ["über", "größe"]),
    ("ΣΑΣ", ["σας"]),
    ("ΟδόςΧάρτης", ["οδός", "χάρτης"]),
    ("İstanbul", ["i̇stanbul"]),
    ("\u212a", []),  # KELVIN SIGN lowers to the single letter k
    ("Ⅻ", ["ⅻ"]),  # a letter number (Nl) is a word character and lowers
    ("café—bar", ["café", "bar"]),
    ("中文 parser", ["中文", "parser"]),
]


@pytest.mark.parametrize("text,tokens", CODE_CASES)
def test_code_tokens(text, tokens):
    assert vn.extract_code_tokens(text) == tokens


QUERY_CASES = [
    ("", set()),
    ("the of and", set()),
    ("getUserName", {"user", "getusername"}),
    ("get_user_name", {"user"}),
    ("JSONParser", {"json", "parser", "jsonparser"}),
    ("version2Update", {"version2", "version"}),
    ("getX", {"getx"}),
    ("FooBar FooBar", {"foo", "bar", "foobar"}),
    ("Über", {"über", "Über"}),
    ("ÄPFEL", {"äpfel", "Äpfel"}),
    ("123", {"123"}),
    ("a1B2c3", {"a1", "b2c3"}),
    ("how to parse JSON files", {"how", "parse", "json", "files"}),
]


@pytest.mark.parametrize("query,tokens", QUERY_CASES)
def test_query_tokens(query, tokens):
    got = vn.tokenize_for_search(query)
    assert set(got) == tokens
    assert len(got) == len(set(got))


# ---- The ASCII rules against a plain-Python reference --------------------------------------

STOP_WORDS_SAMPLE = {"get", "set", "name", "value", "to", "is", "data", "type", "list", "id"}


def reference_code_tokens(text):
    """The splitting rules for ASCII text, written independently of the module."""
    out = []
    for word in re.findall(r"[A-Za-z0-9_-]+", text):
        if len(word) < 2:
            continue
        for seg in re.split(r"[_-]", word):
            if not seg:
                continue
            parts, cur = [], seg[0]
            for i in range(1, len(seg)):
                c = seg[i]
                if c.isupper() and (not seg[i - 1].isupper()
                                    or (i + 1 < len(seg) and seg[i + 1].islower())):
                    parts.append(cur)
                    cur = ""
                cur += c
            parts.append(cur)
            for part in parts:
                token = part.lower()
                if len(token) >= 2 and not is_stop(token):
                    out.append(token)
    return out


_STOP = None


def is_stop(token):
    # The module's own set, learnt through the query tokenizer: a word is a stop word exactly when
    # the query tokenizer drops it although it is long enough.
    global _STOP
    if _STOP is None:
        _STOP = {}
    if token not in _STOP:
        _STOP[token] = vn.tokenize_for_search(token) == []
    return _STOP[token]


def test_ascii_identifiers_follow_the_reference_rules():
    rng = random.Random(1234)
    alphabet = "abcXYZ019_- .(Get"
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 30)))
             for _ in range(1500)]
    for text in texts:
        assert vn.extract_code_tokens(text) == reference_code_tokens(text), text


def test_stop_words_are_dropped_everywhere_and_only_in_lower_case():
    for word in sorted(STOP_WORDS_SAMPLE):
        assert vn.extract_code_tokens(word) == []
        assert vn.extract_code_tokens(word.upper()) == []  # parts are lowered before the test
    # Membership is of the whole token: a longer word that begins with a stop word stays.
    assert vn.tokenize_for_search("observer observers") == ["observers"]


# ---- Batches ------------------------------------------------------------------------------


def test_batches_match_single_calls_in_input_order():
    texts = [t for t, _ in CODE_CASES] * 40 + ["x" * 5000 + "Tail", ""]
    assert vn.batch_extract_tokens(texts) == [vn.extract_code_tokens(t) for t in texts]
    queries = [q for q, _ in QUERY_CASES] * 40
    got = vn.batch_tokenize_queries(queries)
    assert [set(x) for x in got] == [set(vn.tokenize_for_search(q)) for q in queries]
    assert vn.batch_extract_tokens(("getUserName", "", "JSONParser")) == [
        ["user"], [], ["json", "parser"]]
    assert vn.batch_extract_tokens([]) == [] and vn.batch_tokenize_queries([]) == []


@pytest.mark.parametrize("fn", [vn.batch_extract_tokens, vn.batch_tokenize_queries])
@pytest.mark.parametrize("arg,exc,message", [
    ("abc", TypeError, "argument '{}': "),
    (["ok", 3], TypeError, "argument '{}': 'int' object cannot be cast as 'str'"),
    (5, TypeError, "argument '{}': 'int' object cannot be cast as 'Sequence'"),
    (["ok", "\udc80"], UnicodeEncodeError, None),
])
def test_batch_argument_errors(fn, arg, exc, message):
    name = "texts" if fn is vn.batch_extract_tokens else "queries"
    with pytest.raises(exc) as info:
        fn(arg)
    if message is not None:
        assert str(info.value).startswith(message.format(name))


def test_batches_from_many_threads_agree():
    texts = ["getJSONResponse parseXMLDocument ΣΑΣ %d" % i for i in range(3000)]
    expected = vn.batch_extract_tokens(texts)
    results = []

    def work():
        results.append(vn.batch_extract_tokens(texts))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4
