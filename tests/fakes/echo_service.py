"""A minimal HTTP service: GET /health answers {"status": "ok"}, POST /echo
answers the request body with its headers. Proves the fake-service fixture."""

import json
import sys
from http.server import BaseHTTPRequestHandler


class Handler(BaseHTTPRequestHandler):
    def _reply(self, status, payload):
        body = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/health":
            self._reply(200, {"status": "ok"})
        else:
            self._reply(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length).decode()
        self._reply(200, {"path": self.path, "body": body, "headers": dict(self.headers)})

    def log_message(self, *args):
        pass


def main(argv):
    from tests.fakes.service import serve

    serve(Handler, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
