#!/usr/bin/env python3
"""Write the type stub kestrum.pyi for the built module.

    python scripts/generate_stub.py --module-path DIR --output DIR
    python scripts/generate_stub.py --module-path DIR --check FILE

nanobind's stubgen writes the stub from the signatures the module shows at run
time, with the patterns of stubs/kestrum.patterns. Those signatures are written
for people (bare `list`, operator overload sets that mirror the C++ ones), so a
strict type checker rejects parts of them. The stub, not the module, is where
that is mended; this driver rewrites stubgen's text by the rules below, each
general (it looks at the shape of a declaration, never at a particular name of
the module), in this order:

1. Local imports: `import X` is dropped when the stub itself defines X
   (stubgen takes a dotted default such as `PenaltyFormulation.Default` for a
   module path).
2. Results of `object`: data-model methods get the type Python enforces for
   them (`__int__`, `__index__`, `__len__`, `__hash__` give int, `__float__`
   float, `__bool__` bool, `__str__` and `__repr__` str, ...); in-place
   operators and the `__iter__` of an iterator class give `Self` (the module
   returns self from them).
3. Bare generics get their type arguments: `list[Any]`, `dict[Any, Any]`,
   `tuple[Any, ...]`, `Iterable[Any]`, `Mapping[Any, Any]`, `NDArray[Any]`,
   `os.PathLike[str]`, ...; a generic class of the module gets `Any` where it
   types a parameter (any parametrisation is accepted, as the checker assumed
   before) and the bound of its type variable where it types a result
   (`PolyArray` -> `PolyArray[Dim]`, the module's own spelling of "dimensions
   unknown").
4. A `self` annotated "dimensions unknown" (`PolyArray[Dim]`) takes any
   parametrisation (`PolyArray[Any]`) unless another overload of the same
   name has the same other parameters, i.e. unless the overload is the
   fallback of a per-dimension list: `sum()` without an axis applies to every
   array, not only to one whose type does not know its dimensions. Such an
   overload for any parametrisation then moves after those for a particular
   one: before them it would take their calls (the first match wins).
5. Parameters without annotation (other than self and cls) get `Any`.
6. In-place operators take the overloads of their binary operator, as a
   checker requires (it compares the two, and it does not fall back to the
   binary operator when the in-place one declines): at run time an operand
   the in-place operator declines goes to the binary operator (the binding
   answers NotImplemented), so each overload keeps the in-place result where
   an in-place overload takes all its operand types, else the binary result.
   Overloads for a narrower `self` are left out (the checker compares on the
   class's own instance, where they fall away). Done only when every operand
   type the in-place operator names is named by the binary one too.
7. `__eq__` and `__ne__` end with an overload `(object) -> bool` when none
   takes `object`: for any other operand the binding answers NotImplemented
   and Python compares identities.
8. Numbers: a parameter typed `int` also takes numpy's integer scalars,
   one typed `float` numpy's integer and floating scalars, as the binding's
   number conversions (`__index__`, `__float__`) take them: `v *
   np.int64(3)`, `x[np.int64(1)]`, `(0, np.int64(3))` as bounds. Only where
   a wider type is safe for a checker: at the top of an annotation and
   within unions, tuples and read-only sequences, not in lists, dicts or
   callables; a union naming `datetime.timedelta` and the setters of
   properties read their numbers by exact type (seconds or milliseconds)
   and stay as they are.
9. Durations: a parameter typed `datetime.timedelta`, alone or with `int`,
   also takes `float`: the duration conversions read a float as seconds (the
   int is the setting's own unit, milliseconds for one).
10. A result that is a union of the module's classes (`Poly |
   PolyArray[Dim]`, `Constraint | ConstraintList`) of an overload taking an
   array of unknown dimensions (`PolyArray[Dim]`, `PolyArray[Any]`, a numpy
   array), which those dimensions decide, is `Any`, as typeshed writes such results:
   a union would make the caller narrow what the runtime already knows.
11. A chain of overloads that splits a parameter into `Literal[False]` and
   `Literal[True]` ends with an overload taking `bool`, with the results of
   both: a flag held in a variable calls it too.
12. A generic class that only hands its type variable out (no parameter of
   its methods names it, and no overload picks by `self`'s parametrisation) gets a covariant twin of it (`_T_co`):
   a `Result[FujitsuDA4Client]` is then a `Result[KestrumClient]`. The
   functions keep the invariant one (a checker refuses a covariant type
   variable as a parameter's type).
13. What mypy --strict still reports after these, and only of the kinds that
   the module's overload design makes inherent (typing-only overloads that
   overlap or shadow each other, `==` giving arrays, a reflected operator
   overlapping the left operand's own operator, an in-place operator taking
   more than its binary one), gets `# type: ignore[code]` on the reported
   line. Any other report fails the generation: it is a signature that these
   rules do not cover, to be mended in the binding or here.

Before the rules, stubgen writes the private classes that the patterns name
(a descriptor class typing an attribute per instance type, for one) as any
other class: stubgen leaves private names out.

Docstrings are kept as stubgen writes them.
"""

from __future__ import annotations

import argparse
import ast
import difflib
import importlib
import io
import os
import re
import subprocess
import sys
import tempfile
import tokenize
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Any, Callable, Iterable, Optional

from nanobind.stubgen import StubGen, load_pattern_file  # type: ignore[import-untyped]

ROOT = Path(__file__).resolve().parent.parent
PATTERN_FILE = ROOT / "stubs" / "kestrum.patterns"
MODULE_NAME = "kestrum"

# --------------------------------------------------------------------------- text edits


