"""Result and the classes nested in it, on results assembled without a solver:
indexing, filtering, sorting, best, value lists that follow the solutions, the
per-solve split, times, client records, conversion records, text forms and the
lifetime of every view."""

import datetime
import gc
import math
import random
import re
import subprocess
import sys

import numpy as np
import pytest
from IPython.lib.pretty import pretty

import kestrum
import kestrum_testing as native
from kestrum import AcceptableDegrees, Model, Result, TarnwellClient, VariableGenerator
from tests.printer import Recorder

NAN = math.nan
OUT_OF_RANGE = "list index out of range"


@pytest.fixture(scope="module")
def problem():
    """Input variables and a real conversion (intermediate model and mapping)."""
    gen = VariableGenerator()
    q = gen.array("Binary", 3)
    model = Model(q[0] * q[1] + q[2])
    intermediate, mapping = model.to_intermediate_model(AcceptableDegrees(objective={"Binary": "Quadratic"}))
    return q, intermediate, mapping


def build(problem, per_solve, **options):
    """A result whose solution i of solve s has the values [s, i], so every entry of
    every list can be traced to its solution. per_solve: [[(objective, feasible), ...], ...]."""
    q, intermediate, mapping = problem
    specs = [[([float(s), float(i)], objective, feasible, 1.0 + s + i / 10)
              for i, (objective, feasible) in enumerate(solve)] for s, solve in enumerate(per_solve)]
    options.setdefault("graph", True)
    return native.make_result(specs, allocator_from=q[0], intermediate_model=intermediate, mapping=mapping,
                              **options)


def tag(values):
    """(s, i) of a Values made by build."""
    return tuple(int(x) for x in values.values())[:2]


def tags(result):
    return [tag(s.values) for s in result]


def assert_aligned(result):
    """Entry k of every value list belongs to solution k."""
    expected = tags(result)
    lists = [result.intermediate.values_list]
    if result.embedding is not None:
        lists.append(result.embedding.values_list)
        fractions = list(result.embedding.chain_break_fractions)
        assert fractions == [s + i / 10 for s, i in expected]
    for values_list in lists:
        assert len(values_list) == len(result)
        assert [tag(v) for v in values_list] == expected
        assert [tag(values_list[k]) for k in range(-len(result), 0)] == expected


THREE = [[(3.0, True), (-1.0, False)], [(2.0, True)]]


# ---------------------------------------------------------------- registration

def test_namespace():
    assert Result.__nb_signature__ == "class Result(typing.Generic[_KestrumClient])"
    alias = Result[TarnwellClient]
    assert alias.__origin__ is Result and alias.__args__ == (TarnwellClient,)
    for name in ["Solution", "SolutionList", "ValuesList", "SplitView", "ModelConversion", "GraphConversion",
                 "_ClientResultDescriptor", "_EmbeddingDescriptor"]:
        assert isinstance(getattr(Result, name), type)
    assert Result.SolutionList.Iterator and Result.ValuesList.Iterator
    assert Result.ModelConversion.IntermediateMapping.KeysView
    assert Result.GraphConversion.ChainBreakFractions.Iterator
    for name in ["Solution", "SolutionList", "ModelConversion", "GraphConversion", "IntermediateMapping"]:
        assert not hasattr(kestrum, name)
    for cls in [Result, Result.Solution, Result.SolutionList, Result.ModelConversion, kestrum.Values]:
        with pytest.raises(TypeError):
            cls()


CLIENT_VARIANT_ORDER = ["TarnwellClient", "DWaveSamplerClient", "LeapHybridSamplerClient", "LeapHybridCQMSamplerClient",
                        "FujitsuDA4Client", "ToshibaSQBM2Client", "GurobiClient", "NECVA2Client", "DASClient",
                        "HitachiClient"]


