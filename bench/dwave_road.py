"""The QPU client's own road against dimod's, for a 200-variable QUBO embedded into
Pegasus P16 and 1,000 samples.

The road without the embedding search: convert the user's model, build the
physical problem with chain couplings from given chains, unembed every sample by
chain votes with chain-break fractions, and decode into the user's variables
(objective and feasibility of every solution). kestrum runs these steps of its
solve in the test-only library (`dwave.qpu_road`) on the physical samples as a
numpy array. The whole solve call is timed too, as the solve driver with DWaveSamplerClient on the built-in
"Advantage_system4.1" graph (Pegasus P16), through the test-only library's copy of
the driver, whose embedding step is handed the chains, and a stand-in sampler that returns a prepared
SampleSet at once; the Python dictionaries of the sampling call are part of
kestrum's time. dimod runs the same road with the same chains:
`dwave.embedding.embed_bqm` (chain strength as kestrum's), then
`unembed_sampleset` (majority vote, chain-break fractions, energies of the
source BQM) on the same physical samples.

The embedding search itself: `kestrum.embed` (method Minor) against
`minorminer.find_embedding` on the same problem graph and target, same threads.

The test-only library runs on a thread pool of its own, set to the same thread count.
Each road's time is its best over REPEATS interleaved rounds, which a shared, loaded
machine distorts less than a single run.

Prints dimod time / kestrum time (target: at least 10) and minorminer's time /
kestrum's time with the ratio of mean chain lengths (target: at least 2 at a
chain-length ratio near 1).

    PYTHONPATH=build/dev python3 bench/dwave_road.py   (build/dev: KESTRUM_TEST_MODULES=ON)
"""

import os
import sys
import tempfile
import time
import types
import warnings

_HERE = os.path.dirname(os.path.abspath(__file__))

_CACHE = tempfile.TemporaryDirectory(prefix="dwave-bench-")
os.environ["XDG_CACHE_HOME"] = _CACHE.name  # minorminer's disk cache stays out of the user's folders
warnings.filterwarnings("ignore", category=DeprecationWarning)

import dimod  # noqa: E402
import dwave.system.samplers  # noqa: E402
import dwave_networkx as dnx  # noqa: E402
import minorminer  # noqa: E402
import networkx as nx  # noqa: E402
import numpy as np  # noqa: E402
from dwave.embedding import embed_bqm, unembed_sampleset  # noqa: E402
from dwave.embedding.chain_breaks import majority_vote  # noqa: E402

import kestrum  # noqa: E402
import kestrum_testing  # noqa: E402

sys.path.append(_HERE)
from timing import best_of  # noqa: E402

N, DEGREE, SAMPLES, THREADS, SEED = 200, 6, 1000, 4, 1
REPEATS = 5  # rounds of the timed roads; the best time of each road is reported
SOLVER = "Advantage_system4.1"


def problem(rng):
    """A sparse random QUBO over N variables: (kestrum model, its variables, dimod BQM, edges)."""
    graph = nx.random_regular_graph(DEGREE, N, seed=SEED)
    edges = sorted((min(u, v), max(u, v)) for u, v in graph.edges)
    linear = rng.uniform(-1, 1, N)
    quadratic = rng.uniform(-1, 1, len(edges))
    x = kestrum.VariableGenerator().array("Binary", N)
    objective = kestrum.sum(x * linear.tolist())
    for (u, v), c in zip(edges, quadratic):
        objective += c * x[u] * x[v]
    bqm = dimod.BinaryQuadraticModel(dict(enumerate(linear)), {e: c for e, c in zip(edges, quadratic)}, 0.0,
                                     "BINARY")
    return kestrum.Model(objective), x, bqm, edges


def physical_samples(chains, rng):
    """SAMPLES rows over the chains' qubits: a random value per chain, 2% of qubits flipped."""
    qubits = sorted(q for chain in chains for q in chain)
    position = {q: k for k, q in enumerate(qubits)}
    logical = rng.integers(0, 2, (SAMPLES, len(chains)), dtype=np.int8)
    rows = np.empty((SAMPLES, len(qubits)), dtype=np.int8)
    for v, chain in enumerate(chains):
        for q in chain:
            rows[:, position[q]] = logical[:, v]
    flips = rng.random(rows.shape) < 0.02
    rows[flips] = 1 - rows[flips]
    return qubits, rows


