"""The timing the benchmarks share: the median of several runs of one action,
so a single slow run on a shared machine does not move the reported number."""
import statistics
import time

RUNS = 5


def median_time(action, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
