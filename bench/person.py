"""Background work as a person meets it: fresh processes, private empty
cache folders, the sides of each row taken in turn, medians of ROUNDS.

Every process gets cache folders of its own (LSP_BRIDGE_CACHE_DIR for the
bridge's store, XDG_CACHE_HOME for parso's and Jedi's caches), empty unless
the row says otherwise, so nothing an earlier process or the user left is
read. "on" is background work as shipped; "off" is LSP_BRIDGE_IDLE_WARMING=0.

Rows (each side's raw figures are printed under the table):
  os. every 1.5 s     after a buffer importing numpy and pandas was asked
                      about (background work to do), a warm `os.` list asked
                      every 1.5 s (after a first one): the median of the next
                      12 requests of a process, on and off
  first np./pd.       the first documented list of a new environment
                      against bare Jedi's first complete() of the same buffer
                      (with the bridge's project, nothing read of the
                      candidates)
  5 s after seen      a buffer importing numpy and pandas asked about (a
                      completion at its last line), 5 s of pause, then the
                      first `np.` (or `pd.`) list, against the same list's
                      steady time in that process (median of 3 more)
  exit while busy     a bridge busy with background work (a buffer importing
                      numpy, pandas and several stdlib packages asked about,
                      then until the
                      warming or the documentation workers report busy),
                      then sys.exit(0): the time from
                      the call to the process's end
  primed              a process whose read-only base store
                      (LSP_BRIDGE_BASE_CACHE_DIR) an earlier process filled,
                      its own store empty: first `np.`/`pd.` against bare
                      Jedi's first complete() with parso's cache filled (both
                      sides get a copy of the parso cache the priming left)
  memory              the kernel's resident memory (VmRSS) after a session:
                      the seen buffer, `os.`, `np.`, `pd.` each asked three
                      times 1.5 s apart, then 10 s idle; on and off

Run: .venv/bin/python bench/person.py [ROUNDS] [--rows os,first,seen,exit,primed,memory]
                                      [--workers N]

--workers N (or LSP_BRIDGE_DOC_WORKERS in the environment) is passed to every
bridge process as LSP_BRIDGE_DOC_WORKERS (the documentation workers' count;
0: none), so "on" means background work with that many workers.
"""

import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

_args = sys.argv[1:]
ROWS = _args.pop(_args.index("--rows") + 1).split(",") if "--rows" in _args else None
if ROWS:
    _args.remove("--rows")
WORKERS = os.environ.get("LSP_BRIDGE_DOC_WORKERS")
if "--workers" in _args:
    WORKERS = _args.pop(_args.index("--workers") + 1)
    _args.remove("--workers")
ROUNDS = int(_args[0]) if _args else 3
HAVE_LIBS = bool(importlib.util.find_spec("numpy") and importlib.util.find_spec("pandas"))

SEEN = "import numpy as np\nimport pandas as pd\n\nx = 1\nx"
LISTS = {
    "os.": "import os\nos.",
    "np.": "import numpy as np\nnp.",
    "pd.": "import pandas as pd\npd.",
}
BUSY = "import json, email, http.client, xml.dom.minidom, asyncio, logging.handlers\njson."
if HAVE_LIBS:  # the work a session importing the two gives the background
    BUSY = "import numpy as np\nimport pandas as pd\n" + BUSY

PRELUDE = r"""
import json, os, sys, threading, time
ARGS = json.loads(sys.argv[1])
def end_of(code):
    lines = code.split("\n")
    return len(lines), len(lines[-1])
def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1.0
"""

BRIDGE = (
    PRELUDE
    + r"""
from corvane_master.python_server import lsp_bridge as m
b = m.LSPBridge()
for th in threading.enumerate():
    if th.name == "LSP-corvane-preload":
        th.join()
def ask(code):
    t = time.perf_counter()
    r = b.get_completions(code, *end_of(code))
    return (time.perf_counter() - t) * 1e3, len(r["completions"])
out = {}
kind = ARGS["kind"]
if kind == "every":
    code = ARGS["code"]
    if ARGS.get("seen"):
        ask(SEEN_CODE)
        time.sleep(1.5)
    first, items = ask(code)
    xs = []
    for _ in range(12):
        time.sleep(1.5)
        xs.append(ask(code)[0])
    out = {"first": first, "times": xs, "ms": sorted(xs)[len(xs) // 2], "items": items}
elif kind == "first":
    out["ms"], out["items"] = ask(ARGS["code"])
    out["base_records_read"] = m._persisted_doc_cache().get("base_loaded_records")
elif kind == "seen":
    ask(SEEN_CODE)
    time.sleep(5)
    out["ms"], out["items"] = ask(ARGS["code"])
    xs = [ask(ARGS["code"])[0] for _ in range(3)]
    out.update(steady=sorted(xs)[1], steady_times=xs)
elif kind == "exit":
    ask(ARGS["code"])
    deadline = time.monotonic() + 60
    busy = False
    while time.monotonic() < deadline:
        # a warming step in the process, or the documentation workers' pool
        # with a module in hand
        pool = sys.modules.get("corvane_master.python_server._doc_pool")
        pool = pool and pool._pool
        if m._idle_warming()["busy"] or (pool and pool.stats()["busy"]):
            busy = True
            break
        time.sleep(0.01)
    print(json.dumps({"busy": busy, "t0": time.time()}), flush=True)
    sys.exit(0)
elif kind == "fill":
    for _ in range(8):
        before = m._completion_doc_cache()["stores"]
        ask(ARGS["code"])
        if m._completion_doc_cache()["stores"] == before:
            break
    b.cleanup()
    out["disk"] = m._persisted_doc_cache()
elif kind == "session":
    ask(SEEN_CODE)
    for code in ARGS["codes"]:
        for _ in range(3):
            time.sleep(1.5)
            ask(code)
    time.sleep(10)
    out["rss_mb"] = rss_mb()
    out["warming"] = {k: v for k, v in m._idle_warming().items() if isinstance(v, (int, float))}
print(json.dumps(out), flush=True)
""".replace("SEEN_CODE", repr(SEEN))
)

