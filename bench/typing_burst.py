"""Typing burst against the playground server: how long after the last
keystroke the last completion list arrives.

    .venv/bin/python bench/typing_burst.py                  # this tree's server
    .venv/bin/python bench/typing_burst.py --against main   # and main's, side by side

Each server runs as its own process (`playground/server.py --port 0`, a real
bridge); a revision given with --against has its server.py and page copied
into a temporary directory beside this tree's samples and Monaco. A burst
types TEXT (71 characters) at the end of a buffer, one key each --interval
ms, and sends one completion request per key as the page does (the buffer,
the cursor, its tab as `path`, the saved tabs as `modules`, the buffer as
`dirty_files`), each on its own connection. Like an editor cancelling the
request it no longer needs, a keystroke closes the previous request's
connection if that is still unanswered. Measured: the time from sending the
last keystroke's request to its answer. The buffers are the playground's
`main` tab, a 3,300-line one (the start of the standard library's
inspect.py, with the `main` tab's imports at its end) and argparse.py with
those imports; the argparse burst runs once more with the page's
diagnostics of the buffer asked for every DIAGNOSTICS_EVERY keys (as after
a pause), the previous one closed if still unanswered. A last table times
one completion alone and behind two diagnostics runs of a 3,500-line
buffer (the start of typing.py): one run going and one queued, as a pause
and a next pause leave them, and both queued (two tabs) behind a completion
still going. Last, with Playwright and Chromium at hand, each server's own
page (a revision's too) is typed into in headless Chromium: argparse.py
pasted, words such as `parser.add_argument` typed after a pause in which the
page runs its diagnostics; measured from the last key to the list on screen.
With --idle, each burst is also run while one more connection stays open and
silent, as a browser keeps a spare one. Before each burst the server is let
finish what it still has (one request waited for), and the
servers take turns, so the machine's noise falls on both alike. Printed:
medians and quartiles over --rounds bursts, and how many requests of a burst
were answered before being cancelled.
"""

import argparse
import asyncio
import inspect
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PLAYGROUND = os.path.join(ROOT, "playground")

TEXT = 'total = shapes.Circle(2.0).area() + disc.area() + len(greet("a", True))'
assert len(TEXT) == 71
IMPORTS = "import shapes\nfrom text_tools import greet\ndisc = shapes.Circle(1.5)\n"
BIG_LINES = 3300
DIAGNOSED_LINES = 3500
DIAGNOSTICS_EVERY = 12


def samples():
    sys.path.insert(0, PLAYGROUND)
    import server

    return server.load_samples()


def big_buffer(size=BIG_LINES, module=inspect):
    """The start of `module`'s source up to its first top-level statement from
    line `size` on, followed by IMPORTS."""
    lines = inspect.getsource(module).splitlines(keepends=True)
    cut = min(
        i
        for i in range(size, len(lines))
        if lines[i][:1].isalpha() and not lines[i].startswith(("else", "elif", "except", "finally"))
    )
    return "".join(lines[:cut]) + "\n" + IMPORTS


def argparse_buffer():
    """argparse.py as pasted into a tab, followed by IMPORTS."""
    import argparse

    return inspect.getsource(argparse) + "\n" + IMPORTS


class Server:
    """One playground server process on a free port."""

    def __init__(self, name, script):
        self.name = name
        # Its standard error goes to a file (a pipe nobody reads could fill),
        # so that a server that does not start can say why.
        self.stderr = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(
            [sys.executable, script, "--port", "0"],
            stdout=subprocess.PIPE,
            stderr=self.stderr,
            text=True,
        )
        for line in self.proc.stdout:
            if line.startswith("Playground running"):
                self.port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
                break
        else:
            self.proc.wait(10)
            self.stderr.seek(0)
            reason = self.stderr.read().strip() or f"exit status {self.proc.returncode}"
            raise SystemExit(f"{name}: the server did not start ({script}):\n{reason}")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.stderr.close()


def git_show(rev, path):
    return subprocess.run(
        ["git", "-C", ROOT, "show", f"{rev}:{path}"], check=True, capture_output=True, text=True
    ).stdout


