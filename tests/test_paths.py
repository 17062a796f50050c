"""Paths the module is given and files it writes: every argument typed as a path
converts as Python's own file functions convert it, and every dump is written
whole or not at all."""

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


def a_model():
    x = kestrum.VariableGenerator().array("Binary", 2)
    return kestrum.Model(x[0] * x[1] - x[0])


FUNCTIONS = {
    "load_lp": kestrum.load_lp,
    "save_lp": lambda path: kestrum.save_lp(a_model(), path),
    "load_qplib": kestrum.load_qplib,
    "save_qplib": lambda path: kestrum.save_qplib(a_model(), path),
}


def test_the_table_names_every_path_argument():
    expected = {name: "property" for name in PROPERTIES} | {name: "function" for name in FUNCTIONS}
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
@pytest.mark.parametrize("name", PROPERTIES + list(FUNCTIONS))
def test_a_path_the_system_cannot_take_fails_as_open_fails(tmp_path, name, value):
    # Never the binding's "incompatible function arguments"; a setting keeps what it held.
    error, text = python_open_error(value)
    assert issubclass(error, ValueError) or isinstance(value, FsPath)
    if name in FUNCTIONS:
        with pytest.raises(error) as caught:
            FUNCTIONS[name](value)
    else:
        target, attribute = setter(name)
        setattr(target, attribute, tmp_path / "kept.json")
        with pytest.raises(error) as caught:
            setattr(target, attribute, value)
        assert getattr(target, attribute) == tmp_path / "kept.json"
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


@pytest.mark.parametrize("name", PROPERTIES + list(FUNCTIONS))
def test_what_is_no_path_leaves_the_overload_unmatched(name):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        if name in FUNCTIONS:
            FUNCTIONS[name](5)
        else:
            setattr(*setter(name), 5)
