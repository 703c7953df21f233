"""The stored index: a run's search index kept in the cache folder, so that a later run over the
same files reads it back instead of building documents and engines again, and answers exactly as
a rebuild would (the same hits, scores, order and why).

One stored index per repository root and set of options that shape the index (--chunk-bytes,
--deep, --max-file-bytes, --no-ignore), in the cache folder's "indexes" folder as two files named
by a digest of those: KEY.engines, the BM25 engines of the fields (written and read by the search
module, _vantrel_search), and KEY.state, everything else. A new run over the same root and
options replaces both, whatever build of the program made them, so they never pile up; a pair no
run has used for cache.KEEP_UNUSED_SECONDS is deleted.

KEY.state: a header line with the engines' token and the offset, length and CRC-32 of the
core; each file's extraction payload (marshal, with its own CRC-32 in the core), read only when a
hit of that file needs it (one that fails its check is extracted from the file again); the
documents' sections (each document's attributes, marshalled one by one, the offsets of those
rows, and each field's document numbers), each with its place and CRC-32 in the core; then the
core (marshal of plain lists, dicts, str, int and bytes: never pickle, never an arbitrary
object), written last. Everything before the core goes to the file one payload or one document
at a time, so storing a large tree's index adds little to the run's memory: the core itself
holds what the index was built from, not the documents. It records the program's build (the
native modules and this package's files), the listed sources, each one's stat and content hash
(or why it was skipped), the go.mod files' module paths. The engines file carries the token, so
a state and engines from different runs are never used together.

A later run uses the stored index only when the listing is the same, and every file's stat
(size, modification and change times, inode) is the same or, failing that, its content hash is.
A file modified within RACY_NANOSECONDS before it was read is always hashed again (its stat
could stay the same through another change made in the same clock tick). Anything else, or
any doubt (a damaged, cut or foreign file, which gets a one-line warning), rebuilds the index
and stores it again: a stale index is never used.

The files' texts are not stored: a hit's lines and its why are read from the file on disk, as a
fresh run reads them.
"""
import array
import gc
import hashlib
import marshal
import os
import threading
import time
import zlib
from collections.abc import Mapping

from ..sources import cache as cache_module
from ..sources import gobuild, repository
from ..ranking.documents import Document

STATE_FORMAT = "2"
FOLDER = "indexes"
_HEADER = b"vantrel-search stored index " + STATE_FORMAT.encode() + b"\n"
_TOKEN_SIZE = 32
# The header line, the engines' token, the core's offset, size and CRC-32.
_HEAD_SIZE = len(_HEADER) + _TOKEN_SIZE + 8 + 8 + 8
_COPY_BLOCK = 1 << 22
RACY_NANOSECONDS = 2 * 10 ** 9

_PACKAGE_DIGEST = []


def package_fingerprint():
    """A digest of this package's files: a stored index made by other ranking code is not used.
    """
    if not _PACKAGE_DIGEST:
        digest = hashlib.sha256()
        folder = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the package
        for current, folders, names in os.walk(folder):
            folders[:] = sorted(f for f in folders if f != "__pycache__")
            for name in sorted(names):
                if name.endswith((".pyc", ".pyo")):
                    continue
                path = os.path.join(current, name)
                digest.update(os.path.relpath(path, folder).encode("utf-8", "surrogateescape"))
                try:
                    with open(path, "rb") as handle:
                        digest.update(handle.read())
                except OSError:
                    digest.update(b"unreadable")
        _PACKAGE_DIGEST.append(digest.hexdigest()[:24])
    return _PACKAGE_DIGEST[0]


def stat_of(root, path):
    """(size, mtime_ns, ctime_ns, inode) of a repository file, not following a link; None when
    it cannot be had."""
    try:
        info = os.stat(os.path.join(root, path), follow_symlinks=False)
    except (OSError, ValueError):
        return None
    return (info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_ino)


def is_racy(stat, read_at_ns):
    """Whether a file's stat may not tell a change made right after it was read."""
    return stat is None or max(stat[1], stat[2]) >= read_at_ns - RACY_NANOSECONDS


class _LazyFiles(Mapping):
    """A read-only mapping path -> value over a fixed set of paths (`_known`, a dict or set),
    each value made by the subclass's __getitem__ when first asked for (a KeyError for a path
    not known); asking whether a path is there, or for the paths alone, makes nothing."""

    _known = ()

    def __contains__(self, path):
        return path in self._known

    def __iter__(self):
        return iter(self._known)

    def __len__(self):
        return len(self._known)


