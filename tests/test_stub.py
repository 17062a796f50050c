"""The type stub shipped with the module: installed, fresh, accepted by mypy --strict and
basedpyright's strict mode, and naming the types the module's objects have at run time."""

from __future__ import annotations

import ast
import difflib
import importlib
import importlib.util
import json
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path
from types import ModuleType
from typing import Any, Callable, Iterator, Optional

import numpy as np
import pytest

import kestrum
from tests.fakes.gurobi import FAKE
from tests.hostile import uninstrumented
from tests.test_answer_rules import ctx, das, dwave, gurobi, hitachi, hosted, hosted_answer, nec, sqbm, sqbm_answer

ROOT = Path(__file__).resolve().parent.parent
DRIVER = ROOT / "scripts" / "generate_stub.py"
EXAMPLE = Path(__file__).resolve().parent / "typing" / "readme_example.py"
# Ordinary code over results and records: each assert_type names the type the stub must give.
RECORDS_EXAMPLE = Path(__file__).resolve().parent / "typing" / "records_example.py"
# Forms whose types a checker infers: each `reveal_type` line ends with the revealed text.
REVEALED_EXAMPLE = Path(__file__).resolve().parent / "typing" / "revealed_example.py"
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


BASEDPYRIGHT = Path(sys.executable).parent / "basedpyright"
# What basedpyright reports that the overload design makes inherent (as the generator's
# `type: ignore` comments say for mypy): typing-only overloads that overlap.
PYRIGHT_INHERENT = re.compile(r"Overload \d+ for \"\w+\" overlaps overload \d+ and returns an incompatible type")


@pytest.fixture(scope="module")
def basedpyright(stub_copy: Path, tmp_path_factory: pytest.TempPathFactory) -> list[dict[str, Any]]:
    """The diagnostics of one basedpyright run in strict mode over (a copy of) the installed
    stub, as its stub path too, and the typing examples: its start-up is most of its time."""
    if not BASEDPYRIGHT.is_file():
        pytest.fail(f"no basedpyright beside {sys.executable}; install requirements-dev.txt with: {INSTALL}")
    project = tmp_path_factory.mktemp("pyright")
    config = {"typeCheckingMode": "strict", "stubPath": str(stub_copy.parent)}
    (project / "pyrightconfig.json").write_text(json.dumps(config), encoding="utf-8")
    done = subprocess.run(
        [str(BASEDPYRIGHT), "--outputjson", "--pythonpath", sys.executable, "--project", str(project),
         *map(str, [stub_copy, EXAMPLE, RECORDS_EXAMPLE, REVEALED_EXAMPLE])],
        cwd=project, env=uninstrumented(os.environ), capture_output=True, text=True, check=False,
    )  # fmt: skip
    try:
        diagnostics: list[dict[str, Any]] = json.loads(done.stdout)["generalDiagnostics"]
    except (json.JSONDecodeError, KeyError):
        pytest.fail(f"basedpyright failed: {done.stdout}{done.stderr}")
    for d in diagnostics:
        d["where"] = f"{Path(d['file']).name}:{d['range']['start']['line'] + 1}"
    return diagnostics


def test_stub_passes_basedpyright_strict(stub_copy: Path, basedpyright: list[dict[str, Any]]) -> None:
    reports = [f"{d['where']}: {d['message']}" for d in basedpyright if Path(d["file"]) == stub_copy
               and d["severity"] != "information" and not PYRIGHT_INHERENT.fullmatch(d["message"])]  # fmt: skip
    assert not reports, "\n".join(reports)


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


def test_records_example_type_checks(installed_stub: str, mypy) -> None:
    done = mypy(RECORDS_EXAMPLE)
    assert done.returncode == 0, done.stdout + done.stderr


def expected_reveals(checker: str = "mypy") -> dict[int, str]:
    """Line -> the type text its `reveal_type` comment names for `checker` (mypy's text
    unless a `# pyright: ` text follows it)."""
    lines = REVEALED_EXAMPLE.read_text(encoding="utf-8").splitlines()
    found = (re.search(r"reveal_type\(.*\)  # (.+?)(?:  # pyright: (.+))?$", line) for line in lines)
    return {number: (match[2] or match[1]) if checker == "pyright" else match[1]
            for number, match in enumerate(found, 1) if match}  # fmt: skip


