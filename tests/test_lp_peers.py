"""LP files exchanged with GLPK, HiGHS and gurobipy over a corpus of random models.

Each model is drawn as plain data (columns, objective terms, rows), then
- written by save_lp and read by each peer, whose reading is compared with the data: the same
  columns (name, kind, bounds), the same rows (coefficients, sense, right side) and the same
  objective at random points;
- built in each peer and written by the peer itself, then read by load_lp and compared the same way.
What each peer reads is taken from the peer, never from our reader: gurobipy and highspy through
their APIs, GLPK through the free MPS file glpsol writes of what it read.
"""
import itertools
import math
import pathlib
import random
import re
import shutil
import subprocess

import pytest

import kestrum as k

# Random rows are often infeasible; the factories' warnings about that are not under test.
pytestmark = pytest.mark.filterwarnings("ignore::Warning")

INF = math.inf
# Names with "/" inside, and names that begin like section keywords or like inf and nan.
NAMES = ["x", "B/A", "MN/CR", "st1", "s.t.x", "b", "bin_a", "end_x", "free_z", "inflow", "nano", "e1",
         "minx", "Subject", "bounds2", "gen/y", "Maximum_1", "sub_to", "y.2"]
LABELS = ["c0", "MN/CR", "st_c", "end_row", "b2", "bin/1", "free_r", "min_r", "s.t.r", "inf_r"]
SEEDS = range(24)
# Every word that HiGHS, gurobipy or glpsol reads as a section keyword at the start of a line, in any
# case and after any indent (found by trying each), the words of the keywords of two words, and
# the bound words.
KEYWORDS = ["minimize", "minimise", "minimum", "min", "maximize", "maximise", "maximum", "max", "st", "s.t.", "st.",
            "subject", "to", "such", "that", "bounds", "bound", "general", "generals", "gen", "integer", "integers",
            "int", "binary", "binaries", "bin", "semi", "semis", "sos", "end", "lazy", "constraints", "user", "cuts",
            "pwlobj", "scenario", "free", "inf", "infinity", "End", "ST", "Subject"]
# Gurobi reads none of these as a column name wherever it stands, in any case: keywords of its own,
# which save_lp refuses as column names.
GUROBI_KEYWORDS = {"minimize", "minimum", "min", "maximize", "maximum", "max", "st", "s.t.", "st.", "bounds", "bound",
                   "general", "generals", "gen", "integer", "integers", "binary", "binaries", "bin", "semi", "semis",
                   "sos", "end", "pwlobj", "scenario"}
LONG_NAMES = [f"long_column_name_{i}" for i in range(4)]


def written_as_column(name):
    return name.lower() not in GUROBI_KEYWORDS


# ---------------------------------------------------------------- models as data


def coefficient(rng):
    return rng.choice([-1, 1]) * round(rng.uniform(0.25, 9), rng.choice([0, 1, 3]))


def random_spec(seed, *, quadratic, ranges, slash, constant=True, keywords=()):
    """(columns, objective, rows): columns [(name, kind B/I/C, lo, hi)] with None for no bound,
    objective {(): c, (name,): c, (a, b): c} with sorted pairs, rows [(label, {name: c}, lo, hi)].
    With `keywords`, those names (those save_lp writes as columns) and labels join the pools, beside
    long names, in more columns."""
    rng = random.Random(seed)
    pool = [n for n in NAMES + (LONG_NAMES + list(filter(written_as_column, keywords)) if keywords else [])
            if slash or "/" not in n]
    names = rng.sample(pool, rng.randint(2, 7) if not keywords else rng.randint(6, 12))
    columns = []
    for name in names:
        kind = rng.choice("BIC")
        if kind == "B":
            columns.append((name, kind, None, None))
            continue
        form = rng.choice(["free", "lower", "upper", "both", "fixed", "default"])
        lo = float(rng.randint(-6, 0)) if form in ("lower", "both", "fixed") else None
        hi = float(rng.randint(1, 8)) if form in ("upper", "both") else None
        if form == "fixed":
            hi = lo = float(rng.choice([-868, 3, 0]))
        if form == "default":
            lo = 0.0
        columns.append((name, kind, lo, hi))
    objective = {}
    if rng.random() < 0.75:  # else an empty objective
        for name in names:
            if rng.random() < 0.6:
                objective[(name,)] = coefficient(rng)
        if quadratic:
            for _ in range(rng.randint(0, 3)):
                a, b = sorted(rng.sample(names, 2)) if rng.random() < 0.7 else [rng.choice(names)] * 2
                if dict(zip(names, (c[1] for c in columns)))[a] == "B" and a == b:
                    continue  # a binary square is the variable itself
                objective[(a, b)] = coefficient(rng)
    if constant and rng.random() < 0.6:
        objective[()] = coefficient(rng)
    label_pool = [l for l in LABELS + list(keywords) if slash or "/" not in l]
    labels = rng.sample(label_pool, len(label_pool))
    rows = [("all_" + str(seed), {n: 1.0 for n in names}, None, 50.0)]  # every column in some row
    for j in range(rng.randint(1, 5)):
        label = labels[j] if rng.random() < 0.8 else ""
        used = {} if rng.random() < 0.2 else {n: coefficient(rng) for n in rng.sample(names, rng.randint(1, len(names)))}
        rhs = coefficient(rng)
        sense = rng.choice(["<", ">", "="] + (["range"] if ranges else []))
        lo, hi = {"<": (None, rhs), ">": (rhs, None), "=": (rhs, rhs), "range": (rhs, rhs + abs(coefficient(rng)))}[sense]
        rows.append((label, used, lo, hi))
    return columns, objective, rows


def split_rows(rows, suffixes):
    """Rows as one-sided ones: (label, {name: c}, sense, rhs); a range becomes two rows."""
    out = []
    for label, coefs, lo, hi in rows:
        coefs = {n: c for n, c in coefs.items() if c != 0}
        if lo is not None and hi is not None and lo != hi:
            out.append((label + suffixes[0] if label else "", coefs, ">", lo))
            out.append((label + suffixes[1] if label else "", coefs, "<", hi))
        elif lo is not None and lo == hi:
            out.append((label, coefs, "=", lo))
        elif lo is not None:
            out.append((label, coefs, ">", lo))
        else:
            out.append((label, coefs, "<", hi))
    return out


def normal_columns(columns):
    """{name: (kind, lo, hi)} with a binary as an integer in [0, 1], as GLPK and HiGHS hold it (a
    binary with bounds, fixed at 0 or 1, as an integer with them, as load_lp reads it)."""
    out = {}
    for name, kind, lo, hi in columns:
        if kind == "B":
            kind, lo, hi = "I", 0.0 if lo is None else lo, 1.0 if hi is None else hi
        out[name] = (kind, -INF if lo is None else float(lo), INF if hi is None else float(hi))
    return out


def points(columns, count=6, seed=3):
    rng = random.Random(seed)
    kinds = {name: kind for name, kind, *_ in columns}
    for _ in range(count):
        yield {n: rng.randint(0, 1) if kind == "B" else rng.randint(-3, 3) if kind == "I" else rng.uniform(-3, 3)
               for n, kind in kinds.items()}


