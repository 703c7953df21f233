"""The pools that run the parse step: forked worker processes or threads, and how they stop.

Both pools take batches of tasks (key, text, kinds) with put(), give back (key, payload,
seconds) per file through results(), and stop with close(abort). A run that ends normally
closes them gracefully; a run that ends early (an interrupt, an error) aborts them, which never
waits on work in progress: worker processes are killed, threads are abandoned (they are daemon
threads, told to take no further task).

Worker processes never outlive the command. Each asks the kernel for SIGKILL when the process
that forked it ends (prctl PR_SET_PDEATHSIG, Linux), and each blocks on a pipe from the
command between batches, where end-of-file means the command is gone (every system). A worker
ignores SIGINT: a Ctrl-C reaches the whole process group, and the command decides how its
workers stop. A worker holds nothing of the caller's but stderr (stdin and stdout lead to
/dev/null), so a caller reading the command's output sees it end when the command does.

A worker that dies (a crash in a parser, the OOM killer, a kill by hand) ends the run with a
WorkerError naming the file it was parsing: results come back one file at a time, in the order
of the batch, so the first file without a result is the one in progress.
"""
import collections
import gc
import os
import pickle
import queue
import select
import signal
import struct
import sys
import threading
import time

from .memory import give_back

_HEADER = struct.Struct(">Q")
_READ_SIZE = 1 << 20
# How long a graceful close waits for idle workers to exit before killing them.
_CLOSE_SECONDS = 5.0
# Characters of text a worker parses between two full collections (_collect_garbage).
COLLECT_CHARACTERS = 16 << 20
# Test hook: a worker that is about to parse this path says so on stderr and waits to be killed,
# so that a test can kill a worker in the middle of a file.
HOLD_ENVIRONMENT = "VANTREL_SEARCH_TEST_HOLD"
# Test hook: "threads" or "processes" overrides the kind of worker the command uses.
KIND_ENVIRONMENT = "VANTREL_SEARCH_TEST_WORKERS"


class WorkerError(Exception):
    """The parse step failed: a worker died, or parsing a file raised. One line, naming the
    file."""


# -- worker processes ----------------------------------------------------------------------------

