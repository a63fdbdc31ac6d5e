"""What the operating system does to a program: `fork` after parallel work,
Ctrl-C during a long call, memory and threads refused under an address-space
limit, and a subinterpreter that loads a module before the main interpreter.

Every scenario runs in fresh interpreters, each with a timeout: a hang, a
signal's death or an exit status other than the program's own fails it.
"""

import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 300

# A forest large enough that scoring takes the parallel road (rows × trees
# above its threshold), and the answers the serial road gives, which every
# later call must reproduce.
FOREST = """
    import os, sys
    import numpy as np
    from quelvar_sdk.fast.algorithms.thornel import IsolationForest

    rng = np.random.RandomState(3)
    X = rng.randn(6000, 16).astype(np.float32)
    X[:60] += 4.0
    forest = IsolationForest(n_estimators=100, max_samples=256, random_state=0).fit(X)
    expected = np.concatenate([forest.decision_function(X[i:i + 500]) for i in range(0, len(X), 500)])
    assert np.array_equal(forest.decision_function(X), expected)   # the parallel road, in the parent

    def fresh_scores():
        return IsolationForest(n_estimators=100, max_samples=256, random_state=0).fit(X).decision_function(X)
"""


def run_child(*pieces, env=None, timeout=TIMEOUT):
    """Runs the pieces of source, one after another, in a fresh interpreter;
    its exit status and output."""
    child_env = dict(os.environ)
    child_env.update(env or {})
    source = "\n".join(textwrap.dedent(piece) for piece in pieces)
    # A session of its own, so that a hung child's own forked children go with it.
    with subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=child_env, start_new_session=True) as child:
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            raise
    return child.returncode, stdout + stderr


# ---------------------------------------------------------------------------
# fork

FORK_CHILDREN = {
    # A child that fits and scores anew, and one that scores the parent's forest.
    "fresh fit": "np.array_equal(fresh_scores(), expected)",
    "parent's forest": "np.array_equal(forest.decision_function(X), expected)",
}


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("child", sorted(FORK_CHILDREN))
def test_a_forked_child_gives_the_parents_answers(child, threads):
    status, output = run_child(FOREST, f"""
    statuses = []
    for run in range(10):
        pid = os.fork()
        if pid == 0:
            os._exit(0 if {FORK_CHILDREN[child]} else 1)
        statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    print("statuses", statuses)
    sys.exit(0 if statuses == [0] * 10 else 1)
    """, env={"OMP_NUM_THREADS": threads})
    assert status == 0, output


def test_a_fork_pool_scores_with_every_worker():
    status, output = run_child(FOREST, """
    import multiprocessing

    def score(rows):
        return forest.decision_function(X[rows[0]:rows[1]])

    def fit_and_score(seed):
        return IsolationForest(n_estimators=100, max_samples=256, random_state=0).fit(X).decision_function(X)

    if __name__ == "__main__":
        with multiprocessing.get_context("fork").Pool(3) as pool:
            parts = pool.map(score, [(0, 3000), (3000, 6000)])
            fresh = pool.map(fit_and_score, range(3))
        assert np.array_equal(np.concatenate(parts), expected)
        assert all(np.array_equal(scores, expected) for scores in fresh)
        print("pool answers equal")
    """)
    assert status == 0, output
    assert "pool answers equal" in output.splitlines(), output


# ---------------------------------------------------------------------------
# Ctrl-C

