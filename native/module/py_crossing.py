"""Bulk crossing of the vantrel_native boundary, done at interpreter level.

Every object that crosses between Python and C one at a time is expensive on PyPy, whose C-API
emulation builds a proxy for each; its JIT, on the other hand, runs these loops fast. So the
module hands whole arguments to the functions below, which check and flatten them into a few
buffers that cross at once, and builds results from a few buffers the same way.

The module compiles this source once, privately: it is not importable and not registered in
sys.modules. Each input function is a fast path only: it returns None for anything it does not
take exactly as the module's own element-by-element conversion would (another element type, a
subclass where its identity matters, a NUL inside a str, a str with no UTF-8 form, an int too
large for a float), and the
module then converts element by element, which raises the exact error. No function here calls
code of the caller's objects (no __float__, __index__, __iter__, __eq__ or __hash__ of theirs),
so a fast path that gives up has had no visible effect.
"""
from array import array


def _joined(texts):
    """The UTF-8 of the strs `texts` joined by NUL, or None for a str with no UTF-8 form.

    The module counts the NULs while it splits the buffer, and converts element by element
    when a text held one of its own.
    """
    try:
        return "\0".join(texts).encode()
    except UnicodeEncodeError:
        return None


# ---- Arguments ---------------------------------------------------------------------------


def texts_in(texts):
    """A list or tuple of strs as (a private list of the strs, their NUL-joined UTF-8), or None.

    A str subclass is joined by its str value, which is what its UTF-8 form is too. The list
    lets the module name an element by the caller's own object.
    """
    try:
        return list(texts), memoryview("\0".join(texts).encode())
    except (TypeError, UnicodeEncodeError):
        return None


def floats_in(values):
    """A list or tuple of floats and ints as an array of doubles, or None."""
    for value in values:
        kind = type(value)
        if kind is not float and kind is not int:
            return None
    try:
        return memoryview(array("d", values))
    except OverflowError:
        return None


def edges_in(edges, keep_index):
    """A list or tuple of (str, str) tuples interned, or None.

    Returns (names, packed), or (names, packed, index) when `keep_index` is true: each distinct
    name once, the caller's own str object of its first appearance, in order of first
    appearance (the source before the target); one buffer holding the edges as pairs of 32-bit
    name indices, in order, then the names' NUL-joined UTF-8; and the dict of the names to their
    indices, which values_into() may later turn into a result. The names never cross one by
    one: the module views the joined names, copies the indices, and builds its results from this
    list by position. One buffer and no dict unless asked for, because on PyPy every object
    that reaches the module costs more than copying a few thousand bytes. Interning here keys a
    dict by the strs themselves, whose equality for exact strs is equality of their UTF-8 bytes;
    a str that is repeated as the same object finds itself at once.
    """
    index = {}
    ids = array("I", bytes(8 * len(edges)))  # filled in place: cheaper than appending
    at = 0
    try:
        for edge in edges:
            if type(edge) is not tuple or len(edge) != 2:
                return None
            source, target = edge
            if type(source) is not str or type(target) is not str:
                return None
            ids[at] = index.setdefault(source, len(index))
            ids[at + 1] = index.setdefault(target, len(index))
            at += 2
    except OverflowError:  # more names than 32-bit indices: the module says so
        return None
    names = list(index)
    data = _joined(names)
    if data is None:
        return None
    packed = memoryview(ids.tobytes() + data)
    return (names, packed, index) if keep_index else (names, packed)


def pick(items, positions):
    """The items at the given 32-bit positions, in order."""
    at = array("I")
    at.frombytes(positions)
    return [items[i] for i in at]


