"""Paths the module is given and files it writes: every argument typed as a path
converts as Python's own file functions convert it, and every dump is written
whole or not at all."""

import json
import os
import pathlib

import pytest

import kestrum


def path_arguments(owner=kestrum, qualname="", seen=None):
    """{qualified name: "property" or "function"} of every parameter or property of the
    module typed as a path, read from the signatures the module shows."""
    seen = set() if seen is None else seen
    found = {}
    if id(owner) in seen:
        return found
    seen.add(id(owner))
    for name, value in vars(owner).items():
        full = f"{qualname}{name}"
        if isinstance(value, property):
            signatures = getattr(value.fset, "__nb_signature__", ())
            kind = "property"
        elif isinstance(value, type) and value.__module__ == "kestrum":
            found.update(path_arguments(value, full + ".", seen))
            continue
        else:
            signatures = getattr(value, "__nb_signature__", ())
            kind = "function"
        if any("os.PathLike" in signature for signature, *_ in signatures):
            found[full] = kind
    return found


CLIENTS = ["TarnwellClient", "FujitsuDA4Client", "DWaveSamplerClient", "LeapHybridSamplerClient",
           "LeapHybridCQMSamplerClient", "ToshibaSQBM2Client", "NECVA2Client", "HitachiClient", "DASClient"]
OWNERS = {name: getattr(kestrum, name) for name in CLIENTS}
OWNERS["GurobiClient.Parameters"] = lambda: kestrum.GurobiClient().parameters
PROPERTIES = [f"{client}.{name}" for client in CLIENTS for name in ("write_request_data", "write_response_data")]
PROPERTIES += [f"GurobiClient.Parameters.{name}" for name in ("log_file", "nodefile_dir", "result_file")]
# The Gurobi client's file names, read back as str (as os.fsdecode gives them), by the suffix
# each takes; test_gurobi_client.py takes them in every form.
FILE_NAMES = {"GurobiClient.library_path": ".so", "GurobiClient.write_request_data": ".lp",
              "GurobiClient.write_response_data": ".sol", "GurobiClient.Parameters.sol_files": ""}
OWNERS["GurobiClient"] = kestrum.GurobiClient


def a_model():
    x = kestrum.VariableGenerator().array("Binary", 2)
    return kestrum.Model(x[0] * x[1] - x[0])


FUNCTIONS = {
    "load_lp": kestrum.load_lp,
    "save_lp": lambda path: kestrum.save_lp(a_model(), path),
    "load_qplib": kestrum.load_qplib,
    "save_qplib": lambda path: kestrum.save_qplib(a_model(), path),
    "GurobiClient.__init__": kestrum.GurobiClient,
}


def test_the_table_names_every_path_argument():
    expected = {name: "property" for name in PROPERTIES + list(FILE_NAMES)} | {name: "function" for name in FUNCTIONS}
    assert path_arguments() == expected


class FsPath:
    """An os.PathLike giving `value`, or raising `raises`."""

    def __init__(self, value=None, raises=None):
        self.value, self.raises = value, raises

    def __fspath__(self):
        if self.raises is not None:
            raise self.raises("no path today")
        return self.value


# Paths the file system cannot take, and objects that are paths of no kind.
REFUSED = {
    "str with a NUL": "dump\0.json",
    "bytes with a NUL": b"dump\0.json",
    "os.PathLike with a NUL": FsPath("dump\0.json"),
    "os.PathLike with a NUL in bytes": FsPath(b"\0"),
    "NUL alone": "\0",
    "unencodable str": "dump\ud800.json",
    "os.PathLike that raises": FsPath(raises=LookupError),
    "os.PathLike of an int": FsPath(5),
}


def python_open_error(value):
    """The exception type and text Python's own `open` raises for `value`."""
    with pytest.raises(Exception) as caught:
        open(value)
    return type(caught.value), str(caught.value)


def setter(name):
    owner, _, attribute = name.rpartition(".")
    target = OWNERS[owner]()
    return target, attribute


