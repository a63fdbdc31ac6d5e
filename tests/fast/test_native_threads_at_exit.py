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

FLOOD_CHILD = "import os,time\nend=time.time()+3\nwhile time.time()<end: os.write(1,b'tick\\n'*64)"

SCENARIOS = {
    # A background run whose reader thread relays a child that floods its
    # terminal: the reader is inside native code when the program ends.
    "background run relaying output": (
        f"""
        import sys, time
        from quelvar_sdk.fast.processes.tavrick import run_with_live_output
        run_with_live_output([sys.executable, "-c", {FLOOD_CHILD!r}], daemon=True)
        time.sleep(0.3)
        """,
        0,
    ),
    # A foreground run on a daemon thread, still waiting for its child.
    "foreground run on a daemon thread": (
        """
        import threading, time
        from quelvar_sdk.fast.processes.tavrick import run_with_live_output
        threading.Thread(target=lambda: run_with_live_output(["/bin/sh", "-c", "sleep 0.4; echo hi"]),
                         daemon=True).start()
        time.sleep(0.1)
        """,
        0,
    ),
    # The same, with the program ending on an exit status of its own.
    "program exit status kept": (
        """
        import sys, threading, time
        from quelvar_sdk.fast.processes.tavrick import run_with_live_output
        threading.Thread(target=lambda: run_with_live_output(["/bin/sh", "-c", "sleep 0.4; echo hi"]),
                         daemon=True).start()
        time.sleep(0.1)
        sys.exit(3)
        """,
        3,
    ),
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
        import threading, time
        import numpy as np
        from quelvar_sdk.fast.algorithms import vantic

        rows = np.random.default_rng(0).normal(size=(300, 16)).astype(np.float32)

        def loop():
            while True:
                vantic.permutation_test_vantic(rows[:150], rows[150:], n_permutations=200)

        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        """,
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
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        outcomes = list(pool.map(run_scenario, [source] * RUNS))
    statuses = [status for status, _ in outcomes]
    failures = [stderr for status, stderr in outcomes if status != expected]
    assert statuses == [expected] * RUNS, failures[0][-2000:] if failures else ""
    for _, stderr in outcomes:
        assert "Fatal Python error" not in stderr
        assert "terminate called" not in stderr