def test_revealed_types_are_the_expected(installed_stub: str, mypy) -> None:
    done = mypy(REVEALED_EXAMPLE)
    errors = [line for line in done.stdout.splitlines() if ": error: " in line]
    revealed = {int(m[1]): m[2] for m in re.finditer(r":(\d+): note: Revealed type is \"(.*)\"", done.stdout)}
    expected = expected_reveals()
    wrong = [f"line {n}: expected {expected.get(n)}, revealed {revealed.get(n)}"
             for n in sorted(set(expected) | set(revealed)) if expected.get(n) != revealed.get(n)]  # fmt: skip
    assert not errors and not wrong, "\n".join(errors + wrong)


def short_names(text: str) -> str:
    """A type's text with each dotted name cut to its last part, as basedpyright prints most."""
    return re.sub(r"\b(?:\w+\.)+(\w+)", r"\1", text)


def test_examples_pass_basedpyright_strict_with_the_revealed_types(
    stub_copy: Path, basedpyright: list[dict[str, Any]]
) -> None:
    errors = [f"{d['where']}: {d['message']}" for d in basedpyright
              if Path(d["file"]) != stub_copy and d["severity"] != "information"]  # fmt: skip
    revealed = {}
    for d in basedpyright:
        match = re.fullmatch(r'Type of ".*" is "(.*)"', d["message"], re.S)
        if match and Path(d["file"]) == REVEALED_EXAMPLE:
            revealed[d["range"]["start"]["line"] + 1] = short_names(match[1])
    expected = {n: short_names(text) for n, text in expected_reveals("pyright").items()}
    wrong = [f"line {n}: expected {expected.get(n)}, revealed {revealed.get(n)}"
             for n in sorted(set(expected) | set(revealed)) if expected.get(n) != revealed.get(n)]  # fmt: skip
    assert not errors and not wrong, "\n".join(errors + wrong)


def test_version_is_the_projects() -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]
    assert kestrum.__version__ == project