def old_server(rev, tmp):
    """`rev`'s server.py and page in `tmp`, beside links to this tree's samples and Monaco."""
    text = git_show(rev, "playground/server.py")
    os.mkdir(os.path.join(tmp, "static"))
    for name in os.listdir(os.path.join(PLAYGROUND, "static")):
        with open(os.path.join(tmp, "static", name), "w") as f:
            f.write(git_show(rev, f"playground/static/{name}"))
    for name in ("samples", "node_modules"):
        os.symlink(os.path.join(PLAYGROUND, name), os.path.join(tmp, name))
    path = os.path.join(tmp, "server.py")
    with open(path, "w") as f:
        f.write(text)
    return path


async def post(port, body, endpoint=b"completions"):
    """The status of one request (a completion unless `endpoint` says otherwise)."""
    data = json.dumps(body).encode()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(
            b"POST /api/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % (endpoint, port, len(data)) + data
        )
        await writer.drain()
        answer = await reader.read()
        return int(answer.split(b" ", 2)[1])
    finally:
        writer.close()


def request_body(tab, base, typed, modules):
    code = base + typed
    return {
        "code": code,
        "line": code.count("\n") + 1,
        "column": len(typed),
        "path": tab,
        "modules": modules,
        "dirty_files": {tab: code},
    }


def diagnostics_body(tab, code, modules):
    return {"code": code, "module_name": tab, "modules": modules, "dirty_files": {tab: code}}


async def burst(port, tab, base, modules, interval, idle, diagnose=False):
    """Seconds from the last keystroke's request to its answer; answered count."""
    if idle:
        _, spare = await asyncio.open_connection("127.0.0.1", port)
    try:
        return await _burst(port, tab, base, modules, interval, diagnose)
    finally:
        if idle:
            spare.close()


async def _burst(port, tab, base, modules, interval, diagnose):
    pending = checking = None
    answered = 0
    start = time.monotonic()
    for k in range(1, len(TEXT) + 1):
        await asyncio.sleep(max(0.0, start + k * interval - time.monotonic()))
        if pending is not None:
            if pending.done():
                answered += pending.exception() is None and pending.result() == 200
            else:
                pending.cancel()  # closes its connection
        if diagnose and k % DIAGNOSTICS_EVERY == 0:
            if checking is not None:
                checking.cancel()
            checking = asyncio.ensure_future(
                post(port, diagnostics_body(tab, base + TEXT[: k - 1], modules), b"diagnostics")
            )
            await asyncio.sleep(0)
        sent = time.monotonic()
        pending = asyncio.ensure_future(post(port, request_body(tab, base, TEXT[:k], modules)))
    status = await pending
    assert status == 200, status
    took = time.monotonic() - sent
    if checking is not None:
        checking.cancel()
    return took, answered + 1


async def behind_diagnostics(port, tab, base, modules, ahead):
    """Seconds for one completion at the end of `base` (after "disc.") sent
    after what `ahead` says: nothing (None), two diagnostics runs of the
    buffer ("going": the first has started), or a completion still going and
    two diagnostics runs of the buffer in two tabs queued behind it ("queued")."""
    body = request_body(tab, base, "disc.", modules)
    runs = []
    sends = {
        None: [],
        "going": [(tab, b"diagnostics")] * 2,
        "queued": [(tab, b"completions"), (tab, b"diagnostics"), (tab + "2", b"diagnostics")],
    }
    for name, endpoint in sends[ahead]:
        first = (
            request_body(tab, base, "disc", modules)
            if endpoint == b"completions"
            else diagnostics_body(name, base, modules)
        )
        runs.append(asyncio.ensure_future(post(port, first, endpoint)))
        await asyncio.sleep(0.005)
    sent = time.monotonic()
    status = await post(port, body)
    took = time.monotonic() - sent
    assert status == 200, status
    await asyncio.gather(*runs)
    return took


