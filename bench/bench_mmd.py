"""Discrepancy permutation test: our module against the NumPy transcription and
against the arithmetic floor, on one thread and on all cores.

Case: cosine kernel, 1,000 rows per side of 384 float32 columns, 1,000
permutations, end to end (kernel included). The floor is what any
implementation of this design must compute, timed with NumPy in the same run:
one float32 Gram product of the pooled (normalised) rows plus one float32
product of the kernel with the 2,000 x 1,000 label matrix. One line per case
through `_timing.report` (ours / peer; the goals against the floor are at most
1.3 on one thread and 1.5 on all cores). Ours and the floor's two products take
turns run by run, so a busy moment of a shared machine hits them alike.
"""
import os
import sys

import numpy as np
from threadpoolctl import threadpool_limits

from _timing import RUNS, interleaved_medians, median_time, report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fast", "algorithms"))
from discrepancy_transcription import transcribed_test  # noqa: E402

from quelvar_sdk.fast.algorithms.vantic import permutation_test_vantic  # noqa: E402

PER_SIDE, COLUMNS, PERMUTATIONS = 1_000, 384, 1_000


def once(action):
    return lambda: median_time(action, runs=1)


def main():
    rng = np.random.RandomState(0)
    X = rng.randn(PER_SIDE, COLUMNS).astype(np.float32)
    Y = (rng.randn(PER_SIDE, COLUMNS) + 0.02).astype(np.float32)
    Z = np.vstack([X, Y])
    normalized = (Z / np.linalg.norm(Z, axis=1, keepdims=True)).astype(np.float32)
    labels = (rng.rand(2 * PER_SIDE, PERMUTATIONS) < 0.5).astype(np.float32)
    sizes = f"N={2 * PER_SIDE} ({PER_SIDE} per side) d={COLUMNS} permutations={PERMUTATIONS}"

    all_cores = os.cpu_count() or 1
    for threads in (1, all_cores):
        with threadpool_limits(limits=threads):
            kernel = normalized @ normalized.T
            times = interleaved_medians({
                "ours": once(lambda: permutation_test_vantic(X, Y, n_permutations=PERMUTATIONS, random_state=0)),
                "gram": once(lambda: normalized @ normalized.T),
                "product": once(lambda: kernel @ labels),
            }, 2 * RUNS + 1)
            floor = times["gram"] + times["product"]
            transcription = median_time(lambda: transcribed_test(X, Y, n_permutations=PERMUTATIONS, random_state=0))
            report(f"permutation test {sizes} threads={threads}", times["ours"], transcription, "transcription")
            report(f"permutation test {sizes} threads={threads}", times["ours"], floor, "arithmetic floor")


if __name__ == "__main__":
    main()
