import os
import shutil
import subprocess
import sys
from pathlib import Path

import warnings

import pytest

from tests.fakes import control
from tests.fakes.control import stop

ROOT = Path(__file__).resolve().parent.parent


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """Temporary folders go to a folder of the session's own in the build tree: pytest's
    default leaves its per-user folder behind in the system's temporary folder."""
    if config.option.basetemp is None:
        sessions = ROOT / "build" / "pytest"
        sessions.mkdir(parents=True, exist_ok=True)
        config.option.basetemp = config._kestrum_basetemp = sessions / f"session-{os.getpid()}"


def pytest_sessionfinish(session, exitstatus):
    """As pytest does with its own folder under the "failed" retention policy: a failed
    session's folder stays as evidence, a passed one's goes."""
    basetemp = getattr(session.config, "_kestrum_basetemp", None)
    if basetemp is None or not basetemp.exists():
        return
    if exitstatus == 0 or not any(basetemp.iterdir()):
        shutil.rmtree(basetemp, ignore_errors=True)


@pytest.fixture
def fake_service():
    """Starts a fake service of tests/fakes/ in its own process (a server thread in
    the test process would share the interpreter lock with the calls under test,
    and tests of that lock count the steps of other threads) and returns its base URL."""
    processes = []

    def start(name, *args):
        return start_fake(processes, name, *args)

    yield start
    for process in processes:
        stop(process)


def start_fake(processes, name, *args):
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


@pytest.fixture(scope="module")
def module_fake_service():
    """Each fake (by its arguments) started once per test module; see shared_fake."""
    processes, urls = [], {}

    def start(name, *args):
        if (name, args) not in urls:
            urls[name, args] = start_fake(processes, name, *args)
        return urls[name, args]

    yield start
    for process in processes:
        stop(process)


@pytest.fixture
def shared_fake(module_fake_service):
    """As fake_service, for a fake whose POST /_reset drops every scripted answer and recorded
    request: one process per module, reset for each test (a start costs a quarter of a second).
    A test that leaves an answer pending (Ctrl+C) starts its own."""

    def start(name, *args):
        base = module_fake_service(name, *args)
        control.reset(base)
        return base

    return start


class CertificateAuthority:
    """A throw-away certificate authority and the server certificates it issued."""

    def __init__(self, directory):
        import trustme

        self._ca = trustme.CA()
        self._directory = directory
        self._issued = {}
        self.ca_pem_path = str(directory / "ca.pem")
        self._ca.cert_pem.write_to_path(self.ca_pem_path)

    def server_files(self, host="localhost"):
        """(cert_path, key_path) of a server certificate for `host` and 127.0.0.1."""
        if host not in self._issued:
            names = [host] if host == "127.0.0.1" else [host, "127.0.0.1"]
            cert = self._ca.issue_cert(*names)
            stem = self._directory / f"server-{len(self._issued)}"
            cert_path, key_path = f"{stem}.pem", f"{stem}.key"
            cert.cert_chain_pems[0].write_to_path(cert_path)
            for pem in cert.cert_chain_pems[1:]:
                pem.write_to_path(cert_path, append=True)
            cert.private_key_pem.write_to_path(key_path)
            self._issued[host] = (cert_path, key_path)
        return self._issued[host]


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A test certificate authority: `.ca_pem_path`, `.server_files(host)`."""
    return CertificateAuthority(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def https_service(fake_service, test_ca):
    """Starts a fake service over TLS with a certificate of `test_ca` and
    returns "https://localhost:PORT"."""

    def start(name="tarnwell_service", *args):
        cert, key = test_ca.server_files("localhost")
        url = fake_service(name, "--https", cert, key, *args)
        return "https://localhost:" + url.rsplit(":", 1)[1]

    return start


@pytest.fixture
def connect_proxy(fake_service):
    """Starts the fake proxy (Basic authentication when `user` is given) and
    returns its URL."""

    def start(user=None, password=None):
        args = []
        if user is not None:
            args += ["--user", user]
        if password is not None:
            args += ["--password", password]
        return fake_service("connect_proxy", *args)

    return start


@pytest.fixture
def scratch(tmp_path):
    """A folder for what a test builds to run (environments, caches): removed once the
    test has run, passed or failed. Hundreds of MB that show nothing a failure's own
    message does not; what shows it (scripts, outputs) goes in tmp_path."""
    folder = tmp_path / "scratch"
    folder.mkdir()
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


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


@pytest.fixture
def restore_threads():
    """The pool's size as it was before the test, whatever the test set."""
    import kestrum
    import kestrum_testing

    count = kestrum_testing.thread_count()
    yield
    kestrum.set_num_threads(count)