BARE = (
    PRELUDE
    + r"""
import tempfile, jedi
from corvane_master.python_server import lsp_bridge
stubs = os.path.join(os.path.dirname(os.path.abspath(lsp_bridge.__file__)), "stubs")
project = jedi.Project(tempfile.mkdtemp(), added_sys_path=[stubs])
code = ARGS["code"]
t = time.perf_counter()
c = jedi.Script(code, path=None, project=project).complete(*end_of(code))
print(json.dumps({"ms": (time.perf_counter() - t) * 1e3, "items": len(c)}), flush=True)
"""
)


def folders(root, template=None):
    """A new home under `root` holding the two cache folders a child uses (a
    copy of `template`'s when given), and the environment naming them."""
    home = tempfile.mkdtemp(dir=root)
    if template:
        shutil.copytree(template, home, dirs_exist_ok=True, symlinks=True)
    os.makedirs(os.path.join(home, "bridge"), 0o700, exist_ok=True)
    os.makedirs(os.path.join(home, "xdg"), exist_ok=True)
    return home, {
        "LSP_BRIDGE_CACHE_DIR": os.path.join(home, "bridge"),
        "XDG_CACHE_HOME": os.path.join(home, "xdg"),
    }


def environment(env, warming=True):
    e = {**os.environ, **env}
    for k in ("LSP_BRIDGE_IDLE_WARMING", "LSP_BRIDGE_BASE_CACHE_DIR", "LSP_BRIDGE_DOC_WORKERS"):
        e.pop(k, None)
    e.update(env)
    if not warming:
        e["LSP_BRIDGE_IDLE_WARMING"] = "0"
    if WORKERS is not None:
        e["LSP_BRIDGE_DOC_WORKERS"] = WORKERS
    return e


def run(script, args, env, warming=True):
    p = subprocess.run(
        [sys.executable, "-c", script, json.dumps(args)],
        capture_output=True,
        text=True,
        timeout=900,
        env=environment(env, warming),
    )
    if p.returncode != 0:
        raise SystemExit(p.stderr[-3000:])
    return json.loads(p.stdout.strip().splitlines()[-1])


def exit_time(env):
    """Seconds from sys.exit(0) in a busy bridge to the process's end."""
    p = subprocess.Popen(
        [sys.executable, "-c", BRIDGE, json.dumps({"kind": "exit", "code": BUSY})],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=environment(env),
    )
    line = p.stdout.readline()
    p.wait(timeout=300)
    ended = time.time()
    if not line:
        raise SystemExit(p.stderr.read()[-3000:])
    r = json.loads(line)
    return {"ms": (ended - r["t0"]) * 1e3, "busy": r["busy"], "rc": p.returncode}


def fmt(x):
    return f"{x:.0f}" if x >= 100 else f"{x:.1f}"


def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 else "-"


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]

    def line(r):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print()


