"""Service transport: URL splitting, requests and the retry loop, TLS,
redirects, proxies, bounded answers, and the interruptible runner with its
Ctrl+C handling."""

import base64
import gzip
import http
import json
import os
import random
import re
import signal
import socket
import ssl
import subprocess
import sys
import time
import traceback
import urllib.request
import warnings
import zlib
from pathlib import Path

import pytest

import kestrum  # noqa: F401  (sets up the "kestrum" logger)
import kestrum_testing as native
from tests import hostile
from tests.fakes import control
from tests.interrupt import python_sigint
from tests.threads import steps_during

AGENT = "TarnwellKestrum/1.3.1"
ROOT = Path(__file__).resolve().parent.parent

# ---------------------------------------------------------------- URL splitting

# The accepted form, as a regular expression; Python's matcher is the oracle.
URL_PATTERN = re.compile(r"^(?:([a-z]+)://)?(?:([^:@]+?):([^:@]+?)@)?([^:/?#]+)(?::(\d+))?(/[^:?#]*[^:/?#])?/?", re.ASCII)


def expected_parse(url):
    match = URL_PATTERN.fullmatch(url)
    if match is None:
        return None
    scheme, user, password, host, port, path = match.groups()
    scheme = scheme or "http"
    if scheme not in ("http", "https"):
        return None
    return (scheme, host, port or ("443" if scheme == "https" else "80"), path or "", user or "", password or "")


def parse(url):
    try:
        return native.parse_url(url)
    except ValueError as error:
        assert str(error) == "Invalid URL: " + masked_unparsed(url)
        return None


def masked_unparsed(url):
    """A refused URL as its error shows it: a password from the first ':' after the
    scheme (if no '@' comes first) to the next '@' is masked."""
    scheme_end = url.find("://")
    start = 0 if scheme_end < 0 else scheme_end + 3
    marks = [i for i in (url.find(":", start), url.find("@", start)) if i >= 0]
    if not marks or url[min(marks)] != ":":
        return url
    colon = min(marks)
    at = url.find("@", colon + 1)
    if at < 0:
        return url
    secret = url[colon + 1:at]
    shown = "" if not secret else "****" + (secret[-4:] if len(secret) > 8 else "")
    return url[:colon + 1] + shown + url[at:]


@pytest.mark.parametrize("url, shown", [
    ("ftp://user:s3cr3t/pass@host", "ftp://user:****pass@host"),
    ("http://user:pw@h?x", "http://user:****@h?x"),
    ("socks5://me:generated/pa55word@proxy:1080", "socks5://me:****word@proxy:1080"),
    ("http://h?x", "http://h?x"),
])
def test_refused_urls_show_no_password(url, shown):
    with pytest.raises(ValueError) as info:
        native.parse_url(url)
    assert str(info.value) == "Invalid URL: " + shown


@pytest.mark.parametrize(
    "url, expected",
    [
        ("https://api.example", ("https", "api.example", "443", "", "", "")),
        ("api.example", ("http", "api.example", "80", "", "", "")),
        ("http://h:8080/a/b/", ("http", "h", "8080", "/a/b", "", "")),
        ("http://h:8080/", ("http", "h", "8080", "", "", "")),
        ("https://user:secret@h/x", ("https", "h", "443", "/x", "user", "secret")),
        ("user@h", ("http", "user@h", "80", "", "", "")),  # no ':': part of the host
        ("http://h/a//b", ("http", "h", "80", "/a//b", "", "")),
        ("h:99999999999", ("http", "h", "99999999999", "", "", "")),  # checked when a client is built
        # Without the scheme the text before ':' is a user name: the scheme branch fails.
        ("ab:///@e", ("http", "e", "80", "", "ab", "///")),
        ("HTTP://h", None),
        ("ftp://h", None),
        ("http://h?q=1", None),
        ("http://h/a#f", None),
        ("http://h/a:b", None),
        ("http://h//", None),
        ("http://h:x", None),
        ("http://:p@h", None),
        ("http://", None),
        ("", None),
    ],
)
def test_url_table(url, expected):
    assert expected_parse(url) == expected
    assert parse(url) == expected


def random_urls(count, seed):
    rng = random.Random(seed)
    chars = ":/@?#a1A"
    tokens = ["http", "https", "ftp", "://", ":", "/", "//", "@", "?", "#", "a", "b", "1", "80", "A", "u:p@"]
    for _ in range(count):
        if rng.random() < 0.5:
            yield "".join(rng.choice(chars) for _ in range(rng.randrange(12)))
        else:
            yield "".join(rng.choice(tokens) for _ in range(rng.randrange(8)))


def test_url_random_strings_agree_with_the_pattern():
    for url in random_urls(20000, seed=7):
        assert parse(url) == expected_parse(url), url


@pytest.mark.parametrize(
    "url",
    ["a" * 1_000_000, "http://" + "a/" * 500_000, "http://u" * 200_000, "u:" * 300_000 + "@h"],
)
def test_long_urls_neither_crash_nor_recurse(url):
    start = time.monotonic()
    assert parse(url) == expected_parse(url)
    assert time.monotonic() - start < 2


