"""The playground server without a browser: binding, Host check, body limit,
refusal of malformed input, static files and how requests reach the bridge."""

import http.client
import json
import os
import socket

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
        return self._answer("get_completions", args, {"completions": [
            {"label": "area", "kind": 1, "insertText": "area"}], "error": None})

    def get_hover(self, *args):
        return self._answer("get_hover", args, {"contents": None, "error": None})

    def get_signature_help(self, *args):
        return self._answer("get_signature_help", args, {
            "signatures": [], "activeSignature": 0, "activeParameter": 0, "error": None})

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
    srv = playground.PlaygroundServer(0, fake, quiet=True, monaco_dir=monaco_dir,
                                      samples={"main": "import shapes\n"}, max_body=65536)
    with serving(srv):
        yield srv


def own_host(server):
    return f"127.0.0.1:{server.server_address[1]}"


def request(server, method, path, body=None, *, host=None, headers=None):
    """(status, content type, text) of one request, with exactly the given Host."""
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
        return resp.status, resp.getheader("Content-Type"), resp.read().decode()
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

@pytest.mark.parametrize("host, status", [
    ("OWN", 200),
    ("localhost:PORT", 200),
    ("LOCALHOST:PORT", 200),
    ("127.0.0.1", 403),                 # no port
    ("localhost", 403),
    ("127.0.0.1:1", 403),               # another port
    ("evil.example:PORT", 403),         # a rebound name pointing here
    ("127.0.0.1:PORT.evil.example", 403),
    ("", 403),
    (False, 403),                       # no Host header at all
])
@pytest.mark.parametrize("method, path, body", [
    ("GET", "/", None),
    ("POST", "/api/completions", POSITION),
])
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
    answer = raw_exchange(server, b"GET /api/modules HTTP/1.1\r\nHost: " + own
                          + b"\r\nHost: evil.example\r\n\r\n")
    assert answer.startswith("HTTP/1.0 403 ")


# -- body size --------------------------------------------------------------

def test_body_over_the_limit_is_refused_unread(server, fake):
    # Only the headers go out: the server answers from the length alone.
    head = (f"POST /api/completions HTTP/1.1\r\nHost: {own_host(server)}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {server.max_body + 1}\r\n\r\n")
    answer = raw_exchange(server, head.encode())
    assert answer.startswith("HTTP/1.0 413 ")
    assert answer.endswith(f"\r\n\r\n413 request body over {server.max_body} bytes\n")
    assert fake.calls == []


def test_body_at_the_limit_is_accepted(server, fake):
    data = json.dumps(POSITION).encode()
    data += b" " * (server.max_body - len(data))
    assert request(server, "POST", "/api/completions", data)[0] == 200
    assert len(fake.calls) == 1


@pytest.mark.parametrize("headers, status, message", [
    ({"Content-Length": None}, 411, "Content-Length required"),
    ({"Content-Length": None, "Transfer-Encoding": "chunked"}, 411,
     "send the body with a Content-Length"),
    ({"Content-Length": "-1"}, 400, "bad Content-Length"),
    ({"Content-Length": "1e3"}, 400, "bad Content-Length"),
    ({"Content-Type": "text/plain"}, 415, "send application/json"),
    ({"Content-Type": None}, 415, "send application/json"),
])
def test_body_framing_and_type(server, fake, headers, status, message):
    got, _, text = request(server, "POST", "/api/hover", b"{}", headers=headers)
    assert (got, text) == (status, f"{status} {message}\n")
    assert fake.calls == []


# -- malformed input ----------------------------------------------------------

@pytest.mark.parametrize("body, message", [
    (b"", "malformed JSON"),
    (b"{", "malformed JSON"),
    (b"{'code': 'x'}", "malformed JSON"),
    (b"[" * 30000 + b"]" * 30000, "malformed JSON"),    # nesting past the recursion limit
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
])
def test_malformed_input_is_a_short_400(server, fake, capsys, body, message):
    status, ctype, text = request(server, "POST", "/api/completions", body)
    assert (status, text) == (400, f"400 {message}\n")
    assert ctype == "text/plain; charset=utf-8"
    assert fake.calls == []
    assert "Traceback" not in capsys.readouterr().err
    # The server goes on serving.
    assert request(server, "POST", "/api/completions", POSITION)[0] == 200


@pytest.mark.parametrize("path, body, message", [
    ("/api/diagnostics", {"code": "x", "module_name": 1}, "module_name must be a string or null"),
    ("/api/diagnostics", {"code": "x", "modules": "main"}, "modules must be an object of module texts"),
    ("/api/hover-mode", {"mode": None}, "mode must be a string"),
])
def test_malformed_fields_of_the_other_endpoints(server, fake, path, body, message):
    assert request(server, "POST", path, body)[::2] == (400, f"400 {message}\n")
    assert fake.calls == []