# Each rule on a small stub: (rule, stub body, texts the result holds, texts it no longer holds).
HEADER = (
    "from typing import Annotated, Any, Generic, Literal, Optional, TypeVar, Union, overload\n"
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
        "take_numpy_scalars",
        "import numpy\nimport datetime\nfrom collections.abc import Callable, Sequence\n"
        "class A:\n    def f(self, a: int, b: float, c: tuple[int, Optional[float]], d: Union[int, float],"
        " e: Sequence[int], g: list[int], h: dict[int, float], i: Callable[[int], int],"
        " j: Union[int, datetime.timedelta]) -> int: ...\n"
        "    @property\n    def p(self) -> int: ...\n    @p.setter\n    def p(self, value: int) -> None: ...\n",
        ["a: int | numpy.integer[Any],", "b: float | numpy.integer[Any] | numpy.floating[Any],",
         "c: tuple[int | numpy.integer[Any], Optional[float | numpy.integer[Any] | numpy.floating[Any]]]",
         "d: Union[int, float | numpy.integer[Any] | numpy.floating[Any]]", "e: Sequence[int | numpy.integer[Any]]",
         "g: list[int], h: dict[int, float], i: Callable[[int], int], j: Union[int, datetime.timedelta]) -> int:",
         "def p(self, value: int) -> None"],
        [],
        id="numpy-scalars-where-a-wider-type-is-safe",
    ),
    pytest.param(
        "take_seconds",
        "import datetime\n"
        "def f(a: Optional[Union[int, datetime.timedelta]], b: datetime.timedelta, c: Union[float, datetime.timedelta],"
        " d: int | datetime.timedelta) -> None: ...\n",
        ["a: Optional[Union[int, float, datetime.timedelta]]", "b: float | datetime.timedelta",
         "c: Union[float, datetime.timedelta]", "d: int | float | datetime.timedelta"],
        [],
        id="durations-take-float-seconds",
    ),
    pytest.param(
        "untyped_class_unions",
        "class Dim: ...\n_D = TypeVar('_D', bound=Dim)\nclass A(Generic[_D]): ...\nclass B: ...\n"
        "def f(a: A[Dim]) -> Union[A[Dim], B]: ...\ndef g(a: NDArray[Any]) -> A[Dim] | B: ...\n"
        "def h(a: A[_D]) -> Union[A[_D], B]: ...\ndef i() -> Union[A[Dim], B]: ...\n"
        "def j(a: A[Any]) -> Optional[B]: ...\n",
        ["def f(a: A[Dim]) -> Any", "def g(a: NDArray[Any]) -> Any", "def h(a: A[_D]) -> Union[A[_D], B]",
         "def i() -> Union[A[Dim], B]", "def j(a: A[Any]) -> Optional[B]"],
        [],
        id="unions-that-unknown-dimensions-decide",
    ),
    pytest.param(
        "take_boolean_flags",
        "@overload\ndef f(x: int, *, flag: Literal[False] = False) -> int: ...\n"
        "@overload\ndef f(x: int, *, flag: Literal[True]) -> None:\n    'f'\n"
        "@overload\ndef g(flag: Literal[False] = False) -> int: ...\n"
        "@overload\ndef g(flag: Literal[True]) -> int: ...\n"
        "@overload\ndef g(flag: bool) -> int: ...\n",
        ["def f(x: int, *, flag: Literal[True]) -> None: ...", "def f(x: int, *, flag: bool = False) -> Union[int, None]:\n    'f'"],
        ["def g(flag: bool = False)"],
        id="literal-flags-end-with-bool",
    ),
    pytest.param(
        "covariant_read_only_generics",
        "class C: ...\n_C = TypeVar('_C', bound=C)\n_D = TypeVar('_D', bound=C)\n_E = TypeVar('_E', bound=C)\n"
        "class R(Generic[_C]):\n    def get(self) -> _C: ...\n"
        "class W(Generic[_D]):\n    def put(self, x: _D) -> None: ...\n"
        "class S(Generic[_E]):\n    @overload\n    def f(self: S[C]) -> int: ...\n"
        "    @overload\n    def f(self) -> str: ...\n"
        "def solve(c: _C) -> R[_C]: ...\n",
        ["_C_co = TypeVar(\"_C_co\", bound=C, covariant=True)", "class R(Generic[_C_co]):",
         "def get(self) -> _C_co", "class W(Generic[_D])", "class S(Generic[_E])", "def solve(c: _C) -> R[_C]"],
        ["_D_co", "_E_co"],
        id="read-only-generic-is-covariant",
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


# --------------------------------------------------------------------------- types at run time

# Results the stub leaves untyped on purpose: nothing narrower holds for every value they give.
UNTYPED = {
    "sum": "the fallback of the built-in sum's form: whatever the items add up to",
    "PolyArray.to_list": "lists nested as deep as the array, whose type does not know its dimensions",
    "PolyArray.tolist": "lists nested as deep as the array, whose type does not know its dimensions",
    "DWaveClientParameters.__getattr__": "any of the sampler's own parameters, by name",
    # Of an array whose dimensions the checker does not know: those decide between the two.
    "PolyArray.sum": "a Poly or an array, as the array's dimensions and the axes decide",
    "PolyArray.__matmul__": "a Poly or an array, as the numpy operand's dimensions decide",
    "PolyArray.__rmatmul__": "a Poly or an array, as the numpy operand's dimensions decide",
    "matmul": "a Poly or an array, as the operands' dimensions decide",
    "dot": "a Poly or an array, as the operands' dimensions decide",
    "einsum": "a Poly or an array, as the subscripts' output decides",
    "equal_to": "one constraint or a list, as the array's dimensions and the axes decide",
    "one_hot": "one constraint or a list, as the array's dimensions and the axes decide",
    "less_equal": "one constraint or a list, as the array's dimensions and the axes decide",
    "greater_equal": "one constraint or a list, as the array's dimensions and the axes decide",
    "clamp": "one constraint or a list, as the array's dimensions and the axes decide",
    "DWaveSamplerClient.properties": "the solver's own properties, JSON of any shape",
    "LeapHybridSamplerClient.properties": "the solver's own properties, JSON of any shape",
    "LeapHybridCQMSamplerClient.properties": "the solver's own properties, JSON of any shape",
}


def stub_functions(tree: ast.Module) -> Iterator[tuple[str, ast.FunctionDef, Optional[ast.ClassDef]]]:
    """(qualified name, def, class) of every def of the stub."""

    def visit(body: list[ast.stmt], prefix: str, owner: Optional[ast.ClassDef]):
        for node in body:
            if isinstance(node, ast.ClassDef):
                yield from visit(node.body, f"{prefix}{node.name}.", node)
            elif isinstance(node, ast.FunctionDef):
                yield prefix + node.name, node, owner

    yield from visit(tree.body, "", None)


def names_untyped(node: ast.expr) -> bool:
    """Does the annotation name `Any` or `object`?"""
    if isinstance(node, ast.Name) and node.id in ("Any", "object"):
        return True
    return any(names_untyped(child) for child in ast.iter_child_nodes(node) if isinstance(child, ast.expr))


def test_every_result_is_typed_where_its_type_is_known(installed_stub: str) -> None:
    untyped = {
        name for name, fn, _ in stub_functions(ast.parse(installed_stub)) if fn.returns and names_untyped(fn.returns)
    }
    assert untyped == set(UNTYPED), sorted(untyped ^ set(UNTYPED))


def stub_members(tree: ast.Module) -> dict[str, dict[str, ast.expr]]:
    """Class -> {property or __next__: its annotation}."""
    members: dict[str, dict[str, ast.expr]] = {}
    for name, fn, owner in stub_functions(tree):
        if owner is None or fn.returns is None:
            continue
        if fn.name == "__next__" or any(ast.unparse(d) == "property" for d in fn.decorator_list):
            members.setdefault(name.rsplit(".", 1)[0], {})[fn.name] = fn.returns
    return members


class Conformance:
    """Does a value have the type that an annotation of the stub names?"""

    SCALARS: dict[str, tuple[type, ...]] = {"int": (int,), "float": (float, int), "str": (str,), "bool": (bool,)}

    def __init__(self, bounds: dict[str, Optional[str]]) -> None:
        self.bounds = bounds

    def resolve(self, name: str) -> Any:
        name = self.bounds.get(name) or name
        head, *rest = name.split(".")
        if hasattr(kestrum, head):
            found: Any = kestrum
            parts = [head, *rest]
        else:
            for cut in range(len(rest), -1, -1):
                try:
                    found = importlib.import_module(".".join([head, *rest[:cut]]))
                except ImportError:
                    continue
                parts = rest[cut:]
                break
        for part in parts:
            found = getattr(found, part)
        return found

    def holds(self, value: Any, node: ast.expr) -> bool:
        if isinstance(node, ast.Constant) and node.value is None:
            return value is None
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            return self.holds(value, node.left) or self.holds(value, node.right)
        if isinstance(node, ast.Subscript):
            return self.holds_generic(value, ast.unparse(node.value), node.slice)
        name = ast.unparse(node)
        if name in ("Any", "object") or (name in self.bounds and self.bounds[name] is None):
            return True  # where the stub may say so, the test above decides; a type variable without a bound
        if name in self.SCALARS:
            return isinstance(value, self.SCALARS[name])
        return isinstance(value, self.resolve(name))

    def holds_generic(self, value: Any, head: str, index: ast.expr) -> bool:
        args = list(index.elts) if isinstance(index, ast.Tuple) else [index]
        if head == "Optional":
            return value is None or self.holds(value, args[0])
        if head == "Union":
            return any(self.holds(value, a) for a in args)
        if head == "Literal":
            return any(type(value) is type(a.value) and value == a.value for a in args if isinstance(a, ast.Constant))
        if head == "Annotated":
            assert isinstance(args[1], ast.Call)
            meta = {k.arg: ast.literal_eval(k.value) for k in args[1].keywords}
            return (
                self.holds(value, args[0])
                and value.flags.writeable == meta.get("writable", True)
                and ("shape" not in meta or value.ndim == len(meta["shape"]))
            )
        if head in ("NDArray", "numpy.typing.NDArray"):
            return isinstance(value, np.ndarray) and value.dtype == np.dtype(self.resolve(ast.unparse(args[0])))
        if head == "list":
            return isinstance(value, list) and all(self.holds(v, args[0]) for v in value)
        if head == "dict":
            return isinstance(value, dict) and all(self.holds(k, args[0]) and self.holds(v, args[1]) for k, v in value.items())
        if head == "tuple":
            if not isinstance(value, tuple):
                return False
            if len(args) == 2 and isinstance(args[1], ast.Constant) and args[1].value is Ellipsis:
                return all(self.holds(v, args[0]) for v in value)
            return len(value) == len(args) and all(self.holds(v, a) for v, a in zip(value, args))
        # A generic class of the module: PolyArray[Dim2] is an array of 2 dimensions.
        dims = ast.unparse(args[0])
        return isinstance(value, self.resolve(head)) and (
            not dims.startswith("Dim") or dims == "Dim" or value.ndim == int(dims[3:])
        )


def stub_classes(value: Any) -> list[str]:
    """The stub's names of the classes of `value`, its own first."""
    return [c.__qualname__ for c in type(value).__mro__ if c.__module__ == "kestrum"]


def mismatches(samples: list[Any], members: dict[str, dict[str, ast.expr]], check: Conformance) -> tuple[list[str], set[str]]:
    """Each member of a sample whose value the stub's annotation does not describe; the
    classes whose members were read."""
    wrong, read = [], set()
    for sample in samples:
        for cls in stub_classes(sample):
            for name, annotation in members.get(cls, {}).items():
                value = next(sample) if name == "__next__" else getattr(sample, name)
                if not check.holds(value, annotation):
                    wrong.append(f"{cls}.{name}: the stub says {ast.unparse(annotation)}, the value is {value!r:.200}")
            read.add(cls)
    return wrong, read


def result_parts(result: Any) -> list[Any]:
    """A solved result and what it holds, down to its iterators' items."""
    best, intermediate = result.best, result.intermediate
    mapping, values = intermediate.mapping, best.values
    parts = [result, best, values, result.solutions, iter(result.solutions), result.split, iter(result.split),
             intermediate, mapping, intermediate.values_list, iter(intermediate.values_list)]
    parts += [iter(view) for view in (mapping.keys(), mapping.values(), mapping.items())]
    parts += [iter(view) for view in (values.keys(), values.values(), values.items())]
    embedding = result.embedding
    if embedding is not None:
        parts += [embedding, embedding.dst_graph, iter(embedding.chain_break_fractions)]
    return parts


def modelling(ctx) -> list[Any]:
    gen = ctx.gen
    x = gen.array("Binary", 3)
    n = gen.scalar("Integer", bounds=(0, 3), name="n")
    rows = kestrum.one_hot(x) + kestrum.less_equal(x[0] + n, 2)
    model = x[0] * x[1] - n + rows
    return [gen, gen.variables[0], n, x, iter(x), iter(x[0] * x[1] + 2), gen.matrix("Binary", 2), rows[1], rows,
            iter(rows), model, kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})]


