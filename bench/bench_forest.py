"""Isolation forest: our module against scikit-learn's forest and the NumPy
transcription, 100 trees of 256 rows on 384 float32 columns, on one thread and
on all cores. One line per case through `_timing.report`: our median time, the
peer's, and ours / peer (below 1 we are faster; the goals are at most 1/12 for
scoring and fitting against scikit-learn). Ours and scikit-learn take turns run
by run, so a busy moment of a shared machine hits both alike.

On all cores, a last line compares our scoring of the 10,000 rows with one
thread's time divided by the core count (1.0 is perfect scaling; 1,000 rows
are scored on one thread whatever the limit, since waking a team costs more).

The transcription's scoring walks rows one at a time in Python, so it is timed
on the 1,000-row data only.
"""
import os
import sys

import numpy as np
from sklearn.ensemble import IsolationForest as ScikitForest
from threadpoolctl import threadpool_limits

from _timing import RUNS, interleaved_medians, median_time, report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fast", "algorithms"))
from forest_transcription import ReferenceForest  # noqa: E402

from quelvar_sdk.fast.algorithms.thornel import IsolationForest  # noqa: E402

TREES, DRAW, COLUMNS = 100, 256, 384


def rows_with_outliers(count):
    rng = np.random.RandomState(count)
    X = rng.randn(count, COLUMNS).astype(np.float32)
    X[: count // 50] += 4.0
    return X


def once(action):
    return lambda: median_time(action, runs=1)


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
                sizes = f"rows={rows} cols={COLUMNS} trees={TREES} draw={DRAW} threads={threads}"

                fit = interleaved_medians({"ours": once(lambda: ours.fit(X)), "peer": once(lambda: scikit.fit(X))},
                                          3 * RUNS)
                report(f"fit {sizes}", fit["ours"], fit["peer"], "scikit-learn fit")
                report(f"fit {sizes}", fit["ours"], median_time(lambda: transcription.fit(X)), "transcription fit")

                ours.decision_function(X)
                scoring = interleaved_medians({"ours": once(lambda: ours.decision_function(X)),
                                               "peer": once(lambda: scikit.score_samples(X))}, 5 * RUNS)
                report(f"decision_function {sizes}", scoring["ours"], scoring["peer"], "scikit-learn score_samples")
                if rows <= 1_000:
                    report(f"decision_function {sizes}", scoring["ours"],
                           median_time(lambda: transcription.decision_function(X)), "transcription decision_function")
                if threads == 1:
                    one_thread_scoring[rows] = scoring["ours"]
                elif rows == 10_000:
                    report(f"decision_function {sizes} scaling", scoring["ours"],
                           one_thread_scoring[rows] / all_cores, f"one thread / {all_cores}")


if __name__ == "__main__":
    main()
