"""The type stub shipped with the module: installed, fresh, and accepted by mypy --strict."""

from __future__ import annotations

import difflib
import importlib.util
import os
import subprocess
import sys
from pathlib import Path
from types import ModuleType

import pytest

import kestrum

ROOT = Path(__file__).resolve().parent.parent
DRIVER = ROOT / "scripts" / "generate_stub.py"
EXAMPLE = Path(__file__).resolve().parent / "typing" / "readme_example.py"
MODULE_DIR = Path(kestrum.__file__).parent
# Installed: the stub-only package beside the module; in a build tree (the sanitizer
# build on PYTHONPATH): kestrum.pyi beside it.
STUB = next(
    (stub for stub in (MODULE_DIR / "kestrum-stubs" / "__init__.pyi", MODULE_DIR / "kestrum.pyi") if stub.is_file()),
    MODULE_DIR / "kestrum-stubs" / "__init__.pyi",
)
INSTALL = "make setup (or make sanitize for a build tree)"


@pytest.fixture(scope="module")
def driver() -> ModuleType:
    spec = importlib.util.spec_from_file_location("generate_stub", DRIVER)
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def installed_stub() -> str:
    if not STUB.is_file():
        pytest.fail(f"no type stub for the imported module ({STUB}); install it with: {INSTALL}")
    return STUB.read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """One fresh mypy cache for the runs of this module (the standard library's stubs take most of a run)."""
    return tmp_path_factory.mktemp("mypy_cache")


@pytest.fixture(scope="module")
def stub_copy(installed_stub: str, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The installed stub in a folder of its own: mypy refuses site-packages on its path."""
    folder = tmp_path_factory.mktemp("stub")
    (folder / "kestrum.pyi").write_text(installed_stub, encoding="utf-8")
    return folder / "kestrum.pyi"


@pytest.fixture(scope="module")
def mypy(cache: Path, stub_copy: Path):
    """mypy --strict with (a copy of) the installed stub on its path."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    env["MYPYPATH"] = str(stub_copy.parent)

    def run(target: Path) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), str(target)],
            cwd=cache, env=env, capture_output=True, text=True, check=False,
        )  # fmt: skip

    return run


def test_installed_stub_is_what_the_module_generates(driver: ModuleType, installed_stub: str) -> None:
    # The `type: ignore` comments are where mypy puts them: the next test, with mypy's
    # warnings on unused ones, checks those; here the rest must match.
    generated = driver.rewritten(kestrum)
    installed = driver.without_ignores(installed_stub)
    if generated != installed:
        diff = difflib.unified_diff(
            installed.splitlines(), generated.splitlines(), "installed", "generated", lineterm="", n=1
        )
        pytest.fail(f"stale stub {STUB}; regenerate with: {INSTALL}\n" + "\n".join(list(diff)[:40]))


def test_stub_passes_mypy_strict(stub_copy: Path, mypy) -> None:
    done = mypy(stub_copy)
    assert done.returncode == 0, done.stdout + done.stderr


def test_readme_example_type_checks_and_runs(installed_stub: str, mypy, tmp_path: Path) -> None:
    done = mypy(EXAMPLE)
    assert done.returncode == 0, done.stdout + done.stderr
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(MODULE_DIR), os.environ.get("PYTHONPATH", "")]))
    ran = subprocess.run(
        [sys.executable, str(EXAMPLE)], cwd=tmp_path, env=env, capture_output=True, text=True, check=False
    )
    assert ran.returncode == 0, ran.stdout + ran.stderr


