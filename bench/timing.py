"""Wall-clock timing shared by the benchmarks."""

import gc
import statistics
import time


def best_of(run, repeats=5):
    """(best, median) seconds of `repeats` calls of `run`, each after a garbage collection."""
    times = []
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def timed(run):
    """Wall time of one call, with the garbage collector off, and the call's result."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = run()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def reset_peak():
    """The process's peak resident size back to its present size, so that a peak read next is the work's."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
