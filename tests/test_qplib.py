"""QPLIB files: reading, writing, round trips and error texts.

The loaded models are checked against this file's own small reader of the format: objectives and
constraint left sides are evaluated at random points from both sides.
"""
import math
import pathlib
import random
import re

import pytest

import kestrum

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "qplib"
INF = math.inf


def _io():
    if hasattr(kestrum, "load_qplib") and hasattr(kestrum, "save_qplib"):
        return kestrum.load_qplib, kestrum.save_qplib
    import kestrum_testing as t

    def load(path, penalty_formulation=kestrum.PenaltyFormulation.Default):
        return t.load_qplib(str(path), list(kestrum.PenaltyFormulation.__members__.values()).index(penalty_formulation))

    return load, lambda model, path: t.save_qplib(model, str(path))


load_qplib, save_qplib = _io()


# ---------------------------------------------------------------- the test's own reader


def _data_lines(text):
    for line in text.splitlines():
        s = line.strip(" \t\r")
        if s and s[0] not in "!#%":
            yield s.split()


def _real(tok):
    if tok == "inf":
        return INF
    if tok == "-inf":
        return -INF
    return float(tok.replace("d", "e").replace("D", "e"))


def read_reference(text):
    """(objective terms, constraint list, variables) of a well-formed QPLIB text.

    Terms are {tuple of 0-based ids: coefficient}; a Binary square is the variable itself.
    Constraints: list of (terms, lower or None, upper or None, label) for the constraints that
    have a bound. Variables: list of (type, lower, upper, name or None)."""
    lines = _data_lines(text)
    nxt = lambda: next(lines)
    nxt()
    ptype = nxt()[0].upper()
    sense = -1.0 if nxt()[0].upper() == "MAXIMIZE" else 1.0
    n = int(nxt()[0])
    has_c = ptype[2] in "LCDQ"
    m = int(nxt()[0]) if has_c else 0
    obj_q = []
    if ptype[0] in "CDQ":
        obj_q = [(int(a) - 1, int(b) - 1, _real(v)) for a, b, v, *_ in (nxt() for _ in range(int(nxt()[0])))]
    default = _real(nxt()[0])
    lin = [default] * n
    for _ in range(int(nxt()[0])):
        j, v, *_ = nxt()
        lin[int(j) - 1] = _real(v)
    const = _real(nxt()[0])
    con_q, con_l = [], []
    if ptype[2] in "CDQ":
        con_q = [(int(c) - 1, int(a) - 1, int(b) - 1, _real(v)) for c, a, b, v, *_ in
                 (nxt() for _ in range(int(nxt()[0])))]
    if has_c:
        con_l = [(int(c) - 1, int(j) - 1, _real(v)) for c, j, v, *_ in (nxt() for _ in range(int(nxt()[0])))]
    inf = _real(nxt()[0])
    lo = up = None
    if has_c:
        tables = []
        for _ in range(2):
            d = _real(nxt()[0])
            t = {}
            for _ in range(int(nxt()[0])):
                c, v, *_ = nxt()
                t.setdefault(int(c) - 1, _real(v))
            tables.append([t.get(c, d) for c in range(m)])
        lo, up = tables
    vlo, vup = [-INF] * n, [INF] * n
    if ptype[1] != "B":
        for arr in (vlo, vup):
            d = _real(nxt()[0])
            arr[:] = [d] * n
            for _ in range(int(nxt()[0])):
                j, v, *_ = nxt()
                arr[int(j) - 1] = _real(v)
    kind = {"B": "Binary", "C": "Real", "I": "Integer"}.get(ptype[1])
    types = [kind] * n
    if kind is None:
        names = {0: "Real", 1: "Integer", 2: "Binary"}
        types = [names[int(nxt()[0])]] * n
        for _ in range(int(nxt()[0])):
            j, t, *_ = nxt()
            types[int(j) - 1] = names[int(t)]
    for _ in range(3 if has_c else 2):
        nxt()
        for _ in range(int(nxt()[0])):
            nxt()
    vnames, seen = [None] * n, set()
    for _ in range(int(nxt()[0])):
        j, name, *_ = nxt()
        if name not in seen:
            seen.add(name)
            vnames[int(j) - 1] = name
    cnames = [""] * m
    for _ in range(int(nxt()[0])):
        c, name, *_ = nxt()
        cnames[int(c) - 1] = name

    def add(terms, i, j, v):
        key = (i,) if i == j and types[i] == "Binary" else tuple(sorted((i, j)))
        terms[key] = terms.get(key, 0.0) + v

    obj = {(): sense * const}
    for i, j, v in obj_q:
        add(obj, i, j, sense * v * 0.5)
    for k, c in enumerate(lin):
        obj[(k,)] = obj.get((k,), 0.0) + sense * c
    left = [{} for _ in range(m)]
    for c, i, j, v in con_q:
        add(left[c], i, j, v * 0.5)
    for c, j, v in con_l:
        left[c][(j,)] = left[c].get((j,), 0.0) + v
    cons = []
    for c in range(m):
        lower = None if lo[c] <= -inf else lo[c]
        upper = None if up[c] >= inf else up[c]
        if lower is not None or upper is not None:
            cons.append((left[c], lower, upper, cnames[c]))
    variables = []
    for k in range(n):
        lb = None if types[k] == "Binary" or vlo[k] <= -inf else vlo[k]
        ub = None if types[k] == "Binary" or vup[k] >= inf else vup[k]
        variables.append((types[k], lb, ub, vnames[k]))
    return obj, cons, variables


