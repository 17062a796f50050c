"""Minor embedding of random problem graphs into hardware graphs, against minorminer.

Problem graphs: complete graphs K8 .. K40, random 3-regular graphs and Erdős–Rényi graphs
(average degree 4, isolated nodes dropped) of 50, 100 and 200 nodes, all seeded, so that every
run sees the same graphs. Targets: Pegasus P16, Zephyr Z6 (t=4) and Chimera C16 from
dwave_networkx. Each case runs once per seed with each tool, in this process, with the same
time-out and thread count and otherwise default settings:

- kestrum: `embed` of the sum of x_i x_j over the graph's edges (Binary variables), method Minor,
  the target as a `Graph` made by the test-only library, the pool sized by `set_num_threads` and
  the seed by `set_seed` (the heuristic takes at most 8 threads); while `embed` cannot run the
  heuristic, the test-only library's direct entry to it (kestrum_testing.minor.embed, same
  threads); with neither, minorminer runs alone;
- minorminer: `find_embedding` with `threads` and `random_seed`.

Every embedding either tool returns is checked with dwave.embedding.verify_embedding; an invalid
one counts as a failure and is reported. Prints, per family x target, per family and overall,
kestrum's figure divided by minorminer's: success rate, then mean chain length, longest chain and
qubits used (averaged over the runs where both tools succeeded) and total time (all runs); then
minorminer's own figures for reference and whether the targets are met.

    PYTHONPATH=build/dev python3 bench/embedding.py [--quick] [--timeout S] [--threads N] [--seeds N]

(build/dev: a build with KESTRUM_TEST_MODULES=ON.)
"""

import argparse
import os
import sys
import tempfile
import time
import warnings

# minorminer keeps a disk cache under the user's cache folder: keep it out of there.
_CACHE = tempfile.TemporaryDirectory(prefix="embedding-bench-")
os.environ["XDG_CACHE_HOME"] = _CACHE.name

warnings.filterwarnings("ignore", category=DeprecationWarning)

import dwave_networkx as dnx  # noqa: E402
import minorminer  # noqa: E402
import networkx as nx  # noqa: E402
from dwave.embedding import verify_embedding  # noqa: E402

# The test-only library makes a Graph from plain lists: the module has no constructor for one.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))

FAMILIES = ("complete", "3-regular", "Erdős–Rényi")
SIZES = {"complete": (8, 12, 16, 20, 24, 30, 40), "3-regular": (50, 100, 200), "Erdős–Rényi": (50, 100, 200)}
QUICK_SIZES = {"complete": (8, 12), "3-regular": (50,), "Erdős–Rényi": (50,)}
# (name, networkx graph, kestrum graph type, shape): Chimera 2, Pegasus 3, Zephyr 4.
TARGETS = (
    ("P16", lambda: dnx.pegasus_graph(16), 3, [16]),
    ("Z6", lambda: dnx.zephyr_graph(6, 4), 4, [6, 4]),
    ("C16", lambda: dnx.chimera_graph(16), 2, [16, 16, 4]),
)
ER_DEGREE = 4
CHAIN_TOLERANCE = 1.05


