"""A package that only some work needs, missing: the error names the package, what needs
it and how to install it, and is still a ModuleNotFoundError. Each case runs in a child
process whose imports of the package fail as they fail where it is not installed."""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import json, sys

    HIDDEN = sys.argv[1]

    class NotInstalled:
        def find_spec(self, name, path=None, target=None):
            if name == HIDDEN or name.startswith(HIDDEN + "."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    sys.meta_path.insert(0, NotInstalled())
    import kestrum

    gen = kestrum.VariableGenerator()
    q = gen.array("Binary", 3)
    model = q[0] * q[1] + q[1] * q[2] - q.sum()
    work = {
        "embedding": lambda: kestrum.solve(
            model, kestrum.DWaveSamplerClient(token="t", solver="Advantage_system4.1"), dry_run=True),
        "sampler": lambda: kestrum.solve(model, kestrum.DWaveSamplerClient(token="t", solver="Advantage_system4.1")),
        "cqm": lambda: kestrum.solve(model + kestrum.one_hot(q), kestrum.LeapHybridCQMSamplerClient(token="t"),
                                     dry_run=True),
        "solver_names": lambda: kestrum.LeapHybridSamplerClient(token="t").solver_names,
        "das": lambda: kestrum.DASClient().version,
    }
    try:
        work[sys.argv[2]]()
    except ModuleNotFoundError as error:
        print(json.dumps({"message": str(error), "name": error.name, "cause": str(error.__cause__)}))
""")


@pytest.mark.parametrize("hidden, work, message", [
    ("minorminer", "embedding",
     "DWaveSamplerClient's embedding (the clique embedding into Chimera, Pegasus and Zephyr graphs) needs the "
     "package minorminer (No module named 'minorminer'); install it with: pip install minorminer dwave-networkx"),
    ("dwave_networkx", "embedding",
     "DWaveSamplerClient's embedding (the clique embedding into Chimera, Pegasus and Zephyr graphs) needs the "
     "package dwave-networkx (No module named 'dwave_networkx'); install it with: pip install minorminer "
     "dwave-networkx"),
    ("dwave.system", "sampler",
     "DWaveSamplerClient needs the package dwave-system (No module named 'dwave.system'); install it with: "
     "pip install dwave-system dwave-networkx"),
    ("dimod", "cqm",
     "LeapHybridCQMSamplerClient needs the package dimod (No module named 'dimod'); install it with: "
     "pip install dimod"),
    ("dwave.cloud", "solver_names",
     "LeapHybridSamplerClient needs the package dwave-cloud-client (No module named 'dwave.cloud'); install it "
     "with: pip install dwave-cloud-client"),
    ("pysoan", "das",
     "DASClient needs the package pysoan (No module named 'pysoan'); it comes from the solver's vendor, not "
     "from pip"),
])
def test_a_missing_package_is_named_with_what_needs_it_and_how_to_install_it(hidden, work, message):
    done = subprocess.run([sys.executable, "-c", CHILD, hidden, work], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    error = json.loads(done.stdout)
    assert error == {"message": message, "name": hidden, "cause": f"No module named {hidden!r}"}