# The signal is sent once the call is at work in native code, which the threads
# it starts show (the builder of a fit, the scoring threads, the relabellings'
# draws), or once such a thread has ended again (the relabellings' products
# follow their draws); the call would go on for many seconds more. The child
# reports how long after the signal the call stopped, and then makes a later call.
INTERRUPTED_CALL = """
    import os, signal, threading, time
    import numpy as np

    def threads_now():
        return set(os.listdir("/proc/self/task"))

    # Threads are told apart by their ids, not counted: a thread joined just
    # before may still be listed for a moment.
    def interrupt_when_working(before, sent, call_ended):
        before = before | {str(threading.get_native_id())}
        started = set()
        while not started:
            if call_ended.is_set():
                return
            started = threads_now() - before
            time.sleep(0.001)
        while AFTER_THE_THREAD and threads_now() & started:
            if call_ended.is_set():
                return
            time.sleep(0.001)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    def interrupted(action):
        sent, call_ended = [], threading.Event()
        watcher = threading.Thread(target=interrupt_when_working, args=(threads_now(), sent, call_ended))
        watcher.start()
        try:
            action()
        except KeyboardInterrupt:
            stopped = time.monotonic()
            call_ended.set()
            watcher.join()
            return stopped - sent[0]
        call_ended.set()
        watcher.join()
        raise AssertionError("the call ended before the signal stopped it")
"""

LONG_CALLS = {
    "forest fit": (
        """
        from quelvar_sdk.fast.algorithms.thornel import IsolationForest
        # Every tree draws its rows as a permutation of all two million.
        X = np.random.RandomState(0).randn(2_000_000, 2)
        def long_call():
            IsolationForest(n_estimators=1000, max_samples=16, random_state=0).fit(X)
        def later_call():
            small = IsolationForest(n_estimators=20, max_samples=64, random_state=0).fit(X[:500])
            again = IsolationForest(n_estimators=20, max_samples=64, random_state=0).fit(X[:500])
            return np.array_equal(small.decision_function(X[:500]), again.decision_function(X[:500]))
        """,
        {},
    ),
    "forest scoring": (
        """
        from quelvar_sdk.fast.algorithms.thornel import IsolationForest
        rng = np.random.RandomState(0)
        forest = IsolationForest(n_estimators=1000, max_samples=64, random_state=0).fit(rng.randn(2000, 4))
        X = rng.randn(2_000_000, 4).astype(np.float32)
        expected = forest.decision_function(X[:2000])
        def long_call():
            forest.decision_function(X)
        def later_call():
            return np.array_equal(forest.decision_function(X[:2000]), expected)
        """,
        {"OMP_NUM_THREADS": "2"},
    ),
}
PERMUTATION_TEST = """
    from quelvar_sdk.fast.algorithms.vantic import permutation_test_vantic
    rng = np.random.RandomState(0)
    X, Y = rng.randn(1500, 32), rng.randn(1500, 32) + 0.05
    expected = permutation_test_vantic(X[:100], Y[:100], n_permutations=200, random_state=1)
    def long_call():
        permutation_test_vantic(X, Y, n_permutations=100000, random_state=1)
    def later_call():
        return permutation_test_vantic(X[:100], Y[:100], n_permutations=200, random_state=1) == expected
"""
LONG_CALLS["permutation test, draws"] = (PERMUTATION_TEST, {})
LONG_CALLS["permutation test, products"] = (PERMUTATION_TEST + "    AFTER_THE_THREAD = True\n", {})


@pytest.mark.parametrize("case", sorted(LONG_CALLS))
def test_ctrl_c_stops_a_long_call_and_a_later_call_is_clean(case):
    setup, env = LONG_CALLS[case]
    status, output = run_child("AFTER_THE_THREAD = False", INTERRUPTED_CALL, setup, """
    delay = interrupted(long_call)
    print("stopped within a second:", delay < 1.0, round(delay, 3))
    print("later call clean:", later_call())
    """, env=env)
    assert status == 0, output
    lines = output.splitlines()
    assert lines[0].startswith("stopped within a second: True"), output
    assert lines[1] == "later call clean: True", output


