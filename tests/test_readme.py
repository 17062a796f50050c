"""README.md's Python listings run as they stand, and examples/quickstart.py
solves the README's first model.

The ```python blocks of the README are one session, as a reader takes them:
each listing builds on the names of those above it. So they run chained, in
the README's order, in one interpreter (a subprocess, in a scratch folder for
the files they write), against the stand-in of the hosted service started
here, with the url it printed in place of the README's placeholder. Each block
keeps its README line numbers, so a traceback or a mypy report names the
README's own line. mypy checks the same session: a name given two types, or
used before it is defined, fails as a listing that no longer runs does.

The same session runs again in fresh virtual environments that hold only the
module's wheel and the packages the README's `pip install . ...` lines name,
so that a package a listing needs and the README does not name fails here.
"""

import os
import re
import subprocess
import sys
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import kestrum
from tests.fakes.control import stop
from tests.hostile import uninstrumented
from tests.test_setup import user_wheel
from tests.test_standin import launch

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PLACEHOLDER = "http://127.0.0.1:40123"  # the url of the stand-in as the README starts it
FIRST_ANSWER = "7.0 True"  # what the README's first listing says it prints


def listings(text):
    """(first line number, code) of every ```python block."""
    blocks = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, re.S | re.M):
        blocks.append((text.count("\n", 0, match.start(1)) + 1, match.group(1)))
    return blocks


def session(text, url, keep=lambda code: True):
    """The listings (those `keep` takes) as one script whose line numbers are the README's."""
    lines = [""] * (text.count("\n") + 1)
    for first, code in filter(lambda listing: keep(listing[1]), listings(text)):
        for offset, line in enumerate(code.splitlines()):
            lines[first - 1 + offset] = line.replace(PLACEHOLDER, url)
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def standin_url():
    process, url = launch()
    yield url
    stop(process)


def test_the_readme_names_every_client_and_its_first_listing_uses_the_standin():
    text = README.read_text(encoding="utf-8")
    clients = [name for name in dir(kestrum) if name.endswith("Client") and name[0] != "_" and name != "KestrumClient"]
    assert len(clients) >= 10
    assert [name for name in clients if f"`{name}`" not in text] == []
    first = listings(text)[0][1]
    assert PLACEHOLDER in first and FIRST_ANSWER in first
    # The listings' url is the one of the stand-in as the README starts it.
    assert f"    python3 -m tarnwell_standin --port {urlsplit(PLACEHOLDER).port}\n" in text
    assert f"    TARNWELL_URL={PLACEHOLDER} python3 examples/" in text


def test_the_readme_quotes_the_error_of_mixed_generators_as_raised():
    quoted = re.search(r'over both raises\s+`ValueError` "([^"]+)"', README.read_text(encoding="utf-8"))
    with pytest.raises(ValueError) as info:
        kestrum.VariableGenerator().scalar("Binary") + kestrum.VariableGenerator().scalar("Binary")
    assert " ".join(quoted.group(1).split()) == str(info.value)


def test_readme_listings_run_in_order_against_the_standin(standin_url, tmp_path):
    script = tmp_path / "README.md.py"
    script.write_text(session(README.read_text(encoding="utf-8"), standin_url), encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, f"a README listing failed (line numbers are README.md's):\n{done.stderr[-4000:]}"
    assert done.stdout.splitlines()[0] == FIRST_ANSWER, done.stdout[:2000]


def test_readme_listings_type_check_as_one_session(tmp_path, scratch):
    script = tmp_path / "README.md.py"
    script.write_text(session(README.read_text(encoding="utf-8"), PLACEHOLDER), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(scratch / "cache"), str(script)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"mypy on the README's listings (README.md's line numbers):\n{done.stdout}"


def test_quickstart_solves_the_readme_model_on_the_standin(standin_url):
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], cwd=ROOT,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "TARNWELL_URL": standin_url})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == FIRST_ANSWER, done.stdout
    assert "worker 0 takes task 1" in done.stdout


# ------------------------------------------------------- the packages it names

INSTALL = re.compile(r"^    pip install \. (?P<packages>[^#\n]+?) +# (?P<road>.+)$", re.M)


def roads(text):
    """(packages, what for) of each `pip install . ...` line."""
    return [(match["packages"].split(), match["road"]) for match in INSTALL.finditer(text)]


def fresh_environments(wheel, folder, package_sets):
    """One virtual environment per set of packages, each with the wheel and those
    packages alone (at the pinned versions), made side by side; their interpreters."""
    pythons, installs = [], []
    for index, packages in enumerate(package_sets):
        python = folder / f"env{index}" / "bin" / "python"
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(python.parent.parent)], check=True,
                       timeout=120)
        installs.append(subprocess.Popen(
            [sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-compile",
             "--disable-pip-version-check", "-c", str(ROOT / "requirements-dev.txt"), str(wheel), *packages],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=uninstrumented(os.environ)))
        pythons.append(python)
    for packages, install in zip(package_sets, installs):
        output = install.communicate(timeout=900)[0]
        assert install.returncode == 0, f"pip install . {' '.join(packages)}:\n{output[-3000:]}"
    return pythons


def test_readme_listings_run_with_only_the_packages_it_names(tmp_path_factory, tmp_path, scratch):
    """Each listing runs in a fresh environment holding `pip install .` and the packages
    the README names for it (those of the lines naming a client class it uses), against
    a stand-in in an environment of the stand-in's packages alone; so does each example
    that an install line names."""
    text = README.read_text(encoding="utf-8")
    named = roads(text)
    (standin_packages,) = [packages for packages, road in named if "stand-in" in road]

    def packages_for(code):
        """Those of every line whose note names a client class the listing makes."""
        return frozenset(package for packages, road in named
                         if any(f"kestrum.{name}(" in code for name in re.findall(r"\b[A-Z]\w*Client\b", road))
                         for package in packages)

    needs = {code: packages_for(code) for _, code in listings(text)}
    examples = [(packages, path) for packages, road in named for path in re.findall(r"examples/\w+\.py", road)]
    assert needs and examples and len(set(needs.values())) > 1  # a road of its own for some listing
    sessions = sorted(set(needs.values()), key=sorted)
    pythons = fresh_environments(user_wheel(tmp_path_factory), scratch,
                                 [standin_packages, *map(sorted, sessions), *(packages for packages, _ in examples)])
    env = {k: v for k, v in uninstrumented(os.environ).items() if k != "PYTHONPATH"}  # the environment's own kestrum

    standin = subprocess.Popen([str(pythons[0]), "-m", "tarnwell_standin"], cwd=ROOT, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    runs = []
    try:
        url = standin.stdout.readline().strip()
        assert url.startswith("http://"), standin.stderr.read()
        for packages, python in zip(sessions, pythons[1:]):
            folder = tmp_path / f"session{len(runs)}"
            folder.mkdir()
            script = folder / "README.md.py"
            script.write_text(session(text, url, keep=lambda code: needs[code] <= packages), encoding="utf-8")
            runs.append((f"the listings with {sorted(packages)}", subprocess.Popen(
                [str(python), str(script)], cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True)))
        for (packages, path), python in zip(examples, pythons[1 + len(sessions):]):
            runs.append((f"{path} with {packages}", subprocess.Popen(
                [str(python), str(ROOT / path)], cwd=tmp_path, env={**env, "TARNWELL_URL": url},
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        for what, run in runs:
            _, errors = run.communicate(timeout=300)
            assert run.returncode == 0, f"{what} (README.md's line numbers):\n{errors[-4000:]}"
    finally:
        for _, run in runs:
            stop(run)
        stop(standin)
