"""A minimal HTTP service: GET /health answers {"status": "ok"}, POST /echo
answers the request body with its headers. Proves the fake-service fixture.

Raw answers: the bytes POSTed to /_raw are queued, and the next request to any
other path is answered with the first queued one verbatim (status line, head
and body exactly as given, nothing added), then the connection is closed.
They give the answers no server library would send: interim answers, broken
or endless heads."""

import json
import sys
import threading
from collections import deque
from http.server import BaseHTTPRequestHandler

RAW = deque()
RAW_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def _reply(self, status, payload):
        body = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _raw(self):
        with RAW_LOCK:
            answer = RAW.popleft() if RAW else None
        if answer is None:
            return False
        self.close_connection = True
        self.wfile.write(answer)
        return True

    def do_GET(self):
        if self._raw():
            return
        if self.path == "/health":
            self._reply(200, {"status": "ok"})
        else:
            self._reply(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length)
        if self.path == "/_raw":
            with RAW_LOCK:
                RAW.append(body)
                queued = len(RAW)
            self._reply(200, {"queued": queued})
            return
        if self._raw():
            return
        self._reply(200, {"path": self.path, "body": body.decode(), "headers": dict(self.headers)})

    def do_DELETE(self):
        if not self._raw():
            self._reply(404, {"error": "not found"})

    def log_message(self, *args):
        pass


def main(argv):
    from tests.fakes.service import serve

    serve(Handler, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