def with_integer(ctx, client: Any) -> Any:
    """A result of `client` whose conversion encodes an integer and adds a slack."""
    x = ctx.gen.array("Binary", 2)
    n = ctx.gen.scalar("Integer", bounds=(0, 2))
    return kestrum.solve(x[0] * x[1] - n + kestrum.less_equal(x[0] + n, 2), client)


def hosted_records(ctx) -> list[Any]:
    road = hosted(ctx)
    road.client.parameters.timeout = 2000
    road.queue(hosted_answer({"annealing_time": 1.5, "queue_time": 2.0, "cpu_time": 3.0, "time_stamps": [0.5]},
                             {"timeout": 1000, "num_gpus": 1, "penalty_multipliers": [1.0]}), 1)
    record = road.direct()
    return [road.client, road.client.parameters, road.client.parameters.outputs, record, record.execution_time,
            record.execution_parameters, *result_parts(with_integer(ctx, road.client))]


def sqbm_records(ctx) -> list[Any]:
    road = sqbm(ctx)
    road.queue(sqbm_answer(param={"timeout": 1.0}), 1)
    record = road.direct()
    road.client.parameters.timeout = 1.5  # set afterwards: the request's path would change
    road.client.parameters.maxwait = 2.5
    return [road.client, road.client.parameters, record, record.others[0], record.param]


