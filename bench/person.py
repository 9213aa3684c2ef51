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
  others              a first-ever `np.` list asked on one thread while the
                      kernel's other requests (a hover and a signature of
                      other buffers, a warm `os.` list, in turn, 0.2 s
                      apart, each answered once before) run on another:
                      their median and longest latency while the list runs,
                      on and off

Run: .venv/bin/python bench/person.py [ROUNDS] [--rows os,first,seen,exit,primed,memory,others]
                                      [--workers N] [--against PYTHON]

--workers N (or LSP_BRIDGE_DOC_WORKERS in the environment) is passed to every
bridge process as LSP_BRIDGE_DOC_WORKERS (the documentation workers' count;
0: none), so "on" means background work with that many workers.

--against PYTHON runs every side a second time, in turn with this build's,
with another environment's interpreter (another build of the package), and
prints its rows beside this build's, marked "[against]".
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
AGAINST = None
if "--against" in _args:
    AGAINST = _args.pop(_args.index("--against") + 1)
    _args.remove("--against")
ROUNDS = int(_args[0]) if _args else 3
CHILD = [sys.executable]  # the interpreter of the side being run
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
elif kind == "others":
    import statistics
    others = [
        ("hover", "import os\nos.getcwd", 2, 5),
        ("signature", "print(len(", 1, 10),
        ("list", "import os\nos.", 2, 3),
    ]
    def other(i):
        what, code, line, column = others[i % len(others)]
        t = time.perf_counter()
        if what == "hover":
            b.get_hover(code, line, column)
        elif what == "signature":
            b.get_signature_help(code, line, column)
        else:
            b.get_completions(code, line, column)
        return (time.perf_counter() - t) * 1e3
    for i in range(len(others)):  # their first answers, before the list
        other(i)
    steady = [other(i) for i in range(2 * len(others))]
    listed = {}
    th = threading.Thread(target=lambda: listed.update(ms=ask(ARGS["code"])[0]))
    th.start()
    xs, i = [], 0
    while th.is_alive():
        xs.append(other(i))
        i += 1
        time.sleep(0.2)
    th.join()
    out = {"list_ms": listed["ms"], "times": [round(x, 1) for x in xs],
           "ms": statistics.median(xs), "max": max(xs), "steady": statistics.median(steady)}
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
        [CHILD[0], "-c", script, json.dumps(args)],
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
        [CHILD[0], "-c", BRIDGE, json.dumps({"kind": "exit", "code": BUSY})],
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

    builds = [("", sys.executable)] + ([(" [against]", AGAINST)] if AGAINST else [])

    class Got(dict):
        """Each side's results for this build; `against`: the other build's."""

    def turns(sides, against=True):
        """Each side's results, the sides (and the builds, unless not
        `against`) run in turn ROUNDS times; a side is a function of a new
        home's environment."""
        got, other = Got({name: [] for name in sides}), {name: [] for name in sides}
        got.against = other
        for _ in range(ROUNDS):
            for name, side in sides.items():
                for tag, exe in builds if against else builds[:1]:
                    CHILD[0] = exe
                    home, env = folders(root, side.get("template"))
                    (other if tag else got)[name].append(side["run"](env))
                    shutil.rmtree(home, True)
        CHILD[0] = sys.executable
        for tag, results in (("", got), (" [against]", other)):
            if tag and not (AGAINST and against):
                continue
            for name, rs in results.items():
                raw[name + tag] = rs
        return got

    def add(label, got, figures, prefix):
        """The row of this build and the other's: `figures(got)` gives the
        bridge's figure and the comparison's."""
        for tag, g in [("", got)] + ([(" [against]", got.against)] if AGAINST else []):
            a, b = figures(g)
            rows.append([label + tag, fmt(a), prefix + fmt(b), ratio(a, b)])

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
            add(
                "warm os. asked every 1.5 s (ms)",
                got,
                lambda g: (med(g["os. every 1.5 s, on"]), med(g["os. every 1.5 s, off"])),
                "off: ",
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
                add(
                    f"first documented {case} of a new environment (ms)",
                    got,
                    lambda g, case=case: (med(g[f"first {case}"]), med(g[f"first {case}, bare"])),
                    "bare Jedi: ",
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
                add(
                    f"first {case} 5 s after a buffer importing it was seen (ms)",
                    got,
                    lambda g, case=case: (
                        med(g[f"{case} 5 s after seen"]),
                        med(g[f"{case} 5 s after seen"], "steady"),
                    ),
                    "steady: ",
                )
        if chosen("exit"):
            got = turns({"exit while busy": {"run": exit_time}})
            for tag, g in [("", got)] + ([(" [against]", got.against)] if AGAINST else []):
                rows.append(
                    [
                        "sys.exit(0) while background work runs (ms to end)" + tag,
                        fmt(med(g["exit while busy"])),
                        "busy: " + str(sum(r["busy"] for r in g["exit while busy"])) + f"/{ROUNDS}",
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

                # this build's only: the store holds this build's records
                got = turns(
                    {
                        f"primed {case}": {"template": parso_only, "run": primed_side},
                        f"primed {case}, bare filled": {
                            "template": parso_only,
                            "run": lambda env, code=code: run(BARE, {"code": code}, env),
                        },
                    },
                    against=False,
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
            add(
                "kernel resident memory after the session (MB)",
                got,
                lambda g: (med(g["memory, on"], "rss_mb"), med(g["memory, off"], "rss_mb")),
                "off: ",
            )
        if chosen("others") and HAVE_LIBS:
            code = LISTS["np."]
            got = turns(
                {
                    "others during first np., on": {
                        "run": lambda env: run(BRIDGE, {"kind": "others", "code": code}, env)
                    },
                    "others during first np., off": {
                        "run": lambda env: run(
                            BRIDGE, {"kind": "others", "code": code}, env, warming=False
                        )
                    },
                }
            )
            for key, what in (("ms", "median"), ("max", "longest")):
                add(
                    f"other requests while a first-ever np. runs, {what} (ms)",
                    got,
                    lambda g, key=key: (
                        med(g["others during first np., on"], key),
                        med(g["others during first np., off"], key),
                    ),
                    "off: ",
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
