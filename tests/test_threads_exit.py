"""Threads and the interpreter's exit, each case in a child process: exit while
threads wait in calls or run Python for them, calls that own their list
arguments, Ctrl+C that ends only the calls in flight, pool settings made during
parallel_solve, and the compute pool kept free of waits for services."""

import contextlib
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from tests.fakes import control
from tests.interrupt import ROOT, python_sigint


@contextlib.contextmanager
def child_process(script, *args):
    """`script` with `args` running in a child (stdin, stdout and stderr as text pipes)."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, cwd=ROOT,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT)] + sys.path)}, preexec_fn=python_sigint,
    )
    try:
        yield child
    finally:
        child.kill()
        child.wait()
        for stream in (child.stdin, child.stdout, child.stderr):
            stream.close()


def go_on(child):
    """Lets a child that waits on its standard input go on."""
    child.stdin.write("\n")
    child.stdin.flush()


def run_child(script, *args, timeout=60):
    """Runs `script` with `args` in a child; (return code, stdout lines, stderr, seconds
    from its "exiting" line, if any, to its end)."""
    with child_process(script, *args) as child:
        lines, exiting = [], None
        for line in child.stdout:
            lines.append(line.strip())
            if line.strip() == "exiting":
                exiting = time.monotonic()
        code = child.wait(timeout=timeout)
        ended = time.monotonic()
        return code, lines, child.stderr.read(), (ended - exiting if exiting else None)


def slow_answers(base, delays):
    """The next answers to POST /solve (models of two variables), each after its delay."""
    answer = json.dumps({"spins": [[1, 0]], "execution_time": {"time_stamps": [1.0]}})
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": answer, "delay": delay}
                          for delay in delays])


def wait_for_posts(base, count):
    deadline = time.monotonic() + 20
    while sum(r["method"] == "POST" for r in control.requests(base)) < count:
        assert time.monotonic() < deadline, "the requests never arrived"
        time.sleep(0.02)


# ------------------------------------------------------------------ the interpreter's exit

EXIT_WITH_A_WAITING_THREAD = """
import atexit, sys, threading

