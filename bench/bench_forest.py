"""Isolation forest: our module against scikit-learn's forest and the NumPy
transcription, 100 trees of 256 rows on 384 float32 columns, on one thread and
on all cores. Prints one line per case: sizes, our median time, the peer's,
and how many times faster ours is (peer / ours). Ours and the peer take turns
run by run, so a busy moment of a shared machine hits both alike.

On all cores, a last line compares our scoring of the 10,000 rows with one
thread's time divided by the core count (1.0 is perfect scaling; 1,000 rows
are scored on one thread whatever the limit, since waking a team costs more).

The transcription's scoring walks rows one at a time in Python, so it is timed
on the 1,000-row data only.
"""
import os
import statistics
import sys

import numpy as np
from sklearn.ensemble import IsolationForest as ScikitForest
from threadpoolctl import threadpool_limits

from _timing import RUNS, median_time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fast", "algorithms"))
from forest_transcription import ReferenceForest  # noqa: E402

from quelvar_sdk.fast.algorithms.thornel import IsolationForest  # noqa: E402

TREES, DRAW, COLUMNS = 100, 256, 384


def rows_with_outliers(count):
    rng = np.random.RandomState(count)
    X = rng.randn(count, COLUMNS).astype(np.float32)
    X[: count // 50] += 4.0
    return X


def taking_turns(ours, peer, rounds):
    """Median seconds of `ours()` and of `peer()`, run alternately `rounds` times."""
    ours_times, peer_times = [], []
    for _ in range(rounds):
        ours_times.append(median_time(ours, runs=1))
        peer_times.append(median_time(peer, runs=1))
    return statistics.median(ours_times), statistics.median(peer_times)


def report(case, rows, threads, ours, peer_label, peer):
    print(f"{case:17s} rows={rows:6d} cols={COLUMNS} trees={TREES} draw={DRAW} threads={threads:>3}: "
          f"ours {ours * 1e3:9.2f} ms, {peer_label} {peer * 1e3:9.2f} ms, {peer / ours:7.1f}x faster", flush=True)


def main():
    all_cores = os.cpu_count() or 1
    one_thread_scoring = {}
    for threads in (1, all_cores):
        with threadpool_limits(limits=threads):
            for rows in (1_000, 10_000):
                X = rows_with_outliers(rows)
                ours = IsolationForest(n_estimators=TREES, max_samples=DRAW, random_state=0)
                scikit = ScikitForest(n_estimators=TREES, max_samples=DRAW, random_state=0,
                                      n_jobs=None if threads == 1 else threads)
                transcription = ReferenceForest(n_estimators=TREES, max_samples=DRAW, random_state=0)

                fit_ours, fit_scikit = taking_turns(lambda: ours.fit(X), lambda: scikit.fit(X), 3 * RUNS)
                report("fit", rows, threads, fit_ours, "scikit-learn fit", fit_scikit)
                report("fit", rows, threads, fit_ours, "transcription fit", median_time(lambda: transcription.fit(X)))

                ours.decision_function(X)
                score_ours, score_scikit = taking_turns(lambda: ours.decision_function(X),
                                                        lambda: scikit.score_samples(X), 5 * RUNS)
                report("decision_function", rows, threads, score_ours, "scikit-learn score_samples", score_scikit)
                if rows <= 1_000:
                    report("decision_function", rows, threads, score_ours, "transcription decision_function",
                           median_time(lambda: transcription.decision_function(X)))
                if threads == 1:
                    one_thread_scoring[rows] = score_ours
                elif rows == 10_000:
                    ideal = one_thread_scoring[rows] / all_cores
                    print(f"decision_function rows={rows:6d} threads={threads:>3}: ours {score_ours * 1e3:.2f} ms, "
                          f"one thread / {all_cores} {ideal * 1e3:.2f} ms, ratio {score_ours / ideal:.2f}", flush=True)


if __name__ == "__main__":
    main()