def main():
    root = tempfile.mkdtemp(prefix="lsp-bench-person-")
    rows, raw = [], {}

    def turns(sides):
        """Each side's results, the sides run in turn ROUNDS times; a side is
        a function of a new home's environment."""
        got = {name: [] for name in sides}
        for _ in range(ROUNDS):
            for name, side in sides.items():
                home, env = folders(root, side.get("template"))
                got[name].append(side["run"](env))
                shutil.rmtree(home, True)
        for name, results in got.items():
            raw[name] = results
        return got

    def med(results, key="ms"):
        return statistics.median(r[key] for r in results)

    def chosen(row):
        return not ROWS or row in ROWS

    libs = ["np.", "pd."] if HAVE_LIBS else []
    try:
        if chosen("os"):
            code = LISTS["os."]
            got = turns(
                {
                    "os. every 1.5 s, on": {
                        "run": lambda env: run(
                            BRIDGE, {"kind": "every", "code": code, "seen": HAVE_LIBS}, env
                        )
                    },
                    "os. every 1.5 s, off": {
                        "run": lambda env: run(
                            BRIDGE,
                            {"kind": "every", "code": code, "seen": HAVE_LIBS},
                            env,
                            warming=False,
                        )
                    },
                }
            )
            on, off = med(got["os. every 1.5 s, on"]), med(got["os. every 1.5 s, off"])
            rows.append(
                ["warm os. asked every 1.5 s (ms)", fmt(on), "off: " + fmt(off), ratio(on, off)]
            )
        if chosen("first"):
            for case in libs:
                code = LISTS[case]
                got = turns(
                    {
                        f"first {case}": {
                            "run": lambda env, code=code: run(
                                BRIDGE, {"kind": "first", "code": code}, env
                            )
                        },
                        f"first {case}, bare": {
                            "run": lambda env, code=code: run(BARE, {"code": code}, env)
                        },
                    }
                )
                a, b = med(got[f"first {case}"]), med(got[f"first {case}, bare"])
                rows.append(
                    [
                        f"first documented {case} of a new environment (ms)",
                        fmt(a),
                        "bare Jedi: " + fmt(b),
                        ratio(a, b),
                    ]
                )
        if chosen("seen"):
            for case in libs:
                code = SEEN.rsplit("\n", 2)[0] + "\n" + case
                got = turns(
                    {
                        f"{case} 5 s after seen": {
                            "run": lambda env, code=code: run(
                                BRIDGE, {"kind": "seen", "code": code}, env
                            )
                        }
                    }
                )
                a, b = (
                    med(got[f"{case} 5 s after seen"]),
                    med(got[f"{case} 5 s after seen"], "steady"),
                )
                rows.append(
                    [
                        f"first {case} 5 s after a buffer importing it was seen (ms)",
                        fmt(a),
                        "steady: " + fmt(b),
                        ratio(a, b),
                    ]
                )
        if chosen("exit"):
            got = turns({"exit while busy": {"run": exit_time}})
            rows.append(
                [
                    "sys.exit(0) while background work runs (ms to end)",
                    fmt(med(got["exit while busy"])),
                    "busy: " + str(sum(r["busy"] for r in got["exit while busy"])) + f"/{ROUNDS}",
                    "-",
                ]
            )
        if chosen("primed"):
            for case in libs:
                code = LISTS[case]
                # the image: a store filled by an earlier process, and the parso cache it left
                primed, env = folders(root)
                filled = run(BRIDGE, {"kind": "fill", "code": code}, env)
                raw[f"primed {case}: priming"] = [filled["disk"]]
                base = os.path.join(primed, "base")
                os.rename(os.path.join(primed, "bridge"), base)
                for name in os.listdir(base):
                    os.chmod(os.path.join(base, name), 0o444)
                os.chmod(base, 0o555)
                parso_only = os.path.join(root, f"parso-{case}")
                os.makedirs(parso_only)
                shutil.copytree(os.path.join(primed, "xdg"), os.path.join(parso_only, "xdg"))

                def primed_side(env, code=code, base=base):
                    return run(
                        BRIDGE,
                        {"kind": "first", "code": code},
                        {**env, "LSP_BRIDGE_BASE_CACHE_DIR": base},
                    )

                got = turns(
                    {
                        f"primed {case}": {"template": parso_only, "run": primed_side},
                        f"primed {case}, bare filled": {
                            "template": parso_only,
                            "run": lambda env, code=code: run(BARE, {"code": code}, env),
                        },
                    }
                )
                a, b = med(got[f"primed {case}"]), med(got[f"primed {case}, bare filled"])
                rows.append(
                    [
                        f"first {case} with a primed read-only base store (ms)",
                        fmt(a),
                        "bare Jedi, parso filled: " + fmt(b),
                        ratio(a, b),
                    ]
                )
                os.chmod(base, 0o755)
        if chosen("memory"):
            codes = [LISTS["os."]] + [SEEN.rsplit("\n", 2)[0] + "\n" + c for c in libs]
            got = turns(
                {
                    "memory, on": {
                        "run": lambda env: run(BRIDGE, {"kind": "session", "codes": codes}, env)
                    },
                    "memory, off": {
                        "run": lambda env: run(
                            BRIDGE, {"kind": "session", "codes": codes}, env, warming=False
                        )
                    },
                }
            )
            on, off = med(got["memory, on"], "rss_mb"), med(got["memory, off"], "rss_mb")
            rows.append(
                [
                    "kernel resident memory after the session (MB)",
                    fmt(on),
                    "off: " + fmt(off),
                    ratio(on, off),
                ]
            )
    finally:
        shutil.rmtree(root, True)
    try:
        load = os.getloadavg()
    except OSError:
        load = (-1, -1, -1)
    print(
        f"Background work as a person meets it, medians of {ROUNDS} fresh processes "
        f"(workers: {WORKERS if WORKERS is not None else 'default'}; load average at the end "
        f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, {os.cpu_count()} cores)\n"
    )
    table(["what a person meets", "bridge", "for comparison", "ratio"], rows)
    print("Raw figures (each side's results, in the order run):\n")
    for name, results in raw.items():
        print(f"{name}:")
        for r in results:
            print("   ", json.dumps(r, sort_keys=True))
    print()


if __name__ == "__main__":
    main()
