"""Playground server: a page with the Monaco editor, answered by one LSPBridge.

A plain (single-threaded) HTTPServer, so the bridge sees one request at a
time, as it does in the kernel. It listens on 127.0.0.1 only, accepts only
requests that name it in their Host header, caps request bodies, and answers
bad input with a short plain-text status line, never a traceback.

    GET  /                      the page (static/index.html)
    GET  /static/<file>         the page's script and style
    GET  /monaco/<file>         Monaco's files, from node_modules (npm ci)
    GET  /api/modules           the sample modules and the hover mode
    POST /api/completions       get_completions
    POST /api/hover             get_hover
    POST /api/signature-help    get_signature_help
    POST /api/diagnostics       sync_modules (when modules are given), get_diagnostics
    POST /api/hover-mode        set_hover_mode

POST bodies are JSON objects sent as application/json.
"""

import argparse
import http.server
import json
import logging
import mimetypes
import os
import signal
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC_DIR = os.path.join(HERE, "static")
SAMPLES_DIR = os.path.join(HERE, "samples")
MONACO_DIR = os.path.join(HERE, "node_modules", "monaco-editor", "min")

HOST = "127.0.0.1"
DEFAULT_PORT = 8765
MAX_BODY = 2 * 1024 * 1024
# The first sample tab; the others follow in name order.
FIRST_MODULE = "main"


