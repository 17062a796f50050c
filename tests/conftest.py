import os
import subprocess
import sys
from pathlib import Path

import warnings

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def fake_service():
    """Starts a fake service of tests/fakes/ in its own process (the module keeps
    the interpreter lock while it waits for a service, so a server thread in
    the test process would never run) and returns its base URL."""
    processes = []

    def start(name, *args):
        process = subprocess.Popen(
            [sys.executable, "-m", f"tests.fakes.{name}", *args],
            cwd=ROOT,
            stdout=subprocess.PIPE,
            text=True,
            env={**os.environ, "PYTHONPATH": str(ROOT)},
        )
        processes.append(process)
        line = process.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"fake service {name} did not start: {line!r}")
        return f"http://127.0.0.1:{int(line.split()[1])}"

    yield start
    for process in processes:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()


@pytest.fixture
def gen():
    """A fresh variable generator."""
    from kestrum import VariableGenerator

    return VariableGenerator()


@pytest.fixture
def q(gen):
    """Four Binary variables of `gen`."""
    return [gen.scalar("Binary") for _ in range(4)]


@pytest.fixture
def caught():
    """Every warning raised inside the test, recorded."""
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("always")
        yield records