def value(objective, point):
    return sum(c * math.prod(point[n] for n in key) for key, c in objective.items())


def assert_same(columns, objective, rows, read, suffixes=("_l", "_r"), names=None):
    """`read` is (columns {name: (kind, lo, hi)}, objective as a function of a point, rows) of a peer;
    `names`, when given, are the row names expected in place of the labels."""
    read_columns, read_value, read_rows = read
    assert read_columns == normal_columns(columns)
    expected = split_rows(rows, suffixes)
    if names is not None:
        expected = [(name, *row[1:]) for name, row in zip(names, expected, strict=True)]
    assert len(read_rows) == len(expected)
    for (label, coefs, sense, rhs), (rl, rc, rs, rr) in zip(expected, read_rows):
        if label:
            assert rl == label
        assert (rs, sorted(rc)) == (sense, sorted(coefs))
        assert rr == pytest.approx(rhs, rel=1e-12, abs=1e-12)
        for n in coefs:
            assert rc[n] == pytest.approx(coefs[n], rel=1e-12)
    for point in points(columns):
        assert read_value(point) == pytest.approx(value(objective, point), rel=1e-9, abs=1e-9)


def constant_as_column(columns, objective):
    """The model as GLPK and HiGHS read save_lp's objective constant: a column fixed at 1."""
    if () not in objective:
        return columns, objective
    objective = dict(objective)
    objective[("Constant",)] = objective.pop(())
    return columns + [("Constant", "C", 1.0, 1.0)], objective


# ---------------------------------------------------------------- our side


def kestrum_model(columns, objective, rows, seed=0):
    rng = random.Random(seed)
    g = k.VariableGenerator()
    v = {}
    for name, kind, lo, hi in columns:
        if kind == "B" and lo is not None:
            kind = "I"  # a fixed binary, as load_lp reads it: kestrum's Binary holds no bounds
        kind_name = {"B": "Binary", "I": "Integer", "C": "Real"}[kind]
        v[name] = g.scalar(kind_name, name=name) if kind == "B" else g.scalar(kind_name, bounds=(lo, hi), name=name)
    # A model without columns still needs a variable to make its polynomials (x - x + 5).
    zero = 0 * (v[columns[0][0]] if columns else g.scalar("Real", name="unused"))

    def poly(terms):
        return sum((c * math.prod(v[n] for n in key) for key, c in terms.items()), zero)

    m = k.Model(poly(objective))
    for label, coefs, lo, hi in rows:
        # A constant on the left moves the bounds; the writer moves it back.
        shift = rng.choice([0, 0, 2.5, -7])
        left = poly({(n,): c for n, c in coefs.items()}) + shift
        at = (lambda b: None if b is None else b + shift)
        if lo is not None and lo == hi:
            m += k.equal_to(left, at(lo), label)
        elif lo is not None and hi is not None:
            m += k.clamp(left, (at(lo), at(hi)), label)
        elif lo is not None:
            m += k.greater_equal(left, at(lo), label)
        else:
            m += k.less_equal(left, at(hi), label)
    return m


def loaded(path):
    """What load_lp makes of a file, in the peers' terms."""
    m, g = k.load_lp(path)
    names = {v.id: v.name for v in g.variables}
    columns = {}
    for v in g.variables:
        kind = {k.VariableType.Binary: "B", k.VariableType.Integer: "I", k.VariableType.Real: "C"}[v.type]
        lo, hi = v.lower_bound, v.upper_bound
        if kind == "B":
            kind, lo, hi = "I", 0.0, 1.0
        columns[v.name] = (kind, -INF if lo is None else lo, INF if hi is None else hi)

    def terms(p):
        return {tuple(names[i] for i in key): c for key, c in p.as_dict().items()} if hasattr(p, "as_dict") else (
            {(): float(p)} if p else {})

    obj = terms(m.objective)
    rows = []
    for c in m.constraints:
        left, op, right = c.conditional
        d = terms(left)
        const = d.pop((), 0.0)
        coefs = {key[0]: v for key, v in d.items()}
        assert all(len(key) == 1 for key in d)
        if op == "BW":
            rows.append((c.label, coefs, ">", right[0] - const))
            rows.append((c.label, coefs, "<", right[1] - const))
        else:
            rows.append((c.label, coefs, {"EQ": "=", "LE": "<", "GE": ">"}[op], right - const))
    return columns, (lambda point: value(obj, point)), rows


# ---------------------------------------------------------------- peers reading


def gurobi_reads(path):
    gp = pytest.importorskip("gurobipy")
    with gp.Env(params={"OutputFlag": 0}) as env, gp.read(str(path), env=env) as gm:
        columns = {}
        for var in gm.getVars():
            kind, lo, hi = var.VType, var.LB, var.UB
            if kind == "B":  # Gurobi holds a binary's bounds within [0, 1]
                kind = "I"
            columns[var.VarName] = (kind, -INF if lo <= -1e100 else lo, INF if hi >= 1e100 else hi)
        rows = []
        for c in gm.getConstrs():
            row = gm.getRow(c)
            coefs = {row.getVar(i).VarName: row.getCoeff(i) for i in range(row.size()) if row.getCoeff(i) != 0}
            rows.append((c.ConstrName, coefs, c.Sense, c.RHS))
        for c in gm.getQConstrs():  # rows Gurobi keeps as quadratic, with no quadratic term here
            row = gm.getQCRow(c)
            assert row.size() == 0
            row = row.getLinExpr()
            coefs = {row.getVar(i).VarName: row.getCoeff(i) for i in range(row.size()) if row.getCoeff(i) != 0}
            rows.append((c.QCName, coefs, c.QCSense, c.QCRHS))
        obj = gm.getObjective()
        lin = obj.getLinExpr() if isinstance(obj, gp.QuadExpr) else obj
        terms = {(): lin.getConstant()}
        for i in range(lin.size()):
            key = (lin.getVar(i).VarName,)
            terms[key] = terms.get(key, 0.0) + lin.getCoeff(i)
        if isinstance(obj, gp.QuadExpr):
            for i in range(obj.size()):
                key = tuple(sorted((obj.getVar1(i).VarName, obj.getVar2(i).VarName)))
                terms[key] = terms.get(key, 0.0) + obj.getCoeff(i)
    return columns, (lambda point: value(terms, point)), rows


