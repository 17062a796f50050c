"""Resident memory of the road `solve` takes over many small constraints (vertex cover: a `>= 1` row per
edge), measured in a fresh child process: what making the constraints and the conversion keep at their
peak per constraint, and what the process keeps once everything is deleted; and what a term of a
polynomial of millions of them and a variable of an array of a million hold."""

import json
import subprocess
import sys

import pytest

from tests import hostile

MIB = 1 << 20

# Bounds of the plain build: a sanitizer's allocator pads every block.
pytestmark = hostile.unsanitized

# Each child: the vertex cover edges of each size, one row of measures each, printed as JSON.
PRELUDE = """
import gc, json, sys
import numpy as np
import kestrum

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def edges(m):
    rng = np.random.default_rng(m)
    n = m // 5
    u = rng.integers(0, n, m)
    return n, u.tolist(), ((u + rng.integers(1, n, m)) % n).tolist()

threads, sizes = int(sys.argv[1]), [int(s) for s in sys.argv[2:]]
kestrum.set_num_threads(threads)
rows = []
"""

CHILD = PRELUDE + """
degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
for m in sizes:
    n, u, v = edges(m)
    gc.collect()
    start = status("VmRSS")
    x = kestrum.VariableGenerator().array("Binary", n)
    constraints = kestrum.greater_equal(x.take(u) + x.take(v), 1, axis=())
    model = x.sum() + constraints
    gc.collect()
    reset_peak()
    before = status("VmRSS")
    intermediate, mapping = model.to_intermediate_model(degrees)
    qubo = intermediate.to_unconstrained_poly()
    converted, peak = status("VmRSS"), status("VmHWM")
    del qubo, intermediate, mapping, model, constraints, x
    gc.collect()
    rows.append({"m": m, "start": start, "before": before, "converted": converted, "peak": peak,
                 "after": status("VmRSS")})
print(json.dumps(rows))
"""


# The rows alone: made from their left sides, then deleted.
LIST_CHILD = PRELUDE + """
for m in sizes:
    n, u, v = edges(m)
    x = kestrum.VariableGenerator().array("Binary", n)
    left = x.take(u) + x.take(v)
    gc.collect()
    reset_peak()
    before = status("VmRSS")
    constraints = kestrum.greater_equal(left, 1, axis=())
    made, peak = status("VmRSS"), status("VmHWM")
    del constraints
    gc.collect()
    rows.append({"m": m, "before": before, "made": made, "peak": peak, "after": status("VmRSS")})
    del left, x
print(json.dumps(rows))
"""


# A sum of two arrays, each element a polynomial of two terms in a heap block of its own, dropped.
ARRAY_CHILD = PRELUDE + """
for m in sizes:
    n, u, v = edges(m)
    x = kestrum.VariableGenerator().array("Binary", n)
    xu, xv = x.take(u), x.take(v)
    gc.collect()
    before = status("VmRSS")
    left = xu + xv
    made = status("VmRSS")
    del left
    gc.collect()
    rows.append({"m": m, "before": before, "made": made, "after": status("VmRSS")})
print(json.dumps(rows))
"""


# The intermediate model alone, its input kept; with an Integer variable after the rows' variables, which
# the conversion encodes (renumbering every id after it) where the child's last argument says so.
INTERMEDIATE_CHILD = PRELUDE + """
degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
encoded = sizes.pop() == 1
for m in sizes:
    n, u, v = edges(m)
    generator = kestrum.VariableGenerator()
    x = generator.array("Binary", n)
    objective = x.sum() + (generator.array("Integer", 1, bounds=(0, 5)).sum() if encoded else 0)
    model = objective + kestrum.greater_equal(x.take(u) + x.take(v), 1, axis=())
    gc.collect()
    before = status("VmRSS")
    intermediate, mapping = model.to_intermediate_model(degrees)
    rows.append({"m": m, "before": before, "made": status("VmRSS")})
print(json.dumps(rows))
"""