class Source:
    """Stub text with its syntax tree; collects edits by tree position."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.tree = ast.parse(text)
        self.lines = text.splitlines(keepends=True)
        self.starts = [0]
        for line in self.lines:
            self.starts.append(self.starts[-1] + len(line))
        self.edits: list[tuple[int, int, str]] = []

    def offset(self, lineno: int, col: int) -> int:
        # ast columns count UTF-8 bytes.
        line = self.lines[lineno - 1]
        return self.starts[lineno - 1] + len(line.encode("utf-8")[:col].decode("utf-8"))

    def start(self, node: ast.AST) -> int:
        return self.offset(node.lineno, node.col_offset)  # type: ignore[attr-defined]

    def end(self, node: ast.AST) -> int:
        return self.offset(node.end_lineno, node.end_col_offset)  # type: ignore[attr-defined]

    def segment(self, node: ast.AST) -> str:
        return self.text[self.start(node) : self.end(node)]

    def replace(self, begin: int, end: int, new: str) -> None:
        self.edits.append((begin, end, new))

    def result(self) -> str:
        text = self.text
        last = len(text) + 1
        for begin, end, new in sorted(self.edits, key=lambda e: (e[0], e[1]), reverse=True):
            if end > last:
                raise RuntimeError("overlapping stub edits")
            text = text[:begin] + new + text[end:]
            last = begin
        return text


def imported_names(tree: ast.Module) -> dict[str, str]:
    """Local name -> qualified name of everything the stub imports."""
    names: dict[str, str] = {}
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module:
            for alias in node.names:
                names[alias.asname or alias.name] = f"{node.module}.{alias.name}"
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname:
                    names[alias.asname] = alias.name
                else:
                    head = alias.name.split(".")[0]
                    names[head] = head
    return names


def local_name(tree: ast.Module, qualified: str) -> str:
    for local, target in imported_names(tree).items():
        if target == qualified:
            return local
    raise RuntimeError(f"the stub does not import {qualified}; add it to {PATTERN_FILE.name}")


def dotted(node: ast.AST) -> Optional[str]:
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        base = dotted(node.value)
        return f"{base}.{node.attr}" if base else None
    return None


@dataclass
class Overload:
    """One `def` of a class body, with the parts the rules rewrite."""

    node: ast.FunctionDef
    params: str  # text between the parentheses
    result: str  # text of the return annotation
    header_end: int  # offset of the ':' that ends the header


@dataclass
class ClassInfo:
    qualname: str
    node: ast.ClassDef
    chains: dict[str, list[Overload]] = field(default_factory=dict)


def function_parts(src: Source, fn: ast.FunctionDef) -> Optional[Overload]:
    if fn.returns is None:
        return None  # mypy reports it, and the generation fails there
    open_paren = src.text.index("(", src.offset(fn.lineno, fn.col_offset))
    close_paren = src.text.rindex(")", open_paren, src.start(fn.returns))
    colon = src.text.index(":", src.end(fn.returns))
    return Overload(fn, src.text[open_paren + 1 : close_paren], src.segment(fn.returns), colon)


def classes(src: Source) -> list[ClassInfo]:
    found: list[ClassInfo] = []

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                info = ClassInfo(prefix + node.name, node)
                for item in node.body:
                    if isinstance(item, ast.FunctionDef) and (parts := function_parts(src, item)):
                        info.chains.setdefault(item.name, []).append(parts)
                found.append(info)
                visit(node.body, info.qualname + ".")

    visit(src.tree.body, "")
    return found


# --------------------------------------------------------------------------- rule 1


def drop_local_imports(text: str) -> str:
    src = Source(text)
    defined = set()
    for node in src.tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            defined.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            defined.update(t.id for t in targets if isinstance(t, ast.Name))
    for node in src.tree.body:
        if isinstance(node, ast.Import) and all(
            a.asname is None and a.name.split(".")[0] in defined for a in node.names
        ):
            end_line = node.end_lineno or node.lineno
            src.replace(src.starts[node.lineno - 1], src.starts[end_line], "")
    return src.result()


# --------------------------------------------------------------------------- rule 2

DATA_MODEL_RESULTS = {
    "__int__": "int",
    "__index__": "int",
    "__len__": "int",
    "__hash__": "int",
    "__length_hint__": "int",
    "__float__": "float",
    "__complex__": "complex",
    "__bool__": "bool",
    "__str__": "str",
    "__repr__": "str",
    "__bytes__": "bytes",
    "__format__": "str",
}

BINARY_OPERATORS = (
    "add", "sub", "mul", "matmul", "truediv", "floordiv", "mod", "pow",
    "lshift", "rshift", "and", "xor", "or",
)  # fmt: skip
IN_PLACE = {f"__i{op}__": f"__{op}__" for op in BINARY_OPERATORS}


def type_object_results(text: str) -> str:
    src = Source(text)
    self_type = local_name(src.tree, "typing_extensions.Self")
    for info in classes(src):
        for name, chain in info.chains.items():
            if name in DATA_MODEL_RESULTS:
                new = DATA_MODEL_RESULTS[name]
            elif name in IN_PLACE or (name == "__iter__" and "__next__" in info.chains):
                new = self_type
            else:
                continue
            for item in chain:
                if item.result == "object":
                    returns = item.node.returns
                    assert returns is not None
                    src.replace(src.start(returns), src.end(returns), new)
    return src.result()


# --------------------------------------------------------------------------- rule 3

_ANY = "{Any}"
STANDARD_GENERICS: dict[str, str] = {
    "builtins.list": f"[{_ANY}]",
    "builtins.set": f"[{_ANY}]",
    "builtins.frozenset": f"[{_ANY}]",
    "builtins.type": f"[{_ANY}]",
    "builtins.dict": f"[{_ANY}, {_ANY}]",
    "builtins.tuple": f"[{_ANY}, ...]",
    "os.PathLike": "[str]",
    "numpy.typing.NDArray": f"[{_ANY}]",
}
for _module in ("collections.abc", "typing"):
    for _name in (
        "Iterable", "Iterator", "Sequence", "MutableSequence", "Collection", "Container",
        "Set", "AbstractSet", "MutableSet", "KeysView", "ValuesView", "Reversible",
        "AsyncIterable", "AsyncIterator", "Awaitable", "List", "FrozenSet", "Type",
    ):  # fmt: skip
        STANDARD_GENERICS[f"{_module}.{_name}"] = f"[{_ANY}]"
    for _name in ("Mapping", "MutableMapping", "ItemsView", "Dict"):
        STANDARD_GENERICS[f"{_module}.{_name}"] = f"[{_ANY}, {_ANY}]"
    for _name in ("Generator", "Coroutine"):
        STANDARD_GENERICS[f"{_module}.{_name}"] = f"[{_ANY}, {_ANY}, {_ANY}]"
    STANDARD_GENERICS[f"{_module}.Callable"] = f"[..., {_ANY}]"
STANDARD_GENERICS["typing.Tuple"] = f"[{_ANY}, ...]"

LITERALS = {"typing.Literal", "typing_extensions.Literal"}
ANNOTATED = {"typing.Annotated", "typing_extensions.Annotated"}
GENERIC_BASES = {"typing.Generic", "typing_extensions.Generic"}
TYPE_VARS = {"typing.TypeVar", "typing_extensions.TypeVar"}


class Names:
    """Resolves the names written in the stub's annotations."""

    def __init__(self, src: Source) -> None:
        self.imports = imported_names(src.tree)
        self.any = local_name(src.tree, "typing.Any")
        self.local_classes: set[str] = set()
        self.type_var_bounds: dict[str, Optional[str]] = {}
        self.generic_params: dict[str, list[str]] = {}
        self._collect(src, src.tree.body, "")

    def qualify(self, node: ast.AST) -> Optional[str]:
        name = dotted(node)
        if name is None:
            return None
        head, _, rest = name.partition(".")
        if head in self.imports:
            return self.imports[head] + ("." + rest if rest else "")
        if name in self.local_classes:
            return "." + name
        return "builtins." + name if not rest else name

    def _collect(self, src: Source, body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                qualname = prefix + node.name
                self.local_classes.add(qualname)
                for base in node.bases:
                    if isinstance(base, ast.Subscript) and self.qualify(base.value) in GENERIC_BASES:
                        items = base.slice.elts if isinstance(base.slice, ast.Tuple) else [base.slice]
                        self.generic_params[qualname] = [dotted(i) or "" for i in items]
                self._collect(src, node.body, qualname + ".")
            elif (
                isinstance(node, ast.Assign)
                and isinstance(node.value, ast.Call)
                and self.qualify(node.value.func) in TYPE_VARS
            ):
                bound = next((k.value for k in node.value.keywords if k.arg == "bound"), None)
                for target in node.targets:
                    if isinstance(target, ast.Name):
                        self.type_var_bounds[target.id] = src.segment(bound) if bound else None

    def type_arguments(self, qualified: str, in_parameter: bool) -> Optional[str]:
        if qualified in STANDARD_GENERICS:
            return STANDARD_GENERICS[qualified].replace(_ANY, self.any)
        params = self.generic_params.get(qualified.lstrip("."))
        if params is None:
            return None
        if in_parameter:
            return "[" + ", ".join(self.any for _ in params) + "]"
        return "[" + ", ".join(self.type_var_bounds.get(p) or self.any for p in params) + "]"


def annotation_nodes(tree: ast.Module) -> Iterable[tuple[ast.expr, bool]]:
    """Every annotation of the stub, with whether it types a parameter."""
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            args = node.args
            for arg in [*args.posonlyargs, *args.args, args.vararg, *args.kwonlyargs, args.kwarg]:
                if arg is not None and arg.annotation is not None:
                    yield arg.annotation, True
            if node.returns is not None:
                yield node.returns, False
        elif isinstance(node, ast.AnnAssign):
            yield node.annotation, False


def parametrize_generics(text: str) -> str:
    src = Source(text)
    names = Names(src)

    def visit(node: ast.AST, in_parameter: bool) -> None:
        if isinstance(node, ast.Subscript):
            kind = names.qualify(node.value)
            if kind in LITERALS:
                return
            if kind in ANNOTATED and isinstance(node.slice, ast.Tuple):
                visit(node.slice.elts[0], in_parameter)
                return
            visit(node.slice, in_parameter)
        elif isinstance(node, (ast.Name, ast.Attribute)):
            qualified = names.qualify(node)
            arguments = names.type_arguments(qualified, in_parameter) if qualified else None
            if arguments:
                src.replace(src.end(node), src.end(node), arguments)
        elif not isinstance(node, (ast.Call, ast.Constant)):
            for child in ast.iter_child_nodes(node):
                visit(child, in_parameter)

    for annotation, in_parameter in annotation_nodes(src.tree):
        visit(annotation, in_parameter)
    return src.result()


# --------------------------------------------------------------------------- rule 4


def widen_unknown_self(text: str) -> str:
    src = Source(text)
    names = Names(src)
    for info in classes(src):
        params = names.generic_params.get(info.qualname)
        if not params:
            continue
        unknown = f"{info.qualname}[{', '.join(names.type_var_bounds.get(p) or names.any for p in params)}]"
        widened = f"{info.qualname}[{', '.join(names.any for _ in params)}]"
        for chain in info.chains.values():
            for item in chain:
                args = [*item.node.args.posonlyargs, *item.node.args.args]
                if not args or args[0].annotation is None or src.segment(args[0].annotation) != unknown:
                    continue
                rest = _params_after_self(item.params)
                if any(_params_after_self(o.params) == rest for o in chain if o is not item):
                    continue
                src.replace(src.start(args[0].annotation), src.end(args[0].annotation), widened)
    return src.result()


def any_self_last(text: str) -> str:
    src = Source(text)
    names = Names(src)
    overload = local_name(src.tree, "typing.overload")
    for info in classes(src):
        params = names.generic_params.get(info.qualname)
        if not params:
            continue
        widened = f"{info.qualname}[{', '.join(names.any for _ in params)}]"

        def self_type(item: Overload) -> Optional[str]:
            args = [*item.node.args.posonlyargs, *item.node.args.args]
            return src.segment(args[0].annotation) if args and args[0].annotation is not None else None

        for name, chain in info.chains.items():
            particular = [i for i, item in enumerate(chain) if self_type(item) not in (None, widened)]
            if not particular:
                continue
            moved = [item for item in chain[: particular[-1]] if self_type(item) == widened]
            if not moved:
                continue
            order = [item for item in chain if item not in moved]
            order[particular[-1] - len(moved) + 1 : particular[-1] - len(moved) + 1] = moved
            items = [(item.params, item.result) for item in order]
            replace_chain(src, info, chain, _chain_text(src, name, items, chain[-1], overload))
    return src.result()


def _params_after_self(params: str) -> str:
    tree = ast.parse(f"def f({params}): ...").body[0]
    assert isinstance(tree, ast.FunctionDef)
    args = tree.args
    if args.posonlyargs:
        args.posonlyargs = args.posonlyargs[1:]
    else:
        args.args = args.args[1:]
    return ast.unparse(args)


# --------------------------------------------------------------------------- rule 5


def annotate_parameters(text: str) -> str:
    src = Source(text)
    any_type = local_name(src.tree, "typing.Any")

    def visit(body: list[ast.stmt], in_class: bool) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                visit(node.body, True)
            elif isinstance(node, ast.FunctionDef):
                args = node.args
                positional = [*args.posonlyargs, *args.args]
                static = any(dotted(d) == "staticmethod" for d in node.decorator_list)
                if in_class and not static and positional:
                    positional = positional[1:]
                for arg in [*positional, args.vararg, *args.kwonlyargs, args.kwarg]:
                    if arg is not None and arg.annotation is None:
                        src.replace(src.end(arg), src.end(arg), f": {any_type}")

    visit(src.tree.body, False)
    return src.result()


# --------------------------------------------------------------------------- rule 6


@dataclass
class Signature:
    """The parts of an operator overload that decide which calls it takes."""

    self_type: Optional[str]
    kinds: tuple[str, ...]
    operands: list[set[str]]


def union_members(node: Optional[ast.expr], names: Names, src: Source) -> set[str]:
    if node is None:
        return {"<any>"}
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return union_members(node.left, names, src) | union_members(node.right, names, src)
    if isinstance(node, ast.Subscript):
        kind = names.qualify(node.value)
        items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        if kind in ("typing.Union", "typing_extensions.Union"):
            return set().union(*(union_members(i, names, src) for i in items))
        if kind in ("typing.Optional", "typing_extensions.Optional"):
            return union_members(items[0], names, src) | {"None"}
    return {ast.unparse(node)}


def operator_signature(item: Overload, names: Names, src: Source) -> Signature:
    args = item.node.args
    positional = [*args.posonlyargs, *args.args]
    kinds = tuple(
        ["posonly"] * len(args.posonlyargs)
        + ["positional"] * len(args.args)
        + (["*"] if args.vararg else [])
        + ["kwonly"] * len(args.kwonlyargs)
        + (["**"] if args.kwarg else [])
    )
    self_type = ast.unparse(positional[0].annotation) if positional and positional[0].annotation else None
    rest = [*positional[1:], *([args.vararg] if args.vararg else []), *args.kwonlyargs]
    return Signature(self_type, kinds, [union_members(a.annotation, names, src) for a in rest])


def member_covered(member: str, by: set[str], names: Names) -> bool:
    if member in by:
        return True
    # A type variable argument takes any argument within its bound: C[T] covers C[X].
    head = member.split("[", 1)[0]
    for other in by:
        match = re.fullmatch(r"([\w.]+)\[(\w+)\]", other)
        if match and match.group(1) == head and match.group(2) in names.type_var_bounds:
            return True
    return False


def covers(inner: Signature, outer: Signature, names: Names) -> bool:
    """Does `outer` take every call that `inner` takes? (Operators are called positionally.)"""
    if inner.self_type != outer.self_type and outer.self_type is not None:
        return False
    if [k.replace("posonly", "positional") for k in inner.kinds] != [
        k.replace("posonly", "positional") for k in outer.kinds
    ]:
        return False
    return all(
        all(member_covered(m, o, names) for m in i) for i, o in zip(inner.operands, outer.operands)
    )


def mirror_in_place_operators(text: str) -> str:
    src = Source(text)
    names = Names(src)
    overload = local_name(src.tree, "typing.overload")
    for info in classes(src):
        params = names.generic_params.get(info.qualname)
        own_self = {None, f"{info.qualname}[{', '.join(params)}]" if params else info.qualname}
        if params:
            own_self.add(f"{info.qualname}[{', '.join(names.any for _ in params)}]")
        for in_place, binary in IN_PLACE.items():
            own, other = info.chains.get(in_place), info.chains.get(binary)
            if not own or not other:
                continue
            # The checker compares with the binary operator as the class's own instance
            # sees it, where overloads for a narrower self fall away.
            kept = [
                (item, sig)
                for item in other
                if (sig := operator_signature(item, names, src)).self_type in own_self
            ]
            if not kept:
                continue
            if len(own) == len(kept) and all(a.params == b.params for a, (b, _) in zip(own, kept)):
                continue
            own_sigs = [operator_signature(i, names, src) for i in own]
            # Every operand type the in-place operator names must stay accepted.
            named = set().union(*(m for _, s in kept for m in s.operands))
            if not all(
                member_named(m, named, names) for s in own_sigs for ops in s.operands for m in ops
            ):
                continue
            items: list[tuple[str, str]] = []
            for item, sig in kept:
                results = []
                for ops in _operand_combinations(sig.operands):
                    single = Signature(sig.self_type, sig.kinds, [{m} for m in ops])
                    taker = next((i for i, s in zip(own, own_sigs) if covers(single, s, names)), None)
                    results.append(taker.result if taker else None)
                if results and all(results):
                    result = " | ".join(dict.fromkeys(r for r in results if r))
                else:
                    result = item.result
                items.append((item.params, result))
            replace_chain(src, info, own, _chain_text(src, in_place, items, own[-1], overload))
    return src.result()


def member_named(member: str, named: set[str], names: Names) -> bool:
    """Is `member` among `named`? A parametrised class counts when `named` has it in any form:
    the in-place overloads per parametrisation restate what the binary ones take."""
    if member_covered(member, named, names):
        return True
    head = member.split("[", 1)[0]
    return "[" in member and any(n.split("[", 1)[0] == head for n in named)


def replace_chain(src: Source, info: ClassInfo, chain: list[Overload], new: str) -> None:
    replace_chain_in(src, info.node.body, chain, new)


def replace_chain_in(src: Source, body: list[ast.stmt], chain: list[Overload], new: str) -> None:
    span = body[body.index(chain[0].node) : body.index(chain[-1].node) + 1]
    if span != [item.node for item in chain]:
        raise RuntimeError(f"line {chain[0].node.lineno}: the overloads of {chain[0].node.name} are not adjacent")
    first = chain[0].node
    begin = src.start(first.decorator_list[0]) - 1 if first.decorator_list else src.start(first)
    src.replace(begin, src.end(chain[-1].node), new)


def _operand_combinations(operands: list[set[str]]) -> list[tuple[str, ...]]:
    combos: list[tuple[str, ...]] = [()]
    for members in operands:
        combos = [c + (m,) for c in combos for m in sorted(members)]
    return combos


def _chain_text(src: Source, name: str, items: list[tuple[str, str]], last: Overload, overload: str) -> str:
    """A def chain for `items` (params, result), ending with the docstring of `last`."""
    indent = " " * last.node.col_offset
    decorator = f"@{overload}\n{indent}" if len(items) > 1 else ""
    heads = [f"{decorator}def {name}({params}) -> {result}" for params, result in items]
    return f": ...\n\n{indent}".join(heads) + src.text[last.header_end : src.end(last.node)]


# --------------------------------------------------------------------------- rule 7


def compare_with_any_object(text: str) -> str:
    src = Source(text)
    names = Names(src)
    overload = local_name(src.tree, "typing.overload")
    for info in classes(src):
        for name in ("__eq__", "__ne__"):
            chain = info.chains.get(name)
            if not chain:
                continue
            sigs = [operator_signature(i, names, src) for i in chain]
            if any(len(s.operands) == 1 and s.operands[0] <= {"object", names.any} for s in sigs):
                continue
            items = [(i.params, i.result) for i in chain] + [("self, arg: object, /", "bool")]
            replace_chain(src, info, chain, _chain_text(src, name, items, chain[-1], overload))
    return src.result()


# --------------------------------------------------------------------------- rule 8

NUMBER_WIDENING = {
    "builtins.int": ("integer",),
    "builtins.float": ("integer", "floating"),
}
# Annotations a wider member may enter: those that only hand values out.
COVARIANT_GENERICS = {
    "builtins.tuple", "typing.Tuple", "typing.Optional", "typing_extensions.Optional", "typing.Union",
    "typing_extensions.Union", "typing.Unpack", "typing_extensions.Unpack",
    *(f"{m}.{n}" for m in ("typing", "collections.abc")
      for n in ("Sequence", "Iterable", "Iterator", "Collection", "Reversible")),
}  # fmt: skip
UNION_FORMS = {"typing.Union", "typing_extensions.Union", "typing.Optional", "typing_extensions.Optional"}


def union_items(node: ast.expr, names: Names) -> Optional[list[ast.expr]]:
    """The members of a union annotation (`A | B`, `Union[A, B]`, `Optional[A]`), else None."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return [*(union_items(node.left, names) or [node.left]), *(union_items(node.right, names) or [node.right])]
    if isinstance(node, ast.Subscript) and names.qualify(node.value) in UNION_FORMS:
        items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        return [m for i in items for m in (union_items(i, names) or [i])]
    return None


def is_setter(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in fn.decorator_list)


def take_numpy_scalars(text: str) -> str:
    src = Source(text)
    names = Names(src)
    numpy_name = local_name(src.tree, "numpy")

    def widen(node: ast.expr) -> None:
        members = union_items(node, names)
        if members is not None:
            qualified = [names.qualify(m) for m in members]
            if "datetime.timedelta" in qualified:
                return
            for member, kind in zip(members, qualified):
                if not (kind == "builtins.int" and "builtins.float" in qualified):
                    widen_member(member)
            return
        widen_member(node)

    def widen_member(node: ast.expr) -> None:
        if isinstance(node, ast.Subscript):
            kind = names.qualify(node.value)
            if kind in ANNOTATED and isinstance(node.slice, ast.Tuple):
                widen(node.slice.elts[0])
            elif kind in COVARIANT_GENERICS:
                for item in node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]:
                    widen(item)
        elif isinstance(node, ast.Name) and names.qualify(node) in NUMBER_WIDENING:
            extra = "".join(f" | {numpy_name}.{k}[{names.any}]" for k in NUMBER_WIDENING[names.qualify(node) or ""])
            src.replace(src.end(node), src.end(node), extra)

    for fn in ast.walk(src.tree):
        if not isinstance(fn, ast.FunctionDef) or is_setter(fn):
            continue
        args = fn.args
        for arg in [*args.posonlyargs, *args.args, args.vararg, *args.kwonlyargs, args.kwarg]:
            if arg is not None and arg.annotation is not None:
                widen(arg.annotation)
    return src.result()


# --------------------------------------------------------------------------- rule 9


def take_seconds(text: str) -> str:
    src = Source(text)
    names = Names(src)
    for fn in ast.walk(src.tree):
        if not isinstance(fn, ast.FunctionDef):
            continue
        args = fn.args
        for arg in [*args.posonlyargs, *args.args, *args.kwonlyargs]:
            if arg.annotation is None:
                continue
            if names.qualify(arg.annotation) == "datetime.timedelta":
                src.replace(src.start(arg.annotation), src.start(arg.annotation), "float | ")
                continue
            members = union_items(arg.annotation, names)
            if members is None:
                continue
            kinds = [names.qualify(m) for m in members]
            if "datetime.timedelta" in kinds and "builtins.int" in kinds and "builtins.float" not in kinds:
                integer = members[kinds.index("builtins.int")]
                separator = ", " if _in_subscript(arg.annotation, integer) else " | "
                src.replace(src.end(integer), src.end(integer), f"{separator}float")
    return src.result()


def _in_subscript(annotation: ast.expr, member: ast.expr) -> bool:
    """Is `member` an item of a `Union[...]`/`Optional[...]` (where members are separated by commas)?"""
    for node in ast.walk(annotation):
        if isinstance(node, ast.Subscript):
            items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            if member in items:
                return isinstance(node.slice, ast.Tuple)
    return False


# --------------------------------------------------------------------------- rule 10


def untyped_class_unions(text: str) -> str:
    src = Source(text)
    names = Names(src)
    for fn in ast.walk(src.tree):
        if not isinstance(fn, ast.FunctionDef) or fn.returns is None:
            continue
        members = union_items(fn.returns, names)
        if members and len(members) > 1 and takes_unknown_dimensions(fn, names) and all(
            (names.qualify(m.value if isinstance(m, ast.Subscript) else m) or "").startswith(".") for m in members
        ):
            src.replace(src.start(fn.returns), src.end(fn.returns), names.any)
    return src.result()


def takes_unknown_dimensions(fn: ast.FunctionDef, names: Names) -> bool:
    """Does a parameter (`self` too) take an array whose dimensions the checker does not know:
    a generic class of the module as `C[Any]` or `C[bound]`, or a numpy array?"""
    bounds = {b for b in names.type_var_bounds.values() if b} | {names.any}
    args = fn.args
    annotations = [a.annotation for a in [*args.posonlyargs, *args.args, args.vararg, *args.kwonlyargs] if a]
    for node in (n for annotation in annotations if annotation for n in ast.walk(annotation)):
        if isinstance(node, ast.Subscript):
            kind = names.qualify(node.value) or ""
            if kind == "numpy.typing.NDArray" or (
                kind.lstrip(".") in names.generic_params and ast.unparse(node.slice) in bounds
            ):
                return True
        elif isinstance(node, (ast.Name, ast.Attribute)) and names.qualify(node) == "numpy.ndarray":
            return True
    return False


# --------------------------------------------------------------------------- rule 11


def function_chains(src: Source) -> Iterable[tuple[list[ast.stmt], list[Overload]]]:
    """(enclosing body, overloads) of every function of the stub, module-level and in classes."""

    def visit(body: list[ast.stmt]) -> Iterable[tuple[list[ast.stmt], list[Overload]]]:
        chains: dict[str, list[Overload]] = {}
        for node in body:
            if isinstance(node, ast.ClassDef):
                yield from visit(node.body)
            elif isinstance(node, ast.FunctionDef) and (parts := function_parts(src, node)):
                chains.setdefault(node.name, []).append(parts)
        for chain in chains.values():
            yield body, chain

    yield from visit(src.tree.body)


def literal_flag(fn: ast.FunctionDef, names: Names) -> dict[str, tuple[bool, ast.expr]]:
    """Parameter -> (its value, annotation) for each parameter typed `Literal[True]` or `Literal[False]`."""
    found = {}
    args = fn.args
    for arg in [*args.posonlyargs, *args.args, *args.kwonlyargs]:
        ann = arg.annotation
        if (
            isinstance(ann, ast.Subscript)
            and names.qualify(ann.value) in LITERALS
            and isinstance(ann.slice, ast.Constant)
            and isinstance(ann.slice.value, bool)
        ):
            found[arg.arg] = (ann.slice.value, ann)
    return found


def take_boolean_flags(text: str) -> str:
    src = Source(text)
    names = Names(src)
    overload = local_name(src.tree, "typing.overload")
    for body, chain in function_chains(src):
        if len(chain) < 2:
            continue
        added: list[tuple[str, str]] = []
        for item in chain:
            for value, ann in literal_flag(item.node, names).values():
                if value:
                    continue
                open_paren = src.text.index("(", src.offset(item.node.lineno, item.node.col_offset)) + 1
                begin, end = src.start(ann) - open_paren, src.end(ann) - open_paren
                as_true = item.params[:begin] + src.segment(ann).replace("False", "True") + item.params[end:]
                partner = next(
                    (o for o in chain if _without_defaults(o.params) == _without_defaults(as_true)), None
                )
                if partner is None:
                    continue
                params = item.params[:begin] + "bool" + item.params[end:]
                if any(_without_defaults(o.params) == _without_defaults(params) for o in chain):
                    continue
                result = item.result if item.result == partner.result else f"Union[{item.result}, {partner.result}]"
                added.append((params, result))
        if added:
            items = [(o.params, o.result) for o in chain] + added
            replace_chain_in(src, body, chain, _chain_text(src, chain[0].node.name, items, chain[-1], overload))
    return src.result()


def _without_defaults(params: str) -> str:
    tree = ast.parse(f"def f({params}): ...").body[0]
    assert isinstance(tree, ast.FunctionDef)
    tree.args.defaults = []
    tree.args.kw_defaults = [None for _ in tree.args.kw_defaults]
    return ast.unparse(tree.args)


# --------------------------------------------------------------------------- rule 12


def covariant_read_only_generics(text: str) -> str:
    src = Source(text)
    names = Names(src)
    definitions = {
        t.id: node
        for node in src.tree.body
        if isinstance(node, ast.Assign)
        for t in node.targets
        if isinstance(t, ast.Name) and t.id in names.type_var_bounds
    }
    for cls in src.tree.body:
        params = names.generic_params.get(cls.name) if isinstance(cls, ast.ClassDef) else None
        if not isinstance(cls, ast.ClassDef) or not params or len(params) != 1 or params[0] not in definitions:
            continue
        var = params[0]
        if any(_names(arg.annotation, var) for arg in _method_parameters(cls)) or _selects_on_self(cls):
            continue
        twin = f"{var}_co"
        for node in ast.walk(cls):
            if isinstance(node, ast.Name) and node.id == var:
                src.replace(src.start(node), src.end(node), twin)
        bound = names.type_var_bounds[var]
        definition = definitions.pop(var)
        call = definition.value
        assert isinstance(call, ast.Call)
        arguments = f'"{twin}"' + (f", bound={bound}" if bound else "") + ", covariant=True"
        src.replace(src.end(definition), src.end(definition), f"\n{twin} = {src.segment(call.func)}({arguments})")
    return src.result()


def _method_parameters(cls: ast.ClassDef) -> Iterable[ast.arg]:
    """The parameters of the class's own methods, `self` and `cls` aside."""
    for fn in cls.body:
        if isinstance(fn, ast.FunctionDef):
            args = fn.args
            positional = [*args.posonlyargs, *args.args]
            static = any(dotted(d) == "staticmethod" for d in fn.decorator_list)
            for arg in [*(positional if static else positional[1:]), args.vararg, *args.kwonlyargs, args.kwarg]:
                if arg is not None and arg.annotation is not None:
                    yield arg


def _selects_on_self(cls: ast.ClassDef) -> bool:
    """Do overloads of the class pick by its parametrisation (`self: C[X]`)? Those rely on exact
    matching: with a covariant parameter an overload for the wide parametrisation takes the narrow."""
    for fn in cls.body:
        if isinstance(fn, ast.FunctionDef):
            positional = [*fn.args.posonlyargs, *fn.args.args]
            if positional and isinstance(positional[0].annotation, ast.Subscript):
                return True
    return False


def _names(node: Optional[ast.expr], name: str) -> bool:
    return node is not None and any(isinstance(n, ast.Name) and n.id == name for n in ast.walk(node))


# --------------------------------------------------------------------------- rule 13

# (error code, message) of the reports the overload design makes inherent.
INHERENT = [
    ("overload-overlap", re.compile(r"Overloaded function signatures \d+ and \d+ overlap")),
    ("overload-cannot-match", re.compile(r"Overloaded function signature \d+ will never be matched")),
    ("misc", re.compile(r'Signatures of "__r\w+__" of .* are unsafely overlapping')),
    ("misc", re.compile(r'Signatures of "__i\w+__" and "__\w+__" are incompatible')),
]
REPORT = re.compile(r"^[^:]+:(?P<line>\d+): error: (?P<message>.*?)  \[(?P<code>[\w-]+)\]$")
IGNORE = re.compile(r"  # type: ignore\[(?P<codes>[\w, -]+)\]$")
PASSES = 3


def run_mypy(folder: Path, cache: Optional[Path] = None) -> list[str]:
    """The errors of mypy --strict on folder/kestrum.pyi (run in the folder: no config file)."""
    # mypy needs neither the caller's mypy settings nor a sanitizer runtime preloaded for the module.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MYPY", "LD_PRELOAD", "ASAN_"))}
    try:
        done = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
             "--hide-error-context", "--no-pretty", "--cache-dir", str(cache or folder / ".mypy_cache"),
             f"{MODULE_NAME}.pyi"],
            cwd=folder, env=env, capture_output=True, text=True, check=False,
        )  # fmt: skip
    except FileNotFoundError as error:
        raise RuntimeError(f"cannot run mypy: {error}") from error
    if done.returncode not in (0, 1) or done.stderr.strip():
        raise RuntimeError(f"mypy failed (is it installed?):\n{done.stdout}{done.stderr}")
    return [line for line in done.stdout.splitlines() if ": error: " in line]


