"""The module in children made by fork: multiprocessing's pools, os.fork after the parent
used nothing or everything (the compute pool, the warning channel, a runner, calls still
waiting on other threads), a forkserver that preloads the module, the pool size and Ctrl+C
in the child, and the parent afterwards. Each case runs in a process group of its own with
a time-out: a child that waits for the parent's workers never returns."""

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kestrum
import kestrum_testing as native
from tests.interrupt import ROOT, python_sigint

# Its runtime keeps the parent's threads registered in a child and stops at the first thread
# the child starts (their ids come back).
pytestmark = pytest.mark.skipif("libtsan" in open("/proc/self/maps").read(),
                                reason="ThreadSanitizer does not follow threads started after a fork")


def convert(n=60):
    q = kestrum.VariableGenerator().array("Binary", n, n)
    return len((q.sum() + kestrum.one_hot(q, axis=1) + kestrum.one_hot(q, axis=0)).to_unconstrained_poly())


def work(_=None):
    """What the children do, with results a parent can compare: a conversion and an einsum
    on the pool, warnings from a conversion and from a runner's worker, a Parallel embedding."""
    import warnings
    import zlib

    from tests.test_embed import clique_poly, kings

    a = kestrum.VariableGenerator().array("Binary", 40, 40)
    product = str(kestrum.einsum("ij,jk->ik", a, np.ones((40, 40))))
    # A gathered array anchors its allocator, taken and given back under a lock held across fork.
    product += str(a.ravel().take((np.arange(48_000) % 1_600).tolist()).sum())
    q = kestrum.VariableGenerator().array("Binary", 3, 2)
    rows = kestrum.ConstraintList([kestrum.equal_to(q[k, 0] + q[k, 1], 0.5) for k in range(3)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kestrum.Model(q.sum(), rows).to_intermediate_model(kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"}))
        slept = native.runner_sleep(0.01, [], ["from a runner"])
    chains = kestrum.embed(clique_poly(3), kings(), "Parallel", 5.0)[1]
    return (convert(), len(product), zlib.crc32(product.encode()), slept, [str(w.message)[:22] for w in caught],
            len(chains) == 3 and all(map(len, chains)))


SCRIPT = """
import multiprocessing, os, signal, sys, threading, time
from concurrent.futures import ProcessPoolExecutor
import kestrum, kestrum_testing as native
from tests.test_fork import convert, work

scenario = sys.argv[1]


def tasks():
    # Threads of this process once joined ones have left /proc.
    previous = None
    while (now := len(os.listdir("/proc/self/task"))) != previous:
        previous = now
        time.sleep(0.05)
    return now


def in_child(run):
    # os.fork: `run` in the child, its printed result read back through a pipe.
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        out = os.fdopen(write, "w", buffering=1)
        try:
            run(out)
        except BaseException as error:
            print("child failed", repr(error), file=out)
        finally:
            out.close()
            os._exit(0)
    os.close(write)
    return pid, os.fdopen(read)


def waiting_calls(fifo):
    # Calls that wait on other threads while the parent forks, each with its Ctrl+C handler
    # installed: a runner's worker sleeping, then a file write waiting for its reader.
    ended = []
    def call(f):
        try:
            ended.append(f())
        except RuntimeError as error:
            ended.append(str(error))
    threads = [threading.Thread(target=call, args=(lambda: native.runner_sleep(60),)),
               threading.Thread(target=call, args=(lambda: kestrum.save_lp(kestrum.Model(kestrum.Poly(1)), fifo),))]
    for thread in threads:
        thread.start()
        time.sleep(0.3)
    def end():
        # The parent's calls end as they would without the fork: the write once read, the
        # runner by Ctrl+C (the handler of its guard is back once the write's guard let go).
        with open(fifo, "rb") as reader:
            written = reader.read()
        threads[1].join()
        os.kill(os.getpid(), signal.SIGINT)
        threads[0].join()
        return ended, len(written) > 0
    return end


if scenario in ("pool", "executor", "forkserver"):
    if scenario == "forkserver":
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["kestrum", "tests.test_fork"])
    else:
        context = multiprocessing.get_context("fork")
        expected = work()
    if scenario == "executor":
        with ProcessPoolExecutor(2, mp_context=context) as pool:
            results = list(pool.map(work, range(2)))
    else:
        with context.Pool(2) as pool:
            results = pool.map(work, range(2))
    if scenario == "forkserver":
        expected = work()
    print(results == [expected] * 2, expected)

elif scenario in ("cold", "warm", "ctrl_c"):
    if scenario == "cold":
        native.warn_on_worker(0, ["queued in the parent"])  # the parent delivers it, the child never
    else:
        expected = work()
        end = waiting_calls(sys.argv[2])
    def run(out):
        print(native.backlog_sizes(), repr(work()), file=out)
        if scenario == "ctrl_c":
            from tests.test_embed import clique_poly, kings
            poly, graph = clique_poly(40), kings(20, 20)  # no embedding: the search runs until Ctrl+C
            print("ready", file=out)
            try:
                kestrum.embed(poly, graph, "Parallel", 60.0)
            except RuntimeError as error:
                print("caught", repr(str(error)), time.monotonic(), file=out)
            try:
                print("sleeping", file=out)
                time.sleep(30)
            except KeyboardInterrupt:
                print("python KeyboardInterrupt", file=out)
    pid, lines = in_child(run)
    result = lines.readline().strip()
    if scenario == "ctrl_c":
        assert lines.readline().strip() == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        os.kill(pid, signal.SIGINT)
        caught = lines.readline().split()
        print(caught[:2], float(caught[2]) - sent < 1.0)
        assert lines.readline().strip() == "sleeping"
        time.sleep(0.2)
        os.kill(pid, signal.SIGINT)
        print(lines.readline().strip())
    print(os.waitpid(pid, 0)[1])
    if scenario == "cold":
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            native.flush()
        print(native.backlog_sizes() == (0, 0), [str(w.message) for w in caught])
        expected = work()
    print(result == f"(0, 0) {expected!r}", result)
    if scenario != "cold":
        # The parent's own calls, handler and pool are as they were.
        print(end(), work() == expected)

elif scenario == "busy":
    # Threads without the interpreter lock keep busy the parts that fork hands over (the pool,
    # gathers and the anchors they take, term-map indexes, the graph cache, queued messages)
    # while children are forked one after another.
    import warnings
    q = kestrum.VariableGenerator().array("Binary", 1_600)
    positions = [k % 1_600 for k in range(48_000)]
    taken = str(q.take(positions).sum())
    expected = native.use_fork_parts()
    native.start_busy_parts()
    def run(out):
        queued = native.backlog_sizes()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            used = native.use_fork_parts()
            native.warn(0, "from the child")
            native.flush()
        print(queued, used == expected, str(q.take(positions).sum()) == taken, [str(w.message) for w in caught],
              file=out)
    children = set()
    for _ in range(int(sys.argv[2])):
        pid, lines = in_child(run)
        children.add((lines.readline().strip(), os.waitpid(pid, 0)[1]))
    rounds = native.stop_busy_parts()
    with warnings.catch_warnings(record=True):
        native.flush()
    print(children, rounds > 0, native.use_fork_parts() == expected)

elif scenario == "threads":
    kestrum.set_num_threads(3)
    native.set_num_threads(3)
    expected = work()
    def run(out):
        before = tasks()
        a = kestrum.VariableGenerator().array("Binary", 40, 40)
        product = str(kestrum.einsum("ij,jk->ik", a, a))
        started = tasks() - before
        kestrum.set_num_threads(2)
        after_reset = tasks() - before
        same = str(kestrum.einsum("ij,jk->ik", a, a)) == product
        print(started, after_reset, same, native.thread_count(), native.distinct_workers(6, 3), file=out)
        print(repr(work()), file=out)
    pid, lines = in_child(run)
    print(lines.readline().strip())
    print(lines.readline().strip() == repr(expected), os.waitpid(pid, 0)[1], work() == expected)
"""


def run_script(*args, timeout=60):
    """SCRIPT with `args` in a process group of its own, killed whole at the time-out; its
    standard output lines."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT)] + sys.path)}
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCRIPT), *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=ROOT, env=env, start_new_session=True,
                             preexec_fn=python_sigint)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail(f"{args[0]}: no end within {timeout} s")
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 0, err
    return out.splitlines()


@pytest.mark.parametrize("scenario", ["pool", "executor", "forkserver"])
def test_multiprocessing_children_use_the_pool(scenario):
    """multiprocessing's fork pools after the parent used the module, and a forkserver that
    preloads it: every child gives the parent's results."""
    same, expected = run_script(scenario)[0].split(" ", 1)
    assert same == "True"
    assert "from a runner" in expected and "infeasible constraint" in expected


@pytest.mark.parametrize("scenario", ["cold", "warm", "ctrl_c"])
def test_os_fork_child(scenario, tmp_path):
    """os.fork after the parent only imported the module and queued a warning (cold), or used
    all of it and has calls waiting on other threads (warm): the child gives the parent's
    results without the parent's queued warning, Ctrl+C ends its long call and afterwards
    reaches Python, and the parent's queued warning, waiting calls, pool and handler still work."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    lines = run_script(scenario, str(fifo))
    if scenario == "ctrl_c":
        assert lines[:2] == ["['caught', \"'KeyboardInterrupt'\"] True", "python KeyboardInterrupt"]
        lines = lines[2:]
    assert lines[0] == "0"  # the child's status
    if scenario == "cold":
        assert lines.pop(1) == "True ['queued in the parent']"
    assert lines[1].startswith("True (0, 0) (216001,")
    if scenario != "cold":
        assert lines[2] == "([None, 'KeyboardInterrupt'], True) True"


@pytest.mark.skipif("libasan" in open("/proc/self/maps").read(),
                    reason="AddressSanitizer's allocator is not held across fork: a child of threads that "
                           "allocate may find its lock taken")
def test_fork_while_threads_hold_the_parts_locks():
    """Children forked while threads without the interpreter lock gather on the pool, build
    term-map indexes, read the graph cache and queue messages: each child finds every lock free
    and no queued message, and the parent goes on."""
    lines = run_script("busy", "12")
    assert lines == ["{(\"(0, 0) True True ['from the child']\", 0)} True True"]


def test_set_num_threads_in_a_fork_child():
    """The child starts a pool of the parent's size on first use, and resizes it."""
    lines = run_script("threads")
    assert lines == ["3 2 True 3 3", "True 0 True"]
