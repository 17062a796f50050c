"""A fake HTTP proxy: CONNECT tunnels and absolute-URI forwarding of plain
http requests, with optional Basic authentication (--user U --password P).
With --interim [N] a tunnel's answer comes after N interim answers (103 Early
Hints; one without N). GET /_stats on the proxy itself answers its counters."""

import argparse
import base64
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

STATS = {"tunnels": 0, "forwarded": 0, "refused": 0}
LOCK = threading.Lock()
CREDENTIALS = None  # the expected Proxy-Authorization value
INTERIM = b""  # sent before a tunnel's answer
HOP_HEADERS = {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "te", "upgrade"}


def _count(name):
    with LOCK:
        STATS[name] += 1


def _split_host(target, default_port):
    host, _, port = target.rpartition(":")
    if not host or not port.isdigit():
        return target.strip("[]"), default_port
    return host.strip("[]"), int(port)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        if not self._authorised():
            return
        try:
            upstream = socket.create_connection(_split_host(self.path, 443), timeout=10)
        except OSError:
            self._reply(502, b"cannot reach the target\n")
            return
        upstream.settimeout(None)
        _count("tunnels")
        self.wfile.write(INTERIM + b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        self.close_connection = True
        self._relay(upstream)

    def do_GET(self):
        if self.path == "/_stats":
            with LOCK:
                self._reply(200, json.dumps(STATS).encode(), "application/json")
            return
        self._forward()

    def do_POST(self):
        self._forward()

    do_PUT = do_DELETE = do_PATCH = do_HEAD = do_POST

    def _forward(self):
        body = self._read_body()
        if body is None or not self._authorised():
            return
        url = urlsplit(self.path)
        if url.scheme != "http" or not url.netloc:
            self._reply(400, b"only absolute http URLs are forwarded\n")
            return
        try:
            upstream = socket.create_connection(_split_host(url.netloc, 80), timeout=10)
        except OSError:
            self._reply(502, b"cannot reach the target\n")
            return
        upstream.settimeout(None)
        _count("forwarded")
        self.close_connection = True
        target = url.path or "/"
        if url.query:
            target += "?" + url.query
        head = [f"{self.command} {target} HTTP/1.1"]
        for name, value in self.headers.items():
            if name.lower() not in HOP_HEADERS and name.lower() not in ("content-length", "transfer-encoding"):
                head.append(f"{name}: {value}")
        if body or self.command in ("POST", "PUT", "PATCH"):
            head.append(f"Content-Length: {len(body)}")
        head.append("Connection: close")
        with upstream:
            upstream.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)
            answer = upstream.makefile("rb")
            status = answer.readline(65536)
            if not status:
                self._reply(502, b"the target closed without answering\n")
                return
            lines = [status]
            while True:
                line = answer.readline(65536)
                if line in (b"\r\n", b"\n", b""):
                    break
                if line.split(b":", 1)[0].strip().lower() not in (b"connection", b"keep-alive"):
                    lines.append(line)
            lines.append(b"Connection: close\r\n\r\n")
            try:
                self.wfile.write(b"".join(lines))
                while True:
                    data = answer.read1(65536)
                    if not data:
                        break
                    self.wfile.write(data)
            except OSError:
                pass  # the client hung up

    def _relay(self, upstream):
        """Copies bytes both ways until either side closes."""
        client = self.connection

        def close_both():
            for s in (client, upstream):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def to_upstream():
            try:
                while True:
                    data = self.rfile.read1(65536)  # bytes buffered by the header parser first
                    if not data:
                        break
                    upstream.sendall(data)
            except OSError:
                pass
            close_both()

        thread = threading.Thread(target=to_upstream, daemon=True)
        thread.start()
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        close_both()
        thread.join()
        upstream.close()

    def _authorised(self):
        if CREDENTIALS is None or self.headers.get("Proxy-Authorization") == CREDENTIALS:
            return True
        _count("refused")
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="fake"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").strip().lower() == "chunked":
            parts = []
            while True:
                size = int(self.rfile.readline(1024).split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline(1024)
        try:
            length = int(self.headers.get("Content-Length", 0))
        except ValueError:
            length = -1
        if not 0 <= length <= 64 << 20:
            self.close_connection = True
            self._reply(400, b"bad content length\n")
            return None
        return self.rfile.read(length)

    def _reply(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main(argv):
    parser = argparse.ArgumentParser(prog="connect_proxy")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--interim", type=int, nargs="?", const=1, default=0)
    args = parser.parse_args(argv)
    global INTERIM
    INTERIM = b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" * args.interim
    if args.user is not None or args.password is not None:
        pair = f"{args.user or ''}:{args.password or ''}".encode()
        global CREDENTIALS
        CREDENTIALS = "Basic " + base64.b64encode(pair).decode()

    from tests.fakes.service import serve

    serve(Handler, [])


if __name__ == "__main__":
    main(sys.argv[1:])
