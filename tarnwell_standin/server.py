"""The HTTP side of the stand-in: GET <base>/health and POST <base>/solve with
the checks of the hosted service (user agent, bearer token when --token is
given, content type, gzip bodies, body size), answered by solver.solve.

With the test layer on (the fake of tests/fakes/tarnwell_service.py), steps
posted to /_script answer matching requests instead (error statuses, delays,
dropped connections, endless or lying bodies), and every request to a
non-control path is recorded and listed by GET /_requests. Without it those
paths do not exist and nothing is kept, so a long-running stand-in does not grow.
"""

import argparse
import importlib.util
import json
import os
import signal
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from tarnwell_standin.solver import MAX_ENUMERATED, VERSION, BadRequest, solve

USER_AGENT = "TarnwellKestrum/1.3.1"
MAX_BODY = 64 << 20
CHUNK = b" " * (64 << 10)
PARENT_POLL = 0.5
PROG = "python3 -m tarnwell_standin"
# Import name -> package name of what the solver imports only once a model
# exceeds enumeration: checked at start, not found out by the first large request.
SAMPLER_PACKAGES = {"dimod": "dimod", "dwave.samplers": "dwave-samplers"}


class State:
    def __init__(self, base, token, testing):
        self.base = base.rstrip("/")
        self.token = token
        self.testing = testing
        self.lock = threading.Lock()
        self.steps = []
        self.records = []
        self.in_flight = 0
        self.stopping = threading.Event()


