"""A fake of the Digital Annealer service.

Paths under --base (default /da), each API prefix P being /v4, /v3c or
/v1/<type id>: GET /v1/healthcheck and /v1/<type id>/healthcheck, POST
P/async/qubo/solve, GET P/async/jobs, GET and DELETE P/async/jobs/result/<id>,
POST P/async/jobs/cancel. Every request must carry "Accept: application/json"
and, with --token, that "X-Api-Key".

A submitted job is solved at once by an honest solver (enumeration of up to 16
variables, simulated annealing beyond) that treats one-hot groups and
inequalities as hard conditions and the penalty polynomial as one that must
vanish. Its polls answer the statuses of /_config's "statuses" first (default
none), then Done (GET) or Deleted (DELETE, which removes the job). With
/_config's "limit" n, a submission while n jobs are stored is refused with the
429 limit message.

Control paths (at the root): POST /_script queues scripted answers
({"method", "path", "status", "body", "delay", "close"}) that replace the next
matching request's answer; POST /_config sets "limit", "statuses",
"outcomes" (final answers handed to the next jobs in turn) and
"outcomes_by_key" (for each X-Api-Key, final answers handed to the next jobs
submitted with that key, before "outcomes"; clients running side by side
then each get their own; an answer given as a string is sent as it is); POST
/_jobs adds jobs ({"job_id", "job_status", "start_time"}) to the list; GET
/_requests lists every request (method, path, headers, body, monotonic time);
POST /_reset forgets everything.

Arguments: --base PATH, --token T.
"""

import argparse
import itertools
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import unquote

import numpy as np

MAX_ENUMERATED = 16
TOLERANCE = 1e-10
LIMIT_MESSAGE = "Exceed limit of number of requests"
PREFIX = r"(?:/v4|/v3c|/v1/[^/]+)"


class Refused(Exception):
    def __init__(self, status, payload):
        super().__init__(status)
        self.status = status
        self.payload = payload


def common_error(status, message):
    return Refused(status, {"error": {"code": status, "title": "error", "message": message}})


class State:
    def __init__(self, base, token):
        self.base = base.rstrip("/")
        self.token = token
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.steps = []
        self.records = []
        self.jobs = {}  # id -> job; insertion order is submission order
        self.limit = None
        self.statuses = []
        self.outcomes = []  # final answers given to the next jobs instead of their results
        self.outcomes_by_key = {}  # the same, per X-Api-Key of the submission
        self.counter = itertools.count(1)


STATE = None


# --- the honest solver -------------------------------------------------------

def _terms(holder, key="terms"):
    if not isinstance(holder, dict) or not isinstance(holder.get(key), list):
        raise common_error(400, "invalid polynomial")
    terms = []
    for term in holder[key]:
        if not isinstance(term, dict) or set(term) != {"c", "p"}:
            raise common_error(400, "invalid term")
        c, p = term["c"], term["p"]
        if not isinstance(c, float) or not isinstance(p, list) or len(p) > 2:
            raise common_error(400, "invalid term")
        if not all(isinstance(i, int) and not isinstance(i, bool) and i >= 0 for i in p):
            raise common_error(400, "invalid term")
        terms.append((p, c))
    return terms


def _evaluate(terms, x):
    total = np.zeros(x.shape[0])
    for ids, c in terms:
        product = np.full(x.shape[0], c)
        for i in ids:
            product = product * x[:, i]
        total += product
    return total


def _groups(parameters, size):
    """Lists of variable ids that must hold exactly one 1."""
    groups, start = [], 0
    one_way = parameters.get("one_way_one_hot_groups")
    two_way = parameters.get("two_way_one_hot_groups")
    if one_way is not None and two_way is not None:
        raise common_error(400, "both one-hot group kinds given")
    if one_way is not None:
        for g in one_way["numbers"]:
            groups.append(list(range(start, start + g)))
            start += g
    if two_way is not None:
        for gg in two_way["numbers"]:
            g = int(round(gg ** 0.5))
            if g * g != gg:
                raise common_error(400, "two-way group size is not a square")
            for r in range(g):
                groups.append([start + r * g + j for j in range(g)])
                groups.append([start + j * g + r for j in range(g)])
            start += gg
    if start > size:
        raise common_error(400, "one-hot groups beyond the binary polynomial")
    return groups


def _conditions(request):
    parameters = request.get("fujitsuDA3", {})
    if not isinstance(parameters, dict):
        raise common_error(400, "invalid parameters")
    objective = _terms(request.get("binary_polynomial"))
    penalty = _terms(request["penalty_binary_polynomial"]) if "penalty_binary_polynomial" in request else []
    inequalities = []
    for entry in request.get("inequalities", []):
        lam = entry.get("lambda") if isinstance(entry, dict) else None
        if not isinstance(lam, int) or not 1 <= lam <= 10**9:
            raise common_error(400, "invalid lambda")
        inequalities.append(_terms(entry))
    return parameters, objective, penalty, inequalities