def test_long_host_builds_a_client():
    # The transport's own URL splitting (a recursive std::regex) is never used.
    host = "h" * 1_000_000
    assert native.http_client_base("http://" + host, "") == ("http://" + host + ":80", "")


@pytest.mark.parametrize(
    "url, proxy, expected",
    [
        ("https://api.example", "", ("https://api.example:443", "")),
        ("api.example", "", ("http://api.example:80", "")),
        ("http://h:8080/a/b/", "", ("http://h:8080", "/a/b")),
        ("http://u:p@h/", "http://pu:pp@proxy:3128", ("http://h:80", "")),
        ("https://h:70000", "proxy", ("https://h:70000", "")),  # fits an int: not refused here
    ],
)
def test_client_base(url, proxy, expected):
    assert native.http_client_base(url, proxy) == expected


@pytest.mark.parametrize(
    "url, proxy, error, message",
    [
        ("http://h:99999999999", "", IndexError, "stoi argument out of range"),
        ("http://h", "http://proxy:99999999999", IndexError, "stoi argument out of range"),
        ("http://h?x", "", ValueError, "Invalid URL: http://h?x"),
        ("http://h", "socks5://proxy", ValueError, "Invalid URL: socks5://proxy"),
        ("", "", ValueError, "Invalid URL: "),
    ],
)
def test_client_construction_errors(url, proxy, error, message):
    with pytest.raises(error) as caught:
        native.http_client_base(url, proxy)
    assert str(caught.value) == message


# ---------------------------------------------------------------- texts


def test_status_texts():
    # Python's phrases, except where the module's own wording differs.
    own = {
        413: "Payload Too Large",
        414: "URI Too Long",
        416: "Range Not Satisfiable",
        418: "I'm a teapot",
        421: "",
        425: "",
        504: "Gateway Time-out",
    }

    def expected(status):
        try:
            return own.get(status, http.HTTPStatus(status).phrase)
        except ValueError:
            return ""

    wrong = {s: native.http_status_text(s) for s in range(100, 600) if native.http_status_text(s) != expected(s)}
    assert wrong == {}


@pytest.mark.parametrize(
    "error, has_response, text",
    [
        (0, True, ""),
        (0, False, "Unknown error"),
        (2, False, "Connection failed"),
        (4, False, "Response error"),
        (10, False, "SSL certificate verification failed"),
        (13, False, "Connection timeout"),
        (14, False, "Proxy connection failed"),
        (15, False, "Unknown error"),
        (-1, False, "Unknown error"),
    ],
)
def test_transport_error_texts(error, has_response, text):
    assert native.transport_error_text(error, has_response) == text


@pytest.mark.parametrize(
    "body, message",
    [
        ('{"error": "invalid token"}', "401: Unauthorized, invalid token"),
        ("", "401: Unauthorized"),
        (" \t\r\n\v\f", "401: Unauthorized"),
        ("<html>Bad Gateway</html>", "401: Unauthorized\n<html>Bad Gateway</html>"),
        ('{"message": "x"}', '401: Unauthorized\n{"message": "x"}'),
        ('{"error": 5}', '401: Unauthorized\n{"error": 5}'),
        ('["error"]', '401: Unauthorized\n["error"]'),
        ('"error"', '401: Unauthorized\n"error"'),
        ('{"error": "x"', '401: Unauthorized\n{"error": "x"'),
    ],
)
def test_error_body_message(body, message):
    assert native.error_body_message(401, "Unauthorized", body) == message


# Bytes no UTF-8 decoder accepts: stray continuation bytes, overlong forms, surrogates, code
# points past U+10FFFF, bytes that never occur, sequences cut short (also at the end), Latin-1.
INVALID_UTF8 = [
    b"\x80", b"\xbf\x80", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80",
    b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xfe\xff", b"\xe2\x82", b"\xf0\x9f\x98",
    b"\xe2\x82\xac\xe2\x82x\xf0\x9f", "café crème".encode("latin-1"),
]


@pytest.mark.parametrize("data", INVALID_UTF8 + [b"", "naïve € 𝄞 \x7f".encode()])
def test_invalid_utf8_is_replaced_as_python_decodes(data):
    assert native.replace_invalid_utf8(data).decode() == data.decode("utf-8", "replace")


def test_invalid_utf8_of_random_bytes_is_replaced_as_python_decodes():
    rng = random.Random(20)
    pieces = [bytes([b]) for b in range(256)] + [c.encode() for c in "é€𝄞\U0010ffff\ud7ff"]
    for _ in range(3000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(12)))
        assert native.replace_invalid_utf8(data).decode() == data.decode("utf-8", "replace")


def test_rate_limit_offset_is_fnv1a_of_the_thread_id():
    import threading

    value = 14695981039346656037
    for byte in threading.get_native_id().to_bytes(4, "little"):
        value = ((value ^ byte) * 1099511628211) % 2**64
    assert native.rate_limit_offset() == value % 8


# ---------------------------------------------------------------- gzip


@pytest.mark.parametrize("level", [-1, 0, 1, 9])
@pytest.mark.parametrize("data", [b"", b"x", json.dumps(list(range(100000))).encode(), os.urandom(300000)],
                         ids=["empty", "one-byte", "json", "random"])