def highs_reads(path):
    highspy = pytest.importorskip("highspy")
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    assert h.readModel(str(path)) == highspy.HighsStatus.kOk
    lp = h.getLp()
    names = list(lp.col_names_)
    integral = list(lp.integrality_) or [highspy.HighsVarType.kContinuous] * len(names)
    big = 1e30
    columns = {n: ("I" if t == highspy.HighsVarType.kInteger else "C", -INF if lo <= -big else lo, INF if hi >= big else hi)
               for n, t, lo, hi in zip(names, integral, lp.col_lower_, lp.col_upper_)}
    coefs = [{} for _ in range(lp.num_row_)]
    a = lp.a_matrix_
    start, index, values = list(a.start_), list(a.index_), list(a.value_)
    for j in range(lp.num_col_):
        for p in range(start[j], start[j + 1]):
            if values[p] != 0:
                coefs[index[p]][names[j]] = values[p]
    rows = []
    for label, c, lo, hi in zip(lp.row_names_, coefs, lp.row_lower_, lp.row_upper_):
        if lo == hi:
            rows.append((label, c, "=", lo))
        elif lo > -big:
            rows.append((label, c, ">", lo))
        else:
            rows.append((label, c, "<", hi))
    terms = {(): lp.offset_}
    for n, cost in zip(names, lp.col_cost_):
        terms[(n,)] = cost
    hess = h.getModel().hessian_
    if hess.dim_:
        hs, hi_, hv = list(hess.start_), list(hess.index_), list(hess.value_)
        for j in range(hess.dim_):
            for p in range(hs[j], hs[j + 1]):
                key = tuple(sorted((names[hi_[p]], names[j])))
                terms[key] = terms.get(key, 0.0) + (0.5 if hi_[p] == j else 1.0) * hv[p]
    return columns, (lambda point: value(terms, point)), rows


def parse_free_mps(text):
    """(columns, objective terms, rows) of the free MPS that glpsol writes."""
    section, objective_row, kinds, integer = None, None, {}, False
    cols, cost, coefs, rhs, order = {}, {}, {}, {}, []
    for line in text.splitlines():
        if not line.strip() or line.startswith("*"):
            continue
        if not line.startswith(" "):
            section = line.split()[0]
            continue
        f = line.split()  # GLPK writes no comments after fields; "$" may begin a name
        if section == "ROWS":
            if f[0] == "N":
                objective_row = objective_row or f[1]
            else:
                kinds[f[1]] = f[0]
                coefs[f[1]] = {}
                order.append(f[1])
        elif section == "COLUMNS":
            if f[1] == "'MARKER'":
                integer = f[2] == "'INTORG'"
                continue
            cols.setdefault(f[0], ["I" if integer else "C", 0.0, INF])
            for row, v in zip(f[1::2], f[2::2]):
                if row == objective_row:
                    cost[(f[0],)] = float(v)
                elif row in coefs and float(v) != 0:
                    coefs[row][f[0]] = float(v)
        elif section == "RHS":
            for row, v in zip(f[1::2], f[2::2]):
                rhs[row] = float(v)
        elif section == "BOUNDS":
            col = cols[f[2]]
            v = float(f[3]) if len(f) > 3 else None
            if f[0] == "UP":
                col[2] = v
            elif f[0] == "LO":
                col[1] = v
            elif f[0] == "FX":
                col[1] = col[2] = v
            elif f[0] == "FR":
                col[1], col[2] = -INF, INF
            elif f[0] == "MI":
                col[1] = -INF
            elif f[0] == "BV":
                col[:] = ["I", 0.0, 1.0]
        else:
            assert section in ("NAME", "RANGES"), section
            assert section != "RANGES"
    rows = [(r, coefs[r], {"G": ">", "L": "<", "E": "="}[kinds[r]], rhs.get(r, 0.0)) for r in order]
    return {n: tuple(c) for n, c in cols.items()}, cost, rows


def glpk_reads(path, tmp_path):
    out = tmp_path / "glpk.mps"
    r = subprocess.run(["glpsol", "--lp", str(path), "--check", "--wfreemps", str(out)], capture_output=True, text=True)
    assert r.returncode == 0 and "error" not in r.stdout.lower(), r.stdout
    columns, terms, rows = parse_free_mps(out.read_text())
    return columns, (lambda point: value(terms, point)), rows


needs_glpk = pytest.mark.skipif(shutil.which("glpsol") is None, reason="glpsol missing")


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("peer", ["gurobi", "highs", pytest.param("glpk", marks=needs_glpk)])
def test_peers_read_what_save_lp_writes(tmp_path, peer, seed):
    # GLPK reads linear models only; every model here has a row and a column, as GLPK needs. Names
    # and labels that are keywords stand among long names, so that lines wrap around them.
    columns, objective, rows = random_spec(seed, quadratic=peer != "glpk", ranges=True, slash=True, keywords=KEYWORDS)
    path = tmp_path / "ours.lp"
    k.save_lp(kestrum_model(columns, objective, rows, seed), path)
    assert "  " not in path.read_text()  # one blank between tokens
    if peer == "gurobi":
        read = gurobi_reads(path)  # Gurobi reads the column "Constant" as the objective constant
    else:
        columns, objective = constant_as_column(columns, objective)
        read = highs_reads(path) if peer == "highs" else glpk_reads(path, tmp_path)
    assert_same(columns, objective, rows, read)


# ---------------------------------------------------------------- peers writing


def gurobi_model(gp, env, columns, objective, rows):
    gm = gp.Model(env=env)
    v = {}
    for name, kind, lo, hi in columns:
        if kind == "B" and lo is None:
            lo, hi = 0.0, 1.0
        v[name] = gm.addVar(lb=-gp.GRB.INFINITY if lo is None else lo, ub=gp.GRB.INFINITY if hi is None else hi,
                            vtype=kind, name=name)
    expr = gp.QuadExpr()
    for key, c in objective.items():
        expr += c * math.prod((v[n] for n in key), start=1.0) if key else c
    gm.setObjective(expr)
    for label, coefs, lo, hi in rows:
        lhs = gp.LinExpr([(c, v[n]) for n, c in coefs.items()])
        if lo is not None and lo == hi:
            gm.addLConstr(lhs, "=", lo, name=label)
        elif lo is not None and hi is not None:
            gm.addRange(lhs, lo, hi, name=label)
        elif lo is not None:
            gm.addLConstr(lhs, ">", lo, name=label)
        else:
            gm.addLConstr(lhs, "<", hi, name=label)
    return gm


def gurobi_writes(columns, objective, rows, path):
    gp = pytest.importorskip("gurobipy")
    with gp.Env(params={"OutputFlag": 0}) as env, gurobi_model(gp, env, columns, objective, rows) as gm:
        gm.write(str(path))


def highs_model(highspy, columns, objective, rows):
    import numpy as np

    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    inf = highspy.kHighsInf
    index = {}
    for j, (name, kind, lo, hi) in enumerate(columns):
        if kind == "B" and lo is None:
            lo, hi = 0.0, 1.0
        h.addVar(-inf if lo is None else lo, inf if hi is None else hi)
        h.passColName(j, name)
        if kind != "C":
            h.changeColIntegrality(j, highspy.HighsVarType.kInteger)
        index[name] = j
        h.changeColCost(j, objective.get((name,), 0.0))
    h.changeObjectiveOffset(objective.get((), 0.0))
    n = len(columns)
    hessian = [[0.0] * n for _ in range(n)]
    for key, c in objective.items():
        if len(key) == 2:
            i, j = sorted((index[key[0]], index[key[1]]))
            hessian[j][i] += 2 * c if i == j else c  # lower triangle of Q in c'x + x'Qx / 2
    if any(any(row) for row in hessian):
        start, idx, val = [], [], []
        for col in range(n):
            start.append(len(idx))
            for row in range(col, n):
                if hessian[row][col]:
                    idx.append(row)
                    val.append(hessian[row][col])
        h.passHessian(n, len(val), highspy.HessianFormat.kTriangular, np.array(start, dtype=np.int32),
                      np.array(idx, dtype=np.int32), np.array(val))
    for r, (label, coefs, lo, hi) in enumerate(rows):
        h.addRow(-inf if lo is None else lo, inf if hi is None else hi, len(coefs),
                 np.array([index[c] for c in coefs], dtype=np.int32), np.array(list(coefs.values()), dtype=float))
        h.passRowName(r, label or f"row{r}")
    return h


