"""A program ends with its own exit status, whatever its daemon threads are
doing inside native code when the interpreter finalises.

CPython 3.13 ends such a thread when it asks for the GIL back; unless the
binding layer holds it, the thread unwinds through C++ frames with no thread
state and takes the process down after the program itself has finished.
Each scenario runs in many fresh interpreters, because the faults it guards
against show in a fraction of runs: twenty runs catch a fault of one run in
five with a probability above 98 %.
"""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 20
# Runs that share the machine at once: a fixed number whatever the machine.
# Every run waits for signs, not for time, so this only sets how long the
# test takes.
AT_ONCE = 4

# Floods its terminal until the terminal goes away with the program that reads it.
FLOOD_CHILD = "import os\nwhile True: os.write(1,b'tick\\n'*64)"

# Runs an action while the interpreter finalises, after the main thread has
# returned: `sys.modules` lets go of its entries that are not modules only
# after the point from which a daemon thread that asks for the GIL back is
# forced out. (The main module's namespace is no such place: a daemon thread's
# frames may keep it alive to the end.) The action's functions are bound when
# it is made, as the namespaces it would look them up in are being torn down
# when it runs.
AT_THE_END = """
    import sys as _sys

    class AtTheEnd:
        def __init__(self, action):
            self.action = action
            _sys.modules[f"at the end {id(self)}"] = self

        def __del__(self):
            self.action()
"""


def ending_with(source):
    """`source` with `AtTheEnd` defined before it."""
    return textwrap.dedent(AT_THE_END) + textwrap.dedent(source)


# Stands for the standard output until a relay hands on its first chunk, and
# then gives the real one back: once `relaying` is set, a reader thread is in
# its loop.
RELAYING = """
    import sys as _sys, threading as _threading

    relaying = _threading.Event()

    class FirstChunk:
        def write(self, chunk):
            _sys.stdout = _sys.__stdout__
            relaying.set()

    _sys.stdout = FirstChunk()
"""


def relaying_before(source):
    """`source` with `relaying` set up before it."""
    return textwrap.dedent(RELAYING) + textwrap.dedent(source)


# A foreground run on a daemon thread whose child waits, after its first
# line, on a standard input that only the program can end: the program lets
# it go as its last act, so the child is still running when the program
# returns, and the run's reader (not a daemon) holds up the end until it is
# done.
WAITING_FOREGROUND_RUN = """
    import os, threading
    from quelvar_sdk.fast.processes.tavrick import run_with_live_output
    read_end, write_end = os.pipe()
    os.dup2(read_end, 0)
    threading.Thread(target=lambda: run_with_live_output(["/bin/sh", "-c", "echo ready; read line; echo hi"]),
                     daemon=True).start()
    relaying.wait()
    os.close(write_end)
"""


