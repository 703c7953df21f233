"""The incremental cache: extraction results per file, keyed by the file's content hash.

One SQLite database per cache directory. A row holds what the parse step produced for one
(content hash, language, path): the results depend on the path too, since a file's name decides
whether its symbols count as test code. The database records the format of its rows and the
module that produced them; a database written by another format or module, one that is not ours,
or one that SQLite cannot read is discarded with a one-line warning and rebuilt, so a cache can
cost a re-parse but never a wrong or stale result.

Two runs may share a cache: every write is a short transaction under SQLite's own locking, and a
damaged file is replaced by an atomic rename rather than rewritten in place.
"""
import hashlib
import json
import os
import sqlite3
import time

# 3: documentation only from comments that touch a Go or C-family definition, and through
# "export" and "template" wrappers. 4: TypeScript abstract classes and methods, and no methods
# named by statement keywords out of error recovery. 5: C and C++ prototypes whose return type
# follows an attribute macro and ends in '*'.
FORMAT_VERSION = "5"
APPLICATION = "vantrel-search"
DATABASE_NAME = "extractions.sqlite3"
# Rows not used by any run for this long are dropped, so files deleted or changed long ago do
# not keep the database growing.
KEEP_UNUSED_SECONDS = 30 * 24 * 3600
# A row's last-use time is refreshed at most this often, so a warm run rarely writes.
REFRESH_USED_SECONDS = 24 * 3600
BUSY_TIMEOUT_SECONDS = 60

_SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS entries (
    hash TEXT NOT NULL, language TEXT NOT NULL, path TEXT NOT NULL,
    payload TEXT NOT NULL, used REAL NOT NULL,
    PRIMARY KEY (hash, language, path)) WITHOUT ROWID;
"""


def default_cache_dir():
    """$XDG_CACHE_HOME/vantrel-search, or ~/.cache/vantrel-search (a relative XDG_CACHE_HOME is
    ignored, as the XDG base-directory rules ask)."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, APPLICATION)


# Fingerprints by the shared objects' paths and stat results: a long-lived process (the live
# index) opens the cache at every change, and hashing the objects (about 20 MB) took longer
# than taking in the change itself.
_FINGERPRINTS = {}


def _file_identity(module):
    try:
        info = os.stat(module.__file__)
        return (module.__file__, info.st_size, info.st_mtime_ns, info.st_ino)
    except (OSError, AttributeError, TypeError):
        return None


def module_fingerprint(module, *others):
    """Identifies the build of the native module (and of the other extension modules given, None
    for one that is missing): its package version and a digest of their shared objects, so a
    rebuilt module never reads results of an older build."""
    key = tuple(_file_identity(each) for each in (module,) + others)
    if key in _FINGERPRINTS:
        return _FINGERPRINTS[key]
    try:
        from importlib.metadata import version
        package_version = version("vantrel-native")
    except Exception:  # noqa: BLE001 - a module run from a build tree has no metadata
        package_version = "unknown"
    digest = hashlib.sha256()
    for each in (module,) + others:
        try:
            with open(each.__file__, "rb") as handle:
                for block in iter(lambda: handle.read(1 << 20), b""):
                    digest.update(block)
        except (OSError, AttributeError, TypeError):
            digest.update(b"no file")
    fingerprint = _FINGERPRINTS[key] = f"{package_version}+{digest.hexdigest()[:16]}"
    return fingerprint


def _new_file_beside(path):
    """Create an empty file with a fresh name in path's folder and return its name. Its mode is
    the one the umask gives a new file (as SQLite gives the database it creates), where
    tempfile.mkstemp would make it readable by its owner only."""
    directory, name = os.path.split(path)
    for _attempt in range(100):
        temporary = os.path.join(directory, f".{name}-{os.urandom(6).hex()}.tmp")
        try:
            os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            continue
        return temporary
    raise FileExistsError(f"no free temporary name beside {path}")


