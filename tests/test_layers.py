"""scripts/check_layers.py: includes point down the floors, on the tree and on planted cases."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "check_layers.py"


def load_checker():
    spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_tree_keeps_its_floors():
    done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize(
    ("includer", "included", "complaint"),
    [
        ("core/a.hpp", "core/b.hpp", None),
        ("array/a.cpp", "module/b.hpp", None),
        ("transport/a.cpp", "result/b.hpp", None),  # one floor
        ("bindings/core/a.cpp", "clients/b.hpp", None),
        ("core/a.hpp", "array/b.hpp", "floor core (1) includes floor array (2)"),
        ("model/a.cpp", "bindings/model/b.hpp", "floor model (4) includes floor bindings (9)"),
        ("solve/a.hpp", "clients/b.hpp", "floor solve (7) includes floor clients (8)"),
        ("module/a.cpp", "transport/b.hpp", "floor module (0) includes floor transport (5)"),
        ("core/a.cpp", "core/missing.hpp", "no such file under src/"),
        ("extra/a.cpp", "core/b.hpp", "folder 'extra' is on no floor"),
    ],
)
def test_each_include_is_judged_by_the_floors_of_both_files(tmp_path, includer, included, complaint):
    src = tmp_path / "src"
    for path in (includer, included):
        (src / path).parent.mkdir(parents=True, exist_ok=True)
    if complaint != "no such file under src/":
        (src / included).write_text("#pragma once\n")
    (src / includer).write_text(f'// first\n#include <vector>\n  #  include "{included}"\n')
    problems = load_checker().check(src)
    if complaint is None:
        assert problems == []
    else:
        assert len(problems) == 1 and complaint in problems[0], problems
        assert problems[0].startswith(f"src/{includer}")