def nec_records(ctx) -> list[Any]:
    road = nec(ctx)
    road.client.parameters.timeout = 10
    road.client.parameters.vector_mode = "Speed"
    road.client.parameters.beta_range = (1.0, 2.0, 3)
    record = road.direct()
    return [road.client, road.client.parameters, record, record.timing, record.result[0]]


def hitachi_records(ctx) -> list[Any]:
    road = hitachi(ctx)
    road.queue(json.dumps({"status": 0, "job_id": "j", "message": "m", "result": {
        "execution_time": 5000, "energies": [-1.0], "spins": [[[0, 0, 1], [0, 1, -1]]],
        "averaged_energy": -1.0, "averaged_spins": [[0, 0, 0.5]]}}), 1)
    record = road.direct()
    parameters = road.client.parameters
    # The client's lattice graph is large: the D-Wave group reads a Graph.
    return [road.client, parameters, parameters.outputs, parameters.parameters, record, record.result]


def das_records(ctx) -> list[Any]:
    road = das(ctx)
    road.client.parameters.schedule.temper = [1.0]
    return [road.client, road.client.parameters, road.client.parameters.schedule, road.direct()]


def gurobi_records(ctx) -> list[Any]:
    if not FAKE.is_file():
        pytest.skip(f"no fake Gurobi library at {FAKE}")
    road = gurobi(ctx)
    road.client.parameters.time_limit = 2.0
    return [road.client, road.client.parameters, road.direct()]


