"""The parse step's workers, in forked processes and in threads: the same payloads, a failure that
names its file, and an interrupted run that stops without waiting for work in progress."""
import os
import signal
import sys
import time

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python")))
from vantrel_search.sources import extraction, workers  # noqa: E402

MODES = ["processes", "threads", "here"]


def _tasks(count):
    tasks = []
    for i in range(count):
        text = f"import os\n\n\ndef function_{i}(value):\n    return value * {i}\n"
        tasks.append((("h%d" % i, "python", f"pkg/m{i}.py"), text, ("imports", "symbols")))
    return tasks


def _extractor(mode, seconds=None, done=None):
    jobs = 1 if mode == "here" else 2
    return extraction.Extractor(jobs, {} if seconds is None else seconds,
                                [].append if done is None else done.append,
                                threads=(mode == "threads"))


def _run(extractor, tasks):
    try:
        extractor.submit(tasks)
        return dict(extractor.finish())
    finally:
        extractor.close()


def _children():
    found = []
    me = os.getpid()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as handle:
                    fields = handle.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == me and fields[0] != "Z":
                found.append(int(name))
    return found


@pytest.mark.parametrize("mode", MODES)
def test_every_mode_gives_the_same_payloads(mode):
    tasks = _tasks(60)
    seconds, done = {}, []
    payloads = _run(_extractor(mode, seconds, done), tasks)
    expected = _run(_extractor("here"), tasks)
    assert payloads == expected and len(payloads) == 60
    assert sum(done) == 60 and seconds and all(value >= 0 for value in seconds.values())
    assert payloads[tasks[7][0]]["symbols"][0][0] == "function_7"
    assert _children() == []


def test_workers_that_collect_after_every_file_give_the_same_payloads(monkeypatch):
    # A worker collects its garbage (and gives freed memory back) as it goes; nothing it
    # still needs, a task's or the pipe's, may go with it.
    monkeypatch.setattr(workers, "COLLECT_CHARACTERS", 1)
    tasks = _tasks(40)
    payloads = _run(_extractor("processes"), tasks)
    assert payloads == _run(_extractor("here"), tasks) and len(payloads) == 40
    assert _children() == []


@pytest.mark.parametrize("mode", MODES)
def test_a_failing_file_is_named(mode, monkeypatch):
    real = extraction._extract_one

    def failing(native, text, language, path, kinds, seconds):
        if path == "pkg/m41.py":
            raise RuntimeError("parser gave up")
        return real(native, text, language, path, kinds, seconds)

    monkeypatch.setattr(extraction, "_extract_one", failing)
    with pytest.raises(workers.WorkerError) as caught:
        _run(_extractor(mode), _tasks(60))
    assert str(caught.value) == "cannot parse pkg/m41.py: RuntimeError: parser gave up"
    assert _children() == []


class Alarm(BaseException):
    pass


@pytest.mark.parametrize("mode", ["processes", "threads"])
def test_an_interrupt_does_not_wait_for_the_file_in_progress(mode, monkeypatch):
    # One worker stops for good inside a file; a signal then ends the run.
    monkeypatch.setenv(workers.HOLD_ENVIRONMENT, "pkg/m3.py")

    def alarm(_number, _frame):
        raise Alarm()

    previous = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    started = time.monotonic()
    try:
        with pytest.raises(Alarm):
            _run(_extractor(mode), _tasks(60))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Generous: the held file would keep a waiting close busy for an hour.
    assert time.monotonic() - started < 10
    assert _children() == []
