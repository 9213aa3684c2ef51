"""First answers in fresh processes, with the documentation cache on disk
empty and filled, beside bare Jedi's first complete().

Every process gets cache folders of its own: LSP_BRIDGE_CACHE_DIR for the
bridge's file and XDG_CACHE_HOME for parso's parse cache (and Jedi's), so no
side reads what the user's caches or an earlier round left. "first-ever"
starts with both empty; "filled" with a copy of the folders an earlier
process of the same kind left behind (that process asked until a request
stored nothing, then exited), a new copy for every run.

Each case has these sides, each run in a fresh process, the sides taken in
turn ROUNDS times (the machine is shared: turns spread its load over all):
  bare             jedi.Script over the buffer with a project like the
                   bridge's, and its first complete(), nothing read from the
                   candidates; first-ever
  bare, filled     the same with parso's cache filled by an earlier bare run
  bare documented  the same complete() and then what the bridge reads of
                   each candidate (type, first signature, docstring), in
                   Python: the library's own floor for a documented list;
                   first-ever
  off              a new bridge's first documented answer, the cache on disk
                   off (LSP_BRIDGE_CACHE_DIR=""), parso's cache empty
  first-ever       the same with both cache folders empty
  filled           the same with both folders filled by an earlier process
A side's time is its first request alone (the bridge made and its warm-up
joined before; idle warming as shipped, on: with a worker running, parso's
cache saves wait for an idle moment). Then `os.`'s requests 1-5 of a new
bridge against its steady time (the median of requests 6-10), the cache on
disk off and filled. The second table is, for the filled side, what reading
the file cost (read, and making the entries; "misses": the candidates the
first request still documented itself) against what computing those texts
costs on a warm Jedi (the request with the memory cache off minus the same
with it on), and what a write cost in the filling process (each one reads,
merges and writes the whole file; the mean, and how many there were).

Run: .venv/bin/python bench/persist.py [ROUNDS] [--against OTHER_PYTHON] [--cases os.,np.,pd.]

--against runs every bridge side also with another environment's
interpreter (another build of the bridge, with the same Jedi), in turn.
"""

import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

_args = sys.argv[1:]
# --against PYTHON: every bridge side also run by another build's interpreter, in turn
AGAINST = _args.pop(_args.index("--against") + 1) if "--against" in _args else None
if AGAINST:
    _args.remove("--against")
# --cases os.,np.: the cases to run (all by default)
CHOSEN = _args.pop(_args.index("--cases") + 1).split(",") if "--cases" in _args else None
if CHOSEN:
    _args.remove("--cases")
ROUNDS = int(_args[0]) if _args else 5

CASES = [
    ("os.", "import os\nos.", 2, 3),
    ("np.", "import numpy as np\nnp.", 2, 3),
    ("pd.", "import pandas as pd\npd.", 2, 3),
]
CASES = [
    c
    for c in CASES
    if (c[0] != "np." or importlib.util.find_spec("numpy"))
    and (c[0] != "pd." or importlib.util.find_spec("pandas"))
    and (not CHOSEN or c[0] in CHOSEN)
]

PRELUDE = """
import json, sys, threading, time
CODE, LINE, COLUMN = json.loads(sys.argv[1])
"""

BARE = (
    PRELUDE
    + """
import os, jedi
from corvane_master.python_server import lsp_bridge
stubs = os.path.join(os.path.dirname(os.path.abspath(lsp_bridge.__file__)), "stubs")
import tempfile
project = jedi.Project(tempfile.mkdtemp(), added_sys_path=[stubs])
t = time.perf_counter()
completions = jedi.Script(CODE, path=None, project=project).complete(LINE, COLUMN)
if "--documented" in sys.argv:
    sys.path.insert(0, sys.argv[sys.argv.index("--documented") + 1])
    import reference
    completions = reference.completion_items(completions)
print(json.dumps({"ms": (time.perf_counter() - t) * 1e3, "items": len(completions)}))
"""
)

