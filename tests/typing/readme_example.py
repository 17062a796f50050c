"""The README's example with annotations.

tests/test_stub.py checks it with `mypy --strict` against the installed stub and
runs it: the modelling, the LP and QPLIB round trip and a dry run of the hosted
client run here; `on_service` needs the service and is only type-checked.
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path
from typing import Any, Optional

import kestrum


def at(array: kestrum.PolyArray[Any], *index: int) -> kestrum.Poly:
    # An array whose type does not carry its dimensions gives an array type for
    # any index; a full index gives one polynomial.
    element = array[index]
    assert isinstance(element, kestrum.Poly)
    return element


def build() -> tuple[kestrum.Model, kestrum.Poly, kestrum.ConstraintList, kestrum.Poly]:
    """The model of the README; also the one-hot rows alone, which the client takes as they are."""
    gen = kestrum.VariableGenerator()
    q = gen.array("Binary", 4, 3)
    p: kestrum.Poly = (q[0, :].sum() - 1) ** 2
    print(p)
    print(q.reshape(3, 4).T[::-1])

    n: kestrum.Poly = gen.scalar("Integer", bounds=(0, 5))
    m: kestrum.Matrix = gen.matrix("Binary", 3)
    print(n, m)

    c = kestrum.one_hot(q, axis=1)
    assert isinstance(c, kestrum.ConstraintList)  # an axis left: one constraint per row
    c += kestrum.less_equal(q[:, 0].sum(), 2)
    penalty: kestrum.Poly = c[0].penalty
    print(penalty)
    satisfied: bool = c[0].is_satisfied({at(q, 0, 0): 1, at(q, 0, 1): 0, at(q, 0, 2): 0})
    print(satisfied)

    model: kestrum.Model = p + c
    print(model.to_unconstrained_poly())
    degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
    intermediate, mapping = model.to_intermediate_model(degrees)
    print(intermediate, mapping)

    kestrum.set_num_threads(4)
    kestrum.set_seed(0)
    rows = kestrum.one_hot(q, axis=1)
    assert isinstance(rows, kestrum.ConstraintList)
    return model, p, rows, at(q, 0, 0)


def dry_run(model: kestrum.Model, p: kestrum.Poly, rows: kestrum.ConstraintList, folder: Path) -> None:
    client = kestrum.TarnwellClient(token="...", url="https://api.tarnwell.example")
    client.parameters.timeout = 1000
    client.parameters.outputs.num_outputs = 5
    client.write_request_data = folder / "request.json"
    client.solve(p, rows, dry_run=True)
    assert (folder / "request.json").is_file()
    # solve converts the model first (the less_equal row brings an integer slack).
    converted = kestrum.solve(model, client, dry_run=True)
    print(converted.intermediate.num_variables)


def on_service(model: kestrum.Model, p: kestrum.Poly, c: kestrum.ConstraintList, q00: kestrum.Poly) -> None:
    client = kestrum.TarnwellClient(token="...", url="https://api.tarnwell.example")
    result = client.solve(p, c)
    print(result.energies, result.spins[0])

    solved = kestrum.solve(model, client, num_solves=3)
    best = solved.best
    value: float = best.values[q00]
    print(best.objective, best.feasible, value)
    for solution in solved:
        print(solution.objective, solution.time)
    print(solved.total_time, solved.intermediate.num_variables)
    results = kestrum.parallel_solve([model, model], client, concurrency=2)
    print(results)


def files(model: kestrum.Model, folder: Path) -> None:
    kestrum.save_lp(model, folder / "model.lp")
    loaded, gen = kestrum.load_lp(folder / "model.lp")
    kestrum.save_qplib(loaded, str(folder / "model.qplib"))
    again, gen = kestrum.load_qplib(folder / "model.qplib")
    print(again, gen)


def main(argv: Optional[list[str]] = None) -> int:
    model, p, rows, _ = build()
    with tempfile.TemporaryDirectory() as tmp:
        dry_run(model, p, rows, Path(tmp))
        files(model, Path(tmp))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
