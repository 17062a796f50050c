"""Random operation sequences over the modelling layer (arrays, polynomials,
constraints, models), checked against numpy on evaluated values. Not run in CI.

Every sequence runs in a child process (crashes, aborts and hangs are caught),
by default against the sanitizer tree build/sanitize. Each step is a Python
statement; a parallel numpy program (the shadow) runs the same statement on the
values of the operands at a random point, and after every step every live
array and polynomial is evaluated and compared with its shadow, so wrong
values, wrong shapes, views that do not alias and failed calls that change
their operands all show. Exceptions are compared with numpy's by class.

    python3 tests/fuzz/modelling_fuzz.py --build build/fuzz-san --minutes 15 --jobs 2
    python3 tests/fuzz/modelling_fuzz.py --build build/fuzz-san --seed 1234 --count 1 --show
    python3 tests/fuzz/modelling_fuzz.py --build build/lead --no-sanitizer --count 200

Findings go to --report (JSON lines: seed, outcome, class, signature, message,
reproducer); the reproducer is standalone Python with the failing step last.
"""

import argparse
import ast
import json
import logging
import math
import os
import random
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# ---------------------------------------------------------------------------
# Code shared by the kestrum side, the numpy side and every reproducer.

COMMON = r'''
import math, operator, warnings
import numpy as np


def ro(x):
    """A read-only copy."""
    x = np.array(x)
    x.flags.writeable = False
    return x


class Hostile:
    """Conversions that act on a target list while it is being read: clear it,
    grow it, replace its items, nest it, make it contain itself; or raise, or warn."""

    def __init__(self, target, action="clear", value=1):
        self.target, self.action, self.value = target, action, value

    def act(self):
        t, a = self.target, self.action
        if a == "clear":
            t.clear()
        elif a == "grow":
            t.extend([2.0] * 100)
        elif a == "replace":
            t[:] = [object()] * max(len(t), 1)
        elif a == "nest":
            t[:] = [[1.0, [2.0, 3.0]], 4.0]
        elif a == "pop":
            if t:
                t.pop(0)
        elif a == "self":
            t.append(t)
        elif a == "raise":
            raise RuntimeError("hostile conversion")
        elif a == "warn":
            warnings.warn("hostile conversion", UserWarning)
        elif a == "big":
            self.value = 2 ** 64


class HFloat(Hostile):
    def __float__(self):
        self.act()
        return float(self.value) if self.value < 2 ** 63 else 1e300


class HIndex(Hostile):
    def __index__(self):
        self.act()
        return self.value


class HBool(Hostile):
    def __bool__(self):
        self.act()
        return True


class HAdd(Hostile):
    def __add__(self, other):
        self.act()
        return other

    __radd__ = __add__


class HSeq(Hostile):
    """A sequence whose length and items act on the target when read."""

    def __init__(self, target, action="clear", items=(1.0, 2.0)):
        super().__init__(target, action)
        self.items = list(items)

    def __len__(self):
        self.act()
        return len(self.items)

    def __getitem__(self, i):
        self.act()
        return self.items[i]


class BigIndex:
    """An object whose __index__ gives a huge value."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"BigIndex({self.value})"
'''

KESTRUM_SETUP = r'''
import kestrum
G = kestrum.VariableGenerator()
V = ([G.scalar("Real", name=f"x{i}") for i in range(8)] + [G.scalar("Binary", name=f"b{i}") for i in range(4)]
     + [G.scalar("Ising", name=f"s{i}") for i in range(2)]
     + [G.scalar("Integer", name=f"n{i}", bounds=(-3, 3)) for i in range(2)])
OG = kestrum.VariableGenerator()
OG.array("Binary", 5000)  # keeps the other generator's ids apart from ours
W = [OG.scalar("Real", name="w0"), OG.scalar("Binary", name="w1")]
'''

NV = 16
W_IDS = (5000, 5001)
KINDS = ["Real"] * 8 + ["Binary"] * 4 + ["Ising"] * 2 + ["Integer"] * 2
REAL, BINARY, ISING, INTEGER = range(0, 8), range(8, 12), range(12, 14), range(14, 16)
VIEW_KINDS = ("getitem", "view", "reshape", "element_ref", "del")
SLOW_STEP = 5.0  # seconds (sanitizer tree) after which a step is reported as slow
COPY_WARNING = "Incompatible shape for in-place modification; returning copy"

DTYPES = ["int64", "int32", "int16", "int8", "uint64", "uint32", "uint16", "uint8", "bool", "float64", "float32"]
ODD_DTYPES = ["complex128", "float16", "object"]


# ---------------------------------------------------------------------------
# The numpy side: the same names bound to values.

def shim_module():
    import numpy as np

    class Shim:
        """What the numpy side sees as `kestrum`."""

        @staticmethod
        def PolyArray(x):
            return np.array(x, dtype=float, order="C")  # a new array of kestrum's is row-major

        @staticmethod
        def sum(x, *args, **kwargs):
            if isinstance(x, np.ndarray):
                return np.sum(x, *args, **kwargs)
            if args and callable(args[0]):
                return builtins_sum((args[0](i) for i in x), 0.0)
            return builtins_sum(x, 0.0)

        einsum = staticmethod(np.einsum)
        matmul = staticmethod(np.matmul)
        dot = staticmethod(np.dot)
        newaxis = None

    import builtins
    builtins_sum = builtins.sum
    return Shim


SHADOW_HELPERS = r'''
def _inplace(target, value):
    """target[...] = value with the shape rule of an in-place operator."""
    if np.broadcast_shapes(target.shape, np.shape(value)) != target.shape:
        raise ValueError("non-broadcastable output operand")
    target[...] = value

def _m(x):
    """Masks and booleans as 0/1 values (the truth rule of numpy for other dtypes)."""
    if isinstance(x, (bool, np.bool_)):
        return float(x)
    if isinstance(x, list):
        return np.asarray(x, dtype=float)
    if isinstance(x, np.ndarray) and x.dtype != np.float64:
        return (x != 0).astype(float)
    return x

def _mask(x):
    return (np.asarray(x) != 0).astype(float)

def _and(a, b):
    return _m(a) * _m(b)

def _or(a, b):
    a, b = _m(a), _m(b)
    return a + b - a * b

def _xor(a, b):
    a, b = _m(a), _m(b)
    return a + b - 2 * a * b
'''


# ---------------------------------------------------------------------------
# Generation: one step at a time, from the seed and the current names.

class Step:
    __slots__ = ("code", "oracle", "kind", "tags", "meta")

    def __init__(self, code, oracle="same", kind="", tags=(), meta=None):
        self.code, self.oracle, self.kind, self.tags, self.meta = code, oracle, kind, list(tags), meta or {}

    def to_json(self):
        return {"code": self.code, "oracle": self.oracle, "kind": self.kind, "tags": self.tags, "meta": self.meta}

    @staticmethod
    def from_json(d):
        return Step(d["code"], d["oracle"], d["kind"], d["tags"], d["meta"])


def lit(x):
    """Python literal text of nested lists of numbers."""
    if isinstance(x, list):
        return "[" + ", ".join(lit(y) for y in x) + "]"
    if isinstance(x, float):
        if math.isnan(x):
            return "float('nan')"
        if math.isinf(x):
            return "float('inf')" if x > 0 else "-float('inf')"
        return repr(x)
    return repr(x)


def nested(shape, make):
    if not shape:
        return make()
    return [nested(shape[1:], make) for _ in range(shape[0])]