@pytest.mark.parametrize("value", REFUSED.values(), ids=REFUSED)
@pytest.mark.parametrize("name", PROPERTIES + list(FILE_NAMES) + list(FUNCTIONS))
def test_a_path_the_system_cannot_take_fails_as_open_fails(tmp_path, name, value):
    # Never the binding's "incompatible function arguments"; a setting keeps what it held.
    error, text = python_open_error(value)
    assert issubclass(error, ValueError) or isinstance(value, FsPath)
    if name in FUNCTIONS:
        with pytest.raises(error) as caught:
            FUNCTIONS[name](value)
    else:
        target, attribute = setter(name)
        kept = tmp_path / f"kept{FILE_NAMES.get(name, '.json')}"
        setattr(target, attribute, kept)
        with pytest.raises(error) as caught:
            setattr(target, attribute, value)
        assert getattr(target, attribute) == (str(kept) if name in FILE_NAMES else kept)
    assert str(caught.value) == text
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("form", [str, os.fsencode, FsPath, pathlib.Path, lambda p: FsPath(os.fsencode(p))],
                         ids=["str", "bytes", "os.PathLike", "pathlib.Path", "os.PathLike of bytes"])
@pytest.mark.parametrize("name", PROPERTIES)
def test_every_path_form_is_taken(tmp_path, name, form):
    target, attribute = setter(name)
    path = tmp_path / "d\xfcmp \udcff.json"  # not UTF-8 on disk: kept byte for byte
    setattr(target, attribute, form(str(path)))
    assert getattr(target, attribute) == path
    text = str(target)  # the text forms show it with replacement characters
    assert attribute not in text or "d\xfcmp \ufffd.json" in text
    setattr(target, attribute, None)
    assert getattr(target, attribute) is None


@pytest.mark.parametrize("form", [str, os.fsencode, FsPath, pathlib.Path])
@pytest.mark.parametrize("kind", ["lp", "qplib"])
def test_files_take_every_path_form(tmp_path, form, kind):
    path = tmp_path / f"m\udcff.{kind}"
    FUNCTIONS[f"save_{kind}"](form(str(path)))
    model, _ = FUNCTIONS[f"load_{kind}"](form(str(path)))
    assert os.fsencode(path.name) in os.listdir(os.fsencode(tmp_path))
    assert str(model.objective) == str(a_model().objective)


@pytest.mark.parametrize("name", PROPERTIES + list(FILE_NAMES) + list(FUNCTIONS))
def test_what_is_no_path_leaves_the_overload_unmatched(name):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        if name in FUNCTIONS:
            FUNCTIONS[name](5)
        else:
            setattr(*setter(name), 5)


# ---------------------------------------------------------------- dumps, whole or not at all

# A dry run of each client writes its request dump (every client writes it with the module's one
# file writer; SQBM+ sends QPLIB text here, made in memory, so that the limit meets the dump
# alone); the response dump of a solve with the hosted service's fake.
DUMP_WRITER = """
import resource, signal, sys
import numpy as np
import kestrum
from tests.fakes.gurobi import FAKE

name, setting, path, url, limit = sys.argv[1:6]
x = kestrum.VariableGenerator().array("Ising" if name == "HitachiClient" else "Binary", 60)
objective = x @ np.random.default_rng(0).integers(1, 1000, (60, 60)) @ x
client = kestrum.GurobiClient(str(FAKE)) if name == "GurobiClient" else getattr(kestrum, name)()
if name == "ToshibaSQBM2Client":
    client.solver = "Pubo"
if url:
    client.url, client.token = url, "tw-token"
setattr(client, setting, path)
# Files may not grow beyond the limit, and growing one fails with EFBIG instead of a signal.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    client.solve(objective, dry_run=not url)
    print("written")
except RuntimeError as error:
    print(error)
"""

DUMPS = [(name, "write_request_data") for name in CLIENTS + ["GurobiClient"]]
DUMPS.append(("TarnwellClient", "write_response_data"))


def write_dump(fake_service, name, setting, path, limit):
    import subprocess
    import sys

    from tests.fakes.gurobi import FAKE

    if name == "GurobiClient" and not FAKE.exists():
        pytest.skip("the fake Gurobi library is built with KESTRUM_TEST_MODULES")
    url = fake_service("tarnwell_service", "--token", "tw-token") if setting == "write_response_data" else ""
    root = pathlib.Path(__file__).resolve().parent.parent
    child = subprocess.run([sys.executable, "-c", DUMP_WRITER, name, setting, str(path), url, str(limit)],
                           capture_output=True, text=True, timeout=120, cwd=root,
                           env={**os.environ, "PYTHONPATH": os.pathsep.join([str(root), *sys.path])})
    assert child.returncode == 0, child.stderr
    return child.stdout


