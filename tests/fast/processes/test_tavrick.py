"""The process runner: children behind a real pseudo-terminal, background handles, notebook runs."""
import ctypes
import io
import json
import os
import pty
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import pytest
from clock_support import ManualTime
from console_support import OUTSIDE_TEXT, STRICT_OUTPUTS, WRITTEN_TEXT, assert_lines_held, run_under

from quelvar_sdk.fast.processes import tavrick
from quelvar_sdk.fast.processes.tavrick import QuelvarProcess, run_script, run_with_live_output

PYTHON = sys.executable


def python_child(code):
    """A child interpreter running `code`; it ends itself after a minute so no test can hang on it."""
    return [PYTHON, "-c", "import signal; signal.alarm(60)\n" + code]


def open_descriptors():
    return set(os.listdir("/proc/self/fd"))


def wait_until(predicate, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


class Sink(io.TextIOWrapper):
    """Standard output for one test: what the relay writes lands in `data`."""

    def __init__(self):
        super().__init__(io.BytesIO(), encoding="utf-8")

    @property
    def data(self):
        self.flush()
        return self.buffer.getvalue()


def standard_output(monkeypatch, stream):
    """Points the module's standard output at `stream` (the module reads `sys`
    when it writes, and the test runner's own capture leaves this one alone)."""
    monkeypatch.setattr(tavrick, "sys", types.SimpleNamespace(stdout=stream))
    return stream


@pytest.fixture
def sink(monkeypatch):
    return standard_output(monkeypatch, Sink())


@pytest.fixture
def go_file(tmp_path):
    """A file whose appearance lets a waiting child go on."""
    return tmp_path / "go"


def waits_for(go_file, then):
    return ["sh", "-c", f'while [ ! -e "$1" ]; do sleep 0.02; done; {then}', "child", str(go_file)]


# ---------------------------------------------------------------------------
# run_with_live_output: foreground

@pytest.mark.parametrize(
    "command, status",
    [
        (["sh", "-c", "exit 0"], 0),
        (["sh", "-c", "exit 3"], 3),
        ("sh -c 'kill -TERM $$'", -15),
        (python_child("import os; os.kill(os.getpid(), signal.SIGKILL)"), -9),
    ],
)
def test_foreground_returns_the_exit_status(sink, command, status):
    assert run_with_live_output(command) == status


def test_output_is_relayed_through_a_terminal(sink):
    # Both streams reach the caller's standard output, merged, with the
    # terminal's line endings.
    command = ["sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2; printf 'tail'"]
    assert run_with_live_output(command) == 0
    assert sink.data == b"out\r\nerr\r\ntail"


def test_child_has_a_terminal_for_output_and_the_callers_standard_input(sink):
    read_end, write_end = os.pipe()
    try:
        saved = os.dup(0)
    except OSError:
        saved = None  # the runner was started without standard input
    try:
        os.dup2(read_end, 0)
        os.write(write_end, b"from the caller\n")
        os.close(write_end)
        script = '[ -t 1 ] && [ -t 2 ] && ! [ -t 0 ] && read line && printf "got %s" "$line"'
        assert run_with_live_output(["sh", "-c", script]) == 0
    finally:
        if saved is None:
            os.close(0)
        else:
            os.dup2(saved, 0)
            os.close(saved)
        os.close(read_end)
    assert sink.data == b"got from the caller"


def test_a_partial_line_is_shown_at_once(sink, go_file):
    result = {}
    worker = threading.Thread(target=lambda: result.update(status=run_with_live_output(
        ["sh", "-c", 'printf partial; while [ ! -e "$1" ]; do sleep 0.02; done; printf " rest"', "c", str(go_file)])))
    worker.start()
    try:
        assert wait_until(lambda: sink.data == b"partial")
    finally:
        go_file.touch()
        worker.join(30)
    assert result == {"status": 0} and sink.data == b"partial rest"


@pytest.mark.parametrize("command", [["printf", "%s", "a\udcffb"], "printf %s 'a\udcffb'"], ids=["list", "text"])
def test_an_argument_of_undecodable_bytes_reaches_the_child_as_those_bytes(sink, command):
    # A file name of non-UTF-8 bytes, as the interpreter decodes it (a lone surrogate).
    assert run_with_live_output(command) == 0
    assert sink.data == b"a\xffb"


@pytest.mark.parametrize(
    "command, arguments",
    [
        ("printf %s| a|b 'c d' \"e f\" #x $HOME", ["%s|", "a|b", "c d", "e f", "#x", "$HOME"]),
        (["printf", "%s|", "one item with blanks", "$HOME"], ["%s|", "one item with blanks", "$HOME"]),
    ],
)
def test_text_commands_are_split_and_never_run_by_a_shell(sink, command, arguments):
    assert run_with_live_output(command) == 0
    assert sink.data.decode() == "".join(f"{item}|" for item in arguments[1:])


def test_environment_is_exactly_the_given_mapping(sink, monkeypatch):
    monkeypatch.setenv("QV_CALLER_ONLY", "1")
    assert run_with_live_output(["/usr/bin/env"], env={}) == 0
    assert sink.data == b""
    assert run_with_live_output(["/usr/bin/env"], env={"ONLY": "this"}) == 0
    assert sink.data == b"ONLY=this\r\n"
    assert run_with_live_output(["/usr/bin/env"]) == 0
    assert b"QV_CALLER_ONLY=1\r\n" in sink.data


def test_foreground_waits_for_whoever_still_holds_the_output(sink):
    command = ["sh", "-c", "(sleep 0.5; printf late) & printf early"]
    assert run_with_live_output(command) == 0
    assert sink.data == b"earlylate"


def test_no_descriptor_is_left_behind(sink):
    before = open_descriptors()
    assert run_with_live_output(["sh", "-c", "printf x"]) == 0
    handle = run_with_live_output(["sh", "-c", "exit 2"], daemon=True)
    handle.thread.join(30)
    assert open_descriptors() == before
    os.unlink(handle.return_code_path)


# ---------------------------------------------------------------------------
# run_with_live_output: the relay when standard output misbehaves

class TextOnly:
    """A stream without `buffer` whose `write` takes text only."""

    def __init__(self):
        self.flushes = 0

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError("write() argument must be str, not bytes")

    def flush(self):
        self.flushes += 1


class BrokenPipe:
    """A stream whose reader has gone."""

    buffer = property(lambda self: self)

    def write(self, data):
        raise BrokenPipeError(32, "Broken pipe")

    def flush(self):
        pass


class FailingFlush:
    def write(self, data):
        return len(data)

    def flush(self):
        raise ValueError("I/O operation on closed file.")


def closed_stream():
    stream = io.TextIOWrapper(io.BytesIO())
    stream.close()
    return stream


@pytest.mark.parametrize("stream", [TextOnly, BrokenPipe, FailingFlush, closed_stream, lambda: None],
                         ids=["text-only", "broken-pipe", "failing-flush", "closed", "none"])
def test_a_flooding_child_finishes_while_standard_output_refuses_bytes(monkeypatch, stream):
    standard_output(monkeypatch, stream())
    flood = python_child("import os, sys\nfor _ in range(256): os.write(1, b'x' * 32768)\nsys.exit(5)")
    assert run_with_live_output(flood) == 5


def test_a_stream_without_buffer_gets_every_chunk_as_bytes(monkeypatch):
    class Recorder:
        def __init__(self):
            self.chunks, self.flushes = [], 0

        def write(self, data):
            self.chunks.append(data)

        def flush(self):
            self.flushes += 1

    recorder = Recorder()
    # The interpreter's own `sys.stdout`, replaced inside the test itself.
    monkeypatch.setattr(sys, "stdout", recorder)
    flood = python_child("import os\nfor _ in range(64): os.write(1, b'y' * 10000)")
    assert run_with_live_output(flood) == 0
    assert {type(chunk) for chunk in recorder.chunks} == {bytes}
    assert b"".join(recorder.chunks) == b"y" * 640000
    assert recorder.flushes == len(recorder.chunks)


def test_replaced_read_is_used_and_its_failure_ends_the_relay(sink, monkeypatch):
    reads = []
    original = os.read

    def failing_after_first(fd, size):
        reads.append(size)
        if len(reads) > 1:
            raise OSError(5, "Input/output error")
        return original(fd, size)

    monkeypatch.setattr(os, "read", failing_after_first)
    # The child goes on writing far more than a terminal holds: it must not
    # block once the relay has stopped reading.
    flood = python_child("import os\nos.write(1, b'first')\nimport time; time.sleep(0.3)\n"
                         "for _ in range(1000): os.write(1, b'z' * 65536)")
    status = run_with_live_output(flood)
    assert status != 0 and status != -signal.SIGALRM
    assert reads[0] == 1048576 and len(reads) == 2
    assert sink.data.startswith(b"first")


# ---------------------------------------------------------------------------
# run_with_live_output: background

@pytest.mark.parametrize("daemon", [True, 1, "yes"])
@pytest.mark.parametrize("then, text", [("exit 3", "3"), ("kill -TERM $$", "-15"), ("exit 0", "0")])
def test_background_writes_the_status_into_the_return_code_file(sink, go_file, daemon, then, text):
    handle = run_with_live_output(waits_for(go_file, then), daemon=daemon)
    try:
        assert type(handle) is QuelvarProcess
        assert handle.pid == handle.process.pid and handle.ipython_mode is False and handle.log_file is None
        assert handle.thread.daemon is daemon and handle.thread.name.startswith("Thread-")
        assert handle.thread in threading.enumerate()
        assert handle.thread._target.__qualname__ == "run_with_live_output.<locals>.output_reader"
        with open(handle.return_code_path) as file:
            assert file.read() == ""
        assert handle.is_running()
    finally:
        go_file.touch()
        handle.thread.join(30)
    with open(handle.return_code_path) as file:
        assert file.read() == text
    assert handle.get_return_code() == int(text)
    # A handle that holds only the path reads the same status from the file.
    assert QuelvarProcess(return_code_path=handle.return_code_path).get_return_code() == int(text)
    os.unlink(handle.return_code_path)


def test_foreground_makes_no_return_code_file(sink, monkeypatch):
    def refuse(**keywords):
        raise AssertionError("a foreground run made a return-code file")

    monkeypatch.setattr(tempfile, "NamedTemporaryFile", refuse)
    assert run_with_live_output(["true"], daemon=0) == 0


@pytest.mark.parametrize(
    "command, daemon, error",
    [
        ("printf 'unbalanced", False, ValueError),
        ("printf 'unbalanced", True, ValueError),
        (["/nonexistent/program"], False, FileNotFoundError),
        (["/nonexistent/program"], True, FileNotFoundError),
    ],
)
def test_a_failed_start_releases_what_it_made(monkeypatch, command, daemon, error):
    made = []
    original = tempfile.NamedTemporaryFile

    def recording(**keywords):
        file = original(**keywords)
        made.append(file.name)
        return file

    monkeypatch.setattr(tempfile, "NamedTemporaryFile", recording)
    before = open_descriptors()
    with pytest.raises(error):
        run_with_live_output(command, daemon=daemon)
    assert open_descriptors() == before
    assert len(made) == (1 if daemon else 0)
    assert not any(os.path.exists(path) for path in made)


def test_replacing_standard_output_redirects_the_rest(monkeypatch, go_file):
    first, second = Sink(), Sink()
    standard_output(monkeypatch, first)
    command = ["sh", "-c", 'printf one; while [ ! -e "$1" ]; do sleep 0.02; done; printf two', "c", str(go_file)]
    handle = run_with_live_output(command, daemon=True)
    try:
        assert wait_until(lambda: first.data == b"one")
        tavrick.sys.stdout = second
    finally:
        go_file.touch()
        handle.thread.join(30)
    assert (first.data, second.data) == (b"one", b"two")
    os.unlink(handle.return_code_path)


# ---------------------------------------------------------------------------
# QuelvarProcess in process mode

class RecordingProcess:
    """A child's process object that records the timeouts the handle waits with; the child's own object waits."""

    def __init__(self, process):
        self.process = process
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        return self.process.wait(timeout)

    def __getattr__(self, name):
        return getattr(self.process, name)


def test_process_handle_waits_terminates_and_reports(sink, go_file):
    # The child runs until the test lets it go: a wait with a timeout must end without its status.
    handle = run_with_live_output(waits_for(go_file, "exit 0"), daemon=True)
    handle.process = process = RecordingProcess(handle.process)
    assert handle.wait(timeout=1.0) is None and process.waits == [1.0]
    assert handle._is_running is True and handle.get_return_code() is None
    assert str(handle) == repr(handle) == f"QuelvarProcess(pid={handle.pid}, status=running)"
    assert handle.terminate() is True
    assert handle._is_running is False and handle.is_running() is False
    assert handle.wait() == -15 and handle.get_return_code() == -15
    assert str(handle) == f"QuelvarProcess(pid={handle.pid}, status=completed (return code: -15))"
    handle.thread.join(30)
    os.unlink(handle.return_code_path)


def test_process_terminate_kills_a_child_that_ignores_the_request(sink):
    ready = "import signal, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n" \
            "print('ready', flush=True)\ntime.sleep(60)"
    handle = run_with_live_output(python_child(ready), daemon=True)
    assert wait_until(lambda: b"ready" in sink.data)
    assert handle.terminate(0) is True
    assert handle.process.returncode == -9 and handle.wait() == -9
    handle.thread.join(30)
    os.unlink(handle.return_code_path)


def test_process_wait_returns_the_status_and_clears_running(sink):
    handle = run_with_live_output(["sh", "-c", "exit 7"], daemon=True)
    assert handle.wait() == 7 and handle._is_running is False
    assert handle.wait(0.0) == 7
    handle.thread.join(30)
    os.unlink(handle.return_code_path)


class FinishedProcess:
    """A finished child as the handle sees it: polled, waited for and read."""

    returncode = 12

    def poll(self):
        return 12


@pytest.mark.parametrize(
    "contents, expected",
    [(b"-15\n", -15), (b" 4 ", 4), (b"", None), (b"abc", None), (b"\xff\xfe", None), (None, None)],
)
def test_return_code_file_reading(tmp_path, contents, expected):
    path = tmp_path / "status"
    if contents is not None:
        path.write_bytes(contents)
    assert QuelvarProcess(return_code_path=str(path)).get_return_code() == expected
    # While a process object is held, the file is never read.
    assert QuelvarProcess(process=FinishedProcess(), return_code_path=str(path)).get_return_code() == 12


def test_a_descriptor_number_is_no_return_code_path():
    read_end, write_end = os.pipe()
    os.write(write_end, b"3")
    os.close(write_end)
    try:
        for value in (read_end, True):
            assert QuelvarProcess(return_code_path=value).get_return_code() is None
        # Nothing was read from the descriptor, and it is still open.
        assert os.read(read_end, 2) == b"3"
    finally:
        os.close(read_end)


def test_return_code_file_errors_other_than_bad_text_propagate(tmp_path):
    with pytest.raises(IsADirectoryError):
        QuelvarProcess(return_code_path=str(tmp_path)).get_return_code()


# ---------------------------------------------------------------------------
# QuelvarProcess in notebook mode: jobs known only by their identifier

@pytest.fixture
def kill_log(monkeypatch):
    """Records every signal the handle sends; each one is only recorded, never sent."""
    sent = []

    def record(pid, number):
        sent.append((pid, number))

    monkeypatch.setattr(os, "kill", record)
    return sent


@pytest.mark.parametrize(
    "handle",
    [QuelvarProcess(), QuelvarProcess(ipython_mode=True), QuelvarProcess(pid=0, ipython_mode=True),
     QuelvarProcess(pid=-1, ipython_mode=True), QuelvarProcess(pid=1, ipython_mode=True),
     QuelvarProcess(pid=True, ipython_mode=True)],
    ids=["empty", "notebook-without-pid", "pid-0", "pid-minus-1", "pid-1", "pid-true"],
)
def test_a_handle_without_a_usable_pid_never_signals(kill_log, handle):
    assert handle.is_running() is False and handle._is_running is True
    assert handle.get_return_code() is None
    assert handle.terminate() is True and handle.terminate(0) is True
    assert handle.wait() is None and handle.wait(1.0) is None
    assert str(handle) == repr(handle) == f"QuelvarProcess(pid={handle.pid}, status=completed (return code: None))"
    assert kill_log == []


def test_a_pid_reassigned_to_zero_is_never_signalled(kill_log):
    handle = QuelvarProcess(pid=123456789, ipython_mode=True)
    assert handle.is_running() is True
    handle.pid = 0
    assert handle.is_running() is False and handle.terminate() is True
    assert kill_log == [(123456789, 0)]


@pytest.fixture
def job():
    """Starts a child whose end is reaped at once by a thread of its own, so a
    handle that knows only its identifier sees it vanish as a notebook job would."""
    started = []

    def start(code, ready=True):
        process = subprocess.Popen(python_child(code), stdout=subprocess.PIPE)
        started.append(process)
        if ready:
            assert process.stdout.readline() == b"ready\n"
        threading.Thread(target=process.wait, daemon=True).start()
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()


IGNORES_TERMINATION = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n" \
                      "print('ready', flush=True)\ntime.sleep(60)"


@pytest.fixture
def clock(monkeypatch):
    """The module's `time`: the handle's seconds of waiting pass at once and are recorded."""
    manual = ManualTime()
    monkeypatch.setattr(tavrick, "time", manual)
    return manual


def test_notebook_terminate_waits_then_forces(job, clock):
    process = job(IGNORES_TERMINATION)
    handle = QuelvarProcess(pid=process.pid, ipython_mode=True)
    assert handle.terminate(2) is True
    # A second before each of the two probes, which find the job still there; then the kill.
    assert clock.sleeps == [1, 1]
    assert handle._is_running is False
    assert wait_until(lambda: process.returncode == -9)


def test_notebook_terminate_stops_at_the_first_failed_probe(job, clock):
    process = job("import time\nprint('ready', flush=True)\ntime.sleep(60)")
    handle = QuelvarProcess(pid=process.pid, ipython_mode=True, log_file="job.log")
    assert handle.is_running() is True and str(handle) == f"QuelvarProcess(pid={process.pid}, status=running)"
    # The job takes the termination request: within the handle's first second it has ended and been reaped.
    clock.on_sleep = lambda: wait_until(lambda: process.returncode is not None)
    assert handle.terminate(5) is True
    assert clock.sleeps == [1]
    assert process.returncode == -15
    assert handle.get_return_code() is None and handle.wait() is None
    assert str(handle) == f"QuelvarProcess(pid={process.pid}, status=completed (return code: None))"


def test_notebook_terminate_zero_sends_both_signals_without_probing(kill_log):
    handle = QuelvarProcess(pid=123456789, ipython_mode=True)
    assert handle.terminate(0) is True
    assert kill_log == [(123456789, 0), (123456789, signal.SIGTERM), (123456789, signal.SIGKILL)]
    assert handle.is_running() is False and len(kill_log) == 3


def test_notebook_terminate_fails_when_the_kill_cannot_be_sent(monkeypatch):
    sent = []

    def kill(pid, number):
        sent.append(number)
        if number == signal.SIGKILL:
            raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(os, "kill", kill)
    handle = QuelvarProcess(pid=123456789, ipython_mode=True)
    assert handle.terminate(0) is False
    assert handle._is_running is True and handle.is_running() is True
    assert sent == [0, signal.SIGTERM, signal.SIGKILL, 0]


def test_notebook_wait_polls_until_the_job_ends(job, clock, go_file):
    process = job(f"import os, time\nprint('ready', flush=True)\nwhile not os.path.exists({str(go_file)!r}): "
                  "time.sleep(0.02)")
    handle = QuelvarProcess(pid=process.pid, ipython_mode=True)
    assert handle.wait(0.0) is None and handle._is_running is True and clock.sleeps == []
    # The job runs until the test lets it go: half a second of polling passes the deadline.
    assert handle.wait(0.3) is None and handle._is_running is True and clock.sleeps == [0.5]

    def let_the_job_end():
        go_file.touch()
        wait_until(lambda: process.returncode is not None)

    clock.on_sleep = let_the_job_end
    assert handle.wait() is None and handle._is_running is False and clock.sleeps == [0.5, 0.5]
    assert process.returncode == 0


def test_wait_and_terminate_check_their_argument_types():
    handle = QuelvarProcess()
    messages = [
        (lambda: handle.wait(10), "Argument 'timeout' has incorrect type (expected float, got int)"),
        (lambda: handle.terminate(None), "Argument 'timeout' has incorrect type (expected int, got NoneType)"),
        (lambda: handle.terminate(1.5), "Argument 'timeout' has incorrect type (expected int, got float)"),
        (lambda: handle.terminate(True), "Argument 'timeout' has incorrect type (expected int, got bool)"),
    ]
    for call, message in messages:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
    assert handle.wait(10.0) is None


def test_methods_call_each_other_through_the_instance():
    class AlwaysRunning(QuelvarProcess):
        def is_running(self):
            return True

    handle = AlwaysRunning(process=FinishedProcess())
    assert handle.get_return_code() is None
    assert str(handle) == repr(handle) == "QuelvarProcess(pid=None, status=running)"


# ---------------------------------------------------------------------------
# run_script outside notebooks

CHILD = """\
import json, os, signal, sys
print("ARGV " + json.dumps(sys.argv[1:]))
print("CWD " + os.getcwd())
print("PROBE " + json.dumps(os.environ.get("QV_PROBE")))
for item in sys.argv[1:]:
    if item.startswith("exit="):
        sys.exit(int(item[5:]))
    if item.startswith("signal="):
        os.kill(os.getpid(), int(item[7:]))
"""


@pytest.fixture
def child_script(tmp_path):
    path = tmp_path / "child.py"
    path.write_text(CHILD)
    return str(path)


def report_of(text):
    lines = dict(line.split(" ", 1) for line in text.replace("\r\n", "\n").splitlines() if " " in line)
    return json.loads(lines["ARGV"]), lines["CWD"], json.loads(lines["PROBE"])


@pytest.fixture
def recorded_runs(monkeypatch):
    calls = []

    def record(*positional, **keywords):
        calls.append((positional, keywords))
        return "result"

    monkeypatch.setattr(tavrick, "run_with_live_output", record)
    return calls


@pytest.mark.parametrize(
    "args, script_args, tail",
    [
        (None, None, []),
        ({}, [], ["--args", "{}"]),
        ({"b": 1, "a": [True, None]}, None, ["--args", '{"b": 1, "a": [true, null]}']),
        ({"text": "é"}, ["--output", "a b"], ["--args", '{"text": "\\u00e9"}', "--output", "a b"]),
    ],
)
def test_command_list(recorded_runs, child_script, args, script_args, tail):
    daemon = object()
    assert run_script(child_script, args, script_args, "interp", {"QV_PROBE": "x"}, daemon) == "result"
    [(positional, keywords)] = recorded_runs
    assert positional == (["interp", child_script, *tail],)
    assert keywords["daemon"] is daemon and keywords["env"] == {**os.environ, "QV_PROBE": "x"}
    assert "QV_PROBE" not in os.environ


def test_a_real_child_gets_arguments_environment_and_directory(sink, child_script, tmp_path, monkeypatch):
    workdir = tmp_path / "work"
    workdir.mkdir()
    monkeypatch.chdir(tmp_path)
    arguments = ["a b", "$HOME", "it's", "exit=4"]
    status = run_script("child.py", {"k": "v"}, arguments, PYTHON, {"QV_PROBE": "seen"}, False, str(workdir))
    # The script path stays relative: the child finds it from its own directory,
    # which here holds a different script of the same name.
    assert status == 2
    assert os.getcwd() == str(tmp_path)
    (workdir / "child.py").write_text(CHILD)
    assert run_script("child.py", {"k": "v"}, arguments, PYTHON, {"QV_PROBE": "seen"}, False, str(workdir)) == 4
    argv, cwd, probe = report_of(sink.data.decode())
    assert argv == ["--args", '{"k": "v"}', *arguments] and cwd == str(workdir) and probe == "seen"
    assert os.getcwd() == str(tmp_path) and "QV_PROBE" not in os.environ


def test_working_directory_is_restored_when_the_run_fails(child_script, tmp_path, monkeypatch):
    def fail(*positional, **keywords):
        assert os.getcwd() == str(tmp_path)
        raise RuntimeError("run failed")

    monkeypatch.setattr(tavrick, "run_with_live_output", fail)
    before = os.getcwd()
    with pytest.raises(RuntimeError, match="run failed"):
        run_script(child_script, working_dir=str(tmp_path))
    assert os.getcwd() == before
    with pytest.raises(FileNotFoundError):
        run_script(child_script, working_dir=str(tmp_path / "missing"))
    assert os.getcwd() == before


def test_a_failure_to_change_back_carries_the_runs_error(child_script, tmp_path, monkeypatch):
    def fail(*positional, **keywords):
        raise RuntimeError("run failed")

    changes = []
    real_chdir = os.chdir

    def chdir(path):
        changes.append(path)
        if len(changes) > 1:
            raise PermissionError(13, "Permission denied", path)
        real_chdir(path)

    before = os.getcwd()
    monkeypatch.setattr(tavrick, "run_with_live_output", fail)
    monkeypatch.setattr(os, "chdir", chdir)
    try:
        with pytest.raises(PermissionError) as caught:
            run_script(child_script, working_dir=str(tmp_path))
    finally:
        real_chdir(before)
    assert changes == [str(tmp_path), before]
    assert type(caught.value.__context__) is RuntimeError and caught.value.__cause__ is None


def test_background_run_outside_notebooks(sink, child_script):
    handle = run_script(child_script, script_args=["exit=6"], python_executable=PYTHON, daemon=True)
    assert type(handle) is QuelvarProcess and handle.wait() == 6
    handle.thread.join(30)
    with open(handle.return_code_path) as file:
        assert file.read() == "6"
    os.unlink(handle.return_code_path)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda path: run_script(path + ".missing"), FileNotFoundError, "Script not found: {path}.missing"),
        (lambda path: run_script(path, {"a": {1}}), TypeError, "args must be a dict or have model_dump_json() method"),
        (lambda path: run_script(path, {"a": object()}), TypeError,
         "args must be a dict or have model_dump_json() method"),
        (lambda path: run_script(path, script_args=["ok", 3]), TypeError, None),
        (lambda path: run_script(path, working_dir=path), NotADirectoryError, None),
    ],
)
def test_failures_start_nothing(recorded_runs, child_script, call, error, message):
    with pytest.raises(error) as caught:
        call(child_script)
    if message is not None:
        assert str(caught.value) == message.format(path=child_script)
    if error is TypeError and message:
        # The encoder's own error is the one being handled, not a cause.
        assert type(caught.value.__context__) is TypeError and caught.value.__cause__ is None
    assert recorded_runs == []


