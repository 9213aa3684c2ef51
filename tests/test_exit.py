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
import json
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

# No log line is expected: without a handler, logging prints warnings and
# errors, and nothing fails at exit (a request stopped there logs nothing).
TRACEBACK = [
    re.compile(p)
    for p in (
        r"^Traceback \(most recent call last\):$",
        r"^  ",
        r"^RuntimeError: the kernel gave up$",
    )
]

# name: (child's script after the prelude, exit status, extra stderr lines allowed)
SHAPES = {
    "cleanup": ("b = LSPBridge(); b.cleanup()\n", 0, []),
    "bridge_only": ("LSPBridge()\n", 0, []),
    "completions_exit_after_100ms": (
        "b = LSPBridge()\nfor _ in range(3): keep_asking(b, 'get_completions')\ntime.sleep(0.1)\n",
        0,
        [],
    ),
    "completions_exit_after_400ms": (
        "b = LSPBridge()\nfor _ in range(3): keep_asking(b, 'get_completions')\ntime.sleep(0.4)\n",
        0,
        [],
    ),
    "hover_then_system_exit": (
        "b = LSPBridge()\nkeep_asking(b, 'get_hover')\ntime.sleep(0.1)\nraise SystemExit(3)\n",
        3,
        [],
    ),
    "several_bridges": (
        "bridges = [LSPBridge() for _ in range(3)]\n"
        "for b, m in zip(bridges, ['get_completions', 'get_signature_help', 'get_diagnostics']):\n"
        "    keep_asking(b, m); keep_asking(b, 'get_hover')\n"
        "bridges[0].cleanup()\n"
        "time.sleep(0.2)\n"
        "sys.exit(0)\n",
        0,
        [],
    ),
    "unhandled_exception": (
        "b = LSPBridge()\n"
        "for _ in range(2): keep_asking(b, 'get_completions')\n"
        "time.sleep(0.15)\n"
        "raise RuntimeError('the kernel gave up')\n",
        1,
        TRACEBACK,
    ),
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
        "    b.get_hover(CODE, 2, 5)\n",
        0,
        [],
    ),
}


def stray_lines(stderr, allowed):
    return [line for line in stderr.splitlines() if not any(p.search(line) for p in allowed)]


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
    return (
        f"{len(bad)} of {rounds} children failed ({signals} by a signal); first: "
        f"status {rc}, stderr:\n{textwrap.indent(stderr[-3000:], '    ')}"
    )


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
        argv = [
            sys.executable,
            os.path.join(PLAYGROUND_DIR, "server.py"),
            "--port",
            str(busy.getsockname()[1]),
        ]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            return list(pool.map(lambda _: run_child(argv), range(rounds)))


def test_playground_on_a_busy_port_exits_cleanly():
    if not os.path.isfile(
        os.path.join(PLAYGROUND_DIR, "node_modules", "monaco-editor", "min", "vs", "loader.js")
    ):
        pytest.skip("Monaco is not installed (npm ci in playground/)")
    runs = run_playground_on_busy_port()
    bad = failures(runs, 1, PLAYGROUND_LINES)
    assert not bad, describe(bad, ROUNDS)
    assert all("cannot listen" in stderr for _, stderr in runs)


def test_children_run_this_build():
    """The children load the same module file, instrumented when this one is."""
    probe = (
        "import sys\n"
        "from corvane_master.python_server import lsp_bridge\n"
        "print(lsp_bridge.__file__)\n"
        "print('libasan' in open('/proc/self/maps').read())\n"
    )
    rc, out = run_child_stdout([sys.executable, "-c", probe])
    from corvane_master.python_server import lsp_bridge

    asan = "libasan" in open("/proc/self/maps").read()
    assert (rc, out.splitlines()) == (0, [lsp_bridge.__file__, str(asan)])


def run_child_stdout(argv):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert not p.stderr, p.stderr
    return p.returncode, p.stdout