def _size(objective, penalty, inequalities):
    ids = [i for terms in [objective, penalty, *inequalities] for p, _ in terms for i in p]
    return max(ids, default=-1) + 1


def _energies(x, objective, penalty, inequalities, groups):
    energy = _evaluate(objective, x)
    penalty_energy = _evaluate(penalty, x)
    violation = np.zeros(x.shape[0])
    for terms in inequalities:
        violation += np.maximum(_evaluate(terms, x), 0.0)
    for group in groups:
        violation += np.abs(x[:, group].sum(axis=1) - 1)
    return energy, penalty_energy, violation


def _anneal(objective, penalty, inequalities, groups, size, seed=0):
    """Simulated annealing on the objective plus heavy weights on every condition: at each step
    all single flips are scored at once and a random one is taken by the Metropolis rule."""
    rng = np.random.default_rng(seed)
    flips = np.eye(size)

    def score(x):
        e, p, v = _energies(x, objective, penalty, inequalities, groups)
        return e + 100.0 * (np.abs(p) + v)

    best, best_score = None, np.inf
    for _ in range(8):
        state = rng.integers(0, 2, size).astype(np.float64)
        current = score(state[None, :])[0]
        for temperature in np.geomspace(10.0, 0.01, 300):
            neighbours = np.abs(state[None, :] - flips)
            scores = score(neighbours)
            i = rng.integers(size)
            if scores[i] <= current or rng.random() < np.exp((current - scores[i]) / temperature):
                state, current = neighbours[i], scores[i]
            # greedy finish: take the best flip while it improves
            if temperature < 0.05 and scores.min() < current:
                k = int(np.argmin(scores))
                state, current = neighbours[k], scores[k]
        if current < best_score:
            best, best_score = state, current
    return best[None, :]


def solve(request):
    if not isinstance(request, dict) or "binary_polynomial" not in request:
        raise common_error(400, "invalid request")
    parameters, objective, penalty, inequalities = _conditions(request)
    size = _size(objective, penalty, inequalities)
    # The service answers for the variables the request names, and for no other.
    used = sorted({i for terms in [objective, penalty, *inequalities] for p, _ in terms for i in p})
    groups = _groups(parameters, size)
    if size <= MAX_ENUMERATED:
        x = ((np.arange(1 << size)[:, None] >> np.arange(size)) & 1).astype(np.float64)
    else:
        x = _anneal(objective, penalty, inequalities, groups, size)
    energy, penalty_energy, violation = _energies(x, objective, penalty, inequalities, groups)
    feasible = (violation <= TOLERANCE) & (np.abs(penalty_energy) <= TOLERANCE)
    # Feasible rows first, then by energy; ties by the assignment's value.
    order = np.lexsort((np.round(energy, 9), ~feasible))
    wanted = parameters.get("num_output_solution", 2)
    order = order[:wanted]
    solutions = [
        {
            "energy": float(energy[k]),
            "penalty_energy": float(penalty_energy[k] + violation[k]),
            "frequency": 1,
            "configuration": {str(i): bool(x[k, i]) for i in used},
        }
        for k in order
    ]
    return {
        "progress": [{"energy": s["energy"], "penalty_energy": s["penalty_energy"], "time": 0.5 * (n + 1)}
                     for n, s in enumerate(solutions)],
        "result_status": True,
        "solutions": solutions,
        "timing": {"solve_time": "12.5", "total_elapsed_time": "20.25"},
    }