def highs_writes(columns, objective, rows, path):
    highspy = pytest.importorskip("highspy")
    assert highs_model(highspy, columns, objective, rows).writeModel(str(path)) == highspy.HighsStatus.kOk


def free_mps(columns, objective, rows):
    """The linear model as free MPS, with every bound stated (a row named R<r> when it has no label
    or one an earlier row has)."""
    lines = ["NAME corpus", "ROWS", " N obj"]
    names = [label if label and label not in [l for l, *_ in rows[:r]] else f"R{r}" for r, (label, *_) in enumerate(rows)]
    for name, (label, coefs, lo, hi) in zip(names, rows):
        lines.append(f" {'E' if lo == hi else 'G' if lo is not None else 'L'} {name}")
    lines.append("COLUMNS")
    for j, (col, kind, lo, hi) in enumerate(columns):
        entries = [("obj", objective[(col,)])] if (col,) in objective else []
        entries += [(name, coefs[col]) for name, (label, coefs, *_) in zip(names, rows) if col in coefs]
        if kind != "C":
            lines.append(f" M{j} 'MARKER' 'INTORG'")
        lines += [f" {col} {row} {v!r}" for row, v in entries] or [f" {col} obj 0"]
        if kind != "C":
            lines.append(f" M{j}E 'MARKER' 'INTEND'")
    lines.append("RHS")
    for name, (label, coefs, lo, hi) in zip(names, rows):
        lines.append(f" RHS {name} {lo if lo is not None else hi!r}")
    lines.append("RANGES")
    for name, (label, coefs, lo, hi) in zip(names, rows):
        if lo is not None and hi is not None and lo != hi:
            lines.append(f" RNG {name} {hi - lo!r}")  # a G row's range: [lo, lo + |R|]
    lines.append("BOUNDS")
    for col, kind, lo, hi in columns:
        if kind == "B" and lo is None:
            lo, hi = 0.0, 1.0
        if lo is None and hi is None:
            lines.append(f" FR BND {col}")
        elif lo is not None and lo == hi:
            lines.append(f" FX BND {col} {lo!r}")
        else:
            lines.append(f" MI BND {col}" if lo is None else f" LO BND {col} {lo!r}")
            # PL: GLPK gives an integer column without an upper bound the bound 1 otherwise.
            lines.append(f" PL BND {col}" if hi is None else f" UP BND {col} {hi!r}")
    lines.append("ENDATA")
    return "\n".join(lines) + "\n"


def glpk_writes(columns, objective, rows, path, tmp_path):
    mps = tmp_path / "in.mps"
    mps.write_text(free_mps(columns, objective, rows))
    r = subprocess.run(["glpsol", "--freemps", str(mps), "--check", "--wlp", str(path)], capture_output=True, text=True)
    assert r.returncode == 0 and "error" not in r.stdout.lower(), r.stdout


WRITES = {"gurobi": lambda columns, objective, rows, path, tmp_path: gurobi_writes(columns, objective, rows, path),
          "highs": lambda columns, objective, rows, path, tmp_path: highs_writes(columns, objective, rows, path),
          "glpk": glpk_writes}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("peer", ["gurobi", "highs", pytest.param("glpk", marks=needs_glpk)])
def test_load_lp_reads_what_peers_write(tmp_path, peer, seed):
    # Ranged rows: HiGHS writes two rows, Gurobi and GLPK an extra column, so only HiGHS gets them.
    # HiGHS writes no name with "/" (it renames every column then); GLPK writes no objective constant
    # (only a comment) and no quadratic term.
    columns, objective, rows = random_spec(seed, quadratic=peer != "glpk", ranges=peer == "highs",
                                           slash=peer != "highs", constant=peer != "glpk")
    path = tmp_path / "peer.lp"
    WRITES[peer](columns, objective, rows, path, tmp_path)
    assert_same(columns, objective, rows, loaded(path), suffixes=("lo", "up"))


# ---------------------------------------------------------------- forms that once broke the exchange