BRIDGE = (
    PRELUDE
    + """
from corvane_master.python_server import lsp_bridge as m
b = m.LSPBridge()
for th in threading.enumerate():
    if th.name == "LSP-corvane-preload":
        th.join()
t = time.perf_counter()
r = b.get_completions(CODE, LINE, COLUMN)
ms = (time.perf_counter() - t) * 1e3
out = {"ms": ms, "items": len(r["completions"]), "memory": m._completion_doc_cache(),
       "disk": m._persisted_doc_cache()}
if "--sequence" in sys.argv:
    seq = [ms]
    for _ in range(9):
        t = time.perf_counter()
        b.get_completions(CODE, LINE, COLUMN)
        seq.append((time.perf_counter() - t) * 1e3)
    out.update(sequence=seq[:5], steady=sorted(seq[5:])[2])
if "--fill" in sys.argv:
    stores = out["memory"]["stores"]
    for _ in range(8):
        b.get_completions(CODE, LINE, COLUMN)
        now = m._completion_doc_cache()["stores"]
        if stores and now == stores:
            break
        stores = now
    # computing the texts on a warm Jedi: the memory cache off against on
    def timed(n=5):
        xs = []
        for _ in range(n):
            t = time.perf_counter()
            b.get_completions(CODE, LINE, COLUMN)
            xs.append((time.perf_counter() - t) * 1e3)
        return sorted(xs)[n // 2]
    on = timed()
    m._completion_doc_cache(False)
    off = timed()
    m._completion_doc_cache(True)
    out.update(compute_ms=off - on, warm_ms=on)
    b.cleanup()
    out["disk"] = m._persisted_doc_cache()
print(json.dumps(out))
"""
)


TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests")


def folders(root, template=None):
    """A new folder under `root` with the two cache folders a child uses
    (a copy of `template`'s when given), and the environment naming them."""
    home = tempfile.mkdtemp(dir=root)
    if template:
        shutil.copytree(template, home, dirs_exist_ok=True, symlinks=True)
    else:
        os.makedirs(os.path.join(home, "bridge"))
        os.makedirs(os.path.join(home, "xdg"))
    return home, {
        "LSP_BRIDGE_CACHE_DIR": os.path.join(home, "bridge"),
        "XDG_CACHE_HOME": os.path.join(home, "xdg"),
    }


