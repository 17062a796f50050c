"""Shared start-up of the fake services: bind 127.0.0.1 on an ephemeral port,
announce it on the first line of standard output, serve until terminated."""

import signal
import sys
from http.server import ThreadingHTTPServer


def serve(handler, argv):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