def dwave_records(ctx) -> list[Any]:
    road = dwave(kestrum.DWaveSamplerClient)(ctx)
    samplers = [road.client, dwave(kestrum.LeapHybridSamplerClient)(ctx).client,
                dwave(kestrum.LeapHybridCQMSamplerClient)(ctx).client]
    return [*samplers, road.client.parameters, *result_parts(with_integer(ctx, road.client))]


def digital_annealer_settings(ctx) -> list[Any]:
    client = kestrum.FujitsuDA4Client()
    client.parameters.time_limit_sec = 10
    return [client, client.parameters, kestrum.FujitsuDA3cClient()]


# Each group of samples and the classes of the stub it answers for (those whose names begin so).
GROUPS: dict[str, tuple[Callable[[Any], list[Any]], tuple[str, ...]]] = {
    "modelling": (modelling, ("Variable", "Poly", "PolyArray", "Matrix", "VariableGenerator", "Constraint",
                              "ConstraintList", "AcceptableDegrees", "Model")),
    "hosted": (hosted_records, ("TarnwellClient", "Result", "Values")),
    "sqbm": (sqbm_records, ("ToshibaSQBM2Client",)),
    "nec": (nec_records, ("NECVA2Client",)),
    "hitachi": (hitachi_records, ("HitachiClient",)),
    "das": (das_records, ("DASClient",)),
    "gurobi": (gurobi_records, ("GurobiClient",)),
    "dwave": (dwave_records, ("DWaveSamplerClient", "LeapHybridSamplerClient", "LeapHybridCQMSamplerClient",
                              "DWaveClientParameters", "Graph", "Result.GraphConversion")),
    "digital annealer": (digital_annealer_settings, ("FujitsuDA4Client", "FujitsuDA3cClient")),
}
# Classes no group reads, and why.
UNREAD = {
    # Read from the answers of a job flow that waits for real: its properties name their types by hand.
    "FujitsuDA4Client.Progress", "FujitsuDA4Client.QuboSolution", "FujitsuDA4Client.SolverTiming",
    "FujitsuDA4Client.QuboSolutionList", "FujitsuDA4Client.Result", "FujitsuDA4Client.CommonError",
    "FujitsuDA4Client.JobStatusInfo",
}