def commented_lines(text: str) -> set[int]:
    return {
        token.start[0]
        for token in tokenize.generate_tokens(io.StringIO(text).readline)
        if token.type == tokenize.COMMENT
    }


def ignore_inherent_reports(text: str, verify: bool = True, cache: Optional[Path] = None) -> str:
    with tempfile.TemporaryDirectory(prefix="kestrum-stub-") as tmp:
        folder = Path(tmp)
        for _ in range(PASSES):
            (folder / f"{MODULE_NAME}.pyi").write_text(text, encoding="utf-8")
            reports = run_mypy(folder, cache)
            if not reports:
                return text
            codes: dict[int, set[str]] = {}
            unexpected = []
            for report in reports:
                match = REPORT.match(report)
                if match and any(
                    match["code"] == code and pattern.search(match["message"]) for code, pattern in INHERENT
                ):
                    codes.setdefault(int(match["line"]), set()).add(match["code"])
                else:
                    unexpected.append(report)
            if unexpected:
                raise RuntimeError("mypy --strict reports on the stub that no rule covers:\n" + "\n".join(unexpected))
            lines = text.splitlines(keepends=True)
            commented = commented_lines(text)
            for lineno, line_codes in sorted(codes.items()):
                body = lines[lineno - 1].rstrip("\n")
                ignore = IGNORE.search(body)
                if ignore:
                    line_codes |= {c.strip() for c in ignore["codes"].split(",")}
                    body = body[: ignore.start()]
                elif lineno in commented:
                    raise RuntimeError(f"line {lineno} of the stub has a comment already: {body}")
                lines[lineno - 1] = f"{body}  # type: ignore[{', '.join(sorted(line_codes))}]\n"
            text = "".join(lines)
            if not verify:
                return text
    raise RuntimeError(f"mypy --strict still reports on the stub after {PASSES} passes")


