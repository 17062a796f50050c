import copy
import gc
import math
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import pytest

import kestrum as k

TYPES = ["Binary", "Integer", "Real"]

# Random rows are often infeasible; the factories' warnings about that are not under test.
pytestmark = pytest.mark.filterwarnings("ignore::Warning")


def named_dict(poly, variables):
    """The polynomial as {sorted name tuple: coefficient}."""
    if isinstance(poly, (int, float)):
        return {(): float(poly)} if poly else {}
    return {tuple(sorted(variables[i].name for i in key)): c for key, c in poly.as_dict().items()}


def approx_dict(a, b):
    assert a.keys() == b.keys()
    for key in a:
        assert a[key] == pytest.approx(b[key], rel=1e-15, abs=0)


def split_rows(model, variables):
    """Each constraint as rows (relation, {names: coef} of the non-constant part, rhs)."""
    rows = []
    for c in model.constraints:
        left, op, right = c.conditional
        d = named_dict(left, variables)
        const = d.pop((), 0.0)
        if op == "BW":
            rows.append((c.label + "_l" if c.label else "", "GE", d, right[0] - const))
            rows.append((c.label + "_r" if c.label else "", "LE", d, right[1] - const))
        else:
            rows.append((c.label, op, d, right - const))
    return rows


def random_model(seed):
    rng = random.Random(seed)
    g = k.VariableGenerator()
    xs = []
    for i in range(rng.randint(1, 8)):
        t = rng.choice(TYPES)
        form = rng.choice(["none", "lower", "upper", "both"])
        lo = rng.uniform(-5, 0) if form in ("lower", "both") else None
        hi = rng.uniform(0.5, 7) if form in ("upper", "both") else None
        if t == "Integer" and lo is not None:
            lo = float(round(lo))
        xs.append(g.scalar(t, bounds=(lo, hi), name=f"v{i}_{t[0]}"))

    def poly(degree):
        p = rng.uniform(-3, 3) * 0
        for x in xs:
            if rng.random() < 0.7:
                p = p + rng.uniform(-9, 9) * x
        if degree == 2:
            for _ in range(rng.randint(0, 4)):
                p = p + rng.uniform(-9, 9) * rng.choice(xs) * rng.choice(xs)
        if rng.random() < 0.5:
            p = p + rng.uniform(-9, 9)
        return p

    m = k.Model(poly(2) + 0.1 * xs[0])
    for j in range(rng.randint(0, 5)):
        kind = rng.choice(["eq", "le", "ge", "bw"])
        lhs = poly(rng.choice([1, 2])) + xs[-1]
        label = rng.choice(["", f"c{j}"])
        if kind == "eq":
            m += k.equal_to(lhs, rng.uniform(-5, 5), label)
        elif kind == "le":
            m += k.less_equal(lhs, rng.uniform(-5, 5), label)
        elif kind == "ge":
            m += k.greater_equal(lhs, rng.uniform(-5, 5), label)
        else:
            lo = rng.uniform(-5, 0)
            m += k.clamp(lhs, (lo, lo + rng.uniform(0, 5)), label)
    return m, g


@pytest.mark.parametrize("seed", range(40))
def test_round_trip_random_models(tmp_path, seed):
    m, g = random_model(seed)
    path = tmp_path / "m.lp"
    assert_reads_back(m, g, path)
    headers = {"Minimize", "Subject To", "Bounds", "Binaries", "Generals", "End"}
    for line in path.read_text().splitlines():
        assert len(line.encode()) <= 80
        assert line in headers or line.startswith(" ")  # wrapped lines too


def assert_reads_back(m, g, path):
    """load_lp reads the file save_lp writes of the model as that model."""
    k.save_lp(m, path)
    m2, g2 = k.load_lp(str(path))
    v1, v2 = g.variables, g2.variables
    used = sorted({v1[i].name for key in m.objective.as_dict() for i in key}
                  | {v1[i].name for c in m.constraints for key in c.conditional[0].as_dict() for i in key})
    assert sorted(v.name for v in v2) == used
    by_name = {v.name: v for v in v1}
    for v in v2:
        w = by_name[v.name]
        assert (v.type, v.lower_bound, v.upper_bound) == (w.type, w.lower_bound, w.upper_bound)
    approx_dict(named_dict(m2.objective, v2), named_dict(m.objective, v1))
    rows1, rows2 = split_rows(m, v1), split_rows(m2, v2)
    assert len(rows1) == len(rows2)
    for (l1, op1, d1, r1), (l2, op2, d2, r2) in zip(rows1, rows2):
        assert (l1, op1 if op1 != "EQ" else "EQ") == (l2, op2)
        approx_dict(d2, d1)
        assert r2 == pytest.approx(r1, rel=1e-15, abs=1e-15)


