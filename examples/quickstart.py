"""The README's first model: three workers to three tasks at the least cost,
solved on the hosted annealing service (or the local stand-in,
`python3 -m tarnwell_standin`, whose url goes in TARNWELL_URL)."""

import os
import sys

import kestrum

url = os.environ.get("TARNWELL_URL")
if not url:
    sys.exit("set TARNWELL_URL to the service's url (python3 -m tarnwell_standin prints one)")

gen = kestrum.VariableGenerator()
q = gen.array("Binary", 3, 3)  # q[i, j] = 1 when worker i takes task j
cost = [[4, 2, 7], [3, 6, 1], [5, 8, 2]]
constraints = kestrum.one_hot(q, axis=1) + kestrum.one_hot(q, axis=0)
constraints *= 10
model = (q * cost).sum() + constraints

client = kestrum.TarnwellClient(token=os.environ.get("TARNWELL_TOKEN", ""), url=url)
result = kestrum.solve(model, client)
print(result.best.objective, result.best.feasible)
for worker, row in enumerate(q.evaluate(result.best.values)):
    tasks = [j for j, taken in enumerate(row) if taken == 1]
    print(f"worker {worker} takes task {', '.join(map(str, tasks)) or 'none'}")
