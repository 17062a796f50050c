"""Evaluating at a solution's values: a 10-variable model (a Binary matrix objective and one equality) is
solved on the local stand-in of the hosted service, then `calls` evaluations at `result.best.values`
are timed for each form: the objective as a polynomial, its variables as an array, the matrix, and the
constraint's `is_satisfied`. The generator is empty, or holds 400,000 other variables made before the
model's. Each row runs in a fresh process; best of 5. Prints microseconds per call and the ratio of the
two generators, which must stay near 1: a call costs what the model holds, not what the generator holds.

    PYTHONPATH=build/dev python3 bench/evaluate.py [calls]
"""

import json
import os
import subprocess
import sys

FORMS = ["Poly.evaluate", "PolyArray.evaluate", "Matrix.evaluate", "is_satisfied"]

CHILD = r"""
import json, sys
sys.path.insert(0, {here!r})
import numpy as np
import kestrum
from timing import best_of
calls, unused, url = {calls}, {unused}, {url!r}
gen = kestrum.VariableGenerator()
if unused:
    gen.array("Binary", unused)
m = gen.matrix("Binary", 10)
m.quadratic[:] = np.random.default_rng(0).uniform(-1, 1, (10, 10))
x = m.variable_array
c = kestrum.equal_to(x.sum(), 5)
values = kestrum.solve(m + c, kestrum.TarnwellClient(url=url)).best.values
p = m.to_poly()
forms = [lambda: p.evaluate(values), lambda: x.evaluate(values), lambda: m.evaluate(values),
         lambda: c.is_satisfied(values)]

def repeat(form):
    for _ in range(calls):
        form()

print(json.dumps([best_of(lambda: repeat(form))[0] / calls * 1e6 for form in forms]))
"""


def run(calls, unused, url):
    script = CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), calls=calls, unused=unused, url=url)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    service = subprocess.Popen([sys.executable, "-m", "tarnwell_standin"], cwd=root, stdout=subprocess.PIPE,
                               text=True)
    try:
        url = service.stdout.readline().strip()
        print(f"{calls} evaluations at result.best.values of a 10-variable model; microseconds per call")
        print(f"  {'':<34}" + "".join(f"{form:>20}" for form in FORMS))
        rows = {unused: run(calls, unused, url) for unused in (0, 400_000)}
        for unused, row in rows.items():
            print(f"  {f'{unused} other variables':<34}" + "".join(f"{t:>20.2f}" for t in row))
        ratios = [big / small for big, small in zip(rows[400_000], rows[0])]
        print(f"  {'400000 / 0':<34}" + "".join(f"{r:>20.2f}" for r in ratios))
    finally:
        service.terminate()
        service.wait()


if __name__ == "__main__":
    main()
