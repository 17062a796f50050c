"""The benchmark's workload families (bench/workloads.py) at small sizes: every QUBO kestrum builds
equals dimod's at random assignments, and its terms do not depend on the thread count."""

import pathlib
import sys
import warnings

import pytest

import kestrum


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import workloads  # noqa: E402

# Sizes past the pool's thresholds that still build in a fraction of a second.
THREAD_SIZES = {"maxcut": 20_000, "colouring": 2_000, "qap": 12, "portfolio": 300, "knapsack": 6,
                "scheduling": 1_000, "dense": 300, "vertex-cover": 40_000, "packing": 20_000, "one-hot": 8_000,
                "equalities": 1_000, "mix": 8_000}
DATA = {"knapsack": workloads.knapsack_data(6, 0, items=300)}


@pytest.mark.parametrize("family", list(workloads.FAMILIES))
def test_each_family_gives_dimods_energies_on_any_thread_count(family, restore_threads):
    with warnings.catch_warnings():
        # dimod leaves out a row that every assignment meets, and says so.
        warnings.simplefilter("ignore", UserWarning)
        workloads.check_energies(family, seed=3)
    for row in workloads.FAMILIES[family].kestrum_rows:
        size, data = THREAD_SIZES[family], DATA.get(family)
        one = workloads.terms_on(family, row, size, 1, data)
        assert one == workloads.terms_on(family, row, size, 8, data), (family, row)


@pytest.mark.parametrize("family", [name for name, f in workloads.FAMILIES.items() if f.peers])
def test_each_peer_states_the_same_model_as_the_hand_written_penalty(family):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        workloads.check_peers(family, seed=3)