# Each is a model as data, exchanged both ways with each peer as the random corpus is; each peer
# also solves save_lp's file, and load_lp's reading of the peer's file written back by save_lp,
# to the optimum of the model built through its own interface.
CASES = {
    # A row name with its suffix or colon is one token: no line break splits it.
    "long row names": (
        [("x", "C", 0.0, 5.0), ("y", "C", 0.0, 5.0)], {("x",): 1.0, ("y",): 2.0, (): 1.0},
        [("L" * 77, {"x": 1.0, "y": 1.0}, 1.0, 3.0), ("M" * 79, {"x": 1.0, "y": 1.0}, None, 3.0),
         ("N" * 90, {"x": 1.0, "y": -1.0}, -3.0, None), ("P" * 76, {"x": 1.0, "y": 2.0}, 4.0, 4.0)]),
    # Variables and a row named as the bound keyword free, in sums, bound lines and type sections.
    "free as a name": (
        [("free", "C", -1.0, 1.0), ("Free", "B", None, None), ("y", "I", -3.0, 4.0), ("FREE", "C", None, None)],
        {("free",): 2.0, ("Free",): -1.0, ("y",): 1.0, ("FREE",): 1.0},
        [("free", {"free": 1.0, "FREE": 1.0}, -2.0, None), ("r", {"FREE": 1.0, "y": 1.0, "Free": 2.0}, None, 6.0)]),
    # Rows without variables where the objective constant's column is the only column.
    "constant column alone": ([], {(): 5.0}, [("k", {}, None, 2.0), ("", {}, -1.0, None)]),
    # Quadratic terms after the first (a convex objective, which each solver takes).
    "quadratic terms": (
        [("x", "C", -2.0, 2.0), ("y", "C", -2.0, 2.0), ("z", "C", -2.0, 2.0)],
        {("x",): 1.0, ("z",): -1.0, ("x", "x"): 2.0, ("x", "y"): -1.0, ("y", "y"): 1.5, ("y", "z"): 0.5,
         ("z", "z"): 1.0},
        [("q", {"x": 1.0, "y": 1.0, "z": 1.0}, 1.0, None)]),
    # Columns named as numbers are names in sums, bound lines of every kind and type sections; so
    # are rows. (Products: the files below that HiGHS writes.)
    "number words as names": (
        [("inf", "C", -1.0, 4.0), ("Inf", "I", -3.0, None), ("nan", "C", None, 5.0), ("NaN", "I", 0.0, 3.0),
         ("Infinity", "C", None, None), ("INF", "B", None, None)],
        {("inf",): 2.0, ("Inf",): 1.0, ("nan",): -1.0, ("NaN",): -2.0, ("INF",): -1.0},
        [("nan", {"inf": 1.0, "Inf": 1.0, "Infinity": 1.0}, 1.0, None), ("Inf", {"Infinity": 1.0, "nan": -1.0}, None, 4.0),
         ("inf", {"Infinity": 1.0, "INF": 1.0}, -2.0, 3.0)]),
    # Names that begin with "(", ")", "," or "/", end with "/" or hold "//", and UTF-8 names.
    "names led by punctuation": (
        [("(a", "C", 0.0, 5.0), (")b", "I", -2.0, None), (",c", "C", None, 3.0), ("a/", "C", -1.0, 1.0),
         ("a//b", "I", 0.0, 4.0), ("f(1)", "B", None, None), ("/e", "C", 0.0, 2.0), ("\u00e9", "C", 0.0, 1.0)],
        {("(a",): 2.0, (")b",): 1.0, (",c",): -1.0, ("a/",): 3.0, ("a//b",): 1.0, ("f(1)",): -2.0, ("/e",): 1.0,
         ("\u00e9",): -1.0},
        [("(r", {"(a": 1.0, ")b": 1.0, ",c": 1.0, "a/": 1.0}, 1.0, None),
         (")r,s", {"a//b": 1.0, "f(1)": 1.0, "/e": 1.0, "\u00e9": 1.0, ",c": -1.0}, None, 4.0)]),
    # Binaries fixed by their bounds (Gurobi writes "x = 0" with x under Binaries): unfixed, the
    # optimum would be -2.
    "fixed binaries": (
        [("x", "B", 0.0, 0.0), ("y", "B", None, None), ("z", "B", 1.0, 1.0), ("w", "B", None, None)],
        {("x",): -1.0, ("y",): -1.0, ("z",): 1.0, ("w",): -1.0},
        [("c", {"x": 1.0, "y": 1.0, "z": 1.0, "w": 1.0}, None, 2.5)]),
    # Columns named as keywords of the format that every peer reads as names (save_lp refuses
    # Gurobi's own), with one-sided and free bounds.
    "keyword names": (
        [("int", "C", -3.0, None), ("minimise", "C", None, None), ("subject", "C", -2.0, 4.0), ("Inf", "C", -1.0, None),
         ("free", "C", None, 5.0), ("y", "I", 0.0, None)],
        {("int",): 1.0, ("minimise",): 1.0, ("subject",): 1.0, ("Inf",): 1.0, ("free",): -1.0, ("y",): 1.0},
        [("c", {"int": 1.0, "minimise": 1.0, "subject": 1.0, "Inf": 1.0, "free": 1.0, "y": 1.0}, 1.0, None),
         ("d", {"minimise": 1.0, "y": 1.0}, -1.0, None)]),
    # Ranges beside rows that hold their "_l" and "_r" names, and a range label twice.
    "range rows beside their names": (
        [("x", "C", -5.0, 5.0), ("y", "C", -5.0, 5.0)], {("x",): 1.0, ("y",): 2.0},
        [("c", {"x": 1.0, "y": 1.0}, 1.0, 3.0), ("c_l", {"x": 1.0, "y": -1.0}, None, 2.0),
         ("c", {"x": 1.0}, -1.0, 1.0), ("d", {"y": 1.0}, 0.0, 2.0), ("d_r", {"x": 1.0, "y": 1.0}, 0.0, None)]),
}
# The row names save_lp writes where they are not the labels (with "_l" and "_r" for a range).
ROW_NAMES = {
    "range rows beside their names": ["c_1_l", "c_1_r", "c_l", "c_2_l", "c_2_r", "d_1_l", "d_1_r", "d_r"],
}


# Columns that a peer cannot read, or writes under another name: HiGHS no name that begins with "/"
# (and it renames every column of a model with a "/" or a UTF-8 character in a name), GLPK no UTF-8
# character (it renames such a column).
SKIPPED = {
    ("names led by punctuation", "highs", False): {"/e"},
    ("names led by punctuation", "highs", True): {"/e", "a/", "a//b", "\u00e9"},
    ("names led by punctuation", "glpk", False): {"\u00e9"},
    ("names led by punctuation", "glpk", True): {"\u00e9"},
}


def without(columns, objective, rows, names):
    """The model without the columns `names` and their terms."""
    return ([c for c in columns if c[0] not in names], {key: c for key, c in objective.items() if not set(key) & names},
            [(label, {n: c for n, c in coefs.items() if n not in names}, lo, hi) for label, coefs, lo, hi in rows])


def case_spec(case, peer, peer_writes):
    """The case within what the peer reads (GLPK: linear) or writes (GLPK: no objective constant;
    Gurobi and GLPK: a range as two rows, since they write it with an extra column)."""
    columns, objective, rows = without(*CASES[case], SKIPPED.get((case, peer, peer_writes), set()))
    if peer == "glpk":
        objective = {key: c for key, c in objective.items() if len(key) == 1 or (not key and not peer_writes)}
    if peer_writes and peer != "highs":
        rows = [row for label, coefs, lo, hi in rows
                for row in ([(label + "_l", coefs, lo, None), (label + "_r", coefs, None, hi)]
                            if lo is not None and hi is not None and lo != hi else [(label, coefs, lo, hi)])]
    return columns, objective, rows


def glpk_optimum(args, tmp_path):
    out = tmp_path / "glpk.txt"
    r = subprocess.run(["glpsol", *args, "-o", str(out)], capture_output=True, text=True)
    assert r.returncode == 0 and "OPTIMAL" in r.stdout and "error" not in r.stdout.lower(), r.stdout
    return float(re.search(r"Objective:\s+\S+ = (\S+)", out.read_text()).group(1))


def highs_optimum(highspy, h):
    assert h.run() == highspy.HighsStatus.kOk
    if h.getModelStatus() == highspy.HighsModelStatus.kModelEmpty:  # no columns: HiGHS reports 0
        return h.getLp().offset_
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return h.getInfo().objective_function_value


def gurobi_optimum(gp, gm):
    gm.optimize()
    assert gm.Status == gp.GRB.OPTIMAL
    return gm.ObjVal


def file_optimum(peer, path, tmp_path):
    """The optimum the peer finds for the LP file."""
    if peer == "gurobi":
        gp = pytest.importorskip("gurobipy")
        with gp.Env(params={"OutputFlag": 0}) as env, gp.read(str(path), env=env) as gm:
            return gurobi_optimum(gp, gm)
    if peer == "highs":
        highspy = pytest.importorskip("highspy")
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        assert h.readModel(str(path)) == highspy.HighsStatus.kOk
        return highs_optimum(highspy, h)
    return glpk_optimum(["--lp", str(path)], tmp_path)


def own_optimum(peer, columns, objective, rows, tmp_path):
    """The optimum of the model built through the peer's interface (GLPK: its free MPS reader)."""
    if peer == "gurobi":
        gp = pytest.importorskip("gurobipy")
        with gp.Env(params={"OutputFlag": 0}) as env, gurobi_model(gp, env, columns, objective, rows) as gm:
            return gurobi_optimum(gp, gm)
    if peer == "highs":
        highspy = pytest.importorskip("highspy")
        return highs_optimum(highspy, highs_model(highspy, columns, objective, rows))
    columns, objective = constant_as_column(columns, objective)
    mps = tmp_path / "own.mps"
    mps.write_text(free_mps(columns, objective, rows))
    return glpk_optimum(["--freemps", str(mps)], tmp_path)