def test_gzip_round_trip(data, level):
    packed = native.gzip(data, level)
    assert packed[:2] == b"\x1f\x8b"
    assert gzip.decompress(packed) == data


@pytest.mark.parametrize("level", [1, 6])
def test_gzip_of_a_long_body_is_one_member(level):
    # Long bodies are compressed in blocks on several threads; they must join into one gzip member.
    rng = random.Random(level)
    data = "".join(f"[{rng.randrange(5000)},{rng.random()!r}]," for _ in range(400000)).encode()
    assert len(data) > 4 << 20
    packed = native.gzip(data, level)
    decoder = zlib.decompressobj(31)
    assert decoder.decompress(packed) == data and decoder.eof and decoder.unused_data == b""
    assert native.gzip(data, level) == packed
    assert len(packed) < len(zlib.compress(data, level)) * 1.01


def test_gzip_bad_level():
    with pytest.raises(RuntimeError, match="^Compression error$"):
        native.gzip(b"x", 42)


# ---------------------------------------------------------------- requests


@pytest.fixture
def service(shared_fake):
    """A plain fake service with its paths under /api."""
    return shared_fake("tarnwell_service", "--base", "/api")


def kestrum_records(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "kestrum"]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_get_and_post(service):
    body = json.dumps({"polynomial": [[0, 1, -2.0], [1, 1.0]]}).encode()
    assert json.loads(native.http_get(service + "/api", path="/health"))["status"] == "ok"
    answer = json.loads(native.http_post(service + "/api", path="/solve", body=body))
    assert answer["energies"][0] == -1.0
    get, post = control.requests(service)
    assert (get["method"], get["path"], post["method"], post["path"]) == ("GET", "/api/health", "POST", "/api/solve")
    assert post["headers"]["Content-Type"] == "application/json"
    assert post["body"] == body.decode() and post["gzip"] is False
    assert "Authorization" not in get["headers"] and "Accept-Encoding" not in get["headers"]


@pytest.mark.parametrize(
    "base, path, requested",
    [("/api", "/health", "/api/health"), ("/api/", "/health", "/api/health"), ("", "/api/health", "/api/health")],
)
def test_base_path_joining(service, base, path, requested):
    native.http_get(service + base, path=path)
    assert [r["path"] for r in control.requests(service)] == [requested]


def test_every_request_carries_the_user_agent(service):
    control.script(service, [{"path": "/api/moved", "status": 307, "redirect": "/api/health"}])
    native.http_get(service + "/api", path="/moved")
    native.http_post(service + "/api", path="/solve", body=b'{"polynomial": []}')
    with pytest.raises(RuntimeError, match="^404: Not Found"):
        native.http_session(service, "", [("DELETE", "/nothing", "")])
    records = control.requests(service)
    assert len(records) == 4
    assert all(r["headers"]["User-Agent"] == AGENT for r in records)


def test_basic_credentials_from_the_url(service):
    native.http_get(service.replace("http://", "http://user:secret@") + "/api", path="/health")
    sent = control.requests(service)[0]["headers"]["Authorization"]
    assert sent == "Basic " + base64.b64encode(b"user:secret").decode()


def test_token_is_kept_when_a_request_gives_none(fake_service):
    url = fake_service("tarnwell_service", "--token", "T1")
    native.http_session(url, "", [("GET", "/health", "T1"), ("GET", "/health", ""), ("GET", "/health", "")])
    with pytest.raises(RuntimeError, match='^401: Unauthorized, {"error": "invalid token"}$'):
        native.http_session(url, "", [("GET", "/health", "T1"), ("GET", "/health", "T2")])
    sent = [r["headers"].get("Authorization") for r in control.requests(url)]
    assert sent == ["Bearer T1", "Bearer T1", "Bearer T1", "Bearer T1", "Bearer T2"]


def test_no_content_gives_an_empty_body(service):
    control.script(service, [{"path": "/api/health", "status": 204}])
    assert native.http_get(service + "/api", path="/health") == b""


@pytest.mark.parametrize("status", [400, 404, 418, 421, 500, 502, 599])
def test_error_statuses_with_the_builtin_handler(service, status):
    control.script(service, [{"path": "/api/health", "status": status, "body": "raw body"}])
    with pytest.raises(RuntimeError) as caught:
        native.http_get(service + "/api", path="/health")
    assert str(caught.value) == f"{status}: {native.http_status_text(status)}, raw body"
    assert len(control.requests(service)) == 1  # never retried


LATIN1_PAGE = "<h1>Passerelle indisponible, réessayez à midi</h1>"
SHOWN_PAGE = LATIN1_PAGE.encode("latin-1").decode("utf-8", "replace")