def run(script, case, env, *extra, python=sys.executable):
    _, code, line, column = case
    environment = {**os.environ, **env}
    environment.pop("LSP_BRIDGE_IDLE_WARMING", None)
    p = subprocess.run(
        [python, "-c", script, json.dumps([code, line, column]), *extra],
        capture_output=True,
        text=True,
        timeout=600,
        env=environment,
    )
    if p.returncode != 0:
        raise SystemExit(p.stderr[-3000:])
    return json.loads(p.stdout.strip().splitlines()[-1])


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
    root = tempfile.mkdtemp(prefix="lsp-bench-persist-")
    builds = [("", sys.executable)] + ([("old ", AGAINST)] if AGAINST else [])
    first_rows, cost_rows, sequence_rows = [], [], []
    try:
        for case in CASES:
            # the folders earlier processes left: bare Jedi's, each build's
            bare_home, env = folders(root)
            run(BARE, case, env)
            filled = {}
            fill = {}
            for label, python in builds:
                filled[label], env = folders(root)
                fill[label] = run(BRIDGE, case, env, "--fill", python=python)
            sides = {
                "bare": (BARE, None, sys.executable, ()),
                "bare, filled": (BARE, bare_home, sys.executable, ()),
                "bare documented": (BARE, None, sys.executable, ("--documented", TESTS)),
            }
            for label, python in builds:
                sides[label + "off"] = (BRIDGE, "", python, ())
                sides[label + "first-ever"] = (BRIDGE, None, python, ())
                sides[label + "filled"] = (BRIDGE, filled[label], python, ())
            times = {side: [] for side in sides}
            loads, reads, misses = [], [], []
            for _ in range(ROUNDS):
                for side, (script, template, python, extra) in sides.items():
                    home, env = folders(root, template or None)
                    if template == "":
                        env["LSP_BRIDGE_CACHE_DIR"] = ""
                    r = run(script, case, env, *extra, python=python)
                    shutil.rmtree(home, True)
                    if side == "filled":
                        loads.append(r["memory"]["persisted_loads"])
                        reads.append(r["disk"]["read_ms"])
                        misses.append(r["memory"]["misses"])
                    times[side].append(r["ms"])
            med = {k: statistics.median(v) for k, v in times.items()}
            for label, _ in builds:
                first_rows.append(
                    [
                        case[0],
                        label.strip() or "this tree",
                        f"{med['bare']:.0f}",
                        f"{med['bare, filled']:.0f}",
                        f"{med['bare documented']:.0f}",
                        f"{med[label + 'off']:.0f}",
                        f"{med[label + 'first-ever']:.0f}",
                        f"{med[label + 'filled']:.0f}",
                        f"{med[label + 'first-ever'] / med['bare']:.2f}x",
                        f"{med[label + 'first-ever'] / med['bare documented']:.2f}x",
                        f"{med[label + 'filled'] / med['bare']:.2f}x",
                        f"{med[label + 'filled'] / med['bare, filled']:.2f}x",
                    ]
                )
            size = os.path.getsize(os.path.join(filled[""], "bridge", "doc-cache.bin"))
            f = fill[""]
            cost_rows.append(
                [
                    case[0],
                    f"{size / 1024:.0f} KiB",
                    int(statistics.median(loads)),
                    int(statistics.median(misses)),
                    f"{statistics.median(reads):.1f}",
                    f"{f['compute_ms']:.0f}",
                    f"{f['compute_ms'] / statistics.median(reads):.0f}x",
                    f"{f['disk']['write_ms'] / f['disk']['writes']:.1f} ({f['disk']['writes']})",
                ]
            )
            if case[0] == "os.":
                os_filled = filled
        # requests 1-5 of a new bridge against its steady time (requests 6-10)
        for label, python in builds if CASES[0][0] == "os." else ():
            for side, template in (("off", ""), ("filled", os_filled[label])):
                runs = []
                for _ in range(ROUNDS):
                    home, env = folders(root, template or None)
                    if template == "":
                        env["LSP_BRIDGE_CACHE_DIR"] = ""
                    runs.append(run(BRIDGE, CASES[0], env, "--sequence", python=python))
                    shutil.rmtree(home, True)
                seq = [statistics.median(r["sequence"][i] for r in runs) for i in range(5)]
                steady = statistics.median(r["steady"] for r in runs)
                sequence_rows.append(
                    [
                        label + side,
                        *(f"{x:.0f}" for x in seq),
                        f"{steady:.1f}",
                        f"{seq[1] / steady:.1f}x",
                    ]
                )
    finally:
        shutil.rmtree(root, True)
    print(f"First documented answer of a fresh process, ms (medians of {ROUNDS}, sides in turn)\n")
    table(
        [
            "case",
            "build",
            "bare Jedi",
            "bare, filled",
            "bare documented",
            "off",
            "first-ever",
            "filled",
            "first-ever/bare",
            "first-ever/documented",
            "filled/bare",
            "filled/bare filled",
        ],
        first_rows,
    )
    if sequence_rows:
        print(
            "os. in a new bridge, requests 1-5 and steady (median of 6-10), ms "
            f"(medians of {ROUNDS})\n"
        )
        table(["cache", "1st", "2nd", "3rd", "4th", "5th", "steady", "2nd/steady"], sequence_rows)
    print("The cache on disk (this tree): reading against computing, ms\n")
    table(
        [
            "case",
            "file",
            "entries read",
            "misses",
            "read",
            "compute (warm Jedi)",
            "compute/read",
            "a write (writes)",
        ],
        cost_rows,
    )


if __name__ == "__main__":
    main()