class Generator:
    def __init__(self, seed, names):
        self.rng = random.Random(seed)
        self.names = names  # Runner: what lives now
        self.counter = 0

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    # ----- small pieces

    def number(self, nonzero=False):
        r = self.rng
        v = r.choice([r.randint(-4, 4), r.randint(-8, 8) / 2, r.randint(-20, 20) / 4])
        if nonzero and v == 0:
            v = r.choice([1, -2, 0.5])
        return v

    def shape(self, max_size=24, ndim=None):
        r = self.rng
        if ndim is None:
            ndim = r.choice([0, 1, 1, 2, 2, 2, 3, 3, 4])
        for _ in range(20):
            s = tuple(r.choice([0, 1, 1, 2, 2, 3, 3, 4]) if r.random() < 0.9 else r.choice([0, 5]) for _ in range(ndim))
            if math.prod(s) <= max_size:
                return s
        return (1,) * ndim

    def poly_text(self, allow_other=False):
        r = self.rng
        k = r.random()
        i, j = r.randrange(NV), r.randrange(NV)
        c, d = self.number(nonzero=True), self.number()
        if allow_other and r.random() < 0.05:
            return f"W[{r.randrange(2)}]"
        if k < 0.15:
            return lit(float(d))
        if k < 0.6:
            return f"{lit(c)} * V[{i}] + {lit(d)}"
        if k < 0.85:
            return f"{lit(c)} * V[{i}] * V[{j}] - V[{r.randrange(NV)}]"
        return f"+V[{i}]"  # a copy: a name bound to V[i] itself would change the variable in place

    def poly_operand(self):
        if self.rng.random() < 0.03:
            return f"W[{self.rng.randrange(2)}]"
        polys = self.names.polys()
        if polys and self.rng.random() < 0.5:
            return self.rng.choice(polys)
        return "(" + self.poly_text() + ")"

    def array_literal(self, shape, polys=True):
        """Nested list text of the shape: numbers, sometimes polynomials."""
        r = self.rng
        if polys:
            return lit_text(nested(shape, lambda: "(" + self.poly_text() + ")" if r.random() < 0.7 else lit(self.number())))
        return lit(nested(shape, lambda: self.number()))

    def numpy_literal(self, shape, dtype=None, nonzero=False):
        r = self.rng
        dtype = dtype or r.choice(DTYPES + DTYPES + ODD_DTYPES)
        if dtype == "bool":
            data = nested(shape, lambda: r.random() < 0.5)
        elif dtype.startswith("u"):
            data = nested(shape, lambda: r.randint(1 if nonzero else 0, 9))
        elif dtype.startswith("int"):
            data = nested(shape, lambda: r.choice([-3, -1, 1, 2, 5]) if nonzero else r.randint(-6, 6))
        elif dtype == "complex128":
            data = nested(shape, lambda: float(self.number(nonzero)))
        else:
            data = nested(shape, lambda: float(self.number(nonzero)))
        text = f"np.array({lit(data)}, dtype={dtype!r})"
        tags = ["dtype:" + dtype]
        if shape and r.random() < 0.25:
            # a strided view of a larger array with the same shape
            how = r.choice(["rev", "T", "step"])
            if how == "rev":
                text = f"{text}[::-1]"
                # reversing keeps the values' set, not the order: regenerate the text as the reversed view
            elif how == "T" and len(shape) >= 2:
                text = f"np.array({lit(transpose_nested(data))}, dtype={dtype!r}).T"
            else:
                text = f"np.repeat({text}, 2, axis=-1)[..., ::2]"
            tags.append("strided")
        if r.random() < 0.12:
            text = f"ro({text})"
            tags.append("readonly")
        if dtype in ODD_DTYPES:
            tags.append("odd_dtype")
        return text, tags

    def broadcast_shape(self, shape):
        """A shape that broadcasts with `shape` (mostly), sometimes one that does not."""
        r = self.rng
        k = r.random()
        if k < 0.35:
            return tuple(shape)
        if k < 0.55 and shape:
            return tuple(shape[r.randint(0, len(shape)):])
        if k < 0.75:
            return tuple(1 if r.random() < 0.4 else n for n in shape)
        if k < 0.85:
            return tuple([r.choice([1, 2])] + list(shape))[-4:]
        return self.shape(ndim=r.randint(0, 3))

    def operand(self, shape, for_div=False, allow_poly=True):
        """(code, tags) of a right operand for an element-wise operator."""
        r = self.rng
        k = r.random()
        if k < 0.12:
            v = self.number(nonzero=for_div)
            return lit(v), ["number"]
        if k < 0.16:
            return r.choice(["True", "False"]) if not for_div else "True", ["bool"]
        if k < 0.21:
            t = r.choice(["np.float64", "np.int8", "np.uint64", "np.float32", "np.bool_", "np.int64"])
            v = abs(self.number(nonzero=True)) if t in ("np.uint64", "np.bool_") else self.number(nonzero=True)
            if t in ("np.int8", "np.int64", "np.uint64"):
                v = int(v) or 1
            return f"{t}({lit(v)})", ["npscalar"]
        if k < 0.25:
            v = r.choice(["2**40", "2**53 + 1", "2**63", "-2**63", "2**64", "10**30", "10**400", "-(10**400)"])
            return v, ["bigint"] + (["huge"] if "400" in v else [])
        if k < 0.28:
            return r.choice(["float('nan')", "float('inf')", "-float('inf')", "1e308", "5e-324"]), ["special"]
        if k < 0.31:
            return r.choice(["'5'", "'abc'", "b'2'", "None", "1j", "(2+0j)", "np.complex128(3)", "(1, 2)", "{}",
                             "object()", "Fraction(1, 3)", "Decimal('2.5')"]), ["odd"]
        if k < 0.45 and allow_poly:
            return self.poly_operand(), ["poly"]
        s = self.broadcast_shape(shape)
        if k < 0.6:
            if s == () or (0 in s and s != (0,)):
                return lit(self.number(nonzero=for_div)), ["number"]
            polys = allow_poly and r.random() < 0.5 and not for_div
            return self.array_literal(s, polys=polys), ["list"] + (["polylist"] if polys else [])
        if k < 0.85:
            text, tags = self.numpy_literal(s, nonzero=for_div)
            return text, ["ndarray"] + tags
        arrays = self.names.arrays()
        if arrays and allow_poly:
            a = r.choice(arrays)
            view = r.choice(["", "", ".T", "[::-1]", "[..., ::-1]"])
            if view and not self.names.ndim(a):
                view = ""
            return a + view, ["polyarray"]
        return lit(self.number(nonzero=True)), ["number"]

    # ----- indices

    def index_item(self, n):
        r = self.rng
        k = r.random()
        if k < 0.35:
            return str(r.randint(-n - 1, n)), "int"
        if k < 0.7:
            def bound():
                return r.choice(["None", str(r.randint(-n - 2, n + 2))])
            step = r.choice(["", "", ":2", ":-1", ":3", ":-2"])
            return f"{bound()}:{bound()}{step}".replace("None:", ":", 1).replace(":None", ":"), "slice"
        if k < 0.8:
            return "None", "none"
        if k < 0.87:
            return "...", "ellipsis"
        return self.hostile_index_item(n)

    def hostile_index_item(self, n):
        r = self.rng
        return r.choice([
            ("2**63", "hugeint"), ("-2**63", "hugeint"), ("2**63 - 1", "hugeint"), ("-2**63 - 1", "hugeint"),
            ("2**64", "hugeint"), ("10**30", "hugeint"),
            ("::2**63 - 1", "hugeslice"), ("::-2**63", "hugeslice"), ("-2**63:", "hugeslice"),
            (":2**63", "hugeslice"), ("::2**62", "hugeslice"), ("2**63:-2**63:-1", "hugeslice"),
            ("-2**63 + 1::-(2**63 - 1)", "hugeslice"), ("1:2**70", "hugeslice"),
            ("True", "boolkey"), ("False", "boolkey"), ("np.bool_(True)", "boolkey"), ("np.bool_(False)", "boolkey"),
            ("'0'", "strkey"), ("'a'", "strkey"), ("b'1'", "strkey"), ("''", "strkey"),
            ("1.0", "floatkey"), ("np.int64(-1)", "npint"), ("np.uint64(2**64 - 1)", "npint"),
            ("np.int8(1)", "npint"), ("[0, 1]", "listkey"), ("np.array([0])", "arraykey"),
            ("np.array([True, False])", "arraykey"), ("BigIndex(2**63)", "bigindex"), ("BigIndex(-2**63 - 1)", "bigindex"),
            ("BigIndex(1)", "bigindex"), ("slice(BigIndex(2**64), None)", "bigindex"),
            ("slice(None, None, BigIndex(0))", "bigindex"), ("slice(0.5, 2)", "floatkey"),
        ])

    def key(self, shape, hostile=0.15):
        r = self.rng
        items, kinds = [], set()
        count = r.randint(0, len(shape) + 1)
        axis = 0
        has_ellipsis = False
        while len([i for i in items if i not in ("None", "...")]) < count and len(items) < 8:
            n = shape[axis] if axis < len(shape) else 3
            if r.random() < hostile:
                text, kind = self.hostile_index_item(n)
            else:
                text, kind = self.index_item(n)
            if kind == "ellipsis":
                if has_ellipsis and r.random() < 0.8:
                    continue
                has_ellipsis = True
            items.append(text)
            kinds.add(kind)
            if kind not in ("none", "ellipsis"):
                axis += 1
        if len(items) == 1 and r.random() < 0.6 and ":" not in items[0]:
            return items[0], kinds
        if len(items) == 1 and r.random() < 0.5:
            return items[0], kinds
        return ", ".join(items) if items else "()", kinds

    # ----- steps

    def step(self):
        r = self.rng
        arrays = self.names.arrays()
        if len(arrays) < 2 or r.random() < 0.06:
            return self.new_array()
        if len(arrays) > 9:
            return Step(f"del {r.choice(arrays)}", kind="del")
        table = [
            (12, self.getitem), (10, self.setitem), (14, self.arith), (6, self.inplace), (5, self.poly_arith),
            (4, self.logical), (4, self.power), (3, self.compare), (10, self.shape_op), (6, self.product),
            (3, self.module_sum), (2, self.conversion), (5, self.hostile), (4, self.constraint), (2, self.model),
            (2, self.substitute), (1, self.element_ref), (1, self.new_poly),
        ]
        total = sum(w for w, _ in table)
        x = r.uniform(0, total)
        for w, f in table:
            x -= w
            if x <= 0:
                return f()
        return self.getitem()

    def pick_array(self):
        return self.rng.choice(self.names.arrays())

    def new_array(self):
        r = self.rng
        name = self.fresh("a")
        k = r.random()
        shape = self.shape()
        if k < 0.55 and (0 not in shape or shape == (0,)) and shape != ():
            return Step(f"{name} = kestrum.PolyArray({self.array_literal(shape)})", kind="new")
        if k < 0.65:
            return Step(f"{name} = kestrum.PolyArray({self.poly_text()})", kind="new")
        if k < 0.85:
            text, tags = self.numpy_literal(shape, dtype=r.choice(DTYPES))
            return Step(f"{name} = kestrum.PolyArray({text})", kind="new", tags=tags)
        kind = r.choice(["Binary", "Real", "Ising", "Integer"])
        extra = ", bounds=(-2, 2)" if kind == "Integer" else ""
        return Step(f"{name} = G.array({kind!r}, {shape!r}{extra})", oracle=None, kind="new_vars")

    def new_poly(self):
        name = self.fresh("p")
        return Step(f"{name} = {self.poly_text()}", kind="new_poly")

    def element_ref(self):
        """A Poly that is a live element of an array (in numpy: a 0-D view)."""
        a = self.pick_array()
        shape = self.names.shape(a)
        if not shape or 0 in shape:
            return self.getitem()
        idx = ", ".join(str(self.rng.randrange(n)) for n in shape)
        name = self.fresh("p")
        return Step(f"{name} = {a}[{idx}]", oracle=f"{name} = {a}[{idx}, ...]", kind="element_ref")

    def getitem(self):
        a = self.pick_array()
        shape = self.names.shape(a)
        key, kinds = self.key(shape)
        name = self.fresh("a")
        tags = sorted(kinds)
        items = [k.strip() for k in key.split(",")] if key != "()" else []
        if (kinds and kinds <= {"int", "npint", "bigindex"} and len(items) == len(shape) and "slice(" not in key) \
                or (key == "()" and not shape):
            # an element: a Poly that refers to the array's element
            name = self.fresh("p")
            return Step(f"{name} = {a}[{key}]", oracle=f"{name} = {a}[{key}{', ' if key != '()' else ''}...]"
                        if key != "()" else f"{name} = {a}[...]", kind="getitem", tags=tags)
        return Step(f"{name} = {a}[{key}]", kind="getitem", tags=tags)

    def setitem(self):
        r = self.rng
        a = self.pick_array()
        shape = self.names.shape(a)
        key, kinds = self.key(shape, hostile=0.1)
        try:
            import numpy as np
            target = np.empty(shape)[eval_key(key)]
            tshape = np.shape(target)
        except Exception:  # noqa: BLE001 - a key numpy refuses still makes a step
            tshape = ()
        k = r.random()
        tags = sorted(kinds)
        if k < 0.2:
            src, stags = lit(self.number()), ["number"]
        elif k < 0.3:
            src, stags = self.poly_operand(), ["poly"]
        elif k < 0.4:
            src, stags = r.choice(["'7'", "None", "True", "np.float32(0.5)", "1j", "'x'", "[]", "float('nan')"]), ["odd"]
        elif k < 0.6:
            s = self.broadcast_shape(tshape)
            if s == () or (0 in s and s != (0,)):
                src, stags = lit(self.number()), ["number"]
            else:
                src, stags = self.array_literal(s, polys=r.random() < 0.5), ["list"]
        elif k < 0.8:
            src, stags = self.numpy_literal(self.broadcast_shape(tshape))
            stags = ["ndarray"] + stags
        else:
            b = self.pick_array()
            view = r.choice(["", "[::-1]", ".T", "[..., ::-1]", ""])
            if view and not self.names.ndim(b):
                view = ""
            src, stags = b + view, ["polyarray"] + (["same_base"] if self.names.same_base(a, b) else [])
        return Step(f"{a}[{key}] = {src}", kind="setitem", tags=tags + stags)

    def arith(self):
        r = self.rng
        a = self.pick_array()
        shape = self.names.shape(a)
        op = r.choice(["+", "-", "*", "/"])
        other, tags = self.operand(shape, for_div=op == "/", allow_poly=op != "/" or r.random() < 0.1)
        name = self.fresh("a")
        if r.random() < 0.3 and op != "/" and "polyarray" not in tags:
            code = f"{name} = {other} {op} {a}"
            tags.append("reflected")
        else:
            code = f"{name} = {a} {op} {other}"
        if op == "/":
            tags.append("div")
        return Step(code, kind="arith", tags=tags + [op])

    def inplace(self):
        r = self.rng
        a = self.pick_array()
        shape = self.names.shape(a)
        op = r.choice(["+=", "-=", "*=", "/="])
        other, tags = self.operand(shape, for_div=op == "/=", allow_poly=op != "/=")
        if op == "/=":
            tags.append("div")
        if "polyarray" in tags and self.rng.random() < 0.5:
            b = other.split("[")[0].split(".")[0]
            if self.names.same_base(a, b):
                tags.append("same_base")
        return Step(f"{a} {op} {other}", kind="inplace", tags=tags + [op])

    def poly_arith(self):
        r = self.rng
        p = self.poly_operand()
        op = r.choice(["+", "-", "*", "/", "+=", "-=", "*=", "/="])
        k = r.random()
        if k < 0.5:
            other, tags = self.poly_operand(), ["poly"]
        elif k < 0.75:
            other, tags = lit(self.number(nonzero=True)), ["number"]
        else:
            nshape = self.shape(max_size=8)
            other, tags = self.numpy_literal(nshape, nonzero=op.startswith("/"))
            tags = ["ndarray"] + tags + (["ndim0"] if nshape == () else [])
        if op.startswith("/") and "poly" in tags:
            tags.append("div_poly")
        if op.startswith("/"):
            tags.append("div")
        if op.endswith("="):
            if not p.startswith("p"):
                p = self.fresh("p")
                return Step(f"{p} = {self.poly_text()}", kind="new_poly")
            if "ndarray" in tags and "ndim0" not in tags:
                # rebinding, not an update of the element in place
                return Step(f"{p} {op} {other}", oracle=f"{p} = {p} {op[0]} {other}", kind="poly_inplace", tags=tags)
            if op == "/=":
                # Poly /= divides the object in place and binds the name to a new copy
                return Step(f"{p} {op} {other}", oracle=f"{p} {op} {other}; {p} = {p}.copy()", kind="poly_inplace",
                            tags=tags)
            return Step(f"{p} {op} {other}", kind="poly_inplace", tags=tags)
        name = self.fresh("p")
        if r.random() < 0.3:
            return Step(f"{name} = {other} {op} {p}", kind="poly_arith", tags=tags + ["reflected"])
        return Step(f"{name} = {p} {op} {other}", kind="poly_arith", tags=tags)

    def logical(self):
        r = self.rng
        op = r.choice(["&", "|", "^", "~"])
        fn = {"&": "_and", "|": "_or", "^": "_xor"}.get(op)
        left = self.pick_array() if r.random() < 0.7 else self.poly_operand()
        shape = self.names.shape(left) if left in self.names.arrays() else ()
        name = self.fresh("a")
        if op == "~":
            return Step(f"{name} = ~{left}", oracle=f"{name} = 1 - {left}", kind="logical")
        k = r.random()
        right_oracle = None
        if k < 0.3:
            right, tags = self.poly_operand(), ["poly"]
        elif k < 0.45:
            right, tags = r.choice(["True", "False", "np.bool_(True)"]), ["bool"]
        elif k < 0.7:
            right, tags = self.numpy_literal(self.broadcast_shape(shape), dtype=r.choice(["bool", "bool", "int64", "float64"]))
            right_oracle = f"_mask({right})"
        elif k < 0.8:
            right, tags = r.choice(["1", "0", "1.0", "[True]", "None"]), ["odd"]
        else:
            arrays = self.names.arrays()
            right, tags = r.choice(arrays), ["polyarray"]
        ro_ = right_oracle or right
        if left.startswith("a") and left in self.names.arrays() and r.random() < 0.3:
            return Step(f"{left} {op}= {right}", oracle=f"_inplace({left}, {fn}({left}, {ro_}))", kind="logical_inplace",
                        tags=tags)
        if r.random() < 0.25:
            return Step(f"{name} = {right} {op} {left}", oracle=f"{name} = {fn}({ro_}, {left})", kind="logical",
                        tags=tags + ["reflected"])
        return Step(f"{name} = {left} {op} {right}", oracle=f"{name} = {fn}({left}, {ro_})", kind="logical", tags=tags)

    def power(self):
        r = self.rng
        a = self.pick_array() if r.random() < 0.7 else self.poly_operand()
        k = r.random()
        if k < 0.65:
            e, tags = str(r.randint(0, 5)), []
        elif k < 0.75:
            e, tags = r.choice(["-1", "2.0", "True", "np.int64(3)", "2**31", "2**63", "-2**63", "BigIndex(3)"]), ["odd_exp"]
        else:
            # big exponents only where the result stays small: Binary/Ising elements and constants
            base = r.choice(["V[8]", "V[9]", "V[12]", "(V[8] + 2 * V[9])", "(V[12] - 1)", "1.5", "(V[8] * V[12])"])
            a = f"kestrum.PolyArray([{base}, {base}])" if r.random() < 0.5 else f"({base} + 0 * V[8])"
            # (a power by repeated products takes seconds here: the big ones stay rare)
            e = r.choice(["2**12", "10**4", "2**16"]) if r.random() < 0.97 else r.choice(["2**30", "2**31 - 1", "2**62"])
            tags = ["big_exp"]
        if r.random() < 0.0015:
            a, e, tags = "(V[0] + V[1])", "2**30", ["big_exp_real"]
        name = self.fresh("a")
        if a in self.names.arrays() and r.random() < 0.3:
            return Step(f"{a} **= {e}", kind="power_inplace", tags=tags + ["exp:" + e])
        return Step(f"{name} = {a} ** {e}", kind="power", tags=tags + ["exp:" + e])

    def compare(self):
        r = self.rng
        a = self.pick_array()
        op = r.choice(["==", "!="])
        other, tags = self.operand(self.names.shape(a))
        name = self.fresh("e")
        return Step(f"{name} = {a} {op} {other}", oracle=None, kind="compare", tags=tags,
                    meta={"left": a, "right": other, "op": op})

    def shape_op(self):
        r = self.rng
        a = self.pick_array()
        shape = self.names.shape(a)
        d = len(shape)
        size = math.prod(shape)
        name = self.fresh("a")

        def axis():
            return r.randint(-d - 1, d) if r.random() < 0.9 else r.choice([2**31, -2**31 - 1, 2**63, "1.0", "None"])

        k = r.randrange(15)
        if k == 0:
            target = list(shape)
            r.shuffle(target)
            if size and r.random() < 0.5:
                f = [x for x in range(1, size + 1) if size % x == 0]
                a1 = r.choice(f)
                target = [a1, size // a1] if r.random() < 0.6 else [a1, -1]
            if r.random() < 0.15:
                target = r.choice([[size + 1], [-1, -1], [2**31, 0], [2**63 - 1, 2], ["1.0"], [0, -1], [2**40]])
            form = r.random()
            args = ", ".join(str(x) for x in target)
            if form < 0.3:
                args = f"({args}{',' if len(target) == 1 else ''})"
            elif form < 0.35:
                args = f"[{args}]"
            return Step(f"{name} = {a}.reshape({args})",
                        kind="reshape", meta={"src": a})
        if k == 1:
            return Step(f"{name} = {a}.T", kind="view")
        if k == 2:
            perm = list(range(d))
            r.shuffle(perm)
            if r.random() < 0.15 and d:
                perm[0] = r.choice([d, -d - 1, perm[-1]])
            args = ", ".join(map(str, perm))
            if r.random() < 0.5:
                args = f"({args}{',' if len(perm) == 1 else ''})"
            return Step(f"{name} = {a}.transpose({args})", kind="view")
        if k == 3:
            return Step(f"{name} = {a}.swapaxes({axis()}, {axis()})", kind="view")
        if k == 4:
            return Step(f"{name} = {a}.diagonal({r.randint(-3, 3)}, {axis()}, {axis()})",
                        oracle=f"{name} = {a}.diagonal({{}}).copy()", kind="diagonal")
        if k == 5:
            if r.random() < 0.5:
                rep = str(r.randint(0, 3)) if r.random() < 0.9 else r.choice(["-1", "2**62", "np.int32(2)", "(1, 2)", "1.5"])
                ax = "" if r.random() < 0.4 else f", {axis()}"
            else:
                n = shape[0] if shape else 1
                ax = ""
                if r.random() < 0.5 and d:
                    ax_i = r.randrange(d)
                    n = shape[ax_i]
                    ax = f", {ax_i}"
                else:
                    n = size
                rep = lit([r.randint(0, 3) for _ in range(n if r.random() < 0.9 else n + 1)])
            return Step(f"{name} = {a}.repeat({rep}{ax})", kind="repeat")
        if k == 6:
            shift = r.randint(-7, 7) if r.random() < 0.9 else r.choice(["2**31", "-2**31", "2**40", "1.5", "np.int64(3)"])
            ax = "" if r.random() < 0.4 else f", {axis()}"
            return Step(f"{name} = {a}.roll({shift}{ax})", oracle=f"{name} = np.roll({a}, {shift}{ax})", kind="roll")
        if k == 7:
            form = r.random()
            if form < 0.3:
                args = ""
            elif form < 0.7:
                args = str(axis())
            else:
                axes = r.sample(range(-d, d) if d else [0], min(r.randint(0, d), 2 * d)) if d else []
                args = "(" + ", ".join(map(str, axes)) + ("," if len(axes) == 1 else "") + ")"
            n2 = self.fresh("p") if not args else name
            return Step(f"{n2} = {a}.sum({args})", kind="sum")
        if k == 8:
            if r.random() < 0.5:
                idx = str(r.randint(-size - 1, size)) if size else "0"
                ax = ""
            else:
                ax_i = r.randrange(d) if d else 0
                n = shape[ax_i] if d else 1
                idx = lit([r.randint(-n - 1, n) for _ in range(r.randint(0, 4))]) if r.random() < 0.7 else str(r.randint(-n, n))
                ax = f", {ax_i}" if d else ""
            return Step(f"{name} = {a}.take({idx}{ax})", kind="take")
        if k == 9:
            how = r.choice(["flatten()", "ravel()", "flat", "copy()", "view()"])
            if how == "flat":
                return Step(f"{name} = {a}.flat", oracle=f"{name} = {a}.reshape(-1)", kind="reshape", meta={"src": a})
            kind = "reshape" if how == "ravel()" else "view" if how == "view()" else "copy"
            return Step(f"{name} = {a}.{how}", kind=kind, meta={"src": a})
        if k == 10:
            if size and r.random() < 0.7:
                f = [x for x in range(1, size + 1) if size % x == 0]
                a1 = r.choice(f)
                value = f"({a1}, {size // a1})" if r.random() < 0.5 else f"({a1}, -1)"
            else:
                value = r.choice(["(7,)", "None", "[1]", "()", "(-1,)"])
            return Step(f"{a}.shape = {value}", kind="shape_set")
        if k == 11:
            v = r.choice([lit(self.number()), self.poly_operand(), "'x'", "None", "[1, 2]", "True"])
            return Step(f"{a}.fill({v})", kind="fill")
        if k == 12:
            return Step(f"{name} = {a}.to_list()", oracle=None, kind="to_list", meta={"src": a})
        if k == 13:
            return Step(f"{name} = {a}.to_numpy()", oracle=None, kind="to_numpy", meta={"src": a})
        return Step(f"{name} = {a}.diagonal()", oracle=f"{name} = {a}.diagonal().copy()", kind="diagonal")

    def product(self):
        r = self.rng
        arrays = self.names.arrays()
        a = r.choice(arrays)
        shape = self.names.shape(a)
        k = r.random()
        if k < 0.5:
            b = r.choice(arrays)
            if r.random() < 0.5:
                # a shape that fits
                s = list(shape[-1:]) + [r.randint(0, 3)] if shape else [r.randint(1, 3)]
                b, tags = self.numpy_literal(tuple(s[: r.randint(1, 2)]), dtype=r.choice(DTYPES)) if r.random() < 0.6 \
                    else (self.array_literal(tuple(s[:1]), polys=False), ["list"])
        else:
            b, tags = self.numpy_literal(self.shape(max_size=12), dtype=r.choice(DTYPES))
        name = self.fresh("a")
        form = r.randrange(5)
        if form == 0:
            return Step(f"{name} = {a} @ {b}", kind="product")
        if form == 1:
            return Step(f"{name} = {b} @ {a}", kind="product")
        if form == 2:
            return Step(f"{name} = kestrum.matmul({a}, {b})", kind="product")
        if form == 3:
            x, y = (a, b) if r.random() < 0.5 else (b, a)
            return Step(f"{name} = kestrum.dot({x}, {y})", kind="product")
        ops = [a] + ([b] if r.random() < 0.7 else []) + ([r.choice(arrays)] if r.random() < 0.3 else [])
        return Step(f"{name} = kestrum.einsum({self.subscripts(ops)!r}, {', '.join(ops)})", kind="einsum")

    def subscripts(self, ops):
        r = self.rng
        letters = "ijkabc"
        parts = []
        used = []
        for o in ops:
            d = self.names.ndim(o) if o in self.names.arrays() else None
            if d is None:
                try:
                    import numpy as np
                    d = np.ndim(eval(o, {"np": np, "ro": lambda x: x}))
                except Exception:  # noqa: BLE001
                    d = 1
            if r.random() < 0.1:
                d += r.choice([-1, 1])
            s = "".join(r.choice(letters[:4]) for _ in range(max(d, 0)))
            if r.random() < 0.15 and s:
                s = "..." + s[1:]
            parts.append(s)
            used.extend(s.replace(".", ""))
        text = ",".join(parts)
        if r.random() < 0.6:
            out = [c for c in dict.fromkeys(used) if used.count(c) == 1 or r.random() < 0.3]
            if any("..." in p for p in parts):
                out = ["..."] + out
            text += "->" + "".join(out)
        if r.random() < 0.05:
            text = r.choice(["i->j", "ii->ii", "i.j", "i,j,k,l,m", "", "->", "i1", "a" * 40])
        return text

    def module_sum(self):
        r = self.rng
        a = self.pick_array()
        name = self.fresh("p")
        k = r.random()
        if k < 0.4:
            d = self.names.ndim(a)
            args = "" if r.random() < 0.4 else f", {r.randint(-d - 1, max(d, 1))}"
            return Step(f"{name} = kestrum.sum({a}{args})", kind="module_sum")
        if k < 0.7:
            items = ", ".join(self.poly_operand() if r.random() < 0.6 else lit(self.number()) for _ in range(r.randint(0, 5)))
            return Step(f"{name} = kestrum.sum([{items}])", kind="module_sum")
        n = r.randint(0, 5)
        return Step(f"{name} = kestrum.sum(range({n}), lambda i: V[i] * {lit(self.number())} + i)", kind="module_sum")

    def conversion(self):
        r = self.rng
        f = r.choice(["int", "float", "bool", "operator.index", "len"])
        value = f"kestrum.PolyArray([[{lit(self.number())}]])" if r.random() < 0.5 else self.pick_array()
        name = self.fresh("n")
        return Step(f"{name} = {f}({value})", kind="conversion", tags=[f])

    def hostile(self):
        """A list (or object) whose conversions act on it while kestrum reads it."""
        r = self.rng
        a = self.pick_array()
        shape = self.names.shape(a)
        lname = self.fresh("L")
        cls = r.choice(["HFloat", "HFloat", "HIndex", "HBool", "HAdd", "HSeq"])
        action = r.choice(["clear", "grow", "replace", "nest", "pop", "raise", "warn", "big"] * 3 + ["self"])
        n = shape[-1] if shape else 3
        n = max(n, 1)
        items = [lit(float(self.number())) for _ in range(n)]
        pos = r.randrange(n)
        items[pos] = f"{cls}({lname}, {action!r})" if cls != "HSeq" else f"HSeq({lname}, {action!r}, [1.0] * {n})"
        row = f"[{', '.join(items)}]"
        setup = f"{lname} = []; {lname}.extend({row})"
        if r.random() < 0.3:
            setup = f"{lname} = []; {lname}.extend([{row}] * 2)" if r.random() < 0.5 else setup
        k = r.randrange(15)
        if k == 0:
            use = f"{self.fresh('a')} = {a} + {lname}"
        elif k == 1:
            use = f"{a} += {lname}"
        elif k == 2:
            use = f"{a}[...] = {lname}"
        elif k == 3:
            use = f"{self.fresh('a')} = kestrum.PolyArray({lname})"
        elif k == 4:
            use = f"{self.fresh('a')} = {a} / {lname}"
        elif k == 5:
            use = f"{self.fresh('a')} = {a}.repeat({lname.replace('L', 'L')})"
            setup = f"{lname} = []; {lname}.extend([1] * {max(math.prod(shape), 1) - 1} + [HIndex({lname}, {action!r})])"
        elif k == 6:
            use = f"{self.fresh('a')} = {a}.take({lname})"
            setup = f"{lname} = []; {lname}.extend([0, HIndex({lname}, {action!r}, 0), 0])"
        elif k == 7:
            use = f"{self.fresh('p')} = kestrum.sum({lname})"
            setup = f"{lname} = []; {lname}.extend([V[0], 2.0, HAdd({lname}, {action!r}), V[1]])"
        elif k == 8:
            use = f"{self.fresh('a')} = {a} * {lname}"
        elif k == 9:
            use = f"{self.fresh('e')} = {a} == {lname}"
        elif k == 10:
            use = f"{self.fresh('a')} = {a}[HIndex({lname}, {action!r}, {r.choice([0, 1, -1, 2**63, 2**70])})]"
            setup = f"{lname} = []"
        elif k == 11:
            # an object array filled item by item (numpy's own reading of a hostile list is not under test)
            n_obj = max(math.prod(shape[-1:]), 1)
            fills = "; ".join(f"{lname}o[{i}] = {items[i] if i == pos else lit(float(self.number()))}"
                              for i in range(n_obj))
            cls_obj = r.choice(["HFloat", "HIndex"])
            fills = fills.replace(f"HSeq({lname}, {action!r}, [1.0] * {n})", f"{cls_obj}({lname}, {action!r})")
            setup = f"{lname} = [1.0, 2.0]; {lname}o = np.empty({n_obj}, dtype=object); {fills}"
            use = f"{self.fresh('a')} = {a} - {lname}o"
        elif k == 12:
            use = f"{self.fresh('a')} = {a}.reshape(HIndex({lname}, {action!r}, {max(math.prod(shape), 0)}))"
            setup = f"{lname} = []"
        elif k == 13:
            use = f"{self.fresh('p')} = V[0].substitute({{V[1]: HFloat({lname}, {action!r}, 2), V[2]: 1}})"
            setup = f"{lname} = []"
        else:
            use = f"{self.fresh('c')} = kestrum.less_equal(V[8] + V[9], HFloat({lname}, {action!r}, 1))"
            setup = f"{lname} = []"
        return Step(f"{setup}\n{use}", oracle=None, kind="hostile", tags=[cls, action])

    def constraint(self):
        r = self.rng
        name = self.fresh("c")
        factory = r.choice(["equal_to", "less_equal", "greater_equal", "one_hot", "clamp"])
        if r.random() < 0.5:
            left = self.poly_operand()
            axis = ""
        else:
            left = self.pick_array()
            d = self.names.ndim(left)
            choice = r.choice([str(r.randint(-d, max(d - 1, 0))), "()", "(0, 1)", "(0, 0)", "5"])
            axis = "" if r.random() < 0.4 else f", axis={choice}"
        if factory == "one_hot":
            args = ""
        elif factory == "clamp":
            lo, hi = self.number(), self.number()
            args = f", ({lit(min(lo, hi))}, {lit(max(lo, hi))})" if r.random() < 0.9 \
                else r.choice([", (None, None)", ", (3, 1)"])
        else:
            args = f", {lit(self.number())}" if r.random() < 0.95 else r.choice([", float('nan')", ", '1'", ", 10**400"])
        label = f", {self.rng.choice(['', 'c', 'lab'])!r}" if r.random() < 0.3 else ""
        return Step(f"{name} = kestrum.{factory}({left}{args}{label}{axis})", oracle=None, kind="constraint",
                    meta={"left": left, "factory": factory, "axis": axis})

    def model(self):
        r = self.rng
        cs = self.names.constraints()
        name = self.fresh("m")
        p = self.poly_operand()
        if cs and r.random() < 0.7:
            c = r.choice(cs)
            return Step(f"{name} = kestrum.Model({p}, {c})" if r.random() < 0.5 else f"{name} = {p} + {c}",
                        oracle=None, kind="model", meta={"objective": p, "constraint": c})
        return Step(f"{name} = kestrum.Model({p})", oracle=None, kind="model", meta={"objective": p})

    def substitute(self):
        r = self.rng
        src = self.pick_array() if r.random() < 0.6 else self.poly_operand()
        i, j = r.sample(range(8), 2)
        value = lit(self.number()) if r.random() < 0.6 else f"V[{j}]"
        key = f"V[{i}]" if r.random() < 0.8 else f"V[{i}].as_variable()"
        name = self.fresh("a")
        return Step(f"{name} = {src}.substitute({{{key}: {value}}})", oracle=None, kind="substitute",
                    meta={"src": src, "var": i, "value": value})


def lit_text(x):
    if isinstance(x, list):
        return "[" + ", ".join(lit_text(y) for y in x) + "]"
    return x


def transpose_nested(data):
    import numpy as np
    return np.array(data, dtype=object).T.tolist()


def eval_key(key):
    import numpy as np
    return eval(f"np.s_[{key}]", {"np": np, "BigIndex": lambda v: v})


# ---------------------------------------------------------------------------
# Running: the kestrum side, the numpy side, the checks.

class Finding(Exception):
    pass


def exc_name(e):
    return None if e is None else type(e).__name__


def comparable(k, n):
    return isinstance(n, type(k)) or isinstance(k, type(n))


class Runner:
    def __init__(self, seed, werror, steps=None, err_path=None):
        import numpy as np
        import kestrum
        self.np, self.kestrum = np, kestrum
        self.seed, self.werror = seed, werror
        self.rng = random.Random(seed * 7 + 1)
        self.findings = []
        self.log_records = []
        self.recorded = []
        self.ns = {"__name__": "fuzz"}
        exec(COMMON, self.ns)
        exec(KESTRUM_SETUP, self.ns)
        from fractions import Fraction
        from decimal import Decimal
        self.ns.update(Fraction=Fraction, Decimal=Decimal)
        self.point = {}
        for i, kind in enumerate(KINDS):
            self.point[i] = self.value_of(kind, -3, 3)
        self.point[W_IDS[0]], self.point[W_IDS[1]] = 0.75, 1.0
        self.sh = {"__name__": "shadow"}
        exec(COMMON, self.sh)
        exec(SHADOW_HELPERS, self.sh)
        self.sh.update(Fraction=Fraction, Decimal=Decimal)
        self.sh["kestrum"] = shim_module()
        self.sh["V"] = np.array([self.point[i] for i in range(NV)])
        self.sh["W"] = np.array([self.point[W_IDS[0]], self.point[W_IDS[1]]])
        self.known_vars = NV
        self.tainted = set()  # names that may hold polynomials of the other generator
        self.handler = None

    # ----- values

    def value_of(self, kind, lo, hi):
        r = self.rng
        if kind == "Binary":
            return float(r.randint(0, 1))
        if kind == "Ising":
            return float(r.choice([-1, 1]))
        if kind == "Integer":
            lo = -3 if lo is None or lo < -3 else math.ceil(lo)
            hi = 3 if hi is None or hi > 3 else math.floor(hi)
            return float(r.randint(lo, hi)) if lo <= hi else float(lo)
        v = round(r.uniform(-2, 2), 3)
        if lo is not None and v < lo:
            v = lo
        if hi is not None and v > hi:
            v = hi
        return v

    def learn_variables(self):
        vs = self.ns["G"].variables
        for v in vs[self.known_vars:]:
            self.point[v.id] = self.value_of(str(v.type), v.lower_bound, v.upper_bound)
        self.known_vars = len(vs)
        for v in self.ns["OG"].variables[W_IDS[1] + 1:]:
            if v.id not in self.point:
                self.point[v.id] = self.value_of(str(v.type), v.lower_bound, v.upper_bound)

    def evaluate_poly(self, p, point=None):
        point = point or self.point
        total = 0.0
        for ids, c in p.as_dict().items():
            term = c
            for i in ids:
                if i not in point:
                    self.learn_variables()
                    if i not in point:
                        raise Finding(f"variable id {i} unknown to its generator")
                term *= point[i]
            total += term
        return total

    def scale(self, x):
        """Sum of |term| at the point, per element: the rounding of an expanded polynomial grows with it."""
        np, k = self.np, self.kestrum

        def one(p):
            total = 0.0
            for ids, c in p.as_dict().items():
                term = abs(c)
                for i in ids:
                    term *= abs(self.point.get(i, 1.0))
                total += term
            return total
        if isinstance(x, k.Poly):
            return np.array(one(x))
        return np.array([one(p) for p in x.flatten()], dtype=float).reshape(tuple(x.shape))

    def evaluate(self, x, point=None):
        np, k = self.np, self.kestrum
        if isinstance(x, k.Poly):
            return np.array(self.evaluate_poly(x, point))
        if isinstance(x, k.PolyArray):
            shape = tuple(x.shape)
            flat = [self.evaluate_poly(p, point) for p in x.flatten()]
            if len(flat) != math.prod(shape):
                raise Finding(f"flatten gave {len(flat)} elements for shape {shape}")
            return np.array(flat, dtype=float).reshape(shape)
        raise TypeError(type(x))

    # ----- names

    def arrays(self):
        return [n for n, v in self.ns.items() if isinstance(v, self.kestrum.PolyArray) and n in self.sh
                and re.fullmatch(r"a\d+", n)]

    def polys(self):
        return [n for n, v in self.ns.items() if isinstance(v, self.kestrum.Poly) and n in self.sh
                and re.fullmatch(r"p\d+", n)]

    def constraints(self):
        return [n for n, v in self.ns.items() if isinstance(v, (self.kestrum.Constraint, self.kestrum.ConstraintList))]

    def shape(self, name):
        return tuple(self.sh[name].shape)

    def ndim(self, name):
        if name in self.sh and hasattr(self.sh[name], "ndim"):
            return self.sh[name].ndim
        return 0

    def same_base(self, a, b):
        try:
            return self.np.shares_memory(self.sh[a], self.sh[b])
        except Exception:  # noqa: BLE001
            return False

    def tracked(self):
        k = self.kestrum
        return [n for n, v in self.ns.items() if isinstance(v, (k.PolyArray, k.Poly)) and n in self.sh
                and not n.startswith("_") and re.fullmatch(r"[ap]\d+", n)]

    # ----- one step

    def targets(self, code):
        names = set()
        try:
            tree = ast.parse(code)
        except SyntaxError:
            return names
        for node in ast.walk(tree):
            if isinstance(node, ast.Assign):
                for t in node.targets:
                    if isinstance(t, ast.Name):
                        names.add(t.id)
            elif isinstance(node, ast.AugAssign) and isinstance(node.target, ast.Name):
                names.add(node.target.id)
            elif isinstance(node, ast.Delete):
                for t in node.targets:
                    if isinstance(t, ast.Name):
                        names.add(t.id)
        return names

    def shapes(self):
        return {n: self.sh[n].shape for n in self.tracked() if isinstance(self.sh[n], self.np.ndarray)}

    def restore(self, before, shapes):
        for x, saved in before.values():
            x[...] = saved
        for n, shape in shapes.items():
            if n in self.sh and isinstance(self.sh[n], self.np.ndarray) and self.sh[n].shape != shape:
                self.sh[n].shape = shape

    def roots(self):
        roots = {}
        for n in self.tracked():
            x = self.sh[n]
            while isinstance(x, self.np.ndarray) and x.base is not None and isinstance(x.base, self.np.ndarray):
                x = x.base
            if isinstance(x, self.np.ndarray) and x.flags.writeable:
                roots[id(x)] = (x, x.copy())
        return roots

    def run_kestrum(self, code):
        self.log_records.clear()
        with warnings.catch_warnings(record=not self.werror) as caught:
            if self.werror:
                warnings.simplefilter("error")
            else:
                warnings.simplefilter("always")
            try:
                exec(code, self.ns)
                return None, caught
            except SystemError as e:
                return e, caught
            except RecursionError as e:
                return e, caught
            except Exception as e:  # noqa: BLE001 - every failure is compared
                return e, caught

    def run_oracle(self, code):
        np = self.np
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with np.errstate(all="ignore"):
                try:
                    exec(code, self.sh)
                    return None
                except Exception as e:  # noqa: BLE001
                    return e

    def note(self, cls, step, message, signature=None):
        self.findings.append({"class": cls, "kind": step.kind, "message": message,
                              "signature": signature or f"{cls}:{step.kind}", "step": len(self.recorded) - 1})

    def do(self, step):
        np = self.np
        self.recorded.append(step)
        oracle = step.code if step.oracle == "same" else step.oracle
        if step.kind == "diagonal" and "{}" in (oracle or ""):
            args = step.code.split(".diagonal(", 1)[1].rsplit(")", 1)[0]
            oracle = oracle.replace("{}", args)
        targets = self.targets(step.code)
        existed = {t for t in targets if t in self.sh}
        before = self.roots()
        shapes = self.shapes()
        snapshot = {n: self.safe_eval(n) for n in self.tracked()}
        bindings = {t: self.sh[t] for t in existed}
        used = set(re.findall(r"\b[apceL]\d+\b", step.code))
        step.meta["other_generator"] = "W[" in step.code or bool(used & self.tainted)
        if step.meta["other_generator"]:
            self.tainted |= targets | used
            # views share the elements, so they share the taint
            shadows = [self.sh[t] for t in self.tainted if isinstance(self.sh.get(t), np.ndarray)]
            self.tainted |= {n for n in self.tracked() if isinstance(self.sh[n], np.ndarray)
                             and any(np.shares_memory(self.sh[n], x) for x in shadows)}
        step.meta["imprecise"] = any(
            isinstance(self.sh.get(n), np.ndarray) and self.sh[n].size
            and np.nanmax(np.abs(np.where(np.isfinite(self.sh[n]), self.sh[n], 0.0))) > 1e9 for n in used)
        k_err, caught = self.run_kestrum(step.code)
        if isinstance(k_err, SystemError):
            self.note("error-indicator", step, f"SystemError: {k_err}")
        if isinstance(k_err, RecursionError):
            self.note("recursion", step, f"RecursionError: {k_err}")
        if k_err is not None and type(k_err).__name__ in ("AssertionError", "NameError", "AttributeError") \
                and "kestrum" not in str(type(k_err)) and step.kind != "shape_set":
            # a broken sequence (a name removed earlier), not a finding
            self.cleanup(targets, drop=True)
            return
        if oracle is None:
            self.after_unchecked(step, k_err, targets, snapshot)
            return
        n_err = self.run_oracle(oracle)
        if k_err is None and n_err is not None and step.kind in ("arith", "inplace", "poly_arith", "poly_inplace"):
            for t in targets:
                v = self.ns.get(t)
                if isinstance(v, np.ndarray) and v.dtype == object:
                    # kestrum declined the operand and numpy's object loop took the array as one object
                    what = type(v.flat[0]).__name__ if v.size else "nothing"
                    self.note("object-array-fallback", step, f"{t} is a numpy object array of {what} with shape {v.shape}",
                              f"object-array-fallback:{step.kind}")
                    self.cleanup(targets - existed, drop=True)
                    return
        if k_err is None and n_err is None:
            self.after_both(step, targets, existed)
        elif k_err is None:
            label = documented(step, None, n_err)
            if label is None:
                self.note("exception-mismatch", step, f"kestrum succeeded, numpy raised {exc_name(n_err)}: {n_err}",
                          f"exception-mismatch:{step.kind}:ok/{exc_name(n_err)}:{key_tags(step)}")
            self.resync_all()
            self.cleanup(targets, drop=True)
        elif n_err is None:
            label = documented(step, k_err, None)
            if label is None and not isinstance(k_err, Warning):
                self.note("exception-mismatch", step, f"kestrum raised {exc_name(k_err)}: {k_err}; numpy succeeded",
                          f"exception-mismatch:{step.kind}:{exc_name(k_err)}/ok:{key_tags(step)}")
            self.sh.update(bindings)
            self.restore(before, shapes)
            self.cleanup(targets - existed, drop=True)
            self.check_unchanged(step, snapshot, k_err)
        else:
            if not comparable(k_err, n_err) and documented(step, k_err, n_err) is None \
                    and not isinstance(k_err, Warning):
                self.note("exception-mismatch", step,
                          f"kestrum raised {exc_name(k_err)}: {k_err}; numpy raised {exc_name(n_err)}: {n_err}",
                          f"exception-mismatch:{step.kind}:{exc_name(k_err)}/{exc_name(n_err)}:{key_tags(step)}")
            self.sh.update(bindings)
            self.restore(before, shapes)
            self.cleanup(targets - existed, drop=True)
            self.check_unchanged(step, snapshot, k_err)
        self.check_warnings(step)

    def safe_eval(self, n):
        try:
            return self.evaluate(self.ns[n])
        except Exception:  # noqa: BLE001
            return None

    def cleanup(self, targets, drop):
        for t in targets:
            if t in ("V", "W", "G", "OG"):
                continue
            if drop:
                self.ns.pop(t, None)
                self.sh.pop(t, None)

    def check_warnings(self, step):
        if any(r.getMessage() == COPY_WARNING for r in self.log_records) and step.kind not in ("reshape", "repeat"):
            self.note("unexpected-copy-warning", step, "copy warning from a step that does not reshape")

    def resync_all(self):
        """Trust kestrum's values (after a step numpy cannot judge)."""
        np = self.np
        for n in self.tracked():
            try:
                value = self.evaluate(self.ns[n])
            except Finding:
                raise
            except Exception:  # noqa: BLE001
                self.ns.pop(n, None)
                self.sh.pop(n, None)
                continue
            s = self.sh[n]
            if isinstance(s, np.ndarray) and s.shape == value.shape and s.flags.writeable:
                with np.errstate(all="ignore"):
                    s[...] = value
            else:
                self.sh[n] = value

    def check_unchanged(self, step, snapshot, k_err):
        """A failed call leaves every live object as it was."""
        np = self.np
        for n, old in snapshot.items():
            if old is None or n not in self.ns:
                continue
            try:
                new = self.evaluate(self.ns[n])
            except Exception as e:  # noqa: BLE001
                self.note("failed-call-changed-operand", step, f"{n} cannot be evaluated after a failed call: {e!r}")
                continue
            if new.shape != old.shape or not same_values(np, new, old):
                self.note("failed-call-changed-operand", step,
                          f"{n} changed although the call raised {exc_name(k_err)}: {k_err}; before {brief(old)}, "
                          f"after {brief(new)}")
                self.resync_all()
                return

    def after_unchecked(self, step, k_err, targets, snapshot):
        k = self.kestrum
        if k_err is not None:
            self.check_unchanged(step, snapshot, k_err)
            self.cleanup({t for t in targets if t not in self.sh}, drop=True)
            return
        try:
            self.custom_check(step, targets)
        except Finding as f:
            self.note(step.kind + "-mismatch", step, str(f))
        if step.kind not in ("hostile",):
            self.compare_all(step)
        # whatever kestrum made stands; names numpy never saw get values of their own
        self.resync_all()
        for t in targets:
            if step.kind == "hostile" and t in self.ns and re.fullmatch(r"[ap]\d+", t):
                self.ns.pop(t, None)
                self.sh.pop(t, None)
            elif t in self.ns and re.fullmatch(r"[ap]\d+", t) and isinstance(self.ns[t], (k.PolyArray, k.Poly)):
                try:
                    self.sh[t] = self.evaluate(self.ns[t])
                except Exception:  # noqa: BLE001
                    self.ns.pop(t, None)
            elif t in self.ns and t[0] in "ape" and re.fullmatch(r"[ape]\d+", t):
                self.ns.pop(t, None)
                self.sh.pop(t, None)

    def after_both(self, step, targets, existed=()):
        np, k = self.np, self.kestrum
        # shape and kind of new names
        for t in sorted(targets):
            if t not in self.ns or t not in self.sh:
                continue
            kv, sv = self.ns[t], self.sh[t]
            if not isinstance(kv, (k.PolyArray, k.Poly)):
                if step.kind == "conversion":
                    self.check_conversion(step, kv, sv)
                self.ns.pop(t, None)
                self.sh.pop(t, None)
                continue
            if not isinstance(sv, np.ndarray) or not (t.startswith("a") or t.startswith("p")):
                if isinstance(kv, k.Poly) and np.ndim(sv) == 0:
                    self.sh[t] = sv = np.array(sv, dtype=float) if not isinstance(sv, np.ndarray) else sv
                elif isinstance(sv, (float, int, np.generic)):
                    self.sh[t] = sv = np.array(sv, dtype=float)
                elif isinstance(sv, list):
                    self.sh[t] = sv = np.array(sv, dtype=float)
            if isinstance(kv, k.PolyArray):
                if tuple(kv.shape) != np.shape(sv):
                    self.note("wrong-shape", step, f"{t}: kestrum shape {tuple(kv.shape)}, numpy {np.shape(sv)}",
                              f"wrong-shape:{step.kind}:{key_tags(step)}")
                    self.ns.pop(t, None)
                    self.sh.pop(t, None)
                    continue
            elif np.ndim(sv) != 0:
                self.note("wrong-shape", step, f"{t}: kestrum gave a Poly, numpy shape {np.shape(sv)}",
                          f"wrong-shape:{step.kind}:poly:{key_tags(step)}")
                self.ns.pop(t, None)
                self.sh.pop(t, None)
                continue
            if sv.dtype != np.float64:
                try:
                    with np.errstate(all="ignore"):
                        self.sh[t] = sv = np.asarray(sv, dtype=float)
                except (TypeError, ValueError):
                    self.ns.pop(t, None)
                    self.sh.pop(t, None)
                    continue
            if step.kind not in VIEW_KINDS and t not in existed and isinstance(sv, np.ndarray) and \
                    (sv.base is not None or not sv.flags.c_contiguous):
                # numpy may answer with a view (einsum's diagonals) or in column-major order; kestrum's results
                # of these are new row-major arrays
                self.sh[t] = sv = np.array(sv, order="C")
            if step.kind in ("reshape",) and isinstance(kv, k.PolyArray):
                copied = any(r.getMessage() == COPY_WARNING for r in self.log_records)
                src = step.meta.get("src")
                if copied:
                    self.sh[t] = sv.copy()
                elif src in self.sh and sv.size > 1 and not np.shares_memory(sv, self.sh[src]):
                    # kestrum made a view where numpy copies: the shadow cannot follow it
                    self.ns.pop(t, None)
                    self.sh.pop(t, None)
        if {"bigint", "special", "big_exp"} & set(step.tags) or step.meta.get("imprecise"):
            # coefficients within 1e-10 of zero are dropped, so values may part from numpy's by design
            self.compare_all(step, values=False)
            self.resync_all()
            return
        self.compare_all(step)

    def compare_all(self, step, values=True):
        np = self.np
        for n in self.tracked():
            try:
                value = self.evaluate(self.ns[n])
            except Finding as f:
                self.note("evaluation", step, f"{n}: {f}")
                self.ns.pop(n, None)
                self.sh.pop(n, None)
                continue
            s = self.sh[n]
            if value.shape != np.shape(s):
                self.note("wrong-shape", step, f"{n}: kestrum shape {value.shape}, numpy {np.shape(s)} after the step",
                          f"wrong-shape:{step.kind}:after:{key_tags(step)}")
                self.ns.pop(n, None)
                self.sh.pop(n, None)
                continue
            if values and not same_values(np, value, np.asarray(s, dtype=float), self.scale(self.ns[n])):
                changed = "new" if n in self.targets(step.code) else "live"
                self.note("wrong-value", step, f"{n} ({changed}): kestrum {brief(value)}, numpy {brief(s)}",
                          f"wrong-value:{step.kind}:{changed}:{key_tags(step)}")
                with np.errstate(all="ignore"):
                    if isinstance(s, np.ndarray) and s.flags.writeable:
                        s[...] = value
                    else:
                        self.sh[n] = value

    def check_conversion(self, step, kv, sv):
        np = self.np
        if isinstance(kv, bool) or isinstance(sv, (bool, np.bool_)):
            if bool(kv) != bool(sv):
                self.note("wrong-value", step, f"kestrum {kv!r}, numpy {sv!r}")
        elif isinstance(kv, (int, float)) and isinstance(sv, (int, float, np.generic)):
            if not (math.isclose(float(kv), float(sv), rel_tol=1e-9, abs_tol=1e-9)
                    or (math.isnan(float(kv)) and math.isnan(float(sv)))):
                self.note("wrong-value", step, f"kestrum {kv!r}, numpy {sv!r}")

    # ----- checks without a numpy statement

    def operand_values(self, text):
        """Values of an operand expression on the numpy side."""
        np = self.np
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with np.errstate(all="ignore"):
                return eval(text, self.sh)

    def custom_check(self, step, targets):
        np, k = self.np, self.kestrum
        t = next(iter(sorted(targets - {n for n in targets if n.startswith("L")})), None)
        result = self.ns.get(t) if t else None
        if step.kind == "compare":
            if "b'" in step.meta["right"]:
                return  # bytes are a sequence of byte values
            left = self.operand_values(step.meta["left"])
            try:
                right = self.operand_values(step.meta["right"])
                right = np.asarray(right, dtype=float)
            except Exception:  # noqa: BLE001
                return
            if not isinstance(result, np.ndarray):
                return
            try:
                expected_shape = np.broadcast(left, right).shape
            except ValueError:
                raise Finding(f"comparison succeeded on shapes numpy cannot broadcast: {np.shape(left)}, {np.shape(right)}")
            if result.shape != expected_shape or result.dtype != np.bool_:
                raise Finding(f"comparison result shape {result.shape} dtype {result.dtype}, expected {expected_shape}")
            equal = result if step.meta["op"] == "==" else ~result
            with np.errstate(all="ignore"):
                close = np.isclose(np.broadcast_to(left, expected_shape), np.broadcast_to(right, expected_shape),
                                   rtol=1e-8, atol=1e-8)
            if np.any(equal & ~close):
                raise Finding(f"elements compare equal with different values: {brief(left)} vs {brief(right)}")
        elif step.kind == "to_list":
            src = self.sh[step.meta["src"]]
            flat = []

            def walk(x, depth):
                if isinstance(x, list):
                    for y in x:
                        walk(y, depth + 1)
                else:
                    flat.append(self.evaluate_poly(x))
            walk(result, 0)
            if np.ndim(src) == 0:
                if not isinstance(result, k.Poly):
                    raise Finding("to_list of a 0-D array is no Poly")
            elif np.shape(np.array(result, dtype=object)) != src.shape and src.size:
                raise Finding(f"to_list shape {np.shape(np.array(result, dtype=object))}, expected {src.shape}")
            if not same_values(np, np.array(flat), src.reshape(-1)):
                raise Finding(f"to_list values {flat}, expected {src.reshape(-1).tolist()}")
        elif step.kind == "to_numpy":
            src = self.sh[step.meta["src"]]
            if not isinstance(result, np.ndarray) or result.shape != src.shape \
                    or not same_values(np, result.astype(float), src):
                raise Finding(f"to_numpy gave {brief(result)}, expected {brief(src)}")
        elif step.kind == "substitute":
            src = self.ns.get(step.meta["src"]) if step.meta["src"] in self.ns else None
            if src is None:
                try:
                    src = eval(step.meta["src"], self.ns)
                except Exception:  # noqa: BLE001
                    return
            point = dict(self.point)
            value = step.meta["value"]
            point[step.meta["var"]] = self.point[int(value[2:-1])] if value.startswith("V[") else float(eval(value))
            expected = self.evaluate(src, point)
            got = self.evaluate(result)
            if got.shape != expected.shape or not same_values(np, got, expected):
                raise Finding(f"substitute gave {brief(got)}, expected {brief(expected)}")
        elif step.kind == "constraint":
            self.check_constraint(step, result)
        elif step.kind == "model":
            try:
                self.check_model(step, result)
            except ValueError as e:
                if "different variable allocator" not in str(e):
                    raise
                # a model over two generators is refused when read

    def check_constraint(self, step, result):
        np, k = self.np, self.kestrum
        cs = [result] if isinstance(result, k.Constraint) else list(result)
        left_text = step.meta["left"]
        left = np.asarray(self.operand_values(left_text), dtype=float)
        axis_text = step.meta["axis"]
        if axis_text:
            axis = eval(axis_text.split("=", 1)[1])
            expected = np.sum(left, axis=axis)
        else:
            expected = np.sum(left)
        expected = np.asarray(expected).reshape(-1)
        if len(cs) != expected.size and not (isinstance(result, k.Constraint) and expected.size == 1):
            raise Finding(f"{len(cs)} constraints, expected {expected.size}")
        for c, e in zip(cs, expected):
            lhs, op, bound = c.conditional
            v = self.evaluate_poly(lhs)
            if not (math.isclose(v, e, rel_tol=1e-8, abs_tol=1e-8) or not math.isfinite(v) or not math.isfinite(e)):
                raise Finding(f"left side {lhs} is {v}, expected {e}")
            ids = {i for key in lhs.as_dict() for i in key}
            if ids - set(range(NV)):
                continue
            mapping = {self.ns["V"][i]: self.point[i] for i in ids}
            satisfied = c.is_satisfied(mapping)
            tol = 1e-10
            if op == "EQ":
                want = abs(v - bound) <= tol
            elif op == "LE":
                want = v <= bound + tol
            elif op == "GE":
                want = v >= bound - tol
            elif op == "LT":
                want = v < bound + tol
            elif op == "GT":
                want = v > bound - tol
            else:
                want = bound[0] - tol <= v <= bound[1] + tol
            if satisfied != want and not math.isnan(v):
                raise Finding(f"is_satisfied {satisfied} for {lhs} = {v} {op} {bound}")

    def check_model(self, step, result):
        k = self.kestrum
        if not isinstance(result, k.Model):
            raise Finding(f"no Model: {type(result).__name__}")
        objective = self.evaluate_poly(result.objective)
        expected = float(self.operand_values(step.meta["objective"]))
        if not (math.isclose(objective, expected, rel_tol=1e-9, abs_tol=1e-9) or not math.isfinite(objective)
                or not math.isfinite(expected)):
            raise Finding(f"objective {objective}, expected {expected}")
        total = objective
        try:
            for c in result.constraints:
                total += c.weight * self.evaluate_poly(c.penalty)
        except (RuntimeError, ValueError):
            return  # no penalty for this left side (a Real variable without bounds)
        try:
            unconstrained = self.evaluate_poly(result.to_unconstrained_poly())
        except ValueError as e:
            if "different variable allocator" in str(e):
                return  # a model over two generators is refused when read
            raise
        if not (math.isclose(unconstrained, total, rel_tol=1e-8, abs_tol=1e-8) or not math.isfinite(total)):
            raise Finding(f"to_unconstrained_poly {unconstrained}, objective + weighted penalties {total}")
        if self.rng.random() < 0.3 and len(result.variables) <= 12:
            degrees = k.AcceptableDegrees(objective={"Binary": "HighOrder"},
                                          equality_constraints={"Binary": "HighOrder"},
                                          inequality_constraints={"Binary": "HighOrder"})
            try:
                intermediate, mapping = result.to_intermediate_model(degrees)
            except (ValueError, RuntimeError):
                return
            if len(result.constraints) == 0:
                # objective over the encodings at a random binary point equals the intermediate objective there
                self.learn_variables()
                point = dict(self.point)
                for v in intermediate.variables:
                    point[v.id] = float(self.rng.randint(0, 1)) if str(v.type) == "Binary" else \
                        float(self.rng.choice([-1, 1])) if str(v.type) == "Ising" else self.point.get(v.id, 0.5)
                inner = dict(point)
                for key, p in mapping.items():
                    inner[key.as_variable().id if hasattr(key, "as_variable") else key.id] = self.evaluate_poly(p, point)
                a = self.evaluate_poly(result.objective, inner)
                b = self.evaluate_poly(intermediate.objective, point)
                if not math.isclose(a, b, rel_tol=1e-8, abs_tol=1e-8):
                    raise Finding(f"intermediate objective {b} != objective over the mapping {a}")


def same_values(np, a, b, scale=None):
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    if a.shape != b.shape:
        return False
    finite = np.isfinite(a) & np.isfinite(b)
    # Non-finite values follow the polynomial's own arithmetic (inf x + inf at x < 0): not compared.
    if scale is None:
        return bool(np.allclose(a[finite], b[finite], rtol=1e-7, atol=1e-7))
    scale = np.broadcast_to(np.asarray(scale, dtype=float), a.shape)
    # An expanded polynomial's value carries rounding relative to the size of its terms.
    tol = 1e-7 * np.maximum(np.maximum(1.0, np.abs(b)), scale)
    with np.errstate(all="ignore"):
        ok = ~finite | (np.abs(a - b) <= tol) | (scale > 1e9)
    return bool(np.all(ok))


def brief(x):
    import numpy as np
    try:
        a = np.asarray(x, dtype=float)
        text = np.array2string(a, precision=4, threshold=20)
        return f"shape {a.shape} {text}"
    except Exception:  # noqa: BLE001
        return repr(x)[:200]


def key_tags(step):
    keep = [t for t in step.tags if t in ("hugeint", "hugeslice", "boolkey", "strkey", "floatkey", "listkey",
                                          "arraykey", "bigindex", "npint", "odd", "bigint", "huge", "special",
                                          "odd_exp", "big_exp", "readonly", "odd_dtype", "same_base", "div_poly",
                                          "reflected", "polyarray", "ndarray", "list", "poly", "number", "bool",
                                          "npscalar", "strided")
            or t.startswith("dtype:")]
    return ",".join(sorted(set(keep)))


# ---------------------------------------------------------------------------
# Differences from numpy that are kestrum's documented behaviour (README and tests).

def documented(step, k_err, n_err):
    code, tags, kind = step.code, set(step.tags), step.kind
    kn = exc_name(k_err)
    if kn and "incompatible function arguments" in str(k_err) and kn == "TypeError":
        kn = "TypeError"
    # complex and float16 arrays are refused; tuples, strings and other objects are no operands
    if kn in ("ValueError", "TypeError") and ({"dtype:complex128", "dtype:float16"} & tags or "1j" in code
                                              or "complex" in code or "(2+0j)" in code):
        return "complex/float16 refused"
    if kn == "TypeError" and ("(1, 2)" in code or "{}" in code or "object()" in code or "Fraction" in code
                              or "Decimal" in code or "'abc'" in code or "10**400" in code or "None" in code):
        return "operand of no accepted kind"
    # numbers as strings convert like float()
    if k_err is None and ("'5'" in code or "b'2'" in code or "'7'" in code):
        return "numeric strings are numbers"
    # division only by numbers
    if kind in ("arith", "inplace", "poly_arith", "poly_inplace") and "div" in tags and kn == "TypeError":
        return "division only by numbers"
    # Poly with a list is unsupported; 0-D numpy views are not polynomials
    if kind.startswith("poly") and kn == "TypeError":
        return "Poly takes numbers, polynomials and numpy arrays"
    # powers: non-negative ints below 2**31
    if kind.startswith("power") and ("odd_exp" in tags or "big_exp" in tags or "big_exp_real" in tags) and kn:
        return "exponent rules"
    if kind.startswith("power") and "big_exp" in tags and k_err is None and n_err is not None:
        return "exponent rules"
    # advanced indexing is not supported; ints beyond 64 bits and float slice bounds are no keys
    if kind in ("getitem", "setitem", "element_ref") and kn in ("TypeError", "IndexError") and \
            {"listkey", "arraykey", "floatkey", "hugeint", "bigindex"} & tags:
        return "no advanced indexing; keys are 64-bit integers"
    if kind in ("getitem", "setitem") and kn == "TypeError" and "hugeslice" in tags and "2**70" in code:
        return "slice bounds beyond 64 bits"
    # a single element takes one polynomial or number
    if kind == "setitem" and kn == "ValueError" and "not-Poly" in str(k_err):
        return "element assignment refuses arrays"
    if kind == "setitem" and kn == "ValueError" and ("None" in code or "'x'" in code or "[]" in code):
        return "assignment of None/str"
    # products and einsum take arrays only
    if kn == "ValueError" and "different variable allocator" in str(k_err) and step.meta.get("other_generator"):
        return "different generators"
    if kind in ("product", "einsum") and kn == "TypeError":
        return "products take arrays"
    if kind in ("product", "einsum") and kn == "ValueError" and n_err is not None:
        return "product shape error"
    # shape arguments
    if kind == "reshape" and kn == "TypeError" and ("[" in code.split("reshape", 1)[1] or "2**" in code or "1.0" in code):
        return "reshape takes ints or a tuple"
    if kind == "reshape" and kn == "ValueError" and n_err is not None:
        return "reshape size"
    if kind == "view" and kn == "TypeError" and "[" in code.split("transpose", 1)[-1]:
        return "transpose takes a tuple"
    if kind == "roll" and kn == "TypeError":
        return "roll takes 32-bit ints"
    if kind == "repeat" and kn in ("TypeError", "MemoryError"):
        return "repeat takes ints or lists of ints"
    if kind == "take" and kn in ("TypeError",):
        return "take takes ints or lists of ints"
    if kind == "shape_set" and kn == "RuntimeError" and isinstance(n_err, AttributeError):
        return "shape setter refuses a copy"
    if kind == "shape_set" and kn == "TypeError":
        return "shape setter takes ints or a tuple"
    if kind == "fill" and kn == "TypeError":
        return "fill takes a number or a polynomial"
    if kind == "sum" and kn == "TypeError":
        return "sum axis must be ints"
    if kind == "module_sum" and kn == "TypeError":
        return "kestrum.sum overloads"
    # conversions: only constant one-element arrays, bool only of 0 and 1, len of 0-D is 0
    if kind == "conversion":
        if kn in ("ValueError", "RuntimeError", "TypeError"):
            return "scalar conversions of arrays"
        if k_err is None and n_err is not None:
            return "scalar conversions of size-1 arrays"
        if k_err is None and "len" in tags:
            return "len of a 0-D array is 0"
    if kind in ("logical", "logical_inplace") and kn == "TypeError":
        return "logical operators take polynomials and boolean masks"
    if kind in ("logical", "logical_inplace") and k_err is None and n_err is not None and "bool" in tags:
        return "logical with a bool"
    if kind == "setitem" and kn == "ValueError" and n_err is None and \
            str(k_err).startswith("could not broadcast input array from shape (1"):
        return "assigned arrays may not have extra leading axes"
    if isinstance(n_err, OverflowError) and kn in ("IndexError", "ValueError", "TypeError"):
        return "numbers beyond 64 bits"
    if kind == "setitem" and k_err is None and isinstance(n_err, ValueError) and "polyarray" in tags:
        return "a one-element constant array is a number"
    if kind == "repeat" and kn == "ValueError" and "could not be broadcast" in str(k_err):
        return "repeat counts list has the axis length"
    if kind == "inplace" and kn and "dtype:object" in tags and type(n_err).__name__ == "UFuncTypeError":
        return "numpy's casting rule for its float shadow"
    if kind == "take" and kn == "IndexError" and n_err is None:
        return "take checks indices on empty axes"
    if kind.startswith("power") and k_err is None and "BigIndex(" in code:
        return "exponents with __index__ are ints"
    if kind == "repeat" and kn == "ValueError" and "out of bounds for array of dimension 0" in str(k_err):
        return "repeat of a 0-D array has no axis"
    if kn in ("TypeError", "MemoryError") and any(int(x) >= 2**31 for x in re.findall(r"\b\d{10,}\b", code)):
        return "arguments beyond 32 or 64 bits"
    if "b'2'" in code and kn in (None, "ValueError"):
        return "bytes are a sequence of byte values"
    if kind == "new" and kn == "TypeError":
        return "PolyArray takes a Poly, a list or an ndarray"
    if kind == "reshape" and k_err is None and ".reshape()" in code:
        return "reshape() is reshape to ()"
    if kind in ("diagonal", "view", "roll", "repeat", "take", "sum") and kn == "TypeError" and "2**" in code:
        return "axis and count arguments are 32-bit ints"
    if kind in ("inplace", "setitem") and k_err is None and "dtype:object" in tags:
        return "numpy's casting rule for its float shadow"
    if k_err is None and ("Fraction" in code or "Decimal" in code):
        return "objects with __float__ are numbers"
    if kind == "setitem" and kn == "TypeError" and "incompatible function arguments" in str(k_err) and n_err is not None:
        return "the value's type is checked before the key"
    if kind == "setitem" and kn == "TypeError" and n_err is None and re.search(r"= '\d+'$", code):
        return "numeric strings are no numbers"
    if kind == "setitem" and kn == "TypeError" and isinstance(n_err, ValueError) and "'x'" in code:
        return "assignment of a non-numeric string"
    return None


# ---------------------------------------------------------------------------
# Child side: run seeds, print JSON lines.

class LogCatcher(logging.Handler):
    def __init__(self, sink):
        super().__init__(level=logging.DEBUG)
        self.sink = sink

    def emit(self, record):
        self.sink.append(record)


def sanitizer_text(path):
    try:
        with open(path, "rb") as f:
            data = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    lines = [l for l in data.splitlines()
             if "runtime error:" in l or "AddressSanitizer" in l or "LeakSanitizer" in l or "SUMMARY:" in l]
    if not lines:
        return None
    return "\n".join(lines[:20])


def new_error_lines(runner, path):
    """Sanitizer lines written since the last look."""
    try:
        with open(path, "rb") as f:
            f.seek(getattr(runner, "err_offset", 0))
            data = f.read()
    except OSError:
        return []
    runner.err_offset = getattr(runner, "err_offset", 0) + len(data)
    return [l for l in data.decode("utf-8", "replace").splitlines() if "runtime error:" in l]


def run_sequence(seed, werror, steps=None, nsteps=None, emit=None, err_path=None):
    """Runs one sequence; returns (runner, findings)."""
    rng = random.Random(seed)
    runner = Runner(seed, werror)
    catcher = LogCatcher(runner.log_records)
    logger = logging.getLogger("kestrum")
    logger.addHandler(catcher)
    try:
        import kestrum
        kestrum.set_num_threads(rng.choice([1, 1, 2]))
        gen = Generator(seed, runner)
        count = nsteps or rng.randint(15, 45)
        source = steps if steps is not None else None
        for i in range(len(source) if source is not None else count):
            step = source[i] if source is not None else gen.step()
            if emit:
                emit({"ev": "step", "seed": seed, "i": i, "step": step.to_json()})
            before = len(runner.findings)
            t0 = time.time()
            try:
                runner.do(step)
            except Finding as f:
                runner.note("evaluation", step, str(f))
            except Exception as e:  # noqa: BLE001 - a driver fault must not pass as a kestrum one
                runner.note("driver-error", step, f"{type(e).__name__}: {e}\n{traceback.format_exc(limit=3)}")
            if time.time() - t0 > SLOW_STEP:
                runner.note("slow", step, f"the step took {time.time() - t0:.1f} s", f"slow:{step.kind}:{key_tags(step)}")
            if err_path:
                for line in new_error_lines(runner, err_path):
                    m = re.search(r"([\w/.-]+\.(?:cpp|hpp|h|cc)):(\d+):\d+: runtime error: (.*)", line)
                    if m:
                        runner.note("ubsan", step, line.strip(), f"ubsan:{os.path.basename(m.group(1))}:{m.group(2)}")
            if len(runner.findings) > before and steps is None and len(runner.findings) > 20:
                break
    finally:
        logger.removeHandler(catcher)
    return runner


def reproducer(seed, werror, steps, finding=None):
    lines = ["# kestrum modelling fuzz reproducer, seed %d" % seed, COMMON.strip(), KESTRUM_SETUP.strip(),
             "from fractions import Fraction", "from decimal import Decimal"]
    if werror:
        lines.append('warnings.simplefilter("error")')
    for i, s in enumerate(steps):
        if finding is not None and i == len(steps) - 1:
            lines.append(f"# the failing step ({finding['class']}): {finding['message'][:600]}".replace("\n", " "))
            if s.oracle not in ("same", None):
                lines.append(f"# numpy side: {s.oracle}")
        lines.append(s.code)
    return "\n".join(lines) + "\n"


def replay_signature(seed, werror, steps, signature):
    runner = run_sequence(seed, werror, steps=steps)
    return any(f["signature"] == signature for f in runner.findings)


def minimise(seed, werror, steps, signature, budget_s=60.0, emit=None):
    """ddmin over the steps, keeping the finding's signature."""
    start = time.time()
    steps = list(steps)
    n = 2
    while len(steps) >= 2 and time.time() - start < budget_s:
        chunk = max(1, len(steps) // n)
        reduced = False
        for i in range(0, len(steps), chunk):
            candidate = steps[:i] + steps[i + chunk:]
            if not candidate:
                continue
            if time.time() - start > budget_s:
                break
            if emit:
                emit({"ev": "beat"})
            try:
                ok = replay_signature(seed, werror, candidate, signature)
            except Exception:  # noqa: BLE001
                ok = False
            if ok:
                steps = candidate
                n = max(n - 1, 2)
                reduced = True
                break
        if not reduced:
            if chunk == 1:
                break
            n = min(n * 2, len(steps))
    # the failing step last
    runner = run_sequence(seed, werror, steps=steps)
    for f in runner.findings:
        if f["signature"] == signature:
            return steps[: f["step"] + 1], f
    return steps, None


def child_main(args):
    out = sys.stdout

    def emit(obj):
        out.write(json.dumps(obj) + "\n")
        out.flush()

    minimised = set()
    if args.skip_minimise and os.path.exists(args.skip_minimise):
        with open(args.skip_minimise) as f:
            minimised.update(json.load(f))
    err_dir = args.err_dir or tempfile.mkdtemp(prefix="kfuzz-")
    if args.replay:
        with open(args.replay) as f:
            data = json.load(f)
        seeds = [data["seed"]]
    else:
        seeds = [int(s) for s in args.seeds.split(",") if s]
    for seed in seeds:
        werror = (seed % 4 == 3) if not args.replay else data["werror"]
        err_path = os.path.join(err_dir, f"seed-{seed}.err")
        fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(fd, 2)
        os.close(fd)
        emit({"ev": "start", "seed": seed, "werror": werror, "err": err_path})
        t0 = time.time()
        steps = [Step.from_json(s) for s in data["steps"]] if args.replay else None
        runner = run_sequence(seed, werror, steps=steps, emit=emit, err_path=err_path)
        results = []
        for f in runner.findings:
            item = dict(f)
            sig = f["signature"]
            coarse = sig.split(":")[:3]
            coarse = ":".join(coarse)
            if not args.replay and args.minimise and coarse not in minimised and f["class"] not in ("ubsan", "driver-error"):
                minimised.add(coarse)
                item["coarse"] = coarse
                small, hit = minimise(seed, werror, runner.recorded, sig, budget_s=args.minimise_budget, emit=emit)
                item["reproducer"] = reproducer(seed, werror, small, hit or f)
                item["minimised"] = hit is not None
            else:
                item["reproducer"] = reproducer(seed, werror, runner.recorded[: f["step"] + 1], f)
                item["minimised"] = False
            results.append(item)
        emit({"ev": "done", "seed": seed, "findings": results, "nsteps": len(runner.recorded),
              "seconds": round(time.time() - t0, 2), "werror": werror})
        try:
            if not sanitizer_text(err_path):
                os.unlink(err_path)
        except OSError:
            pass


# ---------------------------------------------------------------------------
# Parent side: children, time-outs, confirmation, the report.

def sanitizer_env(build, use_sanitizer):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.abspath(build)
    env["PYTHONHASHSEED"] = "0"
    if use_sanitizer:
        def lib(name):
            return subprocess.check_output(["g++", f"-print-file-name={name}"], text=True).strip()
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1:print_summary=1"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1"
        env["LD_PRELOAD"] = f"{lib('libasan.so')} {lib('libstdc++.so')}"
        # Python objects from malloc, so that ASan sees a freed list item or a freed array
        env["PYTHONMALLOC"] = "malloc"
    return env


class Child:
    def __init__(self, args, env, seeds=None, replay=None):
        cmd = [sys.executable, os.path.abspath(__file__), "--child", "--err-dir", args.err_dir,
               "--minimise-budget", str(args.minimise_budget)]
        if not args.minimise:
            cmd.append("--no-minimise")
        if getattr(args, "skip_file", None):
            cmd += ["--skip-minimise", args.skip_file]
        if replay:
            cmd += ["--replay", replay]
        else:
            cmd += ["--seeds", ",".join(map(str, seeds))]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, cwd=ROOT,
                                     start_new_session=True)
        self.buffer = b""

    def lines(self, timeout):
        """Yields decoded JSON lines; None on time-out; stops at end of output."""
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.time() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                try:
                    obj = json.loads(line)
                except ValueError:
                    continue
                deadline = yield obj
                if deadline is None:
                    deadline = time.time() + timeout
            remaining = deadline - time.time()
            if remaining <= 0:
                yield None
                return
            if not sel.select(remaining):
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            self.buffer += chunk

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def run_batch(args, env, seeds, on_result):
    """Runs seeds in one child; returns seeds not run (after a crash or hang)."""
    child = Child(args, env, seeds=seeds)
    current, steps, werror, err = None, [], False, None
    done = set()
    gen = child.lines(args.timeout)
    outcome = None
    try:
        obj = next(gen)
        while True:
            if obj is None:
                outcome = "hang"
                break
            if obj["ev"] == "start":
                current, steps, werror, err = obj["seed"], [], obj["werror"], obj["err"]
            elif obj["ev"] == "step":
                steps.append(Step.from_json(obj["step"]))
            elif obj["ev"] == "done":
                done.add(obj["seed"])
                obj["steps"] = [st.to_json() for st in steps]
                on_result(obj, None)
                current = None
            obj = gen.send(time.time() + args.timeout)
    except StopIteration:
        pass
    if outcome == "hang":
        child.kill()
    else:
        child.proc.wait()
        if current is not None:
            outcome = "crash"
    if outcome and current is not None:
        text = None
        if err:
            try:
                with open(err, "rb") as f:
                    text = f.read().decode("utf-8", "replace")
            except OSError:
                text = None
        on_result({"seed": current, "werror": werror, "steps": [s.to_json() for s in steps],
                   "rc": child.proc.returncode, "stderr": text}, outcome)
    return [s for s in seeds if s not in done and s != current]


def crash_signature(kind, stderr):
    if kind == "hang":
        return "hang"
    text = stderr or ""
    if "ERROR: AddressSanitizer" in text:
        # UBSan stacks printed earlier in the same run must not name the frame
        text = text[text.index("ERROR: AddressSanitizer"):]
    m = re.search(r"ERROR: AddressSanitizer: ([\w-]+)", text)
    frame = re.search(r"#\d+ 0x[0-9a-f]+ in (?!__|std::|nanobind|_Py|Py|operator)([^\s(]+)[^\n]* "
                      r"(?:\.\./)+(src/(?!libsanitizer)[\w/.-]+)", text)
    where = f"{frame.group(1)[:80]}@{os.path.basename(frame.group(2))}" if frame else "outside-kestrum"
    if m:
        return f"asan:{m.group(1)}:{where}"
    if "terminate called" in text or "std::terminate" in text:
        return f"abort:terminate:{where}"
    if "Fatal Python error" in text:
        line = re.search(r"Fatal Python error: ([^\n]*)", text)
        return f"fatal:{line.group(1)[:60] if line else ''}"
    return f"crash:rc:{where}"


def replay_child(args, env, seed, werror, steps):
    """Runs recorded steps in a fresh child: (outcome, stderr)."""
    path = os.path.join(args.err_dir, f"replay-{seed}-{os.getpid()}-{threading.get_ident()}.json")
    with open(path, "w") as f:
        json.dump({"seed": seed, "werror": werror, "steps": [s.to_json() for s in steps]}, f)
    child = Child(args, env, replay=path)
    gen = child.lines(args.timeout)
    err = None
    finished = False
    try:
        obj = next(gen)
        while True:
            if obj is None:
                child.kill()
                return "hang", None
            if obj["ev"] == "start":
                err = obj["err"]
            if obj["ev"] == "done":
                finished = True
            obj = gen.send(time.time() + args.timeout)
    except StopIteration:
        pass
    child.proc.wait()
    text = None
    if err:
        try:
            with open(err, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            pass
    return ("ok" if finished else "crash"), text


def ubsan_locations(text):
    return {f"ubsan:{os.path.basename(m.group(1))}:{m.group(2)}"
            for m in re.finditer(r"([\w/.-]+\.(?:cpp|hpp|h|cc)):(\d+):\d+: runtime error", text or "")}


def minimise_crash(args, env, seed, werror, steps, kind, signature, budget_s):
    """ddmin over the steps with one child per trial."""
    start = time.time()

    def still(candidate):
        outcome, text = replay_child(args, env, seed, werror, candidate)
        if kind == "ubsan":
            return signature in ubsan_locations(text)
        return outcome == kind and crash_signature(kind, text) == signature

    steps = list(steps)
    n = 2
    while len(steps) >= 2 and time.time() - start < budget_s:
        chunk = max(1, len(steps) // n)
        reduced = False
        for i in range(0, len(steps), chunk):
            if time.time() - start > budget_s:
                break
            candidate = steps[:i] + steps[i + chunk:]
            if candidate and still(candidate):
                steps, n, reduced = candidate, max(n - 1, 2), True
                break
        if not reduced:
            if chunk == 1:
                break
            n = min(n * 2, len(steps))
    return steps


def parent_main(args):
    env = sanitizer_env(args.build, not args.no_sanitizer)
    os.makedirs(args.err_dir, exist_ok=True)
    lock = threading.Lock()
    report = open(args.report, "a")
    stats = {"seeds": 0, "ok": 0, "finding": 0, "crash": 0, "hang": 0, "steps": 0}
    signatures = {}
    crash_queue = []
    ubsan_queue = []
    coarse_done = set()
    args.skip_file = os.path.join(args.err_dir, "minimised.json")
    start = time.time()
    deadline = start + args.minutes * 60 if args.minutes else None
    next_seed = [args.seed]
    end_seed = args.seed + args.count if args.count else None

    def take(n):
        with lock:
            if deadline and time.time() > deadline:
                return []
            first = next_seed[0]
            last = first + n if end_seed is None else min(first + n, end_seed)
            next_seed[0] = last
            return list(range(first, last))

    def write(record):
        report.write(json.dumps(record) + "\n")
        report.flush()

    def on_result(obj, kind):
        with lock:
            stats["seeds"] += 1
            if kind is None:
                stats["steps"] += obj["nsteps"]
                if not obj["findings"]:
                    stats["ok"] += 1
                    write({"seed": obj["seed"], "outcome": "ok", "steps": obj["nsteps"]})
                    return
                stats["finding"] += 1
                for f in obj["findings"]:
                    if f.get("coarse"):
                        coarse_done.add(f["coarse"])
                        with open(args.skip_file + ".tmp", "w") as sf:
                            json.dump(sorted(coarse_done), sf)
                        os.replace(args.skip_file + ".tmp", args.skip_file)
                    sig = f["signature"]
                    first = sig not in signatures
                    if first or (f.get("minimised") and not signatures[sig].get("minimised")):
                        signatures[sig] = {"seed": obj["seed"], "class": f["class"], "message": f["message"],
                                           "reproducer": f["reproducer"], "minimised": f.get("minimised"), "count": 0}
                    signatures[sig]["count"] = signatures[sig].get("count", 0) + 1
                    if first and f["class"] == "ubsan":
                        ubsan_queue.append((obj, sig, f))
                    write({"seed": obj["seed"], "outcome": "finding", "class": f["class"], "signature": sig,
                           "message": f["message"], "reproducer": f["reproducer"] if first else None,
                           "werror": obj["werror"]})
                    if first and args.show:
                        print(f"\n=== seed {obj['seed']}: {sig}\n{f['message']}\n{f['reproducer']}", flush=True)
            else:
                stats[kind] += 1
                sig = crash_signature(kind, obj.get("stderr"))
                crash_queue.append((obj, kind, sig))
                print(f"seed {obj['seed']}: {kind} ({sig})", flush=True)

    def worker():
        while True:
            seeds = take(args.per_child)
            if not seeds:
                return
            while seeds:
                seeds = run_batch(args, env, seeds, on_result)

    threads = [threading.Thread(target=worker) for _ in range(args.jobs)]
    for t in threads:
        t.start()
    last = time.time()
    while any(t.is_alive() for t in threads):
        time.sleep(1)
        if time.time() - last > 60:
            last = time.time()
            with lock:
                rate = stats["seeds"] / max((time.time() - start) / 60, 1e-9)
                print(f"[{(time.time() - start) / 60:.1f} min] {stats} {rate:.1f} seq/min, "
                      f"{len(signatures)} signatures", flush=True)
    for t in threads:
        t.join()
    elapsed = time.time() - start

    # crashes and hangs: confirm alone, then minimise one per signature
    seen = set()
    for obj, kind, sig in crash_queue:
        steps = [Step.from_json(s) for s in obj["steps"]]
        outcome, text = replay_child(args, env, obj["seed"], obj["werror"], steps)
        confirmed = outcome == kind and crash_signature(kind, text) == sig
        small = steps
        if confirmed and sig not in seen and args.minimise:
            seen.add(sig)
            small = minimise_crash(args, env, obj["seed"], obj["werror"], steps, kind, sig, args.minimise_budget * 3)
        if kind == "hang" and steps:
            text = (text or "") + f"\nERROR: the step did not end: {steps[-1].code}"
        excerpt = "\n".join(l for l in (text or obj.get("stderr") or "").splitlines()
                            if "ERROR" in l or "SUMMARY" in l or "runtime error" in l or re.search(r"#\d+ .* in ", l)
                            or "Fatal" in l or "terminate" in l)[:3000]
        record = {"seed": obj["seed"], "outcome": kind, "class": kind, "signature": sig, "confirmed": confirmed,
                  "message": excerpt, "reproducer": reproducer(obj["seed"], obj["werror"], small)}
        write(record)
        if sig not in signatures or (confirmed and not signatures[sig].get("confirmed")):
            signatures[sig] = {"seed": obj["seed"], "class": kind, "message": excerpt, "reproducer": record["reproducer"],
                               "confirmed": confirmed, "count": signatures.get(sig, {}).get("count", 0)}
        signatures[sig]["count"] = signatures[sig].get("count", 0) + 1
        if args.show:
            print(f"\n=== seed {obj['seed']}: {sig} (confirmed alone: {confirmed})\n{excerpt}\n{record['reproducer']}",
                  flush=True)
    for obj, sig, f in ubsan_queue:
        if not args.minimise:
            break
        steps = [Step.from_json(st) for st in obj["steps"]][: f["step"] + 1]
        small = minimise_crash(args, env, obj["seed"], obj["werror"], steps, "ubsan", sig, args.minimise_budget * 2)
        text = reproducer(obj["seed"], obj["werror"], small, f)
        signatures[sig]["reproducer"] = text
        signatures[sig]["minimised"] = True
        write({"seed": obj["seed"], "outcome": "finding", "class": "ubsan", "signature": sig, "message": f["message"],
               "reproducer": text, "minimised": True})
    report.close()
    rate = stats["seeds"] / max(elapsed / 60, 1e-9)
    print(f"\n{stats['seeds']} sequences ({stats['steps']} steps) in {elapsed / 60:.1f} min: {rate:.1f} sequences/min; "
          f"ok {stats['ok']}, with findings {stats['finding']}, crashes {stats['crash']}, hangs {stats['hang']}")
    for sig, info in sorted(signatures.items(), key=lambda kv: (kv[1]["class"], kv[0])):
        print(f"  {info.get('count', 1):5d}  {sig}  (seed {info['seed']})")
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump({"stats": stats, "elapsed_min": elapsed / 60, "signatures": signatures}, f, indent=1)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "sanitize"), help="tree holding the kestrum module")
    ap.add_argument("--no-sanitizer", action="store_true", help="no LD_PRELOAD of the sanitizer runtimes")
    ap.add_argument("--seed", type=int, default=0, help="first seed")
    ap.add_argument("--count", type=int, default=0, help="number of seeds (0: until --minutes)")
    ap.add_argument("--minutes", type=float, default=0, help="stop starting new seeds after this long")
    ap.add_argument("--jobs", type=int, default=2, help="children at once")
    ap.add_argument("--per-child", type=int, default=25, help="sequences per child process")
    ap.add_argument("--timeout", type=float, default=40, help="seconds one step may take before the seed is a hang")
    ap.add_argument("--report", default="modelling_fuzz.jsonl", help="JSON lines, appended")
    ap.add_argument("--summary", default=None, help="JSON summary of the signatures")
    ap.add_argument("--no-minimise", dest="minimise", action="store_false", help="keep full reproducers")
    ap.add_argument("--minimise-budget", type=float, default=40, help="seconds of minimisation per signature")
    ap.add_argument("--show", action="store_true", help="print each new finding with its reproducer")
    ap.add_argument("--err-dir", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--seeds", default="", help=argparse.SUPPRESS)
    ap.add_argument("--replay", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--skip-minimise", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        if args.minimise_budget is None:
            args.minimise_budget = 40
        child_main(args)
        return 0
    if not args.count and not args.minutes:
        args.count = 100
    if args.err_dir is None:
        args.err_dir = tempfile.mkdtemp(prefix="kestrum-fuzz-")
    return parent_main(args)


if __name__ == "__main__":
    sys.exit(main())