def _load_prctl():
    """libc's prctl through ctypes, loaded before forking so the workers need not import
    ctypes; None where there is none (not Linux)."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes
        return ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        return None


PR_SET_PDEATHSIG = 1


class _Worker:
    __slots__ = ("pid", "tasks", "results", "buffer", "outstanding")

    def __init__(self, pid, tasks, results):
        self.pid = pid
        self.tasks = tasks            # our end of the pipe the worker reads batches from
        self.results = results        # our end of the pipe the worker writes results to
        self.buffer = bytearray()
        self.outstanding = collections.deque()   # paths sent and not yet answered, in order


class ProcessPool:
    """jobs forked worker processes; work(native, task, seconds) -> payload runs in them."""

    def __init__(self, jobs, work):
        self._work = work
        self._queue = collections.deque()
        self._ready = collections.deque()
        self._workers = []
        self._prctl = _load_prctl()
        hold = os.environ.get(HOLD_ENVIRONMENT)
        for _ in range(jobs):
            self._workers.append(self._fork(hold))

    def _fork(self, hold):
        task_read, task_write = os.pipe()
        result_read, result_write = os.pipe()
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                keep = {task_read, result_write}
                _detach_from_caller(keep)
                self._die_with(parent)
                _serve(task_read, result_write, self._work, hold)
                status = 0
            except BaseException:  # noqa: BLE001 - a worker never returns into the command
                pass
            finally:
                os._exit(status)
        os.close(task_read)
        os.close(result_write)
        return _Worker(pid, task_write, result_read)

    def _die_with(self, parent):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        # The death signal is tied to the thread that forked; the pools are made and closed
        # by one thread.
        if self._prctl is not None:
            self._prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:   # the command ended before the death signal was set
            os._exit(1)

    def put(self, batch):
        self._queue.append(batch)
        self._dispatch()
        self._collect(0.0)

    def _dispatch(self):
        for worker in self._workers:
            if not self._queue:
                return
            if not worker.outstanding:
                batch = self._queue.popleft()
                worker.outstanding.extend(task[0][2] for task in batch)
                try:
                    _write_all(worker.tasks, _frame(batch))
                except OSError:
                    self._died(worker)

    def results(self):
        """Yield (key, payload, seconds) until every batch put is answered."""
        while True:
            while self._ready:
                yield self._ready.popleft()
            if not self._queue and not any(worker.outstanding for worker in self._workers):
                return
            self._collect(None)

    def _collect(self, timeout):
        busy = {worker.results: worker for worker in self._workers if worker.outstanding}
        if not busy:
            return
        readable, _, _ = select.select(list(busy), [], [], timeout)
        for descriptor in readable:
            worker = busy[descriptor]
            data = os.read(descriptor, _READ_SIZE)
            if not data:
                self._died(worker)
            worker.buffer += data
            for message in _messages(worker.buffer):
                self._take(worker, message)
        self._dispatch()

    def _take(self, worker, message):
        path = worker.outstanding.popleft()
        if message[0] == "failed":
            raise WorkerError(f"cannot parse {path}: {message[1]}")
        _kind, key, payload, seconds = message
        self._ready.append((key, payload, seconds))

    def _died(self, worker):
        _pid, status = os.waitpid(worker.pid, 0)
        worker.pid = None
        how = _describe_exit(status)
        if worker.outstanding:
            raise WorkerError(f"a parsing process {how} while parsing {worker.outstanding[0]}")
        raise WorkerError(f"a parsing process {how} between files")

    def close(self, abort):
        """Stop the workers: at once when abort, else after they finish (they are idle when
        every result has been taken)."""
        if abort:
            for worker in self._workers:
                _kill(worker.pid)
        for worker in self._workers:
            for descriptor in (worker.tasks, worker.results):
                try:
                    os.close(descriptor)
                except OSError:
                    pass
        deadline = time.monotonic() + (0 if abort else _CLOSE_SECONDS)
        for worker in self._workers:
            if worker.pid is not None:
                _reap(worker.pid, deadline)
                worker.pid = None
        self._workers = []


def _detach_from_caller(keep):
    """In a new worker: stdin and stdout to /dev/null, and every descriptor but stderr and
    keep closed (the other workers' pipes, the cache database, the caller's pipes)."""
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(null, 1)
    try:
        descriptors = [int(name) for name in os.listdir("/proc/self/fd")]
    except OSError:
        descriptors = range(3, 1024)
    for descriptor in descriptors:
        if descriptor > 2 and descriptor not in keep:
            try:
                os.close(descriptor)
            except OSError:
                pass


def _serve(task_read, result_write, work, hold):
    import vantrel_native as native
    parsed = 0
    with os.fdopen(task_read, "rb") as tasks:
        while True:
            batch = _receive(tasks)
            if batch is None:       # the command closed the pipe, or is gone
                return
            for task in batch:
                _hold_if_asked(task[0][2], hold)
                seconds = {}
                try:
                    message = ("done", task[0], work(native, task, seconds), seconds)
                except BaseException as error:  # noqa: BLE001 - NativeFailure is one
                    message = ("failed", f"{type(error).__name__}: {error}")
                _write_all(result_write, _frame(message))
                del message
                parsed += len(task[1])
                if parsed >= COLLECT_CHARACTERS:
                    parsed = 0
                    _collect_garbage()


def _collect_garbage():
    """A full collection in a worker, which keeps nothing from one file to the next: PyPy
    starts its first major collection only once the heap has grown to eight times its young
    generation, which on a machine with a large cache is gigabytes, so each worker would grow
    to that over a large tree. Collected every COLLECT_CHARACTERS of text, the heap stays near
    what one file needs, and each collection costs little."""
    gc.collect()
    give_back()


def _hold_if_asked(path, hold):
    if hold is not None and path == hold:
        os.write(2, f"worker {os.getpid()} holds {path}\n".encode())
        time.sleep(3600)


def _frame(value):
    data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    return _HEADER.pack(len(data)) + data


def _messages(buffer):
    """Take the complete messages off the front of buffer."""
    while len(buffer) >= _HEADER.size:
        (size,) = _HEADER.unpack_from(buffer)
        end = _HEADER.size + size
        if len(buffer) < end:
            return
        data = bytes(buffer[_HEADER.size:end])
        del buffer[:end]
        yield pickle.loads(data)


def _receive(stream):
    header = stream.read(_HEADER.size)
    if len(header) < _HEADER.size:
        return None
    (size,) = _HEADER.unpack(header)
    data = stream.read(size)
    if len(data) < size:
        return None
    return pickle.loads(data)


def _write_all(descriptor, data):
    view = memoryview(data)
    while view:
        written = os.write(descriptor, view)
        view = view[written:]


def _describe_exit(status):
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = f"signal {number}"
        return f"was killed by {name}"
    return f"exited with status {os.WEXITSTATUS(status)}"


def _kill(pid):
    if pid is not None:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _reap(pid, deadline):
    """Wait for pid until deadline, then kill it and wait for the kill (which is prompt)."""
    while True:
        try:
            done, _status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return
        if done:
            return
        if time.monotonic() >= deadline:
            _kill(pid)
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
            return
        time.sleep(0.01)


# -- threads -------------------------------------------------------------------------------------

class ThreadPool:
    """jobs daemon threads, for a module whose extraction releases the interpreter lock; the
    same interface as ProcessPool."""

    def __init__(self, jobs, work):
        import vantrel_native as native
        self._native = native
        self._work = work
        self._tasks = queue.Queue()
        self._done = queue.Queue()
        self._pending = 0
        self._stop = threading.Event()
        self._hold = os.environ.get(HOLD_ENVIRONMENT)
        self._threads = [threading.Thread(target=self._serve, daemon=True,
                                          name=f"vantrel-search parser {i}")
                         for i in range(jobs)]
        for thread in self._threads:
            thread.start()

    def _serve(self):
        while not self._stop.is_set():
            task = self._tasks.get()
            if task is None or self._stop.is_set():
                return
            _hold_if_asked(task[0][2], self._hold)
            seconds = {}
            try:
                self._done.put(("done", task[0], self._work(self._native, task, seconds),
                                seconds))
            except BaseException as error:  # noqa: BLE001 - NativeFailure is one
                self._done.put(("failed", task[0][2], f"{type(error).__name__}: {error}"))

    def put(self, batch):
        for task in batch:
            self._tasks.put(task)
        self._pending += len(batch)

    def results(self):
        while self._pending:
            try:
                # A timeout, so that a signal's handler runs within a tenth of a second on
                # every interpreter.
                message = self._done.get(timeout=0.1)
            except queue.Empty:
                continue
            self._pending -= 1
            if message[0] == "failed":
                raise WorkerError(f"cannot parse {message[1]}: {message[2]}")
            yield message[1:]

    def close(self, abort):
        self._stop.set()
        for _thread in self._threads:
            self._tasks.put(None)
        if not abort:
            for thread in self._threads:
                thread.join()
        self._threads = []
