"""Ordinary code over results and client records, type-checked only.

tests/test_stub.py checks it with `mypy --strict` against the installed stub;
`assert_type` fails the check wherever the stub names another type (an `object`
or `Any` included).
"""

from __future__ import annotations

import datetime
from typing import Optional

import numpy
from numpy.typing import NDArray
from typing_extensions import assert_type

import kestrum


def seconds(result: kestrum.Result[kestrum.TarnwellClient]) -> float:
    assert_type(result.total_time, datetime.timedelta)
    assert_type(result.execution_time, datetime.timedelta)
    assert_type(result.response_time, datetime.timedelta)
    best = result.best
    assert_type(best.time, datetime.timedelta)
    times = [solution.time.total_seconds() for solution in result]
    return result.total_time.total_seconds() + result.response_time.total_seconds() + sum(times)


def conversions(result: kestrum.Result[kestrum.DWaveSamplerClient]) -> kestrum.Poly:
    intermediate = result.intermediate
    assert_type(intermediate.model, kestrum.Model)
    assert_type(intermediate.mapping, kestrum.Result.ModelConversion.IntermediateMapping)
    objective = intermediate.model.to_unconstrained_poly()
    for key, value in intermediate.mapping.items():
        assert_type(key, kestrum.Poly)
        objective += value - key
    for solution in result:
        for variable, x in solution.values.items():
            assert_type(variable, kestrum.Poly)
            assert_type(x, float)
    embedding = result.embedding
    if embedding is not None:
        assert_type(embedding.poly, kestrum.Poly)
        assert_type(embedding.src_graph, list[tuple[int, int]])
        assert_type(embedding.dst_graph.nodes, list[int])
        objective += embedding.poly.degree()
    return objective


def modelling(model: kestrum.Model, p: kestrum.Poly, c: kestrum.ConstraintList) -> int:
    assert_type(model.variables, list[kestrum.Variable])
    assert_type(c[0].__radd__(0), kestrum.Constraint)
    assert_type(c.__radd__(0), kestrum.ConstraintList)
    assert_type(p.as_dict(), dict[tuple[int, ...], float])
    for variables, coefficient in p:
        assert_type(variables, tuple[kestrum.Poly, ...])
        assert_type(coefficient, float)
    degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
    assert_type(degrees.objective, dict[kestrum.VariableType, kestrum.Degree])
    return len(model.get_variables(with_penalty=True))


def records(
    hosted: kestrum.TarnwellClient.Result,
    gurobi: kestrum.GurobiClient.Result,
    nec: kestrum.NECVA2Client.Result,
    hitachi: kestrum.HitachiClient.Result,
    das: kestrum.DASClient.Result,
    sqbm: kestrum.ToshibaSQBM2Client.Result,
) -> datetime.timedelta:
    time = hosted.execution_time
    total = time.annealing_time + time.queue_time + time.cpu_time + hosted.execution_parameters.timeout
    total += sum(time.time_stamps, datetime.timedelta())
    spins: list[NDArray[numpy.int8]] = hosted.spins
    assert spins[0].dtype == numpy.int8
    total += gurobi.runtime + nec.timing.execution_time + nec.timing.solve_qubo_time + nec.timing.queue_time
    total += sum((entry.time for entry in nec.result), datetime.timedelta())
    assert_type(nec.result[0].spin, dict[str, int])
    total += hitachi.result.execution_time + das.execution_time
    assert_type(hitachi.result.spins, list[list[tuple[int, int, int]]])
    assert_type(hitachi.result.averaged_spins, Optional[list[tuple[int, int, float]]])
    assert_type(das.spins, list[int])
    assert_type(sqbm.others, list[kestrum.ToshibaSQBM2Client.Solution])
    if sqbm.time is not None:
        total += sqbm.time
    return total


def settings(hosted: kestrum.TarnwellClient, nec: kestrum.NECVA2Client, graph: kestrum.Graph) -> float:
    hosted.parameters.timeout = 1000
    timeout = hosted.parameters.timeout
    assert_type(timeout, Optional[datetime.timedelta])
    nec.parameters.vector_mode = "Speed"
    assert_type(nec.parameters.vector_mode, Optional[kestrum.NECVA2Client.VectorMode])
    assert_type(graph.edges, list[tuple[int, int]])
    return timeout.total_seconds() if timeout is not None else 0.0