def test_ctrl_c_stops_reading_a_large_metrics_page():
    # Reading a page holds the GIL throughout, so no thread of the child could
    # see it at work: a timer interrupts it a twentieth of the way through the
    # time a whole page took. The page takes seconds, so a reader that never
    # looked would stop well past the second allowed.
    status, output = run_child("""
    import signal, time
    from quelvar_sdk.fast.deployment.metrics.parser import parse_vllm_stats
    lines = [f'vllm:num_requests_running{{model_name="m{i % 50}"}} {i}.0' for i in range(3_000_000)]
    page = "# TYPE vllm:num_requests_running gauge\\n" + "\\n".join(lines)
    small = "# TYPE vllm:num_requests_running gauge\\n" + "\\n".join(lines[:100])
    expected = parse_vllm_stats(small)
    started = time.monotonic()
    parse_vllm_stats(page)
    whole = time.monotonic() - started
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    started = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, whole / 20)
    try:
        parse_vllm_stats(page)
        print("the page was read before the signal stopped it")
    except KeyboardInterrupt:
        delay = time.monotonic() - (started + whole / 20)
        print("stopped within a second:", delay < 1.0, round(delay, 3))
    print("later call clean:", parse_vllm_stats(small) == expected)
    """)
    assert status == 0, output
    lines = output.splitlines()
    assert lines[0].startswith("stopped within a second: True"), output
    assert lines[1] == "later call clean: True", output


# A walk of a syntax tree holds the GIL throughout as well. The signal comes
# from outside, as a terminal sends it: another process sleeps for a twentieth
# of the time a whole call took, then sends it and reports when, on the clock
# every process shares. The large function's body holds one parsed chunk of
# statements twenty times: a walk visits a statement as often as the tree holds
# it, as `ast.walk` does, so a call takes seconds while the child stays near
# 200 MB.
TREE_WALK = """
    import ast, os, subprocess, sys, time
    from quelvar_sdk.fast.inspect import get_function_dependencies, remove_unused_imports

    def tree_of(statements, repeats):
        tree = ast.parse("import h\\ndef f1(): pass\\ndef f0(): pass\\n")
        chunk = ast.parse("".join(f"x{i} = g(f1, {i}) + h[{i}].k\\n" for i in range(statements))).body
        tree.body[2].body = chunk * repeats
        return tree

    large = tree_of(20_000, 20)
    SENDER = ("import os, signal, time; time.sleep({delay}); sent = time.monotonic(); "
              "os.kill({pid}, signal.SIGINT); print(sent)")
"""

TREE_WALKS = {
    "function dependencies": """
        expected = get_function_dependencies(tree_of(100, 1), "f0")
        def long_call():
            get_function_dependencies(large, "f0")
        def later_call():
            return get_function_dependencies(tree_of(100, 1), "f0") == expected
    """,
    # The large tree keeps its one import, which the function reads: every call does the whole walk.
    "unused imports": """
        def pruned():
            tree = tree_of(100, 1)
            tree.body.insert(0, ast.parse("import os").body[0])
            remove_unused_imports(tree, {"f0", "f1"})
            return ast.dump(tree)
        expected = pruned()
        def long_call():
            remove_unused_imports(large, {"f0", "f1"})
        def later_call():
            return pruned() == expected
    """,
}


@pytest.mark.parametrize("case", sorted(TREE_WALKS))
def test_ctrl_c_from_outside_stops_a_walk_of_a_large_syntax_tree(case):
    status, output = run_child(TREE_WALK, TREE_WALKS[case], """
    started = time.monotonic()
    long_call()
    whole = time.monotonic() - started
    sender = subprocess.Popen([sys.executable, "-S", "-c", SENDER.format(delay=whole / 20, pid=os.getpid())],
                              stdout=subprocess.PIPE, text=True)
    try:
        try:
            long_call()
            print("the walk ended before the signal stopped it; a whole call took", round(whole, 3))
        except KeyboardInterrupt:
            delay = time.monotonic() - float(sender.communicate()[0])
            print("stopped within a second:", delay < 1.0, round(delay, 3), "of a whole call's", round(whole, 3))
        sender.wait()
    except KeyboardInterrupt:
        pass   # the signal came after the walk had ended
    print("later call clean:", later_call())
    """)
    assert status == 0, output
    lines = output.splitlines()
    assert lines[0].startswith("stopped within a second: True"), output
    assert lines[1] == "later call clean: True", output