# ---------------------------------------------------------------- comparison helpers


def evaluate(terms, x):
    return sum(c * math.prod(x[i] for i in key) for key, c in terms.items())


def bounds_of(constraint):
    left, op, bound = constraint.conditional
    return left, {
        "EQ": (bound, bound), "LE": (None, bound), "GE": (bound, None), "BW": bound,
    }[op]


def random_points(n, count=5, seed=7):
    rng = random.Random(seed)
    return [[rng.uniform(-3, 3) for _ in range(n)] for _ in range(count)]


def assert_same_constraints(model, expected, n):
    assert len(model.constraints) == len(expected)
    for constraint, (terms, lower, upper, label) in zip(model.constraints, expected):
        left, (lo, up) = bounds_of(constraint)
        assert constraint.label == label
        assert lo == pytest.approx(lower) if lower is not None else lo is None
        assert up == pytest.approx(upper) if upper is not None else up is None
        for x in random_points(n):
            assert evaluate(left.as_dict(), x) == pytest.approx(evaluate(terms, x))


def variables_of(generator):
    return [(str(v.type).split(".")[-1], v.lower_bound, v.upper_bound, v.name) for v in generator.variables]


@pytest.mark.parametrize("name", sorted(p.name for p in FIXTURES.glob("*.qplib")))
def test_fixture_matches_reference_reading(name):
    path = FIXTURES / name
    obj, cons, variables = read_reference(path.read_text())
    model, generator = load_qplib(path)
    n = len(variables)
    for x in random_points(n):
        assert evaluate(model.objective.as_dict(), x) == pytest.approx(evaluate(obj, x))
    assert_same_constraints(model, cons, n)
    loaded = variables_of(generator)
    assert len(loaded) == n
    for (ltype, llo, lup, lname), (rtype, rlo, rup, rname) in zip(loaded, variables):
        assert ltype == rtype
        assert (llo, lup) == (rlo, rup)
        if rname is not None:
            assert lname == rname


def test_fixture_details():
    # Facts the reference reader could share a mistake about.
    model, gen = load_qplib(FIXTURES / "qbn_binary.qplib")
    assert model.objective.as_dict() == {(0, 1): 2.0, (0,): 3.5, (1, 2): -0.75, (1,): -1.0, (2,): 0.5, (): 3.0}
    assert [v.name for v in gen.variables][0::2] == ["a", "c"]
    model, _ = load_qplib(FIXTURES / "qgq_general.qplib")
    ops = [c.conditional[1] for c in model.constraints]
    assert ops == ["GE", "EQ", "BW"]
    assert model.constraints[1].conditional[2] == 1.0
    model, _ = load_qplib(FIXTURES / "lcl_continuous.qplib")
    assert [c.conditional[1] for c in model.constraints] == ["LE", "BW", "LE", "GE"]
    assert model.objective.as_dict() == {(0,): -1.5, (2,): 2.0, (): 1.0}


