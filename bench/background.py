"""Background work as a person meets it: documentation workers, idle warming
in the process and no background work, side by side (docs/doc-workers.md).

    .venv/bin/python bench/background.py [--rounds N] [--rows NAME...]

Every measurement is a fresh process with private, empty cache folders
(LSP_BRIDGE_CACHE_DIR and XDG_CACHE_HOME, where parso's cache lives); the
sides of a row run in turn in each round (the machine is shared). Sides:

  workers     as shipped: documentation workers (one a core but one)
  in kernel   idle warming in the process (LSP_BRIDGE_DOC_WORKERS=0)
  off         no background work (LSP_BRIDGE_IDLE_WARMING=0)
  bare Jedi   jedi.Script(...).complete() of the same buffer, no bridge

Rows:

  os-paced    a buffer importing os, json, argparse, numpy and pandas; the
              warm `os.` list asked every 1.5 s, 8 times (median of each
              process's requests)
  seen        the first `np.` / `pd.` 5 s after a buffer importing numpy and
              pandas was seen (a diagnostics request), then its steady time
              (the median of 3 more, each with an edited buffer)
  first-ever  the first documented `np.` / `pd.` of a new environment, asked
              at once, against bare Jedi's first complete()
  exit        `sys.exit(0)` 1.5 s after a buffer importing numpy and pandas
              was seen: the time from the call to the process's end
  memory      after `seen` with numpy: the kernel's resident memory, and the
              workers' (their sum) apart

Prints a table a row: medians over the rounds, each side's ratio to the
row's reference side, and the machine's load average at the start and end.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

SIDES = {
    "workers": {},
    "in kernel": {"LSP_BRIDGE_DOC_WORKERS": "0"},
    "off": {"LSP_BRIDGE_IDLE_WARMING": "0"},
}
MODULES = {"np.": ("numpy", "np"), "pd.": ("pandas", "pd")}
BUFFER = "import os\nimport json\nimport argparse\nimport numpy as np\nimport pandas as pd\n"

PRELUDE = """
import json, os, sys, threading, time
from corvane_master.python_server import lsp_bridge as m

def bridge():
    b = m.LSPBridge()
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload":
            t.join()
    return b

def ask(b, code):
    lines = code.split("\\n")
    t = time.perf_counter()
    r = b.get_completions(code, len(lines), len(lines[-1]))
    assert r["error"] is None and r["completions"], r
    return time.perf_counter() - t

