"""What the stand-in computes for one POST /solve: the checks of the request
document, then exact enumeration for up to 16 variables and simulated
annealing (dwave-samplers) beyond. Either way a solution's energy is the
objective plus every constraint's multiplier times its penalty, and its
feasibility is judged on the constraints' conditions with a tolerance of 1e-10."""

import time

import numpy as np

VERSION = "fake-1.0"
MAX_ENUMERATED = 16
MAX_VARIABLES = 4096
TOLERANCE = 1e-10
# What the service runs with when the request sets no timeout, in milliseconds.
DEFAULT_TIMEOUT = 10000
DEFAULT_SWEEPS = 1000
MIN_SWEEPS = 10
PROBE_SWEEPS = 20
MIN_READS = 64
MAX_READS = 1000


class BadRequest(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


# --- the request document ----------------------------------------------------

def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _terms(value):
    if not isinstance(value, list):
        raise BadRequest(400, "invalid request")
    terms = []
    for term in value:
        if not isinstance(term, list) or not term or not _is_number(term[-1]):
            raise BadRequest(400, "invalid request")
        ids = term[:-1]
        if not all(map(_is_count, ids)):
            raise BadRequest(400, "invalid request")
        terms.append((ids, float(term[-1])))
    return terms


def _largest_id(terms):
    return max((max(ids) for ids, _ in terms if ids), default=-1)


def _matrix_terms(request):
    matrix = request["matrix"]
    constant = request.get("constant", 0.0)
    if not isinstance(matrix, list) or not _is_number(constant):
        raise BadRequest(400, "invalid request")
    n = len(matrix)
    if n > MAX_VARIABLES:
        raise BadRequest(400, "too many variables")
    terms = [([], float(constant))]
    for r, row in enumerate(matrix):
        if not isinstance(row, list) or len(row) != n - r or not all(map(_is_number, row)):
            raise BadRequest(400, "invalid request")
        for offset, value in enumerate(row):
            s = r + offset
            terms.append(([r] if s == r else [r, s], float(value)))
    return terms, n


_OPS = {
    "EQ": lambda left, right: np.abs(left - right) <= TOLERANCE,
    "LE": lambda left, right: left <= right + TOLERANCE,
    "GE": lambda left, right: left + TOLERANCE >= right,
    "LT": lambda left, right: left + TOLERANCE < right,
    "GT": lambda left, right: left > right + TOLERANCE,
}


def _constraints(request):
    entries = request.get("constraints", [])
    if not isinstance(entries, list):
        raise BadRequest(400, "invalid request")
    constraints = []
    for entry in entries:
        try:
            condition = entry["condition"]
            op = _OPS[condition["op"]]
            right = condition["right"]
            multiplier = entry["multiplier"]
            penalty = _terms(entry["penalty"])
            left = _terms(condition["left"])
        except (KeyError, TypeError):
            raise BadRequest(400, "invalid request") from None
        if not _is_number(right) or not _is_number(multiplier):
            raise BadRequest(400, "invalid request")
        constraints.append((penalty, float(multiplier), left, op, float(right)))
    return constraints


def _setting(request, key, default):
    value = request.get(key, default)
    if value is None:
        return default
    return value


# --- exact enumeration ---------------------------------------------------------

def _evaluate(terms, x):
    """Values of `terms` for every row of the 0/1 matrix `x`."""
    total = np.zeros(x.shape[0])
    for ids, coefficient in terms:
        product = np.full(x.shape[0], coefficient)
        for i in ids:
            product = product * x[:, i]
        total += product
    return total


def _enumerate(objective, constraints, size, wanted, descending, started):
    # Row k is the assignment whose integer value is k, x_0 its lowest bit.
    began = time.monotonic()
    x = ((np.arange(1 << size)[:, None] >> np.arange(size)) & 1).astype(np.float64)
    energy = _evaluate(objective, x)
    feasible = np.ones(x.shape[0], dtype=bool)
    for penalty, multiplier, left, op, right in constraints:
        energy += multiplier * _evaluate(penalty, x)
        feasible &= op(_evaluate(left, x), right)

    # Rounding keeps ties that differ only by summation order ordered by
    # the assignment's value.
    order = np.argsort(np.round(energy, 9), kind="stable")[:wanted]
    if descending:
        order = order[::-1]
    # Every assignment is found at once, when the enumeration ends; times are measured, in
    # milliseconds from the request's start, as the sampler's are.
    found = time.monotonic()
    return {
        "execution_time": {
            "annealing_time": 1000.0 * (found - began),
            "queue_time": 0.0,
            "cpu_time": 1000.0 * (time.monotonic() - started),
            "time_stamps": [1000.0 * (found - started)] * len(order),
        },
        "energies": [float(energy[k]) for k in order],
        "spins": [[int(v) for v in x[k]] for k in order],
        "feasibilities": [bool(feasible[k]) for k in order],
        "num_iterations": 100,
    }


# --- simulated annealing -------------------------------------------------------

def _energy_model(objective, constraints, size):
    """The binary quadratic model of the objective plus every constraint's
    multiplier times its penalty, over the variables 0 .. size-1 (x*x = x for
    a Binary x); terms of higher degree are refused."""
    import dimod

    linear = np.zeros(size)
    quadratic = {}
    offset = 0.0
    parts = [(objective, 1.0)] + [(penalty, multiplier) for penalty, multiplier, *_ in constraints]
    for terms, scale in parts:
        for ids, coefficient in terms:
            distinct = sorted(set(ids))
            value = scale * coefficient
            if not distinct:
                offset += value
            elif len(distinct) == 1:
                linear[distinct[0]] += value
            elif len(distinct) == 2:
                key = (distinct[0], distinct[1])
                quadratic[key] = quadratic.get(key, 0.0) + value
            else:
                raise BadRequest(400, "degree too high")
    bqm = dimod.BinaryQuadraticModel(dimod.BINARY)
    bqm.add_linear_from(enumerate(linear))  # every variable, in id order
    bqm.add_quadratic_from(quadratic)
    bqm.offset = offset
    return bqm


def _anneal(bqm, reads, deadline):
    """Samples of `bqm` as 0/1 rows over its variables 0 .. n-1, the monotonic
    time each was found, and the sweeps per read. A short probe run prices a
    sweep; the main run of `reads` reads gets the sweeps that fit the time
    left and stops between reads once the deadline has passed."""
    from dwave.samplers import SimulatedAnnealingSampler

    sampler = SimulatedAnnealingSampler()
    spin = bqm.change_vartype("SPIN", inplace=False)
    runs, found = [], []

    def run(num_reads, num_sweeps, **kwargs):
        stamps = []

        def interrupt():
            stamps.append(time.monotonic())
            return time.monotonic() >= deadline

        sampleset = sampler.sample(spin, num_reads=num_reads, num_sweeps=num_sweeps,
                                   interrupt_function=interrupt, **kwargs)
        columns = [sampleset.variables.index(v) for v in range(bqm.num_variables)]
        rows = sampleset.record.sample[:, columns]
        runs.append((rows + 1) // 2)
        stamps += [time.monotonic()] * (len(rows) - len(stamps))
        found.extend(stamps[: len(rows)])
        return sampleset

    # A short run's sweeps cost more than a long run's (its hot phase is a
    # larger share), so the price errs on the safe side. One read gets at most
    # half the time left; the deadline then decides how many reads run.
    probe = run(1, PROBE_SWEEPS)
    per_sweep = max(probe.info["timing"]["sampling_ns"] * 1e-9, 1e-6) / PROBE_SWEEPS
    sweeps = PROBE_SWEEPS
    left = deadline - time.monotonic()
    if left > 0:
        sweeps = int(min(DEFAULT_SWEEPS, max(MIN_SWEEPS, 0.5 * left / per_sweep)))
        run(reads, sweeps, beta_range=probe.info["beta_range"])
    return np.concatenate(runs).astype(np.int8), np.array(found), sweeps


def _sample(objective, constraints, size, wanted, descending, budget, started):
    energy_model = _energy_model(objective, constraints, size)

    reads = min(max(wanted, MIN_READS), MAX_READS)
    began = time.monotonic()
    rows, found, sweeps = _anneal(energy_model, reads, started + budget / 1000.0)
    annealing = time.monotonic() - began

    # Distinct assignments, each with the time it was first found.
    rows, inverse = np.unique(rows, axis=0, return_inverse=True)
    first = np.full(len(rows), np.inf)
    np.minimum.at(first, inverse.reshape(-1), found)
    energy = energy_model.energies((rows, list(range(size))))
    feasible = np.ones(len(rows), dtype=bool)
    for _, _, left, op, right in constraints:
        feasible &= op(_evaluate(left, rows), right)

    order = np.argsort(np.round(energy, 9), kind="stable")[:wanted]
    if descending:
        order = order[::-1]
    stamps = [1000.0 * (first[k] - started) for k in order]
    if not descending:
        stamps.reverse()  # the client gives the last stamp to the first solution
    return {
        "execution_time": {
            "annealing_time": 1000.0 * annealing,
            "queue_time": 0.0,
            "cpu_time": 1000.0 * (time.monotonic() - started),
            "time_stamps": stamps,
        },
        "energies": [float(energy[k]) for k in order],
        "spins": [[int(v) for v in rows[k]] for k in order],
        "feasibilities": [bool(feasible[k]) for k in order],
        "num_iterations": sweeps,
    }


# --- one request ---------------------------------------------------------------

def solve(request):
    """The answer document to the request document `request` (parsed JSON);
    BadRequest for a request the service refuses."""
    started = time.monotonic()
    if not isinstance(request, dict):
        raise BadRequest(400, "invalid json")
    if ("polynomial" in request) == ("matrix" in request):
        raise BadRequest(400, "invalid request")
    if "polynomial" in request:
        objective = _terms(request["polynomial"])
        size = _largest_id(objective) + 1
    else:
        objective, size = _matrix_terms(request)
    constraints = _constraints(request)
    for penalty, _, left, _, _ in constraints:
        size = max(size, _largest_id(penalty) + 1, _largest_id(left) + 1)
    if size > MAX_VARIABLES:
        raise BadRequest(400, "too many variables")

    outputs = request.get("outputs", {})
    if not isinstance(outputs, dict):
        raise BadRequest(400, "invalid request")
    wanted = outputs.get("num_outputs", 1)
    if not _is_count(wanted):
        raise BadRequest(400, "invalid request")
    budget = _setting(request, "timeout", DEFAULT_TIMEOUT)
    if not _is_count(budget):
        raise BadRequest(400, "invalid request")
    descending = outputs.get("sort", True) is False

    if size <= MAX_ENUMERATED:
        answer = _enumerate(objective, constraints, size, wanted, descending, started)
    else:
        answer = _sample(objective, constraints, size, wanted, descending, budget, started)
    return {
        "execution_time": answer["execution_time"],
        "energies": answer["energies"],
        "spins": answer["spins"],
        "feasibilities": answer["feasibilities"],
        "execution_parameters": {
            "num_gpus": _setting(request, "num_gpus", 1),
            "timeout": budget,
            "num_iterations": answer["num_iterations"],
            "penalty_calibration": _setting(request, "penalty_calibration", False),
            "penalty_multipliers": [c[1] for c in constraints],
            "version": VERSION,
        },
        "message": "",
    }
