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