# Each rule on a small stub: (rule, stub body, texts the result holds, texts it no longer holds).
HEADER = (
    "from typing import Annotated, Any, Generic, Literal, TypeVar, overload\n"
    "from typing_extensions import Self\n"
    "import os\n"
    "from numpy.typing import NDArray\n\n"
)
RULE_CASES = [
    pytest.param(
        "drop_local_imports",
        "import Result\nimport numpy.typing\nclass Result: ...\n",
        ["import numpy.typing"],
        ["import Result"],
        id="import-of-a-local-name",
    ),
    pytest.param(
        "parametrize_generics",
        "class Dim: ...\n_D = TypeVar('_D', bound=Dim)\nclass A(Generic[_D]): ...\n"
        "def f(a: list, b: Literal['list'], c: Annotated[NDArray, dict(writable=False)], d: os.PathLike,"
        " e: tuple, f: A) -> A: ...\n",
        ["a: list[Any]", "b: Literal['list']", "Annotated[NDArray[Any], dict(writable=False)]",
         "d: os.PathLike[str]", "e: tuple[Any, ...]", "f: A[Any]) -> A[Dim]"],
        [],
        id="bare-generics",
    ),
    pytest.param(
        "widen_unknown_self",
        "class Dim: ...\nclass Dim2(Dim): ...\n_D = TypeVar('_D', bound=Dim)\nclass A(Generic[_D]):\n"
        "    @overload\n    def s(self: A[Dim], axis: None = None) -> int: ...\n"
        "    @overload\n    def s(self: A[Dim2], axis: int) -> int: ...\n"
        "    @overload\n    def d(self: A[Dim]) -> int: ...\n"
        "    @overload\n    def d(self: A[Dim2]) -> int: ...\n",
        ["def s(self: A[Any], axis: None = None)", "def d(self: A[Dim])"],
        [],
        id="unknown-self-unless-per-dimension-fallback",
    ),
    pytest.param(
        "annotate_parameters",
        "class A:\n    def f(self, *shape) -> None: ...\n    @staticmethod\n    def g(x) -> None: ...\n",
        ["def f(self, *shape: Any)", "def g(x: Any)"],
        [],
        id="untyped-parameters",
    ),
    pytest.param(
        "type_object_results",
        "class A:\n    def __int__(self) -> object: ...\n    def __iadd__(self, arg: int, /) -> object: ...\n"
        "    def other(self) -> object: ...\n",
        ["def __int__(self) -> int", "def __iadd__(self, arg: int, /) -> Self", "def other(self) -> object"],
        [],
        id="results-of-object",
    ),
    pytest.param(
        "mirror_in_place_operators",
        "class A:\n    @overload\n    def __add__(self, arg: int, /) -> A: ...\n"
        "    @overload\n    def __add__(self, arg: NDArray[Any], /) -> int:\n        '''add'''\n"
        "    def __iadd__(self, arg: int, /) -> Self:\n        '''iadd'''\n",
        ["def __iadd__(self, arg: int, /) -> Self: ...", "def __iadd__(self, arg: NDArray[Any], /) -> int:\n        '''iadd'''"],
        [],
        id="in-place-takes-the-binary-overloads",
    ),
    pytest.param(
        "mirror_in_place_operators",
        "class Dim: ...\nclass Dim0(Dim): ...\n_D = TypeVar('_D', bound=Dim)\nclass A(Generic[_D]):\n"
        "    @overload\n    def __add__(self, arg: int, /) -> A[_D]: ...\n"
        "    @overload\n    def __add__(self: A[Dim0], arg: A[Any], /) -> A[Any]: ...\n"
        "    @overload\n    def __add__(self, arg: A[Dim0], /) -> A[_D]: ...\n"
        "    @overload\n    def __iadd__(self, arg: int, /) -> Self: ...\n"
        "    @overload\n    def __iadd__(self: A[Dim0], arg: A[Dim0], /) -> A[Dim0]: ...\n",
        ["def __iadd__(self, arg: int, /) -> Self: ...", "def __iadd__(self, arg: A[Dim0], /) -> A[_D]: ..."],
        ["def __iadd__(self: A[Dim0]"],
        id="in-place-leaves-out-a-narrower-self",
    ),
    pytest.param(
        "mirror_in_place_operators",
        "class A:\n    def __add__(self, arg: int, /) -> A: ...\n    def __iadd__(self, arg: str, /) -> Self: ...\n",
        ["def __iadd__(self, arg: str, /) -> Self"],
        [],
        id="in-place-taking-more-is-left",
    ),
    pytest.param(
        "compare_with_any_object",
        "class A:\n    def __eq__(self, arg: int, /) -> bool:\n        '''eq'''\n",
        ["@overload\n    def __eq__(self, arg: int, /) -> bool: ...", "def __eq__(self, arg: object, /) -> bool:\n        '''eq'''"],
        [],
        id="eq-ends-with-object",
    ),
]  # fmt: skip


@pytest.mark.parametrize(("rule", "body", "present", "absent"), RULE_CASES)
def test_rule(driver: ModuleType, rule: str, body: str, present: list[str], absent: list[str]) -> None:
    result = getattr(driver, rule)(HEADER + body)
    for text in present:
        assert text in result, result
    for text in absent:
        assert text not in result, result


OVERLAP = "from typing import overload\n@overload\ndef f(x: int) -> int: ...\n@overload\ndef f(x: object) -> str: ...\n"


def test_inherent_report_is_ignored_on_its_line(driver: ModuleType, cache: Path) -> None:
    result = driver.ignore_inherent_reports(OVERLAP, cache=cache)
    assert "def f(x: int) -> int: ...  # type: ignore[overload-overlap]\n" in result
    assert result.count("type: ignore") == 1


def test_report_outside_the_inherent_kinds_fails_generation(driver: ModuleType, cache: Path) -> None:
    with pytest.raises(RuntimeError, match=r"(?s)no rule covers.*name-defined"):
        driver.ignore_inherent_reports(OVERLAP + "def g() -> Undefined: ...\n", cache=cache)