def test_circular_args_raise_the_encoders_error(recorded_runs, child_script):
    looped = {}
    looped["self"] = looped
    with pytest.raises(ValueError, match="Circular reference detected"):
        run_script(child_script, looped)


def test_existence_is_the_plain_test(recorded_runs, tmp_path):
    os.symlink(tmp_path / "nowhere", tmp_path / "dangling")
    with pytest.raises(FileNotFoundError, match="Script not found: "):
        run_script(str(tmp_path / "dangling"))
    assert run_script(str(tmp_path)) == "result"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: run_script(1), "Argument 'script_path' has incorrect type (expected str, got int)"),
        (lambda: run_script("x", []), "Argument 'args' has incorrect type (expected dict, got list)"),
        (lambda: run_script("x", None, ()), "Argument 'script_args' has incorrect type (expected list, got tuple)"),
        (lambda: run_script("x", python_executable=None),
         "Argument 'python_executable' has incorrect type (expected str, got NoneType)"),
        (lambda: run_script("x", working_dir=b"/"), "Argument 'working_dir' has incorrect type (expected str, got bytes)"),
        (lambda: run_script(*["x"] * 9), "run_script() takes at most 8 positional arguments (9 given)"),
    ],
)
def test_run_script_argument_types(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_without_the_notebook_package(recorded_runs, child_script, monkeypatch):
    monkeypatch.setitem(sys.modules, "IPython", None)
    assert run_script(child_script) == "result" and len(recorded_runs) == 1


# ---------------------------------------------------------------------------
# run_script inside a notebook (a real in-process IPython shell)

HOSTILE = ["{__import__('os').getpid()}", "$HOME", "'$HOME'", "a'{x}'$y", "{{", "}}", "$(echo no)", "`echo no`"]


def command_text(*items):
    return " ".join(shlex.quote(item) for item in items)


def test_notebook_foreground_passes_every_argument_unchanged(shell, child_script, capsys, monkeypatch, tmp_path):
    shell.user_ns.update(x="X", y="Y")
    monkeypatch.setenv("QV_PROBE", "caller")
    before = os.getcwd()
    status = run_script(child_script, {"a": "{x}"}, [*HOSTILE, "exit=3"], PYTHON, {"QV_PROBE": "not for the child"},
                        False, str(tmp_path))
    assert status == 3 and shell.user_ns["_exit_code"] == 3 and os.getcwd() == before
    out = capsys.readouterr().out
    first, rest = out.split("\n", 1)
    assert first == "Detected IPython/Colab environment. Running command: " + command_text(
        PYTHON, child_script, "--args", '{"a": "{x}"}', *HOSTILE, "exit=3")
    argv, cwd, probe = report_of(rest)
    assert argv == ["--args", '{"a": "{x}"}', *HOSTILE, "exit=3"]
    assert probe == "caller" and cwd == str(tmp_path)


@pytest.mark.parametrize("arguments, status", [(["exit=0"], 0), (["exit=1"], 1), (["signal=15"], -15)])
def test_notebook_foreground_returns_the_status_the_shell_records(shell, child_script, capsys, arguments, status):
    assert run_script(child_script, script_args=arguments, python_executable=PYTHON) == status


def test_notebook_foreground_without_a_recorded_status_returns_zero(shell, child_script, capsys, monkeypatch):
    lines = []
    monkeypatch.setattr(shell, "system", lambda line: lines.append(line))
    shell.user_ns.pop("_exit_code", None)
    assert run_script(child_script, python_executable=PYTHON) == 0
    shell.user_ns["_exit_code"] = "not a number"
    assert run_script(child_script, python_executable=PYTHON) == 0
    # The notebook shell is handed a private script, never the command line itself.
    assert all(re.fullmatch(r"/bin/sh [\w./-]+/quelvar_\w+\.sh", line) for line in lines) and len(lines) == 2
    assert not any(os.path.exists(line.split(" ", 1)[1]) for line in lines)


def test_notebook_foreground_never_returns_an_earlier_commands_status(shell, child_script, capsys, monkeypatch):
    shell.run("!exit 7")
    assert shell.user_ns["_exit_code"] == 7
    # A shell that records nothing for this command.
    monkeypatch.setattr(shell, "system", lambda line: None)
    assert run_script(child_script, python_executable=PYTHON) == 0
    assert "_exit_code" not in shell.user_ns


# A NUL in what becomes the notebook's command line or log path: the shell would
# drop it and run or open something else, so the run is refused as a process
# start outside a notebook refuses an argument with one, before the shell is
# handed anything. (Outside, the interpreter's path is refused in words of the
# start's own, and no log path is taken.)
@pytest.mark.parametrize(
    "keywords, as_outside",
    [
        ({"script_args": ["a\x00b"]}, True),
        ({"script_args": ["a\x00b"], "daemon": True}, True),
        ({"python_executable": PYTHON + "\x00"}, False),
        ({"daemon": True, "log_file": "log_a\x00b.txt"}, False),
    ],
    ids=["argument", "background argument", "interpreter", "log path"],
)
def test_a_nul_is_refused_before_the_notebook_runs_anything(shell, child_script, capsys, monkeypatch, keywords,
                                                             as_outside):
    handed = []
    monkeypatch.setattr(shell, "system", handed.append)
    monkeypatch.setattr(shell, "getoutput", handed.append)
    keywords = {"python_executable": PYTHON, **keywords}
    with pytest.raises(ValueError) as caught:
        run_script(child_script, **keywords)
    assert str(caught.value) == "embedded null byte"
    assert handed == [] and capsys.readouterr().out == ""
    if as_outside:
        monkeypatch.setitem(sys.modules, "IPython", None)
        with pytest.raises(ValueError) as outside:
            run_script(child_script, **keywords)
        assert str(outside.value) == str(caught.value)


class Interrupted(KeyboardInterrupt):
    pass


@pytest.mark.parametrize(
    "daemon, method, failure, error",
    [
        (False, "system", RuntimeError("shell failed"), RuntimeError),
        (False, "system", Interrupted(), Interrupted),
        (True, "getoutput", RuntimeError("shell failed"), RuntimeError),
        (True, "getoutput", Interrupted(), Interrupted),
        # The shell answers with something that holds no lines at all.
        (True, "getoutput", None, TypeError),
    ],
)
def test_a_failed_notebook_run_leaves_no_script_behind(shell, child_script, capsys, monkeypatch, tmp_path,
                                                         daemon, method, failure, error):
    scripts = []

    def fail(line):
        script = re.search(r"/bin/sh (\S+)", line).group(1)
        with open(script) as file:
            scripts.append((script, file.read()))
        if failure is not None:
            raise failure

    monkeypatch.setattr(shell, method, fail)
    with pytest.raises(error):
        run_script(child_script, script_args=["secret=1"], python_executable=PYTHON, daemon=daemon,
                   log_file=str(tmp_path / "job.log"))
    [(script, text)] = scripts
    assert "secret=1" in text and not os.path.exists(script)


PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture
def reap_orphans():
    """Stands in for the init process of an ordinary machine, which reaps a
    notebook job once it ends (this container's first process does not, and a
    job left a zombie would look alive to a signal-0 probe forever). While it
    is active, orphaned jobs become this process's children; `reap(pid)` waits
    for one of them on a thread of its own."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    threads = []

    def wait_for(pid):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                os.waitpid(pid, 0)
                return
            except ChildProcessError:
                time.sleep(0.01)  # the shell that started it may not have ended yet
            except InterruptedError:
                pass

    def reap(pid):
        thread = threading.Thread(target=wait_for, args=(pid,), daemon=True)
        thread.start()
        threads.append(thread)

    yield reap
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    for thread in threads:
        thread.join(35)


@pytest.fixture
def background_lines(shell, monkeypatch):
    """The lines handed to the shell's `getoutput`, which still runs them."""
    lines = []
    getoutput = shell.getoutput

    def recording(line):
        lines.append(line)
        return getoutput(line)

    monkeypatch.setattr(shell, "getoutput", recording)
    return lines


def test_notebook_background_job(shell, background_lines, reap_orphans, child_script, capsys):
    shell.user_ns.update(x="X", y="Y")
    started = int(time.time())
    handle = run_script(child_script, None, [*HOSTILE], PYTHON, {"QV_PROBE": "not for the child"}, daemon=True)
    reap_orphans(handle.pid)
    log = handle.log_file
    try:
        out = capsys.readouterr().out
        assert out == ("Detected IPython/Colab environment with daemon=True. Using background execution.\n"
                       f"Started daemon process with PID: {handle.pid} (log: {log})\n")
        assert handle.process is None and handle.thread is None and handle.ipython_mode is True
        name = re.escape(os.path.basename(child_script))
        match = re.fullmatch(rf"/tmp/{name}_(\d+)_\w+\.log", log)
        assert match and started <= int(match.group(1)) <= time.time()
        assert handle.wait(30.0) is None and handle._is_running is False
        argv, _, probe = report_of(open(log).read())
        assert argv == HOSTILE and probe is None
        [line] = background_lines
        script = re.fullmatch(r"nohup /bin/sh (\S+) > (\S+) 2>&1 & echo \$!", line).group(1)
        assert not os.path.exists(script)
    finally:
        os.unlink(log)


def test_notebook_background_log_path_with_shell_characters(shell, background_lines, reap_orphans, child_script,
                                                            tmp_path, capsys):
    log = str(tmp_path / "a log {x} $HOME 'q'.txt")
    handle = run_script(child_script, script_args=["exit=0"], python_executable=PYTHON, daemon=True, log_file=log)
    reap_orphans(handle.pid)
    assert handle.log_file == log and handle.wait(30.0) is None
    argv, _, _ = report_of(open(log).read())
    assert argv == ["exit=0"]
    [line] = background_lines
    assert not any(character in line.replace("echo $!", "") for character in "{}$'")
    assert re.fullmatch(r"nohup /bin/sh \S+ > /dev/null 2>&1 & echo \$!", line)


def test_two_background_starts_in_one_second_get_their_own_logs(shell, reap_orphans, child_script, capsys):
    first = run_script(child_script, python_executable=PYTHON, daemon=True)
    second = run_script(child_script, python_executable=PYTHON, daemon=True)
    reap_orphans(first.pid)
    reap_orphans(second.pid)
    try:
        assert first.log_file != second.log_file
        assert first.wait(30.0) is None and second.wait(30.0) is None
    finally:
        os.unlink(first.log_file)
        os.unlink(second.log_file)


@pytest.mark.parametrize(
    "captured, pid",
    [([], None), (["nothing here"], None), (["", "0"], None), (["-12"], None), (["1"], None),
     (["x", "  4242  "], 4242)],
)
def test_notebook_background_pid_reading(shell, child_script, capsys, monkeypatch, tmp_path, kill_log,
                                         captured, pid):
    def getoutput(line):
        # Stands in for a shell that printed `captured`: the job never runs,
        # so its script is removed here.
        os.unlink(line.split()[2])
        return captured

    monkeypatch.setattr(shell, "getoutput", getoutput)
    log = str(tmp_path / "job.log")
    handle = run_script(child_script, daemon=True, log_file=log)
    out = capsys.readouterr().out.splitlines()
    if pid is None:
        assert out[1] == f"Warning: Could not determine PID of daemon process (log: {log})"
        assert handle.pid is None and handle.is_running() is False and handle.terminate() is True
    else:
        assert out[1] == f"Started daemon process with PID: {pid} (log: {log})"
        assert handle.pid == pid
    assert handle.log_file == log and handle.ipython_mode is True
    assert kill_log == []


# ---------------------------------------------------------------------------
# Notebook lines under outputs that cannot take every character: a command or
# log path of outside text is written as the output can take it, the run goes
# on, and the handle keeps the path as given.

NOTEBOOK_SCRIPT = """
    import os, sys
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config
    from quelvar_sdk.fast.processes.tavrick import run_script

    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    shell = InteractiveShell.instance(config=config)
    with open("child.py", "w") as file:
        file.write("import sys\\n")
    script, log = os.path.abspath("child.py"), os.path.abspath(OUTSIDE_TEXT + ".log")
"""

NOTEBOOK_RUNS = {
    "foreground": """
        assert run_script(script, script_args=[OUTSIDE_TEXT], python_executable=sys.executable) == 0
    """,
    # A shell that printed the job's identifier, or nothing: the job never runs, so its script is removed here.
    "daemon started": """
        shell.getoutput = lambda line: os.unlink(line.split()[2]) or ["4242"]
        handle = run_script(script, daemon=True, log_file=log)
        assert handle.pid == 4242 and handle.log_file == log
    """,
    "daemon without identifier": """
        shell.getoutput = lambda line: os.unlink(line.split()[2]) or []
        handle = run_script(script, daemon=True, log_file=log)
        assert handle.pid is None and handle.log_file == log
    """,
}


def notebook_line(run, directory, output):
    script = os.path.join(directory, "child.py")
    log = os.path.join(directory, WRITTEN_TEXT[output] + ".log")
    if run == "foreground":
        command = command_text(PYTHON, script, OUTSIDE_TEXT).replace(OUTSIDE_TEXT, WRITTEN_TEXT[output])
        return f"Detected IPython/Colab environment. Running command: {command}"
    if run == "daemon started":
        return f"Started daemon process with PID: 4242 (log: {log})"
    return f"Warning: Could not determine PID of daemon process (log: {log})"


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
@pytest.mark.parametrize("run", NOTEBOOK_RUNS)
def test_notebook_lines_hold_under_strict_outputs(tmp_path, run, output):
    script = textwrap.dedent(NOTEBOOK_SCRIPT) + textwrap.dedent(NOTEBOOK_RUNS[run]) + 'print("returned")\n'
    result = run_under(output, script, cwd=tmp_path, env={"IPYTHONDIR": str(tmp_path / "ipython")})
    assert_lines_held(result, notebook_line(run, tmp_path, output) + "\n", "\nreturned\n")
