"""Processes that use a bridge exit with their own status, whatever the
bridge's threads are doing at that moment: the warm-up running, requests
running or waiting for the Jedi lock on daemon threads, several bridges, with
or without cleanup, by the end of the main module, sys.exit, an unhandled
exception or a SIGTERM handler. Each shape runs in many child processes
(started with this interpreter, so the sanitizer build's children are
instrumented too), several at a time; every child must end with its status
and write nothing to stderr but its expected lines.

LSP_BRIDGE_EXIT_ROUNDS sets the number of children per shape (default 32).
"""

import concurrent.futures
import os
import re
import socket
import subprocess
import sys
import textwrap

import pytest

from conftest import PLAYGROUND_DIR

ROUNDS = int(os.environ.get("LSP_BRIDGE_EXIT_ROUNDS", "32"))
WORKERS = max(2, min(8, (os.cpu_count() or 2) // 2))
CHILD_TIMEOUT = 60

PRELUDE = """\
import os, signal, sys, threading, time
from corvane_master.python_server.lsp_bridge import LSPBridge

CODE = "import os\\nos.pa"

def keep_asking(bridge, method):
    # a kernel's request thread: every answer must be a result dict
    args = (CODE,) if method == "get_diagnostics" else (CODE, 2, 5)
    def run():
        while True:
            result = getattr(bridge, method)(*args)
            if not isinstance(result, dict) or "error" not in result:
                print("bad result:", result, file=sys.stderr, flush=True)
                os._exit(99)
    threading.Thread(target=run, daemon=True).start()
"""

# log lines the module's logger may print through logging's last-resort
# handler (warnings and errors, message only)
LOG_LINE = re.compile(r"^\[LSP\] ")
TRACEBACK = [re.compile(p) for p in (r"^Traceback \(most recent call last\):$", r"^  ",
                                      r"^RuntimeError: the kernel gave up$")]

# name: (child's script after the prelude, exit status, extra stderr lines allowed)
SHAPES = {
    "cleanup": ("b = LSPBridge(); b.cleanup()\n", 0, []),
    "bridge_only": ("LSPBridge()\n", 0, []),
    "completions_exit_after_100ms": (
        "b = LSPBridge()\n"
        "for _ in range(3): keep_asking(b, 'get_completions')\n"
        "time.sleep(0.1)\n", 0, []),
    "completions_exit_after_400ms": (
        "b = LSPBridge()\n"
        "for _ in range(3): keep_asking(b, 'get_completions')\n"
        "time.sleep(0.4)\n", 0, []),
    "hover_then_system_exit": (
        "b = LSPBridge()\n"
        "keep_asking(b, 'get_hover')\n"
        "time.sleep(0.1)\n"
        "raise SystemExit(3)\n", 3, []),
    "several_bridges": (
        "bridges = [LSPBridge() for _ in range(3)]\n"
        "for b, m in zip(bridges, ['get_completions', 'get_signature_help', 'get_diagnostics']):\n"
        "    keep_asking(b, m); keep_asking(b, 'get_hover')\n"
        "bridges[0].cleanup()\n"
        "time.sleep(0.2)\n"
        "sys.exit(0)\n", 0, []),
    "unhandled_exception": (
        "b = LSPBridge()\n"
        "for _ in range(2): keep_asking(b, 'get_completions')\n"
        "time.sleep(0.15)\n"
        "raise RuntimeError('the kernel gave up')\n", 1, TRACEBACK),
    # the main thread is itself in requests (running, or waiting for the
    # lock) when the signal comes
    "sigterm_handler_exits": (
        "signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))\n"
        "b = LSPBridge()\n"
        "for _ in range(2): keep_asking(b, 'get_completions')\n"
        "def stop():\n"
        "    time.sleep(0.2); os.kill(os.getpid(), signal.SIGTERM)\n"
        "threading.Thread(target=stop, daemon=True).start()\n"
        "while True:\n"
        "    b.get_hover(CODE, 2, 5)\n", 0, []),
}


def stray_lines(stderr, allowed):
    return [line for line in stderr.splitlines()
            if not any(p.search(line) for p in [LOG_LINE, *allowed])]


def run_child(argv, **kw):
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=CHILD_TIMEOUT, **kw)
    except subprocess.TimeoutExpired as e:
        return "hung", (e.stderr or b"").decode(errors="replace")
    return p.returncode, p.stderr


def failures(runs, status, allowed):
    """(status, stderr) of each child that did not end as expected."""
    bad = []
    for rc, stderr in runs:
        if rc != status or stray_lines(stderr, allowed):
            bad.append((rc, stderr))
    return bad


def describe(bad, rounds):
    signals = sum(1 for rc, _ in bad if isinstance(rc, int) and rc < 0)
    rc, stderr = bad[0]
    return (f"{len(bad)} of {rounds} children failed ({signals} by a signal); first: "
            f"status {rc}, stderr:\n{textwrap.indent(stderr[-3000:], '    ')}")


def run_shape(script, rounds=ROUNDS):
    argv = [sys.executable, "-c", PRELUDE + script]
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(lambda _: run_child(argv), range(rounds)))


@pytest.mark.parametrize("shape", SHAPES)
def test_exit_is_clean(shape):
    script, status, allowed = SHAPES[shape]
    bad = failures(run_shape(script), status, allowed)
    assert not bad, describe(bad, ROUNDS)


# The playground's server started on a port already in use: it prints why,
# removes the workspace and returns 1 while the warm-up still runs.
PLAYGROUND_LINES = [
    re.compile(r"^playground: cannot listen on 127\.0\.0\.1:\d+: "),
    re.compile(r" INFO corvane_master\.python_server\.lsp_bridge: \[LSP\] "),
]


def run_playground_on_busy_port(rounds=ROUNDS):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        argv = [sys.executable, os.path.join(PLAYGROUND_DIR, "server.py"),
                "--port", str(busy.getsockname()[1])]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            return list(pool.map(lambda _: run_child(argv), range(rounds)))


def test_playground_on_a_busy_port_exits_cleanly():
    if not os.path.isfile(os.path.join(PLAYGROUND_DIR, "node_modules", "monaco-editor", "min",
                                       "vs", "loader.js")):
        pytest.skip("Monaco is not installed (npm ci in playground/)")
    runs = run_playground_on_busy_port()
    bad = failures(runs, 1, PLAYGROUND_LINES)
    assert not bad, describe(bad, ROUNDS)
    assert all("cannot listen" in stderr for _, stderr in runs)
