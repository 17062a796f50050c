"""Where the road `solve` takes spends its time and memory on many small constraints: vertex cover
(bench/workloads.py's family, m edges over m/5 nodes), phase by phase, on one thread by default.

The phases, each timed alone, each with its peak resident memory over the state just before it:
- `x.take(u) + x.take(v)`, the left sides (u and v already Python lists);
- `greater_equal(left, 1, axis=())`;
- `x.sum() + constraints`, the model;
- `to_intermediate_model` (a quadratic Binary objective, as `solve` asks for a QUBO solver);
- the intermediate model's `to_unconstrained_poly`;
- the model's own `to_unconstrained_poly`, for comparison.
Then everything is deleted (both QUBOs, the intermediate model and its mapping, the model, the constraints,
the left sides, the variables) and the garbage collected, without `malloc_trim`: what the process keeps is
printed over its resident size before the build and before the conversion.

Each run is a fresh process; a phase's row is its best time over `--repeats` runs and its least peak.
Prints each phase's seconds, microseconds and bytes per constraint, and each run's memory kept.

    PYTHONPATH=build/dev python3 bench/phases.py [--size 300000] [--threads 1] [--repeats 3]
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time

import kestrum
from timing import reset_peak
from workloads import QUBO_DEGREES, vertex_cover_data

PHASES = ("x.take(u) + x.take(v)", "greater_equal(..., axis=())", "x.sum() + constraints", "to_intermediate_model",
          "intermediate.to_unconstrained_poly", "model.to_unconstrained_poly")


def status(field):
    """A /proc/self/status size, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def phase(run):
    """(seconds, peak bytes over the resident size before, result) of one call, the collector off."""
    reset_peak()
    before = status("VmRSS")
    gc.disable()
    try:
        start = time.perf_counter()
        result = run()
        seconds = time.perf_counter() - start
    finally:
        gc.enable()
    return seconds, status("VmHWM") - before, result


def measure_here(size, threads):
    kestrum.set_num_threads(threads)
    d = vertex_cover_data(size, size)
    u, v = d["u"].tolist(), d["v"].tolist()
    gc.collect()
    before_build = status("VmRSS")
    x = kestrum.VariableGenerator().array("Binary", d["n"])
    rows = []

    def step(run):
        seconds, peak, result = phase(run)
        rows.append((seconds, peak))
        return result

    left = step(lambda: x.take(u) + x.take(v))
    constraints = step(lambda: kestrum.greater_equal(left, 1, axis=()))
    model = step(lambda: x.sum() + constraints)
    gc.collect()
    before_conversion = status("VmRSS")
    intermediate, mapping = step(lambda: model.to_intermediate_model(kestrum.AcceptableDegrees(**QUBO_DEGREES)))
    qubo = step(lambda: intermediate.to_unconstrained_poly())
    own = step(lambda: model.to_unconstrained_poly())
    if len(qubo) != len(own):
        raise SystemExit("the road's QUBO and the model's own differ")
    del qubo, own, intermediate, mapping, model, constraints, left, x
    gc.collect()
    after = status("VmRSS")
    return {"phases": rows, "kept over build": after - before_build, "kept over conversion": after - before_conversion}


def measure_once(size, threads):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(size), str(threads)],
                          capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"phases of {size} on {threads} threads failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(args):
    load = os.getloadavg()[0]
    runs = [measure_once(args.size, args.threads) for _ in range(args.repeats)]
    m = args.size
    print(f"vertex cover, {m} edges over {vertex_cover_data(m, m)['n']} nodes, the road solve takes, phase by phase; "
          f"{args.threads} thread(s), best of {args.repeats} fresh processes; load {load:.2f} before, "
          f"{os.getloadavg()[0]:.2f} after")
    print(f"  {'phase':<38}{'seconds':>9}{'us each':>9}{'peak MiB':>10}{'B each':>8}")
    for k, name in enumerate(PHASES):
        seconds = min(r["phases"][k][0] for r in runs)
        peak = min(r["phases"][k][1] for r in runs)
        print(f"  {name:<38}{seconds:>9.3f}{seconds / m * 1e6:>9.2f}{peak / 2**20:>10.0f}{peak / m:>8.0f}")
    kept = ", ".join(f"{r['kept over build'] / 2**20:.0f} ({r['kept over conversion'] / 2**20:.0f})" for r in runs)
    print(f"  kept after deleting everything and collecting, no malloc_trim, MiB over the resident size before "
          f"the build (before the conversion), each run: {kept}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(measure_here(int(sys.argv[2]), int(sys.argv[3]))))
    else:
        parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
        parser.add_argument("--size", type=int, default=300_000, help="edges, one constraint each (default 300000)")
        parser.add_argument("--threads", type=int, default=1, help="kestrum's thread count (default 1)")
        parser.add_argument("--repeats", type=int, default=3, help="fresh processes (default 3)")
        main(parser.parse_args())