# ---------------------------------------------------------------- text-level reading


def qplib(ptype="QBN", sense="minimize", n=2, body=None, tail=None):
    """A minimal file: the given sections between the header and the names."""
    head = f"p\n{ptype}\n{sense}\n{n}\n"
    return head + (body if body is not None else "1\n1 2 4\n0\n1\n1 -1\n3\n1e20\n") + (
        tail if tail is not None else "0\n0\n0\n0\n0\n0\n")


def load_text(tmp_path, text, **kw):
    path = tmp_path / "m.qplib"
    path.write_bytes(text.encode())
    return load_qplib(path, **kw)


def test_sense_and_line_forms(tmp_path):
    base = load_text(tmp_path, qplib())[0].objective.as_dict()
    assert base == {(0, 1): 2.0, (0,): -1.0, (): 3.0}
    assert load_text(tmp_path, qplib(sense="MaXiMiZe"))[0].objective.as_dict() == {k: -v for k, v in base.items()}
    crlf = qplib(ptype="qbn").replace("\n", "\r\n")
    assert load_text(tmp_path, crlf)[0].objective.as_dict() == base
    assert load_text(tmp_path, "\n  \t\n% c\n" + qplib())[0].objective.as_dict() == base


@pytest.mark.parametrize("square_type, expected", [("B", {(0,): 2.0}), ("I", {(0, 0): 2.0})])
def test_objective_square(tmp_path, square_type, expected):
    bounds = "" if square_type == "B" else "0\n0\n10\n0\n"
    text = qplib(ptype=f"Q{square_type}N", n=1, body="1\n1 1 4\n0\n0\n0\n1e20\n" + bounds)
    assert load_text(tmp_path, text)[0].objective.as_dict() == expected


@pytest.mark.parametrize("written, value", [
    ("1.0D+20", 1e20), ("1.0d+20", 1e20), ("inf", INF), ("-inf", -INF), ("Inf", 0.0), ("+inf", 0.0),
    ("2.5 ! trailing", 2.5), ("junk", 0.0),
])
def test_real_forms(tmp_path, written, value):
    text = qplib(ptype="LBN", n=1, body=f"0\n0\n{written}\n1e20\n")
    model, _ = load_text(tmp_path, text)
    assert model.objective.as_dict().get((), 0.0) == value


def test_defaults_and_repeats(tmp_path):
    model, gen = load_text(tmp_path, qplib(ptype="LBN", n=3, body="1\n0\n0\n1e20\n"))
    assert model.objective.as_dict() == {(0,): 1.0, (1,): 1.0, (2,): 1.0}
    names = "2\n1 a\n1 b\n0\n"
    assert load_text(tmp_path, qplib(tail="0\n0\n0\n0\n" + names))[1].variables[0].name == "b"
    names = "2\n1 a\n2 a\n0\n"
    gen = load_text(tmp_path, qplib(tail="0\n0\n0\n0\n" + names))[1]
    assert [v.name for v in gen.variables][0] == "a" and gen.variables[1].name != "a"
    # variable bounds: the last entry counts; -1e30 under 1e20 is no bound
    bounds = "-1e30\n2\n1 1\n1 2\n1e20\n0\n"
    gen = load_text(tmp_path, qplib(ptype="LCN", n=1, body="0\n0\n0\n1e20\n" + bounds))[1]
    assert (gen.variables[0].lower_bound, gen.variables[0].upper_bound) == (2.0, None)


def lcl(lower_default, upper_default, lower=(), upper=(), m=2, inf="1e20"):
    body = f"0\n0\n0\n{m}\n1 1 1\n" + "".join(f"{c} 1 1\n" for c in range(2, m + 1))
    body += f"{inf}\n{lower_default}\n{len(lower)}\n" + "".join(f"{c} {v}\n" for c, v in lower)
    body += f"{upper_default}\n{len(upper)}\n" + "".join(f"{c} {v}\n" for c, v in upper)
    body += "-1e20\n0\n1e20\n0\n"
    return qplib(ptype="LCL", n=1, body=f"{m}\n" + body, tail="0\n0\n0\n0\n0\n0\n0\n0\n")


