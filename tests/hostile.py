"""Operands that fight back: elements whose conversion hooks change the
sequence they sit in, raise, or warn, and numbers that are complex. The
conversions of the module must survive them (the sanitizer build shows a read
of freed memory), refuse them with a Python exception, and leave every operand
as it was.

Answers that fight back: raw HTTP answers (for the raw queue of
tests/fakes/echo_service.py) whose heads are of unbounded length, and interim
answers before the final one. The transport must end such a request with a
Python exception, never crash, and read what is bounded as usual."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest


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


# ---------------------------------------------------------------- HTTP answers

MB = 1 << 20
STATUS_LINE_TOO_LONG = "response status line exceeds 1024 bytes"
HEADER_LINE_TOO_LONG = "response header line exceeds 8192 bytes"
HEAD_TOO_LONG = "response head exceeds 65536 bytes"
MAX_INTERIM_ANSWERS = 8
TOO_MANY_INTERIM_ANSWERS = f"response exceeds {MAX_INTERIM_ANSWERS} interim answers"


def head(status_line=b"HTTP/1.1 200 OK", headers=()):
    """An answer's head: the status line, then `headers` (name, value) pairs, then the blank line."""
    return status_line + b"\r\n" + b"".join(name + b": " + value + b"\r\n" for name, value in headers) + b"\r\n"


def answer(status_line=b"HTTP/1.1 200 OK", headers=(), body=b'{"status": "ok"}'):
    """A whole answer with its Content-Length."""
    return head(status_line, [*headers, (b"Content-Length", b"%d" % len(body))]) + body


def chunked(*lines):
    """A chunked answer whose body is `lines`, each ended by CRLF."""
    return head(headers=[(b"Transfer-Encoding", b"chunked")]) + b"".join(line + b"\r\n" for line in lines)


