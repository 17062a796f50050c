"""A fake of the NEC Vector Annealing service.

Honest mode: GET <base>/health answers {"version": ...}; POST <base>/solve
reads the QUBO triples and the constraint hints and answers the best
assignments that satisfy every hint, over every variable the QUBO or a hint
names (a hinted variable may stand in no QUBO term: its penalty may cancel
the objective's terms): by enumeration up to 16 variables, by simulated
annealing beyond. Errors answer {"type": ..., "message": ...} as the service does.
Scripted answers, recording and the control paths are those of
tests/fakes/tarnwell_service.py. A CONNECT request (a client that sends
through this process as its proxy) is recorded and refused.

Arguments: --base PATH, --token T, --https CERT KEY.
"""

import json
import sys

import numpy as np

from tarnwell_standin import server as base

VERSION = "va-fake-2.0"
MAX_ENUMERATED = 16
HINTS = ("fixed", "onehot", "orone", "andzero", "maxone", "minmaxone", "supplement")


class Invalid(Exception):
    def __init__(self, status, kind, message):
        super().__init__(message)
        self.status, self.kind, self.message = status, kind, message


def _id(text):
    if not isinstance(text, str) or not text.isdigit() or (len(text) > 1 and text[0] == "0"):
        raise Invalid(400, "ValidationError", f"bad variable id {text!r}")
    return int(text)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _qubo(request):
    triples = request.get("qubo")
    offset = request.get("offset")
    if not isinstance(triples, list) or not _is_number(offset):
        raise Invalid(400, "ValidationError", "qubo and offset are required")
    terms = []
    for triple in triples:
        if not isinstance(triple, list) or len(triple) != 3 or not _is_number(triple[2]):
            raise Invalid(400, "ValidationError", f"bad qubo entry {triple!r}")
        terms.append((_id(triple[0]), _id(triple[1]), float(triple[2])))
    return terms, float(offset)


def _id_list(value):
    if not isinstance(value, list) or not value:
        raise Invalid(400, "ValidationError", f"bad id list {value!r}")
    return [_id(v) for v in value]


def _hints(request):
    """(kind, ids, test, fixed value) per hint entry; test(x) gives the rows of x satisfying it."""
    hints = []
    for kind in request:
        if kind not in HINTS:
            continue
        value = request[kind]
        if kind == "fixed":
            if not isinstance(value, dict):
                raise Invalid(400, "ValidationError", "fixed must be an object")
            # Members are read from the text, so a repeated name counts twice.
            for name, v in request["_fixed_pairs"]:
                i = _id(name)
                if v not in (0, 1) or isinstance(v, bool):
                    raise Invalid(400, "ValidationError", f"bad fixed value {v!r}")
                hints.append((kind, [i], lambda x, i=i, v=v: x[:, i] == v, v))
            continue
        if not isinstance(value, list) or not value:
            raise Invalid(400, "ValidationError", f"{kind} must be a non-empty array")
        for entry in value:
            if kind in ("onehot", "orone", "andzero"):
                ids = _id_list(entry)
                total = lambda x, ids=ids: x[:, ids].sum(axis=1)
                if kind == "onehot":
                    test = lambda x, t=total: t(x) == 1
                elif kind == "orone":
                    test = lambda x, t=total: t(x) >= 1
                else:
                    test = lambda x, t=total, n=len(ids): t(x) <= n - 1
            elif kind == "maxone":
                if not isinstance(entry, list) or len(entry) != 2 or not _is_count(entry[0]):
                    raise Invalid(400, "ValidationError", f"bad maxone entry {entry!r}")
                ids, b = _id_list(entry[1]), entry[0]
                test = lambda x, ids=ids, b=b: x[:, ids].sum(axis=1) <= b
            elif kind == "minmaxone":
                if (not isinstance(entry, list) or len(entry) != 3 or not _is_count(entry[0])
                        or not _is_count(entry[1]) or entry[0] > entry[1]):
                    raise Invalid(400, "ValidationError", f"bad minmaxone entry {entry!r}")
                ids, m, big_m = _id_list(entry[2]), entry[0], entry[1]
                test = lambda x, ids=ids, m=m, M=big_m: (x[:, ids].sum(axis=1) >= m) & (x[:, ids].sum(axis=1) <= M)
            else:  # supplement: z = x y
                ids = _id_list(entry)
                if len(ids) != 3:
                    raise Invalid(400, "ValidationError", f"bad supplement entry {entry!r}")
                z, a, b = ids
                test = lambda x, z=z, a=a, b=b: x[:, z] == x[:, a] * x[:, b]
            hints.append((kind, ids, test, None))
    return hints