class StoredTexts(_LazyFiles):
    """The texts of the indexed files, read from disk when asked for (a hit's why, the rare
    query that looks at every file's words), as the run that built the index read them."""

    def __init__(self, root, paths, max_file_bytes, held=None):
        """`held`: {path: text} of the files as a run has just read them, given until
        release() (the run's documents are built from them; its hits read the files again,
        as those of a stored index do)."""
        self._root = root
        self._known = paths
        self._max = max_file_bytes
        self._texts = {}
        self._held = held

    def release(self):
        """Lets the held texts go: from now on a text is read from its file when asked for."""
        self._held = None

    def __getitem__(self, path):
        # The paths are checked first, read or not: a live index shares them with its own
        # list of files, from which it removes a file that is gone.
        if path not in self._known:
            raise KeyError(path)
        if self._held is not None:
            return self._held[path]
        text = self._texts.get(path)
        if text is None:
            text = repository.read_source(self._root, path, self._max)[0] or ""
            self._texts[path] = text
        return text


class StoredPayloads(_LazyFiles):
    """The extraction payloads of the indexed files, each decoded from the state file when first
    asked for. symbol_count: the number of symbol records of all of them."""

    def __init__(self, handle, base, places, symbol_count, extract):
        self._handle = handle          # the state file, kept open: a newer one may replace it
        self._base = base
        self._known = places           # path -> (offset, size, CRC-32) after base
        self._extract = extract        # path -> payload made from the file, for a damaged one
        self._payloads = {}
        self.symbol_count = symbol_count

    def __getitem__(self, path):
        payload = self._payloads.get(path)
        if payload is None:
            offset, size, crc = self._known[path]
            try:
                blob = os.pread(self._handle.fileno(), size, self._base + offset)
                payload = marshal.loads(blob) if zlib.crc32(blob) == crc else None
            except (OSError, ValueError, EOFError, TypeError):
                payload = None
            if not isinstance(payload, dict):
                payload = self._extract(path)
            self._payloads[path] = payload
        return payload


class _Header:
    """The state file's header: the token of its engines and where its core is."""

    def __init__(self, token, core_offset, core_size, crc):
        self.token = token
        self.core_offset = core_offset
        self.core_size = core_size
        self.crc = crc

    @classmethod
    def read(cls, handle):
        header = handle.read(_HEAD_SIZE)
        if header[:len(_HEADER)] != _HEADER:
            raise ValueError("not a stored index of this version")
        if len(header) != _HEAD_SIZE:
            raise ValueError("it is truncated")
        at = len(_HEADER)
        token = header[at:at + _TOKEN_SIZE].decode("ascii", "replace")
        at += _TOKEN_SIZE
        numbers = [int.from_bytes(header[at + 8 * i:at + 8 * i + 8], "little") for i in range(3)]
        made = cls(token, *numbers)
        if (made.core_offset < _HEAD_SIZE or made.core_offset + made.core_size
                != os.fstat(handle.fileno()).st_size):
            raise ValueError("it is truncated")
        return made

    @staticmethod
    def write(out, token, core_offset, core_size, crc):
        out.write(_HEADER + token.encode("ascii") + core_offset.to_bytes(8, "little")
                  + core_size.to_bytes(8, "little") + crc.to_bytes(8, "little"))

    def core(self, handle):
        """The decoded core; ValueError if it is not the one the header describes."""
        handle.seek(self.core_offset)
        core_bytes = handle.read(self.core_size)
        if len(core_bytes) != self.core_size or zlib.crc32(core_bytes) != self.crc:
            raise ValueError("its checksum does not match: it is damaged")
        # Hundreds of thousands of small objects at once: no major collection can free any
        # of them, and on PyPy they would cost a third of the load.
        enabled = gc.isenabled()
        gc.disable()
        try:
            core = marshal.loads(core_bytes)
        finally:
            if enabled:
                gc.enable()
        if not isinstance(core, dict) or core.get("format") != STATE_FORMAT:
            raise ValueError("not a stored index of this version")
        return core


class _Background:
    """function(*args) on a thread of its own (for the search module's functions, which
    release the interpreter lock); wait() gives its result or raises what it raised."""

    def __init__(self, function, *args):
        self._result = self._error = None
        self._thread = threading.Thread(target=self._run, args=(function, args), daemon=True)
        self._thread.start()

    def _run(self, function, args):
        try:
            self._result = function(*args)
        except BaseException as error:  # noqa: BLE001 - handed to wait()
            self._error = error

    def join(self):
        self._thread.join()

    def wait(self):
        self._thread.join()
        if self._error is not None:
            raise self._error
        return self._result