def test_descriptors_are_typing_aids_without_instances():
    client = [s for s, _, _ in Result._ClientResultDescriptor.__get__.__nb_signature__]
    # One overload per client of the solve driver, in client variant order (a result of a derived
    # client's class too), then the fallback: any client's record, each type once. None after a dry run.
    names = [n for n in CLIENT_VARIANT_ORDER if hasattr(kestrum, n)]
    record = {n: "dimod.sampleset.SampleSet" for n in CLIENT_VARIANT_ORDER[1:4]}
    records = [record.get(n, n + ".Result") for n in names]
    instance = {"FujitsuDA4Client": "typing.Union[Result[FujitsuDA4Client], Result[FujitsuDA3cClient]]"}
    any_record = f"typing.Optional[typing.Union[{', '.join(dict.fromkeys(records))}]]"
    assert client == [
        f"def __get__(self, instance: {instance.get(n, f'Result[{n}]')}, owner: typing.Any) -> typing.Optional[{r}]"
        for n, r in zip(names, records)
    ] + [f"def __get__(self, instance: typing.Any, owner: typing.Any) -> {any_record}"]
    assert Result.client_result.__doc__.splitlines()[3].strip() == any_record + ":"
    assert names[0] == "TarnwellClient"
    for descriptor in (Result._ClientResultDescriptor, Result._EmbeddingDescriptor):
        with pytest.raises(TypeError):
            descriptor()


@pytest.mark.parametrize("kwargs, message", [
    (dict(num_client_results=1), "solutions and client_result size mismatch"),
    (dict(timing=(1.0, [1.0], [1.0, 2.0], [1.0, 2.0])), "solutions and timing size mismatch"),
    (dict(timing=(1.0, [1.0, 2.0], [1.0, 2.0], [])), "solutions and timing size mismatch"),
])
def test_assembly_checks_the_per_solve_counts(problem, kwargs, message):
    with pytest.raises(RuntimeError, match=message):
        build(problem, THREE, **kwargs)


# ---------------------------------------------------------------- indexing, filter, sort

@pytest.mark.parametrize("filter_on, expected", [(True, [(0, 0), (1, 0)]), (False, [(0, 0), (0, 1), (1, 0)])])
def test_length_indexing_and_iteration(problem, filter_on, expected):
    r = build(problem, THREE, filter=filter_on)
    n = len(r)
    assert n == len(expected) and bool(r) and len(r.solutions) == n
    assert tags(r) == expected == [tag(s.values) for s in r.solutions]
    assert [tag(r[k].values) for k in range(-n, n)] == expected * 2
    for key in (n, -n - 1, 2**63 - 1, -2**63):
        with pytest.raises(IndexError, match=OUT_OF_RANGE):
            r[key]
        with pytest.raises(IndexError, match=OUT_OF_RANGE):
            r.solutions[key]
    for key in (0.0, slice(0, 1)):
        with pytest.raises(TypeError):
            r[key]
    assert_aligned(r)


def test_filter_switch(problem):
    r = build(problem, [[(1.0, False), (0.0, True), (2.0, False)]])
    assert len(r) == 1 and tag(r[0].values) == tag(r[-1].values) == (0, 1) and r.filter_solution is True
    r.filter_solution = False
    assert r.filter_solution is False and tags(r) == [(0, 0), (0, 1), (0, 2)]
    assert_aligned(r)
    for bad in (1, None, "yes"):
        with pytest.raises(TypeError):
            r.filter_solution = bad
    assert r.filter_solution is False


def test_all_infeasible_with_the_filter_on(problem):
    r = build(problem, [[(1.0, False), (0.0, False)]])
    assert len(r) == 0 and not r and list(r) == [] and not r.solutions
    with pytest.raises(IndexError, match=OUT_OF_RANGE):
        r[0]
    with pytest.raises(RuntimeError, match="result has no feasible solution"):
        r.best
    r.filter_solution = False
    assert len(r) == 2 and tag(r.best.values) == (0, 1)   # the infeasible one of least objective


