"""Signature lines, __doc__ and __nb_signature__ of the module's functions."""

import ast
import inspect

import pytest

import kestrum

testing = pytest.importorskip("kestrum_testing")
docs = testing.docstrings


def bound_functions(root=kestrum, path="kestrum"):
    """Every function object of the binding library reachable from the module:
    functions, methods, and the accessors of properties, with a readable path."""
    seen = set()

    def walk(obj, prefix, depth):
        for name in dir(obj):
            try:
                value = inspect.getattr_static(obj, name)
            except AttributeError:
                continue
            if type(value).__name__ in ("nb_func", "nb_method"):
                yield f"{prefix}.{name}", value
            elif isinstance(value, property):
                for accessor in (value.fget, value.fset):
                    if type(accessor).__name__ in ("nb_func", "nb_method"):
                        yield f"{prefix}.{name}", accessor
            elif isinstance(value, type) and value.__module__ == "kestrum" and id(value) not in seen and depth < 4:
                seen.add(id(value))
                yield from walk(value, f"{prefix}.{name}", depth + 1)

    yield from walk(root, path, 0)


ALL_FUNCTIONS = list(bound_functions())


def test_walk_reaches_the_whole_module():
    paths = {p for p, _ in ALL_FUNCTIONS}
    assert {"kestrum.set_seed", "kestrum.Poly.__add__", "kestrum.PolyArray.diagonal", "kestrum.Model.variables",
            "kestrum.solve", "kestrum.load_lp"} <= paths
    assert len(ALL_FUNCTIONS) > 300


def test_every_overload_is_python():
    failures = []
    for path, function in ALL_FUNCTIONS:
        count = len(function.__nb_signature__)
        lines = function.__doc__.split("\n")[:count]
        stub_lines = [sig for sig, _, _ in function.__nb_signature__]
        assert len(lines) == count, path
        for line in lines:
            try:
                ast.parse("def " + line + ": ...")
            except SyntaxError as error:
                failures.append((path, line, str(error)))
        for sig in stub_lines:
            # Defaults are placeholders (\0, \1, ...) in stub mode.
            text = sig.split("\n")[-1]
            text = text.replace("\\=", "").replace("\\", "_")
            try:
                ast.parse(text + ": ...")
            except SyntaxError as error:
                failures.append((path, sig, str(error)))
    assert failures == []


def test_doc_goes_with_the_last_overload_only():
    for path, function in ALL_FUNCTIONS:
        entries = function.__nb_signature__
        assert all(doc is None for _, doc, _ in entries[:-1]), path
        doc = entries[-1][1]
        full = function.__doc__
        assert doc == full.split("\n\n", 1)[1] if "\n\n" in full else doc == full, path


def test_set_seed():
    assert kestrum.set_seed.__doc__ == (
        "set_seed(arg: int, /) -> None\n"
        "\n"
        "set_seed\n"
        "\n"
        "Args:\n"
        "    arg (int)\n"
    )
    assert kestrum.set_seed.__nb_signature__ == (
        ("def set_seed(arg: int, /) -> None", "set_seed\n\nArgs:\n    arg (int)\n", None),
    )


def test_default_value_line_and_defaults_tuple():
    assert "    x (float): Defaults to ``1.0``.\n" in docs.with_default.__doc__
    ((sig, _, defaults),) = docs.with_default.__nb_signature__
    assert sig == "def with_default(x: float = \\0) -> float"
    assert defaults == (1.0,)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("typing.Optional[float]", "typing.Optional[float]"),
        ("Optional[int]", "int | None"),
        ("Union[int, str]", "int | str"),
        ("Union[Optional[int], list[Optional[str]]]", "int | None | list[str | None]"),
        ("numpy.ndarray[dtype=float64, writable=False]", "numpy.ndarray"),
        ("ndarray[]", "ndarray"),
        ("  dict[str, Optional[int]]  ", "dict[str, int | None]"),
        ("tuple[Union[int, str], ...]", "tuple[int | str, ...]"),
        ("Literal['a, b', 'c']", "Literal['a, b', 'c']"),
        ("   ", ""),
        ("int", "int"),
    ],
)
def test_normalize_type_text(text, expected):
    assert docs.normalize_type_text(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("f(x: Optional[None])", "f(x: Literal[None])"),
        ("f(x: None | None)", "f(x: None)"),
        ("f(x: Literal[None] | None)", "f(x: Literal[None])"),
        ("f(x: Optional[None] | None) -> None | None | None", "f(x: Literal[None]) -> None | None"),
        # Array types become Python expressions.
        ("f(a: ndarray[]) -> None", "f(a: numpy.typing.NDArray[typing.Any]) -> None"),
        ("f(a: ndarray[dtype=bool])", "f(a: numpy.typing.NDArray[numpy.bool_])"),
        (
            "f() -> numpy.ndarray[dtype=float64, shape=(*), writable=False]",
            "f() -> typing.Annotated[numpy.typing.NDArray[numpy.float64], dict(shape=(None,), writable=False)]",
        ),
        ("f(a: mynumpy.ndarray[x])", "f(a: mynumpy.ndarray[x])"),
    ],
)
def test_render_signature(text, expected):
    assert docs.render_signature(text) == expected


def test_optional_none_parameter_shows_literal_none():
    assert docs.optional_none.__doc__.startswith("optional_none(x: typing.Literal[None]) -> None\n")


