import itertools
import sys
import time

from pysoan import control

# Enumeration beyond this many variables would take too long for a test.
MAX_VARIABLES = 16


class Answer:
    def __init__(self, qubits, energy):
        self.qubits = qubits
        self.energy = energy


def energy(model, values):
    e = model["const"]
    e += sum(c * values[i] for i, c in zip(model["term_1"], model["coef_1"]))
    e += sum(c * values[i] * values[j] for (i, j), c in zip(model["term_2"], model["coef_2"]))
    return e


def enumerate_best(model):
    """The first lowest-energy assignment in lexicographic order over 0/1 or -1/1."""
    n = model["size"]
    if n > MAX_VARIABLES:
        raise ValueError(f"the stub enumerates at most {MAX_VARIABLES} variables, got {n}")
    domain = (0, 1) if model["model_type"] == "qubo" else (-1, 1)
    best = None
    for values in itertools.product(domain, repeat=n):
        e = energy(model, values)
        if best is None or e < best[1] - 1e-12:
            best = (list(values), e)
    return best


class SoanSolver:
    def __init__(self):
        control.calls.append(("SoanSolver", None))
        if "init_error" in control.behaviour:
            raise control.behaviour["init_error"]
        self.model = None
        self.params = {}

    def set_model(self, model):
        control.calls.append(("set_model", model))
        self.model = model

    def set_param(self, **kwargs):
        control.calls.append(("set_param", kwargs))
        self.params.update(kwargs)

    def solve(self):
        control.calls.append(("solve", None))
        k = control.solves
        control.solves += 1
        errors = control.behaviour.get("solve_errors", [])
        if k < len(errors) and errors[k] is not None:
            raise errors[k]
        block = control.behaviour.get("block")
        if block:
            try:  # from the print on: the Ctrl+C may come as soon as "solving" is out
                print("solving", flush=True)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    time.sleep(0.01)
            except KeyboardInterrupt:
                if block != "swallow":
                    raise
            else:
                sys.exit("the stub was never interrupted")
        return Answer(*enumerate_best(self.model))

    def free(self):
        control.calls.append(("free", None))
        if "free_error" in control.behaviour:
            raise control.behaviour["free_error"]
