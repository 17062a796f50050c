"""LP read and write of a quadratic model (~1,000,000 terms over 2,000 variables):
kestrum against gurobipy (read/write) and HiGHS (readModel/writeModel) on the same file."""
import os
import random
import tempfile
import time

import kestrum as k


def best(f, repeat=2):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    rng = random.Random(1)
    n, pairs = 2000, 1_000_000
    g = k.VariableGenerator()
    xs = [g.scalar("Real", bounds=(-1, 1), name=f"x{i}") for i in range(n)]
    # Objective text written directly, then loaded: the model under test is what load_lp makes.
    d = tempfile.mkdtemp()
    src = os.path.join(d, "src.lp")
    with open(src, "w") as f:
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
    path = os.path.join(d, "m.lp")
    model, _ = k.load_lp(src)
    k.save_lp(model, path)

    out = os.path.join(d, "out.lp")
    ours_read = best(lambda: k.load_lp(path))
    ours_write = best(lambda: k.save_lp(model, out))
    print(f"kestrum: read {ours_read:.2f}s write {ours_write:.2f}s")

    try:
        import gurobipy as gp

        env = gp.Env(params={"OutputFlag": 0})
        holder = {}
        try:
            r = best(lambda: holder.setdefault("m", gp.read(path, env=env)))
            w = best(lambda: holder["m"].write(os.path.join(d, "g.lp")))
            print(f"gurobipy/kestrum: read {r / ours_read:.2f}x write {w / ours_write:.2f}x")
        except gp.GurobiError as e:  # the size-limited licence
            print(f"gurobipy: {e}")
    except ImportError:
        print("gurobipy missing")
    try:
        import highspy

        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        r = best(lambda: h.readModel(path))
        w = best(lambda: h.writeModel(os.path.join(d, "h.lp")))
        print(f"HiGHS/kestrum: read {r / ours_read:.2f}x write {w / ours_write:.2f}x")
    except ImportError:
        print("highspy missing")


if __name__ == "__main__":
    main()
