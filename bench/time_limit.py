"""How far past the request time limit a stopped request returns.

    .venv/bin/python bench/time_limit.py                    # 40 requests, 2 s limit, warming off
    .venv/bin/python bench/time_limit.py --warming --requests 60
    .venv/bin/python bench/time_limit.py --python /work/main/.venv/bin/python   # another build

Each run is a new process (no documentation store, a new parso cache folder)
with a kernel-like `gc.callbacks` function that loops 20,000 times, asking
completions of `from test.test` (each in a new buffer) under the limit; the
warm-up is waited for first, so the figures hold the Jedi work and what
follows the stop, not a wait for the Jedi lock (with --warming they also
hold waits behind a warming step, which the limit does not count). Printed:
how many were stopped, the time past the limit at which they returned (min,
median, p90, max, in seconds) and the number of unraisable reports
("Exception ignored in: ...") the process got.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import gc, json, os, sys, threading, time
limit, count = float(sys.argv[1]), int(sys.argv[2])
import jedi
jedi.settings.cache_directory = sys.argv[3]
from corvane_master.python_server import lsp_bridge as mod
reports = []
sys.unraisablehook = reports.append
def on_gc(phase, info):
    for _ in range(20000):
        pass
gc.callbacks.append(on_gc)
b = mod.LSPBridge()
for t in threading.enumerate():
    if t.name == "LSP-corvane-preload":
        t.join()
mod.set_request_time_limit(limit)
past = []
for i in range(count):
    start = time.perf_counter()
    r = b.get_completions(f"x{i} = 1\nfrom test.test", 2, 14)
    if r["error"] and "ran out of time" in r["error"]:
        past.append(time.perf_counter() - start - limit)
print(json.dumps({"past": sorted(past), "unraisable": len(reports)}))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--python", default=sys.executable, help="the build's interpreter")
    ap.add_argument("--limit", type=float, default=2.0)
    ap.add_argument("--requests", type=int, default=40)
    ap.add_argument("--warming", action="store_true", help="idle warming on")
    args = ap.parse_args()
    env = dict(os.environ, LSP_BRIDGE_CACHE_DIR="")
    env["LSP_BRIDGE_IDLE_WARMING"] = "1" if args.warming else "0"
    with tempfile.TemporaryDirectory() as cache:
        p = subprocess.run(
            [args.python, "-c", CHILD, str(args.limit), str(args.requests), cache],
            capture_output=True,
            text=True,
            env=env,
            check=True,
        )
    out = json.loads(p.stdout.strip().splitlines()[-1])
    past = out["past"]

    def at(q):
        return past[min(len(past) - 1, int(q * len(past)))] if past else float("nan")

    print(
        f"stopped {len(past)} of {args.requests}; past the {args.limit} s limit: "
        f"min {at(0):.3f}  median {at(0.5):.3f}  p90 {at(0.9):.3f}  "
        f"max {past[-1] if past else float('nan'):.3f} s; unraisable reports {out['unraisable']}"
    )


if __name__ == "__main__":
    main()