def without_ignores(text: str) -> str:
    """The text before rule 13: what the rules make of stubgen's output, mypy aside."""
    return "".join(IGNORE.sub("", line.rstrip("\n")) + "\n" for line in text.splitlines())


# --------------------------------------------------------------------------- driver

# Each takes the stub text and gives it back rewritten.
RULES: list[Callable[[str], str]] = [
    drop_local_imports,
    type_object_results,
    parametrize_generics,
    widen_unknown_self,
    any_self_last,
    annotate_parameters,
    mirror_in_place_operators,
    compare_with_any_object,
    take_numpy_scalars,
    take_seconds,
    untyped_class_unions,
    take_boolean_flags,
    covariant_read_only_generics,
]


class PatternStubGen(StubGen):  # type: ignore[misc]
    """Stubgen that also writes the private classes the patterns name: the declarations the
    patterns write may be typed by such a class (stubgen leaves private names out)."""

    def __init__(self, module: ModuleType, patterns: list[Any]) -> None:
        super().__init__(module, quiet=True, patterns=patterns)
        self.named = {name for p in patterns for line in p.lines for name in re.findall(r"\b_[A-Za-z]\w*", line)}

    def put(self, value: object, name: Optional[str] = None, parent: Optional[object] = None) -> None:
        if name not in self.named or not isinstance(value, type):
            super().put(value, name, parent)
            return
        self.include_private = True
        try:
            super().put(value, name, parent)
        finally:
            self.include_private = False


