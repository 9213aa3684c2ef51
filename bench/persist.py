"""First answers in fresh processes, with the documentation cache on disk
empty and filled, beside bare Jedi's first complete().

Each case has four sides, each run in a fresh process, the sides taken in
turn ROUNDS times (the machine is shared: turns spread its load over all):
  bare     jedi.Script over the buffer with a project like the bridge's, and
           its first complete(), nothing read from the candidates
  off      a new bridge's first documented answer, the cache on disk off
           (LSP_BRIDGE_CACHE_DIR="")
  empty    the same with an empty cache folder
  filled   the same with the folder an earlier process filled (it asked
           until a request stored nothing, then exited)
A side's time is its first request alone (the bridge made and its warm-up
joined before). Then `os.`'s requests 1-5 of a new bridge against its steady
time (the median of requests 6-10), the cache on disk off and filled. The
second table is, for the filled side, what reading the file cost (read, and
making the entries; "misses": the candidates the first request still
documented itself) against what computing those texts
costs on a warm Jedi (the request with the memory cache off minus the same
with it on), and what a write cost in the filling process (each one reads,
merges and writes the whole file; the mean, and how many there were).

Run: .venv/bin/python bench/persist.py [ROUNDS]
"""

import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5

CASES = [("os.", "import os\nos.", 2, 3), ("np.", "import numpy as np\nnp.", 2, 3)]
CASES = [c for c in CASES if c[0] != "np." or importlib.util.find_spec("numpy")]

PRELUDE = """
import json, sys, threading, time
CODE, LINE, COLUMN = json.loads(sys.argv[1])
"""

BARE = PRELUDE + """
import os, jedi
from corvane_master.python_server import lsp_bridge
stubs = os.path.join(os.path.dirname(os.path.abspath(lsp_bridge.__file__)), "stubs")
import tempfile
project = jedi.Project(tempfile.mkdtemp(), added_sys_path=[stubs])
t = time.perf_counter()
n = len(jedi.Script(CODE, path=None, project=project).complete(LINE, COLUMN))
print(json.dumps({"ms": (time.perf_counter() - t) * 1e3, "items": n}))
"""

BRIDGE = PRELUDE + """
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


def run(script, case, env, *extra):
    _, code, line, column = case
    environment = {**os.environ, **env}
    p = subprocess.run([sys.executable, "-c", script, json.dumps([code, line, column]), *extra],
                       capture_output=True, text=True, timeout=600, env=environment)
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
    first_rows, cost_rows, sequence_rows = [], [], []
    try:
        for case in CASES:
            filled = os.path.join(root, case[0] + "filled")
            fill = run(BRIDGE, case, {"LSP_BRIDGE_CACHE_DIR": filled}, "--fill")
            size = os.path.getsize(os.path.join(filled, "doc-cache.bin"))
            times = {"bare": [], "off": [], "empty": [], "filled": []}
            loads, reads, misses = [], [], []
            for i in range(ROUNDS):
                for side in times:
                    if side == "bare":
                        r = run(BARE, case, {})
                    elif side == "off":
                        r = run(BRIDGE, case, {"LSP_BRIDGE_CACHE_DIR": ""})
                    elif side == "empty":
                        r = run(BRIDGE, case, {"LSP_BRIDGE_CACHE_DIR": os.path.join(root, f"e{i}")})
                    else:
                        r = run(BRIDGE, case, {"LSP_BRIDGE_CACHE_DIR": filled})
                        loads.append(r["memory"]["persisted_loads"])
                        reads.append(r["disk"]["read_ms"])
                        misses.append(r["memory"]["misses"])
                    times[side].append(r["ms"])
            med = {k: statistics.median(v) for k, v in times.items()}
            first_rows.append([
                case[0], f"{med['bare']:.0f}", f"{med['off']:.0f}", f"{med['empty']:.0f}",
                f"{med['filled']:.0f}", f"{med['off'] / med['bare']:.2f}x",
                f"{med['filled'] / med['bare']:.2f}x", f"{med['filled'] / med['off']:.2f}x"])
            cost_rows.append([
                case[0], f"{size / 1024:.0f} KiB", int(statistics.median(loads)),
                int(statistics.median(misses)), f"{statistics.median(reads):.1f}",
                f"{fill['compute_ms']:.0f}",
                f"{fill['compute_ms'] / statistics.median(reads):.0f}x",
                f"{fill['disk']['write_ms'] / fill['disk']['writes']:.1f} "
                f"({fill['disk']['writes']})"])
        # requests 1-5 of a new bridge against its steady time (requests 6-10)
        filled = os.path.join(root, "os.filled")
        for side, folder in (("off", ""), ("filled", filled)):
            runs = [run(BRIDGE, CASES[0], {"LSP_BRIDGE_CACHE_DIR": folder}, "--sequence")
                    for _ in range(ROUNDS)]
            seq = [statistics.median(r["sequence"][i] for r in runs) for i in range(5)]
            steady = statistics.median(r["steady"] for r in runs)
            sequence_rows.append([side, *(f"{x:.0f}" for x in seq), f"{steady:.1f}",
                                  f"{seq[1] / steady:.1f}x"])
    finally:
        shutil.rmtree(root, True)
    print(f"First documented answer of a fresh process, ms (medians of {ROUNDS}, sides in turn)\n")
    table(["case", "bare Jedi", "off", "empty", "filled", "off/bare", "filled/bare",
           "filled/off"], first_rows)
    print("os. in a new bridge, requests 1-5 and steady (median of 6-10), ms "
          f"(medians of {ROUNDS})\n")
    table(["cache", "1st", "2nd", "3rd", "4th", "5th", "steady", "2nd/steady"], sequence_rows)
    print("The cache on disk: reading against computing, ms\n")
    table(["case", "file", "entries read", "misses", "read", "compute (warm Jedi)",
           "compute/read", "a write (writes)"], cost_rows)


if __name__ == "__main__":
    main()