class Restored:
    """What a stored index gives a run: as reading, extraction and the graph would have."""

    def __init__(self, core, files, texts, payloads, documents, fields, entries_due=False):
        self.core = core
        self.files = files            # path -> language of the files read
        self.texts = texts
        self.payloads = payloads
        self.documents = documents
        self.fields = fields
        # Whether the extraction cache's rows of these files are to be marked used (the
        # stored index was last marked used, or written, over REFRESH_USED_SECONDS ago).
        self.entries_due = entries_due


class Store:
    """The stored index of one root and option set; see the module's documentation."""

    def __init__(self, directory, place, build):
        """`place`: the root and the options that shape the index, which name the files (so
        that another build replaces them rather than adding its own); `build`: what else the
        stored index must have been made with (the program's build)."""
        self.identity = (place, build)
        key = hashlib.sha256(repr(place).encode("utf-8", "surrogateescape")).hexdigest()[:32]
        self.folder = os.path.join(directory, FOLDER)
        self.state_path = os.path.join(self.folder, key + ".state")
        self.engines_path = os.path.join(self.folder, key + ".engines")
        self._warn = None

    # -- reading ---------------------------------------------------------------------------------

    def load(self, module, native, root, sources, max_file_bytes, seconds, new_fields, warn,
             extract):
        """The Restored index when the stored one was built from these very files, else None.
        `sources` are the listed (path, language) of this run; `new_fields()` makes the
        FieldedIndex the engines go into; `extract(path, language, text)` makes a file's
        payload again. A damaged or foreign stored index is warned about."""
        self._warn = warn
        started = time.perf_counter()
        try:
            handle = open(self.state_path, "rb")
        except (FileNotFoundError, NotADirectoryError):
            return None      # none yet, or no cache folder (the extraction cache says why)
        except OSError as error:
            warn(f"cannot read stored index {self.state_path}: {error.strerror}; rebuilding it")
            return None
        engines = None
        restored = None
        try:
            header = _Header.read(handle)
            # The engines are read on a thread while this one decodes the core and checks the
            # files: reading them releases the interpreter lock.
            engines = _Background(module.load_engines, self.engines_path, header.token)
            core = header.core(handle)
            if core["identity"] == repr(self.identity) and core["token"] == header.token:
                restored = self._restore(core, handle, engines, module, native, root, sources,
                                         max_file_bytes, seconds, new_fields, extract)
        except (ValueError, EOFError, TypeError, KeyError, IndexError, OSError) as error:
            warn(f"ignoring stored index {self.state_path}: {error}; rebuilding it")
        finally:
            if engines is not None:
                engines.join()
            if restored is None:
                handle.close()
        seconds["stored index"] = seconds.get("stored index", 0.0) + (
            time.perf_counter() - started)
        return restored

    def _restore(self, core, handle, engines, module, native, root, sources, max_file_bytes,
                 seconds, new_fields, extract):
        started = time.perf_counter()
        if core["sources"] != [tuple(source) for source in sources]:
            return None
        refreshed = self._unchanged(core, native, root, max_file_bytes)
        if refreshed is None:
            return None
        files = {path: language for path, language in core["sources"]
                 if core["outcomes"][path][0] == "h"}
        if gobuild.modules(root, [p for p, language in files.items() if language == "go"]) \
                != core["go_modules"]:
            return None
        seconds["checking files"] = time.perf_counter() - started
        started = time.perf_counter()
        try:
            handles = engines.wait()
        except FileNotFoundError:
            return None
        except (ValueError, OSError) as error:
            self._warn(f"ignoring stored index {self.engines_path}: {error}; rebuilding it")
            return None
        seconds["waiting for the engines"] = time.perf_counter() - started
        started = time.perf_counter()
        from ..ranking.fields import StoredEngine
        fields = new_fields()
        if len(handles) != len(fields.weights) or len(core["documents_of"]) != len(handles):
            raise ValueError("it holds engines of other fields")
        sections = core["sections"]
        if core["document_slots"] != list(_COLUMNS):
            raise ValueError("its documents have other attributes")
        fields.restore(core["documents"], [StoredEngine(h, module) for h in handles],
                       [_ints(_section(handle, place)) for place in core["documents_of"]],
                       bytearray(core["other"]) if core["other"] is not None else None)
        documents = StoredDocuments(core["documents"], core["document_paths"],
                                    _section(handle, sections["rows"]),
                                    _ints(_section(handle, sections["row_offsets"])))
        seconds["reading documents"] = time.perf_counter() - started
        texts = StoredTexts(root, files, max_file_bytes)
        payloads = StoredPayloads(handle, _HEAD_SIZE, core["payloads"], core["symbol_count"],
                                  lambda path: extract(path, files[path], texts[path]))
        if refreshed:
            self._rewrite_state(core, handle, _HEAD_SIZE)
        entries_due = self._mark_used()
        return Restored(core, files, texts, payloads, documents, fields, entries_due)

    def _unchanged(self, core, native, root, max_file_bytes):
        """Whether every listed file is as it was when the index was built: None if not, else
        whether some stats had to be confirmed by the content hash (and were refreshed in the
        core)."""
        stats, outcomes, racy = core["stats"], core["outcomes"], core["racy"]
        read_at = time.time_ns()
        refreshed = False
        for path, _language in core["sources"]:
            stat = stat_of(root, path)
            if stat is not None and stat == stats[path] and path not in racy:
                continue
            text, reason = repository.read_source(root, path, max_file_bytes)
            outcome = ("h" + native.compute_file_hash(text)) if text is not None else "s" + reason
            if outcome != outcomes[path]:
                return None
            stats[path] = stat
            if is_racy(stat, read_at):
                racy.add(path)
            else:
                racy.discard(path)
            refreshed = True
        return refreshed

    def _mark_used(self):
        """Refreshes the files' modification times (what pruning goes by) at most once every
        REFRESH_USED_SECONDS; whether the engines' was due. The engines file is written only
        with a build, which marks the cache rows it read as used, and is marked here together
        with those rows: the rows were last marked no earlier than a day before it."""
        now = time.time()
        due = False
        for path in (self.state_path, self.engines_path):
            try:
                if now - os.stat(path).st_mtime > cache_module.REFRESH_USED_SECONDS:
                    os.utime(path)
                    due = due or path == self.engines_path
            except OSError:
                pass
        return due

    # -- writing ---------------------------------------------------------------------------------

    def save(self, module, core, documents, payloads, engines, warn):
        """Writes the engines and the state (core plus documents and payloads), each to a
        temporary file renamed into place; a failure costs only a rebuild next time, with a
        warning now (none when the cache folder cannot be made: the extraction cache has said
        so). The engines are written on a thread while this one writes the state."""
        if not os.path.isdir(os.path.dirname(self.folder)):
            return
        token = os.urandom(16).hex()
        core["token"] = token
        core["identity"] = repr(self.identity)
        core["format"] = STATE_FORMAT
        temporaries = []
        writing = None
        try:
            os.makedirs(self.folder, exist_ok=True)
            temporaries.append(cache_module._new_file_beside(self.engines_path))
            writing = _Background(module.save_engines, temporaries[0], token, engines)
            documents_of = core.pop("documents_of")

            def write_sections(out):
                sections = _Sections(out)
                places = {}
                for path in sorted(payloads):
                    # Version 2: on PyPy, the later versions' sharing of repeated objects by
                    # identity costs five times the writing of a large tree's payloads.
                    blob = marshal.dumps(payloads[path], 2)
                    places[path] = (sections.at, len(blob), zlib.crc32(blob))
                    sections.write(blob)
                core["payloads"] = places
                _write_documents(sections, core, documents)
                core["documents_of"] = [sections.whole(int_bytes(column))
                                        for column in documents_of]
                return sections.at

            temporaries.append(cache_module._new_file_beside(self.state_path))
            self._write_state(temporaries[1], core, write_sections)
            writing.wait()
            os.replace(temporaries[0], self.engines_path)
            os.replace(temporaries[1], self.state_path)
            temporaries = []
            self._prune()
        except (OSError, ValueError) as error:
            warn(f"cannot store the index in {self.folder}: {error}")
        finally:
            if writing is not None:
                writing.join()
            for temporary in temporaries:
                _unlink(temporary)

    @staticmethod
    def _write_state(path, core, write_sections):
        """Writes a state file: the header, the sections (write_sections(file) writes them,
        puts their places in the core and returns their size) and the core last."""
        with open(path, "wb") as out:
            out.write(bytes(_HEAD_SIZE))
            core["sections_end"] = write_sections(out)
            core_offset = out.tell()
            core_bytes = marshal.dumps(core)
            out.write(core_bytes)
            out.seek(0)
            _Header.write(out, core["token"], core_offset, len(core_bytes),
                          zlib.crc32(core_bytes))

    def _rewrite_state(self, core, handle, base):
        """Writes the core again with the stats confirmed by content hashes (the sections
        copied as they are), so the next run need not hash those files again."""
        end = base + core["sections_end"]

        def copy_sections(out):
            at = base
            while at < end:
                block = os.pread(handle.fileno(), min(_COPY_BLOCK, end - at), at)
                if not block:
                    raise OSError("the stored index was cut short")
                out.write(block)
                at += len(block)
            return end - base

        temporary = None
        try:
            temporary = cache_module._new_file_beside(self.state_path)
            self._write_state(temporary, core, copy_sections)
            os.replace(temporary, self.state_path)
            temporary = None
        except OSError:
            pass     # only costs the next run the same hashing
        finally:
            if temporary is not None:
                _unlink(temporary)

    def _prune(self):
        """Deletes the stored indexes no run has used for cache.KEEP_UNUSED_SECONDS, and the
        temporary files of runs that ended before renaming theirs."""
        now = time.time()
        try:
            names = os.listdir(self.folder)
        except OSError:
            return
        for name in names:
            path = os.path.join(self.folder, name)
            limit = (cache_module.REFRESH_USED_SECONDS if name.endswith(".tmp")
                     else cache_module.KEEP_UNUSED_SECONDS)
            try:
                if now - os.stat(path).st_mtime > limit:
                    os.unlink(path)
            except OSError:
                pass