def stubgen_text(module: ModuleType) -> str:
    generator = PatternStubGen(module, load_pattern_file(str(PATTERN_FILE)))
    generator.put(module)
    text: str = generator.get()
    return text


def rewritten(module: ModuleType) -> str:
    """Stubgen's text for `module` after rules 1 to 12."""
    text = stubgen_text(module)
    for rule in RULES:
        text = rule(text)
    return text


def generate(module: ModuleType, verify: bool = True) -> str:
    """The stub text for `module`; `verify` runs mypy once more on the final text."""
    return ignore_inherent_reports(rewritten(module), verify)


def import_module(module_path: Optional[str]) -> ModuleType:
    if module_path:
        sys.path.insert(0, str(Path(module_path).resolve()))
    return importlib.import_module(MODULE_NAME)


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module-path", metavar="DIR", help="folder holding the built module")
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("--output", metavar="DIR", help="write DIR/kestrum.pyi")
    action.add_argument("--check", metavar="FILE", help="exit 1 unless FILE is what would be written")
    options = parser.parse_args(argv)

    module = import_module(options.module_path)
    try:
        text = generate(module)
    except RuntimeError as error:
        sys.stderr.write(f"{Path(__file__).name}: {error}\n")
        return 2
    if options.check:
        current = Path(options.check).read_text(encoding="utf-8") if Path(options.check).exists() else ""
        if current == text:
            return 0
        diff = difflib.unified_diff(
            current.splitlines(keepends=True), text.splitlines(keepends=True), options.check, "generated"
        )
        sys.stderr.writelines(list(diff)[:60])
        sys.stderr.write(f"{options.check} is stale: run {Path(__file__).name} --output\n")
        return 1
    output = Path(options.output)
    output.mkdir(parents=True, exist_ok=True)
    (output / f"{MODULE_NAME}.pyi").write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