@pytest.mark.parametrize("text, expected", [
    # defaults beyond infinity: only listed sides exist, unlisted constraints vanish
    (lcl("-2e20", "2e20", upper=[(1, 3)]), [(None, 3.0)]),
    # defaults inside: every constraint gets them
    (lcl("-5", "5", lower=[(2, 1)]), [(-5.0, 5.0), (1.0, 5.0)]),
    # a default at the file's infinity is no bound
    (lcl("-1e20", "1e20"), []),
    (lcl("-1e20", "1e20", lower=[(1, 2)]), [(2.0, None)]),
    # an entry at or beyond infinity is no bound either
    (lcl("-2e20", "2e20", lower=[(1, "-1e20")], upper=[(1, 4), (2, "inf")]), [(None, 4.0)]),
    (lcl("-2e20", "2e20", lower=[(1, "-inf")], upper=[(1, "1e25")]), []),
    # first lower entry counts
    (lcl("-2e20", "2e20", lower=[(1, 1), (1, 2)]), [(1.0, None)]),
    # within 1e-10: equality with the lower value
    (lcl("-2e20", "2e20", lower=[(1, 5)], upper=[(1, 5.00000000001)]), [(5.0, 5.0)]),
])
def test_constraint_bounds(tmp_path, text, expected):
    model, _ = load_text(tmp_path, text)
    assert [bounds_of(c)[1] for c in model.constraints] == expected


def test_equality_ignores_requested_formulation(tmp_path):
    text = lcl("-2e20", "2e20", lower=[(1, 5), (2, 1)], upper=[(1, 5.00000000001)])
    model, _ = load_text(tmp_path, text, penalty_formulation=kestrum.PenaltyFormulation.RealVariable)
    assert [c.conditional[1] for c in model.constraints] == ["EQ", "GE"]


# ---------------------------------------------------------------- errors

TRUNCATED = qplib(tail="0\n0\n0\n0\n")


@pytest.mark.parametrize("text, message", [
    ("", "File unexpectedly ended"),
    ("! only\n\n# comments\n", "File unexpectedly ended"),
    (TRUNCATED, "File unexpectedly ended"),
    (qplib(ptype="QB"), "Invalid problem type"),
    (qplib(ptype="QBNN"), "Invalid problem type"),
    (qplib(ptype="QXN"), "Invalid problem type"),
    (qplib(ptype="XBN"), "Invalid problem type"),
    (qplib(ptype="QBX"), "Invalid problem type"),
    (qplib(sense="max"), "Invalid problem sense"),
    (qplib(body="1\n0 2 4\n0\n0\n0\n1e20\n"), "Invalid index 0"),
    (qplib(body="1\n1 3 4\n0\n0\n0\n1e20\n"), "Invalid index 3"),
    (qplib(body="0\n0\n1\n5 1\n0\n1e20\n"), "Invalid index 5"),
    (lcl("-2e20", "2e20", lower=[(3, 1)]), "Invalid index 3"),
    (qplib(ptype="LGN", n=1, body="0\n0\n0\n1e20\n0\n0\n0\n0\n3\n0\n"), "invalid number `3` for variable type"),
    (qplib(ptype="LGN", n=1, body="0\n0\n0\n1e20\n0\n0\n0\n0\n0\n1\n1 -1\n"),
     "invalid number `-1` for variable type"),
    (qplib(ptype="LCN", n=1, body="0\n0\n0\n1e20\n1e20\n0\n1e20\n0\n"),
     "Cannot set lower bound to infinity on variable 1"),
    (qplib(ptype="LCN", n=2, body="0\n0\n0\n1e20\n0\n0\n1e20\n1\n2 -1e20\n"),
     "Cannot set upper bound to infinity on variable 2"),
    (lcl("-2e20", "2e20", lower=[(1, 3)], upper=[(1, 2.5)]), "Upper bound (2.5) should be greater than lower bound (3)"),
    (lcl("-2e20", "2e20", lower=[(1, 3e20)]), "Lower bound (3e+20) should be less than infinity (1e+20)"),
    (lcl("-2e20", "2e20", upper=[(1, -3e20)]), "Upper bound (-3e+20) should be greater than -infinity (-1e+20)"),
    # a bad bound in a truncated file: the end of the file is reported
    (qplib(ptype="LCN", n=1, body="0\n0\n0\n1e20\n1e20\n0\n1e20\n0\n", tail="0\n0\n"), "File unexpectedly ended"),
])
def test_read_errors(tmp_path, text, message):
    with pytest.raises(RuntimeError) as info:
        load_text(tmp_path, text)
    assert str(info.value) == message


