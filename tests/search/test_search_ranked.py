"""A query's ranking made as far as it is read (ranked.py): whatever is read of it is what
scoring every candidate and sorting them gives, ties in document order included."""
import os
import random
import sys

import pytest

SOURCE_PACKAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
sys.path.insert(0, SOURCE_PACKAGES)
from vantrel_search.ranking.ranked import BATCH, Ranked  # noqa: E402


def _scattered(count, seed, values, slack):
    """`count` candidates whose exact scores are drawn from `values` and whose bounds exceed
    them by a share drawn from `slack` (0: the bound is the score itself)."""
    chance = random.Random(seed)
    rows = []
    for number in chance.sample(range(count * 3), count):
        score = chance.choice(values)
        rows.append((score * (1.0 + chance.choice(slack)), number, score))
    return rows


CASES = {
    "none": [],
    "one": [(2.0, 7, 1.0)],
    "equal scores come in document order": [(3.0, 9, 1.0), (3.0, 2, 1.0), (3.0, 5, 1.0)],
    "bounds equal to the scores, tied": [(1.0, 4, 1.0), (1.0, 1, 1.0), (2.0, 8, 2.0),
                                         (2.0, 3, 2.0)],
    # A later candidate's bound equals the best known score: it might tie it with a lower
    # number, so it has to be scored before that score is given out.
    "a bound tied with a known score": [(5.0, 6, 4.0)] + [(4.0, number, 4.0)
                                                          for number in range(BATCH + 3)],
    "the loosest bound holds the worst score": [(100.0, 1, 0.5), (2.0, 2, 1.9), (1.9, 3, 1.8)],
    "zero scores": [(0.0, 3, 0.0), (0.0, 1, 0.0), (1.0, 2, 0.0)],
    "many candidates, few distinct scores": _scattered(5 * BATCH + 7, 1, [0.5, 1.0, 2.0, 3.5],
                                                       [0.0, 0.25, 1.5]),
    "many candidates, tight bounds": _scattered(4 * BATCH, 2, [x / 7 for x in range(40)],
                                                [0.0]),
    "many candidates, loose bounds": _scattered(3 * BATCH + 1, 3, [x / 3 for x in range(90)],
                                                [0.5, 1.52]),
}


def _ranked(candidates):
    scores = {number: score for _bound, number, score in candidates}
    asked = []

    def exact(batch):
        asked.extend(number for _bound, number, _score in batch)
        return [scores[number] for _bound, number, _score in batch]
    return Ranked([(-bound, number, score) for bound, number, score in candidates], exact,
                  {}), asked


@pytest.mark.parametrize("name", CASES)
def test_what_is_read_is_the_sorted_ranking(name):
    candidates = CASES[name]
    expected = sorted(((score, number) for _bound, number, score in candidates),
                      key=lambda item: (-item[0], item[1]))
    for read in (list, lambda ranked: ranked[:3] + ranked[3:], lambda ranked: [
            ranked[position] for position in range(len(ranked))]):
        ranked, asked = _ranked(candidates)
        assert len(ranked) == len(expected) and bool(ranked) == bool(expected)
        assert read(ranked) == expected, name
        assert sorted(asked) == sorted(number for _bound, number, _score in candidates)
    ranked, _asked = _ranked(candidates)
    assert ranked[:1] == expected[:1]                       # read partly first, then whole
    assert ranked[-2:] == expected[-2:] and list(ranked) == expected
    with pytest.raises(IndexError):
        ranked[len(expected)]


def test_reading_the_first_few_scores_only_the_candidates_that_could_come_first():
    # One candidate far ahead of the rest by its bound: reading the best scores one batch.
    candidates = [(10.0, 0, 9.0)] + [(1.0, number, 0.5) for number in range(1, 10 * BATCH)]
    ranked, asked = _ranked(candidates)
    assert ranked[0] == (9.0, 0)
    assert len(asked) == BATCH
