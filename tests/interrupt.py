"""Ctrl+C during a request: a child process runs a script that prints "ready",
then makes the call; once the fake has recorded the call's POST, the test sends
SIGINT and reads how the call ended."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

from tests.fakes import control

ROOT = pathlib.Path(__file__).resolve().parent.parent


def python_sigint():
    """preexec_fn of every child a test sends Ctrl+C: SIGINT back to its default
    action, so that the child's Python installs its own handler as it does in a
    terminal. A child inherits an ignored SIGINT (the suite run as a background
    job of a script), and Python leaves an ignored SIGINT ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupt_during_post(base, script, posts_before=0, method="POST"):
    """Starts the child, sends SIGINT once more than `posts_before` POSTs (requests of
    `method`) reached
    the fake at `base`, and checks that the call raised RuntimeError
    "KeyboardInterrupt" (printed as `error 'KeyboardInterrupt' <monotonic time>`)
    within 0.5 s. Returns the running child; the caller reads on and closes it."""
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, cwd=ROOT,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, preexec_fn=python_sigint,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 20
        while sum(r["method"] == method for r in control.requests(base)) <= posts_before:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert words[:2] == ["error", "'KeyboardInterrupt'"]
        assert float(words[2]) - sent < 0.5
    except BaseException:
        child.kill()
        child.stdout.close()
        raise
    return child


def check_ctrl_c_during_solve(base, client_class, variable_type, response_path):
    """Ctrl+C while a `client_class` client at `base` waits for the answer of its POST
    /solve (scripted to come after 30 s): the call raises at once, the child ends
    cleanly and the response dump at `response_path` is not written."""
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": "{}", "delay": 30}])
    script = textwrap.dedent(
        f"""
        import time, kestrum
        gen = kestrum.VariableGenerator()
        client = kestrum.{client_class}(url={base!r})
        client.write_response_data = {str(response_path)!r}
        print("ready", flush=True)
        try:
            client.solve(gen.scalar({variable_type!r}))
        except RuntimeError as e:
            print("error", repr(str(e)), time.monotonic(), flush=True)
        """
    )
    child = interrupt_during_post(base, script)
    try:
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.stdout.close()
    assert not response_path.exists()
