"""Operands that fight back: elements whose conversion hooks change the
sequence they sit in, raise, or warn, and numbers that are complex. The
conversions of the module must survive them (the sanitizer build shows a read
of freed memory), refuse them with a Python exception, and leave every operand
as it was."""

import warnings

import numpy as np


class Clearing:
    """An element whose conversion and arithmetic hooks empty `container` first, then
    give `value` (or raise `raises`)."""

    def __init__(self, container=None, value=1.0, raises=None):
        self.container = container
        self.value = value
        self.raises = raises

    def _strike(self):
        if self.container is not None:
            self.container.clear()
        if self.raises is not None:
            raise self.raises("raised by the element")

    def __float__(self):
        self._strike()
        return float(self.value)

    def __index__(self):
        self._strike()
        return int(self.value)

    __int__ = __index__

    def __radd__(self, other):
        self._strike()
        return other

    __add__ = __radd__


class ClearingSequence:
    """A sequence whose protocol hooks empty `container` each time they run."""

    def __init__(self, container, items):
        self.container = container
        self.items = list(items)

    def __len__(self):
        self.container.clear()
        return len(self.items)

    def __getitem__(self, i):
        self.container.clear()
        return self.items[i]

    def __iter__(self):
        self.container.clear()
        return iter(self.items)


def clearing_list(values, at, **clearing):
    """`values` as a list whose element `at` is a Clearing of that very list; the list alone holds it."""
    items = list(values)
    items[at] = Clearing(items, **clearing)
    return items


class Warning_:
    """A number whose float conversion warns."""

    def __init__(self, value=1.5, category=UserWarning):
        self.value = value
        self.category = category

    def __float__(self):
        warnings.warn("lossy conversion", self.category)
        return self.value

    __index__ = None


class Raising:
    """A number whose float and int conversions raise."""

    def __init__(self, error=ValueError):
        self.error = error

    def __float__(self):
        raise self.error("no value")

    def __index__(self):
        raise self.error("no value")


# Complex numbers as numpy and Python give them; none may lose its imaginary part.
COMPLEX_SCALARS = {
    "complex": complex(1, 1),
    "complex128": np.complex128(1 + 1j),
    "complex64": np.complex64(1 + 1j),
    "clongdouble": np.clongdouble(1 + 1j),
}
# Objects that a float conversion would take only with a warning, or not at all.
DOUBTFUL_NUMBERS = {
    **COMPLEX_SCALARS,
    "complex 0-d array": np.array(1 + 1j),
    "complex 1-element array": np.array([1 + 1j]),
    "warning __float__": Warning_(),
    "raising __float__": Raising(),
}


def outcome(f, *args):
    """('value', result) or ('error', exception type) of f(*args), with every warning an error."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return "value", f(*args)
        except Exception as error:  # noqa: BLE001 - the type is what is compared
            return "error", type(error)