class HttpError(Exception):
    """A request refused with a status code and a short reason."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def load_samples(directory=SAMPLES_DIR):
    """The sample modules, name -> text, with FIRST_MODULE first."""
    names = sorted(f[:-3] for f in os.listdir(directory) if f.endswith(".py"))
    names.sort(key=lambda n: n != FIRST_MODULE)
    samples = {}
    for name in names:
        with open(os.path.join(directory, name + ".py"), encoding="utf-8", newline="") as f:
            samples[name] = f.read()
    return samples


# -- request fields ---------------------------------------------------------

def _str(body, key, optional=False):
    value = body.get(key)
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise HttpError(400, f"{key} must be a string" + (" or null" if optional else ""))
    return value


def _int(body, key):
    value = body.get(key)
    if not isinstance(value, int) or isinstance(value, bool):
        raise HttpError(400, f"{key} must be an integer")
    return value


def _module_map(body, key):
    value = body.get(key)
    if value is None:
        return None
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise HttpError(400, f"{key} must be an object of module texts")
    return value


def _position_args(body):
    return (_str(body, "code"), _int(body, "line"), _int(body, "column"),
            _str(body, "path", optional=True), _module_map(body, "modules"),
            _module_map(body, "dirty_files"))


# -- the handler ------------------------------------------------------------

class PlaygroundHandler(http.server.BaseHTTPRequestHandler):
    server_version = "lsp-bridge-playground"
    # Answer a request line that cannot be parsed with a status line too.
    default_request_version = "HTTP/1.0"
    # An idle connection (a browser's speculative one) holds up the only
    # thread; drop it soon.
    timeout = 5
    error_content_type = "text/plain; charset=utf-8"
    error_message_format = "%(code)d %(message)s\n"

    POSITION_METHODS = {
        "/api/completions": "get_completions",
        "/api/hover": "get_hover",
        "/api/signature-help": "get_signature_help",
    }

    def version_string(self):
        return self.server_version

    def do_GET(self):
        self._dispatch(self._get)

    def do_POST(self):
        self._dispatch(self._post)

    def log_request(self, code="-", size="-"):
        if not self.server.quiet:
            super().log_request(code, size)

    def _dispatch(self, handler):
        try:
            self._check_host()
            handler()
        except HttpError as e:
            self._send_text(e.status, e.message)
        except TimeoutError:
            self.close_connection = True
            self._send_text(408, "request timed out")
        except Exception as e:  # the client gets a status line, the console one line
            self.log_error("internal error on %s: %s: %s", self.path, type(e).__name__, e)
            self._send_text(500, "internal error")

    def _check_host(self):
        hosts = self.headers.get_all("Host") or []
        if len(hosts) != 1 or hosts[0].strip().lower() not in self.server.allowed_hosts:
            raise HttpError(403, "unknown Host")

    # GET ------------------------------------------------------------------

    def _get(self):
        path = urllib.parse.urlsplit(self.path).path
        if path in ("/", "/index.html"):
            self._send_file(STATIC_DIR, "index.html", cache=False)
        elif path.startswith("/static/"):
            self._send_file(STATIC_DIR, path[len("/static/"):], cache=False)
        elif path.startswith("/monaco/"):
            self._send_file(self.server.monaco_dir, path[len("/monaco/"):], cache=True)
        elif path == "/api/modules":
            self._send_json({"modules": self.server.samples,
                             "hoverMode": getattr(self.server.bridge, "_hover_mode", None)})
        else:
            raise HttpError(404, "not found")

    def _send_file(self, root, rel, cache):
        try:
            rel = urllib.parse.unquote(rel, errors="strict")
        except UnicodeDecodeError:
            raise HttpError(404, "not found") from None
        if "\0" in rel:
            raise HttpError(404, "not found")
        root = os.path.realpath(root)
        full = os.path.realpath(os.path.join(root, rel))
        if os.path.commonpath([root, full]) != root or not os.path.isfile(full):
            raise HttpError(404, "not found")
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        if ctype.startswith("text/") or ctype in ("application/json", "image/svg+xml"):
            ctype += "; charset=utf-8"
        with open(full, "rb") as f:
            data = f.read()
        self._send(200, ctype, data,
                   {"Cache-Control": "public, max-age=86400" if cache else "no-cache"})

    # POST -----------------------------------------------------------------

    def _post(self):
        path = urllib.parse.urlsplit(self.path).path
        method = self.POSITION_METHODS.get(path)
        if method is None and path not in ("/api/diagnostics", "/api/hover-mode"):
            raise HttpError(404, "not found")
        body = self._read_json()
        bridge = self.server.bridge
        if method is not None:
            result = self._call(method, *_position_args(body))
        elif path == "/api/diagnostics":
            code = _str(body, "code")
            module_name = _str(body, "module_name", optional=True)
            modules = _module_map(body, "modules") or {}
            dirty = _module_map(body, "dirty_files")
            # Diagnostics read the workspace (imports of the user's modules
            # resolve against it), so bring it up to date first.
            if modules or dirty:
                self._call("sync_modules", modules, dirty)
            result = self._call("get_diagnostics", code, module_name)
        else:
            self._call("set_hover_mode", _str(body, "mode"))
            result = {"mode": bridge._hover_mode}
        self._send_json(result)

    def _call(self, method, *args):
        fn = getattr(self.server.bridge, method, None)
        if fn is None:
            raise HttpError(501, f"this build of the bridge has no {method}")
        return fn(*args)

    def _read_json(self):
        if "Transfer-Encoding" in self.headers:
            raise HttpError(411, "send the body with a Content-Length")
        length = self.headers.get("Content-Length")
        if length is None:
            raise HttpError(411, "Content-Length required")
        length = length.strip()
        if not (length.isascii() and length.isdigit()):
            raise HttpError(400, "bad Content-Length")
        size = int(length)
        if size > self.server.max_body:
            self.close_connection = True
            raise HttpError(413, f"request body over {self.server.max_body} bytes")
        if self.headers.get_content_type() != "application/json":
            raise HttpError(415, "send application/json")
        data = self.rfile.read(size)
        if len(data) != size:
            raise HttpError(400, "incomplete body")
        try:
            body = json.loads(data.decode("utf-8"))
        except UnicodeDecodeError:
            raise HttpError(400, "body is not UTF-8") from None
        except (ValueError, RecursionError):
            raise HttpError(400, "malformed JSON") from None
        if not isinstance(body, dict):
            raise HttpError(400, "expected a JSON object")
        return body

    # responses ------------------------------------------------------------

    def _send_json(self, obj):
        self._send(200, "application/json", json.dumps(obj).encode("ascii"),
                   {"Cache-Control": "no-store"})

    def _send_text(self, status, message):
        self._send(status, "text/plain; charset=utf-8", f"{status} {message}\n".encode())

    def _send(self, status, ctype, data, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Content-Type-Options", "nosniff")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(data)


class PlaygroundServer(http.server.HTTPServer):
    """The playground on 127.0.0.1:port (0 picks a free port), serving `bridge`."""

    request_queue_size = 64

    def __init__(self, port, bridge, *, quiet=False, monaco_dir=MONACO_DIR,
                 samples=None, max_body=MAX_BODY):
        super().__init__((HOST, port), PlaygroundHandler)
        self.bridge = bridge
        self.quiet = quiet
        self.monaco_dir = monaco_dir
        self.samples = load_samples() if samples is None else samples
        self.max_body = max_body
        port = self.server_address[1]
        self.allowed_hosts = {f"127.0.0.1:{port}", f"localhost:{port}"}

    @property
    def url(self):
        return f"http://{HOST}:{self.server_address[1]}/"

    def handle_error(self, request, client_address):
        # A dropped connection or the like: one line, no traceback.
        exc = sys.exc_info()[1]
        sys.stderr.write(f"playground: connection from {client_address[0]} failed: "
                         f"{type(exc).__name__}: {exc}\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve the lsp_bridge playground on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help=f"port to listen on (default {DEFAULT_PORT}; 0 picks a free one)")
    parser.add_argument("--verbose", action="store_true",
                        help="log every HTTP request and the bridge's debug lines")
    args = parser.parse_args(argv)

    if not os.path.isfile(os.path.join(MONACO_DIR, "vs", "loader.js")):
        print("playground: Monaco is not installed; run `bash scripts/playground` "
              "(or `npm ci` in playground/)", file=sys.stderr)
        return 1

    from corvane_master.logging_config import setup_logging_subprocess
    from corvane_master.python_server.lsp_bridge import LSPBridge

    setup_logging_subprocess(logging.DEBUG if args.verbose else logging.INFO)
    bridge = LSPBridge()
    try:
        server = PlaygroundServer(args.port, bridge, quiet=not args.verbose)
    except OSError as e:
        bridge.cleanup()
        print(f"playground: cannot listen on {HOST}:{args.port}: {e.strerror or e}",
              file=sys.stderr)
        return 1
    print(f"Playground running: open {server.url} in a browser (Ctrl+C stops it)", flush=True)
    # A plain kill stops it as cleanly as Ctrl+C: the workspace is removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        bridge.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
