"""Decoding many answers on one thread, against dimod's SampleSet.from_samples_cqm.

The model: n Binary variables, a sparse quadratic objective (3n pairs) and 20 linear inequalities of 50
variables each (bench/solve.py's model). The samples: random 0/1 rows as 8-bit integers.

- kestrum: value lists built from the rows (as a client reads an answer), then the solve driver's
  decoding (values of the user's variables through the conversion's mapping, objective, feasibility),
  everything kept as a result keeps it; through the test module.
- dimod: `SampleSet.from_samples_cqm` on the same rows (energies, feasibility), the sample set kept.

Each measurement runs in a fresh process on one thread, the peers in turns; the best of five is kept (kestrum's pool set to 1); the peak resident
memory of the call (ru_maxrss after minus before, inputs already built) is divided by the number of
samples. A last table decodes 200 samples with 0 and 400,000 other variables in the generator before
the model's: the memory per sample must not follow them. Prints seconds, bytes per sample and the ratios.

    PYTHONPATH=build/dev python3 bench/decode.py [samples [n]]
"""

import json
import os
import subprocess
import sys

REPEATS = 5

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, {here!r})
import numpy as np
peer, samples, n, unused = {peer!r}, {samples}, {n}, {unused}

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

import kestrum
import kestrum_testing
from solve import build
kestrum.set_num_threads(1)
kestrum_testing.set_num_threads(1)
model, cqm = build(n, 3 * n, 20, 50, unused=unused)
client = kestrum.TarnwellClient()
intermediate, mapping = model.to_intermediate_model(client.acceptable_degrees)
width = len(intermediate.get_variables(True))
# The intermediate model has a table of its own: its first n variables are the model's.
rows = np.random.default_rng(1).integers(0, 2, size=(samples, width), dtype=np.int8)
sample_rows, labels = np.ascontiguousarray(rows[:, :n]), list(range(n))
import dimod
before = peak()
if peer == "kestrum":
    seconds, kept = kestrum_testing.decode_rows_kept(model, mapping, rows, 0, unused + n)
else:
    start = time.perf_counter()
    kept = dimod.SampleSet.from_samples_cqm((sample_rows, labels), cqm)
    seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "bytes": (peak() - before) / samples}}))
"""


def run(peer, samples, n, unused=0):
    script = CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), peer=peer, samples=samples, n=n,
                          unused=unused)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 30_000
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000
    print(f"decoding {samples} samples of {n} Binary variables on one thread; best of {REPEATS} fresh processes")
    # In turns, so that load from other processes falls on both alike; the fastest run of each is kept.
    runs = {peer: [] for peer in ("dimod", "kestrum")}
    for _ in range(REPEATS):
        for peer, kept in runs.items():
            kept.append(run(peer, samples, n))
    dimod, ours = (min(kept, key=lambda row: row["seconds"]) for kept in runs.values())
    print(f"  {'':<34}{'seconds':>9}{'bytes/sample':>14}{'time / dimod':>14}{'memory / dimod':>16}")
    print(f"  {'dimod from_samples_cqm':<34}{dimod['seconds']:>9.3f}{dimod['bytes']:>14.0f}")
    print(f"  {'kestrum':<34}{ours['seconds']:>9.3f}{ours['bytes']:>14.0f}"
          f"{ours['seconds'] / dimod['seconds']:>14.2f}{ours['bytes'] / dimod['bytes']:>16.2f}")
    few = 200
    print(f"kestrum, {few} samples, the generator holding other variables before the model's:")
    for unused in (0, 400_000):
        row = run("kestrum", few, n, unused)
        print(f"  {unused:>8} other variables: {row['seconds']:.3f} s, {row['bytes']:.0f} bytes per sample")

if __name__ == "__main__":
    main()