@pytest.mark.parametrize(
    "handler, message", [("builtin", f"502: Bad Gateway, {SHOWN_PAGE}"), ("hosted", f"502: Bad Gateway\n{SHOWN_PAGE}")]
)
def test_error_answers_not_in_utf8_show_replacement_characters(service, handler, message):
    step = {"method": "POST", "path": "/api/solve", "status": 502, "body": LATIN1_PAGE, "encoding": "latin-1"}
    control.script(service, [step])
    with pytest.raises(RuntimeError) as caught:
        native.http_post(service + "/api", path="/solve", handler=handler)
    assert str(caught.value) == message
    # a redirect elsewhere names its target the same way
    location = "http://other/caf\u00e9"
    control.script(service, [{"path": "/api/start", "status": 302, "redirect": location}])
    with pytest.raises(RuntimeError) as caught:
        native.http_get(service + "/api", path="/start")
    assert str(caught.value).startswith("redirect to http://other/caf\ufffd refused")


@pytest.mark.parametrize(
    "token, headers, name",
    [
        ("secret\n", [], "token"),
        ("secret\r", [], "token"),
        ("x\r\nX-Injected: 1", [], "token"),
        ("", [("Accept", "text/plain\r\nX-Injected: 1")], "Accept"),
    ],
)
def test_line_breaks_never_reach_the_request_head(service, token, headers, name):
    with pytest.raises(ValueError, match=f"^{name} must not contain a line break \\(CR or LF\\)$"):
        native.http_get(service + "/api", path="/health", token=token, headers=headers)
    assert control.requests(service) == []
    with pytest.raises(ValueError, match="^host must not contain a line break"):
        native.http_get("http://127.0.0.1\r\nX-Injected=1/api", path="/health")


@pytest.mark.parametrize(
    "body, message",
    [
        ('{"error": "invalid token"}', "401: Unauthorized, invalid token"),
        ("   ", "401: Unauthorized"),
        ("<html>proxy error</html>", "401: Unauthorized\n<html>proxy error</html>"),
        ('{"error": null}', '401: Unauthorized\n{"error": null}'),
    ],
)
def test_error_statuses_with_the_hosted_handler(service, body, message):
    control.script(service, [{"method": "POST", "path": "/api/solve", "status": 401, "body": body}])
    with pytest.raises(RuntimeError) as caught:
        native.http_post(service + "/api", path="/solve", body=b"{}")
    assert str(caught.value) == message


def test_compressed_body_arrives_intact(service):
    body = json.dumps({"polynomial": [[k, k + 1, 1.0] for k in range(15)] + [[3, -1.0]]}).encode()
    answer = json.loads(native.http_post(service + "/api", path="/solve", body=body, compress=True))
    assert answer["energies"] == [-1.0]
    record = control.requests(service)[0]
    assert record["gzip"] is True and record["headers"]["Content-Encoding"] == "gzip"
    assert record["body"] == body.decode()


def test_accept_gzip_asks_for_it_and_leaves_plain_answers_alone(service):
    control.script(service, [{"path": "/api/health", "body": "not gzip", "headers": {"Content-Encoding": "gzip"}}])
    # Without accept_gzip the coded answer is not decoded.
    assert native.http_get(service + "/api", path="/health") == b"not gzip"
    assert json.loads(native.http_get(service + "/api", path="/health", accept_gzip=True))["status"] == "ok"
    first, second = control.requests(service)
    assert "Accept-Encoding" not in first["headers"]
    assert second["headers"]["Accept-Encoding"] == "gzip"


@pytest.mark.slow
def test_undecodable_gzip_answer_is_retried(service, caplog):
    control.script(service, [{"path": "/api/health", "body": "not gzip", "headers": {"Content-Encoding": "gzip"}}])
    assert json.loads(native.http_get(service + "/api", path="/health", accept_gzip=True))["status"] == "ok"
    assert kestrum_records(caplog) == ["Response error, retrying after sleep 1 second (1/3)"]


# ---------------------------------------------------------------- retries


@pytest.mark.slow
def test_rate_limited_then_answered(service, caplog):
    control.script(service, [{"path": "/api/health", "status": 429, "body": "slow down"}])
    wait = 10 + native.rate_limit_offset()
    assert json.loads(native.http_get(service + "/api", path="/health"))["status"] == "ok"
    first, second = control.requests(service)
    assert wait - 0.05 <= second["time"] - first["time"] <= wait + 1.5
    assert kestrum_records(caplog) == [f"Too Many Requests: retrying after sleep for {wait} seconds (1/3)"]


@pytest.mark.slow
def test_refused_connection_gives_up_after_three_retries(caplog):
    start = time.monotonic()
    port = closed_port()
    message = f"^maximum retries exceeded: Connection failed\nurl: http://127.0.0.1:{port}$"  # the note included
    with pytest.raises(RuntimeError, match=message):
        native.http_get(f"http://127.0.0.1:{port}", path="/health")
    assert 3 <= time.monotonic() - start < 5
    assert kestrum_records(caplog) == [
        f"Connection failed, retrying after sleep 1 second ({n}/3)" for n in (1, 2, 3)
    ]