@pytest.mark.parametrize("text", [
    # stated counts far beyond the file: no reservation, just the end of the file
    qplib(body="1000000000000\n1 2 4\n", tail=""),
    qplib(ptype="LCL", body="2\n0\n0\n0\n5000000000000\n1 1 1\n", tail=""),
    qplib(tail="999999999999\n"),
])
def test_huge_stated_counts_end_cleanly(tmp_path, text):
    with pytest.raises(RuntimeError, match="File unexpectedly ended"):
        load_text(tmp_path, text)


@pytest.mark.parametrize("text, message", [
    (qplib(n=4294967295), "Too many variables: 4294967295"),
    (qplib(ptype="LCL", body="1000000000000\n"), "Too many constraints: 1000000000000"),
])
def test_counts_that_would_create_objects_are_bounded(tmp_path, text, message):
    with pytest.raises(RuntimeError) as info:
        load_text(tmp_path, text)
    assert str(info.value) == message


# The 47-byte file that stated 2^26 variables and made them all (gigabytes): what a file may state
# without listing it follows its size (at least 65536, else one per byte).
LBN_ALL = "p\nLBN\nminimize\n{n}\n1\n0\n0\n1e20\n0\n0\n0\n0\n0\n0\n"
LCL_DEFAULTS = "p\nLCL\nminimize\n1\n{m}\n0\n0\n0\n0\n1e20\n0\n0\n2e20\n0\n-1e20\n0\n1e20\n0\n" + "0\n" * 8


@pytest.mark.parametrize("text, message", [
    (LBN_ALL.format(n=2 ** 26), "Too many variables: 67108864 for a file of 47 bytes (at most 65536, or one per byte of the file)"),
    (LBN_ALL.format(n=65537), "Too many variables: 65537 for a file of 44 bytes (at most 65536, or one per byte of the file)"),
    (LCL_DEFAULTS.format(m=70000), "Too many constraints: 70000 for a file of 78 bytes (at most 65536, or one per byte of the file)"),
])
def test_stated_counts_follow_the_file_size(tmp_path, text, message):
    assert len(text) == int(message.split(" bytes")[0].split()[-1])
    with pytest.raises(RuntimeError) as info:
        load_text(tmp_path, text)
    assert str(info.value) == message


def test_stated_counts_within_the_file_size_load(tmp_path):
    model, gen = load_text(tmp_path, LBN_ALL.format(n=65536))
    assert len(gen.variables) == 65536 and len(model.objective.as_dict()) == 65536
    padded = "! pad\n" * 14000 + LBN_ALL.format(n=80000)  # more bytes than variables
    assert len(load_text(tmp_path, padded)[1].variables) == 80000
    model, _ = load_text(tmp_path, LCL_DEFAULTS.format(m=3))  # every constraint gets the default bound 0
    assert [c.conditional[1] for c in model.constraints] == ["GE"] * 3


@pytest.mark.parametrize("names, message", [
    ("1\n1 x\xff\n0\n", "Invalid name of variable 1: not UTF-8"),
    ("1\n1 caf\xc3\xa9\n1\n1 \xed\xa0\x80\n", "Invalid name of constraint 1: not UTF-8"),
])
def test_names_must_be_utf8(tmp_path, names, message):
    # A name that is no UTF-8 once loaded and then failed wherever the model was shown.
    text = "p\nLCL\nminimize\n1\n1\n0\n0\n0\n1\n1 1 1\n1e20\n0\n0\n2e20\n0\n-1e20\n0\n1e20\n0\n" + "0\n" * 6 + names
    (tmp_path / "m.qplib").write_bytes(text.encode("latin-1"))
    with pytest.raises(RuntimeError) as info:
        load_qplib(tmp_path / "m.qplib")
    assert str(info.value) == message
    good = text.replace("x\xff", "x\xc3\xa9").replace("\xed\xa0\x80", "c")
    (tmp_path / "m.qplib").write_bytes(good.encode("latin-1"))
    model, gen = load_qplib(tmp_path / "m.qplib")
    assert str(model) and gen.variables[0].name in ("x\u00e9", "caf\u00e9")