# Jedi stand-in whose warm-up (or any script on `<warmup>`) holds the Jedi
# lock until the process ends, mostly inside finalizers, where an exception
# is reported as unraisable instead of raised; other scripts are Jedi's own.
HELD_WARMUP = """\
import json, types, time, warnings
from corvane_master.python_server import lsp_bridge as mod
import jedi

holding = threading.Event()

class Finalized:
    def __del__(self):
        time.sleep(0.005)

class HeldScript:
    def complete(self, **kw):
        holding.set()
        while True:
            Finalized()

def script(*, code, path, project):
    if path == "<warmup>":
        return HeldScript()
    return jedi.Script(code=code, path=path, project=project)

mod.jedi = types.SimpleNamespace(Script=script, Project=jedi.Project)
"""

# A forked child asks a list and exits with its outcome; the parent exits
# with the child's status, or kills it when it hangs.
FORKED_CHILD_ASKS = """\
pid = os.fork()
if pid == 0:
    r = b.get_completions(CODE, 2, 5)
    labels = [c["label"] for c in r["completions"]]
    os._exit(0 if r["error"] is None and "path" in labels else 1)
deadline = time.monotonic() + 50  # the child starts a helper process of its own
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        sys.exit(os.waitstatus_to_exitcode(status))
    time.sleep(0.05)
os.kill(pid, signal.SIGKILL)
sys.exit("child hung")
"""


def test_work_in_flight_at_exit_gets_stopped_results():
    """At exit the warm-up is stopped without a log line, a request waiting
    for the lock and a request running each return their result with the
    error "interpreter shutdown", and a call made afterwards returns the same
    at once; each thread's own code goes on."""
    script = (
        PRELUDE
        + HELD_WARMUP
        + textwrap.dedent("""\
        import atexit, logging, queue
        logging.basicConfig(level=logging.DEBUG, format="%(levelname)s %(message)s")
        results = queue.Queue()

        def report():
            for _ in range(2):
                print(results.get(timeout=10))
        # registered before the bridge, so it runs after the bridge's hook
        atexit.register(report)

        def request(method, *args):
            r = getattr(b, method)(*args)
            r2 = b.get_signature_help(CODE, 2, 5)  # waits for the lock, or after the stop
            results.put(f"{method} {json.dumps(r)} {json.dumps(r2)}")

        b = LSPBridge()
        holding.wait(10)
        threading.Thread(target=request, args=("get_hover", CODE, 2, 5), daemon=True).start()
        time.sleep(0.1)  # waiting for the lock by now
        threading.Thread(target=request, args=("get_diagnostics", "import os\\n"),
                         daemon=True).start()
        """)
    )
    p = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=CHILD_TIMEOUT
    )
    stopped = (
        '{"signatures": [], "activeSignature": 0, "activeParameter": 0, '
        '"error": "interpreter shutdown"}'
    )
    lines = sorted(p.stdout.splitlines())
    diagnostics, hover = lines
    assert hover == f'get_hover {{"contents": null, "error": "interpreter shutdown"}} {stopped}'
    # the diagnostics request ran on its own (it takes no Jedi lock) or was stopped
    assert diagnostics.startswith("get_diagnostics {") and diagnostics.endswith(stopped)
    assert p.returncode == 0
    assert not stray_lines(p.stderr, [re.compile(r"^(DEBUG|INFO) \[LSP\] ")]), p.stderr
    assert "Preloaded" not in p.stderr


def test_signal_handler_runs_while_waiting_for_the_jedi_lock():
    """The main thread waiting for the lock still runs a SIGTERM handler."""
    script = (
        PRELUDE
        + HELD_WARMUP
        + textwrap.dedent("""\
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(5))
        b = LSPBridge()
        holding.wait(10)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGTERM)).start()
        b.get_completions(CODE, 2, 5)
        print("request returned", flush=True)
        """)
    )
    rc, stderr = run_child([sys.executable, "-c", script])
    assert (rc, stray_lines(stderr, [])) == (5, [])


def test_forked_child_while_the_warmup_holds_the_lock_can_request():
    """A child forked while the warm-up holds the Jedi lock has only the
    forking thread: its bridge takes the lock and answers."""
    script = (
        PRELUDE
        + HELD_WARMUP
        + textwrap.dedent("""\
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        b = LSPBridge()
        holding.wait(10)
        """)
        + FORKED_CHILD_ASKS
    )
    rc, stderr = run_child([sys.executable, "-c", script])
    assert (rc, stray_lines(stderr, [])) == (0, [])


