"""Timing helpers shared by the benchmark scripts (run them from the checkout:
the script's own folder is first on the search path, so `import timing` works)."""
import statistics
import time


def samples(fn, runs):
    """The seconds each of `runs` calls of `fn()` took."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def best(fn, runs=5):
    return min(samples(fn, runs))


def best_and_median(fn, runs):
    times = samples(fn, runs)
    return min(times), statistics.median(times)