def test_missing_file(tmp_path):
    path = tmp_path / "nope" / "m.qplib"
    with pytest.raises(RuntimeError) as info:
        load_qplib(path)
    assert str(info.value) == f"Failed to open file {path}"
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 1)
    with pytest.raises(RuntimeError) as info:
        save_qplib(kestrum.Model(x[0]), path)
    assert str(info.value) == f"Failed to open file {path}: No such file or directory"


# ---------------------------------------------------------------- writing


def build(kind):
    g = kestrum.VariableGenerator()
    if kind == "binary":
        x = g.array("Binary", 3)
        model = kestrum.Model(2 * x[0] * x[1] - x[0] + 3)
        model += kestrum.less_equal(x[0] + x[1] + 2, 5, "cap")
        return g, model
    if kind == "mixed":
        b = g.array("Binary", 2)
        i = g.array("Integer", 2, bounds=(-3, 7))
        r = g.array("Real", 2, bounds=(None, 2.5))
        model = kestrum.Model(0.1234567 * b[0] * i[1] + r[0] * r[0] / 3 - 1 / 7 * r[1] + i[0] * i[0])
        model += kestrum.clamp(i[0] + b[1] + 2, (1, 4), "span")
        model += kestrum.greater_equal(r[0] * i[1] + 1e-7 * b[0], -2.75)
        model += kestrum.equal_to(i[1] - r[1], 1 / 3, "two_words")
        return g, model
    if kind == "int_bin":
        b = g.array("Binary", 1)
        i = g.array("Integer", 1, bounds=(0, 5))
        return g, kestrum.Model(b[0] + 2 * i[0])
    if kind == "real":
        r = g.array("Real", 2, bounds=(-1, None))
        return g, kestrum.Model(r[0] * r[1] + 1e-17 + 1e300 * r[0])
    raise AssertionError(kind)


@pytest.mark.parametrize("kind, letters", [("binary", "QBL"), ("mixed", "QGQ"), ("int_bin", "LIN"), ("real", "QCN")])
def test_round_trip(tmp_path, kind, letters):
    g, model = build(kind)
    path = tmp_path / "out.qplib"
    save_qplib(model, path)
    text = path.read_text()
    assert text.split("# problem type\n")[1].split("\n")[0] == letters
    back, g2 = load_qplib(path)
    n = max((v.id for v in model.objective.variables), default=-1) + 1
    for x in random_points(len(g.variables)):
        assert evaluate(back.objective.as_dict(), x) == pytest.approx(evaluate(model.objective.as_dict(), x),
                                                                      rel=1e-15, abs=1e-15)
    assert len(back.constraints) == len(model.constraints)
    for a, b in zip(model.constraints, back.constraints):
        (la, ba), (lb, bb) = bounds_of(a), bounds_of(b)
        assert a.label == b.label
        ca, cb = la.as_dict().get((), 0.0), lb.as_dict().get((), 0.0)
        assert [None if v is None else v - ca for v in ba] == [None if v is None else v - cb for v in bb]
        for x in random_points(len(g.variables)):
            assert evaluate(la.as_dict(), x) - ca == pytest.approx(evaluate(lb.as_dict(), x) - cb, rel=1e-15)
    before, after = variables_of(g), variables_of(g2)
    assert len(after) >= n
    for v, w in zip(before, after):
        if kind == "int_bin" and v[0] == "Binary":
            assert w[:3] == ("Integer", 0.0, 1.0)
        else:
            assert v == w


def test_writer_layout():
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 6)
    model = kestrum.Model(2 * x[0] * x[1] - x[0] + 3)
    text = _text(model)
    assert "# number of variables\n2\n" in text and "# number of constraints" not in text
    assert "# quadratic terms\n1\n1 2 4\n" in text and "# linear terms\n0\n1\n1 -1\n" in text
    assert "# constant\n3\n" in text and "bounds" not in text and "variable types" not in text
    assert _text(kestrum.Model(x[5]*1.0)).count("\n6 ") >= 1
    assert "# number of variables\n6\n" in _text(kestrum.Model(x[5] * 1.0))
    # 17 significant digits: every double reads back unchanged
    assert "\n1 0.10000000000000001\n" in _text(kestrum.Model(0.1 * x[0]))
    empty = _text(kestrum.Model(kestrum.Poly(1.0)) if hasattr(kestrum, "Poly") else kestrum.Model())
    assert "# problem type\nLGN\n" in empty and "# variable types\n0\n0\n" in empty
    assert text.endswith("# constraint names\n0\n")