def test_forked_child_while_a_request_waits_and_a_time_limit_is_set_can_request():
    """Forked while the warm-up holds the Jedi lock, a request thread waits
    for it and the time limit's watcher waits for a stretch: the fork
    handler takes the mutexes in order before the fork and the parent goes
    on; the child, with none of those threads, takes the lock and answers
    within its own limit."""
    script = (
        PRELUDE
        + HELD_WARMUP
        + textwrap.dedent("""\
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        mod.set_request_time_limit(30)
        b = LSPBridge()
        holding.wait(10)
        asking = threading.Event()
        def ask():
            asking.set()
            b.get_completions(CODE, 2, 5)
        threading.Thread(target=ask, daemon=True).start()
        asking.wait(10)
        """)
        + FORKED_CHILD_ASKS
    )
    rc, stderr = run_child([sys.executable, "-c", script])
    assert (rc, stray_lines(stderr, [])) == (0, [])


def test_constructions_leave_the_exit_callbacks_alone():
    """The exit hook is moved behind the finalizers' callback once, not on
    every construction (atexit keeps a slot for each callback it removes)."""
    import atexit
    from conftest import join_warmups
    from corvane_master.python_server.lsp_bridge import LSPBridge

    LSPBridge().cleanup()
    before = atexit._ncallbacks()
    for _ in range(10):
        LSPBridge().cleanup()
    join_warmups()
    assert atexit._ncallbacks() == before


def test_reimports_add_no_exit_callbacks_and_exit_cleanly():
    """The hooks are the process's: copies loaded again register none, and a
    request in flight on a later copy is stopped at exit as on the first."""
    script = textwrap.dedent("""
        import atexit, importlib, sys, threading
        name = "corvane_master.python_server.lsp_bridge"
        mod = importlib.import_module(name)
        mod.LSPBridge().cleanup()
        before = atexit._ncallbacks()
        for _ in range(3):
            sys.modules.pop(name)
            delattr(sys.modules["corvane_master.python_server"], "lsp_bridge")
            mod = importlib.import_module(name)
            mod.LSPBridge().cleanup()
        print(atexit._ncallbacks() - before, flush=True)
        bridge = mod.LSPBridge()
        threading.Thread(target=lambda: [bridge.get_completions("import os\\nos.", 2, 3)
                                         for _ in range(50)], daemon=True).start()
    """)
    p = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=CHILD_TIMEOUT
    )
    assert (p.returncode, p.stdout, stray_lines(p.stderr, [])) == (0, "0\n", [])


# A child forked while idle warming talks to Jedi's helper process: the
# child asks (or only exits) and the parent's requests, which talk to the
# helper too, must answer.
FORK_WHILE_WARMING = """\
import json, os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
os.environ["LSP_BRIDGE_IDLE_WARMING"] = "1"
from corvane_master.python_server import lsp_bridge as mod
mod._idle_warming(True, idle_delay=0.05)
mod.set_request_time_limit(60)
b = mod.LSPBridge()
imports = "import json, xml.dom, email.mime, http.client, urllib.request, asyncio\\n"
assert b.get_completions(imports + "json.", 2, 5)["error"] is None
deadline = time.monotonic() + 30
while not mod._idle_warming()["busy"] and time.monotonic() < deadline:
    time.sleep(0.001)
pid = os.fork()
if pid == 0:
    signal.alarm(60)
    ok = True
    if sys.argv[1] != "exit":
        for name in ("math.floor", "cmath.sqrt", "itertools.chain", "array.array"):
            r = b.get_hover(f"import {name.split('.')[0]}\\n{name}", 2, len(name))
            ok = ok and r["error"] is None and name.split(".")[1] in r["contents"]["value"]
    if sys.argv[1] == "os._exit":
        os._exit(0 if ok else 3)
    sys.exit(0 if ok else 3)
answers = []
def ask():
    for code in ["import json\\njson."] * 5 + ["import math\\nmath."]:
        r = b.get_completions(code, 2, len(code.split("\\n")[1]))
        answers.append([r["error"], len(r["completions"])])
asker = threading.Thread(target=ask, daemon=True)
asker.start()
asker.join(150)
deadline = time.monotonic() + 60
while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
    time.sleep(0.02)
if not done[0]:
    os.kill(pid, signal.SIGKILL)
print(json.dumps({"answers": answers, "child": os.waitstatus_to_exitcode(done[1]) if done[0] else
                  "hung", "busy_at_fork": mod._idle_warming()["steps"] > 0}))
"""