# A module body runs Python code (its imports, the kit's layer), so a signal
# handler runs inside it. What the handler raises that is not an `Exception`
# leaves the import as itself, as it leaves a Python module's import: an
# optional import's `except ImportError` must not swallow a Ctrl-C. Each child
# arms a timer at one moment of the import's measured time; its handler walks
# the stack to tell whether it landed inside the extension's exec_module, and a
# KeyboardInterrupt that the interpreter printed and ignored (one landing in a
# finalizer) is told apart too. Each module's twin is a Python module with the
# same imports: after an interrupted import the module must import again
# wherever the twin does.
INTERRUPTED_IMPORT = """
    import importlib.machinery, os, signal, sys, time
    import quelvar_sdk.fast   # the packages on the way are imported before the timer
    # So is pydantic: its compiled core, interrupted in its own import, turns
    # the KeyboardInterrupt into a panic of its own, whoever imports it.
    import pydantic

    MODULE, DELAY, RAISES, TWIN, FOLDER = {module!r}, {delay!r}, {raises}, {twin!r}, {folder!r}
    ignored = []

    def inside_extension_exec(frame):
        while frame is not None:
            if (frame.f_code.co_name == "exec_module"
                    and isinstance(frame.f_locals.get("self"), importlib.machinery.ExtensionFileLoader)):
                return True
            frame = frame.f_back
        return False

    def handler(signum, frame):
        print("landed inside:", inside_extension_exec(frame), flush=True)
        raise RAISES

    def unraisable(record):
        ignored.append(type(record.exc_value).__name__)

    sys.unraisablehook = unraisable
    signal.signal(signal.SIGALRM, handler)
    started = time.monotonic()
    if DELAY is not None:
        signal.setitimer(signal.ITIMER_REAL, DELAY)
    try:
        __import__(MODULE)
        outcome = "imported"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except ImportError as error:
        outcome = f"ImportError: {{error}} (cause {{type(error.__cause__).__name__}})"
    took = time.monotonic() - started
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    print("took:", took)
    print("outcome:", outcome)
    print("ignored:", ",".join(ignored) or "-")
    if outcome != "imported":
        with open(os.path.join(FOLDER, f"quelvar_import_twin_{{os.getpid()}}.py"), "w") as twin:
            twin.write(TWIN)
        sys.path.insert(0, FOLDER)
        for label, name in (("twin", f"quelvar_import_twin_{{os.getpid()}}"), (MODULE, MODULE)):
            try:
                __import__(name)
                print("later import:", label, "ok")
            except Exception as error:
                print("later import:", label, type(error).__name__, error)
"""

IMPORTED_MODULES = {
    "quelvar_sdk.fast.inspect": (
        "import ast, builtins, hashlib, inspect, json, re, subprocess\n"
        "from importlib.metadata import packages_distributions\n"
        "from typing import Any, List\n"
        "import black\n"
        "from quelvar_sdk.dto.preprocessor import Package\n"
    ),
    "quelvar_sdk.fast.deployment.metrics.parser": (
        "from typing import Dict, Union, ClassVar, Callable\n"
        "from pydantic import BaseModel, Field, model_serializer\n"
    ),
}
TIMERS = 12


def interrupted_import(module, delay, raises, folder):
    status, output = run_child(INTERRUPTED_IMPORT.format(module=module, delay=delay, raises=raises,
                                                         twin=IMPORTED_MODULES[module], folder=str(folder)))
    report = {}
    for line in output.splitlines():
        key, _, value = line.partition(": ")
        if key in ("landed inside", "took", "outcome", "ignored"):
            report[key] = value
        elif key == "later import":
            report.setdefault(key, {})[value.split()[0]] = value.split(" ", 1)[1]
    return status, report, output