@pytest.mark.slow
@pytest.mark.parametrize(
    "url, proxy, note",
    [
        ("http://user:s3cret@127.0.0.1:{port}/api", None, "url: http://127.0.0.1:{port}"),
        (
            "https://127.0.0.1:{port}",
            "http://pu:s3cret@127.0.0.1:{port}",
            "url: https://127.0.0.1:{port} through the proxy http://127.0.0.1:{port}",
        ),
    ],
)
def test_unreachable_service_names_the_url_in_a_note(url, proxy, note):
    port = closed_port()
    proxy = proxy and proxy.format(port=port)
    client = kestrum.TarnwellClient(url=url.format(port=port), proxy=proxy)
    with pytest.raises(RuntimeError) as caught:
        client.version
    assert str(caught.value) == "maximum retries exceeded: Connection failed"
    assert caught.value.__notes__ == [note.format(port=port)]
    shown = "".join(traceback.format_exception(caught.value))
    assert note.format(port=port) in shown and "s3cret" not in shown


@pytest.mark.slow
def test_dropped_connections_are_retried_then_given_up(service, caplog):
    control.script(service, [{"path": "/api/health", "close": True}] * 4)
    with pytest.raises(RuntimeError, match="^maximum retries exceeded: Response error$"):
        native.http_get(service + "/api", path="/health")
    assert len(control.requests(service)) == 4
    assert len(kestrum_records(caplog)) == 3


# ---------------------------------------------------------------- hostile answers


@pytest.mark.parametrize(
    "step, max_bytes",
    [
        ({"huge_length": True}, None),  # a stated length beyond the bound: refused before reading
        ({"endless": True}, 1 << 20),
        ({"endless": True, "status": 500}, 1 << 16),  # error bodies are bounded too
        ({"body": "x" * 5000}, 4999),
    ],
)
def test_answers_beyond_the_bound_fail_at_once(service, step, max_bytes):
    control.script(service, [{"path": "/api/health", **step}])
    limit = max_bytes if max_bytes is not None else 1 << 30
    with pytest.raises(RuntimeError, match=f"^response body exceeds {limit} bytes$"):
        native.http_get(service + "/api", path="/health", max_bytes=max_bytes)
    assert len(control.requests(service)) == 1


def test_answer_at_the_bound_is_read(service):
    control.script(service, [{"path": "/api/health", "body": "x" * 5000}])
    assert native.http_get(service + "/api", path="/health", max_bytes=5000) == b"x" * 5000


# ---------------------------------------------------------------- hostile heads and interim answers


def queue_raw(url, data, cafile=None):
    """Queues a raw answer on the echo fake: its next request gets `data` verbatim."""
    handlers = [urllib.request.ProxyHandler({})]
    if cafile is not None:
        handlers.append(urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=cafile)))
    request = urllib.request.Request(url + "/_raw", data=data, method="POST")
    with urllib.request.build_opener(*handlers).open(request, timeout=30) as answer:
        answer.read()


@pytest.fixture
def raw_service(fake_service):
    return fake_service("echo_service")


def fetch(url):
    """The body of a GET on a runner's worker (as a solve runs), or the text of its RuntimeError."""
    try:
        return native.interruptible_get(url, "/health")
    except RuntimeError as error:
        return str(error)


@pytest.mark.parametrize("data, error", hostile.UNBOUNDED_HEADS.values(), ids=hostile.UNBOUNDED_HEADS)
def test_unbounded_heads_fail_at_once(raw_service, data, error):
    # A retry would get the fake's honest answer.
    queue_raw(raw_service, data)
    assert fetch(raw_service) == error


@pytest.mark.parametrize("data, outcome", hostile.BOUNDED_LONG_ANSWERS.values(), ids=hostile.BOUNDED_LONG_ANSWERS)
def test_long_answers_bounded_elsewhere_are_read(raw_service, data, outcome):
    queue_raw(raw_service, data)
    assert fetch(raw_service) == outcome


@pytest.mark.parametrize("interim", hostile.INTERIM_ANSWERS.values(), ids=hostile.INTERIM_ANSWERS)
def test_interim_answers_are_skipped(raw_service, interim):
    queue_raw(raw_service, interim + hostile.answer(body=b'{"version": "2.5", "status": "ok"}'))
    assert kestrum.TarnwellClient(url=raw_service).version == "2.5"


def test_switching_protocols_is_the_answer(raw_service):
    upgrade = hostile.head(
        b"HTTP/1.1 101 Switching Protocols", [(b"Upgrade", b"websocket"), (b"Connection", b"Upgrade")])
    queue_raw(raw_service, upgrade + b"frames")
    assert fetch(raw_service) == "101: Switching Protocols, frames"


@pytest.mark.parametrize(
    "data, outcome",
    [
        hostile.UNBOUNDED_HEADS["reason phrase"],
        hostile.UNBOUNDED_HEADS["header value"],
        hostile.UNBOUNDED_HEADS["many headers"],
        (hostile.INTERIM_ANSWERS["103 with headers"] + hostile.answer(body=b"fine"), b"fine"),
        hostile.BOUNDED_LONG_ANSWERS["chunk extension"],
    ],
    ids=["reason phrase", "header value", "many headers", "103 with headers", "chunk extension"],
)
def test_heads_over_tls(https_service, trusted, data, outcome):
    url = https_service("echo_service")
    queue_raw(url, data, cafile=trusted)
    assert fetch(url) == outcome


