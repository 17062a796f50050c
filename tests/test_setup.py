"""The set-up and the build: which environment `make` installs into, and the one
nanobind version the build takes."""

import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BASE_PYTHON = Path(sys.base_prefix) / "bin" / "python3"


def env_python(python):
    """The interpreter `make` would install into and run with, for PYTHON=python."""
    done = subprocess.run(["bash", str(ROOT / "scripts" / "setup.sh"), "--python"], capture_output=True,
                          text=True, timeout=60, env={**os.environ, "PYTHON": str(python)}, check=True)
    return done.stdout.strip()


def test_a_virtual_environment_interpreter_is_used_as_it_is(tmp_path):
    # A venv's interpreter is a link to its base one: only sys.prefix tells them apart.
    subprocess.run([str(BASE_PYTHON), "-m", "venv", "--without-pip", str(tmp_path / "env")], check=True, timeout=120)
    assert env_python(tmp_path / "env" / "bin" / "python") == str(tmp_path / "env" / "bin" / "python")


@pytest.mark.skipif(sys.prefix == sys.base_prefix, reason="needs a base interpreter apart from this one")
def test_an_interpreter_outside_a_virtual_environment_gets_dot_venv():
    assert env_python(BASE_PYTHON) == str(ROOT / ".venv" / "bin" / "python")


def test_the_build_takes_only_the_pinned_nanobind(tmp_path):
    pinned = {re.split("[=<>]", requirement)[0]: requirement
              for requirement in tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]["requires"]}
    development = re.search(r"^nanobind==(\S+)", (ROOT / "requirements-dev.txt").read_text(), re.M).group(1)
    assert pinned["nanobind"] == f"nanobind=={development}"

    # Another version on the path: the CMake step names the wanted one and writes nothing.
    (tmp_path / "other" / "nanobind").mkdir(parents=True)
    (tmp_path / "other" / "nanobind" / "__init__.py").write_text('__version__ = "2.9.0"\n')
    cmake = shutil.which("cmake", path=os.pathsep.join([str(Path(sys.executable).parent), os.environ["PATH"]]))
    work = tmp_path / "work"
    work.mkdir()
    done = subprocess.run([cmake, f"-DPython_EXECUTABLE={sys.executable}", "-P",
                           str(ROOT / "cmake" / "PatchedNanobind.cmake")], cwd=work, capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": str(tmp_path / "other")})
    message = " ".join(done.stderr.split())
    assert done.returncode != 0
    assert f"kestrum builds with nanobind {development}" in message and "has nanobind 2.9.0" in message, message
    assert list(work.iterdir()) == []


def test_each_development_package_is_pinned_once():
    names = []
    for line in (ROOT / "requirements-dev.txt").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            name, version = line.split("==")  # as scripts/setup.sh reads it
            names.append(re.sub(r"[-_.]+", "-", name.strip()).lower())
    assert sorted({name for name in names if names.count(name) > 1}) == []