def test_writer_constraint_bounds():
    g = kestrum.VariableGenerator()
    x = g.array("Integer", 2, bounds=(0, 9))
    model = kestrum.Model(x[0] * 1.0)
    model += kestrum.less_equal(x[0] + x[1] + 2, 5)
    model += kestrum.clamp(x[0] + 2, (1, 4))
    text = _text(model)
    assert "# linear terms\n3\n1 1 1\n1 2 1\n2 1 1\n" in text
    assert "# lower bounds\n-2.0e+20\n1\n2 -1\n" in text
    assert "# upper bounds\n2.0e+20\n2\n1 3\n2 2\n" in text


def _text(model):
    import kestrum_testing as t
    return t.qplib_text(model)


@pytest.mark.parametrize("kind, message", [
    ("cubic", "The degree of the polynomial should be less than 3"),
    ("cubic_constraint", "The degree of the polynomial should be less than 3"),
    ("ising", "Ising variable is contained in the given model"),
    ("matrix", "Matrix objective is contained in the given model"),
])
def test_write_errors_write_nothing(tmp_path, kind, message):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 3)
    if kind == "cubic":
        model = kestrum.Model(x[0] * x[1] * x[2])
    elif kind == "cubic_constraint":
        model = kestrum.Model(x[0] * 1.0)
        model += kestrum.less_equal(x[0] * x[1] * x[2], 1)
    elif kind == "ising":
        s = g.array("Ising", 1)
        model = kestrum.Model(x[0] * 1.0)
        model += kestrum.less_equal(s[0] + x[0], 1)
    else:
        model = kestrum.Model(g.matrix("Binary", 2))
    path = tmp_path / "out.qplib"
    with pytest.raises(RuntimeError) as info:
        save_qplib(model, path)
    assert str(info.value) == message
    assert not path.exists()


# load_qplib reads a name as the word after its index: a name with a blank or a line break in it
# would come back cut (or, with a line break, not at all), so it is refused before anything is
# written; so is a nan, which reads back as 0. Other names come back whole.
QPLIB_CUT = "it would not read back as one name"


