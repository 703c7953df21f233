"""How vantrel-search ends: exit statuses, a closed output pipe, and real signals sent to the
command (and to its workers) at several moments of a run on a generated tree."""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

SOURCE_PACKAGES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
# Generous bounds for a loaded machine: they prove "did not hang", not speed.
STOP_SECONDS = 10
RUN_SECONDS = 300
QUERIES = ["request weight", "reduce items"]

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc")


def _env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [SOURCE_PACKAGES, env.get("PYTHONPATH")]))
    env.update(extra)
    return env


def _command(*args):
    return [sys.executable, "-m", "vantrel_search", *map(str, args)]


BODIES = {
    "py": ("import os\n\n", "def handler_{i}_{j}(request, value):\n"
                            "    total = value * {j}\n"
                            "    for item in request.items:\n"
                            "        total += item.weight\n"
                            "    return total\n\n"),
    "go": ("package pkg{p}\n\n", "func Handler{i}x{j}(n int) int {{\n\ttotal := n * {j}\n"
                                 "\tfor k := 0; k < n; k++ {{\n\t\ttotal += k\n\t}}\n"
                                 "\treturn total\n}}\n\n"),
    "js": ("", "export function handler{i}x{j}(request) {{\n"
               "  return request.items.reduce((a, b) => a + b.weight, {j});\n}}\n\n"),
    "rs": ("", "pub fn handler_{i}_{j}(n: u64) -> u64 {{\n    let mut total = n * {j};\n"
               "    for k in 0..n {{ total += k; }}\n    total\n}}\n\n"),
    "c": ("#include <stdio.h>\n\n", "int handler_{i}_{j}(int n) {{\n    int total = n * {j};\n"
                                    "    for (int k = 0; k < n; k++) total += k;\n"
                                    "    return total;\n}}\n\n"),
}
FILES_PER_LANGUAGE = 60
# The file a held worker stops at: late in the order, so the other worker is busy meanwhile.
HELD = "rs/pkg9/m49.rs"


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """About 300 files in five languages, no git: seconds of parsing on a loaded machine."""
    root = tmp_path_factory.mktemp("generated")
    for extension, (head, body) in BODIES.items():
        for i in range(FILES_PER_LANGUAGE):
            folder = root / extension / f"pkg{i % 10}"
            folder.mkdir(parents=True, exist_ok=True)
            text = head.format(p=i % 10) + "".join(body.format(i=i, j=j) for j in range(40))
            (folder / f"m{i}.{extension}").write_text(text)
    return root


@pytest.fixture(scope="module")
def clean_results(tree):
    completed = subprocess.run(_command(tree, *QUERIES, "--json", "--no-cache", "-j", 2),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env(),
                               timeout=RUN_SECONDS)
    assert completed.returncode == 0, completed.stderr
    return _hits(completed.stdout)


def _hits(stdout):
    document = json.loads(stdout)
    return [[(hit["path"], hit["line_start"], hit["symbol"]) for hit in result["hits"]]
            for result in document["results"]]


