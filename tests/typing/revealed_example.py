"""Types a checker works out from the stub, each `reveal_type` line ending with the text
mypy --strict must reveal for it, then, where basedpyright's differs beyond how it names
classes, `# pyright: ` and that text.

tests/test_stub.py checks the texts under both checkers (strict, no error), then calls
the functions (`refused` aside) on real objects and checks every revealed value against
its text. In `refused`, each call fails
at run time, so the checker must refuse it: under --strict a `type: ignore` that no
error needs is itself an error.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from typing_extensions import reveal_type

import kestrum


def cut(x: kestrum.PolyArray[kestrum.Dim1], pairs: list[tuple[int, int]]) -> kestrum.Poly:
    # The callback's parameter is the item type: e[0] is an int.
    return kestrum.sum(pairs, lambda e: x[e[0]] + x[e[1]] - 2 * x[e[0]] * x[e[1]])


def sums(gen: kestrum.VariableGenerator) -> None:
    x = gen.array("Binary", 4)
    reveal_type(kestrum.sum(range(4), lambda i: x[i]))  # kestrum.Poly
    reveal_type(kestrum.sum({0, 2}, lambda i: x[i] * 2))  # kestrum.Poly
    reveal_type(kestrum.sum((i for i in range(3)), lambda i: x[i]))  # kestrum.Poly
    reveal_type(kestrum.sum(x, lambda v: v * v.degree()))  # kestrum.Poly
    reveal_type(cut(x, [(0, 1), (1, 2)]))  # kestrum.Poly


def iteration(gen: kestrum.VariableGenerator, x: kestrum.PolyArray[kestrum.Dim1], values: kestrum.Values) -> None:
    m = gen.array("Binary", 2, 3)
    reveal_type(list(gen.array("Binary", ())))  # list[kestrum.Poly]
    reveal_type(list(x))  # list[kestrum.Poly]
    reveal_type(list(m))  # list[kestrum.PolyArray[kestrum.Dim1]]
    reveal_type(list(gen.array("Binary", 2, 1, 2)))  # list[kestrum.PolyArray[kestrum.Dim2]]
    reveal_type(list(gen.array("Binary", 1, 2, 1, 2)))  # list[kestrum.PolyArray[kestrum.Dim3]]
    reveal_type(list(gen.array("Binary", (1, 1, 1, 1, 2))))  # list[kestrum.Poly | kestrum.PolyArray[kestrum.Dim]]
    reveal_type(next(iter(m)))  # kestrum.PolyArray[kestrum.Dim1]
    reveal_type(iter(x).__next__())  # kestrum.Poly
    reveal_type([v.degree() for v in x])  # list[int]
    reveal_type([values[v] for v in x])  # list[float]
    reveal_type([row.sum() for row in m])  # list[kestrum.Poly]


def modelling(gen: kestrum.VariableGenerator) -> None:
    x = gen.array("Binary", 3)
    reveal_type(gen.scalar("Integer", bounds=(0, 3), name="n"))  # kestrum.Poly
    reveal_type(gen.scalar(kestrum.VariableType.Real, (None, 1.5)))  # kestrum.Poly
    p = x[0] + 2 * x[1] * x[2]
    v = gen.variables[1]
    reveal_type(p.substitute({x[0]: 1, x[2]: 0.0}))  # kestrum.Poly
    reveal_type(p.substitute({v: x[0]}))  # kestrum.Poly
    mixed: dict[kestrum.Poly | kestrum.Variable, kestrum.Poly | float] = {x[0]: x[2], v: 1}
    reveal_type(p.substitute(mixed))  # kestrum.Poly
    reveal_type(kestrum.ConstraintList([kestrum.one_hot(x)]))  # kestrum.ConstraintList
    reveal_type(kestrum.ConstraintList(kestrum.one_hot(x[i : i + 2]) for i in range(2)))  # kestrum.ConstraintList


def solving(model: kestrum.Model, client: kestrum.TarnwellClient) -> None:
    reveal_type(kestrum.solve(model, client, dry_run=True))  # kestrum.Result[kestrum.TarnwellClient]
    result = kestrum.solve(model, client, num_solves=2)
    reveal_type(result.split[1])  # kestrum.Result[kestrum.TarnwellClient]
    reveal_type(list(result.split))  # list[kestrum.Result[kestrum.TarnwellClient]]
    reveal_type(kestrum.parallel_solve([model, model], client))  # list[kestrum.Result[kestrum.TarnwellClient] | None]
    reveal_type(kestrum.parallel_solve(model, [client], dry_run=True))  # list[kestrum.Result[kestrum.TarnwellClient] | None]
    reveal_type(result.client_result)  # kestrum.TarnwellClient.Result | None
    reveal_type(result.split[0].client_result)  # kestrum.TarnwellClient.Result | None


def records(
    dwave: kestrum.Result[kestrum.DWaveSamplerClient],
    hybrid: kestrum.Result[kestrum.LeapHybridSamplerClient],
    cqm: kestrum.Result[kestrum.LeapHybridCQMSamplerClient],
    da4: kestrum.Result[kestrum.FujitsuDA4Client],
    da3c: kestrum.Result[kestrum.FujitsuDA3cClient],
    sqbm: kestrum.Result[kestrum.ToshibaSQBM2Client],
    gurobi: kestrum.Result[kestrum.GurobiClient],
    nec: kestrum.Result[kestrum.NECVA2Client],
    das: kestrum.Result[kestrum.DASClient],
    hitachi: kestrum.Result[kestrum.HitachiClient],
    some: kestrum.Result[kestrum.KestrumClient],
) -> None:
    reveal_type(dwave.client_result)  # dimod.sampleset.SampleSet | None
    reveal_type(hybrid.client_result)  # dimod.sampleset.SampleSet | None
    reveal_type(cqm.client_result)  # dimod.sampleset.SampleSet | None
    reveal_type(da4.client_result)  # kestrum.FujitsuDA4Client.Result | None
    reveal_type(da3c.client_result)  # kestrum.FujitsuDA4Client.Result | None
    reveal_type(sqbm.client_result)  # kestrum.ToshibaSQBM2Client.Result | None
    reveal_type(gurobi.client_result)  # kestrum.GurobiClient.Result | None
    reveal_type(nec.client_result)  # kestrum.NECVA2Client.Result | None
    reveal_type(das.client_result)  # kestrum.DASClient.Result | None
    reveal_type(hitachi.client_result)  # kestrum.HitachiClient.Result | None
    reveal_type(some.client_result)  # kestrum.TarnwellClient.Result | dimod.sampleset.SampleSet | kestrum.FujitsuDA4Client.Result | kestrum.ToshibaSQBM2Client.Result | kestrum.GurobiClient.Result | kestrum.NECVA2Client.Result | kestrum.DASClient.Result | kestrum.HitachiClient.Result | None


def any_client(result: kestrum.Result[kestrum.KestrumClient]) -> kestrum.Result[kestrum.KestrumClient]:
    return result


def numbers_and_shapes(
    gen: kestrum.VariableGenerator,
    cost: npt.NDArray[np.int64],
    flag: bool,
    model: kestrum.Model,
    da: kestrum.FujitsuDA4Client,
    tarnwell: kestrum.TarnwellClient,
    da_result: kestrum.Result[kestrum.FujitsuDA4Client],
) -> None:
    v = gen.array("Binary", 3)
    m = gen.array("Binary", 2, 3)
    p = v[0]
    # A 1-D operand drops a dimension.
    reveal_type(m @ v)  # kestrum.PolyArray[kestrum.Dim1]
    reveal_type(gen.array("Binary", 2, 4, 3) @ v)  # kestrum.PolyArray[kestrum.Dim2]
    reveal_type(v @ gen.array("Binary", 3, 2))  # kestrum.PolyArray[kestrum.Dim1]
    reveal_type(v @ v)  # kestrum.Poly
    reveal_type(m @ gen.array("Binary", 3, 2))  # kestrum.PolyArray[kestrum.Dim2]
    reveal_type([row.sum() for row in m @ v.reshape(3, 1)])  # list[kestrum.Poly]
    # An overload for any array comes after those for a number of dimensions.
    reveal_type(m.take(0, axis=1))  # kestrum.PolyArray[kestrum.Dim1]
    reveal_type(m.sum())  # kestrum.Poly
    # numpy scalars as numbers, indices, shapes, bounds and axes.
    reveal_type(v * np.int64(3))  # kestrum.PolyArray[kestrum.Dim1]
    reveal_type(v * np.float32(2))  # kestrum.PolyArray[kestrum.Dim1]
    reveal_type(p * np.int64(3) + np.float32(0.5))  # kestrum.Poly
    reveal_type(v[np.int64(1)])  # kestrum.Poly
    reveal_type(kestrum.less_equal(p, np.int64(1)))  # kestrum.Constraint
    reveal_type(kestrum.clamp(p, (np.int64(1), 3)))  # kestrum.Constraint
    reveal_type(gen.array("Binary", np.int64(3)))  # kestrum.PolyArray[kestrum.Dim1]
    reveal_type(gen.scalar("Integer", bounds=(0, np.int64(3))))  # kestrum.Poly
    reveal_type(m.sum(axis=np.int64(1)))  # kestrum.PolyArray[kestrum.Dim1]
    # A flag held in a variable.
    reveal_type(kestrum.solve(model, da, dry_run=flag))  # kestrum.Result[kestrum.FujitsuDA4Client]
    # Dimensions from a numpy shape: ints where the shape is typed; where it is not (Any, as
    # in examples/assignment.py), mypy takes the dimensions one by one, and basedpyright
    # follows the typing rules for Any arguments to several overloads: Unknown.
    shape: tuple[int, int] = (int(cost.shape[0]), int(cost.shape[1]))
    rows, columns = shape
    reveal_type(kestrum.one_hot(gen.array("Binary", rows, columns), axis=1))  # kestrum.ConstraintList
    jobs, machines = cost.shape
    q = gen.array("Binary", jobs, machines)  # pyright: ignore[reportUnknownVariableType]
    reveal_type(q)  # kestrum.PolyArray[kestrum.Dim2]  # pyright: Unknown
    hot = kestrum.one_hot(q, axis=1)  # pyright: ignore[reportUnknownArgumentType]
    reveal_type(hot)  # kestrum.ConstraintList  # pyright: Any
    # With a numpy operand the dimensions are unknown: what depends on them is Any.
    x = gen.array("Binary", 2, 3)
    reveal_type((x * cost).sum(axis=1)[0])  # Any
    reveal_type([c for c in kestrum.less_equal(x * cost, 6, axis=1)])  # list[Any]
    reveal_type(kestrum.einsum("ij,ij->", cost, x) + kestrum.one_hot(x, axis=1))  # Any
    reveal_type(kestrum.__version__)  # str
    # A float timeout is seconds, an int milliseconds.
    tarnwell.parameters.timeout = 1.5
    tarnwell.parameters.timeout = 1500
    reveal_type(tarnwell.parameters.timeout)  # datetime.timedelta | None
    reveal_type(any_client(da_result))  # kestrum.Result[kestrum.KestrumClient]
    # Equal polynomials are one key.
    reveal_type({p: 1.0, v[1]: 0.0}[v[0]])  # float


def refused(gen: kestrum.VariableGenerator, p: kestrum.Poly, x: kestrum.PolyArray[Any]) -> None:
    gen.scalar("Integr")  # type: ignore[arg-type]
    gen.scalar("Integer", bounds=("a", "b"))  # type: ignore[arg-type]
    gen.scalar("Integer", bounds=(0, 1, 2))  # type: ignore[arg-type]
    p.substitute({"a": 1})  # type: ignore[arg-type]
    p.substitute({x[0]: "a"})  # type: ignore[arg-type]
    kestrum.ConstraintList([p])  # type: ignore[list-item]
    kestrum.sum(range(2), lambda i: i)  # type: ignore[arg-type, return-value]