def ranked_in(lists):
    """A list or tuple of lists or tuples of (str, float or int) tuples, or None.

    Returns (objects, packed): the doc ids themselves (the caller's own strs) in order, and one
    buffer holding the number of inner lists and the number of pairs of each (64-bit), then the
    doc ids' NUL-joined UTF-8. The scores are only checked: rank fusion converts them and then
    uses only the positions, so they need not cross. One buffer, because on PyPy every object
    that reaches the module costs more than copying a few thousand bytes.
    """
    ids = []
    sizes = array("q", [len(lists)])
    for inner in lists:
        kind = type(inner)
        if kind is not list and kind is not tuple:
            return None
        for pair in inner:
            if type(pair) is not tuple or len(pair) != 2:
                return None
            doc, score = pair
            if type(doc) is not str:
                return None
            kind = type(score)
            if kind is not float:
                if kind is not int:
                    return None
                try:
                    float(score)
                except OverflowError:
                    return None
            ids.append(doc)
        sizes.append(len(inner))
    data = _joined(ids)
    if data is None:
        return None
    # The sizes and the doc ids meet in an array, whose memory the module views where it lies;
    # a bytes object would be copied once more by the concatenation and, on PyPy, again when
    # the module views it.
    packed = array("B")
    packed.frombytes(sizes.tobytes())  # CPython takes only buffers of bytes here
    packed.frombytes(data)
    return ids, memoryview(packed)


# ---- Results -----------------------------------------------------------------------------
# The module guarantees valid UTF-8 without NUL inside the texts it joins.


def texts_out(data, count):
    """A list of `count` new strs from their NUL-joined UTF-8."""
    if count == 0:
        return []
    return data.decode().split("\0")


def nested_texts_out(data, sizes):
    """A list of lists of new strs from their NUL-joined UTF-8 and the 64-bit list sizes."""
    counts = array("q")
    counts.frombytes(sizes)
    flat = data.decode().split("\0") if sum(counts) else []
    out = []
    start = 0
    for count in counts:
        out.append(flat[start:start + count])
        start += count
    return out


def numbers_out(data, typecode):
    """A list of numbers from their machine form."""
    values = array(typecode)
    values.frombytes(data)
    return values.tolist()


def index_scores_out(indices, scores):
    """A list of (int, float) tuples from 32-bit indices and doubles."""
    first = array("I")
    first.frombytes(indices)
    second = array("d")
    second.frombytes(scores)
    # Indexing both arrays in one comprehension: PyPy's JIT runs it twice as fast as zip().
    return [(first[i], second[i]) for i in range(len(first))]


def picked_pairs_out(items, packed):
    """A list of (item, score) tuples: the items at the 32-bit positions that fill the first
    third of `packed`, each with the double of the same rank from the rest, in order."""
    count = len(packed) // 12
    view = memoryview(packed)
    at = array("I")
    at.frombytes(view[:4 * count])
    values = array("d")
    values.frombytes(view[4 * count:])
    return [(items[at[i]], values[i]) for i in range(count)]


def dict_out(keys, data, typecode):
    """A dict of the given keys to numbers from their machine form, paired by position; a later
    duplicate key wins."""
    values = array(typecode)
    values.frombytes(data)
    return dict(zip(keys, values))


def values_into(index, keys, data, typecode):
    """The dict `index` (private, keyed by `keys` in its own order) with each value replaced by
    the number of the same position, from their machine form. Cheaper than a new dict: the
    keys stay where they are."""
    values = array(typecode)
    values.frombytes(data)
    for key, value in zip(keys, values):
        index[key] = value
    return index


def grouped_out(items, packed):
    """A list of lists from one buffer: the group count g and the g + 1 group starts (unsigned
    64-bit), then the 32-bit positions of the members; group i holds the items at the positions
    from its start up to the next group's."""
    view = memoryview(packed)
    head = array("Q")
    head.frombytes(view[:8])
    count = head[0]
    starts = array("Q")
    starts.frombytes(view[8:16 + 8 * count])
    at = array("I")
    at.frombytes(view[16 + 8 * count:])
    picked = [items[i] for i in at]
    return [picked[starts[g]:starts[g + 1]] for g in range(count)]


def records_out(*columns):
    """A list of record tuples from one list per field, paired by position."""
    return list(zip(*columns))


def choices_out(constants, which):
    """A list of the constants chosen by one byte per element."""
    return [constants[i] for i in which]
