"""Shared start-up of the fake services: bind 127.0.0.1 on an ephemeral port,
announce it on the first line of standard output, serve until terminated.
`--https CERT KEY` among the arguments serves TLS with that certificate."""

import signal
import ssl
import sys
from http.server import ThreadingHTTPServer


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
        # Clients of the tests hang up mid-answer on purpose.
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


def serve(handler, argv):
    files = tls_files(argv)
    if files is None:
        server = QuietServer(("127.0.0.1", 0), handler)
    else:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*files)
        server = QuietTlsServer(("127.0.0.1", 0), handler, context)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
