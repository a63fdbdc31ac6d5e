"""Bounded fuzzing of every public callable of quelvar_sdk.fast, in child processes.

The parent process never calls a module itself: a worker child imports every
module found by walking the package, lists its callables (functions, constructors,
methods, static and class methods, properties, bare `__new__` instances, the hooks
that calls install) and makes seeded calls with hostile values, wrong arities and
keyword spellings, and attributes of constructed objects replaced. The worker
reports each call before making it, so when it dies the parent knows the call that
killed it, records the finding and starts a fresh worker after that call. A worker
killed by a signal, a `SystemError`, or a call that outlives its timeout is a
finding.

The workers run sandboxed: in a temporary directory that is also their home and
temporary directory, with an audit hook that refuses to signal any process, start a
process or a thread, reach a network address outside loopback, or write a file
outside that directory.

A longer session for development:

    python tests/fuzz/fuzz_driver.py --seed 7 --budget 600
"""
import argparse
import fnmatch
import json
import os
import select
import subprocess
import sys
import tempfile
import threading
import time
import typing

PACKAGE = "quelvar_sdk.fast"

# Entry points that act on the world when their body runs: they start or signal
# processes, start threads or servers, run loops that end only when told, or load
# models and write results. The fuzzer calls them only in ways the binding layer (or
# the interpreter, for Python code) rejects before the body runs: too many positional
# arguments, an unknown keyword, a missing argument. A class listed here is never
# instantiated with arguments that pass, and its methods are never called on an
# instance. The sandbox of the workers stands behind this table, not in its place.
ARGUMENT_CHECKS_ONLY = [
    ("quelvar_sdk.fast.*.run_script", "runs a command in a child process"),
    ("quelvar_sdk.fast.*.run_with_live_output", "runs a command in a child process and relays its output"),
    ("quelvar_sdk.fast.*.QuelvarProcess", "starts, signals and reaps a child process: a replaced pid signals a stranger"),
    ("quelvar_sdk.fast.*.QuelvarProcess.*", "methods of the process handle"),
    ("quelvar_sdk.fast.*.start_collector", "starts the metrics collector thread and its endpoint"),
    ("quelvar_sdk.fast.*.collect_metrics_loop", "polls a served model until stopped"),
    ("quelvar_sdk.fast.*.wait_start_collector_thread", "starts the collector thread and waits for it"),
    ("quelvar_sdk.fast.*.run_eval", "loads models, runs an evaluation and writes its results"),
    ("quelvar_sdk.fast.*.initialize_adapter", "loads a model and writes an initialised adapter"),
    ("quelvar_sdk.fast.*.live_embedding_worker", "the embedding worker's loop, which runs until its queue closes"),
    ("quelvar_sdk.fast.*.start_live_embedding_worker", "starts the embedding worker thread"),
]

# Crashes known and not yet mended, for a campaign that must not stop on them. A
# case that matches an entry is not run (running it would kill the worker over and
# over); the summary counts it. Each entry: a pattern of the target's qualified
# name, a pattern of the case description, and the cause. Empty while nothing
# known crashes.
KNOWN_FIXED_ELSEWHERE = []

CALL_TIMEOUT = 30.0  # seconds one call may take before it counts as a hang
SETUP_TIMEOUT = 300.0  # seconds a worker may take to import and list everything


def _matches(text, pattern):
    """Shell-style matching where only `*` and `?` are special: a `[` in a pattern is literal."""
    return fnmatch.fnmatchcase(text, pattern.replace("[", "[[]"))


def restricted(name):
    return any(_matches(name, pattern) for pattern, _ in ARGUMENT_CHECKS_ONLY)


def known_elsewhere(name, case):
    for target_pattern, case_pattern, cause in KNOWN_FIXED_ELSEWHERE:
        if _matches(name, target_pattern) and _matches(case, case_pattern):
            return cause
    return None


# ---------------------------------------------------------------------------
# The parent: runs workers, watches them, collects findings