# Integer equalities of 3 to 5 terms: the conversion encodes each row's penalty, about 58 QUBO terms.
EQUALITIES_CHILD = PRELUDE + """
degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
for m in sizes:
    rng = np.random.default_rng(m)
    n = m // 5
    index = rng.integers(0, n, (m, 5))
    a = rng.integers(1, 6, (m, 5)) * rng.choice([-1, 1], (m, 5))
    a[np.arange(5)[None, :] >= rng.integers(3, 6, m)[:, None]] = 0
    y = kestrum.VariableGenerator().array("Integer", n, bounds=(0, 7))
    left = (y.take(index.ravel().tolist()).reshape(m, 5) * a).sum(axis=1)
    model = (y * rng.integers(1, 10, n)).sum() + kestrum.equal_to(left, 0, axis=())
    del left
    gc.collect()
    reset_peak()
    before = status("VmRSS")
    intermediate, mapping = model.to_intermediate_model(degrees)
    qubo = intermediate.to_unconstrained_poly()
    rows.append({"m": m, "terms": len(qubo), "before": before, "peak": status("VmHWM")})
print(json.dumps(rows))
"""


# One-hot rows of four colours under a conflict for each edge and colour: a QUBO of about 18 terms a row,
# its sum made in rounds of penalties added on to the objective's terms.
ONE_HOT_CHILD = PRELUDE + """
degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
for m in sizes:
    rng = np.random.default_rng(m)
    x = kestrum.VariableGenerator().array("Binary", m, 4)
    u = rng.integers(0, m, 2 * m)
    v = (u + rng.integers(1, m, 2 * m)) % m
    objective = kestrum.einsum("ec,ec->", x.take(u.tolist(), axis=0), x.take(v.tolist(), axis=0))
    intermediate, mapping = (objective + kestrum.one_hot(x, axis=1)).to_intermediate_model(degrees)
    gc.collect()
    reset_peak()
    before = status("VmRSS")
    qubo = intermediate.to_unconstrained_poly()
    rows.append({"m": m, "terms": len(qubo), "before": before, "peak": status("VmHWM")})
print(json.dumps(rows))
"""