def lp(tmp_path, text, name="m.lp"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


def load_text(tmp_path, text, **kw):
    return k.load_lp(lp(tmp_path, text), **kw)


def example_model(g):
    """The writer's example model without its last rows, and its variables x, z."""
    x = g.scalar("Integer", bounds=(0, 10), name="x")
    y = g.scalar("Binary", name="y")
    z = g.scalar("Real", name="z")
    m = k.Model(3 * x + 2 * y - x * y + 4)
    m += k.less_equal(x + 2 * z, 5, "c1")
    m += k.greater_equal(y - z, -1.5)
    m += k.clamp(x + y, (0, 3), "r")
    return m, x, z


def test_writer_example_and_strict_rows(tmp_path):
    m, x, z = example_model(k.VariableGenerator())
    m += k.less_equal(z + 2, 5)
    k.save_lp(m, tmp_path / "a.lp")
    # Lines inside sections are indented; the objective constant is a column fixed at 1.
    assert (tmp_path / "a.lp").read_text().splitlines() == [
        "Minimize", " 3 x + 2 y + [ - 2 x * y ] / 2 + 4 Constant", "Subject To", " c1: 1 x + 2 z <= 5",
        " 1 y - 1 z >= -1.5", " r_l: 1 x + 1 y >= 0", " r_r: 1 x + 1 y <= 3", " 1 z <= 3", "Bounds",
        " 0 <= x <= 10", " 0 <= y <= 1", " -inf <= z", " Constant = 1", "Binaries", " y", "Generals", " x", "End"]


LT, GT = 3, 4  # ConditionalOperator values; Python states no strict constraint, so the test module makes them


@pytest.mark.parametrize("op, right, row", [
    (LT, 0.0, " 1 x <= -1e-10"),
    (GT, 0.0, " 1 x >= 1e-10"),
    (LT, 3.0, " 1 x <= 2.9999999999"),
])
def test_strict_rows(tmp_path, op, right, row):
    import kestrum_testing

    g = k.VariableGenerator()
    x = g.scalar("Real", name="x")
    m = k.Model(x)
    m += kestrum_testing.make_constraint(x, op, 0.0, right, 0)
    k.save_lp(m, tmp_path / "s.lp")
    assert row in (tmp_path / "s.lp").read_text().splitlines()


def test_numbers_survive_round_trip(tmp_path):
    g = k.VariableGenerator()
    x = g.scalar("Real", bounds=(0.1 + 0.2, 1 / 3), name="x")
    y = g.scalar("Real", name="y")
    m = k.Model(math.pi * x + 1e-7 * y + 123456789.123456789 * x * y)
    m += k.less_equal(x + y, 2 / 3)
    k.save_lp(m, tmp_path / "n.lp")
    m2, g2 = k.load_lp(tmp_path / "n.lp")
    assert g2.variables[0].lower_bound == 0.1 + 0.2 and g2.variables[0].upper_bound == 1 / 3
    assert named_dict(m2.objective, g2.variables) == named_dict(m.objective, g.variables)
    assert m2.constraints[0].conditional[2] == 2 / 3


def test_decimals_read_as_python_reads_them(tmp_path):
    # Short decimals are converted without the general routine; each must still be the correctly
    # rounded double, as a coefficient and as a right-hand side, with or without a sign.
    rng = random.Random(5)
    digits = "0123456789"
    texts = ["9007199254740993.5", "900719925474099.35", "0.1", "4.35", "1234567890123456789.5",
             "0.0000000000000000000001", "123456789012345678.9", "5.", "1.7976931348623157"]
    for _ in range(3000):
        whole = rng.choice("123456789") + "".join(rng.choice(digits) for _ in range(rng.randint(0, 11)))
        fraction = "".join(rng.choice(digits) for _ in range(rng.randint(1, 12)))
        texts.append(whole[:rng.choice([1, 2, 3, 7, 8, 12])] + "." + fraction[:rng.choice([1, 2, 7, 8, 12])])
    texts += ["0" + t for t in texts[-50:]] + ["7", "12345678", "1234567", "0.5", "0000001.2500000"]
    rows = "".join(f" c{i}: {t} x{i} + y >= {'-' if i % 2 else ''}{t}\n" for i, t in enumerate(texts))
    m, g = load_text(tmp_path, f"minimize\n y\nst\n{rows}end\n")
    for i, (t, c) in enumerate(zip(texts, m.constraints)):
        left, _, right = c.conditional
        assert right == (-1 if i % 2 else 1) * float(t), t
        kept = float(t) if float(t) > 1e-10 else 0.0  # a coefficient within the tolerance is no term
        assert named_dict(left, g.variables).get((f"x{i}",), 0.0) == kept, t


def test_long_lines_wrap_but_bound_lines_do_not(tmp_path):
    g = k.VariableGenerator()
    long = "v" * 100
    xs = [g.scalar("Real", bounds=(-1.2345678901234567, 9.876543210987654), name=f"{long}{i}") for i in range(3)]
    kw = [g.scalar("Integer", bounds=(None, 4), name=n) for n in ["int", "st1", "minimise", "Maximise", "INT"]]
    m = k.Model(sum(((i + 1.5) * x for i, x in enumerate(xs + kw)), 0))
    m += k.less_equal(sum(kw, 0), 7, "subject")
    k.save_lp(m, tmp_path / "w.lp")
    text = (tmp_path / "w.lp").read_text()
    bounds = text.split("Bounds\n")[1].split("Binaries")[0].splitlines()
    assert len(bounds) == len(xs) + len(kw)
    m2, g2 = k.load_lp(tmp_path / "w.lp")
    assert [(v.name, v.lower_bound, v.upper_bound) for v in g2.variables] == [
        (v.name, v.lower_bound, v.upper_bound) for v in g.variables]
    assert named_dict(m2.objective, g2.variables) == named_dict(m.objective, g.variables)
    assert m2.constraints[0].label == "subject"


def form_model(case):
    g = k.VariableGenerator()
    x = g.scalar("Real", bounds=(-1, 4), name="x")
    if case == "empty objective":
        m = k.Model()
        m += k.less_equal(x, 3, "c")
    elif case == "constant row":
        m = k.Model(x)
        m += k.less_equal(x * 0 + 3, 5, "c")
    elif case == "no variables":
        m = k.Model(x * 0 + 7)
        m += k.less_equal(x * 0 + 3, 5, "c")
        m += k.greater_equal(x * 0 + 1, 0)
    elif case == "nothing":
        m = k.Model()
    elif case == "no column":
        m = k.Model(x * 0)
        m += k.less_equal(x * 0 + 3, 5, "c")
    elif case == "negative constant":
        m = k.Model(2 * x * x - 4)
    elif case == "name Constant":
        c = g.scalar("Real", bounds=(1, 1), name="Constant")
        m = k.Model(x + 3 * c + 5)
    return m, g


# What is written where the Part's form is read by no peer or differently by each: an empty
# objective or row is "0" times a variable (GLPK reads no empty one), or times the objective
# constant's column when there is no variable; with no column at all it stays empty (as Gurobi and
# HiGHS write it); the objective constant is a column fixed at 1.
FORMS = [
    ("empty objective", [" 0 x", " c: 1 x <= 3"], []),
    ("constant row", [" 1 x", " c: 0 x <= 2"], []),
    ("no variables", [" 7 Constant", " c: 0 Constant <= 2", " 0 Constant >= -1", " Constant = 1"], []),
    ("nothing", ["Minimize", "", "Subject To", "Bounds", "Binaries", "Generals", "End"], []),
    ("no column", ["Minimize", "", " c: <= 2"], []),
    ("negative constant", [" [ 4 x * x ] / 2 - 4 Constant", " Constant = 1"], []),
    ("name Constant", [" 1 x + 3 Constant + 5 Constant_1", " 1 <= Constant <= 1", " Constant_1 = 1"],
     ["Constant_1"]),
]


@pytest.mark.parametrize("case, lines, warned", FORMS)
def test_empty_parts_and_constants(tmp_path, recwarn, case, lines, warned):
    m, g = form_model(case)
    path = tmp_path / "f.lp"
    k.save_lp(m, path)
    text = path.read_text().splitlines()
    for line in lines:
        assert line in text
    assert bool(warned) == any("the objective constant is written as the column Constant_1" in str(w.message)
                               for w in recwarn)
    # Every line inside a section starts with a blank.
    headers = {"Minimize", "Subject To", "Bounds", "Binaries", "Generals", "End"}
    assert all(line in headers or line == "" or line.startswith(" ") for line in text)
    m2, g2 = k.load_lp(path)
    names = [v.name for v in g2.variables if v.name not in warned]
    assert names == [v.name for v in g.variables if v.name in names]
    assert split_rows(m2, g2.variables) == split_rows(m, g.variables)
    if warned:  # the column comes back as a variable fixed at 1
        assert [(v.lower_bound, v.upper_bound) for v in g2.variables if v.name == "Constant_1"] == [(1, 1)]
        assert named_dict(m2.objective, g2.variables) == {("x",): 1, ("Constant",): 3, ("Constant_1",): 5}
    else:
        assert named_dict(m2.objective, g2.variables) == named_dict(m.objective, g.variables)


@pytest.mark.parametrize("build, message", [
    (lambda g: k.Model(g.matrix("Binary", 2)), "Matrix objective is contained in the given model"),
    (lambda g: k.Model(g.scalar("Integer", name="x") ** 3), "The degree of the polynomial should be less than 3"),
    (lambda g: k.Model(g.scalar("Ising", name="s")), "Ising variable is contained in the given model"),
])
def test_writer_errors(tmp_path, build, message):
    with pytest.raises(RuntimeError) as e:
        k.save_lp(build(k.VariableGenerator()), tmp_path / "x.lp")
    assert str(e.value) == message


# A model large enough that the writer hands out text before it reaches the rows' end (over 1 MB),
# refused late: by a variable of the last row or by that row's term, as another user (nobody) whose
# file stands in a folder they may not write, so the file is written in place.
LATE_REFUSAL = """
import os, sys
import kestrum as k
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
g = k.VariableGenerator()
x = g.array("Integer", 40000, bounds=(0, 3), name="x")
m = k.Model(x.sum())
for i in range(0, 80000, 400):
    m += k.less_equal(2 * x[i % 40000:i % 40000 + 400].sum(), 100)
last = {"Ising variable": lambda: g.scalar("Ising"), "degree three": lambda: x[1] * x[2],
        "shared name": lambda: g.scalar("Integer", bounds=(0, 1), name="x_7"),
        "keyword name": lambda: g.scalar("Integer", bounds=(0, 1), name="End")}[sys.argv[2]]()
m += k.less_equal(x[0] * last, 1)
print(os.access(os.path.dirname(sys.argv[1]), os.W_OK))
try:
    k.save_lp(m, sys.argv[1])
except (ValueError, RuntimeError) as e:
    print(e)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="runs a child as another user")
@pytest.mark.parametrize("late, message", [
    ("Ising variable", "Ising variable is contained in the given model"),
    ("degree three", "The degree of the polynomial should be less than 3"),
    ("shared name", 'an LP file cannot hold two variables named "x_7": the file would make them one'),
    ("keyword name", 'an LP file cannot hold the variable name "End": Gurobi reads it as a section keyword wherever '
                     "it stands"),
])
def test_a_late_refusal_keeps_a_file_written_in_place(late, message):
    folder = pathlib.Path(tempfile.mkdtemp())
    try:
        folder.chmod(0o755)
        path = folder / "m.lp"
        path.write_text("an earlier file\n")
        path.chmod(0o666)
        child = subprocess.run([sys.executable, "-c", LATE_REFUSAL, str(path), late], capture_output=True, text=True,
                               timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert child.returncode == 0, child.stderr
        assert child.stdout.splitlines() == ["False", message]
        assert path.read_text() == "an earlier file\n" and list(folder.iterdir()) == [path]
    finally:
        shutil.rmtree(folder)


# Names that no reader would take back as the same name: a blank or a line break in them, an
# operator, a number or a comment at their start; and names that load_lp reads back but the peers
# cut at a backslash, which starts their comments. The file is not touched.
NOT_READ_BACK = "it would not read back as one name"
COMMENT = "the solvers read a backslash as the start of a comment"


@pytest.mark.parametrize("name, reason", [(n, NOT_READ_BACK) for n in [
    "a b", "a/ ", "a\nb", "x\r", "a\tb", "x+y", "c:d", "a[1]", "2x", ".5x", "-a", "/", "/1a", "\\a", "\x01", "a\x7f",
    "\u00e9 \u00e9"]] + [(n, COMMENT) for n in ["q\\z", "a\\", "a\\\\b", "x\\1"]])
@pytest.mark.parametrize("role", ["variable name", "constraint label"])
def test_names_that_do_not_read_back_are_refused(tmp_path, name, reason, role):
    g = k.VariableGenerator()
    x = g.scalar("Real", name=name if role == "variable name" else "x")
    m = k.Model(x)
    m += k.less_equal(x, 1, name if role == "constraint label" else "c")
    path = tmp_path / "m.lp"
    path.write_text("old\n")
    with pytest.raises(ValueError) as e:
        k.save_lp(m, path)
    quoted = name.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")
    quoted = "".join(f"\\x{ord(c):02x}" if ord(c) < 32 or ord(c) == 127 else c for c in quoted)
    assert str(e.value) == f'an LP file cannot hold the {role} "{quoted}": {reason}'
    assert path.read_text() == "old\n"


# Numbers that load_lp would refuse to read back (a coefficient or constant that is not finite, a
# nan right-hand side) are refused before the file is touched, naming where they stand.
NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("build, what", [
    (lambda x, y: (INF * x + y, []), 'the coefficient inf of the term "x" in the objective'),
    (lambda x, y: (x - INF * x * y, []), 'the coefficient -inf of the term "x * y" in the objective'),
    (lambda x, y: (x + NAN, []), "the constant nan in the objective"),
    (lambda x, y: (x, [k.less_equal(x + NAN * y, 1, "c")]), 'the coefficient nan of the term "y" in the constraint "c"'),
    (lambda x, y: (x, [k.less_equal(x, 1), k.greater_equal(x - INF, 1)]), "the constant -inf in the constraint at index 1"),
    (lambda x, y: (x, [k.less_equal(x + y, NAN, "c")]), 'the right-hand side nan of the constraint "c"'),
    (lambda x, y: (x, [k.clamp(x + y, (NAN, 1), "r")]), 'the right-hand side nan of the constraint "r"'),
    (lambda x, y: (x, [k.equal_to(x, NAN)]), "the right-hand side nan of the constraint at index 0"),
])
def test_numbers_that_do_not_read_back_are_refused(tmp_path, build, what):
    g = k.VariableGenerator()
    objective, rows = build(g.scalar("Real", name="x"), g.scalar("Real", name="y"))
    m = k.Model(objective)
    for row in rows:
        m += row
    path = tmp_path / "m.lp"
    path.write_text("old\n")
    with pytest.raises(ValueError) as e:
        k.save_lp(m, path)
    assert str(e.value) == (f"an LP file cannot hold {what}: load_lp and the solvers read no coefficient that is "
                            "not finite and no nan right-hand side")
    assert path.read_text() == "old\n"


# A range's rows are its label with "_l" and "_r", unless another row holds such a name; then the
# label with the first "_1", "_2", ... that makes both new. GLPK refuses a file whose rows repeat
# a name ("constraint 'c_l' multiply defined"). Labels of one-row constraints stay as they are.
@pytest.mark.parametrize("rows, names", [
    ([("c", (1, 3)), ("c_l", 2)], ["c_1_l", "c_1_r", "c_l"]),
    ([("c", (1, 3)), ("c_l", 2), ("c", (0, 1)), ("d", (0, 2)), ("d_r", 0), ("c_1", (0, 5)), ("e", 1), ("e", 2)],
     ["c_2_l", "c_2_r", "c_l", "c_3_l", "c_3_r", "d_1_l", "d_1_r", "d_r", "c_1_l", "c_1_r", "e", "e"]),
    ([("c", (1, 3)), ("c_r", 2), ("", (0, 1)), ("c_1_l", 1)], ["c_2_l", "c_2_r", "c_r", "", "", "c_1_l"]),
])
def test_range_rows_repeat_no_row_name(tmp_path, recwarn, rows, names):
    g = k.VariableGenerator()
    x, y = g.scalar("Real", bounds=(-5, 5), name="x"), g.scalar("Real", bounds=(-5, 5), name="y")
    m = k.Model(x + y)
    for label, right in rows:
        m += k.clamp(x + y, right, label) if isinstance(right, tuple) else k.less_equal(x - y, right, label)
    path = tmp_path / "m.lp"
    k.save_lp(m, path)
    written = [line.split(":")[0].strip() if ":" in line else ""
               for line in path.read_text().split("Subject To\n")[1].split("Bounds")[0].splitlines()]
    assert written == names
    assert [c.label for c in k.load_lp(path)[0].constraints] == names
    assert any("so they are written under new names" in str(w.message) for w in recwarn)


# ---- the writer's text, byte for byte ----

def pinned_model(case):
    import kestrum_testing

    g = k.VariableGenerator()
    if case == "example":
        m, x, z = example_model(g)
        m += kestrum_testing.make_constraint(x + z, LT, 0.0, 0.0, 0)
        m += kestrum_testing.make_constraint(x - z + 2, GT, 0.0, 3.0, 0)
        return m, g
    if case == "senses":
        xs = [g.scalar(t, bounds=b, name=f"v{i}") for i, (t, b) in enumerate(
            [("Real", (None, None)), ("Integer", (-3, 7)), ("Binary", (None, None)), ("Real", (0, None))])]
        m = k.Model(sum((i - 1.5) * x for i, x in enumerate(xs)))
        m += k.equal_to(xs[0] + xs[1], 2, "eq")
        m += k.less_equal(xs[1] - 2 * xs[2] + 1, 4, "le")
        m += k.greater_equal(xs[3] - xs[0], -0.5, "ge")
        m += k.clamp(xs[0] + xs[3] - 4, (-2, 6.25), "bw")
        m += k.clamp(xs[1] + xs[2], (1, 1))
        m += k.less_equal(xs[0], -0.0)
        m += k.greater_equal(0.5 * xs[3] - 2.5, -1e21)
        return m, g
    if case == "quadratic":
        x, y, z = (g.scalar("Real", bounds=(-2, 2), name=n) for n in "xyz")
        b = g.scalar("Binary", name="b")
        m = k.Model(2 * x * x - 3 * x * y + 0.5 * y * z + x - 7 * z * z + b * x)
        m += k.less_equal(x * y - 2 * z * z + y * b + 3 * x, 4, "q")
        m += k.greater_equal(4 * x * z, -1)
        return m, g
    if case == "quadratic only":
        x, y = (g.scalar("Integer", bounds=(0, 3), name=n) for n in "xy")
        m = k.Model(x * y - 1)
        m += k.equal_to(x * x + x * y, 2, "qq")
        return m, g
    if case == "bounds":
        specs = [("Real", (None, None)), ("Real", (-1.5, None)), ("Real", (None, 4.25)), ("Real", (0.1 + 0.2, 1 / 3)),
                 ("Real", (3, 3)), ("Real", (-868, -868)), ("Integer", (None, None)), ("Integer", (-5, None)),
                 ("Integer", (None, 9)), ("Integer", (0, 1)), ("Binary", (None, None)), ("Real", (-1e20, 1.2e-05)),
                 ("Real", (0, None)), ("Integer", (2, 2))]
        xs = [g.scalar(t, bounds=b, name=f"x{i}") for i, (t, b) in enumerate(specs)]
        m = k.Model(sum((x for x in xs), 0) - 2.5)
        m += k.less_equal(xs[0] + xs[6], 10, "c")
        return m, g
    if case == "numbers":
        x = g.scalar("Real", bounds=(-math.pi, 1e300), name="x")
        y = g.scalar("Real", name="y")
        m = k.Model(math.pi * x + 1e-7 * y + 123456789.123456789 * x * y - 2.5e-8 * y * y + 1e300)
        m += k.less_equal(x + y, 2 / 3, "n")
        m += k.greater_equal(1e-9 * x + 12345678901234567890 * y, 1.25e-300)
        return m, g
    if case == "long names":
        long = "v" * 100
        xs = [g.scalar("Real", bounds=(-1.2345678901234567, 9.876543210987654), name=f"{long}{i}") for i in range(3)]
        ys = [g.scalar("Integer", bounds=(0, 9), name="w" * (5 + 9 * i) + str(i)) for i in range(9)]
        m = k.Model(sum(((i + 1.5) * x for i, x in enumerate(xs + ys)), 0) + xs[0] * ys[3] - ys[8] * ys[8])
        m += k.less_equal(sum(ys, 0) - xs[2], 7, "subject")
        m += k.clamp(sum(xs, 0), (-1, 1), "y" * 70)
        return m, g
    if case == "names past the line":
        # A name longer than a line ends the objective, a row, the bounds and a type section.
        xs = [g.scalar("Integer", bounds=(None, 2), name=c * 85) for c in "ab"]
        m = k.Model(xs[0] - 3 * xs[1])
        m += k.greater_equal(2 * xs[1] + xs[0], 1, "e" * 81)
        return m, g
    if case == "integers":
        values = [1, 2, 10, 100, 1e15, 1e15 + 1, 2.0 ** 52 + 1, 2.0 ** 53, 2.0 ** 53 + 2, 1e16, 1.5e16, 1.2345678901234568e20,
                  123456789012345, 999999999999999, 1e300, 2.0 ** 63, 2.0 ** 64]
        xs = [g.scalar("Real", bounds=(-v, v), name=f"i{j}") for j, v in enumerate(values)]
        m = k.Model(sum((v * x for v, x in zip(values, xs)), 0) - 1e15)
        m += k.less_equal(sum((-v * x for v, x in zip(values, xs)), 0), 2.0 ** 53 + 2, "big")
        m += k.greater_equal(xs[0] + 1e16, 0)
        return m, g
    if case == "long labels":
        x, y = (g.scalar("Real", bounds=(0, 5), name=n) for n in "xy")
        m = k.Model(x + y)
        m += k.clamp(x + y, (1, 3), "L" * 77)
        m += k.less_equal(x + y, 3, "M" * 79)
        m += k.greater_equal(x - y, -3, "N" * 90)
        m += k.equal_to(x + 2 * y, 4, "P" * 76)
        return m, g
    if case == "keyword names":
        xs = [g.scalar("Integer", bounds=(None, 4), name=n) for n in ["int", "st1", "minimise", "Maximise", "INT"]]
        f = g.scalar("Real", bounds=(-1, 1), name="free")
        b = g.scalar("Binary", name="Free")
        m = k.Model(2 * f + sum(xs, 0) + b)
        m += k.less_equal(f + xs[0] - b, 3, "free")
        return m, g
    if case == "constant column taken":
        x = g.scalar("Real", bounds=(-1, 4), name="x")
        c = g.scalar("Real", bounds=(1, 1), name="Constant")
        return k.Model(x + 3 * c + 5), g
    if case == "negative constant":
        x = g.scalar("Real", bounds=(-1, 4), name="x")
        return k.Model(2 * x * x - 4), g
    if case == "empty objective":
        x = g.scalar("Real", bounds=(-1, 4), name="x")
        m = k.Model()
        m += k.less_equal(x, 3, "c")
        return m, g
    if case == "constant row":
        x = g.scalar("Real", bounds=(-1, 4), name="x")
        m = k.Model(x)
        m += k.less_equal(x * 0 + 3, 5, "c")
        return m, g
    if case == "no variables":
        x = g.scalar("Real", name="x")
        m = k.Model(x - x + 5)
        m += k.less_equal(x - x + 1, 3, "k")
        m += k.greater_equal(x * 0 + 1, 0)
        return m, g
    if case == "no variables, no constant":
        x = g.scalar("Real", name="x")
        m = k.Model(x - x)
        m += k.less_equal(x - x + 1, 3, "k")
        return m, g
    if case == "nothing":
        return k.Model(), g
    # Large random models: many wrapped lines, long rows, names of every length.
    rng = random.Random(case)
    size = {"large quadratic": 4000, "large linear": 3000}[case]
    xs = [g.scalar(rng.choice(TYPES), bounds=(-rng.randint(0, 3), rng.randint(1, 9)), name="z" * rng.randint(1, 30) + str(i))
          for i in range(300)]
    obj = 0.25 * xs[0]
    for x in xs:
        obj += rng.choice([-1, 1]) * rng.randint(1, 999) / rng.choice([1, 8, 1000]) * x
    if case == "large quadratic":
        for _ in range(size):
            obj += rng.uniform(-9, 9) * rng.choice(xs) * rng.choice(xs)
    m = k.Model(obj + rng.uniform(-9, 9))
    for j in range(40 if case == "large quadratic" else size // 10):
        left = sum((rng.uniform(-5, 5) * x for x in rng.sample(xs, rng.randint(1, 60))), 0)
        label = rng.choice(["", f"row{j}", "r" * rng.randint(60, 90)])
        m += rng.choice([k.less_equal, k.greater_equal, k.equal_to])(left, rng.uniform(-50, 50), label)
    return m, g


# SHA-256 of the text save_lp writes for each model, taken from the writer as it stood before it
# was made faster; a change of the text must be meant and show here (lower-only and free bound
# lines became "l <= x" and "-inf <= x", which HiGHS reads for every name; a line break falls only
# before a term's sign, so a term that does not fit the line starts the next whole; the keyword
# names are words still written, since gurobipy's section words are refused as names).
PINNED = {
    "example": "11f3298f12be3e75fabd208e",
    "senses": "5e29b28d170d1a0caa434bed",
    "quadratic": "1d191cdf07b3a28e83c1eb55",
    "quadratic only": "01e0adfd1bdc59bd2e889ff2",
    "bounds": "c731eb167cc078e8977d554e",
    "numbers": "091b25ad05f9f08149611f07",
    "long names": "432af38bf9bee15be48252bd",
    "long labels": "231bc36f57557f116d2ce7b7",
    "keyword names": "6f79eaa27e98c612f92f576f",
    "constant column taken": "a39b22a3c1d11c4cdb5f2eb1",
    "negative constant": "a3e68f0c840bb9f9608fa1e7",
    "empty objective": "da5d968b16ed5cd55b09fb6c",
    "constant row": "c35b5054ffa03568b64cffca",
    "no variables": "9614c8b8962559ee0be98b0c",
    "no variables, no constant": "79f5d82c6e92465989d708a2",
    "nothing": "812e9fc260171717768f122e",
    "large quadratic": "e922618e92a25983d8dcfd36",
    "large linear": "888e43abef5e399cdf513ed0",
    "names past the line": "49b320e24aaf4abad00be2cd",
    "integers": "3ad769bc88a4ac8ac5f7b0ff",
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", sorted(PINNED))
def test_written_text_is_pinned(tmp_path, restore_threads, case, threads):
    import hashlib

    k.set_num_threads(threads)
    path = tmp_path / "p.lp"
    k.save_lp(pinned_model(case)[0], path)
    data = path.read_bytes()
    assert hashlib.sha256(data).hexdigest()[:24] == PINNED[case], data.decode()[:3000]


BOUNDS = [
    ("x = 3", (3.0, 3.0)),
    ("x = -868", (-868.0, -868.0)),
    ("x <= 5\n x = -2", (-2.0, -2.0)),
    ("x = 2\n x >= 1", (1.0, 2.0)),
    ("x >= 2\n x <= 5", (2.0, 5.0)),
    ("x <= 5\n x >= 2", (2.0, 5.0)),
    ("x free", (None, None)),
    ("-1 <= x <= 1", (-1.0, 1.0)),
    ("x >= -inf", (None, None)),
    ("x <= 4", (0.0, 4.0)),
    ("x <= 5\n x free\n x >= 1", (1.0, None)),
    ("x <= 1\n 2 <= x <= 3", (2.0, 3.0)),
]


@pytest.mark.parametrize("lines, bounds", BOUNDS)
def test_bound_lines_change_only_their_side(tmp_path, lines, bounds):
    body = "\n".join(l.strip() for l in lines.split("\n"))
    _, g = load_text(tmp_path, f"minimize\n x\nbounds\n{body}\nend\n")
    v = g.variables[0]
    assert (v.lower_bound, v.upper_bound) == bounds


# A binary whose bound lines leave out 0 or 1 keeps that: it is read as an Integer fixed at the
# value left (Gurobi writes a fixed binary as "x = 0" with the name under Binaries). Bounds that
# keep both values leave it a Binary, as before.
BINARY_BOUNDS = [
    ("x = 0", (k.VariableType.Integer, 0.0, 0.0)),
    ("x = 1", (k.VariableType.Integer, 1.0, 1.0)),
    ("x <= 0", (k.VariableType.Integer, 0.0, 0.0)),
    ("1 <= x <= 1", (k.VariableType.Integer, 1.0, 1.0)),
    ("x >= 1", (k.VariableType.Integer, 1.0, 1.0)),
    ("-1 <= x <= 0.5", (k.VariableType.Integer, 0.0, 0.0)),
    ("x <= 0.5\n x >= -0.25", (k.VariableType.Integer, 0.0, 0.0)),
    ("x free\n x >= 0.5", (k.VariableType.Integer, 1.0, 1.0)),
    ("x = 0\n 0 <= x <= 1", (k.VariableType.Binary, None, None)),
    ("0 <= x <= 1", (k.VariableType.Binary, None, None)),
    ("x free", (k.VariableType.Binary, None, None)),
    ("-1 <= x <= 5", (k.VariableType.Binary, None, None)),
    ("x >= -3", (k.VariableType.Binary, None, None)),
]


@pytest.mark.parametrize("lines, expected", BINARY_BOUNDS)
def test_binary_bounds_that_leave_one_value(tmp_path, lines, expected):
    body = "\n".join(l.strip() for l in lines.split("\n"))
    m, g = load_text(tmp_path, f"minimize\n - x - y\nst\n c: x + y <= 1.5\nbounds\n{body}\nbinaries\n x y\nend\n")
    x = g.variables[0]
    assert (x.type, x.lower_bound, x.upper_bound) == expected
    assert g.variables[1].type == k.VariableType.Binary


def test_free_is_a_name_where_no_bound_keyword_stands(tmp_path):
    # As the peers write it: variables and rows named free in any case, in sums (the objective's
    # one-term group goes through the general grammar, the rows not), bound lines and type sections.
    m, g = load_text(tmp_path, "minimize\n obj: 2 free - FREE + [ free * Free ] / 2\nst\n free: free + FREE >= -2\n"
                               " Free: 3 Free -free <= 4\nbounds\n free free\n -1 <= FREE <= 1\n Free >= 2\n"
                               "generals\n Free\nend\n")
    assert [(v.name, v.type, v.lower_bound, v.upper_bound) for v in g.variables] == [
        ("free", k.VariableType.Real, None, None), ("FREE", k.VariableType.Real, -1, 1),
        ("Free", k.VariableType.Integer, 2, None)]
    assert named_dict(m.objective, g.variables) == {("free",): 2, ("FREE",): -1, ("Free", "free"): 0.5}
    assert [(c.label, named_dict(c.conditional[0], g.variables), c.conditional[1]) for c in m.constraints] == [
        ("free", {("free",): 1, ("FREE",): 1}, "GE"), ("Free", {("Free",): 3, ("free",): -1}, "LE")]


def test_reader_semantics(tmp_path):
    text = ("\\ comment\n\nMaximize\n obj: 3 x + [ x ^ 2 + 2 x * y ] / 2 + 2 X / 4 + y^2^0\n"
            "Subject To\n c1: x + y >= 2 c2: x - y < 0\n x + 2 + x^0 = 5\nBounds\n\n y <= 8\n"
            "Generals\n y\nBinaries\n b\nEnd\n")
    m, g = load_text(tmp_path, text, penalty_formulation="relaxation")
    names = [(v.name, v.type) for v in g.variables]
    assert names == [("x", k.VariableType.Real), ("y", k.VariableType.Integer), ("X", k.VariableType.Real)]
    assert named_dict(m.objective, g.variables) == {
        ("x",): -3.0, ("x", "x"): -0.5, ("x", "y"): -1.0, ("X",): -0.5, ("y",): -1.0}
    assert [(c.label, c.conditional[1]) for c in m.constraints] == [("c1", "GE"), ("c2", "LE"), ("", "EQ")]
    x = g.scalar("Real", name="new")
    m.objective + x  # same allocator: no mismatch


def test_rows_warn_as_the_factories_do_and_outlive_their_model(tmp_path):
    text = "minimize\n x\nst\n c1: x + y >= 3\n c2: x - y <= 5\n c3: x + y = -1\nbinaries\n x y\nend\n"
    g = k.VariableGenerator()
    x, y = g.scalar("Binary", name="x"), g.scalar("Binary", name="y")
    with pytest.warns(Warning) as expected:
        k.greater_equal(x + y, 3), k.equal_to(x + y, -1)
    with pytest.warns(Warning) as record:
        m, g = load_text(tmp_path, text)
    assert [str(w.message) for w in record] == [str(w.message) for w in expected]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning, match=r"infeasible constraint x \+ y >= 3"):
            load_text(tmp_path, text)

    # A constraint read from a file is a constraint like any other, also once its model is gone.
    first, second = m.constraints[0], m.constraints[1]
    del m
    gc.collect()
    assert (second.label, second.conditional[1], second.conditional[2]) == ("c2", "LE", 5.0)
    assert second.is_satisfied({g.variables[0]: 1, g.variables[1]: 0}) and not first.is_satisfied({
        g.variables[0]: 1, g.variables[1]: 1})
    second.label = "renamed"
    assert first.label == "c1" and second == second and second != first
    scaled = second * 2
    assert scaled.weight == 2 and second.weight == 1 and scaled != second
    assert copy.deepcopy(k.ConstraintList([first, second]))[1].label == "renamed"
    assert second.penalty == second.penalty


def test_many_rows_read_as_one_by_one(tmp_path):
    # Rows are made in chunks, their polynomials and ranges on the pool: variables, terms, ranges,
    # warnings (in order, and as errors), and the first failure must be those of reading the rows
    # one by one. "+ [ 0 ]" sends a row the general way, evaluated alone and in order.
    rng = random.Random(21)
    names = [f"x{i}" for i in range(300)]

    def rows(tail, bad, infeasible):
        lines = []
        for r in range(20000):
            tree = tail if r % 7 == 0 else ""
            if r == bad:
                lines.append(f" c{r}: x0 / 0{tree} <= 1")
            elif r in infeasible:  # two Binary variables reach 2 at most
                lines.append(f" c{r}: x1 + x2{tree} >= {5 + infeasible.index(r)}")
            else:
                terms = " + ".join(f"{rng.randint(1, 9)} {rng.choice(names)}" for _ in range(rng.randint(1, 6)))
                lines.append(f" c{r}: {terms}{tree} <= {rng.randint(0, 50)}")
        return "\n".join(lines)

    def text(tail, bad=None, infeasible=()):
        rng.seed(5)
        return (f"minimize\n obj: x0\nst\n{rows(tail, bad, infeasible)}\nbounds\n x7 <= 3\n -2 <= x9 <= 2\n"
                "generals\n x7 x9\nbinaries\n x1 x2 x3\nend\n")

    assert exact_result(*load_text(tmp_path, text(""))) == exact_result(*load_text(tmp_path, text(" + [ 0 ]")))
    for tail in ["", " + [ 0 ]"]:
        with pytest.warns(Warning) as record:
            with pytest.raises(RuntimeError, match=r":16386:.*\ndivision by zero"):
                load_text(tmp_path, text(tail, bad=16382, infeasible=(3, 8191, 8192, 16500)))
        assert [str(w.message).split(":")[0] for w in record] == [
            f"infeasible constraint x1 + x2 >= {right}" for right in (5, 6, 7)]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(Warning, match="infeasible constraint x1 \\+ x2 >= 5"):
                load_text(tmp_path, text(tail, bad=8193, infeasible=(8192,)))


def exact_result(m, g):
    """Variables, and every polynomial as its terms in stored order with exact coefficients."""
    def terms(p):
        return [(key, repr(c)) for key, c in p.as_dict().items()] if not isinstance(p, (int, float)) else p
    return ([(v.name, v.type, v.lower_bound, v.upper_bound) for v in g.variables], terms(m.objective),
            [(c.label, terms(c.conditional[0]), c.conditional[1], c.conditional[2]) for c in m.constraints])


# Sums of the common shapes are read straight into terms; "+ [ 0 ]" (a group of one term, which
# adds nothing) sends the same sum through the general expression tree. Both must agree exactly:
# variable order, term order, coefficients.
SUMS = [
    "3 x + 2 y * x - [ 4 x * y - z ] / 2 + 7",
    "- 3 - x + - 2 y -4 z + + 5 w",
    "x -3 y + [ x + y ] - [ y * y + 2 x ] / -4",
    "1e-11 x + y + 0 z * w - 2.5e-11",
    "b * b + 2 b * y + s + x + y - x",
    "[ x * y + 3 x ] / 3 + [ - x * y + y ] / 1.5",
    "Inf + 2 nan - NaN * z + 1e308 z * z - infinity",
    "x + y + z - y",
    # Gurobi's empty quadratic part: nothing.
    "x + 2 y + [ ]",
    "x - y + [ ] / 2 + 3",
    "[ ] + x",
]


def sum_results(tmp_path, body):
    """The model of `body` read as a common sum and through the general tree, or the failure of each."""
    def read(tail):
        text = (f"maximize\n obj: {body}{tail}\nst\n c1: {body}{tail} <= 4\n c2: w + {body}{tail} >= -1\n"
                "bounds\n -1 <= y <= 1\nbinaries\n b\ngenerals\n z\nend\n")
        try:
            return exact_result(*load_text(tmp_path, text, penalty_formulation="relaxation"))
        except (RuntimeError, ValueError) as e:
            return type(e)
    return read(""), read(" + [ 0 ]")


@pytest.mark.parametrize("body", SUMS)
def test_common_sums_match_the_general_path(tmp_path, body):
    fast, general = sum_results(tmp_path, body)
    assert fast == general and not isinstance(fast, type)


def test_random_sums_match_the_general_path(tmp_path):
    # Runs of plain terms are read straight from the bytes; what breaks a run (a comment, a keyword
    # at a line start, a number word, a power, a division, a third factor, a sign glued to a number)
    # must read as the general path reads it, and line ends inside a run as well.
    rng = random.Random(11)
    numbers = ["2", "3.5", "1e-11", "2e1", "0", "12345678901234567890123", ".5", "7.", "1e400", "0x1"]
    names = ["x", "y", "z", "w", "b", "inf_a", "nano", "inf", "free", "Free", "B/A", "e1", "x1", "stock", "bin",
             "Semi-Continuous"]
    gaps = [" ", "", "  ", "\t", "\n ", " \\ note\n ", "\n\n ", "\n", "\r\n"]
    signs = ["+", "-", "- -", "+ +"]
    tails = ["", "", "", " * {n}", " ^ 2", " / 2", " * {n} * {n}", " * 3"]
    for _ in range(400):
        parts = []
        for i in range(rng.randint(1, 12)):
            if i:
                parts.append(rng.choice(gaps) + rng.choice(signs) + rng.choice(gaps))
            coefficient = rng.choice(numbers + ["", ""])
            parts.append(coefficient + rng.choice(gaps + [""]) + rng.choice(names) +
                         rng.choice(tails).format(n=rng.choice(names)))
        body = "".join(parts)
        fast, general = sum_results(tmp_path, body)
        assert fast == general, body


ROW_PIECES = {
    # What modellers write: nearly every row is read whole from the bytes.
    "plain": (["c1", "r_2", "x", "R0"], ["3 x", "x", "2.5 y * z", "y", "0 z", "1e-11 w", "7. x", "12 B/A"],
              [" ", "", "  ", "\n", "\n ", "\t", "\r\n"], ["+", "-"], ["<=", ">=", "=", "<", ">"],
              ["5", "-5", "- 5", "+ 5", "2.75", "0", "1234567.125"]),
    # Everything around those rows that must break off to the general path, or read as it reads.
    "mixed": (["c1", "r_2", "st", "Free", "bin", "x", "end"],
              ["3 x", "x", "2.5 y * z", "y", "0 z", "1e-11 w", "inf", "nano", "B/A", "e1", "7. x", "x * y", "2 x y"],
              [" ", "", "  ", "\n", "\n ", " \\ note\n ", "\t", "\r\n"], ["+", "-", "- -", "+ -", "-3"],
              ["<=", ">=", "=", "<", ">", "=<", "==", "< ="],
              ["5", "-5", "- 5", "+ 5", "+ -5", "- -5", "1e5", ".5", "-.5", "inf", "-inf", "2.75", "5x", "0x1",
               "1e400"]),
}


def random_sum(rng, count, term, gaps, signs):
    # The parts of a sum of `count` terms made by `term()`, each sign with blanks or line breaks around it.
    parts = [term()]
    for _ in range(count - 1):
        parts += [rng.choice(gaps), rng.choice(signs), rng.choice(gaps), term()]
    return parts


def read_on_threads(tmp_path, threads, text):
    """What load_lp makes of `text` with `threads` pool workers: the exact model, or the error text."""
    k.set_num_threads(threads)
    try:
        return exact_result(*load_text(tmp_path, text))
    except (RuntimeError, ValueError) as e:
        return str(e)


@pytest.mark.parametrize("pieces", ROW_PIECES)
def test_random_rows_match_the_general_path(tmp_path, pieces):
    # Labelled rows of plain terms are read whole from the bytes; every form around them (signs, each
    # kind of number on the right, line ends, comments, keywords at line starts, long rows, rows
    # sharing a line) must read as the general path reads it. "+ [ 0 ]" sends a row that way.
    labels, terms, gaps, signs, relations, numbers = ROW_PIECES[pieces]
    rng = random.Random(12)

    def row():
        parts = [rng.choice(labels), rng.choice(gaps), ":", rng.choice(gaps)]
        if rng.random() < 0.3:
            parts += [rng.choice(signs), rng.choice(gaps)]
        parts += random_sum(rng, rng.randint(1, 20), lambda: rng.choice(terms), gaps, signs)
        # A blank after the last term, so that the relation is the same token with or without the tail.
        parts += ["{tail} ", rng.choice(gaps), rng.choice(relations), rng.choice(gaps), rng.choice(numbers)]
        return "".join(parts)

    def read(text):
        try:
            return exact_result(*load_text(tmp_path, text))
        except (RuntimeError, ValueError) as e:
            # The tail moves the column of a failure after it on its line, not the line or the message.
            place, message = str(e).split("\n")[:2]
            return type(e), place.split(":")[-3], message

    for _ in range(300):
        rows = "".join(row() + rng.choice(gaps + [" ", "\n"] * 8) for _ in range(rng.randint(1, 3)))
        text = f"minimize\n obj: x\nst\n{rows}\nend\n"
        assert read(text.format(tail="")) == read(text.format(tail=" + [ 0 ]")), text


def test_long_files_read_alike_on_one_thread_and_on_many(tmp_path, restore_threads):
    # A long constraints section is read ahead in parts on the pool, and the rows are made there:
    # every row, term, name and failure must be what one thread makes of the same text. The rows
    # are valid, but many of them are no plain rows, and lines are broken and shared.
    rng = random.Random(31)
    labels = ["c1", "r_2", "x", "R0", "Free", "", "e1"]
    terms = ["3 x", "x", "2.5 y * z", "0 z", "1e-11 w", "nano", "B/A", "e1", "7. x", "x * y", "[ x + y ]",
             "3 [ x - z ] / 2", "x ^ 2", "12 v", "w", "4 u"]
    gaps = [" "] * 12 + ["", "\n", "\n ", " \\ note\n ", "\t", "\r\n"]
    signs = ["+"] * 4 + ["-"] * 4 + ["- -", "+ -"]
    relations = ["<=", ">=", "=", "<", ">"]
    numbers = ["5", "-5", "- 5", "+ 5", "+ -5", "- -5", "1e5", ".5", "-.5", "inf", "-inf", "2.75"]

    def row():
        label = rng.choice(labels)
        parts = [label + ":" + rng.choice(gaps) if label else ""]
        parts += random_sum(rng, rng.randint(1, 7), lambda: rng.choice(terms), gaps, signs)
        parts += [" ", rng.choice(gaps), rng.choice(relations), rng.choice(gaps), rng.choice(numbers)]
        return "".join(parts)

    rows = "".join(" " + row() + rng.choice(["\n"] * 6 + [" ", "\n\n"]) for _ in range(30000))
    text = f"minimize\n obj: x + y\nst\n{rows}\nbounds\n -1 <= y <= 1\ngenerals\n u\nbinaries\n v\nend\n"
    assert len(text) > 1 << 20

    many = read_on_threads(tmp_path, 8, text)
    assert len(many[2]) == 30000
    assert many == read_on_threads(tmp_path, 1, text)
    broken = text.replace(" + - ", " + * ", 1)  # a row that ends the section early
    assert read_on_threads(tmp_path, 8, broken) == read_on_threads(tmp_path, 1, broken)


@pytest.mark.parametrize("group", [False, True])
def test_long_objectives_read_alike_on_one_thread_and_on_many(tmp_path, restore_threads, group):
    # A long objective is read ahead in parts on the pool, and its runs of plain terms are taken over:
    # every term, name and failure must be what one thread makes of the same text, inside a group
    # "[ ... ] / 2" as well.
    rng = random.Random(41)
    names = [f"x{i}" for i in range(3000)] + ["nano", "B/A", "e1", "Free"]
    gaps = [" "] * 60 + ["", "\n", "\n ", " \\ note\n ", "\t", "\r\n", "\n\n"]
    signs = ["+"] * 30 + ["-"] * 30 + ["- -", "+ -"]

    def term():
        kind = rng.random()
        if kind < 0.8:
            return f"{rng.choice(['3', '2.5', '0', '1e-11', '7.', '12'])} {rng.choice(names)} * {rng.choice(names)}"
        if kind < 0.98:
            return f"{rng.randint(1, 9)} {rng.choice(names)}"
        return rng.choice(["x1", "x2 * x3", "4", "nano", "e1 * B/A"])  # sums read flat, but no run of plain terms

    body = "".join(random_sum(rng, 50001, term, gaps, signs))
    if group:
        body = f"3 x1 + [ {body} ] / 2 - x9"
    text = f"minimize\n obj: {body}\nst\n c: x1 + x2 <= 1\nend\n"

    many = read_on_threads(tmp_path, 8, text)
    assert not isinstance(many, str) and len(many[1]) > 10000 and len(text) > 1 << 19
    assert many == read_on_threads(tmp_path, 1, text)
    broken = text.replace(" + - ", " + * ", 1)
    assert read_on_threads(tmp_path, 8, broken) == read_on_threads(tmp_path, 1, broken)


@pytest.mark.parametrize("repeated", [False, True], ids=["distinct keys", "repeated keys"])
@pytest.mark.parametrize("group", [False, True])
def test_long_plain_objectives_read_alike_on_one_thread_and_on_many(tmp_path, restore_threads, group, repeated):
    # The terms of a long sum read flat are made on the pool once its variables are made in order:
    # zero and tiny coefficients, squares of binaries and integers, the folded Constant column and
    # keys that repeat must come out as one thread and the general way make them, and so must the
    # failure of a sum that overflows.
    rng = random.Random(43)
    pairs = [(a, b) for a in range(400) for b in range(a, 400)]
    rng.shuffle(pairs)
    names = [f"x{i}" for i in range(400)]

    def term():
        value = rng.choice(["3", "2.5", "0", "1e-11", "7", "12"])
        if not repeated:
            a, b = pairs.pop()
            return f"{value} {names[a]} * {names[b]}"
        a, b = rng.choice(pairs)
        return rng.choice([f"{value} {names[a]} * {names[b]}"] * 8 + [f"{value} {names[a]}", "2 Constant"])

    body = "".join(random_sum(rng, 60000, term, [" ", "\n "], ["+", "-"]))
    if group:
        body = f"3 x1 - [ {body} ] / 2 - x9"  # a negated group
    text = (f"minimize\n obj: {body}\nst\n c: x1 + x2 <= 1\nbounds\n Constant = 1\n x7 <= 5\n"
            "generals\n x7 x8\nbinaries\n x3 x4 x5\nend\n")
    many = read_on_threads(tmp_path, 8, text)
    assert not isinstance(many, str) and len(many[1]) > 10000
    assert many == read_on_threads(tmp_path, 1, text)
    assert many == read_on_threads(tmp_path, 8, text.replace("\nst\n", " + [ 0 ]\nst\n"))  # the general way
    huge = text.replace(" 12 ", " 1e308 ")
    failed = read_on_threads(tmp_path, 8, huge)
    assert failed == read_on_threads(tmp_path, 1, huge)
    assert ("\ncoefficient must be a finite number\n" in failed) == repeated


@pytest.mark.parametrize("tail", ["", " + [ 0 ]"])
def test_scaled_group_keeps_no_term_near_zero(tmp_path, tail):
    # 2e-10 / 4 is within 1e-10 of zero: the variable exists, its term does not.
    m, g = load_text(tmp_path, f"minimize\n [ 2e-10 x + y ] / 4{tail}\nend\n")
    assert [v.name for v in g.variables] == ["x", "y"]
    assert named_dict(m.objective, g.variables) == {("y",): 0.25}


def error_text(name, line, col, msg, src, width):
    return f"{name}:{line}:{col}:\n{msg}\n{src}\n" + " " * (col - 1) + "^" * width


DEEP = " [[[[x^64]^64]^64]^64] + y"
POW64 = " [" + " + ".join(f"x{i}" for i in range(64)) + "] ^ 5"
POW32 = " [" + " + ".join(f"x{i}" for i in range(32)) + "] ^ 5"
ERRORS = [
    ("", None, "unexpected token `Eof()`, expecting \"minimize\" or \"maximize\""),
    (" minimize\n x\nend", (1, 2, " minimize", 8), "unexpected token `Ident(\"minimize\")`, expecting \"minimize\" or \"maximize\""),
    ("minimize\n >= 2\nend", (2, 2, " >= 2", 2), "unexpected token `Punct(\">=\")`, expecting \"[\", identifier or number"),
    ("minimize\n obj: [x + y\nst\nend", (3, 1, "st", 2), "unexpected token `Keyword(\"subject to\")`, expecting punctuator \"]\""),
    ("minimize\n x\nst\n c1: x <= y\nend", (4, 2, " c1: x <= y", 2), "unexpected token `Ident(\"c1\")`, expecting keyword \"end\""),
    ("minimize\n x\nbounds x <= 4\nend", (3, 8, "bounds x <= 4", 1), "unexpected token `Ident(\"x\")`, expecting punctuator \"\n\""),
    ("minimize\n x\nend\nend", (4, 1, "end", 3), "unexpected token `Keyword(\"end\")`, expecting eof"),
    ("minimize\n x", None, "unexpected token `Eof()`, expecting keyword \"end\""),
    # Raw bytes that are no UTF-8 show as U+FFFD; the caret still counts bytes.
    ("minimize\n x \xff\nend", (2, 4, " x \ufffd", 1), "unexpected token `Invalid(\"invalid character \"\ufffd\"\")`, expecting keyword \"end\""),
    ("minimize\n x\nsemis\n y\nend", (3, 1, "semis", 5), "semi-conti section must be empty"),
    ("minimize\n x\nbinaries\n z\nsemis\n y\nend", (3, 1, "binaries", 8), "semi-conti section must be empty"),
    ("minimize\n x\nst\n c1: x / 0 <= 1\nend", (4, 10, " c1: x / 0 <= 1", 1), "division by zero"),
    ("minimize\n x / y\nend", (2, 6, " x / y", 1), "rhs of division must be a number"),
    ("minimize\n x ^ y\nend", (2, 6, " x ^ y", 1), "rhs of exponentiation must be a number"),
    ("minimize\n x ^ -2\nend", (2, 6, " x ^ -2", 2), "rhs of exponentiation must be positive"),
    ("minimize\n x ^ 2.5\nend", (2, 6, " x ^ 2.5", 3), "rhs of exponentiation must be an integer"),
    ("minimize\n x\nbounds\n x >= inf\nend", (4, 7, " x >= inf", 3), "lower bound of the variable \"x\" must not be inf"),
    ("minimize\n x\nbounds\n x <= -inf\nend", (4, 7, " x <= -inf", 4), "upper bound of the variable \"x\" must not be negative inf"),
    ("minimize\n x\nbounds\n x <= -5\nend", (4, 7, " x <= -5", 2), "the upper bound (-5) should not be less than the lower bound (0)\nnote: the lower bound is set to zero by default"),
    ("minimize\n x\nbounds\n 2 <= x <= 1.5\nend", (4, 12, " 2 <= x <= 1.5", 3), "the upper bound (1.5) should not be less than the lower bound (2)"),
    # Nesting and exponents are bounded.
    ("minimize\n " + "[" * 300 + "x" + "]" * 300 + "\nend", (2, 202, " " + "[" * 300 + "x" + "]" * 300, 1), "brackets are nested deeper than 200 levels"),
    ("minimize\n x ^ 65\nend", (2, 6, " x ^ 65", 2), "exponent must not exceed 64"),
    ("minimize\n x ^ 10 ^ 10 ^ 10\nend", (2, 6, " x ^ 10 ^ 10 ^ 10", 2), "exponent must not exceed 64"),
    ("minimize\n [a + b + c + d + e + f + g + h + i + j + l + m + n + o + p + q] ^ 64\nend",
     (2, 68, " [a + b + c + d + e + f + g + h + i + j + l + m + n + o + p + q] ^ 64", 2),
     "the power has too many terms (more than 524288)"),
    # A few hundred bytes once made 10 million terms (22 s, 2.6 GB); now each expansion is
    # bounded, and all of them together by the file's size.
    ("minimize\n" + POW64 + "\nend", (2, POW64.index("^") + 3, POW64, 1), "the power has too many terms (more than 524288)"),
    ("minimize\n" + POW32 + "\nst\n c1:" + POW32 + " <= 1\n c2:" + POW32 + " <= 1\nend",
     (5, POW32.index("^") + 7, " c2:" + POW32 + " <= 1", 1),
     "the products and powers of the file make too many terms (more than 1048576)"),
    ("minimize\n x\nbounds\n x = inf\nend", (4, 6, " x = inf", 3), "lower bound of the variable \"x\" must not be inf"),
    ("minimize\n x\nbounds\n x = -inf\nend", (4, 6, " x = -inf", 4),
     "upper bound of the variable \"x\" must not be negative inf"),
    # Degrees are bounded by the file's size too: four nested powers once made a 64 MB term from 30 bytes.
    ("minimize\n" + DEEP + "\nend", (2, DEEP.rindex("^") + 2, DEEP, 2), "a term of the file has too high a degree (more than 1048576)"),
    # A number word that a factor follows is a coefficient, and none that is not finite is taken:
    # not written, not made by products, powers, scaled groups or sums (the term that makes the sum
    # overflow is shown, in a common sum as in any other).
    ("minimize\n inf x\nend", (2, 2, " inf x", 3), "coefficient must be a finite number"),
    ("minimize\n x\nst\n c: y - NaN [ x ] >= 1\nend", (4, 9, " c: y - NaN [ x ] >= 1", 3), "coefficient must be a finite number"),
    ("minimize\n 1e200 x + 1e200 * 1e200 y\nend", (2, 12, " 1e200 x + 1e200 * 1e200 y", 5), "coefficient must be a finite number"),
    ("minimize\n x + 1e200^2\nend", (2, 6, " x + 1e200^2", 5), "coefficient must be a finite number"),
    ("minimize\n x + [ 1e305 x + y ] / 1e-5\nend", (2, 8, " x + [ 1e305 x + y ] / 1e-5", 5), "coefficient must be a finite number"),
    ("minimize\n x\nst\n c: 1e308 x + [ 0 ] + 1e308 x >= 1\nend", (4, 23, " c: 1e308 x + [ 0 ] + 1e308 x >= 1", 5),
     "coefficient must be a finite number"),
    ("minimize\n 1e308 x + 1e308 x\nend", (2, 12, " 1e308 x + 1e308 x", 5), "coefficient must be a finite number"),
    ("minimize\n x\nst\n c: x <= nan\nend", (4, 10, " c: x <= nan", 3), "the right-hand side must not be nan"),
    # "inf <= x" begins with a bound, "inf <= 4" with a name.
    ("minimize\n x\nbounds\n inf <= 4\n inf <= x <= 4\nend", (5, 2, " inf <= x <= 4", 3),
     "lower bound of the variable \"x\" must not be inf"),
    # A binary whose bounds leave it no value of its own; the bound errors of an Integer come first.
    ("minimize\n x\nbounds\n x >= 0.5\n y = 2\nbinaries\n x y\nend", (5, 2, " y = 2", 1),
     "the bounds of the binary variable \"y\" leave it neither 0 nor 1"),
    ("minimize\n x\nbounds\n x <= -1\nbinaries\n x\nend", (4, 7, " x <= -1", 2),
     "the upper bound (-1) should not be less than the lower bound (0)\nnote: the lower bound is set to zero by default"),
]


@pytest.mark.parametrize("text, where, message", ERRORS)
def test_reader_errors(tmp_path, text, where, message):
    path = lp(tmp_path, text.encode("latin-1").replace(b"\xc3\xbf", b"\xff"), name="bad.lp")
    with pytest.raises(RuntimeError) as e:
        k.load_lp(str(path))
    if where is None:
        assert str(e.value) == f"{path}:?:?:\n{message}"
    else:
        line, col, src, width = where
        assert str(e.value) == error_text(str(path), line, col, message, src, width)


# A NUL in the line shown would end the message there (Python takes it as a C string): the line
# and the message show it as \\x00, and the caret stays under what it points at.
@pytest.mark.parametrize("text, shown, caret, message", [
    (b"minimize\n x + \0 y\nend\n", " x + \\x00 y", "     ^^^^",
     'unexpected token `Invalid("invalid character "\\x00"")`, expecting "[", identifier or number'),
    (b"minimize\n x\nst\n c\0: x >= 1\nend\n", " c\\x00: x >= 1", " ^", 'unexpected token `Ident("c")`, expecting keyword "end"'),
    (b"minimize\n x\nst\n c: x <= nan \\ \0\0\nend\n", " c: x <= nan \\ \\x00\\x00", "         ^^^",
     "the right-hand side must not be nan"),
])
def test_nul_in_the_line_shown(tmp_path, text, shown, caret, message):
    path = lp(tmp_path, text, name="bad.lp")
    with pytest.raises(RuntimeError) as e:
        k.load_lp(str(path))
    head, got_message, got_line, got_caret = str(e.value).split("\n")
    assert (got_message, got_line, got_caret) == (message, shown, caret)
    assert head.startswith(f"{path}:")


# A sum whose terms add up past the largest double: the term after which it does is shown,
# whether the sum is read straight into terms or (after "+ [ 0 ]") through the general tree.
@pytest.mark.parametrize("body, col", [
    ("1e308 x + 1e308 x", 11),
    ("- 1e308 x - 2 y - 1e308 x", 19),
    ("x + 1e308 y * x + 2 z + 1e308 x * y", 25),
    ("1e308 x + [ 1e308 x + y ] / 2 + 1e308 x", 33),
])
@pytest.mark.parametrize("where", ["objective", "row"])
def test_overflowing_sums_point_at_the_term(tmp_path, body, col, where):
    def caret(tail):
        text = (f"minimize\n obj: {body}{tail}\nend\n" if where == "objective"
                else f"minimize\n x\nst\n c: {body}{tail} >= 1\nend\n")
        with pytest.raises(RuntimeError) as e:
            load_text(tmp_path, text)
        head, message, line, marks = str(e.value).split("\n")
        assert message == "coefficient must be a finite number"
        return head.split(":")[-3:-1], marks
    offset = len(" obj: ") if where == "objective" else len(" c: ")
    assert caret("") == caret(" + [ 0 ]") == ([str(2 if where == "objective" else 4), str(offset + col)],
                                              " " * (offset + col - 1) + "^" * 5)


# Bytes that are no UTF-8 (a lone byte, an overlong form, a surrogate, above U+10FFFF, a cut
# sequence) in a token, in a comment of the line shown, and in the file's name: always the
# positioned error.
@pytest.mark.parametrize("bad", [b"\xff", b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                                 b"\xe0\xa0x"])
@pytest.mark.parametrize("where", ["token", "comment", "name"])
def test_invalid_utf8_gives_the_positioned_error(tmp_path, bad, where):
    text = {"token": b"minimize\nx + " + bad + b"\nend\n",
            "comment": b"minimize\n x\nbounds x \\ " + bad + b"\nend\n",
            "name": b"minimize\n x +\nend\n"}[where]
    path = bytes(tmp_path) + b"/m" + (bad if where == "name" else b"") + b".lp"
    with open(path, "wb") as f:
        f.write(text)
    with pytest.raises(RuntimeError) as e:
        k.load_lp(path)
    message = str(e.value)
    shown = path.decode("utf-8", "replace")
    line, col = {"token": (2, 5), "comment": (3, 8), "name": (3, 1)}[where]
    assert message.startswith(f"{shown}:{line}:{col}:\n")
    assert message.splitlines()[-1] == " " * (col - 1) + "^" * (3 if where == "name" else 1)


def test_missing_file_with_a_name_that_is_no_utf8(tmp_path):
    with pytest.raises(RuntimeError) as e:
        k.load_lp(bytes(tmp_path) + b"/\xff.lp")
    assert str(e.value) == f"Failed to open file {tmp_path}/\ufffd.lp"


# The common LP format of GLPK, HiGHS and Gurobi where it differs from the Part's dialect: every
# file here read differently before, or not at all.
COMMON = [
    # "/" after a name character is part of the name; after a blank or a bracket it divides.
    ("a/2 + B/A - MN/CR", {("a/2",): 1, ("B/A",): 1, ("MN/CR",): -1}),
    ("[ x + y ]/2 + z / 4 + w /2", {("x",): .5, ("y",): .5, ("z",): .25, ("w",): .5}),
    # inf, infinity and nan are numbers only as whole words.
    ("2 inflow + nano - info -inflow + name", {("inflow",): 1, ("nano",): 1, ("info",): -1, ("name",): 1}),
    ("x + [ 3 y * z ] / 2 + 1e-1 inf_y", {("x",): 1, ("y", "z"): 1.5, ("inf_y",): 0.1}),
    # A negative number after a number is the next term (HiGHS writes "]/2 -4.7").
    ("[ 4 x * y ]/2  -4.7", {("x", "y"): 2, (): -4.7}),
    ("x + 2 -3", {("x",): 1, (): -1}),
    # inf, infinity and nan in any case are names wherever a name can stand, as every peer reads
    # them (Gurobi writes "2 Inf + y", HiGHS "[ +2 NaN * y ]/2"); "-inf" is minus the name.
    ("2 Inf + y - NaN + [ 2 infinity * y ]/2", {("Inf",): 2, ("y",): 1, ("NaN",): -1, ("infinity", "y"): 1}),
    ("x -inf + 0 INF - 2 nan(1) + Infinity / 4", {("x",): 1, ("inf",): -1, ("nan(1)",): -2, ("Infinity",): .25}),
    # "(", ")" and "," start names, "/" starts one before a letter, and ends or doubles inside one;
    # UTF-8 characters are name characters (Gurobi and HiGHS read them).
    ("2 (a + 1 y + a/ - a//b + f(1) + 3 ,c - )d + /e", {("(a",): 2, ("y",): 1, ("a/",): 1, ("a//b",): -1,
                                                        ("f(1)",): 1, (",c",): 3, (")d",): -1, ("/e",): 1}),
    ("\u00e9 + 2 a\u6a21b - 3 \u00e9t\u00e9", {("\u00e9",): 1, ("a\u6a21b",): 2, ("\u00e9t\u00e9",): -3}),
]


@pytest.mark.parametrize("objective, expected", COMMON)
@pytest.mark.parametrize("tail", ["", " + [ 0 ]"])  # both ways of reading a sum
def test_common_format(tmp_path, objective, expected, tail):
    m, g = load_text(tmp_path, f"minimize\n {objective}{tail}\nst\n MN/CR: {objective}{tail} >= 1\nend\n")
    assert {v.name for v in g.variables} >= {name for key in expected for name in key}
    approx_dict(named_dict(m.objective, g.variables), {tuple(sorted(key)): float(c) for key, c in expected.items()})
    assert m.constraints[0].label == "MN/CR"
    left, op, right = m.constraints[0].conditional
    d = named_dict(left, g.variables)
    assert right - d.pop((), 0.0) == pytest.approx(1 - expected.get((), 0.0))


@pytest.mark.parametrize("text, objective, rows", [
    # Gurobi's empty objective, and its and HiGHS's rows without variables.
    ("Minimize\n \nSubject To\n empty: >= -1\n c: x >= 1\nBounds\n x >= -1\nEnd\n", {}, [("empty", {}, ">=", -1.0)]),
    ("min\n obj: \nst\n r1: >= -1\n >= -2\n r0: +1 x >= +1\nbounds\n x free\nsemi\nend\n", {},
     [("r1", {}, ">=", -1.0), ("", {}, ">=", -2.0)]),
    ("Minimize\nobj:\nBounds\n x free\nEnd\n", {}, []),
    # No objective section: GLPK's form of a problem without rows and columns, and what Gurobi and
    # HiGHS read as minimising nothing.
    ("\\* Problem: cal *\\\n\n\\* WARNING: PROBLEM HAS NO ROWS/COLUMNS *\\\n\nEnd\n", {}, []),
    ("Subject To\n c: 0 x >= -1\nEnd\n", {}, [("c", {}, ">=", -1.0)]),
    # Gurobi's objective constant: the column Constant fixed at 1, used nowhere else.
    ("Minimize\n  x - 4 Constant + [ 2 x * Constant ] / 2\nSubject To\n c: x >= 1\nBounds\n Constant = 1\nEnd\n",
     {("x",): 2.0, (): -4.0}, []),
    ("Minimize\n  4 Constant\nBounds\n Constant = 1\n Constant = 1\nEnd\n", {(): 4.0}, []),
])
def test_peer_forms_load(tmp_path, text, objective, rows):
    m, g = load_text(tmp_path, text)
    assert "Constant" not in [v.name for v in g.variables]
    approx_dict(named_dict(m.objective, g.variables), objective)
    got = [(c.label, named_dict(c.conditional[0], g.variables), c.conditional[1], c.conditional[2]) for c in m.constraints]
    assert [r for r in got if r[1] == {}] == [(l, d, {">=": "GE"}[op], r) for l, d, op, r in rows]


@pytest.mark.parametrize("lines", [
    " c: x + Constant >= 1\nBounds\n Constant = 1",  # used in a row
    " c: x >= 1\nBounds\n 1 <= Constant <= 1",  # read as a variable before: still one
    " c: x >= 1\nBounds\n Constant = 2",
    " c: x >= 1\nBounds\n Constant = 1\n Constant <= 3",
    " c: x >= 1\nBounds\n Constant = 1\nGenerals\n Constant",
])
def test_other_constant_columns_stay_variables(tmp_path, lines):
    m, g = load_text(tmp_path, f"Minimize\n x + 4 Constant\nSubject To\n{lines}\nEnd\n")
    assert [v.name for v in g.variables] == ["x", "Constant"]
    assert named_dict(m.objective, g.variables) == {("x",): 1.0, ("Constant",): 4.0}


def parse_seconds(path, text, repeat=3):
    path.write_text(text)
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        k.load_lp(path)
        best = min(best, time.perf_counter() - start)
    return best


@pytest.mark.parametrize("head, unit, tail", [
    ("minimize\n x^2 + y", unit, "\nend\n")
    for unit in [" * x^64", " * x", " * y * x^2", " / 2", " ^ 1", " + x", " - 2 x * y", " + [ x + y ] / 2"]
] + [
    ("minimize\n x\nst\n", " c: x + 2 y -3 >= 1\n", "end\n"),
    ("minimize\n x\nbounds\n", " -1 <= x <= 4\n", "end\n"),
    ("minimize\n x\nbinaries\n", " x", "\nend\n"),
])
def test_parse_cost_follows_the_file(tmp_path, head, unit, tail):
    # 16 times the text must cost far less than 16^2 times the time: linear gives 16, the quadratic
    # product of x^64 * x^64 * ... gave 256 (56 KB took 11 s).
    def seconds(n):
        return parse_seconds(tmp_path / "p.lp", head + unit * n + tail)

    small, large = seconds(2000), seconds(32000)
    assert large < 64 * max(small, 1e-3)


# Products of single terms are merged once; they must equal the term-by-term product of the
# polynomials (kestrum's own arithmetic), near-zero coefficients included.
PRODUCTS = [
    ("x * y * b * x * b * 3 * x", lambda x, y, b: x * y * b * x * b * 3 * x),
    ("2 x * 1e-6 * 1e-5 * y", lambda x, y, b: 2 * x * 1e-6 * 1e-5 * y),
    ("1e-6 x^1 * 1e-5 y^1 * 1e6 x^1", lambda x, y, b: (1e-6 * x) * (1e-5 * y) * (1e6 * x)),
    ("1e-5 x^1 * 1e5 y^1 * 1e-6 b^1 * 1e6 x^1", lambda x, y, b: (1e-5 * x) * (1e5 * y) * (1e-6 * b) * (1e6 * x)),
    ("x^2 * y^3 * b^4 * x / 4", lambda x, y, b: x ** 2 * y ** 3 * b ** 4 * x / 4),
    ("x * [ y + b ] * x * y", lambda x, y, b: x * (y + b) * x * y),
]


@pytest.mark.parametrize("text, expected", PRODUCTS)
def test_products_match_term_by_term(tmp_path, text, expected):
    m, g = load_text(tmp_path, f"minimize\n x + y + b + {text}\ngenerals\n y\nbinaries\n b\nend\n")
    assert [v.name for v in g.variables] == ["x", "y", "b"]
    x, y, b = (k.Poly(v) for v in g.variables)
    want = x + y + b + expected(x, y, b)
    assert {key: repr(c) for key, c in m.objective.as_dict().items()} == {
        key: repr(c) for key, c in want.as_dict().items()}


def test_long_product_reads_as_the_product(tmp_path):
    m, g = load_text(tmp_path, "minimize\n x^64" + " * x^64" * 8000 + " * 2 * y * b * b * y\nbinaries\n b\nend\n")
    [(key, c)] = m.objective.as_dict().items()
    # x^512064 y^2 b, as term by term: the Binary b * b is b.
    assert (c, sorted(key).count(0), sorted(key)[-3:], len(key)) == (2, 64 * 8001, [1, 1, 2], 64 * 8001 + 3)


def test_setter_errors_are_value_errors(tmp_path):
    with pytest.raises(ValueError, match="the lower bound must be less than or equal to the upper bound"):
        load_text(tmp_path, "minimize\n x\nbounds\n x <= 5\n x >= 10\nend\n")


def test_files_and_paths(tmp_path):
    with pytest.raises(ValueError, match="conversion from string nope to enum type PenaltyFormulation failed"):
        k.load_lp(tmp_path / "missing.lp", penalty_formulation="nope")
    with pytest.raises(RuntimeError) as e:
        k.load_lp(tmp_path / "missing.lp")
    assert str(e.value) == f"Failed to open file {tmp_path / 'missing.lp'}"
    g = k.VariableGenerator()
    m = k.Model(g.scalar("Binary", name="b"))
    with pytest.raises(RuntimeError) as e:
        k.save_lp(model=m, filename=tmp_path / "no" / "x.lp")
    assert str(e.value) == f"Failed to open file {tmp_path / 'no' / 'x.lp'}: No such file or directory"
    with pytest.raises(TypeError):
        k.save_lp(None, tmp_path / "x.lp")
    uni = tmp_path / "mödel_模型.lp"
    k.save_lp(m, filename=uni)
    m2, g2 = k.load_lp(bytes(uni), penalty_formulation=k.PenaltyFormulation.Relaxation)
    assert g2.variables[0].name == "b"
    bad = lp(tmp_path, "minimize\n x +\nend\n", name="bäd.lp")
    with pytest.raises(RuntimeError, match="^" + str(bad) + ":3:1:"):
        k.load_lp(bad)


def test_parser_never_crashes_on_random_input(tmp_path):
    rng = random.Random(7)
    alphabet = list(b"minimize maximize subject to st bounds binaries generals semis end free inf nan "
                    b"xyz 0123456789.e+-*/^<>=()[],:\\\n\t\r\x00\xff\xc3\xa9")
    path = tmp_path / "f.lp"
    seeds = [b"minimize\n x + 2 y ^ 2\nst\n c: x <= 1\nbounds\n -1 <= x <= inf\nbin\n y\nend\n",
             b"min\n\nst\n c: >= -1\n MN/CR: a/2 + inflow * x -4.7 + 4 Constant - 2 Inf + (a/ * nan >= 1\nbounds\n"
             b" x = 3\n Constant = 1\n -1 <= inf <= 4\n nan <= 1\n \xc3\xa9 free\nbin\n nan\nend\n"]
    for i in range(600):
        if i % 3 == 2:
            data = bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 80)))
        else:
            data = bytearray(seeds[i % 3])
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.choice(alphabet)
            data = bytes(data)
        path.write_bytes(data)
        try:
            model, _ = k.load_lp(path)
        except (RuntimeError, ValueError):
            continue
        try:
            k.save_lp(model, tmp_path / "w.lp")
        except RuntimeError:  # a term of degree 3 or more
            continue
        except ValueError as e:  # a name with a backslash, which the peers would cut
            assert "backslash" in str(e)
            continue
        k.load_lp(tmp_path / "w.lp")  # what the writer wrote always reads back


# ---- peers ----

def peer_model(seed, quadratic, constant=2):
    rng = random.Random(seed)
    g = k.VariableGenerator()
    xs = [g.scalar("Integer", bounds=(0, 5), name="i0"), g.scalar("Binary", name="b1"),
          g.scalar("Real", bounds=(-2, 3), name="r2"), g.scalar("Real", bounds=(1, None), name="r3"),
          g.scalar("Real", bounds=(None, 4), name="r4"), g.scalar("Real", name="r5")]
    obj = sum((rng.randint(-5, 5) + 0.5) * x for x in xs) + constant
    if quadratic:
        obj = obj + 1.5 * xs[2] * xs[2] + 3 * xs[0] * xs[2] + 1 * xs[3] * xs[3]
    m = k.Model(obj)
    m += k.less_equal(xs[0] + 2 * xs[2] - xs[5], 7, "c0")
    m += k.greater_equal(xs[1] + xs[3], 1)
    m += k.equal_to(xs[4] - 0.25 * xs[5], 0.5, "c2")
    m += k.clamp(xs[0] + xs[3], (1, 6), "c3")
    return m, g, xs


def point_value(m, g, point):
    total = 0.0
    for key, c in m.objective.as_dict().items():
        total += c * math.prod(point[g.variables[i].name] for i in key)
    return total


POINT = {"i0": 2, "b1": 1, "r2": -1.5, "r3": 2.5, "r4": 0.75, "r5": -3}


@pytest.mark.skipif(shutil.which("glpsol") is None, reason="glpsol missing")
def test_glpk_reads_our_files(tmp_path):
    m, g, _ = peer_model(1, False)  # the objective constant reaches GLPK as a column fixed at 1
    k.save_lp(m, tmp_path / "g.lp")
    out = tmp_path / "out.lp"
    r = subprocess.run(["glpsol", "--lp", str(tmp_path / "g.lp"), "--check", "--wlp", str(out)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout
    assert "7 columns" in r.stdout.replace("\n", " ") or "7 col" in r.stdout
    m2, g2 = k.load_lp(out)
    assert sorted(v.name for v in g2.variables) == sorted(POINT)
    assert point_value(m2, g2, POINT) == pytest.approx(point_value(m, g, POINT))
    for v in g2.variables:
        w = {x.name: x for x in g.variables}[v.name]
        if w.type == k.VariableType.Binary:  # GLPK writes a binary as a general in [0, 1]
            assert (v.type, v.lower_bound, v.upper_bound) == (k.VariableType.Integer, 0, 1)
        else:
            assert (v.type, v.lower_bound, v.upper_bound) == (w.type, w.lower_bound, w.upper_bound)


@pytest.mark.parametrize("quadratic", [False, True])
def test_gurobi_reads_and_writes(tmp_path, quadratic):
    gp = pytest.importorskip("gurobipy")
    m, g, _ = peer_model(2, quadratic, constant=-4)
    k.save_lp(m, tmp_path / "g.lp")
    env = gp.Env(params={"OutputFlag": 0})
    gm = gp.read(str(tmp_path / "g.lp"), env=env)
    assert (gm.NumVars, gm.NumConstrs) == (6, 5)
    obj = gm.getObjective()
    if quadratic:
        lin = obj.getLinExpr()
        value = lin.getConstant() + sum(lin.getCoeff(i) * POINT[lin.getVar(i).VarName] for i in range(lin.size()))
        value += sum(obj.getCoeff(i) * POINT[obj.getVar1(i).VarName] * POINT[obj.getVar2(i).VarName] for i in range(obj.size()))
    else:
        value = obj.getConstant() + sum(obj.getCoeff(i) * POINT[obj.getVar(i).VarName] for i in range(obj.size()))
    assert value == pytest.approx(point_value(m, g, POINT))
    gm.write(str(tmp_path / "gw.lp"))
    m2, g2 = k.load_lp(tmp_path / "gw.lp")
    assert sorted(v.name for v in g2.variables) == sorted(POINT)
    assert point_value(m2, g2, POINT) == pytest.approx(point_value(m, g, POINT))
    assert len(m2.constraints) == 5


@pytest.mark.parametrize("quadratic", [False, True])
def test_highs_reads_and_writes(tmp_path, quadratic):
    highspy = pytest.importorskip("highspy")
    m, g, _ = peer_model(3, quadratic)
    k.save_lp(m, tmp_path / "h.lp")
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    assert h.readModel(str(tmp_path / "h.lp")) == highspy.HighsStatus.kOk
    lp_ = h.getLp()
    assert (lp_.num_col_, lp_.num_row_) == (7, 5)  # and the column Constant fixed at 1
    cols = list(h.getLp().col_names_)
    x = [{**POINT, "Constant": 1}[n] for n in cols]
    value = lp_.offset_ + sum(c * v for c, v in zip(lp_.col_cost_, x))
    if quadratic:
        hess = h.getModel().hessian_
        start, index, val = list(hess.start_), list(hess.index_), list(hess.value_)
        for j in range(len(cols)):
            for p in range(start[j], start[j + 1]):
                i = index[p]
                value += (0.5 if i == j else 1.0) * val[p] * x[i] * x[j]
    assert value == pytest.approx(point_value(m, g, POINT))
    assert h.writeModel(str(tmp_path / "hw.lp")) == highspy.HighsStatus.kOk
    m2, g2 = k.load_lp(tmp_path / "hw.lp")
    assert sorted(v.name for v in g2.variables) == sorted(POINT)
    assert point_value(m2, g2, POINT) == pytest.approx(point_value(m, g, POINT))
    assert len(m2.constraints) == 5


# Strict rows come back non-strict, and a variable named Constant pushes the constant to another column.
@pytest.mark.parametrize("case", sorted(set(PINNED) - {"example", "constant column taken"}))
def test_pinned_models_read_back(tmp_path, case):
    assert_reads_back(*pinned_model(case), tmp_path / "m.lp")
