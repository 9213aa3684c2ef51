"""The playground server without a browser: binding, Host check, body limit,
refusal of malformed input, static files, how requests reach the bridge, and
how concurrent, stalled and superseded requests are served."""

import http.client
import json
import logging
import os
import select
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import load_playground, serving

playground = load_playground()


class RecordingBridge:
    """Answers like the bridge and records each call; `fail` makes every call raise."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail
        self._hover_mode = "compact"

    def _answer(self, name, args, result):
        self.calls.append((name, args))
        if self.fail is not None:
            raise self.fail
        return result

    def get_completions(self, *args):
        return self._answer(
            "get_completions",
            args,
            {"completions": [{"label": "area", "kind": 1, "insertText": "area"}], "error": None},
        )

    def get_hover(self, *args):
        return self._answer("get_hover", args, {"contents": None, "error": None})

    def get_signature_help(self, *args):
        return self._answer(
            "get_signature_help",
            args,
            {"signatures": [], "activeSignature": 0, "activeParameter": 0, "error": None},
        )

    def get_diagnostics(self, *args):
        return self._answer("get_diagnostics", args, {"diagnostics": [], "error": None})

    def sync_modules(self, *args):
        return self._answer("sync_modules", args, None)

    def set_hover_mode(self, mode):
        self._answer("set_hover_mode", (mode,), None)
        if mode in ("compact", "detailed"):
            self._hover_mode = mode


@pytest.fixture
def monaco_dir(tmp_path):
    root = tmp_path / "monaco"
    (root / "vs").mkdir(parents=True)
    (root / "vs" / "loader.js").write_text("var require;\n")
    (tmp_path / "secret.txt").write_text("outside\n")
    return str(root)


@pytest.fixture
def fake():
    return RecordingBridge()


@pytest.fixture
def server(fake, monaco_dir):
    srv = playground.PlaygroundServer(
        0,
        fake,
        quiet=True,
        monaco_dir=monaco_dir,
        samples={"main": "import shapes\n"},
        max_body=65536,
    )
    with serving(srv):
        yield srv


def own_host(server):
    return f"127.0.0.1:{server.server_address[1]}"


def request(server, method, path, body=None, *, host=None, headers=None):
    """(status, content type, text) of one request, with exactly the given Host."""
    status, got, text = exchange(server, method, path, body, host=host, headers=headers)
    return status, got.get("Content-Type"), text


def exchange(server, method, path, body=None, *, host=None, headers=None):
    """(status, response headers, text) of one request."""
    conn = http.client.HTTPConnection(*server.server_address, timeout=10)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not False:
            conn.putheader("Host", own_host(server) if host is None else host)
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            hdrs = {"Content-Type": "application/json", "Content-Length": str(len(data))}
            hdrs.update(headers or {})
        else:
            hdrs = headers or {}
        for key, value in hdrs.items():
            if value is not None:
                conn.putheader(key, value)
        conn.endheaders(data)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode()
    finally:
        conn.close()


def raw_exchange(server, data):
    """Sends raw bytes, returns everything the server answers before it closes."""
    with socket.create_connection(server.server_address, timeout=10) as s:
        s.sendall(data)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks).decode("latin-1")


POSITION = {"code": "import shapes\nshapes.", "line": 2, "column": 7}


# -- binding ----------------------------------------------------------------


def test_listens_on_127_0_0_1_only(server):
    host, port = server.server_address
    assert host == "127.0.0.1" and server.socket.family == socket.AF_INET
    assert server.url == f"http://127.0.0.1:{port}/"
    # Another loopback address of the same machine reaches nothing: the
    # socket is not bound to all interfaces.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", port), timeout=5).close()
    assert request(server, "GET", "/api/modules")[0] == 200


# -- Host -------------------------------------------------------------------


@pytest.mark.parametrize(
    "host, status",
    [
        ("OWN", 200),
        ("localhost:PORT", 200),
        ("LOCALHOST:PORT", 200),
        ("127.0.0.1", 403),  # no port
        ("localhost", 403),
        ("127.0.0.1:1", 403),  # another port
        ("evil.example:PORT", 403),  # a rebound name pointing here
        ("127.0.0.1:PORT.evil.example", 403),
        ("", 403),
        (False, 403),  # no Host header at all
    ],
)
@pytest.mark.parametrize(
    "method, path, body",
    [
        ("GET", "/", None),
        ("POST", "/api/completions", POSITION),
    ],
)
def test_only_own_host_is_served(server, fake, host, status, method, path, body):
    port = str(server.server_address[1])
    if host == "OWN":
        host = own_host(server)
    elif host:
        host = host.replace("PORT", port)
    got, ctype, text = request(server, method, path, body, host=host)
    assert got == status
    if status == 403:
        assert text == "403 unknown Host\n" and ctype.startswith("text/plain")
        assert fake.calls == []


def test_two_host_headers_are_refused(server, fake):
    own = own_host(server).encode()
    answer = raw_exchange(
        server, b"GET /api/modules HTTP/1.1\r\nHost: " + own + b"\r\nHost: evil.example\r\n\r\n"
    )
    assert answer.startswith("HTTP/1.0 403 ")


# -- body size --------------------------------------------------------------


def test_body_over_the_limit_is_refused_unread(server, fake):
    # Only the headers go out: the server answers from the length alone.
    head = (
        f"POST /api/completions HTTP/1.1\r\nHost: {own_host(server)}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {server.max_body + 1}\r\n\r\n"
    )
    answer = raw_exchange(server, head.encode())
    assert answer.startswith("HTTP/1.0 413 ")
    assert answer.endswith(f"\r\n\r\n413 request body over {server.max_body} bytes\n")
    assert fake.calls == []


def test_body_at_the_limit_is_accepted(server, fake):
    data = json.dumps(POSITION).encode()
    data += b" " * (server.max_body - len(data))
    assert request(server, "POST", "/api/completions", data)[0] == 200
    assert len(fake.calls) == 1


@pytest.mark.parametrize(
    "headers, status, message",
    [
        ({"Content-Length": None}, 411, "Content-Length required"),
        (
            {"Content-Length": None, "Transfer-Encoding": "chunked"},
            411,
            "send the body with a Content-Length",
        ),
        ({"Content-Length": "-1"}, 400, "bad Content-Length"),
        ({"Content-Length": "1e3"}, 400, "bad Content-Length"),
        ({"Content-Type": "text/plain"}, 415, "send application/json"),
        ({"Content-Type": None}, 415, "send application/json"),
    ],
)
def test_body_framing_and_type(server, fake, headers, status, message):
    got, _, text = request(server, "POST", "/api/hover", b"{}", headers=headers)
    assert (got, text) == (status, f"{status} {message}\n")
    assert fake.calls == []


# -- malformed input ----------------------------------------------------------


@pytest.mark.parametrize(
    "body, message",
    [
        (b"", "malformed JSON"),
        (b"{", "malformed JSON"),
        (b"{'code': 'x'}", "malformed JSON"),
        (b"[" * 30000 + b"]" * 30000, "malformed JSON"),  # nesting past the recursion limit
        (b'{"line": 1' + b"0" * 5000 + b"}", "malformed JSON"),  # an integer too long to read
        (b"\xff\xfe{}", "body is not UTF-8"),
        (b"[]", "expected a JSON object"),
        (b'"code"', "expected a JSON object"),
        ({}, "code must be a string"),
        ({**POSITION, "code": None}, "code must be a string"),
        ({**POSITION, "line": "2"}, "line must be an integer"),
        ({**POSITION, "line": True}, "line must be an integer"),
        ({**POSITION, "column": 7.0}, "column must be an integer"),
        ({**POSITION, "path": 3}, "path must be a string or null"),
        ({**POSITION, "modules": ["a"]}, "modules must be an object of module texts"),
        ({**POSITION, "dirty_files": {"a": None}}, "dirty_files must be an object of module texts"),
    ],
)
def test_malformed_input_is_a_short_400(server, fake, capsys, body, message):
    status, ctype, text = request(server, "POST", "/api/completions", body)
    assert (status, text) == (400, f"400 {message}\n")
    assert ctype == "text/plain; charset=utf-8"
    assert fake.calls == []
    assert "Traceback" not in capsys.readouterr().err
    # The server goes on serving.
    assert request(server, "POST", "/api/completions", POSITION)[0] == 200


@pytest.mark.parametrize(
    "path, body, message",
    [
        (
            "/api/diagnostics",
            {"code": "x", "module_name": 1},
            "module_name must be a string or null",
        ),
        (
            "/api/diagnostics",
            {"code": "x", "modules": "main"},
            "modules must be an object of module texts",
        ),
        ("/api/hover-mode", {"mode": None}, "mode must be a string"),
    ],
)
def test_malformed_fields_of_the_other_endpoints(server, fake, path, body, message):
    assert request(server, "POST", path, body)[::2] == (400, f"400 {message}\n")
    assert fake.calls == []


def test_garbage_request_line_is_a_400(server):
    answer = raw_exchange(server, b"GET / HTTP/1.1 and more\r\n\r\n")
    status_line, _, rest = answer.partition("\r\n")
    assert status_line.startswith("HTTP/1.0 400 ")
    assert "Traceback" not in rest and len(rest) < 300


def test_bridge_failure_is_a_500_without_details(monaco_dir, caplog):
    caplog.set_level(logging.DEBUG, logger="playground")
    bridge = RecordingBridge(fail=RuntimeError("secret detail"))
    srv = playground.PlaygroundServer(0, bridge, quiet=True, monaco_dir=monaco_dir, samples={})
    with serving(srv):
        status, _, text = request(srv, "POST", "/api/hover", POSITION)
    assert (status, text) == (500, "500 internal error\n")
    [record] = [r for r in caplog.records if r.name == "playground"]
    assert record.levelno == logging.ERROR and record.exc_info is None
    assert record.getMessage() == ("internal error on POST /api/hover: RuntimeError: secret detail")


def test_missing_bridge_method_is_a_501(monaco_dir):
    srv = playground.PlaygroundServer(0, object(), quiet=True, monaco_dir=monaco_dir, samples={})
    with serving(srv):
        assert request(srv, "POST", "/api/signature-help", POSITION)[::2] == (
            501,
            "501 this build of the bridge has no get_signature_help\n",
        )


# -- what reaches the bridge ------------------------------------------------


@pytest.mark.parametrize(
    "path, method",
    [
        ("/api/completions", "get_completions"),
        ("/api/hover", "get_hover"),
        ("/api/signature-help", "get_signature_help"),
    ],
)
def test_position_requests_pass_their_fields_through(server, fake, path, method):
    body = {
        "code": "s = '\ud800\U0001f600'\nmain.",
        "line": 2,
        "column": 5,
        "path": "main",
        "modules": {"main": "a = 1\n", "shapes": "b = 2\n"},
        "dirty_files": {"main": "a = 3\n"},
    }
    status, ctype, text = request(server, "POST", path, body)
    assert status == 200 and ctype == "application/json"
    assert fake.calls == [
        (method, (body["code"], 2, 5, "main", body["modules"], body["dirty_files"]))
    ]
    assert json.loads(text) == getattr(RecordingBridge(), method)()
    fake.calls.clear()
    minimal = {"code": "x", "line": 1, "column": 0}
    assert request(server, "POST", path, minimal)[0] == 200
    assert fake.calls == [(method, ("x", 1, 0, None, None, None))]


@pytest.mark.parametrize(
    "body, calls",
    [
        (
            {
                "code": "import shapes\n",
                "module_name": "main",
                "modules": {"shapes": "r = 1\n"},
                "dirty_files": {"main": "x\n"},
            },
            [
                ("sync_modules", ({"shapes": "r = 1\n"}, {"main": "x\n"})),
                ("get_diagnostics", ("import shapes\n", "main")),
            ],
        ),
        (
            {"code": "x\n", "dirty_files": {"main": "x\n"}},
            [("sync_modules", ({}, {"main": "x\n"})), ("get_diagnostics", ("x\n", None))],
        ),
        ({"code": "x\n", "modules": {}, "dirty_files": {}}, [("get_diagnostics", ("x\n", None))]),
    ],
)
def test_diagnostics_sync_the_workspace_first(server, fake, body, calls):
    assert request(server, "POST", "/api/diagnostics", body)[:2] == (200, "application/json")
    assert fake.calls == calls


def test_hover_mode_answers_the_mode_in_force(server, fake):
    assert json.loads(request(server, "POST", "/api/hover-mode", {"mode": "detailed"})[2]) == {
        "mode": "detailed"
    }
    assert json.loads(request(server, "GET", "/api/modules")[2]) == {
        "modules": {"main": "import shapes\n"},
        "hoverMode": "detailed",
    }


@pytest.mark.parametrize("mode", ["fancy", "", "Compact"])
def test_unknown_hover_mode_is_a_400_naming_the_modes(server, fake, mode):
    assert request(server, "POST", "/api/hover-mode", {"mode": mode})[::2] == (
        400,
        "400 mode must be one of: compact, detailed\n",
    )
    assert fake.calls == [] and fake._hover_mode == "compact"


def test_unknown_routes_and_methods(server, fake):
    assert request(server, "GET", "/api/nothing")[::2] == (404, "404 not found\n")
    assert request(server, "POST", "/api/nothing", POSITION)[::2] == (404, "404 not found\n")
    assert request(server, "PUT", "/api/nothing", POSITION)[::2] == (404, "404 not found\n")
    assert fake.calls == []


@pytest.mark.parametrize(
    "method, path, allowed",
    [
        *[
            ("GET", p, "POST")
            for p in (
                "/api/completions",
                "/api/hover",
                "/api/signature-help",
                "/api/diagnostics",
                "/api/hover-mode",
            )
        ],
        *[
            ("POST", p, "GET")
            for p in (
                "/",
                "/index.html",
                "/api/modules",
                "/static/playground.js",
                "/monaco/vs/loader.js",
                "/static/none.js",
            )
        ],
        ("PUT", "/api/hover", "POST"),
        ("DELETE", "/", "GET"),
    ],
)
def test_wrong_method_is_a_405_with_allow(server, fake, method, path, allowed):
    status, headers, text = exchange(server, method, path, POSITION if method != "GET" else None)
    assert (status, headers.get("Allow"), text) == (405, allowed, f"405 use {allowed} for {path}\n")
    assert fake.calls == []


# -- positions and logging --------------------------------------------------


@pytest.mark.parametrize(
    "code",
    [
        "",
        "x",
        "x\n",
        "ab\ncd",
        "a\r\nbc",
        "a\rbc",
        "a\fb\nc",
        "a\u2028b",
        "s = '\U0001f600'\n",
        "\n\n",
    ],
)
def test_positions_refused_exactly_where_the_bridge_refuses_them(bridge, code):
    for line in range(0, code.count("\n") + code.count("\r") + 3):
        for column in range(-1, len(code) + 3):
            problem = playground._position_error(code, line, column)
            error = bridge.get_completions(code, line, column)["error"]
            assert (problem is None) == (error is None), (code, line, column, problem, error)


@pytest.mark.parametrize(
    "body, message",
    [
        ({**POSITION, "line": 3}, "line 3 is past the end of the code (2 lines)"),
        (
            {**POSITION, "line": 1, "column": 14},
            "column 14 is past the end of line 1 (13 characters)",
        ),
        (
            {**POSITION, "code": "", "line": 1, "column": 1},
            "column 1 is past the end of line 1 (0 characters)",
        ),
        ({**POSITION, "line": 0}, "line must be a positive integer (1-based)"),
        ({**POSITION, "column": -1}, "column must be a non-negative integer (0-based)"),
    ],
)
def test_position_outside_the_code_is_a_400(server, fake, body, message):
    for path in ("/api/completions", "/api/hover", "/api/signature-help"):
        assert request(server, "POST", path, body)[::2] == (400, f"400 {message}\n")
    assert fake.calls == []


@pytest.mark.parametrize(
    "send, level, text",
    [
        (
            lambda s: request(s, "POST", "/api/completions", b"{"),
            logging.WARNING,
            "POST /api/completions: 400 malformed JSON",
        ),
        (
            lambda s: request(s, "POST", "/api/hover", {**POSITION, "line": 9}),
            logging.WARNING,
            "POST /api/hover: 400 line 9 is past the end of the code (2 lines)",
        ),
        (
            lambda s: request(s, "POST", "/api/hover-mode", {"mode": "fancy"}),
            logging.WARNING,
            "POST /api/hover-mode: 400 mode must be one of: compact, detailed",
        ),
        (
            lambda s: request(s, "GET", "/", host="evil.example"),
            logging.WARNING,
            "GET /: 403 unknown Host",
        ),
        (
            lambda s: request(s, "GET", "/api/hover"),
            logging.WARNING,
            "GET /api/hover: 405 use POST for /api/hover",
        ),
        (
            lambda s: request(s, "GET", "/favicon.ico"),
            logging.INFO,
            "GET /favicon.ico: 404 not found",
        ),
        (
            lambda s: raw_exchange(s, b"GET / HTTP/1.1 and more\r\n\r\n"),
            logging.WARNING,
            "'GET / HTTP/1.1 and more': 400 Bad request version ('more')",
        ),
    ],
)
def test_client_errors_are_logged_below_error(server, caplog, send, level, text):
    caplog.set_level(logging.DEBUG, logger="playground")
    send(server)
    records = [
        (r.levelno, r.getMessage())
        for r in caplog.records
        if r.levelno >= logging.INFO and r.name == "playground"
    ]
    assert records == [(level, text)]
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


# -- static files -------------------------------------------------------------


def test_page_and_monaco_files(server):
    status, ctype, text = request(server, "GET", "/")
    assert status == 200 and ctype == "text/html; charset=utf-8" and "/monaco/vs/loader.js" in text
    assert request(server, "GET", "/static/playground.js")[:2] == (
        200,
        "text/javascript; charset=utf-8",
    )
    assert request(server, "GET", "/monaco/vs/loader.js?v=1")[::2] == (200, "var require;\n")


@pytest.mark.parametrize(
    "path",
    [
        "/monaco/../secret.txt",
        "/monaco/%2e%2e/secret.txt",
        "/monaco/vs/%2e%2e/%2e%2e/secret.txt",
        "/monaco//etc/passwd",
        "/monaco/%2fetc%2fpasswd",
        "/static/../server.py",
        "/static/%2e%2e/server.py",
        "/monaco/vs/loader.js%00.png",
        "/monaco/%ff",
        "/monaco/vs",
    ],
)
def test_no_file_outside_the_served_directories(server, path):
    assert request(server, "GET", path)[::2] == (404, "404 not found\n")


def test_samples_are_the_playground_tabs():
    samples = playground.load_samples()
    assert list(samples)[0] == "main" and {"shapes", "text_tools"} <= set(samples)
    for name, text in samples.items():
        compile(text, name + ".py", "exec")
    assert "import shapes" in samples["main"] and "from text_tools import greet" in samples["main"]
    assert os.path.isfile(os.path.join(playground.STATIC_DIR, "index.html"))


# -- concurrency: stalled clients, the bridge's queue ---------------------------


class GatedBridge(RecordingBridge):
    """A RecordingBridge whose calls on code "slow" wait for `gate`; it
    records how many calls ever ran at once."""

    def __init__(self):
        super().__init__()
        self.gate = threading.Event()
        self.entered = threading.Event()
        self.max_active = 0
        self._active = 0
        self._lock = threading.Lock()

    def _answer(self, name, args, result):
        with self._lock:
            self._active += 1
            self.max_active = max(self.max_active, self._active)
        try:
            if args and args[0] == "slow":
                self.entered.set()
                assert self.gate.wait(30), "gate never opened"
            else:
                time.sleep(0.001)  # long enough for an overlap to show
            return super()._answer(name, args, result)
        finally:
            with self._lock:
                self._active -= 1


@pytest.fixture
def gated(monaco_dir):
    bridge = GatedBridge()
    srv = playground.PlaygroundServer(0, bridge, quiet=True, monaco_dir=monaco_dir, samples={})
    srv.request_deadline = 1.0
    pool = ThreadPoolExecutor(16)
    try:
        with serving(srv):
            yield srv, bridge, pool
            bridge.gate.set()
    finally:
        bridge.gate.set()
        pool.shutdown()


def wait_for(predicate, what):
    deadline = time.monotonic() + 60
    while not predicate():
        assert time.monotonic() < deadline, f"never happened: {what}"
        time.sleep(0.005)


def queued(srv, n):
    wait_for(lambda: srv.bridge_queue.pending() == n, f"{n} requests queued")


def hold_the_bridge(srv, bridge, pool):
    """A request that keeps the bridge busy until bridge.gate is set."""
    slow = pool.submit(
        request, srv, "POST", "/api/hover", {"code": "slow", "line": 1, "column": 0, "path": "slow"}
    )
    wait_for(bridge.entered.is_set, "slow call started")
    return slow


def position(n, tab):
    return {"code": f"x{n}", "line": 1, "column": 0, "path": tab}


def read_answer(s):
    """Everything the server sends on `s` before it closes."""
    chunks = []
    while chunk := s.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks).decode("latin-1")


def answered_within(seconds, send, *args):
    started = time.monotonic()
    answer = send(*args)
    assert time.monotonic() - started < seconds
    return answer


def test_idle_connections_stall_nobody(server, fake):
    idle = [socket.create_connection(server.server_address) for _ in range(3)]
    try:
        idle[2].sendall(b"POST /api/hover HT")  # a request begun, then silence
        assert answered_within(2, request, server, "POST", "/api/completions", POSITION)[0] == 200
        assert len(fake.calls) == 1
    finally:
        for s in idle:
            s.close()


def test_trickling_client_is_cut_off_at_the_deadline(gated):
    srv, bridge, pool = gated
    head = f"POST /api/hover HTTP/1.1\r\nHost: {own_host(srv)}\r\nX-Padding: {'x' * 40}\r\n"

    def trickle():
        # One byte each 0.2 s (the headers alone would take 20 s), until answered.
        with socket.create_connection(srv.server_address, timeout=10) as s:
            started = time.monotonic()
            for byte in head.encode():
                if select.select([s], [], [], 0.2)[0]:
                    break
                s.sendall(bytes([byte]))
            return time.monotonic() - started, read_answer(s)

    trickler = pool.submit(trickle)
    time.sleep(0.3)
    assert (
        answered_within(2, request, srv, "POST", "/api/completions", position(1, "main"))[0] == 200
    )
    held, answer = trickler.result(15)
    assert held < 5  # request_deadline is 1 s
    assert answer.startswith("HTTP/1.0 408 ")
    assert answer.endswith("\r\n\r\n408 request not received in time\n")


def test_short_body_blocks_nobody_and_times_out(gated):
    srv, bridge, pool = gated
    with socket.create_connection(srv.server_address, timeout=10) as s:
        s.sendall(
            f"POST /api/hover HTTP/1.1\r\nHost: {own_host(srv)}\r\n"
            "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"
            '{"code":'.encode()
        )
        assert (
            answered_within(2, request, srv, "POST", "/api/completions", position(1, "main"))[0]
            == 200
        )
        answer = read_answer(s)
    assert answer.startswith("HTTP/1.0 408 ")
    assert answer.endswith("\r\n\r\n408 request not received in time\n")
    assert [name for name, _ in bridge.calls] == ["get_completions"]


def diagnostics_request(n, tab):
    return {"code": f"x{n}", "module_name": tab}


@pytest.mark.parametrize(
    "path, body, other_path",
    [
        ("/api/completions", position, "/api/hover"),
        ("/api/hover", position, "/api/completions"),
        ("/api/signature-help", position, "/api/hover"),
        ("/api/diagnostics", diagnostics_request, "/api/hover"),
    ],
)
def test_queued_request_replaced_by_a_newer_one_for_its_tab_is_skipped(
    gated, path, body, other_path
):
    srv, bridge, pool = gated
    slow = hold_the_bridge(srv, bridge, pool)
    sent = [
        (path, body(1, "main")),  # replaced by the last one
        (other_path, position(2, "main")),  # another kind, same tab
        (path, body(3, "shapes")),  # same kind, another tab
        (path, body(4, None)),  # no tab: never replaced
        (path, body(5, None)),
    ]
    answers = []
    for n, (p, b) in enumerate(sent, 1):
        answers.append(pool.submit(request, srv, "POST", p, b))
        queued(srv, n)
    newest = pool.submit(request, srv, "POST", path, body(6, "main"))
    # The replaced request is answered at once, while the bridge is still busy.
    assert answers[0].result(5)[::2] == (409, "409 superseded by a newer request\n")
    assert srv.bridge_queue.pending() == 5 and not slow.done()
    bridge.gate.set()
    assert [a.result(10)[0] for a in answers[1:]] + [newest.result(10)[0]] == [200] * 5
    assert slow.result(10)[0] == 200
    codes = [args[0] for name, args in bridge.calls if name != "sync_modules"]
    assert codes == ["slow", "x2", "x3", "x4", "x5", "x6"]


def send_slowly(srv, path, body):
    """A connection that has sent all of a request but its last byte; the
    function it returns sends that byte and reads the answer."""
    data = json.dumps(body).encode()
    s = socket.create_connection(srv.server_address, timeout=10)
    s.sendall(
        f"POST {path} HTTP/1.1\r\nHost: {own_host(srv)}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n".encode()
        + data[:-1]
    )

    def finish():
        with s:
            s.sendall(data[-1:])
            return read_answer(s)

    return finish


class Arrivals:
    """Arrival numbers for a server, counting how many it gave."""

    def __init__(self):
        self.given = 0
        self._lock = threading.Lock()

    def __iter__(self):
        return self

    def __next__(self):
        with self._lock:
            self.given += 1
            return self.given


def test_arrival_is_the_order_requests_began(gated):
    # A request that began first but whose body ends last still counts as
    # the older one: it runs first, and a newer one for its tab replaces it.
    srv, bridge, pool = gated
    srv.request_deadline = 5.0
    srv.arrivals = numbers = Arrivals()
    hold_the_bridge(srv, bridge, pool)
    older_a = send_slowly(srv, "/api/completions", position(1, "a"))
    older_main = send_slowly(srv, "/api/completions", position(2, "main"))
    # the server has read the first bytes of both before the newer ones come
    wait_for(lambda: numbers.given == 3, "the older requests numbered")
    newer_main = pool.submit(request, srv, "POST", "/api/completions", position(3, "main"))
    queued(srv, 1)
    newer_b = pool.submit(request, srv, "POST", "/api/completions", position(4, "b"))
    queued(srv, 2)
    assert older_main().endswith("\r\n\r\n409 superseded by a newer request\n")
    answer_a = pool.submit(older_a)
    queued(srv, 3)
    bridge.gate.set()
    assert answer_a.result(10).startswith("HTTP/1.0 200 ")
    assert newer_main.result(10)[0] == newer_b.result(10)[0] == 200
    assert [args[0] for _, args in bridge.calls] == ["slow", "x1", "x3", "x4"]


def test_the_page_s_numbering_says_which_request_is_newer(gated):
    # A stall of the server's threads can swap the order two requests arrive
    # in; the page numbers them, and its numbers decide, per page.
    srv, bridge, pool = gated
    hold_the_bridge(srv, bridge, pool)

    def send(n, order):
        headers = {"X-Request-Order": order} if order else None
        return pool.submit(
            request, srv, "POST", "/api/completions", position(n, "main"), headers=headers
        )

    newest = send(2, "p 2")  # arrives first
    queued(srv, 1)
    older = send(1, "p 1")
    assert older.result(5)[::2] == (409, "409 superseded by a newer request\n")
    other_page = send(3, "q 1")  # another page's tab of the same name
    queued(srv, 2)
    # without a page's number (or with a malformed one), arrival decides
    unnumbered = send(4, None)
    queued(srv, 3)
    malformed = send(5, "p two")
    assert unnumbered.result(5)[0] == 409
    queued(srv, 3)
    bridge.gate.set()
    assert [a.result(10)[0] for a in (newest, other_page, malformed)] == [200] * 3
    assert [args[0] for _, args in bridge.calls] == ["slow", "x2", "x3", "x5"]


def test_a_spare_connection_carries_the_newest_request(gated):
    # Browsers open connections ahead of need: the newest request of a tab
    # may come on a connection accepted before the one that brought the
    # older request, and it still replaces that one, never the other way.
    srv, bridge, pool = gated
    hold_the_bridge(srv, bridge, pool)
    spare = socket.create_connection(srv.server_address, timeout=10)
    with spare:
        time.sleep(0.1)  # accepted before the next one
        older = pool.submit(
            request, srv, "POST", "/api/diagnostics", diagnostics_request(1, "main")
        )
        queued(srv, 1)
        body = json.dumps(diagnostics_request(2, "main")).encode()
        spare.sendall(
            f"POST /api/diagnostics HTTP/1.1\r\nHost: {own_host(srv)}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode()
            + body
        )
        assert older.result(5)[::2] == (409, "409 superseded by a newer request\n")
        bridge.gate.set()
        assert read_answer(spare).startswith("HTTP/1.0 200 ")
    assert [args[0] for name, args in bridge.calls if name != "sync_modules"] == ["slow", "x2"]


def test_queued_request_of_a_closed_client_is_skipped(gated):
    srv, bridge, pool = gated
    hold_the_bridge(srv, bridge, pool)
    body = json.dumps(position(1, "main")).encode()
    gone = socket.create_connection(srv.server_address, timeout=10)
    gone.sendall(
        f"POST /api/completions HTTP/1.1\r\nHost: {own_host(srv)}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode()
        + body
    )
    queued(srv, 1)
    later = pool.submit(request, srv, "POST", "/api/completions", position(2, "shapes"))
    queued(srv, 2)
    gone.close()
    time.sleep(0.1)  # the close reaches the server's side of the socket
    bridge.gate.set()
    assert later.result(10)[0] == 200
    assert [args[0] for _, args in bridge.calls] == ["slow", "x2"]


def test_bridge_calls_run_one_at_a_time_in_arrival_order(gated):
    # Diagnostics wait while any other call is queued.
    srv, bridge, pool = gated
    hold_the_bridge(srv, bridge, pool)
    paths = ["/api/completions", "/api/hover", "/api/signature-help", "/api/diagnostics"] * 2
    answers = []
    for n, path in enumerate(paths, 1):
        body = (diagnostics_request if path == "/api/diagnostics" else position)(n, f"t{n}")
        answers.append(pool.submit(request, srv, "POST", path, body))
        queued(srv, n)
    bridge.gate.set()
    assert [a.result(10)[0] for a in answers] == [200] * len(paths)
    assert [args[0] for _, args in bridge.calls] == ["slow"] + [
        f"x{n}" for n in (1, 2, 3, 5, 6, 7, 4, 8)
    ]
    # A burst from many clients at once: still one call at a time.
    burst = [
        pool.submit(request, srv, "POST", "/api/completions", position(n, f"b{n}"))
        for n in range(48)
    ]
    assert [a.result(10)[0] for a in burst] == [200] * 48
    assert bridge.max_active == 1 and len(bridge.calls) == 9 + 48


def test_editor_requests_go_before_queued_diagnostics(gated):
    # Two tabs' diagnostics are queued when the user types on: the list,
    # the hover and the hover mode run first, then the diagnostics in their
    # order, the older run of a tab replaced by its newer one.
    srv, bridge, pool = gated
    hold_the_bridge(srv, bridge, pool)
    sent = [
        ("/api/diagnostics", diagnostics_request(1, "main")),
        ("/api/diagnostics", diagnostics_request(2, "shapes")),
        ("/api/completions", position(3, "main")),
        ("/api/diagnostics", diagnostics_request(4, "main")),
        ("/api/hover", position(5, "main")),
        ("/api/hover-mode", {"mode": "detailed"}),
    ]
    answers = []
    # each waits for the one before it in the queue (the fourth replaces the
    # first, which then has its answer), so they arrive in this order
    arrived = [
        lambda: srv.bridge_queue.pending() == 1,
        lambda: srv.bridge_queue.pending() == 2,
        lambda: srv.bridge_queue.pending() == 3,
        lambda: answers[0].done(),
        lambda: srv.bridge_queue.pending() == 4,
        lambda: srv.bridge_queue.pending() == 5,
    ]
    for (path, body), queued_now in zip(sent, arrived):
        answers.append(pool.submit(request, srv, "POST", path, body))
        wait_for(queued_now, f"{path} queued")
    assert answers[0].result(5)[::2] == (409, "409 superseded by a newer request\n")
    bridge.gate.set()
    assert [a.result(10)[0] for a in answers[1:]] == [200] * 5
    assert [args[0] for _, args in bridge.calls] == ["slow", "x3", "x5", "detailed", "x2", "x4"]


# -- stopping ---------------------------------------------------------------

STOPPED_CHILD = r"""
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)    # not inherited as ignored
sys.path.insert(0, sys.argv[1])
import server
from corvane_master.python_server import lsp_bridge