SCENARIOS = {
    # A background run whose reader thread relays a child that floods its
    # terminal: the reader is inside native code when the program ends.
    "background run relaying output": (
        relaying_before(
            f"""
            import sys
            from quelvar_sdk.fast.processes.tavrick import run_with_live_output
            run_with_live_output([sys.executable, "-c", {FLOOD_CHILD!r}], daemon=True)
            relaying.wait()
            """
        ),
        0,
    ),
    # A foreground run on a daemon thread, still waiting for its child.
    "foreground run on a daemon thread": (relaying_before(WAITING_FOREGROUND_RUN), 0),
    # The same, with the program ending on an exit status of its own.
    "program exit status kept": (relaying_before(WAITING_FOREGROUND_RUN + "    raise SystemExit(3)\n"), 3),
    # A foreground run that finishes before the end: nothing native is left.
    "foreground run in the main thread": (
        """
        from quelvar_sdk.fast.processes.tavrick import run_with_live_output
        assert run_with_live_output(["/bin/sh", "-c", "echo hi"]) == 0
        """,
        0,
    ),
    # Daemon threads inside a statistic's native work (the GIL released around
    # pure C++ passes, NumPy called between them) when the program ends. The
    # BLAS library runs on the calling thread: its own thread pool can hang
    # the exit of a plain-Python program that multiplies on daemon threads.
    "permutation tests on daemon threads": (
        """
        import os
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
        import threading
        import numpy as np
        from quelvar_sdk.fast.algorithms import vantic

        rows = np.random.default_rng(0).normal(size=(300, 16)).astype(np.float32)

        def loop(started):
            while True:
                started.set()
                vantic.permutation_test_vantic(rows[:150], rows[150:], n_permutations=200)

        looping = [threading.Event() for _ in range(3)]
        for started in looping:
            threading.Thread(target=loop, args=(started,), daemon=True).start()
        for started in looping:
            started.wait()
        """,
        0,
    ),
    # Daemon threads importing modules whose bodies import large libraries,
    # read files and run Python code. The program ends at a random moment of
    # their course, counted in imports rather than seconds so that the moments
    # spread over the whole course however fast the machine is (about 4400
    # imports in all), or once the threads are done.
    "daemon threads importing modules": (
        """
        import random, sys, threading

        end = threading.Event()
        remaining = [random.randint(1, 4400)]

        class CountingFinder:
            def find_spec(self, name, path=None, target=None):
                remaining[0] -= 1
                if remaining[0] == 0:
                    end.set()
                return None

        def bring_in():
            import quelvar_sdk.fast.train.layer_scorer.vorlane
            import quelvar_sdk.fast.train.rank.keelspan
            import quelvar_sdk.fast.train.dataset

        sys.meta_path.insert(0, CountingFinder())
        threads = [threading.Thread(target=bring_in, daemon=True) for _ in range(2)]
        for thread in threads:
            thread.start()
        while not end.wait(0.05) and any(thread.is_alive() for thread in threads):
            pass
        """,
        0,
    ),
    # A module body imported first from a daemon thread, whose own import of a
    # library waits (in a finder on `sys.meta_path`) until the interpreter is
    # ending: the waiting thread is forced out from inside the body.
    "module body whose import waits at the end": (
        ending_with(
            """
            import os, sys, threading

            read_end, write_end = os.pipe()
            waiting = threading.Event()

            class WaitingFinder:
                def find_spec(self, name, path=None, target=None):
                    if name == "tqdm":
                        waiting.set()
                        os.read(read_end, 1)
                    return None

            sys.meta_path.insert(0, WaitingFinder())
            threading.Thread(target=lambda: __import__("quelvar_sdk.fast.solwick"), daemon=True).start()
            waiting.wait()
            AtTheEnd(lambda close=os.close: close(write_end))
            """
        ),
        0,
    ),
    # `args` reads its key file while its body runs, with the GIL released: the
    # file is a FIFO whose writer writes the key only once the interpreter is
    # ending, so the body is inside its read when the program returns.
    "key file read at the end": (
        ending_with(
            """
            import errno, os, tempfile, threading, time

            directory = tempfile.TemporaryDirectory()
            key_file = os.path.join(directory.name, "key")
            os.mkfifo(key_file)
            os.environ["QUELVAR_SEALING_KEY_FILE"] = key_file
            threading.Thread(target=lambda: __import__("quelvar_sdk.fast.args"), daemon=True).start()
            # A writer's open succeeds only once the body has opened the FIFO
            # to read it; the body then waits in its read for the key.
            while True:
                try:
                    writer = os.open(key_file, os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError as error:
                    if error.errno != errno.ENXIO:
                        raise
                    time.sleep(0.01)

            def write_key(write=os.write, close=os.close):
                write(writer, b"ab" * 32)
                close(writer)

            AtTheEnd(write_key)
            """
        ),
        0,
    ),
}


def run_scenario(source):
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        timeout=120,
        env={**os.environ, "PYTHONFAULTHANDLER": "1"},
    )
    return completed.returncode, completed.stderr.decode(errors="replace")


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_program_ends_with_its_own_status(name):
    source, expected = SCENARIOS[name]
    with concurrent.futures.ThreadPoolExecutor(max_workers=AT_ONCE) as pool:
        outcomes = list(pool.map(run_scenario, [source] * RUNS))
    statuses = [status for status, _ in outcomes]
    failures = [stderr for status, stderr in outcomes if status != expected]
    assert statuses == [expected] * RUNS, failures[0][-2000:] if failures else ""
    for _, stderr in outcomes:
        assert "Fatal Python error" not in stderr
        assert "terminate called" not in stderr
