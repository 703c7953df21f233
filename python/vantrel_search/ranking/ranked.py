"""A query's ranking made only as far as it is read.

A query's candidates number in the hundreds (a thousand on a large tree), while the hits shown
are the first ten or so. Each candidate's score is its text score times its priors, and working
out the priors (and, from a stored index, reading the document back) is most of a query's
Python work. Every candidate comes with a bound that its exact score cannot exceed, known
without that work (its text score times the highest factor the priors can give its file), so
the candidates are taken in order of their bounds and a candidate's exact score is worked out
only while it could still come before the ones already known: the ranking read so far is
exactly the one that scoring and sorting every candidate gives, ties in document order
included.
"""
import heapq
import time

BATCH = 32   # candidates whose exact scores are worked out together


class Ranked:
    """[(score, document number)] best first, ties in document number order, read as a list
    (iteration, len, indexing, slices) and made as far as it is read.

    `candidates` are (-bound, document number, text score) with bound >= the exact score (the
    bound negated, so that the candidates order themselves best first), a list this takes;
    `exact(batch)` gives the exact scores of a list of such candidates, in their order. The
    time spent making the ranking is added to seconds["ranking"]."""
    __slots__ = ("_waiting", "_size", "_heap", "_made", "_exact", "_seconds")

    def __init__(self, candidates, exact, seconds):
        heapq.heapify(candidates)
        self._waiting = candidates   # a heap of those whose exact score is not known
        self._size = len(candidates)
        self._heap = []              # (-score, number) of those known and not yet in _made
        self._made = []
        self._exact = exact
        self._seconds = seconds

    def __len__(self):
        return self._size

    def __bool__(self):
        return self._size > 0

    def __iter__(self):
        made = self._made
        at = 0
        while at < len(made) or self._grow(at + 1):
            yield made[at]
            at += 1

    def __getitem__(self, index):
        size = self._size
        if isinstance(index, slice):
            start, stop, step = index.indices(size)
            self._grow(stop if step > 0 else size)
            return self._made[start:stop:step]
        if index < 0:
            index += size
        if not 0 <= index < size:
            raise IndexError("ranking index out of range")
        self._grow(index + 1)
        return self._made[index]

    def __eq__(self, other):
        return list(self) == list(other)

    def __repr__(self):
        return f"Ranked({list(self)!r})"

    def _grow(self, count):
        """Makes the first `count` entries (fewer if there are fewer); whether there are."""
        made = self._made
        if len(made) >= count:
            return True
        started = time.perf_counter()
        heap = self._heap
        waiting = self._waiting
        pop = heapq.heappop
        while len(made) < count:
            # The best known score comes next when no candidate left could score as much: a
            # candidate whose bound equals it might tie it with a lower document number.
            if heap and (not waiting or heap[0][0] < waiting[0][0]):
                score, number = pop(heap)
                made.append((-score, number))
                continue
            if not waiting:
                break
            batch = [pop(waiting) for _ in range(min(BATCH, len(waiting)))]
            for score, candidate in zip(self._exact(batch), batch):
                heapq.heappush(heap, (-score, candidate[1]))
        seconds = self._seconds
        seconds["ranking"] = seconds.get("ranking", 0.0) + time.perf_counter() - started
        return len(made) >= count