def problem(family, n):
    """(label, graph over nodes 0 .. k-1) of one family and size, always the same graph."""
    if family == "complete":
        return f"K{n}", nx.complete_graph(n)
    if family == "3-regular":
        return f"R{n}", nx.random_regular_graph(3, n, seed=n)
    graph = nx.gnm_random_graph(n, n * ER_DEGREE // 2, seed=n)
    graph.remove_nodes_from([v for v in list(graph) if graph.degree(v) == 0])
    return f"ER{n}", nx.convert_node_labels_to_integers(graph)


# ---------------------------------------------------------------- the peers


class Kestrum:
    """kestrum's heuristic: through `embed` (method Minor), or, while that is not wired to the
    heuristic, through the test module's direct entry; `reason` says why neither runs, or is None."""

    def __init__(self, threads):
        self.threads = threads
        self.entry = self.reason = None
        try:
            import graph_module
            import kestrum

            self.kestrum, self.graph_module = kestrum, graph_module
            kestrum.set_num_threads(threads)
            x = kestrum.VariableGenerator().array("Binary", 3)
            probe = self.graph(dnx.chimera_graph(2), 2, [2, 2, 4])
            kestrum.embed(x[0] * x[1] + x[1] * x[2] + x[0] * x[2], probe, "Minor", 5.0)
            self.entry = "kestrum.embed"
            return
        except Exception as error:  # anything: the bench still runs minorminer alone
            self.reason = f"embed: {type(error).__name__}: {error}"
        try:
            import kestrum_testing

            self.direct = kestrum_testing.minor.embed
            self.direct([(0, 1), (1, 2), (0, 2)], 3, list(dnx.chimera_graph(2).edges), 5.0, threads, (1, 2))
            self.entry = "kestrum_testing.minor.embed"
        except Exception as error:
            self.reason += f"; test module: {type(error).__name__}: {error}"

    def graph(self, target, graph_type, shape):
        if self.entry == "kestrum_testing.minor.embed":
            return sorted((min(u, v), max(u, v)) for u, v in target.edges)
        return self.graph_module.from_networkx(target, graph_type, shape)

    def logical(self, source):
        """The problem as the entry takes it: the sum of x_i x_j over the edges, or the edges."""
        if self.entry == "kestrum_testing.minor.embed":
            return sorted((min(u, v), max(u, v)) for u, v in source.edges)
        x = self.kestrum.VariableGenerator().array("Binary", source.number_of_nodes())
        edges = iter(sorted(source.edges))
        u, v = next(edges)
        poly = x[u] * x[v]
        for u, v in edges:
            poly += x[u] * x[v]
        return poly

    def run(self, logical, graph, n, timeout, seed):
        """(chains by node or None, seconds, error text or None)."""
        start = time.perf_counter()
        try:
            if self.entry == "kestrum.embed":
                self.kestrum.set_seed(seed)
                start = time.perf_counter()
                _, chains, _ = self.kestrum.embed(logical, graph, "Minor", float(timeout))
            else:
                state = (seed, seed * 0x9E3779B97F4A7C15 % 2**64)  # a generator state that is never all zero
                chains = self.direct(logical, n, graph, float(timeout), self.threads, state)
                if not chains:
                    return None, time.perf_counter() - start, None
        except RuntimeError as error:
            elapsed = time.perf_counter() - start
            if str(error).startswith("minor embedding failed"):
                return None, elapsed, None
            return None, elapsed, f"{type(error).__name__}: {error}"
        elapsed = time.perf_counter() - start
        if len(chains) != n:
            return None, elapsed, f"{len(chains)} chains for {n} variables"
        return {i: [int(q) for q in chain] for i, chain in enumerate(chains)}, elapsed, None


def run_minorminer(source, target, timeout, threads, seed):
    start = time.perf_counter()
    found = minorminer.find_embedding(list(source.edges), list(target.edges), timeout=timeout, threads=threads,
                                      random_seed=seed)
    elapsed = time.perf_counter() - start
    return ({v: list(c) for v, c in found.items()} or None), elapsed, None


# ---------------------------------------------------------------- measurement


def check(chains, source, target):
    """None if `chains` is a valid embedding of `source` in `target`, else why not."""
    empty = [v for v in source if not chains.get(v)]
    if empty:
        return f"no chain for nodes {empty[:5]}"
    try:
        verify_embedding(chains, source, target)
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return None


class Outcome:
    def __init__(self, chains, seconds):
        self.ok = chains is not None
        self.seconds = seconds
        if self.ok:
            lengths = [len(c) for c in chains.values()]
            self.qubits = sum(lengths)
            self.mean_chain = self.qubits / len(lengths)
            self.max_chain = max(lengths)


def measure(tool, run, source, target, case, seed, invalid):
    chains, seconds, error = run()
    if error is None and chains is not None:
        error = check(chains, source, target)
    if error is not None:
        invalid.append(f"{tool} {case} seed {seed}: {error}")
        print(f"!!! INVALID {tool} {case} seed {seed}: {error}", file=sys.stderr, flush=True)
        chains = None
    return Outcome(chains, seconds)


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def ratio(a, b):
    if b == 0:
        return float("inf") if a > 0 else float("nan")
    return a / b


def summary(pairs, with_kestrum):
    """Figures of (kestrum, minorminer) outcome pairs: ratios, and minorminer's own figures."""
    runs = len(pairs)
    mm = [m for _, m in pairs]
    mm_ok = [m for m in mm if m.ok]
    row = {
        "runs": runs,
        "mm_success": len(mm_ok) / runs,
        "mm_mean_chain": mean([m.mean_chain for m in mm_ok]),
        "mm_max_chain": mean([m.max_chain for m in mm_ok]),
        "mm_qubits": mean([m.qubits for m in mm_ok]),
        "mm_seconds": mean([m.seconds for m in mm]),
    }
    if with_kestrum:
        ks_ok = [k for k, _ in pairs if k.ok]
        both = [(k, m) for k, m in pairs if k.ok and m.ok]
        row.update({
            "ks_success": len(ks_ok) / runs,
            "success": ratio(len(ks_ok), len(mm_ok)),
            "both": len(both),
            "mean_chain": ratio(mean([k.mean_chain for k, _ in both]), mean([m.mean_chain for _, m in both])),
            "max_chain": ratio(mean([k.max_chain for k, _ in both]), mean([m.max_chain for _, m in both])),
            "qubits": ratio(mean([k.qubits for k, _ in both]), mean([m.qubits for _, m in both])),
            "time": ratio(sum(k.seconds for k, _ in pairs), sum(m.seconds for _, m in pairs)),
        })
    return row


def show(label, target, row):
    runs = row["runs"]
    success = f"{row['success']:.2f} ({round(row['ks_success'] * runs)}/{round(row['mm_success'] * runs)})"
    print(f"{label:<12} {target:<6} {success:>16} {row['mean_chain']:>7.3f} {row['max_chain']:>7.3f} "
          f"{row['qubits']:>7.3f} {row['time']:>7.3f}")


def show_reference(label, target, row):
    print(f"{label:<12} {target:<6} {row['runs']:>5} {row['mm_success']:>8.2f} {row['mm_mean_chain']:>8.2f} "
          f"{row['mm_max_chain']:>8.2f} {row['mm_qubits']:>8.1f} {row['mm_seconds']:>8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a few small cases, for a smoke run")
    parser.add_argument("--timeout", type=float, help="seconds per embedding (default 60, quick 20)")
    parser.add_argument("--threads", type=int, default=4, help="threads of both tools (default 4)")
    parser.add_argument("--seeds", type=int, help="runs per case, seeds 1 .. N (default 3, quick 2)")
    args = parser.parse_args()
    timeout = args.timeout if args.timeout is not None else (20.0 if args.quick else 60.0)
    seeds = range(1, 1 + (args.seeds if args.seeds is not None else (2 if args.quick else 3)))
    sizes = QUICK_SIZES if args.quick else SIZES
    if timeout <= 0 or args.threads < 1 or len(seeds) < 1:
        parser.error("--timeout, --threads and --seeds must be positive")

    ks = Kestrum(args.threads)
    with_kestrum = ks.entry is not None
    print(f"time-out {timeout:g} s, {args.threads} threads (kestrum's heuristic takes at most 8), "
          f"seeds {seeds.start}..{seeds.stop - 1}", flush=True)
    if with_kestrum:
        print(f"kestrum through {ks.entry}", flush=True)
    else:
        print(f"kestrum: not available ({ks.reason}); minorminer alone", flush=True)

    cases = {family: [problem(family, n) for n in sizes[family]] for family in FAMILIES}
    results = {}  # (family, target) -> [(kestrum outcome or None, minorminer outcome)]
    invalid = []
    for name, make, graph_type, shape in TARGETS:
        target = make()
        graph = ks.graph(target, graph_type, shape) if with_kestrum else None
        for family in FAMILIES:
            pairs = results.setdefault((family, name), [])
            for label, source in cases[family]:
                logical = ks.logical(source) if with_kestrum else None
                n = source.number_of_nodes()
                for seed in seeds:
                    case = f"{label} -> {name}"
                    runs = [("minorminer", lambda: run_minorminer(source, target, timeout, args.threads, seed))]
                    if with_kestrum:
                        runs.append(("kestrum", lambda: ks.run(logical, graph, n, timeout, seed)))
                        if seed % 2:  # alternate who goes first
                            runs.reverse()
                    outcome = {tool: measure(tool, run, source, target, case, seed, invalid) for tool, run in runs}
                    pairs.append((outcome.get("kestrum"), outcome["minorminer"]))
                    print(f"  {case} seed {seed}: " + "; ".join(
                        f"{tool} {'ok' if o.ok else 'FAILED'}"
                        + (f" chains {o.mean_chain:.2f}/{o.max_chain}" if o.ok else "") + f" {o.seconds:.2f} s"
                        for tool, o in sorted(outcome.items())), file=sys.stderr, flush=True)

    rows = {(family, name): summary(results[(family, name)], with_kestrum)
            for family in FAMILIES for name, *_ in TARGETS}
    families = {family: summary([p for name, *_ in TARGETS for p in results[(family, name)]], with_kestrum)
                for family in FAMILIES}
    overall = summary([p for pairs in results.values() for p in pairs], with_kestrum)
    if with_kestrum:
        print()
        print("kestrum / minorminer (chains and qubits over runs where both succeeded; time over all runs)")
        print(f"{'family':<12} {'target':<6} {'success (k/m)':>16} {'chain':>7} {'longest':>7} {'qubits':>7} "
              f"{'time':>7}")
        for (family, name), row in rows.items():
            show(family, name, row)
        for family, row in families.items():
            show(family, "all", row)
        show("overall", "all", overall)

    print()
    print("minorminer alone (means; chains and qubits over its successes)")
    print(f"{'family':<12} {'target':<6} {'runs':>5} {'success':>8} {'chain':>8} {'longest':>8} {'qubits':>8} "
          f"{'seconds':>8}")
    for (family, name), row in rows.items():
        show_reference(family, name, row)
    show_reference("overall", "all", overall)

    if invalid:
        print()
        print(f"!!! {len(invalid)} INVALID EMBEDDINGS (counted as failures):")
        for line in invalid:
            print(f"!!!   {line}")

    print()
    if not with_kestrum:
        print("targets: not judged (kestrum not available)")
        return
    success = [f for f, row in families.items() if row["ks_success"] < row["mm_success"]]
    chains = [f for f, row in [*families.items(), ("overall", overall)] if not row["mean_chain"] <= CHAIN_TOLERANCE]
    verdicts = [
        ("success rate >= minorminer's on every family", not success, ", ".join(success)),
        (f"mean chain length within {CHAIN_TOLERANCE - 1:.0%} of minorminer's (every family and overall)",
         not chains, ", ".join(chains)),
        ("time no worse than minorminer's (overall)", overall["time"] <= 1.0, f"{overall['time']:.3f}"),
        ("no invalid embedding", not invalid, f"{len(invalid)} invalid"),
    ]
    for text, met, detail in verdicts:
        print(f"target {'met    ' if met else 'NOT MET'}: {text}" + ("" if met else f" ({detail})"))


if __name__ == "__main__":
    main()
