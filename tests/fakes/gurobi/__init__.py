"""The fake Gurobi library (tests/fakes/gurobi/fake_gurobi.cpp, built beside the module):
where it is, and pytest fixtures that read its record of calls and make a client of it."""

import importlib.util
import json
import pathlib

import pytest

import kestrum

BUILD = pathlib.Path(kestrum.__file__).resolve().parent
FAKE = BUILD / "libgurobi_fake.so"
FAKE_WITHOUT_TUNE = BUILD / "libgurobi_fake_notune.so"
ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


@pytest.fixture
def calls(tmp_path, monkeypatch):
    """The fake library's record of the calls made from now on, as a list of dicts."""
    log = tmp_path / "gurobi_calls.jsonl"
    monkeypatch.setenv("FAKE_GUROBI_LOG", str(log))
    for name in ["FAKE_GUROBI_VERSION", "FAKE_GUROBI_LICENSE", "FAKE_GUROBI_FAIL", "FAKE_GUROBI_MISSING",
                 "FAKE_GUROBI_STATUS", "FAKE_GUROBI_SLOW", "FAKE_GUROBI_PROGRESS", "FAKE_GUROBI_TUNE_COUNT",
                 "FAKE_GUROBI_SOLCOUNT", "FAKE_GUROBI_RUNTIME", "FAKE_GUROBI_ONE"]:
        monkeypatch.delenv(name, raising=False)

    def read(name=None):
        if not log.exists():
            return []
        # A file name that is not UTF-8 is kept as os.fsdecode keeps it.
        records = [json.loads(line) for line in log.read_text(errors="surrogateescape").splitlines()]
        return [r for r in records if name is None or r["call"] == name]

    return read


@pytest.fixture
def client(calls):
    return kestrum.GurobiClient(str(FAKE))


# The fake is built and installed with the test-only module; where that module is, the fake must be too.
needs_fake = pytest.mark.skipif(importlib.util.find_spec("kestrum_testing") is None,
                                reason="the fake Gurobi library is built with KESTRUM_TEST_MODULES")