@pytest.mark.parametrize("per_solve", [[], [[]], [[], []]])
@pytest.mark.parametrize("filter_on", [True, False])
def test_result_without_solutions(problem, per_solve, filter_on):
    r = build(problem, per_solve, filter=filter_on)
    assert len(r) == 0 and r.num_solves == len(per_solve) == len(r.split)
    with pytest.raises(RuntimeError, match="result has no solution"):
        r.best
    assert_aligned(r)


def sort_key(solution):
    """Feasible first, then ascending objective with NaN after every number."""
    return (not solution[1], math.isnan(solution[0]), 0.0 if math.isnan(solution[0]) else solution[0])


def same_objectives(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


@pytest.mark.parametrize("seed", range(8))
def test_sort_is_a_strict_weak_order_with_nan_objectives(problem, seed):
    rng = random.Random(seed)
    pool = [NAN, math.inf, -math.inf, 0.0, -0.0, 1.0, -1.0, 2.5]
    per_solve = [[(rng.choice(pool) if rng.random() < 0.6 else rng.uniform(-5, 5), rng.random() < 0.5)
                  for _ in range(rng.randint(0, 40))] for _ in range(rng.randint(1, 4))]
    flat = [s for solve in per_solve for s in solve]
    expected = sorted(flat, key=sort_key)
    for sorted_at_assembly in (True, False):
        r = build(problem, per_solve, filter=False, sort=sorted_at_assembly)
        if not sorted_at_assembly:
            r.sort()
        assert same_objectives([s.objective for s in r], [o for o, _ in expected])
        assert [s.feasible for s in r] == [f for _, f in expected]
        assert_aligned(r)
        r.filter_solution = True
        assert same_objectives([s.objective for s in r], [o for o, f in expected if f])
        assert_aligned(r)
        if len(r):
            assert r.best.objective == r[0].objective or math.isnan(r[0].objective)


def test_sort_once_and_stay_sorted(problem):
    r = build(problem, THREE, filter=False)
    r.sort()
    order = tags(r)
    assert order == [(1, 0), (0, 0), (0, 1)]
    r.filter_solution = True
    r.sort()
    r.filter_solution = False
    assert tags(r) == order
    assert_aligned(r)


@pytest.mark.parametrize("per_solve, best", [
    ([[(2.0, True), (1.0, True), (1.0, True)]], (0, 1)),          # ties keep the earlier one
    ([[(NAN, True), (3.0, True), (NAN, True)]], (0, 1)),           # a number beats NaN, as the sort orders them
    ([[(5.0, False), (9.0, True)], [(1.0, True)]], (1, 0)),
    ([[(NAN, True)]], (0, 0)),
])
def test_best_on_an_unsorted_result(problem, per_solve, best):
    r = build(problem, per_solve)
    assert tag(r.best.values) == best
    r.sort()
    assert tag(r.best.values) == tag(r[0].values)


def test_best_is_cached_until_the_order_or_filter_changes(problem):
    r = build(problem, [[(2.0, False), (3.0, True), (1.0, False)]], filter=False)
    first = r.best
    assert tag(first.values) == (0, 1) and tag(r.best.values) == (0, 1)
    r.filter_solution = True
    assert tag(r.best.values) == (0, 1)
    r.filter_solution = False
    r.sort()
    assert tag(r.best.values) == tag(r[0].values) == (0, 1)
    assert tag(first.values) == (0, 1)   # a reference taken earlier still reads its solution


# ---------------------------------------------------------------- iteration while the list changes

def test_iterators_survive_sorting_and_filtering_under_them(problem):
    per_solve = [[(float(k % 7), k % 3 != 0) for k in range(30)]]
    r = build(problem, per_solve, filter=False)
    it = iter(r)
    values_it = iter(r.intermediate.values_list)
    fractions_it = iter(r.embedding.chain_break_fractions)
    seen = [next(it) for _ in range(5)]
    next(values_it)
    r.sort()                       # reorders the list under the running iterators
    r.filter_solution = True       # and shrinks the value lists' order to 20 entries
    rest = list(it)
    assert len(seen) + len(rest) == 30
    assert len(list(values_it)) == 19 and len(list(fractions_it)) == 20
    assert_aligned(r)


def test_a_list_iterator_walks_the_list_active_when_it_started(problem):
    r = build(problem, THREE, filter=True)
    it = iter(r.solutions)
    r.filter_solution = False
    assert [tag(s.values) for s in it] == [(0, 0), (1, 0)]
    assert iter(it) is it
    with pytest.raises(StopIteration):
        next(it)


# ---------------------------------------------------------------- lifetime

def test_views_keep_the_result_alive(problem):
    r = build(problem, THREE, filter=False, sort=True)
    first, values = r[0], r[0].values
    best = r.best
    it = iter(r)
    solutions, split = r.solutions, r.split
    values_list = r.intermediate.values_list
    mapping, model = r.intermediate.mapping, r.intermediate.model
    embedding = r.embedding
    chains, fractions, graph = embedding.chains, embedding.chain_break_fractions, embedding.dst_graph
    keys = values.keys()
    expected = (repr(first), str(values), [tag(v) for v in values_list], repr(mapping), str(model))
    del r
    gc.collect()
    assert (repr(first), str(values), [tag(v) for v in values_list], repr(mapping), str(model)) == expected
    assert tag(best.values) == (1, 0) and tag(next(it).values) == (1, 0)
    assert [tag(s.values) for s in solutions] == [(1, 0), (0, 0), (0, 1)]
    assert [p.num_solves for p in split] == [1, 1]
    assert [c.tolist() for c in chains] == [[0, 1], [2]] and list(fractions) == [1.0, 0.0, 0.1]
    assert graph.nodes == [0, 1, 2, 3] and len(list(keys)) == 2


def test_a_copy_destroyed_on_another_thread_needs_no_interpreter_lock(problem):
    r = build(problem, THREE)
    assert native.drop_copy_on_thread(r)
    assert tags(r) == [(0, 0), (1, 0)]


# ---------------------------------------------------------------- split

def test_split(problem):
    per_solve = [[(3.0, False), (1.0, True), (2.0, True)], [(0.5, True)], [(4.0, False), (-1.0, True)]]
    r = build(problem, per_solve, filter=True, sort=True)
    split = r.split
    assert len(split) == r.num_solves == 3 and bool(split)
    parts = list(split)
    assert len(parts) == 3 and len(list(split)) == 3 and len(list(iter(split))) == 3
    assert tags(split[-1]) == tags(split[2]) == tags(parts[2])
    for key in (3, -4):
        with pytest.raises(IndexError, match=OUT_OF_RANGE):
            split[key]
    for s, part in enumerate(parts):
        assert isinstance(part, Result) and part.num_solves == 1
        assert part.filter_solution is True
        objectives = [o for o, f in per_solve[s] if f]
        assert [p.objective for p in part] == sorted(objectives)   # filtered and sorted like the source
        assert part.total_time == datetime.timedelta(milliseconds=10 + s)
        assert part.response_time == datetime.timedelta(milliseconds=1 + s)
        assert part.execution_time == datetime.timedelta(microseconds=250 * (s + 1))
        assert part.client_result.message == f"solve {s}"
        assert_aligned(part)                                         # value lists follow at once
        part.filter_solution = False
        assert_aligned(part)
    parts[0].filter_solution = True
    assert r.filter_solution is True and len(r) == 4


def test_split_of_a_result_without_embedding(problem):
    r = build(problem, THREE, graph=False)
    assert r.embedding is None
    assert all(part.embedding is None for part in r.split)


# ---------------------------------------------------------------- times and client records

def test_times_are_sums_as_timedelta(problem):
    r = build(problem, THREE, timing=(90061001.5, [1.0, 2.5], [1.25, 3.5], [4.0, 5.0]))
    assert r.total_time == datetime.timedelta(days=1, seconds=3661, microseconds=1500)
    assert r.execution_time == datetime.timedelta(microseconds=4750)
    assert r.response_time == datetime.timedelta(microseconds=3500)
    empty = build(problem, [], timing=(0.0, [], [], []))
    assert empty.execution_time == empty.response_time == datetime.timedelta(0)


@pytest.mark.parametrize("ms, delta", [
    (0.0, datetime.timedelta(0)),
    (0.0004, datetime.timedelta(0)),
    (1000.00075, datetime.timedelta(seconds=1)),
    (1234.5678, datetime.timedelta(seconds=1, microseconds=234567)),
    (86400000.5, datetime.timedelta(days=1, microseconds=500)),
    (-1.5, datetime.timedelta(microseconds=-1500)),
])
def test_milliseconds_to_timedelta(problem, ms, delta):
    q, intermediate, mapping = problem
    r = native.make_result([[([1.0], 0.0, True, ms)]], timing=(ms, [ms], [ms], [ms]), allocator_from=q[0],
                           intermediate_model=intermediate, mapping=mapping)
    assert r[0].time == delta and r.total_time == delta and r.execution_time == delta


def test_client_result_is_a_copy_of_the_last_record(problem):
    r = build(problem, THREE)
    a, b = r.client_result, r.client_result
    assert isinstance(a, TarnwellClient.Result) and a is not b and str(a) == str(b)
    assert a.message == "solve 1" and list(a.energies) == [2.0]
    assert build(problem, THREE, missing_client_results=[1]).client_result is None
    assert [p.client_result is None for p in build(problem, THREE, missing_client_results=[0]).split] == [True, False]
    assert build(problem, []).client_result is None


# ---------------------------------------------------------------- conversion records

def test_model_conversion(problem):
    q, intermediate, mapping = problem
    r = build(problem, THREE)
    record = r.intermediate
    assert record.model is record.model and record.mapping is record.mapping
    assert record.values_list is record.values_list
    assert record.model == intermediate and record.num_variables == len(intermediate.get_variables())
    assert [str(k) for k in record.mapping] == [str(k) for k in mapping]
    text, representation = str(record), repr(record)
    assert text.startswith('ModelConversion({"model": ') and representation.startswith('ModelConversion({"model": ')
    assert '"mapping": {' in text and '"mapping": IntermediateMapping({' in representation
    assert "Poly(" not in representation.split('"mapping": ')[1].split("})")[0]   # entries in plain text
    assert text.endswith(f'"values_list": {[str(v) for v in record.values_list]}, "num_variables": '
                         f'{record.num_variables}}})'.replace("'", ""))
    p = Recorder()
    record._repr_pretty_(p, True)
    assert p.calls == [("text", "ModelConversion(...)")]
    assert pretty(record).startswith('ModelConversion({\n    "model": ')
    placeholder = native.make_result([])
    assert placeholder.intermediate.model is None and placeholder.intermediate.num_variables == 0
    assert str(placeholder.intermediate) == 'ModelConversion({"model": None, "mapping": None, "values_list": [], ' \
                                            '"num_variables": 0})'


def test_graph_conversion(problem):
    r = build(problem, THREE)
    g = r.embedding
    assert g.src_graph == [(0, 1), (1, 1)] and g.src_graph is not g.src_graph
    chains = g.chains
    assert [c.dtype for c in chains] == [np.uint32, np.uint32] and [c.tolist() for c in chains] == [[0, 1], [2]]
    with pytest.raises(ValueError):
        chains[0][0] = 5
    assert g.dst_graph is g.dst_graph and g.poly is g.poly and g.values_list is g.values_list
    assert g.num_variables == 3 and str(g.poly) == "p_0 p_1 + p_2"
    graph = g.dst_graph
    assert (graph.type, graph.shape, graph.nodes) == ("Kings", [2, 2], [0, 1, 2, 3])
    assert graph.edges == [(0, 1), (0, 2), (1, 3), (2, 3)] and graph.adjacency[0] == [1, 2]
    assert str(graph).startswith('{"type": Kings, "shape": [2, 2], "nodes": [0, 1, 2, 3]')
    assert repr(graph) == "Graph(" + str(graph) + ")" and pretty(graph).replace("\n", "").replace(" ", "") == \
        repr(graph).replace(" ", "")
    representation = repr(g)
    assert representation.startswith('GraphConversion({"src_graph": [(0, 1), (1, 1)], "dst_graph": Graph({')
    assert '"values_list":\n' + " " * 17 + "ValuesList([" in representation
    assert '"chains": [array([0, 1], dtype=uint32), array([2], dtype=uint32)]' in representation
    assert '"chain_break_fractions": ChainBreakFractions([0, 1]), "num_variables": 3})' in representation
    assert str(g).startswith('{"src_graph": [(0, 1), (1, 1)], "dst_graph": {"type": Kings')
    assert str(g).endswith('"chain_break_fractions": [0, 1], "num_variables": 3}')
    p = Recorder()
    g._repr_pretty_(p, True)
    assert p.calls == [("text", "GraphConversion(...)")]
    text = pretty(g)
    assert '"src_graph": {(0, 1), (1, 1)},' in text and '"chains": [[0, 1], [2]],' in text
    assert "ChainBreakFractions([0.0, 1.0])" in text
    with pytest.raises(TypeError):
        g._repr_pretty_(Recorder(), 1)


def test_chain_break_fraction_forms(problem):
    fractions = build(problem, [[(0.0, True), (1.0, True)], [(0.0, True)]], filter=False).embedding.chain_break_fractions
    assert repr(fractions) == "ChainBreakFractions([0, 0.1, 1])" and str(fractions) == "[0, 0.1, 1]"
    assert pretty(fractions) == "ChainBreakFractions([0.0, 0.1, 1.0])"
    assert [fractions[k] for k in (-1, 0)] == [1.0, 0.0] and type(fractions[0]) is float


# ---------------------------------------------------------------- text forms

def test_solution_text_forms(problem):
    q, intermediate, mapping = problem
    r = native.make_result([[([1.0], -1.0, False, 1.5)]], filter=False, allocator_from=q[0],
                           intermediate_model=intermediate, mapping=mapping)
    s = r[0]
    assert s.feasible is False and s.objective == -1.0 and s.time == datetime.timedelta(microseconds=1500)
    assert repr(s) == ('Solution({"values": Values({Poly(q_0): 1}), "feasible": false, "objective": -1, '
                       '"time": datetime.timedelta(microseconds=1500)})')
    assert str(s) == '{"values": {q_0: 1}, "feasible": false, "objective": -1, "time": 0:00:00.001500}'
    p = Recorder()
    s._repr_pretty_(p, False)
    assert p.calls == [("group", 4, "Solution({", "})"), ("enter",), ("breakable", ""), ("text", '"values": '),
                       ("group", 4, "Values({", "})"), ("enter",), ("breakable", ""), ("text", "Poly(q_0): 1"),
                       ("breakable", ""), ("exit", None, None, None), ("text", ","), ("breakable",),
                       ("text", '"feasible": false,'), ("breakable",), ("text", '"objective": -1,'), ("breakable",),
                       ("text", '"time": datetime.timedelta(microseconds=1500)'), ("breakable", ""),
                       ("exit", None, None, None)]
    assert s.values is s.values
    assert "Values({})" in repr(native.make_result([[([NAN], 0.0, True, 0.0)]], allocator_from=q[0])[0])


def test_list_text_forms(problem):
    r = build(problem, THREE, filter=False)
    assert repr(r.solutions) == "SolutionList([" + ", ".join(repr(s) for s in r) + "])"
    assert str(r.solutions) == "[" + ", ".join(str(s) for s in r) + "]"
    values_list = r.intermediate.values_list
    assert repr(values_list) == "ValuesList([" + ", ".join(repr(v) for v in values_list) + "])"
    assert str(values_list) == "[" + ", ".join(str(v) for v in values_list) + "]"
    assert pretty(r.solutions).startswith("SolutionList([\n    Solution({")
    p = Recorder()
    values_list._repr_pretty_(p, True)
    assert p.calls == [("text", "ValuesList(...)")]


def result_entries(r, form):
    """The entries of the text forms as the attributes' own forms give them."""
    entries = [] if len(r) == 0 else [("best", form(r.best))]
    return entries + [("solutions", form(r.solutions)), ("filter_solution", form(r.filter_solution)),
                      ("num_solves", str(r.num_solves)), ("intermediate", form(r.intermediate)),
                      ("embedding", form(r.embedding)), ("client_result", form(r.client_result)),
                      ("total_time", form(r.total_time)), ("execution_time", form(r.execution_time)),
                      ("response_time", form(r.response_time))]


@pytest.mark.parametrize("per_solve, graph", [(THREE, True), (THREE, False), ([[(1.0, False)]], True), ([], False)])
def test_result_text_forms(problem, per_solve, graph):
    r = build(problem, per_solve, graph=graph)
    body = ", ".join(f'"{k}": {v}' for k, v in result_entries(r, repr))
    assert repr(r) == "Result({" + body + "})"
    assert str(r) == "{" + ", ".join(f'"{k}": {v}' for k, v in result_entries(r, str)) + "}"
    assert ('"best"' in repr(r)) is (len(r) > 0)
    if not graph:
        assert '"embedding": None' in repr(r) and '"embedding": None' in str(r)


def test_result_pretty_form(problem):
    r = build(problem, THREE, graph=False, missing_client_results=[1])
    p = Recorder()
    r._repr_pretty_(p, True)
    assert p.calls == [("text", "Result(...)")]
    with pytest.raises(TypeError):
        r._repr_pretty_(Recorder(), 1)
    p = Recorder()
    r._repr_pretty_(p, False)
    assert p.calls[:4] == [("group", 4, "Result({", "})"), ("enter",), ("breakable", ""), ("text", '"best": ')]
    assert p.calls[-3:] == [("text", f'"response_time": {r.response_time!r},'), ("breakable", ""),
                            ("exit", None, None, None)]
    texts = [c[1] for c in p.calls if c[0] == "text"]
    assert '"embedding": ' in texts and "None" in texts and '"client_result": ' in texts
    assert '"filter_solution": True,' in texts and '"num_solves": 2,' in texts
    text = pretty(r)
    assert text.startswith('Result({\n    "best": Solution({') and text.endswith('"response_time": '
                                                                             'datetime.timedelta(microseconds=3000),\n    })')
    empty = build(problem, [[(1.0, False)]])
    assert '"best"' not in pretty(empty)
    empty.filter_solution = False
    assert '"best"' in pretty(empty) and '"best"' in str(empty) and '"best"' in repr(empty)


# ---------------------------------------------------------------- memory of kept values

KEPT_VALUES_CHILD = """
import resource, sys
import numpy as np
import kestrum, kestrum_testing
unused, samples = int(sys.argv[1]), 200
gen = kestrum.VariableGenerator()
gen.array("Binary", unused)
x = gen.array("Binary", 10)
model = kestrum.Model(kestrum.einsum("i,i->", x, x) + x[0] * x[1])
intermediate, mapping = model.to_intermediate_model(kestrum.TarnwellClient().acceptable_degrees)
rows = np.random.default_rng(0).integers(0, 2, size=(samples, 10), dtype=np.int8)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
_, kept = kestrum_testing.decode_rows_kept(model, mapping, rows, unused, unused + 10)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024 / samples)
"""


def test_kept_values_are_sized_by_the_model_not_the_generator():
    # 200 solutions of a 10-variable model whose generator holds 20,000 other variables: each value list
    # as long as the generator would take 2 x 160 KB per solution.
    done = subprocess.run([sys.executable, "-c", KEPT_VALUES_CHILD, "20000"], capture_output=True, text=True,
                          check=True)
    assert float(done.stdout) < 20_000
