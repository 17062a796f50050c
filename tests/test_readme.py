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


def session(text, url):
    """The listings as one script whose line numbers are the README's."""
    lines = [""] * (text.count("\n") + 1)
    for first, code in listings(text):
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


def test_readme_listings_run_in_order_against_the_standin(standin_url, tmp_path):
    script = tmp_path / "README.md.py"
    script.write_text(session(README.read_text(encoding="utf-8"), standin_url), encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, f"a README listing failed (line numbers are README.md's):\n{done.stderr[-4000:]}"
    assert done.stdout.splitlines()[0] == FIRST_ANSWER, done.stdout[:2000]


def test_readme_listings_type_check_as_one_session(tmp_path):
    script = tmp_path / "README.md.py"
    script.write_text(session(README.read_text(encoding="utf-8"), PLACEHOLDER), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), str(script)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"mypy on the README's listings (README.md's line numbers):\n{done.stdout}"


def test_quickstart_solves_the_readme_model_on_the_standin(standin_url):
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], cwd=ROOT,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "TARNWELL_URL": standin_url})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == FIRST_ANSWER, done.stdout
    assert "worker 0 takes task 1" in done.stdout