# Runs of interim answers before the answer "done", and what the request ends with.
INTERIM_RUNS = {
    "at the bound": (hostile.MAX_INTERIM_ANSWERS, b"done"),
    "one past the bound": (hostile.MAX_INTERIM_ANSWERS + 1, hostile.TOO_MANY_INTERIM_ANSWERS),
    "endless": (hostile.MB // 27, hostile.TOO_MANY_INTERIM_ANSWERS),
}


@pytest.mark.parametrize("count, outcome", INTERIM_RUNS.values(), ids=INTERIM_RUNS)
@pytest.mark.parametrize("road", ["plain", "tls", "plain through the proxy", "tls through the proxy"])
def test_a_run_of_interim_answers_is_bounded(fake_service, https_service, trusted, connect_proxy, road, count,
                                             outcome):
    # The service's own interim answers, whatever carries them; a fault is not retried.
    tls = road.startswith("tls")
    url = https_service("echo_service") if tls else fake_service("echo_service")
    proxy = connect_proxy() if road.endswith("proxy") else ""
    interim = [hostile.head(b"HTTP/1.1 100 Continue"), hostile.head(b"HTTP/1.1 102 Processing")]
    queue_raw(url, b"".join(interim[k % 2] for k in range(count)) + hostile.answer(body=b"done"),
              cafile=trusted if tls else None)
    try:
        got = native.http_get(url, proxy, "/health")
    except RuntimeError as error:
        got = str(error)
    assert got == outcome
    assert json.loads(native.http_get(url, proxy, "/health")) == {"status": "ok"}  # the raw answer served once


# ---------------------------------------------------------------- redirects


@pytest.mark.parametrize(
    "method, status, location, followed",
    [
        ("GET", 302, "/api/health", ("GET", "/api/health")),
        ("GET", 301, "health", ("GET", "/api/health")),
        ("GET", 308, "http://{host}/api/health", ("GET", "/api/health")),
        ("POST", 307, "/api/solve", ("POST", "/api/solve")),
        ("POST", 303, "/api/health", ("GET", "/api/health")),
    ],
)
def test_same_origin_redirects_are_followed(service, method, status, location, followed):
    host = service.split("://")[1]
    path = "/api/start"
    control.script(service, [{"method": method, "path": path, "status": status, "redirect": location.format(host=host)}])
    body = b'{"polynomial": [[0, 2.0]]}'
    if method == "GET":
        answer = native.http_get(service + "/api", path="/start")
    else:
        answer = native.http_post(service + "/api", path="/start", body=body)
    assert json.loads(answer)
    first, second = control.requests(service)
    assert (first["method"], first["path"]) == (method, path)
    assert (second["method"], second["path"]) == followed
    assert second["body"] == (body.decode() if followed[0] == "POST" else "")


@pytest.mark.parametrize(
    "location",
    ["http://localhost:{port}/api/health", "http://127.0.0.1:1/api/health", "https://127.0.0.1:{port}/", "//other/x"],
)
def test_redirects_elsewhere_are_refused(service, location):
    port = service.rsplit(":", 1)[1]
    location = location.format(port=port)
    control.script(service, [{"path": "/api/start", "status": 302, "redirect": location}])
    with pytest.raises(RuntimeError) as caught:
        native.http_get(service + "/api", path="/start")
    assert str(caught.value) == f"redirect to {location} refused: only the same scheme, host and port are followed"
    assert len(control.requests(service)) == 1


def test_redirect_loop_ends(service):
    control.script(service, [{"path": "/api/loop", "status": 302, "redirect": "/api/loop"}] * 25)
    with pytest.raises(RuntimeError, match="^Redirect count exceeded$"):
        native.http_get(service + "/api", path="/loop")
    assert len(control.requests(service)) == 21  # the request and 20 redirects, not retried


# ---------------------------------------------------------------- TLS and proxies


@pytest.fixture
def trusted(monkeypatch, test_ca):
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_pem_path)
    return test_ca.ca_pem_path


def test_tls_with_the_trusted_ca(https_service, trusted):
    url = https_service()
    assert json.loads(native.http_get(url, path="/health"))["status"] == "ok"
    assert control.requests(url, cafile=trusted)[0]["headers"]["User-Agent"] == AGENT


@pytest.mark.parametrize("through_proxy", [False, True])
def test_tls_untrusted_certificate_fails_at_once(https_service, connect_proxy, monkeypatch, through_proxy):
    url = https_service()
    proxy = connect_proxy() if through_proxy else ""
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)  # the system store does not know the test CA
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^SSL certificate verification failed$"):
        native.http_get(url, proxy, "/health")
    assert time.monotonic() - start < 0.9  # not retried


def test_tls_host_name_is_verified(fake_service, test_ca, trusted):
    cert, key = test_ca.server_files("other.example")
    port = fake_service("tarnwell_service", "--https", cert, key).rsplit(":", 1)[1]
    assert json.loads(native.http_get(f"https://127.0.0.1:{port}", path="/health"))["status"] == "ok"
    with pytest.raises(RuntimeError, match="^SSL certificate verification failed$"):
        native.http_get(f"https://localhost:{port}", path="/health")