STATE = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # Every method goes through one dispatcher.
    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def _dispatch(self):
        path = urlsplit(self.path).path if "://" in self.path else self.path
        if STATE.testing and path in ("/_script", "/_reset", "/_requests"):
            self._control(path)
            return
        record = None
        if STATE.testing:
            self._counted = True
            with STATE.lock:
                STATE.in_flight += 1
                record = {
                    "method": self.command,
                    "path": path,
                    "headers": dict(self.headers.items()),
                    "body": "",
                    "gzip": False,
                    "time": time.monotonic(),
                    "in_flight": STATE.in_flight,
                }
                STATE.records.append(record)
        try:
            self._serve(path, record)
        finally:
            self._leave()

    def _leave(self):
        # A request stops counting as in flight when its answer starts: the client may send
        # its next request as soon as it has the answer, before this handler returns.
        if getattr(self, "_counted", False):
            self._counted = False
            with STATE.lock:
                STATE.in_flight -= 1

    def send_response(self, *args, **kwargs):
        self._leave()
        super().send_response(*args, **kwargs)

    def _serve(self, path, record):
        raw = self._read_body()
        if raw is None:
            return
        compressed = self.headers.get("Content-Encoding", "").strip().lower() == "gzip"
        body, bad_gzip = raw, False
        if compressed:
            try:
                body = _gunzip(raw)
            except (OSError, EOFError, zlib.error, ValueError):
                bad_gzip = True
        if STATE.testing:
            with STATE.lock:
                record["body"] = body.decode("utf-8", "replace")
                record["gzip"] = compressed
            step = self._pop_step(path)
            if step is not None:
                self._perform(step)
                return
        try:
            self._honest(path, body, bad_gzip)
        except BadRequest as error:
            self._json(error.status, {"error": error.message})

    def _honest(self, path, body, bad_gzip):
        base = STATE.base
        if path == base + "/health":
            if self.command != "GET":
                raise BadRequest(405, "method not allowed")
            self._check_client()
            self._json(200, {"version": VERSION, "status": "ok"})
        elif path == base + "/solve":
            if self.command != "POST":
                raise BadRequest(405, "method not allowed")
            self._check_client()
            if self.headers.get("Content-Type") != "application/json":
                raise BadRequest(415, "unsupported content type")
            if bad_gzip:
                raise BadRequest(400, "bad gzip")
            try:
                request = json.loads(body)
            except (ValueError, UnicodeDecodeError):
                raise BadRequest(400, "invalid json") from None
            self._json(200, solve(request))
        else:
            raise BadRequest(404, "not found")

    def _check_client(self):
        if self.headers.get("User-Agent") != USER_AGENT:
            raise BadRequest(400, "bad user agent")
        if STATE.token is not None and self.headers.get("Authorization") != f"Bearer {STATE.token}":
            raise BadRequest(401, "invalid token")

    # --- scripted answers (test layer) ---------------------------------------

    def _pop_step(self, path):
        with STATE.lock:
            for at, step in enumerate(STATE.steps):
                if step.get("method", "GET") == self.command and step.get("path") == path:
                    return STATE.steps.pop(at)
        return None

    def _perform(self, step):
        if STATE.stopping.wait(float(step.get("delay", 0))):
            self.close_connection = True
            return
        if step.get("close"):
            self.close_connection = True
            return
        status = int(step.get("status", 200))
        headers = dict(step.get("headers", {}))
        given = {name.lower() for name in headers}
        if "content-type" not in given:
            headers["Content-Type"] = "application/json"
        if step.get("redirect") is not None:
            headers["Location"] = step["redirect"]
        body = step.get("body", "")
        body = (body if isinstance(body, str) else json.dumps(body)).encode(step.get("encoding", "utf-8"))
        if step.get("endless"):
            headers["Transfer-Encoding"] = "chunked"
            self._head(status, headers)
            self._endless()
        elif step.get("huge_length"):
            headers["Content-Length"] = str(10**15)
            self._head(status, headers)
            self.wfile.write(b'{"energies": [')
            self.wfile.flush()
            self.close_connection = True
        else:
            if "content-length" not in given:
                headers["Content-Length"] = str(len(body))
            self._head(status, headers)
            self.wfile.write(body)

    def _endless(self):
        self.close_connection = True
        frame = b"%x\r\n" % len(CHUNK) + CHUNK + b"\r\n"
        try:
            while not STATE.stopping.is_set():
                self.wfile.write(frame)
        except OSError:
            pass  # the client hung up, as it should

    def _head(self, status, headers):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
            if name.lower() == "connection" and str(value).lower() == "close":
                self.close_connection = True
        self.end_headers()

    # --- control paths (test layer) ------------------------------------------

    def _control(self, path):
        raw = self._read_body()
        if raw is None:
            return
        if path == "/_script" and self.command == "POST":
            try:
                steps = json.loads(raw)
            except ValueError:
                steps = None
            if not isinstance(steps, list) or not all(isinstance(s, dict) for s in steps):
                self._json(400, {"error": "a list of steps is expected"})
                return
            with STATE.lock:
                STATE.steps.extend(steps)
            self._json(200, {"queued": len(steps)})
        elif path == "/_reset" and self.command == "POST":
            with STATE.lock:
                STATE.steps.clear()
                STATE.records.clear()
            self._json(200, {})
        elif path == "/_requests" and self.command == "GET":
            with STATE.lock:
                records = json.dumps(STATE.records)
            self._send(200, records.encode())
        else:
            self._json(405, {"error": "method not allowed"})

    # --- framing -------------------------------------------------------------

    def _read_body(self):
        """The request body, or None after answering a body it cannot take."""
        if self.headers.get("Transfer-Encoding", "").strip().lower() == "chunked":
            return self._read_chunked()
        try:
            length = int(self.headers.get("Content-Length", 0))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            self._json(413 if length > MAX_BODY else 400, {"error": "bad content length"})
            return None
        return self.rfile.read(length)

    def _read_chunked(self):
        parts, total = [], 0
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0], 16)
            except ValueError:
                size = -1
            total += size
            if size < 0 or total > MAX_BODY:
                self.close_connection = True
                self._json(400, {"error": "bad chunked body"})
                return None
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return b"".join(parts)
            parts.append(self.rfile.read(size))
            self.rfile.readline(1024)

    def _json(self, status, payload):
        self._send(status, json.dumps(payload).encode())

    def _send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


def _gunzip(raw):
    # Bounded, so a hostile ratio cannot exhaust the machine.
    inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
    body = inflater.decompress(raw, MAX_BODY)
    if inflater.unconsumed_tail or not inflater.eof:
        raise ValueError("truncated or oversized gzip body")
    return body


# --- serving -------------------------------------------------------------------

class TlsServer(ThreadingHTTPServer):
    """Does the handshake in the connection's own thread: wrapping the
    listening socket would handshake inside accept() and let one silent
    client stall every other connection."""

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        request.settimeout(10)
        try:
            connection = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return  # the client refused the certificate or went away
        try:
            connection.settimeout(None)
            super().finish_request(connection, client_address)
        finally:
            connection.close()


class QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # Clients hang up mid-answer (the tests on purpose, Ctrl+C by accident).
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


class QuietTlsServer(TlsServer, QuietServer):
    pass


def tls_files(argv):
    """(cert, key) of `--https CERT KEY` in argv, or None."""
    if "--https" not in argv:
        return None
    at = argv.index("--https")
    return argv[at + 1], argv[at + 2]


def _orphaned(parent):
    """Whether the process that started this one has ended. A parent of PID 1 is
    either init having adopted this process (its shell ended before it could look)
    or a real parent: the shell or init of a container, a service manager. Such a
    parent started this process in its own process group or in one of its own."""
    if os.getppid() != parent:
        return True
    if parent != 1 or os.getpgrp() == os.getpid():
        return False
    try:
        return os.getpgrp() != os.getpgid(1)
    except OSError:
        return True


def _watch_parent(server, parent):
    """Ends serving once the process that started this one (`parent`) has ended,
    so a crashed or killed parent leaves no server behind."""

    def watch():
        while os.getppid() == parent:
            time.sleep(PARENT_POLL)
        server.shutdown()

    threading.Thread(target=watch, daemon=True).start()


def serve(handler, argv, announce="PORT {port}", port=0, parent=None):
    """Binds 127.0.0.1 on `port` (0: a free one), prints `announce` filled with
    the port and the url as the first line of standard output, and serves until
    SIGTERM, Ctrl+C or the end of the parent process (`parent`, read as the
    process starts; by default the parent now).
    `--https CERT KEY` among the arguments serves TLS with that certificate.
    A port that cannot be bound ends the process with a one-line error."""
    parent = os.getppid() if parent is None else parent
    if _orphaned(parent):
        sys.exit(f"{PROG}: the process that started it has ended; not serving")
    files = tls_files(argv)
    try:
        if files is None:
            server = QuietServer(("127.0.0.1", port), handler)
            scheme = "http"
        else:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*files)
            server = QuietTlsServer(("127.0.0.1", port), handler, context)
            scheme = "https"
    except OSError as error:
        if not port:
            raise
        sys.exit(f"{PROG}: cannot listen on 127.0.0.1:{port}: {error.strerror or error}"
                 " (choose another --port, or --port 0 for a free one)")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    port = server.server_address[1]
    print(announce.format(port=port, url=f"{scheme}://127.0.0.1:{port}"), flush=True)
    _watch_parent(server, parent)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


def port_number(text):
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}")
    return port


def missing_packages():
    """Package names of SAMPLER_PACKAGES that cannot be imported."""
    missing = []
    for module, package in SAMPLER_PACKAGES.items():
        try:
            found = importlib.util.find_spec(module) is not None
        except ImportError:  # its parent package is missing too
            found = False
        if not found:
            missing.append(package)
    return missing


def main(argv, testing=False, parent=None):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="A local stand-in of the hosted annealing service: prints its url, "
                    "serves until Ctrl+C or until its parent process ends.",
    )
    parser.add_argument("--port", type=port_number, default=0,
                        help="the port to listen on at 127.0.0.1 (default, or 0: a free one)")
    parser.add_argument("--base", default="", help="path the service's paths are under, e.g. /api")
    parser.add_argument("--token", help="the bearer token every request must carry (default: none checked)")
    parser.add_argument("--https", nargs=2, metavar=("CERT", "KEY"), help="serve TLS with this certificate")
    args = parser.parse_args(argv)
    missing = missing_packages()
    if missing:
        sys.exit(f"{PROG}: it needs the Python packages {' and '.join(SAMPLER_PACKAGES.values())}"
                 f" to solve models of more than {MAX_ENUMERATED} variables; missing here: {', '.join(missing)}."
                 f" Install them with: {sys.executable} -m pip install {' '.join(missing)}")

    global STATE
    STATE = State(args.base, args.token, testing)
    try:
        base = STATE.base.replace("{", "{{").replace("}", "}}")
        serve(Handler, argv, "PORT {port}" if testing else "{url}" + base, args.port, parent)
    finally:
        STATE.stopping.set()