READS = {"gurobi": lambda path, tmp_path: gurobi_reads(path), "highs": lambda path, tmp_path: highs_reads(path),
         "glpk": glpk_reads}


def peer_param(peer, *args):
    return pytest.param(peer, *args, marks=[needs_glpk] if peer == "glpk" else [])


def peers_and_cases(leave_out=()):
    return [peer_param(peer, case) for peer in ("gurobi", "highs", "glpk") for case in CASES if (peer, case) not in leave_out]


@pytest.mark.parametrize("peer, case", peers_and_cases())
def test_peers_read_each_form_save_lp_writes(tmp_path, peer, case):
    columns, objective, rows = case_spec(case, peer, peer_writes=False)
    path = tmp_path / "ours.lp"
    k.save_lp(kestrum_model(columns, objective, rows), path)
    assert "  " not in path.read_text()  # one blank between tokens
    if peer != "gurobi":  # Gurobi reads the column "Constant" as the objective constant
        columns, objective = constant_as_column(columns, objective)
    assert_same(columns, objective, rows, READS[peer](path, tmp_path), names=ROW_NAMES.get(case))
    assert file_optimum(peer, path, tmp_path) == pytest.approx(own_optimum(peer, columns, objective, rows, tmp_path))


# GLPK writes no model without columns; the row names of ranges are save_lp's own.
@pytest.mark.parametrize("peer, case", peers_and_cases(leave_out={("glpk", "constant column alone")} | {
    (peer, "range rows beside their names") for peer in ("gurobi", "highs", "glpk")}))
def test_load_lp_reads_each_form_peers_write(tmp_path, peer, case):
    columns, objective, rows = case_spec(case, peer, peer_writes=True)
    path = tmp_path / "peer.lp"
    WRITES[peer](columns, objective, rows, path, tmp_path)
    assert_same(columns, objective, rows, loaded(path), suffixes=("lo", "up"))
    again = tmp_path / "again.lp"
    k.save_lp(k.load_lp(path)[0], again)
    assert file_optimum(peer, again, tmp_path) == pytest.approx(own_optimum(peer, columns, objective, rows, tmp_path))


# ---------------------------------------------------------------- keywords at line starts


def keyword_spec(word, as_column):
    """A model in which the word, as a column (an Integer, and in capitals a Binary) and as a row's
    label, stands where save_lp must break a line: its term does not fit the line of the objective
    or of the row it is in, and it heads a type section."""
    fill = lambda prefix, width: (prefix * 9)[:width]
    f1 = fill("objective_filler_", 67)  # " 2.5 f1 - 1.25 word" passes 80 bytes
    f2 = fill("row_filler_", 70 - len(word))  # " word: 1 f2 + 1 word" too
    columns = [(f1, "C", 0.0, 4.0), (f2, "C", 0.0, 4.0)]
    objective = {(f1,): 2.5}
    row = {f2: 1.0}
    if as_column:
        columns.append((word, "I", -3.0, 4.0))
        objective[(word,)] = -1.25
        row[word] = 1.0
        if word.upper() != word:
            columns.append((word.upper(), "B", None, None))
            objective[(word.upper(),)] = -1.0
            row[word.upper()] = 1.0
    return columns, objective, [(word, row, None, 5.5)]


# Each keyword as a column name and as a label, where lines break, read by load_lp and by each peer
# as the model, with its optimum; Gurobi's own keywords stand as labels only. And the words of
# the keywords of two words side by side in a type section.
PAIRS = ["subject", "to", "such", "that", "lazy", "constraints", "user", "cuts"]


@pytest.mark.parametrize("peer, word", [peer_param(peer, word) for peer in ("load_lp", "gurobi", "highs", "glpk")
                                        for word in KEYWORDS + ["pairs"]])
def test_peers_read_keywords_where_lines_break(tmp_path, peer, word):
    if word == "pairs":
        columns = [(w, "I", 0.0, 3.0) for w in PAIRS]
        objective, rows = {(w,): -1.0 for w in PAIRS}, [("c", {w: 1.0 for w in PAIRS}, None, 10.5)]
    else:
        columns, objective, rows = keyword_spec(word, written_as_column(word))
    path = tmp_path / "ours.lp"
    k.save_lp(kestrum_model(columns, objective, rows), path)
    text = path.read_text()
    if word != "pairs":
        lines = [line.split() for line in text.splitlines()]
        assert [word + ":"] in [l[:1] for l in lines] and (len(columns) == 2 or ["-", "1.25", word] in [l[:3] for l in lines])
    if peer == "load_lp":
        assert_same(columns, objective, rows, loaded(path))
        return
    assert_same(columns, objective, rows, READS[peer](path, tmp_path))
    assert file_optimum(peer, path, tmp_path) == pytest.approx(own_optimum(peer, columns, objective, rows, tmp_path))


# ---------------------------------------------------------------- files as the peers write them

# Files written as the peers write them, and names the peers read that load_lp once misread or
# refused: load_lp reads each as every peer reads it, and a peer finds the same optimum for the file
# and for save_lp's file of load_lp's model.
FILES = {
    # Gurobi's: a column named Inf (once read as the number, and the column lost).
    "Inf": "Minimize\n  2 Inf + y\nSubject To\n c: Inf + y >= 1\nEnd\n",
    "0 Inf": "Minimize\n 0 Inf + y\nSubject To\n c: Inf + y >= 1\nEnd\n",
    # HiGHS's: a product with a column named NaN (once a NaN coefficient).
    "NaN": "min\n obj: +1 y + [ +2 NaN^2 +2 NaN * y +2 y^2 ]/2\nst\n c: +1 NaN +1 y >= +1\nend\n",
    # save_lp's: columns named as numbers with bounds (once refused on reading back).
    "number bounds": ("Minimize\n obj: 1 nan + 1 inf - 1 Infinity\nSubject To\n c: 1 nan + 1 inf + 1 Infinity >= 1\n"
                      "Bounds\n -1 <= nan <= 4\n 0 <= inf <= 2\n -2 <= Infinity <= 5\nEnd\n"),
    # Names led by "(", ")" or ",", ending with "/" or holding "//" (once refused).
    "punctuation": ("Minimize\n obj: 2 (a + 1 y + 3 a/ + 4 a//b + 5 f(1) + 6 )b + 7 ,c\nSubject To\n"
                    " c: (a + y + a/ + a//b + f(1) + )b + ,c >= 1\nBounds\n 0 <= a/ <= 5\nEnd\n"),
    "leading /": "Minimize\n obj: 2 /a + y\nSubject To\n c: /a + y >= 1\nEnd\n",
    # Gurobi's fixed binaries (once unfixed binaries).
    **{f"binary {bound}": f"Minimize\n - x - y\nSubject To\n c: x + y <= 1.5\nBounds\n {bound}\nBinaries\n x y\nEnd\n"
       for bound in ["x = 0", "x = 1", "x <= 0", "1 <= x <= 1"]},
    # Keywords of the format as names, with the bound lines save_lp writes for them.
    "keywords": ("Minimize\n obj: integers + bounds + st + Inf\nSubject To\n c: integers + bounds + st + Inf >= 1\n"
                 " d: bounds >= -1\nBounds\n -3 <= integers\n -inf <= bounds\n -2 <= st <= 4\n 0 <= Inf <= 5\nEnd\n"),
    # Gurobi's rows made from a quadratic expression without quadratic terms (once refused), and
    # such an objective.
    "empty brackets": ("\\ LP format - for model browsing. Use MPS format to capture full model detail.\nMinimize\n"
                       "  - x - y\nSubject To\n c1: x + 2 y + [ ] <= 4\n c2: x - y + [ ] >= -1\nBounds\n"
                       "\\ Note: variable lower bounds are 0 unless specified otherwise\n x <= 3\n y <= 3\nEnd\n"),
    "empty bracket halved": "Minimize\n obj: - x - y + [ ] / 2\nSubject To\n c1: [ ] + x + 2 y <= 4\nBounds\n x <= 3\nEnd\n",
}
# GLPK reads no product; HiGHS no name led by "/"; Gurobi no name that is a keyword of its own;
# only Gurobi reads an empty bracket.
FILES_NOT_READ = {("NaN", "glpk"), ("leading /", "highs"), ("keywords", "gurobi")} | {
    (case, peer) for case in ("empty brackets", "empty bracket halved") for peer in ("highs", "glpk")}


