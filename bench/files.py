"""LP read and write of a quadratic model (~1,000,000 terms over 2,000 variables):
kestrum against gurobipy (read/write) and HiGHS (readModel/writeModel) on the same file.

Each round times every reader and writer once, in turns, so that load from other processes falls
on all of them alike; each time is the best of the rounds. Prints kestrum's seconds and the four
ratios peer/kestrum (above 1: kestrum is faster) on one line.

    python3 bench/files.py [rounds]
"""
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


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    d = tempfile.mkdtemp()
    src = os.path.join(d, "src.lp")
    write_source(src, random.Random(1))
    path = os.path.join(d, "m.lp")
    model, _ = k.load_lp(src)
    k.save_lp(model, path)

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
    ours = {op: best[("kestrum", op)] for op in ("read", "write")}
    line = [f"kestrum: read {ours['read']:.3f}s write {ours['write']:.3f}s"]
    for op in ("read", "write"):
        for peer in ("gurobipy", "HiGHS"):
            if (peer, op) in best:
                line.append(f"{op} {peer}/kestrum {best[(peer, op)] / ours[op]:.2f}x")
    print(" | ".join(line))


if __name__ == "__main__":
    main()