def road(threads, *sizes, child=CHILD):
    done = subprocess.run([sys.executable, "-c", child, str(threads), *map(str, sizes)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("threads", [1, 8])
def test_memory_goes_back_once_everything_is_deleted(threads):
    # The allocator keeps the small blocks of a deleted model for reuse unless they are handed back.
    (row,) = road(threads, 300_000)
    assert row["converted"] - row["start"] > 60 * MIB, row  # the model and its conversion held much
    assert row["after"] - row["start"] < 50 * MIB, row


def test_conversion_peak_per_constraint_stays_bounded():
    # A row of two Binary terms costs its container, not its size in the whole model: the same bytes
    # at every size.
    small, large = ((row["peak"] - row["before"]) / row["m"] for row in road(1, 10_000, 300_000))
    assert small < 1100 and large < 1100, (small, large)
    assert large < 1.25 * small, (small, large)
    # The rows the conversion leaves as they are carry no copy of their terms: 280 bytes a row at 300k,
    # where the copies took 360.
    assert large < 330, (small, large)
    # Its peak is about 70 bytes a row over the model at 300k: the sum's room fits the keys the rows can
    # make (one product each, their variables shared), where it fitted every term of every penalty, and
    # what planning scanned goes before the rows are made (120 bytes).
    assert large < 95, (small, large)


@pytest.mark.parametrize("threads", [1, 8])
def test_rows_cost_their_few_terms_and_go_back(threads):
    # A list's row of two Binary terms: the same bytes at every size, handed back when the list goes, all
    # of it, also where the pool's threads made the rows (the allocator keeps what they freed in their
    # own heaps). Its terms lie in the list's blocks beside it, read from the caller's array where they
    # lie: 370 bytes a row where a copy of the array gave each row's terms a heap block.
    small, large = road(threads, 60_000, 300_000, child=LIST_CHILD)
    per_row = [(r["peak"] - r["before"]) / r["m"] for r in (small, large)]
    assert max(per_row) < 340, per_row
    assert large["after"] - large["before"] < 0.03 * (large["made"] - large["before"]), large


def test_a_dropped_array_hands_its_terms_back():
    # A million elements' term blocks (80 MB) stayed with the allocator once the array went: the next
    # work of the process, a conversion of the rows made from it, then grew beside them.
    (row,) = road(1, 1_000_000, child=ARRAY_CHILD)
    assert row["made"] - row["before"] > 100 * MIB, row
    assert row["after"] - row["before"] < 0.1 * (row["made"] - row["before"]), row


@pytest.mark.parametrize("encoded", [0, 1], ids=["ids stay", "a later variable encoded"])
def test_rows_left_as_they_are_are_carried_without_their_terms(encoded):
    # A row the conversion leaves as it is, its ids keeping their numbers, is kept by what it is made from
    # (the input row, its plan, weight and label: 56 bytes) until it is read: the intermediate model costs
    # that and its mapping, where a constraint of its own over the input's terms took 270 bytes, and copies
    # of the two terms 80 more. (The conversion's own work leaves freed room in the heap that they fill.)
    (row,) = road(1, 300_000, encoded, child=INTERMEDIATE_CHILD)
    assert (row["made"] - row["before"]) / row["m"] < 100, row


def test_encoded_penalties_are_never_all_held_at_once():
    # The QUBO's 24 bytes a term, the sum's packed term and index, and the penalties in flight: the
    # encoded penalties of every row, held at once, cost twice that again.
    rows = road(1, 20_000, 100_000, child=EQUALITIES_CHILD)
    per_term = [(row["peak"] - row["before"]) / row["terms"] for row in rows]
    assert max(per_term) < 64, per_term
    small, large = ((row["peak"] - row["before"]) / row["m"] for row in rows)
    assert large < 1.25 * small, (small, large)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_sum_made_in_rounds_holds_itself_once(threads):
    # The QUBO's 24 bytes a term and a round of penalties: a running sum written anew each round, beside
    # the one before, held both (53 bytes a term at the peak; 34 where each round is added where it lies).
    (row,) = road(threads, 100_000, child=ONE_HOT_CHILD)
    assert (row["peak"] - row["before"]) / row["terms"] < 40, row


# What each of millions of objects holds, resident (the allocator's free blocks handed back on both
# sides, so that only what they hold counts): `make` builds them, `count` gives their number.
HELD_CHILD = """
import ctypes, gc, json
import kestrum

def resident():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))

kestrum.set_num_threads(1)
generator = kestrum.VariableGenerator()
s = generator.array("Binary", 2000).sum()
before = resident()
made = {make}
print(json.dumps({{"count": {count}, "held": resident() - before}}))
"""


@pytest.mark.parametrize("make, count, expected, bound", [
    # A key holds up to four ids in place in 16 bytes; with its coefficient, a term is 24 bytes.
    ("s * s", "len(made)", 2001000, 26),
    # A variable's record is 56 bytes (a bound or none in 8 each); with the array's element and the
    # table's share, about 121 bytes.
    ('generator.array("Integer", 1 << 20, bounds=(0, 5))', "made.size", 1 << 20, 130),
    # A conversion's mapping entry of a variable carried over as itself: its new id beside its own, where a
    # polynomial each in a hash map took another 100 bytes. Both variable tables stay (the mapping's keys
    # and values are their variables): 56 bytes a record each.
    ("kestrum.Model(generator.array('Binary', 1 << 20).sum()).to_intermediate_model("
     "kestrum.AcceptableDegrees(objective={'Binary': 'Quadratic'}))[1]", "len(made)", 1 << 20, 135),
    # The same where the model keeps every variable of its table, each under its own id: the converted
    # model's table shares the input's records, where a copy took another 56 bytes a variable.
    ("kestrum.Model(kestrum.VariableGenerator().array('Binary', 1 << 20).sum()).to_intermediate_model("
     "kestrum.AcceptableDegrees(objective={'Binary': 'Quadratic'}))[1]", "len(made)", 1 << 20, 75),
], ids=["a term of a quadratic polynomial", "a variable of an array", "a carried variable's mapping entry",
        "a mapping entry of a table kept whole"])
def test_what_each_of_millions_holds(make, count, expected, bound):
    child = HELD_CHILD.format(make=make, count=count)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    row = json.loads(done.stdout.splitlines()[-1])
    assert row["count"] == expected and row["held"] / row["count"] < bound, row
