"""Typing replay over standard-library files: the request times a person
typing into a real file meets, per kind, and the collector's pauses inside
them.

    .venv/bin/python bench/replay.py            # the default size
    .venv/bin/python bench/replay.py --quick    # about two minutes

A file's replay retypes some of its own lines (spread evenly over the file,
lines with a call or an attribute), one character a keystroke, the rest of
the file in place. After each key the editor's request for it: completion
inside an identifier and after a dot, signature help after `(` and `,`,
diagnostics of the buffer at the line's end, and hover every HOVER_EVERY keys
(on the identifier just typed). Sides, each in a fresh process, taken in
turn --rounds times (the machine is shared):

  kept        the bridge as it ships: kept state on, frozen after full
              collections, the modules the buffers import documented by
              the documentation workers (doc-workers.md)
  in kernel   the same with idle warming in the process instead of the
              workers (`_idle_warming(workers=0)`)
  no freeze   the kept state on, freezing off (`_kept_gc(False)`)
  no tidy     the kept state on, frozen after full collections, without the
              tidying collections (`_kept_gc(tidy=False)`)
  not kept    the kept state off (`_kept_inference(False)`), freezing on
  bare Jedi   jedi.Script(...).complete / infer / get_signatures with a
              project like the bridge's (no diagnostics)

Each child gets an empty documentation cache on disk of its own, and runs
with idle warming as shipped (on). Keys come one right after another's
answer, or with `--pace MS`, MS after it, as a typist's would (the idle
worker's quiet moments; 1 s and more would let warming steps run).
`--trace FOLDER` writes a JSON line a request there, a file a side and
round: its time, each full collection inside it (its pause, the objects in
the three generations before it, the frozen count) and how the bridge's
private counts moved (new states and their reasons, queries asked again,
documentation cache hits and misses, idle-warming waits).

Reported per side and kind: p50/p90/p99/max over all rounds' requests, and
the collector (gc.callbacks): its time inside requests as a share of request
time, the largest total in one request, the largest single pause inside a
request.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

FILES = ["gzip.py", "argparse.py", "email/headerregistry.py"]
HOVER_EVERY = 10
KINDS = ["completion", "signature help", "diagnostics", "hover"]
SIDES = {
    "kept": [],
    "in kernel": ["--no-workers"],
    "no freeze": ["--no-freeze"],
    "no tidy": ["--no-tidy"],
    "not kept": ["--not-kept"],
    "bare Jedi": ["--bare"],
}
SIZES = {"quick": (1, 150), "default": (3, 300)}  # rounds, keys a file


def sites(source, keys):
    """(line number, text) of the lines to retype: lines with a call or an
    attribute, 12-70 characters, spread evenly, about `keys` characters in
    all."""
    lines = source.splitlines()
    good = [
        (i + 1, text)
        for i, text in enumerate(lines)
        if 12 <= len(text.strip()) <= 70
        and ("(" in text or "." in text)
        and not text.lstrip().startswith(("#", '"', "'"))
    ]
    if not good:
        return []
    mean = statistics.mean(len(text.strip()) for _, text in good)
    count = max(1, min(len(good), round(keys / mean)))
    step = len(good) / count
    return [good[int(k * step)] for k in range(count)]


def keystrokes(source, keys):
    """(kind, code, line, column) for each key, at most `keys` of them, made
    one at a time (a long replay's buffers, held at once, would be most of
    the process's memory)."""
    lines = source.splitlines(keepends=True)
    made = 0
    for number, text in sites(source, keys):
        indent = len(text) - len(text.lstrip())
        for end in range(indent + 1, len(text) + 1):
            if made >= keys:
                return
            typed = text[:end]
            ch = typed[-1]
            if end == len(text):
                kind = "diagnostics"
            elif ch in "(,":
                kind = "signature help"
            elif ch == "." or ch.isalnum() or ch == "_":
                kind = (
                    "hover" if made % HOVER_EVERY == HOVER_EVERY - 1 and ch != "." else "completion"
                )
            else:
                continue
            made += 1
            code = "".join(lines[: number - 1]) + typed + "\n" + "".join(lines[number:])
            yield kind, code, number, end


def counts(m):
    """The bridge's private counts that explain a request's time, flat."""
    k, w, d = m._kept_inference(), m._idle_warming(), m._completion_doc_cache()
    out = {
        f"kept.{n}": k[n]
        for n in (
            "states_built",
            "passes",
            "items_out_of_budget",
            "purge_ns",
            "checks_ns",
            "entries",
            "memo_dropped",
        )
    }
    out.update({f"kept.reason.{n}": v for n, v in k["reasons"].items()})
    out.update({f"warm.{n}": w[n] for n in ("steps", "waits", "gave_way")})
    out.update({f"doc.{n}": d[n] for n in ("hits", "misses", "stores")})
    return out


def resident():
    """This process's resident set now, in bytes (0 where /proc is not)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return 0


def child(files, keys, mode, trace=None, pace=0.0, rss_every=0):
    """One side's replay in this process; prints its times and pauses. With
    `trace`, writes a JSON line a request there: its time, the collections
    inside it, and how the bridge's counts moved. With `rss_every`, the
    resident set and the frozen count after every that many requests."""
    import gc
    import threading

    pauses, state = [], {"inside": False, "start": 0.0}
    collections, full_pauses = [], []

    def on_gc(phase, info):
        if not state["inside"]:
            return
        if phase == "start":
            if trace is not None and info["generation"] == 2:
                collections.append(
                    {
                        "tracked": [len(gc.get_objects(g)) for g in range(3)],
                        "frozen": gc.get_freeze_count(),
                    }
                )
            state["start"] = time.perf_counter()
        else:
            pauses.append(time.perf_counter() - state["start"])
            if info["generation"] == 2:
                full_pauses.append(pauses[-1])
            if trace is not None and info["generation"] == 2:
                collections[-1].update(seconds=pauses[-1], collected=info["collected"])

    if mode == "bare":
        import jedi
        from corvane_master.python_server import lsp_bridge as m

        stubs = os.path.join(os.path.dirname(os.path.abspath(m.__file__)), "stubs")
        project = jedi.Project(tempfile.mkdtemp(), added_sys_path=[stubs])

        def ask(kind, code, line, column):
            script = jedi.Script(code, path=None, project=project)
            if kind == "completion":
                return script.complete(line, column)
            if kind == "signature help":
                return script.get_signatures(line, column)
            if kind == "hover":
                return script.infer(line, column - 1)
            return None
    else:
        from corvane_master.python_server import lsp_bridge as m

        if mode == "not-kept":
            m._kept_inference(False)
        if mode == "no-freeze":
            m._kept_gc(False)
        if mode == "no-tidy":
            m._kept_gc(tidy=False)
        if mode == "no-workers":
            m._idle_warming(workers=0)
        b = m.LSPBridge()
        for th in threading.enumerate():
            if th.name == "LSP-corvane-preload":
                th.join()

        def ask(kind, code, line, column):
            if kind == "completion":
                return b.get_completions(code, line, column)
            if kind == "signature help":
                return b.get_signature_help(code, line, column)
            if kind == "hover":
                return b.get_hover(code, line, column - 1)
            return b.get_diagnostics(code)

    import inspect

    out = open(trace, "w") if trace else None
    gc.callbacks.append(on_gc)
    times = {k: [] for k in KINDS}
    gc_in = {k: [] for k in KINDS}
    largest = 0.0
    curve, done = [], 0
    for name in files:
        path = os.path.join(os.path.dirname(inspect.getfile(os)), name)
        with open(path, encoding="utf-8") as f:
            source = f.read()
        for kind, code, line, column in keystrokes(source, keys):
            if mode == "bare" and kind == "diagnostics":
                continue
            if pace:
                time.sleep(pace)
            del pauses[:]
            del collections[:]
            before = counts(m) if out and mode != "bare" else {}
            state["inside"] = True
            t = time.perf_counter()
            ask(kind, code, line, column)
            elapsed = time.perf_counter() - t
            state["inside"] = False
            times[kind].append(elapsed)
            gc_in[kind].append(sum(pauses))
            done += 1
            if rss_every and done % rss_every == 0:
                curve.append([done, resident(), gc.get_freeze_count()])
                print("CURVE", *curve[-1], file=sys.stderr, flush=True)
            largest = max([largest, *pauses])
            if out:
                after = counts(m) if mode != "bare" else {}
                moved = {
                    n: v - before.get(n, 0)
                    for n, v in after.items()
                    if v != before.get(n, 0) and n not in ("kept.entries",)
                }
                moved["kept.entries"] = after.get("kept.entries")
                out.write(
                    json.dumps(
                        {
                            "file": name,
                            "kind": kind,
                            "line": line,
                            "column": column,
                            "seconds": elapsed,
                            "gc": sum(pauses),
                            "full": collections[:],
                            "moved": moved,
                        }
                    )
                    + "\n"
                )
    gc.callbacks.remove(on_gc)
    import resource

    end = {
        "frozen": gc.get_freeze_count(),
        "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "curve": curve,
    }
    if mode != "bare":
        b.cleanup()
    if out:
        out.close()
    print(
        "RESULT "
        + json.dumps(
            {"times": times, "gc": gc_in, "max_pause": largest, "full": full_pauses, "end": end}
        )
    )


def run_side(flags, files, keys, trace=None, python=sys.executable, pace=0.0, rss_every=0):
    """One side's child process, with an empty documentation cache on disk of
    its own (an earlier run's, or another build's, would change its first
    answers)."""
    extra = (
        (["--trace", trace] if trace else [])
        + (["--pace", str(pace * 1000)] if pace else [])
        + (["--rss-every", str(rss_every)] if rss_every else [])
    )
    with tempfile.TemporaryDirectory() as cache:
        p = subprocess.run(
            [
                python,
                os.path.abspath(__file__),
                "--child",
                *flags,
                "--files",
                *files,
                "--keys",
                str(keys),
                *extra,
            ],
            capture_output=True,
            text=True,
            timeout=7200,
            env={**os.environ, "LSP_BRIDGE_CACHE_DIR": cache},
        )
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("RESULT ")]
    if p.returncode or not lines:
        raise RuntimeError(f"exit {p.returncode}: {p.stderr.strip()[-2000:]}")
    return json.loads(lines[-1][7:])


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def measure(
    files=FILES,
    keys=60,
    rounds=1,
    sides=SIDES,
    progress=lambda *a: None,
    trace=None,
    pace=0.0,
    rss_every=0,
):
    """{side: {"kinds": {kind: {count, p50, p90, p99, max, gc_total, gc_max}},
    "max_pause", "gc_share"}}; times in seconds. With `trace` (a folder), each
    side's requests are written there, a file a side and round."""
    got = {side: [] for side in sides}
    for r in range(rounds):
        for side, flags in sides.items():
            path = os.path.join(trace, f"{side.replace(' ', '-')}-{r + 1}.jsonl") if trace else None
            got[side].append(run_side(flags, files, keys, path, pace=pace, rss_every=rss_every))
            progress(f"round {r + 1} {side}")
    report = {}
    for side, runs in got.items():
        kinds, spent, in_gc = {}, 0.0, 0.0
        for kind in KINDS:
            xs = [x for run in runs for x in run["times"][kind]]
            gs = [x for run in runs for x in run["gc"][kind]]
            if not xs:
                continue
            spent += sum(xs)
            in_gc += sum(gs)
            kinds[kind] = {
                "count": len(xs),
                "p50": percentile(xs, 0.5),
                "p90": percentile(xs, 0.9),
                "p99": percentile(xs, 0.99),
                "max": max(xs),
                "gc_total": sum(gs),
                "gc_max": max(gs),
            }
        full = sorted(x for run in runs for x in run.get("full", []))
        report[side] = {
            "kinds": kinds,
            "full": {
                "count": len(full),
                "median": statistics.median(full) if full else 0.0,
                "max": full[-1] if full else 0.0,
                "over_50ms": sum(x > 0.05 for x in full),
            },
            "max_pause": max(run["max_pause"] for run in runs),
            "frozen_end": statistics.median(run.get("end", {}).get("frozen", 0) for run in runs),
            "peak_rss": statistics.median(run.get("end", {}).get("peak_rss", 0) for run in runs),
            "gc_share": in_gc / spent if spent else 0.0,
            "curve": median_curve([run.get("end", {}).get("curve", []) for run in runs]),
        }
    return report


def median_curve(curves):
    """[requests, resident bytes, frozen] points, the median over rounds."""
    n = min((len(c) for c in curves), default=0)
    return [
        [
            curves[0][i][0],
            statistics.median(c[i][1] for c in curves),
            statistics.median(c[i][2] for c in curves),
        ]
        for i in range(n)
    ]


def curve_table(report):
    """The resident set every N requests, the sides side by side (MiB, and
    thousands frozen), with each side's ratio to `not kept` when it ran."""
    sides = [s for s, r in report.items() if r.get("curve")]
    if not sides:
        return ""
    base = report.get("not kept", {}).get("curve")
    header = ["requests"]
    for s in sides:
        header += [f"{s} RSS, MiB", f"{s} frozen"]
        if base and s != "not kept":
            header.append(f"{s} / not kept")
    rows = []
    for i in range(min(len(report[s]["curve"]) for s in sides)):
        row = [report[sides[0]]["curve"][i][0]]
        for s in sides:
            _, rss, frozen = report[s]["curve"][i]
            row += [f"{rss / 2**20:.0f}", f"{frozen / 1000:.0f} k"]
            if base and s != "not kept":
                row.append(f"{rss / base[i][1]:.2f}" if base[i][1] else "-")
        rows.append(row)
    return "\nResident set every N requests (median over rounds)\n\n" + table(header, rows)


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]

    def line(r):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"

    return (
        "\n".join(
            [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|", *map(line, rows)]
        )
        + "\n"
    )


def render(report):
    def ms(v):
        return f"{v * 1e3:.1f}"

    rows = [
        [
            kind,
            side,
            k["count"],
            ms(k["p50"]),
            ms(k["p90"]),
            ms(k["p99"]),
            ms(k["max"]),
            ms(k["gc_max"]),
        ]
        for kind in KINDS
        for side, r in report.items()
        if kind in r["kinds"]
        for k in [r["kinds"][kind]]
    ]
    gc_rows = [
        [
            side,
            f"{r['gc_share'] * 100:.1f} %",
            ms(r["max_pause"]),
            r["full"]["count"],
            ms(r["full"]["median"]),
            r["full"]["over_50ms"],
            f"{r['frozen_end'] / 1000:.0f} k",
            f"{r['peak_rss'] / 2**20:.0f}",
        ]
        for side, r in report.items()
    ]
    return (
        "Requests, ms\n\n"
        + table(
            ["kind", "side", "requests", "p50", "p90", "p99", "max", "GC in one request, max"], rows
        )
        + "\nThe collector inside requests\n\n"
        + table(
            [
                "side",
                "GC share of request time",
                "longest pause, ms",
                "full collections",
                "their median, ms",
                "over 50 ms",
                "frozen at the end",
                "peak RSS, MiB",
            ],
            gc_rows,
        )
        + curve_table(report)
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one round, 150 keys a file")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--keys", type=int, help="keystrokes a file")
    parser.add_argument(
        "--files", nargs="+", default=FILES, help="standard-library files, relative to its folder"
    )
    parser.add_argument(
        "--sides",
        nargs="+",
        choices=list(SIDES),
        default=list(SIDES),
        help="the sides to run (all unless given)",
    )
    parser.add_argument(
        "--trace",
        metavar="FOLDER",
        help="write each request's time, full collections and the "
        "bridge's moved counts there, a JSON-lines file a side and round",
    )
    parser.add_argument(
        "--pace",
        type=float,
        default=0.0,
        metavar="MS",
        help="milliseconds between an answer and the next key (default 0)",
    )
    parser.add_argument(
        "--rss-every",
        type=int,
        default=0,
        metavar="N",
        help="read each side's resident set and frozen count after every N requests "
        "and print the curves side by side",
    )
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--bare", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--not-kept", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--no-freeze", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--no-tidy", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--no-workers", action="store_true", help=argparse.SUPPRESS)
    a = parser.parse_args(argv)
    rounds, keys = SIZES["quick" if a.quick else "default"]
    rounds, keys = a.rounds or rounds, a.keys or keys
    if a.child:
        mode = (
            "bare"
            if a.bare
            else "not-kept"
            if a.not_kept
            else "no-freeze"
            if a.no_freeze
            else "no-tidy"
            if a.no_tidy
            else "no-workers"
            if a.no_workers
            else "kept"
        )
        return child(a.files, keys, mode, a.trace, a.pace / 1000, a.rss_every)
    t = time.perf_counter()
    if a.trace:
        os.makedirs(a.trace, exist_ok=True)
    report = measure(
        a.files,
        keys,
        rounds,
        {s: SIDES[s] for s in a.sides},
        progress=lambda s: print(s, file=sys.stderr),
        trace=a.trace and os.path.abspath(a.trace),
        pace=a.pace / 1000,
        rss_every=a.rss_every,
    )
    print(
        f"Typing replay: {', '.join(a.files)}; {keys} keys a file, {rounds} round(s), "
        f"{a.pace:g} ms between an answer and the next key, sides in turn "
        f"({time.perf_counter() - t:.0f} s)\n"
    )
    print(render(report))


if __name__ == "__main__":
    main()