# --- the server --------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._dispatch()

    do_POST = do_DELETE = do_PUT = do_GET

    def _dispatch(self):
        length = int(self.headers.get("Content-Length", 0) or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        path = self.path
        if path in ("/_script", "/_reset", "/_requests", "/_config", "/_jobs"):
            self._control(path, raw)
            return
        with STATE.lock:
            STATE.records.append({
                "method": self.command,
                "path": path,
                "headers": dict(self.headers.items()),
                "body": raw.decode("utf-8", "replace"),
                "time": time.monotonic(),
            })
            step = next((s for s in STATE.steps
                         if s.get("method", "GET") == self.command and s.get("path") == path), None)
            if step is not None:
                STATE.steps.remove(step)
        if step is not None:
            self._perform(step)
            return
        try:
            status, payload = self._honest(path, raw)
        except Refused as refusal:
            status, payload = refusal.status, refusal.payload
        self._send(status, (payload if isinstance(payload, str) else json.dumps(payload)).encode())

    def _honest(self, path, raw):
        base = STATE.base
        if not path.startswith(base + "/"):
            raise common_error(404, "not found")
        rest = path[len(base):]
        if self.headers.get("Accept") != "application/json":
            raise common_error(406, "not acceptable")
        if STATE.token is not None and self.headers.get("X-Api-Key") != STATE.token:
            raise common_error(401, "invalid api key")
        if re.fullmatch(r"/v1(?:/[^/]+)?/healthcheck", rest) and self.command == "GET":
            return 200, {}
        match = re.fullmatch(PREFIX + r"(/async/.*)", rest)  # a type id is one segment, percent-encoded
        if match is None:
            raise common_error(404, "not found")
        endpoint = match.group(1)
        if endpoint == "/async/qubo/solve" and self.command == "POST":
            return self._submit(raw)
        if endpoint == "/async/jobs" and self.command == "GET":
            with STATE.lock:
                jobs = [{"job_id": j["job_id"], "job_status": j["job_status"], "start_time": j["start_time"]}
                        for j in STATE.jobs.values()]
            return 200, {"job_status_list": jobs}
        if endpoint == "/async/jobs/cancel" and self.command == "POST":
            job_id = json.loads(raw).get("job_id")
            with STATE.lock:
                job = STATE.jobs.get(job_id)
                if job is None:
                    raise common_error(404, "no such job")
                job["job_status"] = "Canceled"
            return 200, {"status": "Canceled"}
        match = re.fullmatch(r"/async/jobs/result/([^/]+)", endpoint)
        if match is not None and self.command in ("GET", "DELETE"):
            return self._result(unquote(match.group(1)))
        raise common_error(404, "not found")

    def _submit(self, raw):
        try:
            request = json.loads(raw)
        except ValueError:
            raise common_error(400, "invalid json") from None
        with STATE.lock:
            if STATE.limit is not None and len(STATE.jobs) >= STATE.limit:
                raise Refused(429, {"message": [{"message": LIMIT_MESSAGE, "method": "POST",
                                                 "time": "2026-01-02T03:04:05+09:00", "detail": ""}]})
        result = solve(request)
        key = self.headers.get("X-Api-Key")
        with STATE.lock:
            own = STATE.outcomes_by_key.get(key)
            if own:
                outcome = own.pop(0)
            else:
                outcome = STATE.outcomes.pop(0) if STATE.outcomes else None
            n = next(STATE.counter)
            job_id = f"job-{n}"
            STATE.jobs[job_id] = {
                "job_id": job_id,
                "job_status": "Running" if STATE.statuses else "Done",
                "start_time": f"2026-01-01T00:00:{n % 60:02d}+00:00",
                "statuses": list(STATE.statuses),
                "result": result,
                "outcome": outcome,
            }
        return 200, {"job_id": job_id}

    def _result(self, job_id):
        with STATE.lock:
            job = STATE.jobs.get(job_id)
            if job is None:
                raise common_error(404, "no such job")
            if job["job_status"] == "Canceled":
                return 200, {"status": "Canceled", "message": ""}
            if job["statuses"]:
                status = job["statuses"].pop(0)
                return 200, {"status": status, "message": ""}
            job["job_status"] = "Done"
            if job.get("outcome") is not None:
                return 200, job["outcome"]
            if self.command == "DELETE":
                del STATE.jobs[job_id]
                return 200, {"qubo_solution": job.get("result", {}), "status": "Deleted", "message": ""}
            return 200, {"qubo_solution": job.get("result", {}), "status": "Done", "message": ""}

    # --- scripted answers and control ----------------------------------------

    def _perform(self, step):
        time.sleep(float(step.get("delay", 0)))
        if step.get("close"):
            self.close_connection = True
            return
        body = step.get("body", "")
        body = (body if isinstance(body, str) else json.dumps(body)).encode()
        self._send(int(step.get("status", 200)), body, step.get("content_type", "application/json"))

    def _control(self, path, raw):
        payload = json.loads(raw) if raw else None
        with STATE.lock:
            if path == "/_script":
                STATE.steps.extend(payload)
                answer = {"queued": len(payload)}
            elif path == "/_config":
                STATE.limit = payload.get("limit", STATE.limit)
                STATE.statuses = payload.get("statuses", STATE.statuses)
                STATE.outcomes = payload.get("outcomes", STATE.outcomes)
                STATE.outcomes_by_key.update(payload.get("outcomes_by_key", {}))
                answer = {}
            elif path == "/_jobs":
                for job in payload:
                    STATE.jobs[job["job_id"]] = {**job, "statuses": [], "result": {}}
                answer = {}
            elif path == "/_reset":
                STATE.reset()
                answer = {}
            else:
                answer = STATE.records
        self._send(200, json.dumps(answer).encode())

    def _send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main(argv):
    parser = argparse.ArgumentParser(prog="digital_annealer_service")
    parser.add_argument("--base", default="/da")
    parser.add_argument("--token")
    args = parser.parse_args(argv)

    global STATE
    STATE = State(args.base, args.token)

    from tests.fakes.service import QuietServer, serve

    # Clients of a test may come a hundred at once.
    QuietServer.request_queue_size = 128
    serve(Handler, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
