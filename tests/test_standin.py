"""The local stand-in of the hosted annealing service (`python3 -m tarnwell_standin`):
solves beyond enumeration, honours multipliers, outputs and the time budget,
refuses what the test fake refuses, ends cleanly, and `make demo`'s driver."""

import itertools
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import dimod
import numpy as np
import pytest

import kestrum
from tests.fakes.control import stop
from tests.interrupt import python_sigint
from tests.test_fakes import REQUEST_CHECKS, call

ROOT = Path(__file__).resolve().parent.parent


def launch(*args, **kwargs):
    """The stand-in as the README starts it; (process, url)."""
    process = subprocess.Popen([sys.executable, "-m", "tarnwell_standin", *args], cwd=ROOT,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    url = process.stdout.readline().strip()
    assert url.startswith("http://127.0.0.1:"), url + process.stderr.read()
    return process, url


@pytest.fixture
def standin():
    """Starts stand-ins with the given arguments; returns their urls."""
    processes = []

    def start(*args):
        process, url = launch(*args)
        processes.append(process)
        return url

    yield start
    for process in processes:
        stop(process)


def post(url, request):
    status, _, body = call(url, "POST", "/solve", request)
    assert status == 200, body
    return json.loads(body)


def gone(url):
    try:
        call(url, "GET", "/health", timeout=2)
    except OSError:
        return True
    return False


# ------------------------------------------------------------------ solving


def test_a_64_variable_assignment_reaches_its_known_optimum(standin):
    client = kestrum.TarnwellClient(url=standin())
    client.parameters.outputs.num_outputs = 4
    cost = np.random.default_rng(13).integers(1, 20, (8, 8))
    permutations = np.array(list(itertools.permutations(range(8))))
    totals = cost[np.arange(8), permutations].sum(axis=1)
    assert np.count_nonzero(totals == totals.min()) == 1  # one optimum

    gen = kestrum.VariableGenerator()
    x = gen.array("Binary", 8, 8)  # x[i, j] = 1 when worker i takes task j
    constraints = kestrum.one_hot(x, axis=1) + kestrum.one_hot(x, axis=0)
    constraints *= 10  # about half the largest cost
    model = (cost * x).sum() + constraints
    result = kestrum.solve(model, client, num_solves=2)

    assert result.intermediate.num_variables == 64
    best = result.best
    assert best.feasible and best.objective == totals.min()
    assert np.array_equal(x.evaluate(best.values), np.eye(8)[permutations[np.argmin(totals)]])
    for solution in result:
        assert solution.objective == pytest.approx(model.objective.evaluate(solution.values))
        assert solution.feasible == all(c.is_satisfied(solution.values) for c in constraints)


def sampled_request(multiplier, sort):
    """18 variables (beyond enumeration); the objective rewards breaking both constraints."""
    rng = np.random.default_rng(11)
    objective = [[i, j, float(rng.normal())] for i in range(18) for j in range(i + 1, 18) if rng.random() < 0.3]
    objective += [[i, -3.0] for i in range(9)] + [[i, float(rng.normal())] for i in range(9, 18)] + [[1.5]]
    one_hot = {  # x0 + ... + x5 == 1
        "penalty": [[i, j, 2.0] for i in range(6) for j in range(i + 1, 6)] + [[i, -1.0] for i in range(6)] + [[1.0]],
        "multiplier": multiplier,
        "condition": {"left": [[i, 1.0] for i in range(6)], "op": "EQ", "right": 1.0},
    }
    at_most_one = {  # x6 + x7 + x8 <= 1
        "penalty": [[6, 7, 1.0], [6, 8, 1.0], [7, 8, 1.0]],
        "multiplier": multiplier,
        "condition": {"left": [[6, 1.0], [7, 1.0], [8, 1.0]], "op": "LE", "right": 1.0},
    }
    return {"outputs": {"num_outputs": 10, "sort": sort}, "constraints": [one_hot, at_most_one],
            "polynomial": objective}


def oracle(request):
    """The energy model and the feasibility test of a request, built with dimod."""
    def model(terms, scale=1.0):
        bqm = dimod.BinaryQuadraticModel("BINARY")
        bqm.add_variables_from((v, 0.0) for v in range(18))
        for *ids, value in terms:
            if len(ids) == 2:
                bqm.add_quadratic(*ids, scale * value)
            elif ids:
                bqm.add_linear(ids[0], scale * value)
            else:
                bqm.offset += scale * value
        return bqm

    energy = model(request["polynomial"])
    for c in request["constraints"]:
        energy.update(model(c["penalty"], c["multiplier"]))
    lefts = [(model(c["condition"]["left"]), c["condition"]["op"], c["condition"]["right"]) for c in request["constraints"]]

    def feasible(sample):
        holds = {"EQ": lambda a, b: abs(a - b) <= 1e-10, "LE": lambda a, b: a <= b + 1e-10}
        return all(holds[op](left.energy(sample), right) for left, op, right in lefts)

    return energy, feasible


@pytest.mark.parametrize("multiplier, sort", [(0.0, True), (20.0, True), (20.0, False)])
def test_sampled_answers_follow_the_multipliers(standin, multiplier, sort):
    request = sampled_request(multiplier, sort)
    energy, feasible = oracle(request)
    ground = dimod.ExactSolver().sample(energy).first
    url = standin()
    # The sampler is not seeded: a run may miss the ground state, three in a row should not.
    for _ in range(3):
        answer = post(url, request)
        if min(answer["energies"]) == pytest.approx(ground.energy):
            break

    spins = [tuple(s) for s in answer["spins"]]
    assert 1 <= len(spins) == len(set(spins)) <= 10 and all(len(s) == 18 for s in spins)
    samples = [dict(enumerate(s)) for s in spins]
    assert answer["energies"] == pytest.approx([energy.energy(s) for s in samples])
    assert answer["feasibilities"] == [feasible(s) for s in samples]
    assert answer["energies"] == sorted(answer["energies"], reverse=not sort)
    best = 0 if sort else -1
    assert answer["energies"][best] == pytest.approx(ground.energy)
    # Without a multiplier the cheapest assignments break the constraints; with one they keep them.
    assert answer["feasibilities"][best] == feasible(ground.sample) == (multiplier > 0)
    assert len(answer["execution_time"]["time_stamps"]) == len(spins)
    assert answer["execution_parameters"]["penalty_multipliers"] == [multiplier] * 2
    assert answer["execution_parameters"]["num_iterations"] == 1000  # sweeps per read


@pytest.mark.parametrize("request_of", [
    # Enumerated: 128 assignments, every one of them answered.
    lambda: {"outputs": {"num_outputs": 200},
             "polynomial": [[i, (i + 1) % 7, 1.0] for i in range(7)] + [[i, -1.5] for i in range(7)]},
    lambda: sampled_request(20.0, True),
], ids=["enumerated", "sampled"])
def test_reported_times_lie_within_the_request(standin, request_of):
    url = standin()
    began = time.monotonic()
    answer = post(url, request_of())
    elapsed = 1000.0 * (time.monotonic() - began)  # milliseconds, as the answer's times
    times = answer["execution_time"]
    assert len(times["time_stamps"]) == len(answer["spins"]) > 1
    assert all(0.0 <= stamp <= times["cpu_time"] for stamp in times["time_stamps"]), times
    assert 0.0 <= times["queue_time"] and 0.0 < times["annealing_time"] <= times["cpu_time"] <= elapsed, times


def test_timeout_is_the_time_budget(standin):
    url = standin()
    rng = np.random.default_rng(0)
    n = 1500
    pairs = np.sort(rng.choice(n, (30000, 2)), axis=1)
    terms = [[int(a), int(b), float(c)] for (a, b), c in zip(pairs, rng.normal(size=30000)) if a != b]
    request = {"outputs": {"num_outputs": 100}, "polynomial": terms}

    answer = post(url, dict(request, timeout=0))  # still one answer, from the probe
    assert len(answer["spins"]) == 1 and answer["execution_parameters"]["timeout"] == 0

    began = time.monotonic()
    answer = post(url, dict(request, timeout=300))
    elapsed = time.monotonic() - began
    assert elapsed < 1.5
    # Cut short: fewer reads or fewer sweeps than a free run takes.
    assert len(answer["spins"]) < 100 or answer["execution_parameters"]["num_iterations"] < 1000
    assert 0 < answer["execution_time"]["annealing_time"] < 1000


# ------------------------------------------------------------------ serving


def test_refusals_match_the_test_fake(standin, fake_service):
    stand_in = standin("--token", "T")
    fake = fake_service("tarnwell_service", "--token", "T")
    for method, path, body, headers, status, error in REQUEST_CHECKS:
        answers = []
        for url in (stand_in, fake):
            got, _, answer = call(url, method, path, body, {"Authorization": "Bearer T", **headers})
            answers.append((got, json.loads(answer) if got != 200 else None))
        assert answers[0] == answers[1], (method, path, body, headers)
        assert answers[0][0] == status


def test_serves_without_the_test_layer(standin):
    url = standin("--base", "/api")
    assert url.endswith("/api")
    status, _, body = call(url, "GET", "/health")
    assert (status, json.loads(body)) == (200, {"version": "fake-1.0", "status": "ok"})
    root = url[: -len("/api")]
    for method, path in [("GET", "/_requests"), ("POST", "/_script"), ("POST", "/_reset")]:
        status, _, body = call(root, method, path, b"[]")
        assert (status, json.loads(body)) == (404, {"error": "not found"})


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_standin(*args, **kwargs):
    return subprocess.run([sys.executable, *args], cwd=kwargs.pop("cwd", ROOT), capture_output=True, text=True,
                          timeout=30, **kwargs)


def test_port_option_binds_that_port_and_a_taken_one_fails_in_one_line(standin):
    port = free_port()
    url = standin("--port", str(port))
    assert url == f"http://127.0.0.1:{port}" and not gone(url)
    taken = run_standin("-m", "tarnwell_standin", "--port", str(port))
    assert (taken.returncode, taken.stdout) == (1, "")
    assert taken.stderr.strip() == (f"python3 -m tarnwell_standin: cannot listen on 127.0.0.1:{port}: Address already"
                                    " in use (choose another --port, or --port 0 for a free one)")
    assert standin("--port", "0") != url
    for bad in ("65536", "-1", "x"):
        refused = run_standin("-m", "tarnwell_standin", "--port", bad)
        assert refused.returncode == 2 and f"argument --port: not a port number: '{bad}'" in refused.stderr


@pytest.mark.parametrize("present, missing", [((), "dimod, dwave-samplers"), (("dimod",), "dwave-samplers")])
def test_it_names_the_sampler_packages_it_lacks_before_serving(tmp_path, present, missing):
    # As after `pip install .` alone: numpy (kestrum's dependency) and the stand-in, nothing else.
    site = tmp_path / "site"
    site.mkdir()
    packages = Path(np.__file__).parent.parent
    for name in ("numpy", "numpy.libs", *present):
        if (packages / name).exists():
            (site / name).symlink_to(packages / name)
    done = run_standin("-S", "-m", "tarnwell_standin", cwd=tmp_path,
                       env={**os.environ, "PYTHONPATH": os.pathsep.join([str(site), str(ROOT)])})
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [
        "python3 -m tarnwell_standin: it needs the Python packages dimod and dwave-samplers to solve models of more"
        f" than 16 variables; missing here: {missing}. Install them with: {sys.executable} -m pip install"
        f" {missing.replace(',', '')}"
    ]


def test_ctrl_c_stops_it_quietly():
    process, url = launch(preexec_fn=python_sigint)
    try:
        post(url, {"polynomial": [[0, -1.0]]})
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=5) == 0
        assert process.stderr.read() == ""
        assert gone(url)
    finally:
        stop(process)