def _unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass


# -- documents -------------------------------------------------------------------------------------

def _ints(data):
    values = array.array("q")
    values.frombytes(data)
    return values.tolist()


def int_bytes(values):
    return array.array("q", values).tobytes()


class _Sections:
    """The sections of a state file as they are written: `at` is where the next one starts,
    counted from the end of the header."""

    def __init__(self, out):
        self._out = out
        self.at = 0

    def write(self, blob):
        self._out.write(blob)
        self.at += len(blob)

    def whole(self, blob):
        """Writes blob as a section of its own: its place (offset, size, CRC-32)."""
        place = (self.at, len(blob), zlib.crc32(blob))
        self.write(blob)
        return place


def _write_documents(sections, core, documents):
    """Writes the documents: their paths go to the core as (path, count) runs (documents come
    in path order), each one's other attributes, marshalled, to the rows section one document
    at a time, and where each row ends to the row offsets section. Read back, they make a few
    objects, not millions (StoredDocuments)."""
    runs = []
    offsets = array.array("q", [0])
    start = sections.at
    crc = 0
    names = _COLUMNS
    for document in documents:
        if runs and runs[-1][0] == document.path:
            runs[-1][1] += 1
        else:
            runs.append([document.path, 1])
        row = marshal.dumps(tuple([getattr(document, name) for name in names]), 2)
        crc = zlib.crc32(row, crc)
        sections.write(row)
        offsets.append(sections.at - start)
    core["document_paths"] = runs
    core["document_slots"] = list(names)
    core["sections"] = {"rows": (start, sections.at - start, crc),
                        "row_offsets": sections.whole(offsets.tobytes())}