@pytest.mark.parametrize("role", ["variable name", "constraint label"])
@pytest.mark.parametrize("name", ["a b", "a\tb", "a\nb", "a\rb", "a\x0bb", "a\x0cb", " a", "a "])
def test_save_qplib_refuses_names_that_do_not_read_back(tmp_path, role, name):
    g = kestrum.VariableGenerator()
    x = g.scalar("Real", bounds=(0, 1), name=name if role == "variable name" else "x")
    model = kestrum.Model(2 * x)
    model += kestrum.less_equal(x, 1, name if role == "constraint label" else "c")
    path = tmp_path / "out.qplib"
    with pytest.raises(ValueError) as info:
        save_qplib(model, path)
    quoted = "".join({"\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(c, f"\\x{ord(c):02x}" if ord(c) < 32 else c)
                     for c in name)
    assert str(info.value) == f'a QPLIB file cannot hold the {role} "{quoted}": {QPLIB_CUT}'
    assert not path.exists()


@pytest.mark.parametrize("name", ["#a", "!a", "%a", "a\\b", "\u00e9", "a\u2003b", "a\x00b", "x:y"])
def test_save_qplib_names_read_back(tmp_path, name):
    g = kestrum.VariableGenerator()
    x = g.scalar("Real", bounds=(0, 1), name=name)
    model = kestrum.Model(2 * x)
    model += kestrum.less_equal(x, 1, name)
    save_qplib(model, tmp_path / "out.qplib")
    m2, g2 = kestrum.load_qplib(tmp_path / "out.qplib")
    assert ([v.name for v in g2.variables], [c.label for c in m2.constraints]) == ([name], [name])


@pytest.mark.parametrize("build, what", [
    (lambda x, y: (math.nan * x + y, []), 'the coefficient nan of the term "x" in the objective'),
    (lambda x, y: (x * y + math.nan, []), "the constant nan in the objective"),
    (lambda x, y: (x, [kestrum.less_equal(x + math.nan * x * y, 1, "c")]),
     'the coefficient nan of the term "x * y" in the constraint "c"'),
    (lambda x, y: (x, [kestrum.greater_equal(x + y, math.nan)]), "the right-hand side nan of the constraint at index 0"),
])
def test_save_qplib_refuses_nan(tmp_path, build, what):
    g = kestrum.VariableGenerator()
    objective, rows = build(g.scalar("Real", bounds=(0, 1), name="x"), g.scalar("Real", bounds=(0, 1), name="y"))
    model = kestrum.Model(objective)
    for row in rows:
        model += row
    path = tmp_path / "out.qplib"
    with pytest.raises(ValueError) as info:
        save_qplib(model, path)
    assert str(info.value) == f"a QPLIB file cannot hold {what}: load_qplib reads no nan"
    assert not path.exists()


# load_qplib reads a bound at or beyond the file's infinity as none, and refuses a lower bound at or
# past it (an upper one at or below its negative): every finite bound is written below the file's
# infinity (1e20, or the first power of ten past the largest bound) and reads back as itself; a
# right-hand side that is not finite, as given or once the left side's constant is moved to it, has
# no such form and is refused before the file is touched.
BIG = [
    ((1e21, 1e22), lambda x: [], None),
    ((-1e22, -1e21), lambda x: [kestrum.greater_equal(x, -1e22, "g")], None),
    ((-1e20, 1e20), lambda x: [kestrum.less_equal(x, 1e20), kestrum.greater_equal(x, -1e20)], None),
    ((0, 1), lambda x: [kestrum.less_equal(x, 1e25), kestrum.clamp(x + 1e30, (-1e30, 2e30), "r")], None),
    ((-1.7e308, 1.7e308), lambda x: [kestrum.equal_to(x, 1.5e308)], None),
    ((0, 1), lambda x: [kestrum.greater_equal(x, INF)], "the right-hand side inf of the constraint at index 0"),
    ((0, 1), lambda x: [kestrum.less_equal(x, 1), kestrum.equal_to(x, -INF, "e")],
     'the right-hand side -inf of the constraint "e"'),
    ((0, 1), lambda x: [kestrum.less_equal(x, INF)], "the right-hand side inf of the constraint at index 0"),
    ((0, 1), lambda x: [kestrum.clamp(x, (-INF, 4))], "the right-hand side -inf of the constraint at index 0"),
    ((0, 1), lambda x: [kestrum.less_equal(x + INF, 4)],
     "the right-hand side -inf of the constraint at index 0 (its left side's constant moved to it)"),
    ((0, 1), lambda x: [kestrum.greater_equal(x - INF, -INF, "n")],
     "the right-hand side nan of the constraint \"n\" (its left side's constant moved to it)"),
]


@pytest.mark.filterwarnings("ignore::Warning")
@pytest.mark.parametrize("bounds, rows, refused", BIG)
def test_save_qplib_writes_large_bounds_and_refuses_infinite_ones(tmp_path, bounds, rows, refused):
    g = kestrum.VariableGenerator()
    x = g.scalar("Real", bounds=bounds, name="x")
    model = kestrum.Model(2 * x)
    for row in rows(x):
        model += row
    path = tmp_path / "out.qplib"
    if refused:
        path.write_text("old\n")
        with pytest.raises(ValueError) as info:
            save_qplib(model, path)
        assert str(info.value) == f"a QPLIB file cannot hold {refused}: load_qplib reads no bound that is not finite"
        assert path.read_text() == "old\n"
        return
    save_qplib(model, path)
    back, g2 = load_qplib(path)
    assert variables_of(g2) == variables_of(g)
    assert [(c.label, bounds_of(c)[1]) for c in back.constraints] == [
        (c.label, tuple(None if v is None else v - c.conditional[0].as_dict().get((), 0.0) for v in bounds_of(c)[1]))
        for c in model.constraints]