class SlowBridge(lsp_bridge.LSPBridge):
    def get_hover(self, *args):
        print("hover running", flush=True)
        time.sleep(60)

lsp_bridge.LSPBridge = SlowBridge
server.MONACO_DIR = sys.argv[2]
sys.exit(server.main(["--port", "0"]))
"""


def test_ctrl_c_stops_the_server_at_once_with_a_call_running(monaco_dir):
    import signal
    import subprocess
    import sys

    from conftest import PLAYGROUND_DIR

    child = subprocess.Popen(
        [sys.executable, "-c", STOPPED_CHILD, PLAYGROUND_DIR, monaco_dir],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = child.stdout.readline()
        assert line.startswith("Playground running"), line
        port = int(line.split("127.0.0.1:")[1].split("/")[0])
        idle = socket.create_connection(("127.0.0.1", port))  # a browser's spare connection
        busy = socket.create_connection(("127.0.0.1", port))
        body = json.dumps({"code": "x", "line": 1, "column": 0}).encode()
        busy.sendall(
            f"POST /api/hover HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode()
            + body
        )
        assert child.stdout.readline() == "hover running\n"
        started = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=20)
        took = time.monotonic() - started
        idle.close()
        busy.close()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert "Cleaned up temporary directory" in err
    assert "Traceback" not in err
    assert took < 3, f"{took:.1f} s to stop"