async def settle(port, tab, base, modules):
    """Waits until the server has worked off what earlier bursts left."""
    await post(port, request_body(tab, base, "", modules))
    await asyncio.sleep(0.3)


# Words typed into the page, each after a pause in which the page runs its
# diagnostics of the buffer (argparse.py with a parser at its end).
PAGE_WORDS = [
    "parser.add_argument",
    "parser.parse_args",
    "parser.format_help",
    "parser.add_subparsers",
    "parser.print_usage",
]


def browser_bursts(servers, rounds):
    """Each server's own page in headless Chromium (when Playwright and
    Chromium are there): argparse.py pasted into the main tab, then each of
    PAGE_WORDS typed at the end, keys 30-80 ms apart after a 0.3-0.9 s pause;
    measured: last key to a list on screen that holds the word."""
    import random

    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        print("\nin the browser: skipped (Playwright is not installed)")
        return
    chromium = os.environ.get("LSP_BRIDGE_CHROMIUM") or shutil.which("chromium")
    if not chromium:
        print("\nin the browser: skipped (no chromium on PATH, nor LSP_BRIDGE_CHROMIUM)")
        return
    import argparse as pasted_module

    code = inspect.getsource(pasted_module) + "\nparser = ArgumentParser()\n"
    print(
        f"\nin the browser, {code.count(chr(10)):,}-line buffer (argparse.py): "
        f"{len(PAGE_WORDS)} words x {rounds} rounds, last key -> list ms\n"
    )
    print(f"{'server':<12} {'median':>7} {'p90':>7} {'max':>7}")
    rng = random.Random(23)
    results = {s.name: [] for s in servers}
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium, headless=True)
        pages = {}
        for s in servers:
            page = browser.new_context().new_page()
            page.set_default_timeout(30_000)
            page.goto(f"http://127.0.0.1:{s.port}/")
            page.wait_for_function("window.playground && window.playground.ready")
            page.evaluate("c => window.playground.editor.getModel().setValue(c)", code)
            pages[s.name] = page
        for r in range(rounds + 1):
            for s in servers if r % 2 == 0 else servers[::-1]:
                page = pages[s.name]
                for word in PAGE_WORDS:
                    page.evaluate("""() => {
                        const ed = window.playground.editor, m = ed.getModel();
                        const n = m.getLineCount();
                        ed.executeEdits('bench', [{range: new window.playground.monaco.Range(
                            n, 1, n, m.getLineMaxColumn(n)), text: ''}]);
                        ed.setPosition({lineNumber: n, column: 1});
                        ed.focus();
                    }""")
                    page.keyboard.press("Escape")
                    page.wait_for_timeout(rng.uniform(300, 900))
                    for ch in word:
                        page.keyboard.type(ch)
                        time.sleep(rng.uniform(0.03, 0.08))
                    sent = page.evaluate("() => performance.now()")
                    page.wait_for_function(
                        """w => [...document.querySelectorAll(
                        '.suggest-widget.visible .monaco-list-row .label-name')]
                        .some(e => e.textContent === w)""",
                        arg=word.split(".")[-1],
                    )
                    if r:
                        results[s.name].append(page.evaluate("() => performance.now()") - sent)
        browser.close()
    for s in servers:
        xs = results[s.name]
        print(
            f"{s.name:<12} {statistics.median(xs):>7.0f} {p90(xs):>7.0f} {max(xs):>7.0f}",
            flush=True,
        )


def summary(xs):
    q = statistics.quantiles(xs, n=4, method="inclusive") if len(xs) > 1 else [xs[0]] * 3
    return q[1], q[0], q[2]