def test_hints_replace_generated_types():
    line = docs.hinted.__doc__.split("\n")[0]
    assert line == (
        "hinted(a: kestrum.PolyArray[Dim], b: typing.Optional[int]) -> "
        "typing.Union[kestrum.Poly, kestrum.PolyArray[Dim]]"
    )
    assert docs.Sample.method.__doc__.startswith("method(self: kestrum.Sample, k: int) -> int\n")
    assert "    self (kestrum.Sample)\n" in docs.Sample.method.__doc__


@pytest.mark.parametrize(
    "line, expected",
    [
        ("f(a: int, /, b: Literal['x, y'] = 'x, y', *, c: dict[str, int] = {}) -> None",
         ("f", [("a", "int", ""), ("b", "Literal['x, y']", "'x, y'"), ("c", "dict[str, int]", "{}")], "None")),
        ("g(self, *args, **kwargs)", ("g", [("self", "", ""), ("*args", "", ""), ("**kwargs", "", "")], "")),
        ("h", ("h", [], "")),
        ("k(s: str = 'a\\'b, c') -> x", ("k", [("s", "str", "'a\\'b, c'")], "x")),
        ("m(self, s: str = ')') -> Annotated[NDArray[float64], dict(shape=(None,), writable=False)]",
         ("m", [("self", "", ""), ("s", "str", "')'")], "Annotated[NDArray[float64], dict(shape=(None,), writable=False)]")),
    ],
)
def test_parse_signature_line(line, expected):
    name, params, returns = docs.parse_signature_line(line)
    assert (name, [tuple(p) for p in params], returns) == expected


def test_constructor_with_parameterless_overload_uses_single_layout():
    assert docs.Sample.__init__.__doc__ == (
        "__init__(self) -> None\n"
        "__init__(self, value: int) -> None\n"
        "\n"
        "__init__\n"
        "\n"
        "Args:\n"
        "    value (int)\n"
    )


def test_three_overloads_use_merged_layout():
    doc = docs.Many.__init__.__doc__
    assert doc == (
        "__init__(self) -> None\n"
        "__init__(self, value: int) -> None\n"
        "__init__(self, *args) -> None\n"
        "\n"
        "__init__\n"
        "\n"
        ".. admonition:: Overload 1.\n"
        "\n"
        ".. admonition:: Overload 2.\n"
        "\n"
        "    Args:\n"
        "        * value (int)\n"
        "\n"
        ".. admonition:: Overload 3.\n"
        "\n"
        "    Args:\n"
        "        * \\*args\n"
    )


@pytest.mark.parametrize("function, summary", [("same_summary", "Shared."), ("two_summaries", "First. Second.")])
def test_merged_summaries(function, summary):
    doc = getattr(docs, function).__doc__
    assert doc.split("\n")[2:5] == ["", summary, ""]


def test_property_docs():
    assert docs.Sample.value.__doc__ == "value property\n\nReturns:\n    int:\n"
    assert docs.Sample.described.__doc__ == "The value, described.\n\nReturns:\n    int:\n"
    assert kestrum.Matrix.constant.__doc__.startswith("constant property\n")
    # A result type with parentheses of its own stays whole.
    assert kestrum.TarnwellClient.Result.energies.__doc__.startswith("energies property\n\nReturns:\n    ")
    # Accessors carry the property's name, so their signature lines name it.
    assert kestrum.Constraint.label.fset.__doc__.startswith("label(self, arg: str, /) -> None\n")


def test_every_section_of_a_record():
    assert docs.full.__doc__ == (
        "full(value: float, factor: float = 2.0) -> float\n"
        "\n"
        "Scale a value.\n"
        "\n"
        "Multiplies the value by a factor\n"
        "and returns it.\n"
        "\n"
        "Args:\n"
        "    value (float): the value\n"
        "    factor (float): the factor\n"
        "        which may be negative Defaults to ``2.0``.\n"
        "\n"
        "Returns:\n"
        "    float: the product\n"
        "\n"
        "    Never rounded.\n"
        "    Exact for integers.\n"
        "\n"
        "Raises:\n"
        "    ValueError: when the factor is NaN\n"
        "    OverflowError:\n"
        "\n"
        "Note:\n"
        "    A note\n"
        "    on two lines.\n"
        "\n"
        "Example:\n"
        "    >>> scale(2.0, 3.0)\n"
        "    6.0\n"
        "\n"
        "See also: the other one.\n"
    )


@pytest.mark.parametrize(
    "doc, summary",
    [
        (lambda: kestrum.Poly.asdict.__doc__, "alias of :meth:`~kestrum.Poly.as_dict`"),
        (lambda: kestrum.PolyArray.tolist.__doc__, "alias of :meth:`~kestrum.PolyArray.to_list`"),
        (lambda: kestrum.PolyArray.tonumpy.__doc__, "alias of :meth:`~kestrum.PolyArray.to_numpy`"),
        (lambda: kestrum.Model.variables.__doc__, "alias of `~kestrum.Model.get_variables`"),
    ],
)
def test_documented_aliases(doc, summary):
    assert summary in doc()


def test_no_docstring_means_generated_summary():
    doc = kestrum.solve.__doc__
    lines = doc.split("\n")
    assert lines[0].startswith("solve(") and lines[1].startswith("solve(")
    assert "\nsolve\n" in doc