def _energies(terms, offset, x):
    energy = np.full(x.shape[0], offset)
    for i, j, c in terms:
        energy += c * x[:, i] * x[:, j]
    return energy


def _anneal(terms, offset, n, fixed, samples, sweeps, rng):
    """Simulated annealing over n binary variables; `fixed` maps ids to clamped values."""
    q = np.zeros((n, n))
    for i, j, c in terms:
        q[i, j] += c
    sym = q + q.T
    diag = np.diag(q).copy()
    rows = []
    free = [i for i in range(n) if i not in fixed]
    for _ in range(samples):
        x = rng.integers(0, 2, n).astype(float)
        for i, v in fixed.items():
            x[i] = v
        for beta in np.geomspace(0.1, 10.0, sweeps):
            for i in free:
                # Energy change of flipping x_i.
                field = sym[i] @ x - 2 * q[i, i] * x[i] + diag[i]
                delta = field * (1 - 2 * x[i])
                if delta <= 0 or rng.random() < np.exp(-beta * delta):
                    x[i] = 1 - x[i]
        rows.append(x)
    x = np.array(rows)
    return x, _energies(terms, offset, x)


def solve(request):
    if not isinstance(request, dict):
        raise Invalid(400, "ValidationError", "the request must be an object")
    params = request.get("solve_param")
    if not isinstance(params, dict):
        raise Invalid(400, "ValidationError", "solve_param is required")
    terms, offset = _qubo(request)
    hints = _hints(request)

    qubo_ids = {i for i, j, _ in terms} | {j for i, j, _ in terms}
    used = sorted(qubo_ids | {i for _, ids, _, _ in hints for i in ids})
    n = used[-1] + 1 if used else 0

    wanted = params.get("num_results", 1)
    if not _is_count(wanted):
        raise Invalid(400, "ValidationError", "num_results must be a count")
    if n <= MAX_ENUMERATED:
        x = ((np.arange(1 << n)[:, None] >> np.arange(n)) & 1).astype(np.float64)
        energy = _energies(terms, offset, x)
    else:
        fixed = {ids[0]: v for kind, ids, _, v in hints if kind == "fixed"}
        rng = np.random.default_rng(0)
        x, energy = _anneal(terms, offset, n, fixed, max(wanted, 8), params.get("num_sweeps", 200), rng)
    feasible = np.ones(x.shape[0], dtype=bool)
    for _, _, test, _ in hints:
        feasible &= test(x)
    # Feasible assignments first, then by energy; ties by the assignment's value.
    order = np.lexsort((np.round(energy, 9), ~feasible))[:wanted]
    results = [
        {
            "spin": {str(i): int(x[k, i]) for i in used},
            "energy": float(energy[k]),
            "constraint": bool(feasible[k]),
            "memory_usage": 1.25,
            "time": 0.5,
        }
        for k in order
    ]
    return {"result": results, "timing": {"execution_time": 0.25, "solve_qubo_time": 0.125, "queue_time": 0.0625}}


class Handler(base.Handler):
    def do_CONNECT(self):
        self._dispatch()

    def _honest(self, path, body, bad_gzip):
        try:
            self._route(path, body)
        except Invalid as error:
            self._json(error.status, {"type": error.kind, "message": error.message})
        except base.BadRequest as error:
            self._json(error.status, {"type": "RequestError", "message": error.message})

    def _route(self, path, body):
        root = base.STATE.base
        if path == root + "/health" and self.command == "GET":
            self._check_client()
            self._json(200, {"version": VERSION, "status": "ok"})
        elif path == root + "/solve" and self.command == "POST":
            self._check_client()
            if self.headers.get("Content-Type") != "application/json":
                raise Invalid(415, "RequestError", "unsupported content type")
            try:
                request = json.loads(body, object_pairs_hook=_keep_fixed_pairs)
            except (ValueError, UnicodeDecodeError):
                raise Invalid(400, "RequestError", "invalid json") from None
            self._json(200, solve(request))
        else:
            raise Invalid(404, "NotFound", f"{self.command} {path}")


def _keep_fixed_pairs(pairs):
    """Objects as dicts; the root keeps the members of "fixed" as read, repeats included."""
    value = dict(pairs)
    for key, member in pairs:
        if key == "fixed" and isinstance(member, dict):
            value["_fixed_pairs"] = member["_pairs"]
    value["_pairs"] = pairs
    return value


def main(argv):
    from tests.fakes.service import serve_standin_handler

    serve_standin_handler(Handler, argv, "nec_service")


if __name__ == "__main__":
    main(sys.argv[1:])
