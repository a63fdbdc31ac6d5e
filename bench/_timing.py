"""The timing and the report line every benchmark shares.

Times are medians of several runs, so a single slow run on a shared machine does
not move the reported number. Each case prints one line through `report`:

    <case>: ours <time> <unit>, <peer> <time> <unit>, ratio <ours / peer>

The ratio is always our time divided by the peer's: below 1 we are faster.
"""
import statistics
import time
import timeit

RUNS = 5


def median_time(action, runs=RUNS, prepare=None):
    """Median seconds of `action()`; with `prepare`, of `action(prepare())`, the
    preparation made fresh before each run and not timed."""
    times = []
    for _ in range(runs):
        argument = prepare() if prepare is not None else None
        start = time.perf_counter()
        action(argument) if prepare is not None else action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def per_call(action, number, repeat=7, namespace=None):
    """Median seconds of one call of `action` (a callable, or a statement run in
    `namespace`), over `repeat` timings of `number` calls each."""
    times = timeit.repeat(action, globals=namespace, number=number, repeat=repeat)
    return statistics.median(times) / number


def interleaved_medians(timers, rounds):
    """Median of what each timer returns (seconds), the timers taking turns
    round by round, so a noisy moment of the machine hits every contender alike."""
    samples = {name: [] for name in timers}
    for _ in range(rounds):
        for name, timer in timers.items():
            samples[name].append(timer())
    return {name: statistics.median(values) for name, values in samples.items()}


UNITS = {"s": 1.0, "ms": 1e3, "us": 1e6, "ns": 1e9}


def report(case, ours, peer, peer_name="peer", unit="ms"):
    """Prints one case: both times (given in seconds) in `unit`, and ours / peer."""
    scale = UNITS[unit]
    print(f"{case}: ours {ours * scale:9.3f} {unit}, {peer_name} {peer * scale:9.3f} {unit}, ratio {ours / peer:.2f}")
