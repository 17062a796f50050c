"""LP read and write, kestrum against gurobipy (read/write) and HiGHS (readModel/writeModel) on the
same file, in two shapes:

- objective: one quadratic objective of ~1,000,000 terms over 2,000 variables (the file save_lp
  writes of it);
- rows: 200,000 rows of 5 terms over 2,000 Binary, Integer and Real columns, with Bounds, Binaries
  and Generals sections, as a modeller writes it.

Each round times every reader and writer once, in turns, so that load from other processes falls
on all of them alike; each time is the best of the rounds. Prints, per shape, kestrum's seconds and
the four ratios peer/kestrum (above 1: kestrum is faster) on one line.

    python3 bench/files.py [rounds]
"""
import argparse
import contextlib
import os
import random
import sys
import tempfile
import time

import kestrum as k


def seconds(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


@contextlib.contextmanager
def quiet_stdout():
    """The C library's output (HiGHS prints its banner when made) goes nowhere meanwhile."""
    sys.stdout.flush()
    saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)


def write_source(path, rng, n=2000, pairs=1_000_000):
    # The objective text written directly, then loaded: the model under test is what load_lp makes.
    with open(path, "w") as f:
        f.write("Minimize\n obj: ")
        f.write(" + ".join(f"{rng.randint(1, 9)} x{i}" for i in range(n)))
        seen = set()
        f.write(" + [ ")
        terms = []
        while len(terms) < pairs:
            a, b = rng.randrange(n), rng.randrange(n)
            a, b = min(a, b), max(a, b)
            if (a, b) in seen:
                continue
            seen.add((a, b))
            terms.append(f"{rng.randint(1, 9)} x{a} * x{b}")
        f.write("\n + ".join(terms))
        f.write(" ] / 2\nSubject To\n c: " + " + ".join(f"x{i}" for i in range(n)) + " <= 5\nBounds\n")
        f.write("".join(f" -1 <= x{i} <= 1\n" for i in range(n)))
        f.write("End\n")


def write_rows(path, rng, n=2000, rows=200_000, per_row=5):
    """Rows as a modeller writes them: " c7: 3 x17 + 2.5 y5 - z9 + 4 x100 - w3 >= 2". Each row is
    feasible, its right-hand side strictly inside the row's range (sums kept in exact tenths)."""
    nb, ni, nz = n // 2, n // 4, n // 8
    names = ([f"x{i}" for i in range(nb)] + [f"y{i}" for i in range(ni)] + [f"z{i}" for i in range(nz)]
             + [f"w{i}" for i in range(n - nb - ni - nz)])
    lower = [0] * (nb + ni) + [-rng.randint(1, 50) for _ in range(nz)] + [0] * (n - nb - ni - nz)
    upper = ([1] * nb + [rng.randint(1, 20) for _ in range(ni)] + [rng.randint(1, 50) for _ in range(nz)]
             + [None] * (n - nb - ni - nz))
    relations = ["<=", ">=", "="]
    with open(path, "w") as f:
        f.write("Minimize\n obj: " + " + ".join(f"{rng.randint(1, 9)} {names[i]}" for i in range(0, n, 3)))
        f.write("\nSubject To\n")
        lines = []
        for r in range(rows):
            columns = rng.sample(range(n), per_row)
            # Coefficients in tenths: 1 to 9, or 1.1 to 9.9, 40% of them negative.
            tenths = [(10 * rng.randint(1, 9) if rng.random() < 0.5 else rng.randint(11, 99))
                      * (-1 if rng.random() < 0.4 else 1) for _ in columns]
            ends = [sorted((a * lower[c], a * upper[c] if upper[c] is not None else a * 10**9))
                    for a, c in zip(tenths, columns)]
            low, high = sum(e[0] for e in ends), sum(e[1] for e in ends)
            relation = relations[r % 3]
            while True:
                value = sum(a * rng.randint(lower[c], 10 if upper[c] is None else upper[c])
                            for a, c in zip(tenths, columns))
                value += {"<=": 10 * rng.randint(0, 5), ">=": -10 * rng.randint(0, 5), "=": 0}[relation]
                if low < value < high:
                    break
            parts = []
            for position, (a, c) in enumerate(zip(tenths, columns)):
                word = names[c] if abs(a) == 10 else f"{abs(a) / 10:g} {names[c]}"
                parts.append(("- " if a < 0 else "+ " if position else "") + word)
            lines.append(f" c{r}: {' '.join(parts)} {relation} {value / 10:g}\n")
        f.write("".join(lines))
        f.write("Bounds\n")
        f.write("".join(f" {names[c]} <= {upper[c]}\n" for c in range(nb, nb + ni)))
        f.write("".join(f" {lower[c]} <= {names[c]} <= {upper[c]}\n" for c in range(nb + ni, nb + ni + nz)))
        f.write("Binaries\n " + " ".join(names[:nb]) + "\nGenerals\n " + " ".join(names[nb:nb + ni]) + "\nEnd\n")


def measure(path, d, rounds):
    """Best seconds of every reader and writer of the file at `path`, timed in turns."""
    model, _ = k.load_lp(path)
    timed = {
        ("kestrum", "read"): lambda: k.load_lp(path),
        ("kestrum", "write"): lambda: k.save_lp(model, os.path.join(d, "k.lp")),
    }
    try:
        import gurobipy as gp

        env = gp.Env(params={"OutputFlag": 0})
        held = {"m": gp.read(path, env=env)}
        timed[("gurobipy", "read")] = lambda: held.__setitem__("m", gp.read(path, env=env))
        timed[("gurobipy", "write")] = lambda: held["m"].write(os.path.join(d, "g.lp"))
    except ImportError:
        print("gurobipy missing")
    try:
        import highspy

        with quiet_stdout():
            h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        h.readModel(path)
        timed[("HiGHS", "read")] = lambda: h.readModel(path)
        timed[("HiGHS", "write")] = lambda: h.writeModel(os.path.join(d, "h.lp"))
    except ImportError:
        print("highspy missing")

    best = {key: float("inf") for key in timed}
    for _ in range(rounds):
        for key, f in timed.items():
            best[key] = min(best[key], seconds(f))
    return best


def report(shape, best):
    ours = {op: best[("kestrum", op)] for op in ("read", "write")}
    line = [f"{shape}: kestrum read {ours['read']:.3f}s write {ours['write']:.3f}s"]
    for op in ("read", "write"):
        for peer in ("gurobipy", "HiGHS"):
            if (peer, op) in best:
                line.append(f"{op} {peer}/kestrum {best[(peer, op)] / ours[op]:.2f}x")
    print(" | ".join(line))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rounds", nargs="?", type=int, default=5, help="rounds of timings (default 5)")
    rounds = parser.parse_args().rounds
    if rounds < 1:
        parser.error("rounds must be positive")
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src.lp")
        write_source(src, random.Random(1))
        objective = os.path.join(d, "objective.lp")
        k.save_lp(k.load_lp(src)[0], objective)
        rows = os.path.join(d, "rows.lp")
        write_rows(rows, random.Random(2))
        results = [("objective", measure(objective, d, rounds)), ("rows", measure(rows, d, rounds))]
    for shape, best in results:
        report(shape, best)


if __name__ == "__main__":
    main()