def test_https_redirect_to_http_is_refused(https_service, trusted):
    url = https_service()
    port = url.rsplit(":", 1)[1]
    control.script(url, [{"path": "/health", "status": 301, "redirect": f"http://localhost:{port}/health"}], cafile=trusted)
    with pytest.raises(RuntimeError, match=r"^redirect to http://localhost:\d+/health refused"):
        native.http_get(url, path="/health")


def proxy_stats(proxy):
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(proxy + "/_stats", timeout=10) as answer:
        return json.loads(answer.read())


def with_credentials(proxy, user, password):
    return proxy.replace("http://", f"http://{user}:{password}@")


def test_plain_request_through_the_proxy(service, connect_proxy):
    proxy = connect_proxy("pu", "pp")
    assert json.loads(native.http_get(service + "/api", with_credentials(proxy, "pu", "pp"), "/health"))
    assert proxy_stats(proxy) == {"tunnels": 0, "forwarded": 1, "refused": 0}
    assert "Proxy-Authorization" not in control.requests(service)[0]["headers"]


def test_tls_through_the_proxy_keeps_its_credentials_from_the_server(https_service, trusted, connect_proxy):
    url = https_service()
    proxy = connect_proxy("pu", "pp")
    body = b'{"polynomial": [[0, -1.0]]}'
    assert json.loads(native.http_get(url, with_credentials(proxy, "pu", "pp"), "/health"))
    assert json.loads(native.http_post(url, with_credentials(proxy, "pu", "pp"), "/solve", body=body, compress=True))
    assert proxy_stats(proxy) == {"tunnels": 2, "forwarded": 0, "refused": 0}
    records = control.requests(url, cafile=trusted)
    assert [r["path"] for r in records] == ["/health", "/solve"] and records[1]["body"] == body.decode()
    assert not any("Proxy-Authorization" in r["headers"] for r in records)


def test_interim_answer_before_the_tunnel_is_skipped(https_service, trusted, fake_service):
    url = https_service()
    proxy = fake_service("connect_proxy", "--interim")
    assert json.loads(native.http_get(url, proxy, "/health"))["status"] == "ok"
    assert proxy_stats(proxy)["tunnels"] == 1


@pytest.mark.parametrize("count", [hostile.MAX_INTERIM_ANSWERS, hostile.MAX_INTERIM_ANSWERS + 1, 100000])
def test_a_run_of_interim_answers_before_the_tunnel_is_bounded(https_service, trusted, fake_service, count):
    url = https_service()
    proxy = fake_service("connect_proxy", "--interim", str(count))
    if count <= hostile.MAX_INTERIM_ANSWERS:
        assert json.loads(native.http_get(url, proxy, "/health"))["status"] == "ok"
    else:
        with pytest.raises(RuntimeError, match=f"^proxy {hostile.TOO_MANY_INTERIM_ANSWERS}$"):
            native.http_get(url, proxy, "/health")
    assert proxy_stats(proxy)["tunnels"] == 1  # not retried


@pytest.mark.parametrize("tls", [False, True])
def test_wrong_proxy_credentials_fail_clearly(service, https_service, trusted, connect_proxy, tls):
    url = https_service() if tls else service + "/api"
    proxy = connect_proxy("pu", "pp")
    for proxy_url in (with_credentials(proxy, "pu", "wrong"), proxy):
        with pytest.raises(RuntimeError, match="^407: Proxy Authentication Required, $"):
            native.http_get(url, proxy_url, "/health")
    assert proxy_stats(proxy)["refused"] == 2


# ---------------------------------------------------------------- the interruptible runner


@pytest.fixture
def sigint_unchanged():
    before = native.sigint_handler()
    yield
    assert native.sigint_handler() == before
    assert native.interrupt_requested() is False


def test_runner_returns_the_value(sigint_unchanged):
    assert native.runner_value(42) == 42
    native.runner_void()


def test_ctrl_c_as_the_task_ends_ends_the_call(sigint_unchanged):
    # The press lands while the caller waits and the task ends at once: the call must still end with
    # it, since the handler that counted it goes with the call and nothing after would see it.
    for _ in range(5):
        with pytest.raises(RuntimeError, match="^KeyboardInterrupt$"):
            native.runner_interrupted_as_it_ends(7)
    assert native.runner_value(7) == 7  # a call begun after it is not ended by it


@pytest.mark.parametrize(
    "kind, error", [("runtime", RuntimeError), ("invalid", ValueError), ("range", IndexError)]
)
def test_runner_rethrows_the_task_exception(sigint_unchanged, kind, error):
    with pytest.raises(error, match="^task failed$"):
        native.runner_throw(kind, "task failed")


@pytest.mark.parametrize("previous, installed", [
    (signal.SIG_IGN, False),  # as Python leaves an ignored SIGINT: Ctrl+C does not end the call
    (signal.SIG_DFL, True),
    (signal.default_int_handler, True),
])
def test_runner_installs_its_handler_unless_sigint_is_ignored_and_restores_the_previous_one(previous, installed):
    saved = signal.signal(signal.SIGINT, previous)
    try:
        before = native.sigint_handler()
        handler, blocked = native.runner_sigint_state()
        assert handler == (native.on_sigint_address() if installed else before[0])
        assert blocked is True  # Ctrl+C never lands on the worker
        assert native.sigint_handler() == before
    finally:
        signal.signal(signal.SIGINT, saved)