def _section(handle, place):
    """The bytes of a section of the state file (its offset after the header, size, CRC-32);
    ValueError if they are not the ones written."""
    offset, size, crc = place
    data = os.pread(handle.fileno(), size, _HEAD_SIZE + offset) if size else b""
    if len(data) != size:
        raise ValueError("it is truncated")
    if zlib.crc32(data) != crc:
        raise ValueError("its documents' checksum does not match: it is damaged")
    return data


class StoredDocuments:
    """The documents of a stored index, each made when first asked for: a query looks at a
    few thousand of a large tree's hundreds of thousands."""
    __slots__ = ("_rows", "_offsets", "_paths", "_made")

    def __init__(self, size, path_runs, rows, offsets):
        paths = []
        for path, count in path_runs:
            paths += [path] * count
        self._paths = paths
        self._rows = rows
        self._offsets = offsets
        self._made = [None] * size
        if (len(paths) != size or len(offsets) != size + 1 or offsets[-1] != len(rows)):
            raise ValueError("the stored documents are not all there")

    def __len__(self):
        return len(self._made)

    def __iter__(self):
        for number in range(len(self._made)):
            yield self[number]

    @property
    def paths(self):
        """The path of each document (a list not to be changed), without making them."""
        return self._paths

    def __getitem__(self, number):
        document = self._made[number]
        if document is None:
            if number < 0:
                number += len(self._made)
            row = marshal.loads(self._rows[self._offsets[number]:self._offsets[number + 1]])
            document = Document.__new__(Document)
            document.path = self._paths[number]
            for name, value in zip(_COLUMNS, row):
                setattr(document, name, value)
            self._made[number] = document
        return document


_COLUMNS = tuple(name for name in Document.__slots__ if name != "path")