def p90(xs):
    return statistics.quantiles(xs, n=10, method="inclusive")[8] if len(xs) > 1 else xs[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--against", metavar="REV", help="also run this git revision's playground/server.py"
    )
    parser.add_argument("--rounds", type=int, default=7, help="bursts per server and buffer")
    parser.add_argument("--interval", type=float, default=40, help="ms between keystrokes")
    parser.add_argument(
        "--idle", action="store_true", help="also run each burst with a silent connection held open"
    )
    args = parser.parse_args()

    tabs = samples()
    big = big_buffer()
    tabs["big"] = big
    pasted = argparse_buffer()
    tabs["pasted"] = pasted
    buffers = [
        ("small buffer", "main", tabs["main"].rstrip("\n") + "\n", False),
        (f"{big.count(chr(10)):,}-line buffer", "big", big, False),
        (f"{pasted.count(chr(10)):,}-line buffer (argparse.py)", "pasted", pasted, False),
        ("  the same, diagnostics running", "pasted", pasted, True),
    ]
    tmp = tempfile.mkdtemp(prefix="typing-burst-")
    servers = []
    try:
        servers.append(Server("this tree", os.path.join(PLAYGROUND, "server.py")))
        if args.against:
            servers.append(Server(args.against, old_server(args.against, tmp)))
        print(
            f"{len(TEXT)} keys, one each {args.interval:g} ms; medians (quartiles) over "
            f"{args.rounds} bursts after one warm-up burst\n"
        )
        print(
            f"{'buffer':<38} {'server':<12} {'last key -> answer ms':>24} {'p90':>6} "
            f"{'answered':>9}"
        )
        cases = [
            (label, tab, base, idle, diagnose)
            for label, tab, base, diagnose in buffers
            for idle in ((False, True) if args.idle else (False,))
        ]
        for label, tab, base, idle, diagnose in cases:
            label += ", an idle connection" if idle else ""
            results = {s.name: ([], []) for s in servers}
            for r in range(args.rounds + 1):
                order = servers if r % 2 == 0 else servers[::-1]
                for s in order:
                    asyncio.run(settle(s.port, tab, base, tabs))
                    latency, answered = asyncio.run(
                        burst(s.port, tab, base, tabs, args.interval / 1000, idle, diagnose)
                    )
                    if r:
                        results[s.name][0].append(latency * 1000)
                        results[s.name][1].append(answered)
            for s in servers:
                lat, ans = results[s.name]
                med, lo, hi = summary(lat)
                print(
                    f"{label:<38} {s.name:<12} {med:>9.0f} ({lo:.0f}-{hi:.0f}){'':>4} "
                    f"{p90(lat):>6.0f} {statistics.median(ans):>6.0f}/{len(TEXT)}",
                    flush=True,
                )
            if len(servers) == 2:
                a, b = (statistics.median(results[s.name][0]) for s in servers)
                print(
                    f"{'':<38} {'ratio':<12} {b / a:>9.1f}x ({servers[1].name} / this tree)",
                    flush=True,
                )
        import typing

        diagnosed = big_buffer(DIAGNOSED_LINES, typing)
        tabs["diagnosed"] = diagnosed
        print(
            f'\none completion ("disc.") at the end of a {diagnosed.count(chr(10)):,}-line '
            f"buffer; medians over {args.rounds} after one warm-up\n"
        )
        tabs["diagnosed2"] = diagnosed
        print(
            f"{'server':<12} {'alone ms':>9} {'one run going, one queued':>26} {'ratio':>6} "
            f"{'both queued':>12} {'ratio':>6}"
        )
        timed = {s.name: ([], [], []) for s in servers}
        for r in range(args.rounds + 1):
            for s in servers if r % 2 == 0 else servers[::-1]:
                for ahead, into in zip((None, "going", "queued"), timed[s.name]):
                    asyncio.run(settle(s.port, "diagnosed", diagnosed, tabs))
                    took = asyncio.run(
                        behind_diagnostics(s.port, "diagnosed", diagnosed, tabs, ahead)
                    )
                    if r:
                        into.append(took * 1000)
        for s in servers:
            alone, going, queued = (statistics.median(xs) for xs in timed[s.name])
            print(
                f"{s.name:<12} {alone:>9.0f} {going:>26.0f} {going / alone:>5.1f}x "
                f"{queued:>12.0f} {queued / alone:>5.1f}x",
                flush=True,
            )
        browser_bursts(servers, args.rounds)
    finally:
        for s in servers:
            s.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