def test_runner_delivers_worker_output_before_returning(sigint_unchanged, caplog):
    with pytest.warns(Warning, match="^careful$"):
        assert native.runner_sleep(0.05, ["first", "second"], ["careful"]) is True
    assert kestrum_records(caplog) == ["first", "second"]
    assert native.runner_log_backlog("third") == 0


def test_warning_raised_while_waiting_stops_the_worker(sigint_unchanged):
    # The caller's flush raises the user's warning-as-error while the task still runs:
    # the worker is cancelled and joined, and the warning reaches the caller.
    start = time.monotonic()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning, match="^boom$"):
            native.runner_sleep(30, [], ["boom"])
    assert time.monotonic() - start < 1


def test_runner_moves_the_client_into_the_task(service, sigint_unchanged):
    assert json.loads(native.interruptible_get(service + "/api", "/health"))["status"] == "ok"


def test_runner_lets_other_threads_run_while_it_waits(sigint_unchanged, caplog):
    with pytest.warns(Warning, match="^late$"):
        done, steps = steps_during(lambda: native.runner_sleep(0.4, ["logged"], ["late"]))
    assert done is True and steps > 100
    assert kestrum_records(caplog) == ["logged"]


def test_cancelled_sleep_wakes_at_once():
    full, seconds = native.cancel_token_sleep(30, 0.05)
    assert full is False and seconds < 1
    assert native.cancel_token_sleep(0.05, 0.2)[0] is True


CHILD = """
import logging, sys, time
import kestrum, kestrum_testing as native
logging.getLogger("kestrum").addHandler(logging.StreamHandler(sys.stdout))
before = native.sigint_handler()
mode, url = sys.argv[1], sys.argv[2]
try:
    if mode == "get":
        print("answer", native.interruptible_get(url, "/health").decode(), flush=True)
    elif mode == "sleep":
        native.runner_sleep(30, ["sleeping"])
    else:
        outcomes = native.interruptible_get_concurrent(url, "/health", 2)
        if outcomes != ["KeyboardInterrupt"] * 2:
            print("outcomes", outcomes, flush=True)
        raise RuntimeError("KeyboardInterrupt")
    print("returned", flush=True)
except RuntimeError as error:
    print("caught", repr(str(error)), time.monotonic(), flush=True)
print("restored", native.sigint_handler() == before, native.interrupt_requested(), flush=True)
try:
    print("waiting", flush=True)
    time.sleep(30)
except KeyboardInterrupt:
    print("python KeyboardInterrupt", flush=True)
"""


def run_child(mode, url, preexec_fn=python_sigint):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT)] + sys.path)}
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, mode, url], stdout=subprocess.PIPE, text=True, env=env, cwd=ROOT,
        preexec_fn=preexec_fn,
    )


def wait_in_flight(url, count):
    deadline = time.monotonic() + 20
    while len(control.requests(url)) < count:
        assert time.monotonic() < deadline, "the request never arrived"
        time.sleep(0.02)
    time.sleep(0.05)  # the request now waits for its scripted delay


def interrupt_and_check(child):
    """Sends SIGINT, expects KeyboardInterrupt within 0.5 s, then a second SIGINT to reach Python."""
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    line = child.stdout.readline().split()
    assert line[:2] == ["caught", "'KeyboardInterrupt'"]
    # Well within 0.5 s, and before the 250 ms grace: the worker ended, it was not left running.
    assert float(line[2]) - sent < 0.2
    assert child.stdout.readline().split() == ["restored", "True", "False"]
    assert child.stdout.readline().strip() == "waiting"
    child.send_signal(signal.SIGINT)
    assert child.stdout.readline().strip() == "python KeyboardInterrupt"
    assert child.wait(timeout=10) == 0


@pytest.mark.parametrize("runners", [1, 2])
def test_ctrl_c_stops_a_request_in_flight(fake_service, runners):
    url = fake_service("tarnwell_service")
    control.script(url, [{"path": "/health", "delay": 30}] * runners)
    child = run_child("get" if runners == 1 else "concurrent", url)
    try:
        wait_in_flight(url, runners)
        interrupt_and_check(child)
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


def test_ctrl_c_wakes_a_sleeping_task():
    child = run_child("sleep", "")
    try:
        assert child.stdout.readline().strip() == "sleeping"  # delivered from the worker while it runs
        interrupt_and_check(child)
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


def test_ctrl_c_leaves_the_call_running_where_sigint_is_ignored(fake_service):
    # A shell starts a script's background job so: Ctrl+C on the script must not end the job's call.
    url = fake_service("tarnwell_service")
    control.script(url, [{"path": "/health", "delay": 1, "body": "late"}])
    child = run_child("get", url, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        wait_in_flight(url, 1)
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().split() == ["answer", "late"]
        assert child.stdout.readline().split() == ["returned"]
        assert child.stdout.readline().split() == ["restored", "True", "False"]
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