def test_it_ends_with_its_parent():
    parent = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import subprocess, sys, time
            child = subprocess.Popen([sys.executable, "-m", "tarnwell_standin"], stdout=subprocess.PIPE, text=True)
            print(child.stdout.readline().strip(), flush=True)
            time.sleep(60)
        """)],
        cwd=ROOT, stdout=subprocess.PIPE, text=True,
    )
    try:
        url = parent.stdout.readline().strip()
        assert not gone(url)
        parent.kill()  # no chance to clean up after itself
        parent.wait()
        deadline = time.monotonic() + 5
        while not gone(url):
            assert time.monotonic() < deadline, "the stand-in outlived its parent"
            time.sleep(0.1)
    finally:
        parent.kill()
        parent.wait()
        parent.stdout.close()


def running(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"  # a zombie has ended, reaped or not


@pytest.mark.parametrize("seconds", [0, 0.15], ids=["before-it-looks", "while-it-loads"])
def test_it_ends_when_its_parent_ends_while_it_starts(tmp_path, seconds):
    # As `bash -c 'python3 -m tarnwell_standin > out &'` starts it: the shell ends at once.
    shell = subprocess.run(["bash", "-c", f"'{sys.executable}' -m tarnwell_standin > out 2>&1 & echo $!; sleep {seconds}"],
                           cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(ROOT)}, capture_output=True, text=True,
                           timeout=30, check=True)
    pid = int(shell.stdout)
    try:
        deadline = time.monotonic() + 5
        while running(pid):
            assert time.monotonic() < deadline, "the stand-in outlived its parent: " + (tmp_path / "out").read_text()
            time.sleep(0.1)
    finally:
        if running(pid):
            os.kill(pid, signal.SIGTERM)



def test_it_serves_when_started_by_the_init_of_a_container():
    # A container's shell or init is PID 1 and a real parent: no orphan, however it looks.
    command = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
               "bash", "-c", f"'{sys.executable}' -m tarnwell_standin --port 0; true"]
    try:
        process = subprocess.Popen(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    except FileNotFoundError:
        pytest.skip("no unshare here")
    try:
        url = process.stdout.readline().strip()
        if not url and "unshare" in (error := process.stderr.read()):
            pytest.skip("no PID namespace here: " + error)
        assert url.startswith("http://127.0.0.1:"), url + process.stderr.read()
        assert post(url, {"polynomial": [[0, -1.0]]})
    finally:
        # unshare holds SIGTERM back while it waits; its --kill-child ends the namespace on SIGKILL
        process.kill()
        stop(process)


# ------------------------------------------------------------------ make demo


def test_demo_driver_stops_the_standin_also_when_an_example_fails(tmp_path):
    (tmp_path / "a_solves.py").write_text(textwrap.dedent("""
        import os, urllib.request
        url = os.environ["TARNWELL_URL"]
        print("url", url)
        request = urllib.request.Request(url + "/health", headers={"User-Agent": "TarnwellKestrum/1.3.1"})
        print(urllib.request.urlopen(request).read().decode())
    """))
    (tmp_path / "b_fails.py").write_text("raise SystemExit('this example fails')\n")
    (tmp_path / "c_runs_after.py").write_text("print('still run')\n")
    driver = subprocess.run([sys.executable, str(ROOT / "scripts" / "demo.py"), str(tmp_path)],
                            capture_output=True, text=True, timeout=60)
    assert driver.returncode == 1
    assert '"status": "ok"' in driver.stdout and "still run" in driver.stdout
    assert "1 of 3 examples failed: b_fails.py" in driver.stderr
    url = next(line.split()[1] for line in driver.stdout.splitlines() if line.startswith("url "))
    assert gone(url)

