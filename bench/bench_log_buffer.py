"""Adaptive log buffer: one million `add` calls against plain appends.

One line per peer: records, capacity, our median time, the peer's median time
and their ratio (ours / peer). The goal is a ratio within 1.5 against a plain
list append per record.

    python bench/bench_log_buffer.py [--records N] [--capacity C] [--repeats R]
"""
import argparse
import collections
import time

from _timing import interleaved_medians, report
from quelvar_sdk.fast.train.sorvane import AdaptiveLogBuffer


def time_buffer(records, capacity):
    buffer = AdaptiveLogBuffer(max_size=capacity)
    add = buffer.add
    start = time.perf_counter()
    for record in records:
        add(record)
    return time.perf_counter() - start


def time_list(records, capacity):
    kept = []
    append = kept.append
    start = time.perf_counter()
    for record in records:
        append(record)
    return time.perf_counter() - start


def time_step_read(records, capacity):
    # The least any `add` must do: read each record's step through a call.
    read = dict.get
    start = time.perf_counter()
    for record in records:
        read(record, "step", 0)
    return time.perf_counter() - start


def time_deque(records, capacity):
    kept = collections.deque(maxlen=capacity)
    append = kept.append
    start = time.perf_counter()
    for record in records:
        append(record)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--capacity", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=7)
    options = parser.parse_args()

    records = [{"step": step, "loss": 1.0 / step, "learning_rate": 1e-4} for step in range(1, options.records + 1)]
    timers = {"buffer": time_buffer, "list": time_list, "deque": time_deque, "step read": time_step_read}
    medians = interleaved_medians({name: (lambda timer=timer: timer(records, options.capacity))
                                   for name, timer in timers.items()}, options.repeats)
    sizes = f"records={options.records} capacity={options.capacity}"
    for peer in ("list", "deque"):
        report(f"{sizes} AdaptiveLogBuffer.add", medians["buffer"], medians[peer], f"{peer}.append")
    # For scale: reading the step alone, against the list append.
    report(f"{sizes} step read only (for scale)", medians["step read"], medians["list"], "list.append")


if __name__ == "__main__":
    main()