def _rollback(db):
    try:
        db.execute("ROLLBACK")
    except sqlite3.Error:
        pass  # the failed statement already ended the transaction


class _Discard(Exception):
    """The database must be replaced; the message says why."""


class Cache:
    """Extraction results stored per (hash, language, path); see the module docstring.

    warn is called with a one-line message whenever the cache is discarded or given up.
    A Cache that could not be opened works as an empty, write-nothing cache.
    """

    def __init__(self, directory, fingerprint, warn):
        self.path = os.path.join(directory, DATABASE_NAME)
        self._fingerprint = fingerprint
        self._warn = warn
        self._db = None
        try:
            os.makedirs(directory, exist_ok=True)
        except OSError as error:
            if os.path.exists(directory) and not os.path.isdir(directory):
                why = "it is a file, not a folder"
            elif isinstance(error, (FileExistsError, NotADirectoryError)):
                why = "a part of its path is a file, not a folder"
            else:
                why = error.strerror
            self._give_up(f"cannot create cache directory {directory}: {why}")
            return
        try:
            self._db = self._open_checked()
        except _Discard as reason:
            self._warn(f"discarding cache {self.path}: {reason}; rebuilding it")
            self._replace()
        except sqlite3.Error as error:
            self._give_up(f"cannot use cache {self.path}: {error}")

    @property
    def enabled(self):
        return self._db is not None

    # -- opening ---------------------------------------------------------------------------------

    def _connect(self, path):
        db = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        db.execute(f"PRAGMA busy_timeout = {BUSY_TIMEOUT_SECONDS * 1000}")
        return db

    def _open_checked(self):
        """The open database after checking (or creating) its schema and identity."""
        db = self._connect(self.path)
        try:
            # IMMEDIATE: a second run starting at the same moment waits here instead of racing
            # to create the same tables.
            db.execute("BEGIN IMMEDIATE")
            tables = {row[0] for row in db.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table'")}
            if not tables:
                for statement in _SCHEMA.split(";"):
                    if statement.strip():
                        db.execute(statement)
                db.executemany("INSERT INTO meta (key, value) VALUES (?, ?)", self._identity())
            else:
                self._check_identity(db, tables)
            db.execute("COMMIT")
        except sqlite3.OperationalError:
            # Locked past the timeout, unreadable, out of space: the file may be sound, so it
            # is left alone.
            db.close()
            raise
        except sqlite3.DatabaseError as error:
            # Not a database, or a damaged one.
            db.close()
            raise _Discard(str(error)) from error
        except _Discard:
            db.close()
            raise
        return db

    def _identity(self):
        return [("application", APPLICATION), ("format", FORMAT_VERSION),
                ("module", self._fingerprint)]

    def _check_identity(self, db, tables):
        if not {"meta", "entries"} <= tables:
            raise _Discard("not a vantrel-search cache")
        stored = dict(db.execute("SELECT key, value FROM meta"))
        if stored.get("application") != APPLICATION:
            raise _Discard("not a vantrel-search cache")
        if stored.get("format") != FORMAT_VERSION:
            raise _Discard(f"cache format {stored.get('format')}, this program uses "
                           f"{FORMAT_VERSION}")
        if stored.get("module") != self._fingerprint:
            raise _Discard("written by another build of vantrel_native")

    def _replace(self):
        """Put a fresh, empty database in place of the current file by an atomic rename, so a run
        that still has the old file open keeps a consistent (if orphaned) database."""
        try:
            temporary = _new_file_beside(self.path)
            db = self._connect(temporary)
            for statement in _SCHEMA.split(";"):
                if statement.strip():
                    db.execute(statement)
            db.executemany("INSERT INTO meta (key, value) VALUES (?, ?)", self._identity())
            db.close()
            # A journal left by the discarded file must not be replayed into the new one.
            for suffix in ("-journal", "-wal", "-shm"):
                try:
                    os.unlink(self.path + suffix)
                except FileNotFoundError:
                    pass
            os.replace(temporary, self.path)
            self._db = self._connect(self.path)
        except (OSError, sqlite3.Error) as error:
            self._give_up(f"cannot rebuild cache {self.path}: {error}")

    def _give_up(self, message):
        self._warn(message + "; continuing without the cache")
        if self._db is not None:
            try:
                self._db.close()
            except sqlite3.Error:
                pass
        self._db = None

    # -- reading and writing ---------------------------------------------------------------------

    def lookup(self, keys):
        """{key: payload} for the keys (hash, language, path) found in the cache. Payloads are
        decoded JSON objects; a row that does not decode is treated as a damaged cache."""
        if self._db is None or not keys:
            return {}
        try:
            found = self._lookup(keys)
        except sqlite3.OperationalError as error:
            self._give_up(f"cannot read cache {self.path}: {error}")
            return {}
        except (sqlite3.DatabaseError, ValueError, TypeError) as error:
            self._warn(f"discarding cache {self.path}: {error}; rebuilding it")
            self._db.close()
            self._db = None
            self._replace()
            return {}
        return found

    def _lookup(self, keys):
        db = self._db
        db.execute("BEGIN")
        try:
            db.execute("CREATE TEMP TABLE IF NOT EXISTS wanted "
                       "(hash TEXT, language TEXT, path TEXT)")
            db.execute("DELETE FROM wanted")
            db.executemany("INSERT INTO wanted VALUES (?, ?, ?)", keys)
            rows = db.execute(
                "SELECT e.hash, e.language, e.path, e.payload, e.used FROM entries AS e "
                "JOIN wanted AS w ON e.hash = w.hash AND e.language = w.language "
                "AND e.path = w.path").fetchall()
            db.execute("COMMIT")
        except BaseException:
            _rollback(db)
            raise
        found = {}
        stale = []
        now = time.time()
        for hash_, language, path, payload, used in rows:
            decoded = json.loads(payload)
            if not isinstance(decoded, dict):
                raise ValueError("a cached row does not hold extraction results")
            found[(hash_, language, path)] = decoded
            if now - used > REFRESH_USED_SECONDS:
                stale.append((now, hash_, language, path))
        if stale:
            self._write("UPDATE entries SET used = ? WHERE hash = ? AND language = ? AND path = ?",
                        stale)
        return found

    def store(self, items):
        """Store [(key, payload)] where payload is a JSON-ready dict; one transaction."""
        if self._db is None or not items:
            return
        now = time.time()
        rows = [(h, lang, path, json.dumps(payload, separators=(",", ":")), now)
                for (h, lang, path), payload in items]
        self._write("INSERT OR REPLACE INTO entries (hash, language, path, payload, used) "
                    "VALUES (?, ?, ?, ?, ?)", rows)

    def mark_used(self, keys):
        """Marks the rows of keys [(hash, language, path)] as used now, for a run that had
        their results from elsewhere (a stored index); rows marked within
        REFRESH_USED_SECONDS are left as they are."""
        if self._db is None or not keys:
            return
        now = time.time()
        self._write("UPDATE entries SET used = ? WHERE hash = ? AND language = ? AND path = ? "
                    "AND used < ?",
                    [(now, h, language, path, now - REFRESH_USED_SECONDS)
                     for h, language, path in keys])

    def prune(self):
        """Drop rows that no run has used for KEEP_UNUSED_SECONDS."""
        self._write("DELETE FROM entries WHERE used < ?", [(time.time() - KEEP_UNUSED_SECONDS,)])

    def _write(self, statement, rows):
        if self._db is None:
            return
        db = self._db
        try:
            db.execute("BEGIN IMMEDIATE")
            try:
                db.executemany(statement, rows)
                db.execute("COMMIT")
            except BaseException:
                _rollback(db)
                raise
        except sqlite3.Error as error:
            # Losing a write costs only a re-parse next time; the run's results are unaffected.
            self._give_up(f"cannot write cache {self.path}: {error}")

    def close(self):
        if self._db is not None:
            self._db.close()
            self._db = None