@pytest.mark.parametrize("raises", ["KeyboardInterrupt", "SystemExit(7)"])
@pytest.mark.parametrize("module", sorted(IMPORTED_MODULES))
def test_ctrl_c_during_a_modules_import_reaches_the_importer_as_itself(module, raises, tmp_path):
    status, report, output = interrupted_import(module, None, raises, tmp_path)
    assert status == 0 and report["outcome"].startswith("imported"), output
    whole = float(report["took"])
    delays = [whole * (i + 0.5) / TIMERS for i in range(TIMERS)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda delay: interrupted_import(module, delay, raises, tmp_path), delays))
    inside = 0
    for status, report, output in runs:
        if report.get("landed inside") != "True":
            continue
        inside += 1
        if report.get("outcome") == "imported":
            # Only a handler whose exception the interpreter printed and
            # ignored (one that ran in a finalizer) lets the import finish.
            assert status == 0 and report["ignored"] == raises.partition("(")[0], output
        elif raises == "SystemExit(7)":
            assert status == 7 and "outcome" not in report, output
        else:
            assert status == 0 and report["outcome"] == "KeyboardInterrupt", output
            later = report["later import"]
            if later["twin"] == "ok":
                assert later[module] == "ok", output
    # Timers spread over the import's whole time: some must land inside it, or
    # the rows above tested nothing.
    assert inside > 0, [report for _, report, _ in runs]


# An ordinary error of a module body stays the module's failure to load: an
# ImportError with the body's error as its cause, which `except ImportError`
# catches. The handler's module fails to import the engine's package, and the
# collector fails to import the handler's module. (The launcher's tests show a
# main program's own error so.)
def test_an_ordinary_error_of_a_module_body_reaches_the_importer_as_its_import_error():
    status, output = run_child("""
    import sys
    sys.modules["vllm"] = None   # the engine's package, not installed
    try:
        import quelvar_sdk.fast.deployment.collector
        print("imported")
    except ImportError as error:
        while error is not None:
            print(f"{type(error).__name__}: {error}")
            error = error.__cause__
    """)
    assert status == 0, output
    lines = output.splitlines()
    assert lines[:2] == ["ImportError: initialization failed"] * 2, output
    assert len(lines) == 3 and lines[2].startswith("ModuleNotFoundError: "), output

# ---------------------------------------------------------------------------
# Memory and threads refused

# The soft address-space limit is set a few megabytes above what the process
# maps now, for one call, and put back after it.
UNDER_A_LIMIT = """
    import resource
    import numpy as np
    from quelvar_sdk.fast.algorithms.thornel import IsolationForest

    def mapped_now():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)

    def under_limit(margin_mb, action):
        resource.setrlimit(resource.RLIMIT_AS, (mapped_now() + int(margin_mb * 2**20), hard))
        try:
            return "answer", action()
        except MemoryError:
            return "MemoryError", None
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    rng = np.random.RandomState(0)
    X = rng.randn(20000, 16)
"""


def test_a_fit_without_memory_raises_memory_error_and_the_program_goes_on():
    status, output = run_child(UNDER_A_LIMIT, """
    def large_fit():
        IsolationForest(n_estimators=4000, max_samples=256, random_state=0).fit(X)

    # A thread's stack takes eight megabytes: margins around it leave the
    # builder thread unstarted, started with nothing beyond, or started with
    # room; the memory then runs out at every step of the fit in turn.
    margins = [0, 7.99, 8.01, 8.05, 10.01] + [step / 2 for step in range(1, 49)] + [64, 160]
    outcomes = {under_limit(margin, large_fit)[0] for margin in margins}
    print(sorted(outcomes))
    small = IsolationForest(n_estimators=50, max_samples=256, random_state=0).fit(X)
    again = IsolationForest(n_estimators=50, max_samples=256, random_state=0).fit(X)
    print("later fit equal:", np.array_equal(small.decision_function(X), again.decision_function(X)))
    """)
    assert status == 0, output
    lines = output.splitlines()
    assert lines[0] == str(["MemoryError"]), output
    assert lines[1] == "later fit equal: True", output