def rss(pid="self"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0

def out(v):
    print("RESULT " + json.dumps(v), flush=True)
"""

SCRIPTS = {
    "os-paced": """
b = bridge()
code = BUFFER + "os."
b.get_diagnostics(BUFFER, "main")
for _ in range(3):  # the list documented, whichever side
    ask(b, code)
times = []
for i in range(8):
    time.sleep(1.5)
    times.append(ask(b, BUFFER + f"x = {i}\\nos."))
out({"median": statistics.median(times), "max": max(times)})
""",
    "seen": """
b = bridge()
b.get_diagnostics(BUFFER, "main")
time.sleep(5)
code = BUFFER + ALIAS + "."
first = ask(b, code)
steady = statistics.median(ask(b, BUFFER + f"y = {i}\\n" + ALIAS + ".") for i in range(3))
workers = 0
try:
    from corvane_master.python_server import _doc_pool
    if _doc_pool._pool is not None:
        workers = sum(rss(p) for p in _doc_pool._pool.stats()["pids"])
except ImportError:
    pass
out({"first": first, "steady": steady, "rss": rss(), "workers_rss": workers})
""",
    "first-ever": """
if BARE:
    import jedi
    t = time.perf_counter()
    lines = (BUFFER + ALIAS + ".").split("\\n")
    jedi.Script(BUFFER + ALIAS + ".").complete(len(lines), len(lines[-1]))
    out({"first": time.perf_counter() - t})
else:
    b = bridge()
    out({"first": ask(b, BUFFER + ALIAS + ".")})
""",
    "exit": """
b = bridge()
b.get_diagnostics(BUFFER, "main")
time.sleep(1.5)
print("EXIT " + repr(time.time()), flush=True)
sys.exit(0)
""",
}


def child(row, env, alias="np", bare=False):
    with tempfile.TemporaryDirectory() as folder:
        environment = {
            **os.environ,
            "LSP_BRIDGE_CACHE_DIR": os.path.join(folder, "store"),
            "XDG_CACHE_HOME": os.path.join(folder, "xdg"),
            **env,
        }
        environment.pop("LSP_BRIDGE_TESTS_ROOT", None)
        code = (
            PRELUDE
            + f"import statistics\nBUFFER = {BUFFER!r}\nALIAS = {alias!r}\nBARE = {bare!r}\n"
            + textwrap.dedent(SCRIPTS[row])
        )
        p = subprocess.Popen(
            [sys.executable, "-c", code],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=environment,
        )
        stdout, stderr = p.communicate(timeout=900)
        ended = time.time()
    if p.returncode:
        raise RuntimeError(f"{row}: exit {p.returncode}: {stderr[-2000:]}")
    for line in stdout.splitlines():
        if line.startswith("EXIT "):
            return {"exit": ended - float(line[5:])}
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise RuntimeError(f"{row}: no result: {stderr[-2000:]}")


def load():
    return " / ".join(f"{x:.1f}" for x in os.getloadavg())


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--rows", nargs="+", default=list(SCRIPTS) + ["memory"], choices=list(SCRIPTS) + ["memory"]
    )
    a = parser.parse_args(argv)
    print(f"load average at the start: {load()}", file=sys.stderr)
    got = {}

    def note(key, value):
        got.setdefault(key, []).append(value)

    for r in range(a.rounds):
        for row in a.rows:
            if row == "os-paced":
                for side, env in SIDES.items():
                    note(("os-paced", side), child("os-paced", env)["median"])
            elif row in ("seen", "memory"):
                if row == "memory" and "seen" in a.rows:
                    continue  # measured with `seen`
                for label, (_, alias) in MODULES.items():
                    for side, env in SIDES.items():
                        res = child("seen", env, alias)
                        note(("seen " + label, side), res["first"])
                        note(("steady " + label, side), res["steady"])
                        if alias == "np":
                            note(("kernel RSS", side), res["rss"])
                            note(("workers' RSS", side), res["workers_rss"])
            elif row == "first-ever":
                for label, (_, alias) in MODULES.items():
                    for side in ("workers", "in kernel"):
                        note(("first-ever " + label, side), child(row, SIDES[side], alias)["first"])
                    note(
                        ("first-ever " + label, "bare Jedi"),
                        child(row, {}, alias, bare=True)["first"],
                    )
            elif row == "exit":
                for side in ("workers", "in kernel"):
                    note(("exit", side), child("exit", SIDES[side])["exit"])
        print(f"round {r + 1} done, load {load()}", file=sys.stderr)

    print(f"Background work, fresh processes, medians of {a.rounds} round(s)")
    print(f"load average at the end: {load()}\n")
    print("| what | side | median | rounds | vs |")
    print("|---|---|---|---|---|")
    reference = {
        "os-paced": "off",
        "kernel RSS": "off",
        "workers' RSS": "off",
        "exit": None,
    }
    for (what, side), xs in got.items():
        ref_side = reference.get(what)
        if ref_side is None and what.startswith("first-ever"):
            ref_side = "bare Jedi"
        if ref_side is None and what.startswith("seen"):
            ref_side = "steady:" + what.split()[-1]
        unit = "MiB" if "RSS" in what else "ms"
        scale = 1 / 2**20 if unit == "MiB" else 1e3
        value = med(xs) * scale
        ratio = ""
        if ref_side and ref_side.startswith("steady:"):
            steady = got.get(("steady " + ref_side[7:], side))
            if steady and med(steady):
                ratio = f"{med(xs) / med(steady):.1f}x its steady"
        elif ref_side and ref_side != side and got.get((what, ref_side)):
            base = med(got[(what, ref_side)])
            if base:
                ratio = f"{med(xs) / base:.2f}x {ref_side}"
        raw = ", ".join(f"{x * scale:.0f}" for x in xs)
        print(f"| {what} | {side} | {value:.1f} {unit} | {raw} | {ratio} |")


if __name__ == "__main__":
    main()