class Run:
    """The command started in a session of its own, its stderr read line by line."""

    def __init__(self, *args, **env):
        self.process = subprocess.Popen(_command(*args), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=_env(**env),
                                        start_new_session=True)
        self.lines = []
        self.stdout = []
        self._queue = queue.Queue()
        self._readers = [threading.Thread(target=self._read, daemon=True),
                         threading.Thread(target=self._read_stdout, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_stdout(self):
        self.stdout.append(self.process.stdout.read())

    def _read(self):
        for line in self.process.stderr:
            text = line.decode("utf-8", "replace")
            self.lines.append(text)
            self._queue.put(text)
        self._queue.put(None)

    def wait_for(self, fragment):
        deadline = time.monotonic() + RUN_SECONDS
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=1)
            except queue.Empty:
                continue
            assert line is not None, f"ended before {fragment!r}: {''.join(self.lines)}"
            if fragment in line:
                return line
        raise AssertionError(f"no {fragment!r} on stderr: {''.join(self.lines)}")

    def finish(self):
        """(status, stdout, stderr, seconds): waits for the command and for every pipe to
        close, which no surviving descendant may delay."""
        started = time.monotonic()
        self.process.wait(timeout=STOP_SECONDS)
        for reader in self._readers:
            reader.join(STOP_SECONDS)
            assert not reader.is_alive(), "a descendant still holds stdout or stderr"
        return (self.process.returncode, self.stdout[0], "".join(self.lines),
                time.monotonic() - started)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def _session_members(session):
    """Live processes (zombies aside) whose session is the given one."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) == session:
            members.append(int(name))
    return members


def _children(pid):
    return [member for member in _session_members(pid) if member != pid
            and _parent_of(member) == pid]


def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return int(handle.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def _assert_no_survivors(session):
    deadline = time.monotonic() + STOP_SECONDS
    while _session_members(session) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _session_members(session) == []


@pytest.fixture(scope="module")
def warm_cache(tree, tmp_path_factory):
    """A cache that a complete run filled, to be copied for each warm run."""
    cache = tmp_path_factory.mktemp("warm") / "cache"
    completed = subprocess.run(_command(tree, *QUERIES, "--json", "--cache-dir", cache, "-j", 2),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env(),
                               timeout=RUN_SECONDS)
    assert completed.returncode == 0, completed.stderr
    return cache


def _watched():
    """Whether the command's module has the native watch that ends a stop held up in native
    code (a build older than it stops only when the call returns)."""
    completed = subprocess.run([sys.executable, "-c", "import _vantrel_search as m; "
                                "print(hasattr(m, 'watch_stop_signal'))"],
                               stdout=subprocess.PIPE, env=_env(), text=True)
    return completed.stdout.strip() == "True"


# (run, moment, how the command is brought there, signal, workers). A first run starts with an
# empty cache, a warm run with a full one. Listing and querying are held at their start by a
# test hook; parsing is held by a worker waiting inside a file while the other parses; indexing
# is the real thing, signalled as it starts, or held inside a native call, where no signal
# handler runs until the call returns (as while indexing the text of a large repository).
HOLD = {"VANTREL_SEARCH_TEST_HOLD": HELD}
PAUSE = "VANTREL_SEARCH_TEST_PAUSE"
NATIVELY = "indexing natively"
MOMENTS = [
    ("first", "listing", {PAUSE: "listing"}, "phase listing", signal.SIGTERM, "processes"),
    ("first", "parsing", HOLD, "holds " + HELD, signal.SIGINT, "processes"),
    ("first", "parsing", HOLD, "holds " + HELD, signal.SIGTERM, "processes"),
    ("first", "parsing", HOLD, "holds " + HELD, signal.SIGINT, "threads"),
    ("first", "indexing", {}, "phase indexing", signal.SIGINT, "processes"),
    ("first", NATIVELY, {PAUSE: NATIVELY}, "phase indexing", signal.SIGTERM, "processes"),
    ("first", "querying", {PAUSE: "querying"}, "phase querying", signal.SIGTERM, "processes"),
    ("warm", "listing", {PAUSE: "listing"}, "phase listing", signal.SIGINT, "processes"),
    ("warm", "graph", {PAUSE: "graph"}, "phase graph", signal.SIGTERM, "processes"),
    ("warm", NATIVELY, {PAUSE: NATIVELY}, "phase indexing", signal.SIGINT, "processes"),
    ("warm", "querying", {PAUSE: "querying"}, "phase querying", signal.SIGINT, "threads"),
]


@pytest.mark.parametrize("run_kind, moment, hooks, cue, number, kind", MOMENTS,
                         ids=[f"{m[0]}-{m[1].replace(' ', '-')}-{m[4].name}-{m[5]}"
                              for m in MOMENTS])
def test_a_signal_to_the_command_alone_stops_everything(tree, clean_results, warm_cache,
                                                        tmp_path, run_kind, moment, hooks, cue,
                                                        number, kind):
    if moment == NATIVELY and not _watched():
        pytest.skip("this build of _vantrel_search predates the stop watch")
    cache = tmp_path / "cache"
    if run_kind == "warm":
        shutil.copytree(warm_cache, cache)
    run = Run(tree, *QUERIES, "--json", "--cache-dir", cache, "-j", 2,
              VANTREL_SEARCH_TRACE="1", VANTREL_SEARCH_TEST_WORKERS=kind, **hooks)
    try:
        run.wait_for(cue)
        if moment == "parsing":
            assert len(_children(run.process.pid)) == (2 if kind == "processes" else 0)
        if moment == NATIVELY:
            time.sleep(0.3)   # into the native call
        os.kill(run.process.pid, number)
        status, stdout, stderr, seconds = run.finish()
    finally:
        run.kill()
    assert status == 128 + number
    assert seconds < STOP_SECONDS
    word = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated"}[number]
    assert stderr.splitlines()[-1] == f"vantrel-search: {word}", stderr
    assert stderr.count(word) == 1 and "Traceback" not in stderr and stdout == b""
    _assert_no_survivors(run.process.pid)

    # The cache holds what was stored before the stop, and nothing half-written.
    following = subprocess.run(_command(tree, *QUERIES, "--json", "--cache-dir", cache),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env(),
                               timeout=RUN_SECONDS)
    assert following.returncode == 0 and following.stderr == b""
    assert _hits(following.stdout) == clean_results
    if run_kind == "warm":
        assert json.loads(following.stdout)["summary"]["parsed"] == 0


def test_workers_end_with_the_command_when_it_is_killed(tree, tmp_path):
    run = Run(tree, *QUERIES, "--no-cache", "-j", 2, VANTREL_SEARCH_TEST_WORKERS="processes",
              **HOLD)
    try:
        run.wait_for("holds " + HELD)
        assert len(_children(run.process.pid)) == 2
        os.kill(run.process.pid, signal.SIGKILL)
        status, _stdout, _stderr, seconds = run.finish()
    finally:
        run.kill()
    assert status == -signal.SIGKILL and seconds < STOP_SECONDS
    _assert_no_survivors(run.process.pid)


def test_a_worker_killed_in_the_middle_of_a_file_fails_the_run_naming_it(tree, tmp_path):
    run = Run(tree, *QUERIES, "--no-cache", "-j", 2, VANTREL_SEARCH_TEST_WORKERS="processes",
              **HOLD)
    try:
        held = int(run.wait_for("holds " + HELD).split()[1])
        assert held in _children(run.process.pid)
        os.kill(held, signal.SIGKILL)
        status, stdout, stderr, seconds = run.finish()
    finally:
        run.kill()
    assert status == 2 and seconds < STOP_SECONDS and stdout == b""
    assert stderr.splitlines()[-1] == (f"vantrel-search: error: a parsing process was killed "
                                       f"by SIGKILL while parsing {HELD}"), stderr
    assert "Traceback" not in stderr
    _assert_no_survivors(run.process.pid)


def test_a_closed_output_pipe_ends_quietly_with_the_status_of_the_answer(tree):
    # Whole symbols of many hits: far more than a pipe holds, so the writes meet the closed
    # pipe.
    command = _command(tree, *QUERIES, "--json", "-n", 200, "--context", 0, "--no-cache",
                       "-j", 2)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=_env())
    try:
        assert process.stdout.read(100)
        process.stdout.close()
        stderr = process.stderr.read()
        process.wait(timeout=RUN_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0
    assert stderr == b""


@pytest.fixture
def small_repo(tmp_path):
    root = tmp_path / "repo"
    root.mkdir()
    (root / "util.py").write_text("def parse_settings(path):\n    return open(path).read()\n")
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "vantrel_native.py").write_text("raise ImportError('no shared object')\n")
    return root


@pytest.mark.parametrize("arguments, pythonpath, status, stderr_start", [
    (["{repo}", "parse settings"], None, 0, ""),
    (["{repo}", "parse settings", "zebra"], None, 0, ""),
    (["{repo}", "zebra quagga"], None, 1, ""),
    (["{repo}", "parse settings", "-n", "0"], None, 1, ""),
    (["{tmp}/absent", "parse"], None, 2, "vantrel-search: error: path not found"),
    (["{repo}/util.py", "parse"], None, 2, "vantrel-search: error: not a directory"),
    (["{repo}", "parse", "--limit", "-1"], None, 2, "usage: vantrel-search"),
    (["{repo}", "parse", "--no-such-option"], None, 2, "usage: vantrel-search"),
    (["{repo}", "parse settings"], "{tmp}/broken", 3,
     "vantrel-search: error: cannot load the native module vantrel_native"),
])
def test_exit_statuses(small_repo, tmp_path, arguments, pythonpath, status, stderr_start):
    env = _env()
    if pythonpath:
        env["PYTHONPATH"] = pythonpath.format(tmp=tmp_path) + os.pathsep + env["PYTHONPATH"]
    completed = subprocess.run(
        _command(*[a.format(repo=small_repo, tmp=tmp_path) for a in arguments], "--no-cache"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
        timeout=RUN_SECONDS)
    assert completed.returncode == status, completed.stderr
    assert completed.stderr.startswith(stderr_start), completed.stderr
    assert "Traceback" not in completed.stderr


def test_help_documents_the_exit_statuses():
    completed = subprocess.run(_command("--help"), stdout=subprocess.PIPE, text=True,
                               env=_env(), timeout=RUN_SECONDS)
    text = " ".join(completed.stdout.split())
    for fragment in ("0 when any query found something", "1 when none did", "2 for usage",
                     "3 when the native module", "130", "143", "closed output pipe"):
        assert fragment in text