def main():
    rng = np.random.default_rng(SEED)
    kestrum.set_num_threads(THREADS)
    kestrum_testing.set_num_threads(THREADS)  # the test-only library runs the road on a pool of its own
    model, x, bqm, edges = problem(rng)
    target = dnx.pegasus_graph(16)

    # The embedding search, both tools.
    kestrum.set_seed(SEED)
    start = time.perf_counter()
    _, kestrum_chains, _ = kestrum.embed(model.objective, kestrum.DWaveSamplerClient(solver=SOLVER).graph, "Minor",
                                         60.0)
    kestrum_search = time.perf_counter() - start
    start = time.perf_counter()
    found = minorminer.find_embedding(edges, target.edges, threads=THREADS, random_seed=SEED, timeout=60)
    minor_search = time.perf_counter() - start
    kestrum_mean = np.mean([len(c) for c in kestrum_chains])
    minor_mean = np.mean([len(c) for c in found.values()])

    # The same chains for both roads.
    chains = [sorted(int(q) for q in found[v]) for v in range(N)]
    qubits, rows = physical_samples(chains, rng)
    answer = dimod.SampleSet.from_samples((rows, qubits), "BINARY", np.zeros(SAMPLES))
    answer.info["timing"] = {"qpu_access_time": 100000.0}

    class Answering:
        # A real solve embeds into the lists the sampler gives at that solve: here the ideal P16.
        properties = {"num_qubits": 5760, "topology": {"type": "pegasus", "shape": [16]}}
        nodelist = sorted(target.nodes)
        edgelist = sorted(tuple(sorted(e)) for e in target.edges)
        adjacency = {q: set(target.adj[q]) for q in target.nodes}

        def __init__(self, **kwargs):
            self.solver = types.SimpleNamespace(id=SOLVER)

        def sample_qubo(self, Q, **kwargs):
            return answer

    dwave.system.samplers.DWaveSampler = Answering
    kestrum_testing.embedding.use_fake_minor(chains, None, 0.0)
    client = kestrum.DWaveSamplerClient(solver=SOLVER)

    def kestrum_road():
        feasible = kestrum_testing.dwave.qpu_road(model, client, chains, rows, qubits)
        assert feasible == SAMPLES

    def kestrum_solve():
        # kestrum.solve's own driver, in the test-only library whose embedding step takes the chains.
        result = kestrum_testing.dwave.solve_qpu(model, client, 1.0, False)
        assert len(result.embedding.chain_break_fractions) == SAMPLES

    # kestrum's chain strength: sqrt(sum of squared quadratic biases / number of chains), at least 1.
    strength = max(1.0, float(np.sqrt(sum(c * c for c in bqm.quadratic.values()) / N)))
    embedding = {v: tuple(chain) for v, chain in enumerate(chains)}
    adjacency = {u: set(target.adj[u]) for u in target.nodes}

    def dimod_road():
        physical = embed_bqm(bqm, embedding, adjacency, chain_strength=strength)
        assert set(physical.variables) <= set(qubits)
        result = unembed_sampleset(answer, embedding, bqm, chain_break_method=majority_vote,
                                   chain_break_fraction=True)
        assert len(result) == SAMPLES

    # Best of several runs, kestrum's and dimod's interleaved, so that a burst of load on a
    # shared machine does not fall on one side only.
    kestrum_time = solve_time = dimod_time = float("inf")
    for _ in range(REPEATS):
        kestrum_time = min(kestrum_time, best_of(kestrum_road, 5)[0])
        solve_time = min(solve_time, best_of(kestrum_solve, 3)[0])
        dimod_time = min(dimod_time, best_of(dimod_road, 1)[0])
    kestrum_testing.embedding.use_real_minor()

    print(f"road without the search, {N} variables, {SAMPLES} samples, Pegasus P16 (best of {REPEATS} rounds):")
    print(f"  kestrum {kestrum_time * 1e3:.1f} ms, dimod {dimod_time * 1e3:.1f} ms: "
          f"dimod / kestrum = {dimod_time / kestrum_time:.1f} (target >= 10: "
          f"{'met' if dimod_time / kestrum_time >= 10 else 'NOT met'})")
    print(f"  the whole solve call (sampling call through Python, reading the sample set, physical values of every "
          f"sample kept in result.embedding): {solve_time * 1e3:.1f} ms, dimod / kestrum = {dimod_time / solve_time:.1f}")
    print(f"embedding search ({THREADS} threads): minorminer / kestrum time = {minor_search / kestrum_search:.2f}, "
          f"kestrum / minorminer mean chain length = {kestrum_mean / minor_mean:.2f} "
          f"(target time ratio >= 2: {'met' if minor_search / kestrum_search >= 2 else 'NOT met'})")


if __name__ == "__main__":
    main()
