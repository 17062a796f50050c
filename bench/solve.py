"""Decoding the answers of a solve: 1,000 solutions of a 10,000-variable Binary
model with a sparse quadratic objective and 200 linear inequalities of 50
variables each, loose enough that most random solutions are feasible (so
every constraint is evaluated, not only up to the first violated one).

kestrum decodes as its solve driver does after an exchange (values of the
user's variables through the conversion's mapping, the objective, the
feasibility of every constraint; in parallel on the pool), driven through the
test module with the value lists already built. dimod does the same work on
the same samples: a SampleSet from the samples with the CQM objective's
energies, and cqm.check_feasible per sample; SampleSet.from_samples_cqm, which
does both at once, is timed too. The request build of the same model (a dry
run, conversion included, and the conversion alone) shows what decoding costs
next to it. Prints solutions per second and peer time / kestrum time: above 1
means kestrum is faster.
"""

import os
import sys
import tempfile

import dimod
import numpy as np

import kestrum
import kestrum_testing
from timing import best_of

REPEATS = 5
SENSES = [(kestrum.less_equal, "<=", 0.75), (kestrum.greater_equal, ">=", 0.25)]


def build(n, pairs, rows, width, seed=0, unused=0):
    """The same model in kestrum and in dimod; `unused` other variables come first in kestrum's generator."""
    rng = np.random.default_rng(seed)
    gen = kestrum.VariableGenerator()
    if unused:
        gen.array("Binary", unused)
    x = list(gen.array("Binary", n))
    linear = rng.uniform(-1, 1, n)
    i, j = rng.integers(0, n, pairs), rng.integers(0, n, pairs)
    keep = i < j
    i, j = i[keep], j[keep]
    quadratic = rng.uniform(-1, 1, len(i))

    objective = 0.5 * x[0]
    objective -= 0.5 * x[0]
    for k in range(n):
        objective += linear[k] * x[k]
    for a, b, c in zip(i, j, quadratic):
        objective += c * x[a] * x[b]
    bqm = dimod.BinaryQuadraticModel(dict(enumerate(linear)), {}, 0.0, "BINARY")
    for a, b, c in zip(i, j, quadratic):
        bqm.add_quadratic(int(a), int(b), c)
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(bqm)

    constraints = []
    for r in range(rows):
        index = rng.choice(n, width, replace=False)
        weights = rng.integers(1, 5, width)
        factory, sense, share = SENSES[r % 2]
        right = int(weights.sum() * share)
        left = 0 * x[0]
        for k, w in zip(index, weights):
            left += int(w) * x[k]
        constraints.append(factory(left, right))
        cqm.add_constraint_from_iterable([(int(k), int(w)) for k, w in zip(index, weights)], sense, rhs=right,
                                         label=f"c{r}")
    return kestrum.Model(objective, kestrum.ConstraintList(constraints)), cqm


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    solutions = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000
    model, cqm = build(n, 3 * n, 200, 50)
    client = kestrum.TarnwellClient()
    intermediate, mapping = model.to_intermediate_model(client.acceptable_degrees)
    width = len(intermediate.get_variables(True))
    rng = np.random.default_rng(1)
    rows = rng.integers(0, 2, size=(solutions, width)).astype(np.float64)
    # Every input variable is used, so the conversion keeps their ids: column k is variable k.
    samples = rows[:, :n].astype(np.int8)
    labels = list(range(n))
    threads = kestrum_testing.thread_count()
    print(f"model: {n} Binary variables, {len(model.objective)} objective terms, {len(model.constraints)} constraints; "
          f"{solutions} solutions over {width} intermediate variables; {threads} pool threads")

    # kestrum: the driver's decoding, timed inside (the value lists are built beforehand).
    decoded = kestrum_testing.decode_rows(model, mapping, rows, n)
    ours = min(kestrum_testing.decode_rows(model, mapping, rows, n)[0] for _ in range(REPEATS))
    # The same call timed from here: the value lists built from the array count too.
    whole, _ = best_of(lambda: kestrum_testing.decode_rows(model, mapping, rows, n))
    kestrum_testing.set_num_threads(1)
    ours_serial = min(kestrum_testing.decode_rows(model, mapping, rows, n)[0] for _ in range(3))
    kestrum_testing.set_num_threads(0)
    _, objectives, feasible = decoded

    # dimod: the same work on the same samples.
    checked = {}

    def dimod_run():
        energies = cqm.objective.energies((samples, labels))
        sampleset = dimod.SampleSet.from_samples((samples, labels), "BINARY", energy=energies)
        checked["feasible"] = [cqm.check_feasible(sample) for sample in sampleset.samples(sorted_by=None)]
        checked["energies"] = sampleset.record.energy

    peer, _ = best_of(dimod_run, repeats=2)
    peer_cqm, _ = best_of(lambda: dimod.SampleSet.from_samples_cqm((samples, labels), cqm), repeats=3)
    together = dimod.SampleSet.from_samples_cqm((samples, labels), cqm)

    assert np.allclose(objectives, checked["energies"], atol=1e-6)
    assert list(feasible) == checked["feasible"] == list(together.record.is_feasible)

    # The request of the same model: a dry run writing its request (conversion, request
    # document, serialisation), and the conversion alone.
    with tempfile.TemporaryDirectory() as folder:
        client.write_request_data = os.path.join(folder, "request.json")
        build_request, _ = best_of(lambda: kestrum.solve(model, client, dry_run=True), repeats=3)
        size = os.path.getsize(client.write_request_data)
        client.write_request_data = None
    convert, _ = best_of(lambda: model.to_intermediate_model(client.acceptable_degrees), repeats=3)

    print(f"kestrum decode: {ours * 1e3:.1f} ms, {solutions / ours:,.0f} solutions/s "
          f"(one thread: {ours_serial * 1e3:.1f} ms, {solutions / ours_serial:,.0f} solutions/s); "
          f"{sum(feasible)} feasible; with the value lists built from the array {whole * 1e3:.1f} ms")
    print(f"  dimod SampleSet + energies + check_feasible / kestrum: {peer / ours:.1f} "
          f"({solutions / peer:,.0f} solutions/s)")
    print(f"  dimod SampleSet.from_samples_cqm / kestrum:            {peer_cqm / ours:.1f} "
          f"({solutions / peer_cqm:,.0f} solutions/s)")
    print(f"  dry run with its request written ({size / 1e6:.1f} MB) / kestrum decode: {build_request / ours:.2f} "
          f"({build_request * 1e3:.1f} ms, of which conversion {convert * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