def test_garbage_request_line_is_a_400(server):
    answer = raw_exchange(server, b"GET / HTTP/1.1 and more\r\n\r\n")
    status_line, _, rest = answer.partition("\r\n")
    assert status_line.startswith("HTTP/1.0 400 ")
    assert "Traceback" not in rest and len(rest) < 300


def test_bridge_failure_is_a_500_without_details(monaco_dir, capsys):
    bridge = RecordingBridge(fail=RuntimeError("secret detail"))
    srv = playground.PlaygroundServer(0, bridge, quiet=True, monaco_dir=monaco_dir, samples={})
    with serving(srv):
        status, _, text = request(srv, "POST", "/api/hover", POSITION)
    assert (status, text) == (500, "500 internal error\n")
    err = capsys.readouterr().err
    assert "Traceback" not in err and err.count("\n") == 1 and "RuntimeError" in err


def test_missing_bridge_method_is_a_501(monaco_dir):
    srv = playground.PlaygroundServer(0, object(), quiet=True, monaco_dir=monaco_dir, samples={})
    with serving(srv):
        assert request(srv, "POST", "/api/signature-help", POSITION)[::2] == (
            501, "501 this build of the bridge has no get_signature_help\n")


# -- what reaches the bridge ------------------------------------------------

@pytest.mark.parametrize("path, method", [
    ("/api/completions", "get_completions"),
    ("/api/hover", "get_hover"),
    ("/api/signature-help", "get_signature_help"),
])
def test_position_requests_pass_their_fields_through(server, fake, path, method):
    body = {"code": "s = '\ud800\U0001F600'\nmain.", "line": 2, "column": 5, "path": "main",
            "modules": {"main": "a = 1\n", "shapes": "b = 2\n"}, "dirty_files": {"main": "a = 3\n"}}
    status, ctype, text = request(server, "POST", path, body)
    assert status == 200 and ctype == "application/json"
    assert fake.calls == [(method, (body["code"], 2, 5, "main", body["modules"],
                                    body["dirty_files"]))]
    assert json.loads(text) == getattr(RecordingBridge(), method)()
    fake.calls.clear()
    minimal = {"code": "x", "line": 1, "column": 0}
    assert request(server, "POST", path, minimal)[0] == 200
    assert fake.calls == [(method, ("x", 1, 0, None, None, None))]


@pytest.mark.parametrize("body, calls", [
    ({"code": "import shapes\n", "module_name": "main",
      "modules": {"shapes": "r = 1\n"}, "dirty_files": {"main": "x\n"}},
     [("sync_modules", ({"shapes": "r = 1\n"}, {"main": "x\n"})),
      ("get_diagnostics", ("import shapes\n", "main"))]),
    ({"code": "x\n", "dirty_files": {"main": "x\n"}},
     [("sync_modules", ({}, {"main": "x\n"})), ("get_diagnostics", ("x\n", None))]),
    ({"code": "x\n", "modules": {}, "dirty_files": {}},
     [("get_diagnostics", ("x\n", None))]),
])
def test_diagnostics_sync_the_workspace_first(server, fake, body, calls):
    assert request(server, "POST", "/api/diagnostics", body)[:2] == (200, "application/json")
    assert fake.calls == calls


def test_hover_mode_answers_the_mode_in_force(server, fake):
    assert json.loads(request(server, "POST", "/api/hover-mode", {"mode": "detailed"})[2]) == {
        "mode": "detailed"}
    assert json.loads(request(server, "POST", "/api/hover-mode", {"mode": "loud"})[2]) == {
        "mode": "detailed"}
    assert json.loads(request(server, "GET", "/api/modules")[2]) == {
        "modules": {"main": "import shapes\n"}, "hoverMode": "detailed"}


def test_unknown_routes_and_methods(server, fake):
    assert request(server, "GET", "/api/nothing")[::2] == (404, "404 not found\n")
    assert request(server, "POST", "/api/nothing", POSITION)[::2] == (404, "404 not found\n")
    assert request(server, "PUT", "/api/hover", POSITION)[0] == 501
    assert fake.calls == []


# -- static files -------------------------------------------------------------

def test_page_and_monaco_files(server):
    status, ctype, text = request(server, "GET", "/")
    assert status == 200 and ctype == "text/html; charset=utf-8" and "/monaco/vs/loader.js" in text
    assert request(server, "GET", "/static/playground.js")[:2] == (
        200, "text/javascript; charset=utf-8")
    assert request(server, "GET", "/monaco/vs/loader.js?v=1")[::2] == (200, "var require;\n")


@pytest.mark.parametrize("path", [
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
])
def test_no_file_outside_the_served_directories(server, path):
    assert request(server, "GET", path)[::2] == (404, "404 not found\n")


def test_samples_are_the_playground_tabs():
    samples = playground.load_samples()
    assert list(samples)[0] == "main" and {"shapes", "text_tools"} <= set(samples)
    for name, text in samples.items():
        compile(text, name + ".py", "exec")
    assert "import shapes" in samples["main"] and "from text_tools import greet" in samples["main"]
    assert os.path.isfile(os.path.join(playground.STATIC_DIR, "index.html"))