def suffix(name):
    return ".lp" if name == "GurobiClient" else ".dump"


@pytest.mark.parametrize("name, setting", DUMPS)
def test_a_dump_that_cannot_be_written_whole_leaves_the_path_as_it_was(fake_service, tmp_path, name, setting):
    # The file system takes 4 KiB of the dump (tens of KiB), then refuses the rest.
    earlier = tmp_path / f"earlier{suffix(name)}"
    earlier.write_bytes(b"an earlier dump\n")
    missing = tmp_path / f"missing{suffix(name)}"
    limit = 256 if setting == "write_response_data" else 4096
    for path in (earlier, missing):
        outcome = write_dump(fake_service, name, setting, path, limit)
        if name == "GurobiClient":
            assert outcome != "written\n"  # the library's own error
        else:
            assert outcome == f"Failed to write file to {path}: File too large\n"
    assert earlier.read_bytes() == b"an earlier dump\n"
    assert list(tmp_path.iterdir()) == [earlier]  # nothing of the failed writes is left


@pytest.mark.parametrize("name, setting", DUMPS)
def test_a_dump_replaces_an_earlier_file_whole(fake_service, tmp_path, name, setting):
    fresh, earlier = tmp_path / f"fresh{suffix(name)}", tmp_path / f"earlier{suffix(name)}"
    earlier.write_bytes(b"x" * (1 << 20))  # longer than the dump: nothing of it may remain
    earlier.chmod(0o640)
    for path in (fresh, earlier):
        assert write_dump(fake_service, name, setting, path, 1 << 30) == "written\n"
    if setting == "write_response_data":  # each answer has its own times: both whole JSON
        assert json.loads(earlier.read_bytes()).keys() == json.loads(fresh.read_bytes()).keys()
    else:
        assert earlier.read_bytes() == fresh.read_bytes()
    assert len(fresh.read_bytes()) > 256
    umask = os.umask(0)
    os.umask(umask)
    # An earlier file keeps its permissions; a new one gets the umask's, as open() gives.
    assert (earlier.stat().st_mode & 0o777, fresh.stat().st_mode & 0o777) == (0o640, 0o666 & ~umask)
    assert sorted(tmp_path.iterdir()) == sorted([fresh, earlier])


def dry_run_dump(path):
    client = kestrum.TarnwellClient()
    client.write_request_data = path
    x = kestrum.VariableGenerator().array("Binary", 3)
    client.solve(x[0] * x[1] - x[2], dry_run=True)


@pytest.mark.parametrize("place", ["relative", "link", "device", "read-only", "directory", "missing directory"])
def test_dump_destinations(tmp_path, monkeypatch, place):
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "target.json"
    target.write_text("earlier")
    before = set(tmp_path.iterdir())
    if place == "relative":
        dry_run_dump("target.json")
        assert json.loads(target.read_text())
    elif place == "link":  # the file it leads to is replaced; the link stays
        (tmp_path / "link.json").symlink_to("target.json")
        dry_run_dump(tmp_path / "link.json")
        assert (tmp_path / "link.json").is_symlink() and json.loads(target.read_text())
    elif place == "device":  # written in place: no file beside it
        dry_run_dump("/dev/null")
    else:
        path = {"read-only": target, "directory": tmp_path, "missing directory": tmp_path / "no" / "d.json"}[place]
        target.chmod(0o444)
        if place == "read-only" and os.access(target, os.W_OK):
            pytest.skip("the file system lets this user write a read-only file")
        reason = {"read-only": "Permission denied", "directory": "Is a directory",
                  "missing directory": "No such file or directory"}[place]
        with pytest.raises(RuntimeError, match=f"^Failed to write file to {path}: {reason}$"):
            dry_run_dump(path)
        assert target.read_text() == "earlier"
    assert set(tmp_path.iterdir()) == before | ({tmp_path / "link.json"} if place == "link" else set())