def owner(cls: str) -> Optional[str]:
    """The group that answers for `cls`: the one with the longest prefix of its name."""
    matches = [(len(p), group) for group, (_, prefixes) in GROUPS.items() for p in prefixes
               if cls == p or cls.startswith(p + ".")]
    return max(matches)[1] if matches else None


@pytest.fixture(scope="module")
def members(installed_stub: str) -> dict[str, dict[str, ast.expr]]:
    return stub_members(ast.parse(installed_stub))


@pytest.fixture(scope="module")
def conformance(driver: ModuleType, installed_stub: str) -> Conformance:
    return Conformance(driver.Names(driver.Source(installed_stub)).type_var_bounds)


def test_every_class_with_members_has_a_group(members: dict[str, dict[str, ast.expr]]) -> None:
    orphans = {c for c in members if c not in UNREAD and owner(c) is None}
    assert not orphans


@pytest.mark.parametrize("group", GROUPS)
def test_values_have_the_stubs_types(ctx, members, conformance: Conformance, group: str) -> None:
    wrong, read = mismatches(GROUPS[group][0](ctx), members, conformance)
    assert not wrong, "\n".join(wrong)
    unread = {c for c in members if owner(c) == group and c not in UNREAD} - read
    assert not unread, f"no sample of {sorted(unread)}"


def revealed_values(ctx) -> dict[int, list[Any]]:
    """Line -> the values its `reveal_type` saw, with the example's functions run on real objects."""
    source = REVEALED_EXAMPLE.read_text(encoding="utf-8")
    example: dict[str, Any] = {"__name__": "revealed_example"}
    exec(compile(source, str(REVEALED_EXAMPLE), "exec"), example)
    seen: dict[int, list[Any]] = {}

    def record(value: Any) -> Any:
        seen.setdefault(sys._getframe(1).f_lineno, []).append(value)
        return value

    example["reveal_type"] = record
    gen = ctx.gen
    x = gen.array("Binary", 4)
    road = hosted(ctx)
    example["sums"](gen)
    example["iteration"](gen, x, kestrum.solve(x[0] * x[1] - x[2] + x[3], road.client).best.values)
    example["modelling"](gen)
    example["solving"](road.model, road.client)

    def dry_run(client: Any) -> Any:
        return kestrum.solve(road.model, client, dry_run=True)

    results = [dwave(cls)(ctx).solve() for cls in
               (kestrum.DWaveSamplerClient, kestrum.LeapHybridSamplerClient, kestrum.LeapHybridCQMSamplerClient)]
    # The Digital Annealer's road waits for real: a dry run's result, without a record.
    results += [dry_run(kestrum.FujitsuDA4Client()), dry_run(kestrum.FujitsuDA3cClient())]
    results += [sqbm(ctx).solve(), gurobi(ctx).solve() if FAKE.is_file() else dry_run(kestrum.GurobiClient()),
                nec(ctx).solve(), das(ctx).solve(), hitachi(ctx).solve(), road.solve()]
    example["records"](*results)
    cost = np.array([[4, 6, 9], [5, 4, 7]], dtype=np.int64)
    tarnwell = kestrum.TarnwellClient()
    da = kestrum.FujitsuDA4Client()
    example["numbers_and_shapes"](gen, cost, True, road.model, da, tarnwell, dry_run(da))
    return seen


def as_annotation(revealed: str) -> ast.expr:
    """mypy's text of a type as the stub would write it."""
    return ast.parse(re.sub(r"\b(builtins|kestrum)\.", "", revealed), mode="eval").body


def test_revealed_values_have_the_revealed_types(ctx, conformance: Conformance) -> None:
    expected = expected_reveals()
    seen = revealed_values(ctx)
    assert set(seen) == set(expected), sorted(set(seen) ^ set(expected))
    wrong = [f"line {n}: {expected[n]} does not hold {value!r:.200}" for n, values in sorted(seen.items())
             for value in values if not conformance.holds(value, as_annotation(expected[n]))]  # fmt: skip
    assert not wrong, "\n".join(wrong)
