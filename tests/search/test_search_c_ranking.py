"""Ranking in C and C++: a header's prototype and its definition in another file share their
evidence, the prototype first unless its header declares internal functions; a C++ override
ranks below the base class's method; a function the question mentions as code is not taken
for its answer."""
import os
import sys
import textwrap

import pytest

SOURCE_PACKAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
sys.path.insert(0, SOURCE_PACKAGES)
from search_fixtures import index_over  # noqa: E402

try:
    import _vantrel_search
except ImportError:
    _vantrel_search = None

FILES = {
    "lib/ring.h": """\
        #ifndef RING_H
        #define RING_H
        /* The most entries a ring holds. */
        #define RING_CAPACITY 64

        struct ring;

        int ring_push(struct ring *r, int value);


        void ring_clear(struct ring *r);
        #endif
        """,
    "lib/ring_internal.h": """\
        #if defined(__GNUC__)
        #define RING_FUNC __attribute__((visibility("hidden"))) extern
        #else
        #define RING_FUNC extern
        #endif

        RING_FUNC void ring_rotate(struct ring *r, int steps);
        """,
    "lib/store.hpp": """\
        class Store {
         public:
          virtual int Compact(int first_level, int last_level) = 0;
        };

        class StoreWrapper : public Store {
         public:
          int Compact(int first_level, int last_level) override {
            return target_->Compact(first_level, last_level);
          }
          Store *target_;
        };
        """,
    "lib/queue.hpp": """\
        class Queue {
         public:
          explicit Queue(int capacity) : capacity_(capacity), size_(0) {}
          ~Queue() { Drain(); }
          int Drain() {
            int dropped = size_;
            size_ = 0;
            return dropped;
          }
         private:
          int capacity_;
          int size_;
        };
        """,
    "lib/ring.c": """\
        #include "ring.h"

        int ring_push(struct ring *r, int value) {
            int slot = (r->head + 1) % RING_CAPACITY;
            r->values[slot] = value;
            r->checksum ^= value;
            r->head = slot;
            return slot;
        }

        void ring_clear(struct ring *r) {
            r->head = 0;
        }

        void ring_rotate(struct ring *r, int steps) {
            r->head = (r->head + steps) % RING_CAPACITY;
        }
        """,
}


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    if _vantrel_search is None:
        pytest.skip("the command's extension module is not built")
    texts = {path: textwrap.dedent(text) for path, text in FILES.items()}
    languages = {path: "cpp" if path.endswith(".hpp") else "c" for path in texts}
    return index_over(tmp_path_factory.mktemp("c_ranking"), texts, languages,
                      _vantrel_search.extract)


def test_a_prototype_ranks_first_with_its_definitions_words_and_the_definition_next(index):
    hits = index.query("update the checksum of recent values", 5, 0, {})["hits"]
    assert [(hit["path"], hit["symbol"], hit["kind"]) for hit in hits[:2]] == [
        ("lib/ring.h", "ring_push", "prototype"), ("lib/ring.c", "ring_push", "function")]
    why = hits[0]["why"]
    # The words are the definition's, and the prototype's why says so.
    assert why["terms"]["body"] == ["checksum", "value", "values"]
    for hit in hits:
        assert abs(sum(hit["why"]["fields"].values()) * hit["why"]["prior"]
                   - hit["score"]) < 1e-5 * hit["score"]


def test_a_definition_ranks_above_its_prototype_in_a_header_of_internal_functions(index):
    # RING_FUNC declares with a hidden visibility: ring_internal.h lists the library's own
    # functions, which are documented where they are defined.
    hits = index.query("rotate the ring by some steps", 5, 0, {})["hits"]
    assert [(hit["path"], hit["kind"]) for hit in hits[:2]] == [
        ("lib/ring.c", "function"), ("lib/ring_internal.h", "prototype")]
    assert hits[1]["why"]["prior"] < hits[0]["why"]["prior"]