@pytest.mark.parametrize("child", ["os._exit", "sys.exit", "exit"])
def test_fork_while_warming_keeps_each_side_its_own_helper(child):
    """The child of a fork in the middle of background work gets a Jedi
    helper process of its own when it asks and exits without hanging; the
    parent's requests, on its own helper, all answer."""
    argv = [sys.executable, "-c", FORK_WHILE_WARMING, child]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(lambda _: run_child_stdout_any(argv), range(3)))
    for rc, out, stderr in runs:
        assert rc == 0, stderr
        got = json.loads(out.splitlines()[-1])
        assert got["child"] == 0, (got, stderr)
        assert len(got["answers"]) == 6, (got, stderr)
        assert all(err is None and n >= 3 for err, n in got["answers"]), (got, stderr)
        assert not stray_lines(stderr, []), stderr


def run_child_stdout_any(argv):
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=CHILD_TIMEOUT * 5)
    except subprocess.TimeoutExpired as e:
        return "hung", "", (e.stderr or b"").decode(errors="replace")
    return p.returncode, p.stdout, p.stderr


# The warm-up inside one long C call (the GIL released, as in a blocking read
# of Jedi's helper process while it starts on a loaded machine) when the
# process exits, coming back around two seconds later.
LONG_CALL_AT_EXIT = """\
import os, sys, threading, time, types
from corvane_master.python_server import lsp_bridge as mod
import jedi
holding = threading.Event()
class Slow:
    def complete(self, **kw):
        holding.set()
        time.sleep(float(sys.argv[1]))
        return []
def script(*, code, path, project):
    return Slow() if path == "<warmup>" else jedi.Script(code=code, path=path, project=project)
mod.jedi = types.SimpleNamespace(Script=script, Project=jedi.Project)
b = mod.LSPBridge()
holding.wait(10)
"""


def test_exit_waits_for_a_thread_inside_one_long_call():
    """A thread inside a method, blocked in one call past the two seconds
    the exit gives Python code to stop, is waited for: it used to come back
    while the interpreter finalized and crash the process."""
    argv = [sys.executable, "-X", "faulthandler", "-c", LONG_CALL_AT_EXIT]
    seconds = ["2.01", "2.02", "2.03", "2.05", "2.1", "2.5"] * 2
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        runs = list(pool.map(lambda s: run_child([*argv, s]), seconds))
    bad = failures(runs, 0, [])
    assert not bad, describe(bad, len(runs))


# The exit shapes beside busy loops, as on a loaded machine (the crash above
# showed only there): LSP_BRIDGE_EXIT_STRESS=<children per shape> (250 per
# shape, 2,000 children: about three minutes); off by default.
STRESS_ROUNDS = int(os.environ.get("LSP_BRIDGE_EXIT_STRESS", "0"))


@pytest.mark.skipif(not STRESS_ROUNDS, reason="LSP_BRIDGE_EXIT_STRESS is not set")
def test_exit_shapes_beside_busy_loops():
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(15)]
    try:
        argvs = [
            (shape, [sys.executable, "-X", "faulthandler", "-c", PRELUDE + SHAPES[shape][0]])
            for shape in SHAPES
            for _ in range(STRESS_ROUNDS)
        ]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            runs = list(pool.map(lambda a: (a[0], run_child(a[1])), argvs))
    finally:
        for loop in loops:
            loop.kill()
        for loop in loops:
            loop.wait()
    bad = [
        (shape, rc, stderr)
        for shape, (rc, stderr) in runs
        if rc != SHAPES[shape][1] or stray_lines(stderr, SHAPES[shape][2])
    ]
    assert not bad, f"{len(bad)} of {len(runs)} children failed; first: {bad[0]}"