# A megabyte of outside text in every place of a head that the transport's parsers read:
# answers that end the request with the error given, at once.
UNBOUNDED_HEADS = {
    "reason phrase": (answer(b"HTTP/1.1 200 " + b"x" * MB), STATUS_LINE_TOO_LONG),
    "status line without an end": (b"HTTP/1.1 200 " + b"x" * MB, STATUS_LINE_TOO_LONG),
    "status line one past the bound": (answer(b"HTTP/1.1 200 " + b"x" * (1024 - 14)), STATUS_LINE_TOO_LONG),
    "header value": (answer(headers=[(b"X-Padding", b"x" * MB)]), HEADER_LINE_TOO_LONG),
    "header line one past the bound": (answer(headers=[(b"X-Padding", b"x" * (8192 - 12))]), HEADER_LINE_TOO_LONG),
    "header line without an end": (b"HTTP/1.1 200 OK\r\nX-Padding: " + b"x" * MB, HEADER_LINE_TOO_LONG),
    "content type": (answer(headers=[(b"Content-Type", b"application/json; x=" + b"x" * MB)]), HEADER_LINE_TOO_LONG),
    "content length": (head(headers=[(b"Content-Length", b"0" * MB + b"2")]) + b"ok", HEADER_LINE_TOO_LONG),
    "content range": (
        answer(b"HTTP/1.1 206 Partial Content", [(b"Content-Range", b"bytes 0-1/" + b"9" * MB)]), HEADER_LINE_TOO_LONG),
    "transfer coding": (
        head(headers=[(b"Transfer-Encoding", b"identity, " * (MB // 10) + b"chunked")]) + b"0\r\n\r\n",
        HEADER_LINE_TOO_LONG),
    "www-authenticate": (
        answer(b"HTTP/1.1 401 Unauthorized", [(b"WWW-Authenticate", b'Digest realm="' + b"x" * MB + b'", nonce="1"')]),
        HEADER_LINE_TOO_LONG),
    "proxy-authenticate": (
        answer(b"HTTP/1.1 407 Proxy Authentication Required",
               [(b"Proxy-Authenticate", b'Digest realm="r", nonce="' + b"x" * MB + b'"')]),
        HEADER_LINE_TOO_LONG),
    "location": (answer(b"HTTP/1.1 302 Found", [(b"Location", b"/" + b"x" * MB)]), HEADER_LINE_TOO_LONG),
    "many headers": (answer(headers=[(b"X-%d" % i, b"y") for i in range(MB // 10)]), HEAD_TOO_LONG),
    "interim answer's header": (
        head(b"HTTP/1.1 103 Early Hints", [(b"Link", b"</" + b"x" * MB + b">; rel=preload")]) + answer(),
        HEADER_LINE_TOO_LONG),
    "interim answer's headers": (
        head(b"HTTP/1.1 102 Processing", [(b"X-Progress", b"%d" % i) for i in range(MB // 20)]) + answer(),
        HEAD_TOO_LONG),
    "interim answers": (head(b"HTTP/1.1 102 Processing") * (MB // 27) + answer(body=b"done"), TOO_MANY_INTERIM_ANSWERS),
}

# Long text where the head's bounds hold or the rest of the answer bounds it: read as usual,
# giving the body, or the error text of the answer's status.
DIGEST = b'Digest realm="' + b"x" * 8100 + b'", nonce="1"'
BOUNDED_LONG_ANSWERS = {
    "digest challenge at the bound": (
        answer(b"HTTP/1.1 401 Unauthorized", [(b"WWW-Authenticate", DIGEST)], b"denied"), "401: Unauthorized, denied"),
    "proxy digest challenge at the bound": (
        answer(b"HTTP/1.1 407 Proxy Authentication Required", [(b"Proxy-Authenticate", DIGEST)], b"denied"),
        "407: Proxy Authentication Required, denied"),
    "redirect at the bound": (
        answer(b"HTTP/1.1 302 Found", [(b"Location", b"/" + b"x" * 8100)]), '404: Not Found, {"error": "not found"}'),
    "chunk extension": (chunked(b"5;" + b"x" * MB, b"hello", b"0", b""), b"hello"),
    "chunk size with leading zeros": (chunked(b"0" * MB + b"5", b"hello", b"0", b""), b"hello"),
    "body of one line": (answer(body=b"x" * MB), b"x" * MB),
    "status line at the bound": (answer(b"HTTP/1.1 200 " + b"x" * (1024 - 15), body=b"ok"), b"ok"),
    "header line at the bound": (answer(headers=[(b"X-Padding", b"x" * (8192 - 13))], body=b"ok"), b"ok"),
}

# Interim answers (1xx but 101) that come before the final answer and are skipped.
INTERIM_ANSWERS = {
    "102": head(b"HTTP/1.1 102 Processing"),
    "103 with headers": head(
        b"HTTP/1.1 103 Early Hints",
        [(b"Link", b"</style.css>; rel=preload; as=style"), (b"Link", b"</app.js>; rel=preload; as=script")]),
    "100 with a header": head(b"HTTP/1.1 100 Continue", [(b"X-Note", b"go on")]),
    "several, bare": b"HTTP/1.1 102\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 199 Misc\r\n\r\n",
}



# ---------------------------------------------------------------- long answers


def many_nec_results(count, spins):
    """A Vector Annealing answer of `count` results over `spins` variables, a few numbers each."""
    entry = '{"spin": {%s}, "energy": -1.0, "constraint": true, "time": 0.001}' % ", ".join(
        f'"{i}": {i % 2}' for i in range(spins))
    timing = '"timing": {"execution_time": 1.0, "solve_qubo_time": 0.5, "queue_time": 0.1}'
    return answer(body=('{"result": [' + ", ".join([entry] * count) + "], " + timing + "}").encode())


def many_outputs(count, spins):
    """A hosted service's answer of `count` outputs over `spins` variables."""
    row = "[" + ", ".join(str(i % 2) for i in range(spins)) + "]"
    times = '"execution_time": {"annealing_time": 1.0, "queue_time": 1.0, "cpu_time": 1.0, "time_stamps": []}'
    return answer(body=('{"energies": [' + ", ".join(["-1.0"] * count) + '], "spins": [' + ", ".join([row] * count)
                        + '], "feasibilities": [' + ", ".join(["true"] * count) + "], " + times + "}").encode())


_sanitized = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))
# A sanitizer's allocator pads every block: memory bounds hold for the plain build only.
unsanitized = pytest.mark.skipif(_sanitized, reason="a sanitizer's allocator pads every block")
# It also ends the process on a request it cannot grant, which the system's allocator refuses.
refusable = pytest.mark.skipif(_sanitized, reason="a sanitizer's allocator ends the process on a request it cannot grant")

def uninstrumented(env):
    """`env` without the sanitizer runtimes a sanitized test run preloads: a program or wheel
    built without the sanitizer gives false reports beside its runtime."""
    return {k: v for k, v in env.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}


# The peak is the process's own (VmHWM, reset first): ru_maxrss also counts the parent's size
# at the fork.
LONG_ANSWER_CHILD = """
import sys, kestrum
def status(field):
    return next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith(field))
client_class, spins = getattr(kestrum, sys.argv[2]), int(sys.argv[3])
x = kestrum.VariableGenerator().array("Binary", spins)
client = client_class(url=sys.argv[1])
start = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
answer = client.solve(kestrum.sum((i + 1) * x[i] for i in range(spins)))
print(status("VmHWM:") - start)
"""


def memory_of_reading(url, client_class, health, data, spins):
    """The bytes by which a fresh process grows while `client_class(url=url).solve` (a model of
    `spins` Binary variables) reads the raw answer `data`, after the health answer `health`, from
    the echo fake at `url`."""
    from tests.test_transport import queue_raw

    queue_raw(url, answer(body=health))
    queue_raw(url, data)
    run = subprocess.run([sys.executable, "-c", LONG_ANSWER_CHILD, url, client_class, str(spins)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return int(run.stdout)