class Settings(typing.NamedTuple):
    """What every lane and worker of one campaign shares."""

    seed: int
    lanes: int
    max_calls: typing.Optional[int]
    deadline: float  # on the monotonic clock
    grace: float  # seconds past the deadline that the first pass over the targets may take
    call_timeout: float
    sandbox: str
    log: typing.Callable[[str], None]
    probe: bool
    only: typing.Optional[str]


def run_campaign(seed, budget, max_calls=None, lanes=2, call_timeout=CALL_TIMEOUT, log=None, probe=False, only=None):
    """Fuzzes for about `budget` seconds (and at most `max_calls` calls) in `lanes` workers at once.

    Lane k makes calls k, k + lanes, k + 2 * lanes, ... The first pass over the
    targets is finished even past the budget (up to twice the budget), so every
    target is reached on a slow machine too. Returns a summary: calls made,
    seconds taken, modules and targets seen, modules that failed to import, findings
    (crashes, hangs, SystemErrors) and the cases skipped as known elsewhere.
    """
    log = log or (lambda text: None)
    started = time.monotonic()
    lane_summaries = [_new_summary(seed) for _ in range(lanes)]
    with tempfile.TemporaryDirectory(prefix="quelvar-fuzz-") as sandbox:
        settings = Settings(seed, lanes, max_calls, started + budget, budget, call_timeout, sandbox, log, probe, only)
        threads = [threading.Thread(target=_run_lane, args=(settings, lane, lane_summaries[lane]))
                   for lane in range(lanes)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    summary = _new_summary(seed)
    for part in lane_summaries:
        for key in ("calls", "known_skipped", "workers"):
            summary[key] += part[key]
        summary["findings"] += part["findings"]
        summary["failed_imports"].update(part["failed_imports"])
        for key in ("outcomes", "known_causes"):
            for name, count in part[key].items():
                summary[key][name] = summary[key].get(name, 0) + count
        for key in ("modules", "constructed", "target_names"):
            summary[key] = part[key] or summary[key]
        summary["called"] |= part["called"]
        summary["hooks"] |= part["hooks"]
        summary["targets"] = max(summary["targets"], part["targets"])
        summary["setup_seconds"] = max(summary["setup_seconds"], part["setup_seconds"])
    summary["findings"].sort(key=lambda finding: finding["index"] if finding["index"] is not None else -1)
    summary["elapsed"] = round(time.monotonic() - started, 1)
    return summary


def _new_summary(seed):
    return {"seed": seed, "calls": 0, "findings": [], "known_skipped": 0, "known_causes": {}, "modules": [],
            "constructed": [], "targets": 0, "target_names": [], "called": set(), "hooks": set(), "failed_imports": {},
            "workers": 0,
            "outcomes": {}, "setup_seconds": 0.0}


def _run_lane(settings, lane, summary):
    next_index = lane

    def time_left():
        # As in the worker: the first pass over the targets may use the grace period.
        first_pass = -(-summary["targets"] * 10 // 9) + 1
        now = time.monotonic()
        return now < settings.deadline or (next_index < first_pass and now < settings.deadline + settings.grace)

    while time_left() and (settings.max_calls is None or next_index < settings.max_calls):
        summary["workers"] += 1
        next_index = _run_worker(settings, next_index, summary)
        if next_index is None:
            break


def _worker_environment(sandbox):
    environment = dict(os.environ)
    home = os.path.join(sandbox, "home")
    os.makedirs(home, exist_ok=True)
    environment.update({
        "HOME": home, "TMPDIR": sandbox, "TEMP": sandbox, "TMP": sandbox, "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "MPLCONFIGDIR": os.path.join(home, ".mpl"), "PYTHONDONTWRITEBYTECODE": "1", "HF_HUB_OFFLINE": "1",
        "HF_DATASETS_OFFLINE": "1", "TRANSFORMERS_OFFLINE": "1", "TOKENIZERS_PARALLELISM": "false",
        "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1", "NO_PROXY": "*", "PYTHONFAULTHANDLER": "1",
    })
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        environment.pop(name, None)
    # The worker imports what this process can: stand-in packages the tests put on the path included.
    environment["PYTHONPATH"] = os.pathsep.join(entry for entry in sys.path if entry)
    return environment


def _run_worker(settings, start, summary):
    """Runs one worker from call `start`; returns the index to go on from, or None when done."""
    step, sandbox, log = settings.lanes, settings.sandbox, settings.log
    read_end, write_end = os.pipe()
    output_path = os.path.join(sandbox, f"worker-{start % step}-{summary['workers']}.log")
    command = [sys.executable, os.path.abspath(__file__), "--worker", "--seed", str(settings.seed),
               "--start", str(start), "--step", str(step),
               "--deadline", repr(time.time() + (settings.deadline - time.monotonic())), "--grace", repr(settings.grace),
               "--report-fd", str(write_end)]
    if settings.max_calls is not None:
        command += ["--stop", str(settings.max_calls)]
    if settings.probe:
        command.append("--probe")
    if not KNOWN_FIXED_ELSEWHERE:
        command.append("--run-known")
    if settings.only:
        command += ["--only", settings.only]
    with open(output_path, "wb") as output:
        worker = subprocess.Popen(command, cwd=sandbox, env=_worker_environment(sandbox), stdin=subprocess.DEVNULL,
                                  stdout=output, stderr=subprocess.STDOUT, pass_fds=(write_end,))
    os.close(write_end)
    reader = _LineReader(read_end)
    current = None  # the call in progress: index and description
    last_ended = start - step
    ready = False
    finished_at = None
    try:
        while True:
            waited = settings.call_timeout if ready else SETUP_TIMEOUT
            line = reader.readline(waited)
            if line is _LineReader.TIMED_OUT:
                worker.kill()  # our own worker: the one process this driver started
                worker.wait()
                where = _where(current, ready, last_ended)
                summary["findings"].append({"kind": "hang", "index": current and current["index"], "case": where,
                                            "seconds": waited})
                log(f"HANG after {waited:.0f}s: {where}")
                if current is not None:
                    return current["index"] + step
                return last_ended + step if ready else None
            if not line:
                break
            message = json.loads(line)
            event = message["event"]
            if event == "ready":
                ready = True
                summary["modules"] = message["modules"]
                summary["targets"] = len(message["targets"])
                summary["target_names"] = message["targets"]
                summary["failed_imports"].update(message["failed_imports"])
                summary["setup_seconds"] = message["setup_seconds"]
                summary["constructed"] = message["constructed"]
            elif event == "begin":
                current = {"index": message["index"], "case": message["case"]}
                summary["called"].add(message["target"])
            elif event == "detail":
                current["case"] = message["case"]
            elif event == "end":
                last_ended = message["index"]
                summary["calls"] += 1
                outcome = message["outcome"]
                summary["outcomes"][outcome] = summary["outcomes"].get(outcome, 0) + 1
                if message.get("finding"):
                    summary["findings"].append({"kind": "SystemError", "index": message["index"],
                                                "case": current["case"], "detail": message["finding"]})
                    log(f"SystemError: {current['case']}: {message['finding']}")
                current = None
            elif event == "known":
                summary["known_skipped"] += 1
                summary["known_causes"][message["cause"]] = summary["known_causes"].get(message["cause"], 0) + 1
            elif event == "finished":
                finished_at = message["next"]
                summary["hooks"] |= set(message["hooks"])
    finally:
        reader.close()
    code = worker.wait()
    if code == 0 and finished_at is not None:
        return None
    with open(output_path, encoding="utf-8", errors="replace") as output:
        tail = _crash_report(output.read())
    where = _where(current, ready, last_ended)
    kind = f"killed by signal {-code}" if code < 0 else f"exited with status {code}"
    summary["findings"].append({"kind": kind, "index": current and current["index"], "case": where, "output": tail})
    log(f"CRASH ({kind}): {where}")
    if current is not None:
        return current["index"] + step
    return last_ended + step if ready else None


class _LineReader:
    """Lines from a worker's report pipe, each waited for at most a given time.

    The lines are split here rather than by a buffered file: a buffered reader
    takes every line already written in one read, and a `select` on the pipe then
    waits for more although complete lines are still in the buffer, so a quick
    call would be reported as a hang of the call before it.
    """

    TIMED_OUT = object()

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def readline(self, timeout):
        """The next whole line, "" at the end of the pipe, or TIMED_OUT when nothing came for `timeout` seconds."""
        while b"\n" not in self.pending:
            readable, _, _ = select.select([self.fd], [], [], timeout)
            if not readable:
                return self.TIMED_OUT
            chunk = os.read(self.fd, 65536)
            if not chunk:
                self.pending = b""  # a line cut short by the worker's death says nothing
                return ""
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("utf-8", "replace") + "\n"

    def close(self):
        os.close(self.fd)


def _where(current, ready, last_ended):
    """Where a worker was when it hung or died: in a call, between calls, or still setting up."""
    if current is not None:
        return current["case"]
    if ready:
        return f"between calls, after call {last_ended}"
    return "while importing, listing and constructing"


def _crash_report(output):
    """The interpreter's fatal-error report from a worker's output, without its list of extension modules."""
    start = output.rfind("Fatal Python error")
    report = output[start:] if start >= 0 else output[-2000:]
    return report.split("\nExtension modules:")[0][-2500:]


# ---------------------------------------------------------------------------
# Command line


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--budget", type=float, default=600.0, help="seconds for the whole session")
    parser.add_argument("--calls", type=int, default=None, help="stop after this many calls")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--lanes", type=int, default=2, help="workers running at once")
    parser.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--step", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--stop", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--deadline", type=float, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--grace", type=float, default=0.0, help=argparse.SUPPRESS)
    parser.add_argument("--report-fd", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--probe", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--only", default=None, help="fuzz only the targets whose qualified name matches this pattern")
    parser.add_argument("--run-known", action="store_true",
                        help="also run the cases listed as fixed elsewhere (to see whether they still crash)")
    options = parser.parse_args(argv)
    if options.run_known:
        KNOWN_FIXED_ELSEWHERE.clear()
    if options.worker:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import fuzz_worker

        return fuzz_worker.run(options, known_elsewhere, restricted)
    summary = run_campaign(options.seed, options.budget, options.calls, options.lanes,
                           log=lambda text: print(text, flush=True), only=options.only)
    print(format_summary(summary))
    return 1 if summary["findings"] else 0


def format_summary(summary):
    lines = [
        f"seed {summary['seed']}: {summary['calls']} calls in {summary['elapsed']}s over {summary['targets']} "
        f"targets of {len(summary['modules'])} modules, {summary['workers']} worker(s), "
        f"{summary['known_skipped']} known cases skipped; a worker starts in {summary['setup_seconds']}s",
    ]
    if summary["hooks"]:
        lines.append(f"  hooks found installed and called: {', '.join(sorted(summary['hooks']))}")
    for cause, count in sorted(summary["known_causes"].items()):
        lines.append(f"  skipped {count} case(s), known elsewhere: {cause}")
    for name, error in sorted(summary["failed_imports"].items()):
        lines.append(f"  not imported: {name}: {error}")
    outcomes = sorted(summary["outcomes"].items(), key=lambda item: -item[1])
    lines.append("  outcomes: " + ", ".join(f"{name} {count}" for name, count in outcomes[:12]))
    for finding in summary["findings"]:
        lines.append(f"  FINDING {finding['kind']} at call {finding['index']}: {finding['case']}")
        if finding.get("detail"):
            lines.append(f"    {finding['detail']}")
        if finding.get("output"):
            lines.append("    " + finding["output"].strip().replace("\n", "\n    ")[-1500:])
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