def test_scoring_with_threads_refused_gives_the_answer_on_fewer_threads():
    status, output = run_child(UNDER_A_LIMIT, """
    forest = IsolationForest(n_estimators=100, max_samples=256, random_state=0).fit(X)
    forest.decision_function(X[:100])   # the scoring form is made, on one thread
    outcomes = [under_limit(margin, lambda: forest.decision_function(X)) for margin in (1, 12, 40)]
    expected = np.concatenate([forest.decision_function(X[i:i + 1000]) for i in range(0, len(X), 1000)])
    print([kind if kind == "MemoryError" else bool(np.array_equal(scores, expected)) for kind, scores in outcomes])
    """, env={"OMP_NUM_THREADS": "8"})
    assert status == 0, output
    # With a megabyte to spare no thread can be started (a thread's stack alone
    # takes eight): the calling thread scores alone.
    outcomes = eval(output.splitlines()[0])
    assert outcomes[0] is True, output
    assert set(outcomes) <= {True, "MemoryError"}, output


# ---------------------------------------------------------------------------
# Subinterpreters

# Modules that read the interpreter's built-ins (`min`, `range`, `open`).
MAIN_INTERPRETER_CALLS = """
    import numpy as np, os, tempfile
    from quelvar_sdk.fast.algorithms.thornel import IsolationForest
    from quelvar_sdk.fast.processes.tavrick import QuelvarProcess
    X = np.random.RandomState(0).randn(200, 4)
    IsolationForest(n_estimators=5, max_samples=64, random_state=0).fit(X).decision_function(X)
    with tempfile.NamedTemporaryFile("w", suffix=".rc", delete=False) as file:
        file.write("7")
    assert QuelvarProcess(return_code_path=file.name).get_return_code() == 7
    os.unlink(file.name)
"""


REFUSING_MODULES = ("quelvar_sdk.fast.processes.tavrick", "quelvar_sdk.fast.algorithms.thornel")
# An interpreter that checks extension modules for subinterpreter support reads
# the definition's slot and refuses with CPython's own text, whatever its GIL;
# one that does not check reaches the module, which refuses itself.
OWN_REFUSAL = ("the extension module '{}' cannot be loaded in a subinterpreter: it keeps objects of the main "
               "interpreter for the whole process; import it in the main interpreter")
CPYTHON_REFUSAL = "module {} does not support loading in subinterpreters"


@pytest.mark.parametrize("config, overrides, refusal", [
    ("legacy", {}, OWN_REFUSAL),
    ("isolated", {}, CPYTHON_REFUSAL),
    ("legacy", {"check_multi_interp_extensions": True}, CPYTHON_REFUSAL),
], ids=["legacy", "isolated", "shared GIL, checked"])
@pytest.mark.parametrize("main_first", [False, True], ids=["subinterpreter first", "main first"])
def test_a_subinterpreter_is_refused_and_the_main_interpreter_keeps_working(config, overrides, refusal, main_first):
    status, output = run_child(f"""
    import _interpreters, textwrap
    if {main_first}:
        exec(textwrap.dedent({MAIN_INTERPRETER_CALLS!r}))
    interpreter = _interpreters.create(_interpreters.new_config({config!r}, **{overrides!r}))
    for module in {REFUSING_MODULES!r}:
        failure = _interpreters.exec(interpreter, f"import {{module}}")
        print("imported" if failure is None else f"{{failure.type.__name__}} | {{failure.msg}}")
    _interpreters.destroy(interpreter)
    exec(textwrap.dedent({MAIN_INTERPRETER_CALLS!r}))
    print("main interpreter works")
    """)
    assert status == 0, output
    lines = output.splitlines()
    assert lines[-1] == "main interpreter works", output
    assert lines[:2] == [f"ImportError | {refusal.format(module)}" for module in REFUSING_MODULES], output