def test_a_base_class_method_ranks_above_the_override_that_restates_it(index):
    hits = index.query("compact the levels", 5, 0, {})["hits"]
    assert [(hit["symbol"], hit["parent"]) for hit in hits[:2]] == [
        ("Compact", "Store"), ("Compact", "StoreWrapper")]
    assert hits[1]["why"]["prior"] < hits[0]["why"]["prior"]


@pytest.mark.parametrize("question, symbol, prior", [
    ("Push a value onto the ring", "ring_push", 1.5),            # its name said whole
    ("Empty the ring that ring_push filled", "ring_push", 1.0),  # as code: what it undoes
    ("ring_push adds a value", "ring_push", 1.6 * 1.5),          # first: the answer's name
    ("Drain the queue", "Drain", 1.25),       # first, but a plain word: a short name said
])
def test_a_name_counts_as_the_answers_when_the_question_begins_with_it_as_code(
        index, question, symbol, prior):
    hits = index.query(question, 10, 2, {})["hits"]
    found = [hit for hit in hits if hit["symbol"] == symbol and hit["kind"] != "function"]
    assert found and found[0]["why"]["prior"] == pytest.approx(prior)


def test_a_constructor_or_destructor_ranks_below_a_method_that_does_what_is_asked(index):
    # Every question about a class says its name, which is all of theirs.
    # (Enough hits for the file's constructor and destructor below other files' first hits.)
    hits = index.query("Empty the queue and return how many items were dropped", 20, 2,
                       {})["hits"]
    assert hits[0]["symbol"] == "Drain"
    priors = {hit["symbol"]: hit["why"]["prior"] for hit in hits if hit["kind"] == "method"}
    # (A name of one part said whole earns half the coverage factor.)
    assert priors["Queue"] == priors["~Queue"] == pytest.approx(0.6 * 1.25)


JOINED = {
    "src/labels.c": """\
        struct label_list { int count; const char **names; };

        static int label_count(struct label_list *list) { return list->count; }
        static int find_name(const char **names, const char *name) { return names[0] == name; }
        static int exp_value(int exponent) { return 1 << exponent; }
        static int and_mask(int bits) { return bits & 0xff; }
        static void buffer_expand(struct label_list *list) { list->count *= 2; }

        static int findlabel(struct label_list *list, const char *name) {
            for (int i = 0; i < list->count; i++)
                if (list->names[i] == name)
                    return i;
            return -1;
        }

        static void expand(struct label_list *list) { list->count += 8; }

        static int lbl_total(const struct label_list *list) { return list->count; }
        """,
}


@pytest.fixture(scope="module")
def joined_index(tmp_path_factory):
    if _vantrel_search is None:
        pytest.skip("the command's extension module is not built")
    texts = {path: textwrap.dedent(text) for path, text in JOINED.items()}
    return index_over(tmp_path_factory.mktemp("joined"), texts, dict.fromkeys(texts, "c"),
                      _vantrel_search.extract)


def test_a_name_that_joins_words_is_found_by_them_and_a_word_stays_whole(joined_index):
    words = {document.name: document.name_words for document in joined_index.documents
             if document.name in ("findlabel", "expand")}
    # find and label are words of other names; expand is one itself (buffer_expand), though
    # exp and and are too.
    assert words == {"findlabel": ("find", "label"), "expand": None}
    hits = joined_index.query("Find a label in the list", 3, 2, {})["hits"]
    found = [hit for hit in hits if hit["symbol"] == "findlabel"]
    assert found and found[0] is hits[1]      # after find_name, above label_count
    assert found[0]["why"]["terms"]["name"] == ["find", "label"]
    assert found[0]["why"]["prior"] == pytest.approx(1.5)    # its name said whole


def test_a_part_of_a_name_that_abbreviates_a_word_of_the_question_counts_as_said(
        joined_index):
    hits = joined_index.query("Total of the labels", 5, 2, {})["hits"]
    assert hits[0]["symbol"] == "lbl_total"
    assert hits[0]["why"]["prior"] == pytest.approx(1.5)    # lbl: label