def assert_same_reading(ours, theirs):
    (columns, value, rows), (their_columns, their_value, their_rows) = ours, theirs
    assert columns == their_columns
    assert len(rows) == len(their_rows)
    for (label, coefs, sense, rhs), (their_label, their_coefs, their_sense, their_rhs) in zip(rows, their_rows):
        assert (label, sense, sorted(coefs)) == (their_label, their_sense, sorted(their_coefs))
        assert rhs == pytest.approx(their_rhs) and all(coefs[n] == pytest.approx(their_coefs[n]) for n in coefs)
    as_list = [(name, kind, None if lo == -INF else lo, None if hi == INF else hi)
               for name, (kind, lo, hi) in columns.items()]
    for point in points(as_list):
        assert value(point) == pytest.approx(their_value(point), rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("peer, case", [peer_param(peer, case) for peer in ("gurobi", "highs", "glpk") for case in FILES
                                        if (case, peer) not in FILES_NOT_READ])
def test_load_lp_reads_files_as_peers_do(tmp_path, peer, case):
    path = tmp_path / "peer.lp"
    path.write_text(FILES[case])
    assert_same_reading(loaded(path), READS[peer](path, tmp_path))
    again = tmp_path / "again.lp"
    if case == "keywords":  # Gurobi's keywords as columns, which save_lp refuses
        with pytest.raises(ValueError, match="Gurobi reads it as a section keyword"):
            k.save_lp(k.load_lp(path)[0], again)
        return
    k.save_lp(k.load_lp(path)[0], again)
    assert file_optimum(peer, again, tmp_path) == pytest.approx(file_optimum(peer, path, tmp_path))


# ---------------------------------------------------------------- names the peers cut

# A backslash starts a comment for every peer, wherever it stands: a name that holds one reads
# back with load_lp, but each peer reads another model from the file (here as save_lp once wrote
# it); save_lp refuses such a name.
@pytest.mark.parametrize("peer, name", [peer_param(peer, name) for peer in ("gurobi", "highs", "glpk")
                                        for name in ["q\\z", "q\\", "q\\1\\y"]])
def test_names_the_peers_cut_are_refused(tmp_path, peer, name):
    def spec(name):
        return ([("a", "C", 0.0, 1.0), (name, "C", 0.0, 1.0)], {("a",): -1.0, (name,): -1.5},
                [("c", {"a": 1.0, name: 1.0}, None, 1.0), ("d", {name: 1.0}, None, 1.0)])

    path = tmp_path / "ours.lp"
    with pytest.raises(ValueError, match="the solvers read a backslash as the start of a comment"):
        k.save_lp(kestrum_model(*spec(name)), path)
    assert not path.exists()
    k.save_lp(kestrum_model(*spec("stand_in")), path)
    path.write_text(path.read_text().replace("stand_in", name))
    assert_same(*spec(name), loaded(path))
    try:
        theirs = file_optimum(peer, path, tmp_path)
    except Exception:  # the peer refuses the file
        theirs = None
    assert theirs != pytest.approx(-1.5)


# Gurobi's keywords as a column, in any case: Gurobi refuses the file or reads another model from it
# (with "end" first in the objective it reads one column named "1", no rows, optimum 0), wherever
# save_lp would put the name; so save_lp refuses it before the file is touched. As a label each
# stays, which every peer reads.
@pytest.mark.parametrize("name", [[w, w.upper(), w.title()][i % 3] for i, w in enumerate(sorted(GUROBI_KEYWORDS))])
def test_gurobi_keywords_are_refused_as_column_names(tmp_path, name):
    def model(column):
        g = k.VariableGenerator()
        first, start = g.scalar("Integer", bounds=(0, 9), name=column), g.scalar("Integer", bounds=(0, 9), name="start")
        m = k.Model(first + 0.5 * start)
        m += k.greater_equal(first - start, 3, name)
        m += k.greater_equal(start, 2)
        return m

    path = tmp_path / "ours.lp"
    path.write_text("old\n")
    with pytest.raises(ValueError) as e:
        k.save_lp(model(name), path)
    assert str(e.value) == (f'an LP file cannot hold the variable name "{name}": Gurobi reads it as a section keyword '
                            "wherever it stands")
    assert path.read_text() == "old\n"
    k.save_lp(model("stand_in"), path)
    assert file_optimum("gurobi", path, tmp_path) == pytest.approx(6)
    path.write_text(path.read_text().replace("stand_in", name))
    try:
        theirs = file_optimum("gurobi", path, tmp_path)
    except Exception:  # Gurobi refuses the file
        theirs = None
    assert theirs != pytest.approx(6)


# ---------------------------------------------------------------- names two variables share


def brute_optimum(m, g):
    """The least objective over every point of the model's Binary and Integer variables (bounded)."""
    ranges = {v.id: range(2) if v.type == k.VariableType.Binary else range(int(v.lower_bound), int(v.upper_bound) + 1)
              for v in g.variables}

    def at(p, point):
        return sum(c * math.prod(point[i] for i in key) for key, c in p.as_dict().items())

    def holds(constraint, point):
        left, op, right = constraint.conditional
        v = at(left, point)
        return {"LE": lambda: v <= right + 1e-9, "GE": lambda: v >= right - 1e-9, "EQ": lambda: abs(v - right) <= 1e-9,
                "BW": lambda: right[0] - 1e-9 <= v <= right[1] + 1e-9}[op]()

    points = (dict(zip(ranges, values)) for values in itertools.product(*ranges.values()))
    return min(at(m.objective, p) for p in points if all(holds(c, p) for c in m.constraints))


def sharing(case):
    """(model, generator) of the case: objective -sum(a) - 2 sum(b), row sum(a) + sum(b) <= 5, a in
    [0, 3] and b in [0, 1] (optimum -7)."""
    g = k.VariableGenerator()
    if case == "arrays named alike":  # both arrays' names are x_0, x_1
        a, b = g.array("Integer", 2, bounds=(0, 3), name="x"), g.array("Integer", 2, bounds=(0, 1), name="x")
    elif case == "a default name given again":
        a = [g.scalar("Integer", bounds=(0, 3)), g.scalar("Integer", bounds=(0, 3))]
        b = [g.scalar("Binary", name=a[0].name), g.scalar("Binary")]
    elif case == "names apart in case only":
        a, b = g.array("Integer", 2, bounds=(0, 3), name="x"), g.array("Integer", 2, bounds=(0, 1), name="X")
    else:  # a label that is a column's name
        a, b = g.array("Integer", 2, bounds=(0, 3), name="x"), g.array("Integer", 2, bounds=(0, 1), name="y")
    m = k.Model(-sum(a, 0) - 2 * sum(b, 0))
    m += k.less_equal(sum(a, 0) + sum(b, 0), 5, "x_0" if case == "a label as a column's name" else "c")
    return m, g


SHARED = {"arrays named alike": "x_0", "a default name given again": "n_0"}
WRITTEN = ["names apart in case only", "a label as a column's name"]


# Two distinct variables that share a name would be one column in the file: load_lp, gurobipy and
# HiGHS read the first case with optimum -6 for the model's -7, and glpsol refuses it. save_lp
# refuses such a model before the file is touched; names apart in case only, or shared with a label,
# are distinct to every reader, which finds the model's optimum. QPLIB numbers its variables, so
# save_qplib writes a shared name, which load_qplib reads back as the model.
@pytest.mark.parametrize("reader, case", [("save_lp", case) for case in SHARED] + [
    peer_param(reader, case) for case in WRITTEN for reader in ("load_lp", "gurobi", "highs", "glpk")] + [
    ("load_qplib", case) for case in SHARED])
def test_variables_that_share_a_name_are_refused(tmp_path, reader, case):
    m, g = sharing(case)
    path = tmp_path / "ours.lp"
    path.write_text("old\n")
    if reader == "load_qplib":
        k.save_qplib(m, path)
        assert brute_optimum(*k.load_qplib(path)) == brute_optimum(m, g) == -7
        return
    if case in SHARED:
        with pytest.raises(ValueError) as e:
            k.save_lp(m, path)
        assert str(e.value) == (f'an LP file cannot hold two variables named "{SHARED[case]}": '
                                "the file would make them one")
        assert path.read_text() == "old\n"
        return
    k.save_lp(m, path)
    optimum = brute_optimum(m, g)
    assert optimum == -7
    theirs = brute_optimum(*k.load_lp(path)) if reader == "load_lp" else file_optimum(reader, path, tmp_path)
    assert theirs == pytest.approx(optimum)


# ---------------------------------------------------------------- hard names

START = "!\"#$%&'(),./;?@_`{|}~"  # every punctuation a peer reads at the start of a name
INSIDE = START + "<=>"  # and inside or at the end (Gurobi reads "<", "=" and ">" there too)
HARD_NAMES = (["inf", "Inf", "INF", "infinity", "Infinity", "nan", "NaN", "NAN", "nan(1)"]
              + [c + "a" for c in START] + ["a" + c + "b" for c in INSIDE] + ["a" + c for c in INSIDE]
              + ["a//b", "f(1)", "(a)", "\u00e9", "a\u6a21b"]
              + ["subject", "free", "FREE", "int", "minimise", "sos1", "obj", "Constant"])


def peer_reads_name(peer, name):
    if peer == "gurobi":
        return True  # save_lp refuses its keywords as names
    if peer == "highs":  # no name led by "/", none with "<", "=" or ">"
        return not name.startswith("/") and not set(name) & set("<=>")
    # GLPK: no name led by "." or holding a character beyond ASCII, "<", "=" or ">"
    return not name.startswith(".") and name.isascii() and not set(name) & set("<=>")


@pytest.mark.parametrize("reader, name", [peer_param(reader, name) for reader in ("load_lp", "gurobi", "highs", "glpk")
                                          for name in HARD_NAMES if reader == "load_lp" or peer_reads_name(reader, name)])
def test_hard_names_round_trip(tmp_path, reader, name):
    # The name as a column with each kind of bound, in sums and a product, and as the label of a row
    # and of a range.
    bounds = [(-1.0, 4.0), (-3.0, None), (None, 5.0), (None, None)][HARD_NAMES.index(name) % 4]
    columns = [(name, "C", *bounds), ("y", "I", 0.0, 5.0)]
    objective = {(name,): 2.0, ("y",): 1.0}
    if reader in ("load_lp", "gurobi"):
        objective[(name, "y")] = 0.5
    rows = [(name, {name: 1.0, "y": 1.0}, 1.0, None), (name, {name: 1.0, "y": -1.0}, -10.0, 10.0)]
    path = tmp_path / "ours.lp"
    k.save_lp(kestrum_model(columns, objective, rows), path)
    assert_same(columns, objective, rows, loaded(path) if reader == "load_lp" else READS[reader](path, tmp_path))


# ---------------------------------------------------------------- GLPK's own examples

GLPK_EXAMPLES = pathlib.Path("/usr/share/doc/glpk-utils/examples")
# Their model generation alone takes from a third of a second to seconds each.
SLOW_EXAMPLES = {"huge.mod", "tas.mod", "tiling.mod", "numbrix.mod", "hashi.mod", "shikaku.mod"}


def glpk_counts(path, cwd):
    r = subprocess.run(["glpsol", "--lp", str(path), "--check"], capture_output=True, text=True, cwd=cwd)
    assert r.returncode == 0 and "error" not in r.stdout.lower(), r.stdout
    return re.search(r"(\d+) rows?, (\d+) columns?, (\d+) non-zeros?", " ".join(r.stdout.split())).groups()


@needs_glpk
@pytest.mark.skipif(not GLPK_EXAMPLES.is_dir(), reason="GLPK's examples missing")
def test_glpk_examples(tmp_path):
    # Public models, not ours: GLPK writes each as LP; load_lp reads it, save_lp writes it again,
    # and GLPK reads that with the same rows, columns and nonzeros as its own file.
    shutil.copytree(GLPK_EXAMPLES, tmp_path / "ex")
    sources = sorted(p for p in (tmp_path / "ex").iterdir() if p.suffix in (".mod", ".mps") and p.name not in SLOW_EXAMPLES)
    assert len(sources) >= 50
    for source in sources:
        theirs, ours = tmp_path / f"{source.name}.lp", tmp_path / "ours.lp"
        option = "--math" if source.suffix == ".mod" else "--mps"
        r = subprocess.run(["glpsol", option, source.name, "--check", "--wlp", str(theirs)], capture_output=True,
                           text=True, cwd=source.parent)
        assert r.returncode == 0, r.stdout
        model, _ = k.load_lp(theirs)
        k.save_lp(model, ours)
        if "PROBLEM HAS NO ROWS/COLUMNS" in theirs.read_text():
            continue  # GLPK reads no LP file without columns, its own included
        assert glpk_counts(ours, source.parent) == glpk_counts(theirs, source.parent), source.name