# Runs after the module's exit hook, holding the interpreter lock for about a second (no
# Python code, so no switch of threads): an answer comes meanwhile, and the thread that waits
# for it asks for the lock, which it could get only once the interpreter's exit goes on.
atexit.register(sum, range(6 * 10**7))
import kestrum
url, call = sys.argv[1], sys.argv[2]
client = kestrum.TarnwellClient(url=url)
g = kestrum.VariableGenerator()
x = g.array("Binary", 2)
calls = {
    "solve": lambda: kestrum.solve(x[0] - x[1], client),
    "client.solve": lambda: client.solve(x[0] - x[1]),
    "parallel_solve": lambda: kestrum.parallel_solve([x[0] - x[1], x[0] + x[1], x[1]], client),
}
threading.Thread(target=calls[call], daemon=True).start()
print("started", flush=True)
sys.stdin.readline()  # the parent saw the requests arrive
print("exiting", flush=True)
"""


@pytest.mark.parametrize("call, posts", [("solve", 1), ("client.solve", 1), ("parallel_solve", 3)])
def test_exit_with_a_thread_waiting_in_a_call_ends_normally(fake_service, call, posts):
    """A daemon thread waits in a call when the interpreter exits; one answer comes while the
    exit runs (the thread would ask for the interpreter lock then), the others in 30 s. The
    process ends with status 0 (no abort from a thread ended inside the module's frames)
    and without waiting for the requests in flight."""
    base = fake_service("tarnwell_service")
    slow_answers(base, [0.6] + [30] * (posts - 1))
    with child_process(EXIT_WITH_A_WAITING_THREAD, base, call) as child:
        assert child.stdout.readline().strip() == "started"
        wait_for_posts(base, posts)
        time.sleep(0.1)  # the thread now waits in the call
        go_on(child)
        assert child.stdout.readline().strip() == "exiting"
        start = time.monotonic()
        code = child.wait(timeout=20)
        assert (code, child.stderr.read()) == (0, "")
        assert time.monotonic() - start < 5.0  # the exit's own second of work included


CALL_DURING_THE_EXIT = """
import atexit, sys

def late():
    # Runs after the module's exit hook (registered before it): the exiting thread itself.
    try:
        kestrum.parallel_solve([x[0] - x[1]] * 2, client)
        print("returned", flush=True)
    except RuntimeError as error:
        print("late call", error, flush=True)

atexit.register(late)
import kestrum
client = kestrum.TarnwellClient(url=sys.argv[1])
g = kestrum.VariableGenerator()
x = g.array("Binary", 2)
print("exiting", flush=True)
"""


def test_a_call_on_the_exiting_thread_ends_at_once(fake_service):
    """A call made by an exit function that runs after the module's own ends at once as if
    Ctrl+C came; the exiting thread is never held, and the process ends normally."""
    base = fake_service("tarnwell_service")
    slow_answers(base, [30] * 2)
    code, lines, errors, seconds = run_child(CALL_DURING_THE_EXIT, base)
    assert (code, errors) == (0, "")
    assert lines == ["exiting", "late call KeyboardInterrupt"]
    assert seconds < 2.0


RUNNER_AT_EXIT = """
import time, kestrum_testing as native
native.runner_on_native_thread(30)
time.sleep(0.2)  # the runner sleeps
print("exiting", flush=True)
"""


def test_exit_cancels_the_runners_and_waits_for_them():
    """A runner at work when the interpreter exits is cancelled and ends (it logs as it
    ends) before the process tears down the module's state; nothing waits for its 30 s."""
    code, lines, errors, seconds = run_child(RUNNER_AT_EXIT)
    assert (code, errors) == (0, "")
    # (Its log message may follow, printed once the exit gave the channels their plain sinks.)
    assert lines[:2] == ["exiting", "runner slept in full: 0"]
    assert seconds < 2.0


# 20 children, made by fork before the module is imported (the vendor's packages, slow to
# import, once before), each with a daemon thread that runs Python for a call over and over
# when its interpreter exits. Prints the children's exit statuses.
RUNNING_PYTHON = """
import os, sys, threading, time
road = sys.argv[1]
if road == "D-Wave solve":
    import dwave.system.samplers
    from tests.fakes import dwave_samplers
    dwave.system.samplers.DWaveSampler = dwave_samplers.MockQpu

def child():
    import kestrum
    started = threading.Event()

    def forever(step):
        def run():
            while True:
                try:
                    step()
                except RuntimeError:  # a call that the exit ended (KeyboardInterrupt)
                    pass
                started.set()
        threading.Thread(target=run, daemon=True).start()

    if road == "warnings":
        import warnings
        warnings.simplefilter("always")
        devnull = os.open(os.devnull, os.O_WRONLY)  # each write lets go of the interpreter lock
        warnings.showwarning = lambda message, *args, **kwargs: os.write(devnull, str(message).encode())
        def convert():
            q = kestrum.VariableGenerator().array("Binary", 40, 2)
            rows = kestrum.ConstraintList([kestrum.equal_to(q[k, 0] + q[k, 1], 0.5) for k in range(40)])  # each warns
            degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
            kestrum.Model(q.sum(), rows).to_intermediate_model(degrees)
        forever(convert)
    elif road == "log records":
        import logging
        logging.getLogger("kestrum").handlers[:] = [logging.NullHandler()]
        t = kestrum.VariableGenerator().array("Binary", (8, 8)).T
        forever(t.ravel)  # a strided view's copy logs a warning
    else:
        q = kestrum.VariableGenerator().array("Binary", 6)
        client = kestrum.DWaveSamplerClient()
        client.parameters.num_reads = 10
        model = kestrum.Model((q.sum() - 2) ** 2)
        forever(lambda: kestrum.solve(model, client))
    started.wait()
    time.sleep(0.1)
    sys.exit(0)  # the interpreter's own exit

pids = []
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        child()
    pids.append(pid)
print([os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids])
"""


@pytest.mark.parametrize("road", ["warnings", "log records", "D-Wave solve"])
def test_exit_while_a_thread_runs_python_in_a_call_ends_normally(road):
    """A daemon thread runs Python for a call over and over (the warning sink, the log sink,
    the D-Wave sampler and embedding on the vendor's mock) when the interpreter exits: the
    exit ends it there, and each of 20 processes ends with status 0 and nothing on stderr."""
    code, lines, errors, _ = run_child(RUNNING_PYTHON, road)
    assert (code, lines, errors) == (0, [str([0] * 20)], "")


# ------------------------------------------------------------------ parallel_solve owns its arguments

OWNED_LISTS = """
import gc, threading, time
import dwave.system.samplers
import kestrum
from tests.fakes import dwave_samplers

made = []

class Slow(dwave_samplers.HybridBqm):
    def __init__(self, **kwargs):
        made.append(kwargs["solver"])
        super().__init__(**kwargs)

    def sample_qubo(self, Q, **kwargs):
        time.sleep(0.03)  # other threads run meanwhile
        return super().sample_qubo(Q, **kwargs)

dwave.system.samplers.LeapHybridSampler = Slow
g = kestrum.VariableGenerator()
x = g.array("Binary", 2)
models = [kestrum.Model(x[0] * x[1] - (k + 1) * x[0]) for k in range(6)]
clients = [kestrum.LeapHybridSamplerClient(solver=f"passed-{k}") for k in range(6)]
others = []

def meddle():
    time.sleep(0.01)
    models.clear()
    clients.clear()
    gc.collect()
    for k in range(6):
        others.append(kestrum.Model(x[0] + x[1]))
        others.append(kestrum.LeapHybridSamplerClient(solver=f"NEVER-PASSED-{k}"))

meddler = threading.Thread(target=meddle)
meddler.start()
results = kestrum.parallel_solve(models, clients)
meddler.join()
print(made)
print([r.best.objective for r in results])
"""


def test_parallel_solve_owns_the_clients_and_models_of_its_lists():
    """Another thread empties the caller's lists while the call runs (its sampler calls let
    other threads run): the call still solves the models with the clients it was given."""
    code, lines, errors, _ = run_child(OWNED_LISTS)
    assert code == 0, errors
    assert lines == [str([f"passed-{k}" for k in range(6)]), str([float(-(k + 1)) for k in range(6)])]


# ------------------------------------------------------------------ Ctrl+C

CTRL_C_ENDS_ONLY_CALLS_IN_FLIGHT = """
import os, signal, threading, time
import kestrum_testing as native

outcomes = {}

def hold():
    outcomes["hold"] = native.guarded_hold(1.5)

def sleep():
    try:
        outcomes["sleep"] = native.runner_sleep(30)
    except RuntimeError as error:
        outcomes["sleep"] = str(error)

threads = [threading.Thread(target=hold), threading.Thread(target=sleep)]
for thread in threads:
    thread.start()
time.sleep(0.3)
os.kill(os.getpid(), signal.SIGINT)
threads[1].join()  # the Ctrl+C was handled: the sleep ended with it
later = []
deadline = time.monotonic() + 0.4
while time.monotonic() < deadline:  # calls begun after it, while `hold` still runs
    try:
        later.append(native.runner_value(7))
    except RuntimeError as error:
        later.append(str(error))
after = native.guarded_hold(0.05)
threads[0].join()
print(outcomes["sleep"], outcomes["hold"], after, sorted(set(later)), flush=True)
"""


def test_ctrl_c_ends_the_calls_in_flight_never_a_later_one():
    """One Ctrl+C ends the two calls in flight (one at once, one that ends later on its own),
    but no call begun after it was handled, while one of those is still running."""
    code, lines, errors, _ = run_child(CTRL_C_ENDS_ONLY_CALLS_IN_FLIGHT)
    assert code == 0, errors
    assert lines == ["KeyboardInterrupt True False [7]"]


# ------------------------------------------------------------------ the pool beside parallel_solve

SETTING_DURING_PARALLEL_SOLVE = """
import os, sys, threading, time, kestrum

def settled_threads():
    previous = len(os.listdir("/proc/self/task"))
    while True:
        time.sleep(0.1)
        now = len(os.listdir("/proc/self/task"))
        if now == previous:
            return now
        previous = now

client = kestrum.TarnwellClient(url=sys.argv[1])
g = kestrum.VariableGenerator()
x = g.array("Binary", 2)
kestrum.set_num_threads(2)
before = settled_threads()
solver = threading.Thread(target=lambda: kestrum.parallel_solve([x[0] - x[1]] * 4, client, concurrency=4))
solver.start()
time.sleep(0.4)  # the four solves wait for their answers
start = time.monotonic()
kestrum.set_num_threads(6)
took = time.monotonic() - start
solver.join()
print(settled_threads() - before, took < 0.5, flush=True)
"""


def test_a_pool_setting_made_during_parallel_solve_stays(fake_service):
    """set_num_threads during another thread's parallel_solve neither waits for its remote
    solves nor is undone when the call ends: the pool keeps the 6 workers set last."""
    base = fake_service("tarnwell_service")
    slow_answers(base, [1.5] * 4)
    code, lines, errors, _ = run_child(SETTING_DURING_PARALLEL_SOLVE, base)
    assert code == 0, errors
    assert lines == ["4 True"]


EINSUM_BESIDE_SLOW_SOLVES = """
import sys, threading, time
import numpy as np
import kestrum

def einsum_seconds():
    start = time.monotonic()
    kestrum.einsum("ij,jk->ik", x, w)
    return time.monotonic() - start

g = kestrum.VariableGenerator()
x = g.array("Binary", (70, 70))
w = np.random.default_rng(0).random((70, 70))
client = kestrum.TarnwellClient(url=sys.argv[1])
y = g.array("Binary", 2)
kestrum.set_num_threads(4)
alone = min(einsum_seconds() for _ in range(3))
solver = threading.Thread(target=lambda: kestrum.parallel_solve([y[0] - y[1]] * 4, client, concurrency=4))
solver.start()
print("solving", flush=True)
sys.stdin.readline()  # the parent saw the 4 requests arrive
beside = einsum_seconds()  # while the waits last
print(alone, beside, flush=True)
solver.join()
"""


def test_einsum_beside_slow_remote_solves_keeps_the_pool(fake_service):
    """parallel_solve's waits for a service occupy no worker of the compute pool: an einsum
    beside 4 solves that wait 4 s (as many as the pool has workers) takes about as long as alone."""
    base = fake_service("tarnwell_service")
    slow_answers(base, [4] * 4)
    with child_process(EINSUM_BESIDE_SLOW_SOLVES, base) as child:
        assert child.stdout.readline().strip() == "solving"
        wait_for_posts(base, 4)
        go_on(child)
        alone, beside = map(float, child.stdout.readline().split())
        assert child.wait(timeout=30) == 0, child.stderr.read()
    # Behind the waits it would take the rest of their 4 s.
    assert beside < max(10 * alone, 0.5), (alone, beside)
