"""Playground server: a page with the Monaco editor, answered by one LSPBridge.

Connections are served on threads of their own, so a slow or idle client
holds up nobody else; the bridge calls they ask for run one at a time, on one
worker thread (`BridgeQueue`), as the kernel makes them: completion, hover,
signature help and the hover mode in the order their requests arrived (the
order their first bytes came in), and diagnostics, which the page asks
for in the background, when none of those is waiting. A queued call
is dropped unanswered by the bridge when its client has closed the
connection, or when a newer request of the same kind for the same tab has
been queued; its client (if still there) gets "409 <reason>". Which of two
requests is newer is the order the page sent them in, when it numbers them
(an `X-Request-Order: <page> <n>` header); otherwise the order of arrival,
which a stall of the server's threads can swap. Each request
must arrive whole (request line, headers and body) within `request_deadline`
seconds of its first byte.

It listens on 127.0.0.1 only, accepts only requests that name it in their
Host header, caps request bodies, and answers bad input with a short
plain-text status line, never a traceback.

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
import http
import http.server
import io
import itertools
import json
import logging
import mimetypes
import os
import re
import select
import signal
import socket
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC_DIR = os.path.join(HERE, "static")
SAMPLES_DIR = os.path.join(HERE, "samples")
MONACO_DIR = os.path.join(HERE, "node_modules", "monaco-editor", "min")

HOST = "127.0.0.1"
DEFAULT_PORT = 8765
MAX_BODY = 2 * 1024 * 1024
# Seconds for a whole request, from its first byte; seconds an open
# connection may wait before sending one; seconds for writing an answer.
REQUEST_DEADLINE = 5.0
IDLE_TIMEOUT = 60.0
WRITE_TIMEOUT = 10.0
# Seconds the server, stopping, waits for a bridge call still running.
EXIT_WAIT = 0.2
HOVER_MODES = ("compact", "detailed")
# The first sample tab; the others follow in name order.
FIRST_MODULE = "main"

POSITION_METHODS = {
    "/api/completions": "get_completions",
    "/api/hover": "get_hover",
    "/api/signature-help": "get_signature_help",
}
POST_PATHS = (*POSITION_METHODS, "/api/diagnostics", "/api/hover-mode")
GET_PATHS = ("/", "/index.html", "/api/modules")
GET_PREFIXES = ("/static/", "/monaco/")

log = logging.getLogger("playground")


class HttpError(Exception):
    """A request refused with a status code and a short reason."""

    def __init__(self, status, message, headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = headers or {}


def load_samples(directory=SAMPLES_DIR):
    """The sample modules, name -> text, with FIRST_MODULE first."""
    names = sorted(f[:-3] for f in os.listdir(directory) if f.endswith(".py"))
    names.sort(key=lambda n: n != FIRST_MODULE)
    samples = {}
    for name in names:
        with open(os.path.join(directory, name + ".py"), encoding="utf-8", newline="") as f:
            samples[name] = f.read()
    return samples


# -- the bridge's one thread --------------------------------------------------


def client_gone(sock):
    """True when the peer has closed `sock` (or it failed); never blocks."""
    try:
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        if not poller.poll(0):
            return False
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except (OSError, ValueError):
        return True


class _Job:
    __slots__ = ("work", "arrival", "key", "sock", "background", "done", "result", "error")

    def __init__(self, work, arrival, key, sock, background):
        self.work, self.arrival, self.key, self.sock = work, arrival, key, sock
        self.background = background
        self.done = threading.Event()
        self.result = self.error = None

    def refuse(self, status, reason):
        self.error = HttpError(status, reason)
        self.done.set()


SUPERSEDED = "superseded by a newer request"
LATEST_KEYS = 512
# "<page> <n>": the page's id and the number it gave the request, counting up
ORDER_HEADER = "X-Request-Order"
_ORDER = re.compile(r"([A-Za-z0-9_-]{1,64}) ([0-9]{1,15})")


class BridgeQueue:
    """Runs calls one at a time on one thread, in the order of their `arrival`
    numbers among those waiting; a `background` call only when no other is
    waiting.

    `submit(work, arrival, key, sock, background, rank)` waits for `work()`
    and returns its result (or raises what it raised). A call with a `key`
    (not None) is dropped when a call with the same key and a later `rank`
    (its arrival unless given) is submitted, or has been already; a call
    whose connection `sock` has been closed by the time its turn comes is
    not run. Both raise HttpError 409 in the waiting thread.
    """

    def __init__(self):
        self._cond = threading.Condition()
        self._jobs = []  # by arrival
        self._latest = {}  # key -> the latest rank submitted with it
        self._stopping = False
        self._thread = threading.Thread(target=self._run, name="playground-bridge", daemon=True)
        self._thread.start()

    def pending(self):
        """The number of calls waiting for their turn (the running one not counted)."""
        with self._cond:
            return len(self._jobs)

    def submit(self, work, arrival, key=None, sock=None, background=False, rank=None):
        job = _Job(work, arrival, key, sock, background)
        rank = arrival if rank is None else rank
        with self._cond:
            if self._stopping:
                raise HttpError(503, "server is stopping")
            if key is not None:
                if self._latest.get(key, rank) > rank:
                    raise HttpError(409, SUPERSEDED)
                # Most recently used last; the oldest go beyond a few hundred keys.
                self._latest.pop(key, None)
                self._latest[key] = rank
                while len(self._latest) > LATEST_KEYS:
                    del self._latest[next(iter(self._latest))]
                for j in self._jobs:
                    if j.key == key:
                        j.refuse(409, SUPERSEDED)
                self._jobs = [j for j in self._jobs if j.key != key]
            at = len(self._jobs)
            while at and self._jobs[at - 1].arrival > arrival:
                at -= 1
            self._jobs.insert(at, job)
            self._cond.notify()
        job.done.wait()
        if job.error is not None:
            raise job.error
        return job.result

    def stop(self, timeout=None):
        """Refuses what is still queued and ends the thread once the running
        call has returned; waits for that up to `timeout` seconds (None: as
        long as it takes)."""
        with self._cond:
            self._stopping = True
            for j in self._jobs:
                j.refuse(503, "server is stopping")
            self._jobs.clear()
            self._cond.notify()
        self._thread.join(timeout)

    def _run(self):
        while True:
            with self._cond:
                while not self._jobs and not self._stopping:
                    self._cond.wait()
                if not self._jobs:
                    return
                first = next((i for i, j in enumerate(self._jobs) if not j.background), 0)
                job = self._jobs.pop(first)
            if job.sock is not None and client_gone(job.sock):
                job.refuse(409, "client closed the connection")
                continue
            try:
                job.result = job.work()
            except Exception as e:  # handed to the request's thread
                job.error = e
            finally:
                job.done.set()


# -- the connection's two sides -------------------------------------------------


class _DeadlineReader(io.RawIOBase):
    """Reads the socket for one request at a time: the first byte may take up
    to `idle` seconds, the whole request `limit` seconds from there on. The
    request takes its number of arrival from `numbers` at its first byte: a
    browser opens spare connections ahead of need, so the order connections
    were accepted in is not the order their requests were sent."""

    def __init__(self, sock, idle, limit, numbers):
        super().__init__()
        self._sock, self._idle, self._limit, self._numbers = sock, idle, limit, numbers
        self.deadline = None  # set when a request's first byte arrives
        self.arrival = 0  # likewise

    def readable(self):
        return True

    def readinto(self, buf):
        if self.deadline is None:
            self._sock.settimeout(self._idle)
        else:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("request deadline passed")
            self._sock.settimeout(left)
        n = self._sock.recv_into(buf)
        if n and self.deadline is None:
            self.deadline = time.monotonic() + self._limit
            self.arrival = next(self._numbers)
        return n


class _Writer(io.BufferedIOBase):
    """Sends each write whole, within WRITE_TIMEOUT."""

    def __init__(self, sock):
        super().__init__()
        self._sock = sock

    def writable(self):
        return True

    def write(self, data):
        self._sock.settimeout(WRITE_TIMEOUT)
        self._sock.sendall(data)
        return len(data)


def _position_error(code, line, column):
    r"""Why (line, column) is outside `code` for the bridge, or None.

    Lines end at "\r\n", "\n" or "\r"; a column may stand after a lone
    "\r" but not inside "\r\n" or after "\n", as Jedi counts them.
    """
    if line < 1:
        return "line must be a positive integer (1-based)"
    if column < 0:
        return "column must be a non-negative integer (0-based)"
    parts = _LINE_BREAK.split(code)
    lines = (len(parts) + 1) // 2
    if line > lines:
        return f"line {line} is past the end of the code ({lines} line{'s' * (lines != 1)})"
    text = parts[2 * line - 2]
    end = len(text) + (2 * line - 1 < len(parts) and parts[2 * line - 1] == "\r")
    if column > end:
        return f"column {column} is past the end of line {line} ({end} character{'s' * (end != 1)})"
    return None


_LINE_BREAK = re.compile(r"(\r\n|\r|\n)")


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
    return (
        _str(body, "code"),
        _int(body, "line"),
        _int(body, "column"),
        _str(body, "path", optional=True),
        _module_map(body, "modules"),
        _module_map(body, "dirty_files"),
    )


# -- the handler ------------------------------------------------------------


class PlaygroundHandler(http.server.BaseHTTPRequestHandler):
    server_version = "lsp-bridge-playground"
    # Answer a request line that cannot be parsed with a status line too.
    default_request_version = "HTTP/1.0"
    error_content_type = "text/plain; charset=utf-8"
    error_message_format = "%(code)d %(message)s\n"

    def setup(self):
        self.connection = self.request
        self._reader = _DeadlineReader(
            self.connection,
            self.server.idle_timeout,
            self.server.request_deadline,
            self.server.arrivals,
        )
        self.rfile = io.BufferedReader(self._reader)
        self.wfile = _Writer(self.connection)

    def version_string(self):
        return self.server_version

    def handle_one_request(self):
        self._reader.deadline = None
        self.close_connection = True
        self.command, self.requestline = None, ""
        self.request_version = self.default_request_version
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                return
            if len(self.raw_requestline) > 65536:
                self.send_error(414)
                return
            if not self.parse_request():
                return
            handler = getattr(self, "do_" + self.command, None)
            if handler is None:  # routed all the same: a 404 or a 405
                self._dispatch(self.command, None)
                return
            handler()
        except TimeoutError:
            # Silent for a connection that never began a request; a request
            # begun and not finished in time is answered, if the socket takes it.
            self.close_connection = True
            if self._reader.deadline is not None:
                self._refuse(HttpError(408, "request not received in time"))
        except ConnectionError:
            self.close_connection = True

    def do_GET(self):
        self._dispatch("GET", self._get)

    def do_POST(self):
        self._dispatch("POST", self._post)

    # Access lines are debug records (--verbose shows them); refusals are
    # logged in _refuse.
    def log_request(self, code="-", size="-"):
        if not self.server.quiet:
            log.debug('"%s" %s', self.requestline, getattr(code, "value", code))

    def log_error(self, format, *args):
        log.warning(format, *args)

    def log_message(self, format, *args):
        log.info(format, *args)

    def _dispatch(self, method, handler):
        path = urllib.parse.urlsplit(self.path).path
        try:
            self._check_host()
            allowed = (
                "POST"
                if path in POST_PATHS
                else "GET"
                if path in GET_PATHS or path.startswith(GET_PREFIXES)
                else None
            )
            if allowed is None:
                raise HttpError(404, "not found")
            if allowed != method:
                self.close_connection = True
                raise HttpError(405, f"use {allowed} for {path}", {"Allow": allowed})
            handler(path)
        except HttpError as e:
            self._refuse(e)
        except Exception as e:  # the client gets a status line, the log one line
            log.error("internal error on %s %s: %s: %s", method, path, type(e).__name__, e)
            self._send_text(500, "internal error")

    def _refuse(self, e):
        # A refused request is the client's doing: a missing file is routine
        # (info), a superseded request normal (debug), the rest a warning;
        # 5xx are the server's own (error).
        level = (
            logging.ERROR
            if e.status >= 500
            else logging.DEBUG
            if e.status == 409
            else logging.INFO
            if e.status == 404
            else logging.WARNING
        )
        request = f"{self.command} {self.path}" if self.command else repr(self.requestline)
        log.log(level, "%s: %d %s", request, e.status, e.message)
        self._send_text(e.status, e.message, e.headers)

    def send_error(self, code, message=None, explain=None):
        # The standard handler's refusals (a request line or headers it cannot
        # parse) go out and are logged as ours.
        self.close_connection = True
        self._refuse(HttpError(code, message or http.HTTPStatus(code).phrase))

    def _check_host(self):
        hosts = self.headers.get_all("Host") or []
        if len(hosts) != 1 or hosts[0].strip().lower() not in self.server.allowed_hosts:
            raise HttpError(403, "unknown Host")

    # GET ------------------------------------------------------------------

    def _get(self, path):
        if path in ("/", "/index.html"):
            self._send_file(STATIC_DIR, "index.html", cache=False)
        elif path.startswith("/static/"):
            self._send_file(STATIC_DIR, path[len("/static/") :], cache=False)
        elif path.startswith("/monaco/"):
            self._send_file(self.server.monaco_dir, path[len("/monaco/") :], cache=True)
        else:
            self._send_json(
                {
                    "modules": self.server.samples,
                    "hoverMode": getattr(self.server.bridge, "_hover_mode", None),
                }
            )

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
        self._send(
            200, ctype, data, {"Cache-Control": "public, max-age=86400" if cache else "no-cache"}
        )

    # POST -----------------------------------------------------------------

    def _post(self, path):
        body = self._read_json()
        if path in POSITION_METHODS:
            args = _position_args(body)
            problem = _position_error(*args[:3])
            if problem is not None:
                raise HttpError(400, problem)
            result = self._run(path, args[3], POSITION_METHODS[path], *args)
        elif path == "/api/diagnostics":
            code = _str(body, "code")
            module_name = _str(body, "module_name", optional=True)
            modules = _module_map(body, "modules") or {}
            dirty = _module_map(body, "dirty_files")
            result = self._run(
                path, module_name, self._diagnostics, code, module_name, modules, dirty
            )
        else:
            mode = _str(body, "mode")
            if mode not in HOVER_MODES:
                raise HttpError(400, "mode must be one of: " + ", ".join(HOVER_MODES))
            result = self._run(path, None, self._set_hover_mode, mode)
        self._send_json(result)

    def _run(self, path, tab, method, *args):
        """`method(*args)` on the bridge's thread, a bridge method when named.

        A request is replaced by one for the same endpoint and the same tab
        (the `path` of a position request, the `module_name` of diagnostics;
        never a null one) that its page numbered after it, or, from a client
        that does not number them, that arrived after it.
        """
        bridge = self.server.bridge

        def work():
            if not isinstance(method, str):
                return method(bridge, *args)
            fn = getattr(bridge, method, None)
            if fn is None:
                raise HttpError(501, f"this build of the bridge has no {method}")
            return fn(*args)

        key, rank = None, None
        if tab is not None:
            order = _ORDER.fullmatch(self.headers.get(ORDER_HEADER, "").strip())
            if order:
                key, rank = (path, order[1], tab), int(order[2])
            else:
                key = (path, tab)
        return self.server.bridge_queue.submit(
            work,
            self._reader.arrival,
            key,
            self.connection,
            background=path == "/api/diagnostics",
            rank=rank,
        )

    @staticmethod
    def _diagnostics(bridge, code, module_name, modules, dirty):
        # Diagnostics read the workspace (imports of the user's modules
        # resolve against it), so bring it up to date first.
        if modules or dirty:
            sync = getattr(bridge, "sync_modules", None)
            if sync is None:
                raise HttpError(501, "this build of the bridge has no sync_modules")
            sync(modules, dirty)
        diagnostics = getattr(bridge, "get_diagnostics", None)
        if diagnostics is None:
            raise HttpError(501, "this build of the bridge has no get_diagnostics")
        return diagnostics(code, module_name)

    @staticmethod
    def _set_hover_mode(bridge, mode):
        setter = getattr(bridge, "set_hover_mode", None)
        if setter is None:
            raise HttpError(501, "this build of the bridge has no set_hover_mode")
        setter(mode)
        return {"mode": bridge._hover_mode}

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
        try:
            data = self.rfile.read(size)
        except TimeoutError:
            self.close_connection = True
            raise HttpError(408, "request not received in time") from None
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
        self._send(
            200, "application/json", json.dumps(obj).encode("ascii"), {"Cache-Control": "no-store"}
        )

    def _send_text(self, status, message, headers=None):
        self._send(status, "text/plain; charset=utf-8", f"{status} {message}\n".encode(), headers)

    def _send(self, status, ctype, data, headers=None):
        try:
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("X-Content-Type-Options", "nosniff")
            for key, value in (headers or {}).items():
                self.send_header(key, value)
            self.end_headers()
            self.wfile.write(data)
        except OSError as e:  # the client has gone; nobody to tell
            self.close_connection = True
            log.debug(
                "%s %s: answer %d not delivered: %s",
                self.command,
                self.path,
                status,
                type(e).__name__,
            )


class PlaygroundServer(http.server.HTTPServer):
    """The playground on 127.0.0.1:port (0 picks a free port), serving `bridge`.

    Each connection is served on a daemon thread of its own (closing the
    server does not wait for them: a stalled client may hold one). Requests
    are numbered in the order their first bytes came in: the order of arrival
    that the bridge's queue keeps.
    """

    request_queue_size = 64
    request_deadline = REQUEST_DEADLINE
    idle_timeout = IDLE_TIMEOUT

    def __init__(
        self, port, bridge, *, quiet=False, monaco_dir=MONACO_DIR, samples=None, max_body=MAX_BODY
    ):
        # before binding: a failed bind closes the server, which stops the queue
        self.bridge_queue = BridgeQueue()
        self.arrivals = itertools.count(1)  # next() is atomic under the GIL
        super().__init__((HOST, port), PlaygroundHandler)
        self.bridge = bridge
        self.quiet = quiet
        self.monaco_dir = monaco_dir
        self.samples = load_samples() if samples is None else samples
        self.max_body = max_body
        port = self.server_address[1]
        self.allowed_hosts = {f"127.0.0.1:{port}", f"localhost:{port}"}

    def process_request(self, request, client_address):
        threading.Thread(
            target=self._serve_connection,
            name="playground-connection",
            args=(request, client_address),
            daemon=True,
        ).start()

    def _serve_connection(self, request, client_address):
        try:
            self.RequestHandlerClass(request, client_address, self)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)

    @property
    def url(self):
        return f"http://{HOST}:{self.server_address[1]}/"

    def server_close(self, wait=None):
        """Closes the socket and stops the bridge's queue, waiting up to `wait`
        seconds (None: as long as it takes) for a call still running."""
        super().server_close()
        self.bridge_queue.stop(wait)

    def handle_error(self, request, client_address):
        # A connection that failed outside a request's handling: one line, no traceback.
        exc = sys.exc_info()[1]
        log.info("connection from %s failed: %s: %s", client_address[0], type(exc).__name__, exc)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve the lsp_bridge playground on 127.0.0.1.")
    parser.add_argument(
        "--port",
        type=int,
        default=DEFAULT_PORT,
        help=f"port to listen on (default {DEFAULT_PORT}; 0 picks a free one)",
    )
    parser.add_argument(
        "--verbose", action="store_true", help="log every HTTP request and the bridge's debug lines"
    )
    args = parser.parse_args(argv)

    if not os.path.isfile(os.path.join(MONACO_DIR, "vs", "loader.js")):
        print(
            "playground: Monaco is not installed; run `bash scripts/playground` "
            "(or `npm ci` in playground/)",
            file=sys.stderr,
        )
        return 1

    from corvane_master.logging_config import setup_logging_subprocess
    from corvane_master.python_server.lsp_bridge import LSPBridge

    setup_logging_subprocess(logging.DEBUG if args.verbose else logging.INFO)
    # parso's debug lines (its diff parser and cache) would drown the bridge's.
    logging.getLogger("parso").setLevel(logging.WARNING)
    bridge = LSPBridge()
    try:
        server = PlaygroundServer(args.port, bridge, quiet=not args.verbose)
    except OSError as e:
        bridge.cleanup()
        print(
            f"playground: cannot listen on {HOST}:{args.port}: {e.strerror or e}", file=sys.stderr
        )
        return 1
    print(f"Playground running: open {server.url} in a browser (Ctrl+C stops it)", flush=True)
    # A plain kill stops it as cleanly as Ctrl+C: the workspace is removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        # Ctrl+C ends the server at once: a bridge call still running (a first
        # import of a big library can take seconds) is abandoned with the
        # daemon thread running it; its answer would go nowhere.
        server.server_close(wait=EXIT_WAIT)
        bridge.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
