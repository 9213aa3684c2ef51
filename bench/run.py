"""The bridge's benchmark suite: what each request costs beside the library
calls it makes, its own per-item work, and whether memory grows.

    bash scripts/bench                     # everything; writes bench/RESULTS.md
    bash scripts/bench --only hover        # scenarios whose name contains "hover";
                                           # writes bench/out/RESULTS-partial.md
    bash scripts/bench --rounds 41         # more timed rounds per scenario
    bash scripts/bench --list              # the scenario names
    bash scripts/bench --profile "completion, 10,000 fake candidates"
    bash scripts/bench --against main --only hover   # this tree's bridge beside main's

The scenarios are in bench/scenarios.py. Every timing is a median over
repeated runs in this one process after warm-up; the sides of a comparison
run alternately within each round (the one that goes first changes each
round) with a garbage collection before each run, so drift and noise on a
shared machine hit both alike. With --against, the two builds run the same
scenarios in two worker processes, taking turns in the same way.
"""

import argparse
import dataclasses
import datetime
import gc
import json
import os
import platform
import resource
import shutil
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scenarios as S  # noqa: E402
from corvane_master.python_server import lsp_bridge  # noqa: E402

OUT_DIR = os.path.join(HERE, "out")
RESULTS = os.path.join(HERE, "RESULTS.md")
# where a run of chosen scenarios (--only) writes its tables unless told
PARTIAL_RESULTS = os.path.join(OUT_DIR, "RESULTS-partial.md")


# ---------------------------------------------------------------------------
# Timing


def timed(fn):
    """ns for one call; the result is released after the clock stops, so
    its deallocation (the caller's business) is not counted."""
    gc.collect()
    t0 = time.perf_counter_ns()
    result = fn()
    t = time.perf_counter_ns() - t0
    del result
    return t


def quartiles(xs):
    if len(xs) < 2:
        return xs[0], xs[0]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[2]


def measure(sides, rounds, warmup, budget=0.0):
    """Runs the callables of `sides` `warmup` times, then `rounds` times each,
    the order rotated every round; returns the samples (ns) per side. With a
    budget (seconds), a scenario quick enough runs more rounds, up to ten
    times as many, to fill it: the noisier the machine, the more it takes."""
    start = time.perf_counter()
    for _ in range(warmup):
        for fn in sides:
            timed(fn)
    if budget and warmup:
        per_round = (time.perf_counter() - start) / warmup
        rounds = max(rounds, min(10 * rounds, int(budget / per_round)))
    samples = [[] for _ in sides]
    order = list(range(len(sides)))
    for r in range(rounds):
        # two sides: ABBA...; more: a cyclic rotation
        if len(sides) == 2:
            seq = order if r % 2 == 0 else order[::-1]
        else:
            k = r % len(sides)
            seq = order[k:] + order[:k]
        for i in seq:
            samples[i].append(timed(sides[i]))
    return samples


def batched(fn, seconds=0.02):
    """`fn` as one callable that runs it in a batch lasting about `seconds`
    (at least once) and returns ns per call: the steady cost, with warm
    caches, as a request loop pays it."""
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-7)
    n = max(1, int(seconds / once))

    def run():
        t0 = time.perf_counter_ns()
        for _ in range(n):
            fn()
        return (time.perf_counter_ns() - t0) / n

    return run


def measure_batched(sides, rounds, warmup):
    """Like measure(), each sample the mean of one batch."""
    runs = [batched(fn) for fn in sides]
    for _ in range(warmup):
        for r in runs:
            r()
    samples = [[] for _ in sides]
    for k in range(rounds):
        for i in range(len(runs)) if k % 2 == 0 else reversed(range(len(runs))):
            gc.collect()
            samples[i].append(runs[i]())
    return samples


class PairedRow:
    def __init__(self, sc, a, b, own=None):
        self.name, self.note, self.target = sc.name, sc.note, sc.target
        self.runs = len(a)
        self.bridge = statistics.median(a)
        self.bare = statistics.median(b)
        ratios = [x / y for x, y in zip(a, b)]
        self.ratio = self.bridge / self.bare
        self.paired = statistics.median(ratios)
        self.paired_iqr = quartiles(ratios)
        self.own = own
        self.own_share = None if own is None else own / self.bare

    def met(self):
        return self.target is None or self.ratio <= self.target or self.paired <= self.target


def scaled_rounds(sc, rounds, warmup):
    """A scenario of several seconds a run takes half the rounds (at least 5)."""
    if getattr(sc, "slow", False):
        return max(5, rounds // 2), max(1, warmup // 2)
    return rounds, warmup


def run_paired(sc, env, rounds, warmup, budget=0.0):
    rounds, warmup = scaled_rounds(sc, rounds, warmup)
    sc.setup(env)
    try:
        ours = sc.bridge()
        sc.check(ours, sc.bare())
        a, b = measure([sc.bridge, sc.bare], rounds, warmup, budget)
        own = None
        replay = sc.replaying()
        if replay is not None:
            with replay:
                if not sc.replay_agrees(ours, sc.bridge()):
                    raise AssertionError("the replay answers differently from the libraries")
                (r,) = measure_batched([sc.bridge], rounds, warmup)
                own = statistics.median(r)
    finally:
        sc.teardown()
    return PairedRow(sc, a, b, own)


class SyntheticRow:
    def __init__(self, sc, a, p, f):
        self.name, self.note, self.unit, self.items = sc.name, sc.note, sc.unit, sc.items
        self.runs = len(a)
        n = sc.items
        self.bridge = statistics.median(a) / n
        self.python = statistics.median(p) / n
        self.floor = statistics.median(f) / n if f else None
        self.ratio = self.bridge / self.python
        self.paired = statistics.median(x / y for x, y in zip(a, p))
        self.own = self.bridge - self.floor if f else None


def run_synthetic(sc, env, rounds, warmup, budget=0.0):
    sc.setup(env)
    try:
        sc.check(sc.bridge(), sc.python())
        if sc.has_floor:
            a, p, f = measure([sc.bridge, sc.python, sc.floor], rounds, warmup, budget)
        else:
            (a, p), f = measure([sc.bridge, sc.python], rounds, warmup, budget), []
    finally:
        sc.teardown()
    return SyntheticRow(sc, a, p, f)


class KeptRow:
    def __init__(self, sc, k, f, b):
        self.name, self.note = sc.name, sc.note
        self.target, self.target_ms = sc.target, sc.target_ms
        self.runs = len(k)
        self.kept = statistics.median(k)
        self.fresh = statistics.median(f)
        self.bare = statistics.median(b)
        self.speedup = self.fresh / self.kept
        self.ratio = self.kept / self.bare
        self.paired = statistics.median(x / y for x, y in zip(k, b))

    def target_text(self):
        if self.target_ms is not None:
            ok = self.kept <= self.target_ms * 1e6
            return f"≤ {self.target_ms} ms " + ("met" if ok else "MISSED")
        if self.target is not None:
            ok = self.ratio <= self.target or self.paired <= self.target
            return f"≤ {self.target:.2f}× bare " + ("met" if ok else "MISSED")
        return "–"


def run_kept(sc, env, rounds, warmup, budget=0.0):
    rounds, warmup = scaled_rounds(sc, rounds, warmup)
    sc.setup(env)
    try:
        sc.check(sc.kept(), sc.fresh(), sc.bare())
        k, f, b = measure([sc.kept, sc.fresh, sc.bare], rounds, warmup, budget)
    finally:
        sc.teardown()
    return KeptRow(sc, k, f, b)


# ---------------------------------------------------------------------------
# Memory


def status_kib(key):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def rss_kib():
    """The resident size now (KiB)."""
    return status_kib("VmRSS:") or 0


def max_rss_kib():
    """The peak resident size so far (KiB)."""
    return status_kib("VmHWM:") or resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


class MemoryRow:
    pass


PARTS = 4


def run_parts(fn, count, read):
    """`count` calls in PARTS parts; read() after a collection before the
    first part and after each: PARTS + 1 readings."""
    readings = []
    gc.collect()
    readings.append(read())
    done = 0
    for i in range(1, PARTS + 1):
        upto = count * i // PARTS
        for _ in range(upto - done):
            fn()
        done = upto
        gc.collect()
        readings.append(read())
    return readings


def memory_pass(fn, count):
    """RSS over `count` untraced calls, then tracemalloc's current memory
    over another `count` calls, each read before the calls and after each
    of PARTS parts; and the peaks. A leak grows every part alike; a cache
    that fills once (Jedi's, on whichever call it happens) grows one part."""
    max0 = max_rss_kib()
    rss = run_parts(fn, count, rss_kib)
    max1 = max_rss_kib()
    tracemalloc.start()
    tracemalloc.reset_peak()
    traced = run_parts(fn, count, lambda: tracemalloc.get_traced_memory()[0])
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return dict(rss=rss, traced=traced, max0=max0, max1=max1, peak=peak)


def run_memory(sc, env, scale=1.0):
    count = max(1, int(sc.count * scale))
    # a scenario's own warm-up is bounded by the pass (a shortened run's too)
    warmup = max(1, count // 10 if sc.warmup is None else min(count, int(sc.warmup * scale)))
    sc.setup(env)
    try:
        for _ in range(warmup):  # caches, freelists
            sc.request()
        row = MemoryRow()
        row.name, row.count, row.real, row.fills = sc.name, count, sc.real, sc.fills
        row.note = sc.note
        row.ours = memory_pass(sc.request, count)
        row.bare = None
        if sc.real:
            for _ in range(max(1, count // 10)):
                sc.bare()
            row.bare = memory_pass(sc.bare, count)
    finally:
        sc.teardown()
    return row


def growth(readings):
    return readings[-1] - readings[0]


def steady(readings):
    """The growth a leak would show over all the calls: PARTS times the
    median growth of one part."""
    return PARTS * statistics.median(b - a for a, b in zip(readings, readings[1:]))


# Steady traced growth less the bare library calls'; 16 KiB is the
# interpreter's own churn (interned strings, type caches, free lists).
GROWTH_NOISE = 16 * 1024
RSS_NOISE = 1024


def memory_met(row):
    g = steady(row.ours["traced"])
    r = steady(row.ours["rss"])
    if row.bare is not None:
        g -= max(0, steady(row.bare["traced"]))
        r -= max(0, steady(row.bare["rss"]))
    return g <= GROWTH_NOISE and r <= RSS_NOISE


# ---------------------------------------------------------------------------
# Environment


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def version_of(dist):
    from importlib import metadata

    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "not installed"


def git_revision():
    try:
        rev = subprocess.run(
            ["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            timeout=10,
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", HERE, "status", "--porcelain", "--", "src"],
            capture_output=True,
            text=True,
            timeout=10,
        ).stdout.strip()
        return rev + (" (with uncommitted changes to src/)" if dirty else "")
    except (OSError, subprocess.SubprocessError):
        return "unknown"


_CALIBRATION = None


def calibration():
    """Two small reference costs, to compare this machine with another."""
    global _CALIBRATION
    if _CALIBRATION is None:
        import timeit

        def per(stmt, setup="pass", number=200000):
            t = timeit.Timer(stmt, setup)
            return statistics.median(t.repeat(7, number)) / number * 1e9

        _CALIBRATION = (
            per(
                '{"label": n, "kind": 1, "insertText": n, "detail": n, "documentation": n}',
                "n = 'x'",
            ),
            per("f(1)", "def f(x): return x"),
        )
    return _CALIBRATION


def machine_lines():
    try:
        affinity = len(os.sched_getaffinity(0))
    except AttributeError:
        affinity = os.cpu_count()
    return [
        f"- Date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}",
        f"- Machine: {cpu_model()}, {os.cpu_count()} cores ({affinity} usable), "
        f"{platform.system()} {platform.release()}",
        f"- Interpreter: {platform.python_implementation()} {platform.python_version()} "
        f"({sys.executable})",
        f"- Libraries: jedi {version_of('jedi')}, parso {version_of('parso')}, "
        f"pyflakes {version_of('pyflakes')}; bridge {version_of('corvane-master')} "
        f"at {git_revision()}",
        "- Machine speed (medians): a 5-key dict display {:.0f} ns, a Python function "
        "call {:.0f} ns".format(*calibration()),
        f"- Logger `{lsp_bridge.logger.name}` at level "
        f"{lsp_bridge.logging.getLevelName(lsp_bridge.logger.getEffectiveLevel())} "
        "(its debug lines are not made; warnings and errors go to a handler that drops them)",
    ]


# ---------------------------------------------------------------------------
# Report


def ms(ns):
    return f"{ns / 1e6:.2f}" if ns >= 1e6 else f"{ns / 1e6:.3f}"


def table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]

    def fmt(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

    sep = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    return [fmt(header), sep] + [fmt(r) for r in rows]


def paired_table(rows):
    return table(
        [
            "scenario",
            "runs",
            "bridge ms",
            "bare ms",
            "ratio",
            "paired ratio",
            "paired IQR",
            "target",
            "own µs",
            "own %",
        ],
        [
            [
                r.name,
                r.runs,
                ms(r.bridge),
                ms(r.bare),
                f"{r.ratio:.3f}",
                f"{r.paired:.3f}",
                f"{r.paired_iqr[0]:.3f}–{r.paired_iqr[1]:.3f}",
                "–"
                if r.target is None
                else f"≤ {r.target:.2f} " + ("met" if r.met() else "MISSED"),
                "–" if r.own is None else f"{r.own / 1e3:.1f}",
                "–" if r.own is None else f"{100 * r.own_share:.2f}",
            ]
            for r in rows
        ],
    )


def synthetic_table(rows):
    return table(
        [
            "scenario",
            "runs",
            "bridge ns/item",
            "Python ns/item",
            "ratio",
            "paired ratio",
            "fakes ns/item",
            "bridge own ns/item",
        ],
        [
            [
                r.name,
                r.runs,
                f"{r.bridge:.0f}",
                f"{r.python:.0f}",
                f"{r.ratio:.3f}",
                f"{r.paired:.3f}",
                "–" if r.floor is None else f"{r.floor:.0f}",
                "–" if r.own is None else f"{r.own:.0f}",
            ]
            for r in rows
        ],
    )


def kept_table(rows):
    return table(
        [
            "scenario",
            "runs",
            "kept ms",
            "not kept ms",
            "bare Jedi ms",
            "speed-up",
            "kept / bare",
            "paired kept / bare",
            "target",
        ],
        [
            [
                r.name,
                r.runs,
                ms(r.kept),
                ms(r.fresh),
                ms(r.bare),
                f"{r.speedup:.1f}×",
                f"{r.ratio:.3f}",
                f"{r.paired:.3f}",
                r.target_text(),
            ]
            for r in rows
        ],
    )


def kib(n):
    return f"{n / 1024:+.1f}"


def memory_table(rows):
    out = []
    for r in rows:
        m = r.ours
        bare = (
            f"{kib(growth(r.bare['traced']))} / {kib(steady(r.bare['traced']))}"
            if r.bare is not None
            else "–"
        )
        bare_rss = (
            f"{kib(growth(r.bare['rss']))} / {kib(steady(r.bare['rss']))}"
            if r.bare is not None
            else "–"
        )
        out.append(
            [
                r.name,
                r.count,
                f"{kib(growth(m['traced']))} / {kib(steady(m['traced']))}",
                f"{m['peak'] / 1024:.1f}",
                bare,
                f"{m['rss'][0] / 1024:.1f} → {m['rss'][-1] / 1024:.1f}",
                f"{kib(growth(m['rss']))} / {kib(steady(m['rss']))}",
                bare_rss,
                f"{m['max0'] / 1024:.1f} → {m['max1'] / 1024:.1f}",
                "fills to its bound" if r.fills else "none" if memory_met(r) else "GROWS",
            ]
        )
    return table(
        [
            "requests of each kind",
            "count",
            "traced growth KiB (all / steady)",
            "traced peak KiB",
            "bare traced KiB (all / steady)",
            "RSS MiB",
            "RSS growth KiB (all / steady)",
            "bare RSS KiB (all / steady)",
            "peak RSS MiB",
            "growth",
        ],
        out,
    )


LEGEND = {
    "paired": [
        "bridge ms / bare ms: medians of the bridge request and of the same library calls "
        "written out by hand (the same jedi.Script(code=, path=, project=) with the bridge's "
        "project and the same queries, with get_signatures() and docstring() per offered "
        "completion; for diagnostics ast.parse twice and one pyflakes check with a Reporter "
        "on StringIO).",
        "ratio: bridge median / bare median. paired ratio: median of the per-round ratios "
        "(both sides run back to back in each round); paired IQR: their quartiles, the "
        "spread the machine's noise leaves. Target: ratio ≤ 1.03 unless the row gives "
        "another (met when either ratio is).",
        "own µs: the same bridge request with the libraries' answers served from a "
        "recording of them (the module's `jedi`, or `ast` and pyflakes, swapped for fakes "
        "that hand back what the real calls returned), i.e. the bridge's own work without "
        "the library calls and their noise; median of batch means (warm caches). own %: "
        "own / bare median, what the bridge adds to the library calls.",
        "The completion rows against the full library calls run with the documentation "
        "cache off. The `cached` / `uncached` rows put get_completions with the cache on "
        "(warm) and off beside Jedi's bare complete() for the same request (script and "
        "query only); the cached rows' target is 1.2.",
    ],
    "synthetic": [
        "The module global `jedi` (or `ast` for the import check) is swapped for a fake "
        "whose names are plain objects with constant attributes. Times are medians per "
        "request divided by the items in it.",
        "Python ns/item: the same per-item work written as plain Python (tests/reference.py, "
        "the tests' reference of the bridge's steps); ratio and paired ratio as above, "
        "bridge against Python.",
        "fakes ns/item: only the attribute reads and method calls on the fakes that the "
        "bridge makes, in a Python loop; bridge own = bridge − fakes: what the bridge "
        "itself spends per item. Target: far below 1,000 ns.",
    ],
    "kept": [
        "kept ms: the bridge request on the kept inference state; not kept ms: the same "
        "request with the state switched off (a new jedi.Script per request); both with "
        "the documentation cache on and warm. bare Jedi ms: jedi.Script(code=, path=, "
        "project=) and the query alone (complete(), or infer() / get_signatures() with "
        "what the bridge reads of their answers). The three run in turn in each round; "
        "every call edits the buffer (a counter line), as typing does. "
        "jedi.settings.call_signatures_validity is 0 (Jedi otherwise keeps call "
        "signatures across scripts for 3 s). speed-up: not kept / kept medians.",
    ],
    "fresh": [
        "Each round runs every side in a new process of its own, the sides in turn; median, "
        "min and max over the rounds. Times in ms; the waits are those a request had for "
        "the Jedi lock behind a warming step (measured by the bridge, _idle_warming()).",
    ],
    "memory": [
        "Each kind runs `count` requests on one bridge after a warm-up of a tenth of that "
        "(or the longer one a kind sets, noted below): once untraced (RSS, and the "
        "process's peak RSS), then once under tracemalloc (traced memory; peak: the most "
        "traced at once). Each pass is read after a collection before its calls and after "
        "each quarter of them. all: growth over the whole pass; steady: four times the "
        "median growth of a quarter, the growth a leak would show (a leak grows every "
        "quarter alike; a cache that fills once, as Jedi's do on whichever call it happens, "
        "grows one quarter). fills to its bound: the pass is within one life of a bounded "
        "state, which grows as it fills; not judged.",
        "bare: the same count of the bare library calls, for the real-library kinds (Jedi "
        "and pyflakes keep caches of their own). Target: no growth, i.e. steady traced "
        "growth, less the bare calls', within 16 KiB, and steady RSS growth, less the bare "
        "calls', within 1 MiB.",
    ],
}


# ---------------------------------------------------------------------------
# Fresh processes (scenarios.FRESH): one child per side and round, sides in turn


@dataclasses.dataclass
class FreshRow:
    name: str
    note: str
    runs: int
    side: str
    metric: str
    values: list


def run_fresh(sc, rounds, progress=lambda *a: None, builds=(("", None),)):
    """Each round runs every side once, in turn, each in a new process; the
    rows are one per side and measured quantity. Every child has cache
    folders of its own (LSP_BRIDGE_CACHE_DIR for the bridge's, XDG_CACHE_HOME
    for parso's and Jedi's): empty for a "first-ever" side, a fresh copy of
    what the scenario's fill() left in a process before the rounds for a
    "filled" one. `builds`: (label, python) pairs, every side run with each
    in turn (None: this interpreter)."""
    import importlib.util
    import json
    import tempfile

    for need in sc.needs:
        if importlib.util.find_spec(need) is None:
            raise RuntimeError(f"{need} is not installed")
    script = (
        "import sys, json; sys.path.insert(0, sys.argv[1]); import scenarios as S; "
        "sc = S.FRESH[sys.argv[2]](); "
        "out = sc.fill() if sys.argv[3] == '' else sc.child(sys.argv[3]); "
        "print('RESULT ' + json.dumps(out))"
    )
    root = tempfile.mkdtemp(prefix="lsp-bench-fresh-")

    def folders(template=None):
        home = tempfile.mkdtemp(dir=root)
        if template:
            shutil.copytree(template, home, dirs_exist_ok=True, symlinks=True)
        for sub in ("bridge", "xdg"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        return home, {
            "LSP_BRIDGE_CACHE_DIR": os.path.join(home, "bridge"),
            "XDG_CACHE_HOME": os.path.join(home, "xdg"),
        }

    def child(python, side, env):
        out = subprocess.run(
            [python or sys.executable, "-c", script, HERE, sc.name, side],
            env=env,
            capture_output=True,
            text=True,
            timeout=900,
        )
        lines = [line for line in out.stdout.splitlines() if line.startswith("RESULT ")]
        if out.returncode or not lines:
            raise RuntimeError(
                f"{side or 'fill'}: exit {out.returncode}: {out.stderr.strip()[-300:]}"
            )
        return json.loads(lines[-1][7:])

    try:
        filled = {}
        if any(cache == "filled" for cache in sc.caches):
            for label, python in builds:
                filled[label], env = folders()
                child(python, "", dict(os.environ, **env))
        sides = [
            (f"{label}{side}, {cache}", label, python, side, cache)
            for side in sc.sides
            for cache in sc.caches
            for label, python in builds
        ]
        got = {name: [] for name, *_ in sides}
        for r in range(rounds):
            for name, label, python, side, cache in sides:
                home, private = folders(filled.get(label) if cache == "filled" else None)
                env = dict(os.environ, **private, **sc.sides[side])
                got[name].append(child(python, side, env))
                shutil.rmtree(home, True)
                progress(f"    round {r + 1} {name}: {got[name][-1]}")
    finally:
        shutil.rmtree(root, True)
    rows = []
    for side, runs in got.items():
        for metric in runs[0]:
            rows.append(
                FreshRow(sc.name, sc.note, len(runs), side, metric, [x[metric] for x in runs])
            )
    return rows


def fresh_value(metric, v):
    if metric.endswith("%"):
        return f"{v:.1f}"
    if (
        isinstance(v, int)
        or metric in ("requests", "steps", "modules warmed")
        or metric.startswith(("waits", "steps", "tracked"))
    ):
        return f"{v:,.0f}"
    return f"{v * 1e3:.1f} ms"


def fresh_table(rows):
    return table(
        ["scenario", "side", "runs", "measured", "median", "min", "max"],
        [
            [
                r.name,
                r.side,
                r.runs,
                r.metric,
                fresh_value(r.metric, statistics.median(r.values)),
                fresh_value(r.metric, min(r.values)),
                fresh_value(r.metric, max(r.values)),
            ]
            for r in rows
        ],
    )


def report(paired_rows, synthetic_rows, memory_rows, args, kept_rows=(), fresh_rows=()):
    lines = [
        "# Benchmark results",
        "",
        "Command: `" + shlex.join(["bash", "scripts/bench", *args]) + "`",
        "",
    ]
    lines += machine_lines() + [""]
    for title, key, rows, fn, notes in [
        (
            "Requests on real code: bridge against bare library calls",
            "paired",
            paired_rows,
            paired_table,
            True,
        ),
        (
            "The bridge's own per-item work (fake libraries)",
            "synthetic",
            synthetic_rows,
            synthetic_table,
            True,
        ),
        ("Memory over repeated requests", "memory", memory_rows, memory_table, True),
        (
            "The kept inference state: requests with it on and off, beside bare Jedi",
            "kept",
            kept_rows,
            kept_table,
            True,
        ),
        (
            "Fresh processes: first answers after idle warming, collector pauses",
            "fresh",
            fresh_rows,
            fresh_table,
            False,
        ),
    ]:
        if not rows:
            continue
        lines += [f"## {title}", ""] + fn(rows) + [""]
        if notes:
            lines += [f"- {r.name}: {r.note}" for r in rows if r.note]
        elif key == "fresh":
            seen = dict.fromkeys((r.name, r.note) for r in rows)
            lines += [f"- {n}: {t}" for n, t in seen if t]
        lines += [f"- {t}" for t in LEGEND[key]] + [""]
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Profile hook


def perf_usable():
    if not shutil.which("perf"):
        return False
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run(
            [
                "perf",
                "record",
                "-q",
                "-e",
                "cpu-clock",
                "-o",
                os.path.join(d, "probe.data"),
                "--",
                "true",
            ],
            capture_output=True,
            text=True,
        )
        return r.returncode == 0


def hardware_counters():
    r = subprocess.run(
        ["perf", "stat", "-x,", "-e", "instructions", "true"], capture_output=True, text=True
    )
    return r.returncode == 0 and "not supported" not in r.stderr


def find_scenario(name):
    registry = S.all_scenarios()
    if name in registry:
        return registry[name]
    hits = [n for n in registry if name.lower() in n.lower()]
    if len(hits) != 1:
        raise SystemExit(
            f"--profile needs one scenario; {name!r} matches {hits or 'none'}. Use --list."
        )
    return registry[hits[0]]


def slug(name):
    return "".join(ch if ch.isalnum() else "-" for ch in name.lower()).strip("-").replace("--", "-")


def profiled_call(cls, replay=False):
    """The scenario's bridge side as one callable, with its setup done; with
    `replay`, under the recording of the libraries' answers."""
    env = make_env()
    sc = cls()
    sc.setup(env)
    if isinstance(sc, S.Memory):
        return sc.request
    if replay:
        ctx = sc.replaying() if isinstance(sc, S.Paired) else None
        if ctx is None:
            raise SystemExit(f"{cls.name!r} has no replay")
        ctx.__enter__()
    return sc.bridge


STOP = threading.Event()


def profile_child(name, iterations, seconds, replay):
    """Runs under the profiler: the set-up, then the bridge side in a loop."""
    fn = profiled_call(find_scenario(name), replay)
    fn()
    signal.signal(signal.SIGTERM, lambda *a: STOP.set())
    if os.environ.get("LSP_BENCH_CALLGRIND_ON"):
        subprocess.run(["callgrind_control", "--instr=on", str(os.getpid())], capture_output=True)
    print("READY", flush=True)
    deadline = time.monotonic() + seconds
    n = 0
    while not STOP.is_set() and (n < iterations or time.monotonic() < deadline):
        if iterations and n >= iterations:
            break
        fn()
        n += 1
    if os.environ.get("LSP_BENCH_CALLGRIND_ON"):
        subprocess.run(["callgrind_control", "--instr=off", str(os.getpid())], capture_output=True)
    print(f"DONE {n}", flush=True)


def run_profile(name, seconds, iterations, tool, replay):
    cls = find_scenario(name)
    os.makedirs(OUT_DIR, exist_ok=True)
    base = os.path.join(OUT_DIR, slug(cls.name) + ("-replay" if replay else ""))
    me = os.path.abspath(__file__)
    extra = ["--replay"] if replay else []
    if tool == "auto":
        tool = "perf" if perf_usable() else "callgrind"
    if tool == "perf":
        data = base + ".perf.data"
        # -X perf: Python functions appear by name in the report
        child = subprocess.Popen(
            [
                sys.executable,
                "-X",
                "perf",
                me,
                "--profile-child",
                cls.name,
                "--seconds",
                str(seconds * 10 + 60),
            ]
            + extra,
            stdout=subprocess.PIPE,
            text=True,
        )
        line = child.stdout.readline()
        if not line.startswith("READY"):
            child.kill()
            raise SystemExit("the scenario failed to start under the profiler")
        print(f"profiling {cls.name!r} with perf for {seconds} s ...", flush=True)
        subprocess.run(
            [
                "perf",
                "record",
                "-q",
                "-e",
                "cpu-clock",
                "-F",
                "999",
                "--call-graph",
                "dwarf,16384",
                "-p",
                str(child.pid),
                "-o",
                data,
                "--",
                "sleep",
                str(seconds),
            ],
            check=False,
        )
        child.send_signal(signal.SIGTERM)
        print(child.stdout.read().strip())
        child.wait()
        so = lsp_bridge.__file__
        counters = "available" if hardware_counters() else "not available on this machine"
        print(f"""
perf data: {data}
(event cpu-clock; hardware counters {counters};
 the extension was built with symbols and frame pointers; Python frames by name via -X perf)

Read it with:
  perf report -i {data} --no-children --sort dso,sym
      where the time goes, by function (self time)
  perf report -i {data} --no-children --dso {os.path.basename(so)} --sort sym
      only the bridge's own functions
  perf report -i {data} --children --sort sym -G
      inclusive time with call chains (dwarf unwinding; chains stop at Python frames)
  perf annotate -i {data} --stdio -s <symbol>
      per instruction, for one hot function""")
    elif tool == "callgrind":
        if not shutil.which("valgrind"):
            raise SystemExit("neither perf nor valgrind is available")
        out = base + ".callgrind.out"
        n = iterations or 3
        print(f"profiling {cls.name!r} with callgrind, {n} iterations (slow) ...", flush=True)
        env = dict(os.environ, LSP_BENCH_CALLGRIND_ON="1")
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--instr-atstart=no",
                f"--callgrind-out-file={out}",
                sys.executable,
                me,
                "--profile-child",
                cls.name,
                "--iterations",
                str(n),
            ]
            + extra,
            env=env,
            check=False,
        )
        print(f"""
callgrind output: {out}
(instruction counts, collected from after the scenario's set-up and first run
 to the end of the loop)

Read it with:
  callgrind_annotate {out} | head -60
      instructions by function, self cost
  callgrind_annotate --inclusive=yes {out} | head -60
      inclusive cost
  kcachegrind {out}
      call graph browser, where installed""")
    else:
        raise SystemExit(f"unknown profiler {tool!r}")


# ---------------------------------------------------------------------------


def wait_for_warmups():
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload" and t is not threading.current_thread():
            t.join()


_ENV = None


def make_env():
    global _ENV
    if _ENV is None:
        # the failing-request scenarios log errors; nothing is printed, but
        # the records are made as the kernel's would be
        if not lsp_bridge.logger.handlers:
            lsp_bridge.logger.addHandler(lsp_bridge.logging.NullHandler())
        # no idle warming beside the timed requests of this process
        lsp_bridge._idle_warming(False)
        bridge = lsp_bridge.LSPBridge()
        wait_for_warmups()
        _ENV = S.Env(bridge)
    return _ENV


def selected(registry, only):
    if not only:
        return list(registry.values())
    return [cls for name, cls in registry.items() if any(o.lower() in name.lower() for o in only)]


def run_suite(
    rounds=21,
    warmup=3,
    only=(),
    memory_scale=1.0,
    synthetic_items=None,
    budget=20.0,
    progress=lambda *a: print(*a, flush=True),
    fresh_rounds=3,
):
    """Runs the selected scenarios; returns the rows of the three tables and
    the (name, traceback) of any scenario that failed."""
    env = make_env()
    rows = ([], [], [], [], [])
    failed = []
    plan = [
        (cls, lambda cls: run_paired(cls(), env, rounds, warmup, budget), rows[0])
        for cls in selected(S.PAIRED, only)
    ]
    plan += [
        (cls, lambda cls: run_synthetic(cls(synthetic_items), env, rounds, warmup, budget), rows[1])
        for cls in selected(S.SYNTHETIC, only)
    ]
    plan += [
        (cls, lambda cls: run_memory(cls(), env, memory_scale), rows[2])
        for cls in selected(S.MEMORY, only)
    ]
    plan += [
        (cls, lambda cls: run_kept(cls(), env, rounds, warmup, budget), rows[3])
        for cls in selected(S.KEPT, only)
    ]
    plan += [
        (cls, lambda cls: run_fresh(cls(), fresh_rounds, progress), rows[4])
        for cls in selected(S.FRESH, only)
    ]
    for cls, run, into in plan:
        progress(f"  {cls.name} ...")
        try:
            got = run(cls)
            into.extend(got) if isinstance(got, list) else into.append(got)
        except Exception:
            import traceback

            text = traceback.format_exc()
            progress(text)
            failed.append((cls.name, text.strip().splitlines()[-1]))
    return rows, failed


# ---------------------------------------------------------------------------
# Against another revision: this tree's bridge and REV's, each in a worker
# process of its own (the module has one name in both), timing the same
# scenarios from this tree's bench/scenarios.py in turn.


class WorkerError(Exception):
    """A request failed in a worker."""


class Skip(Exception):
    """A scenario the other revision cannot run."""


def ask_both(workers, op, **kw):
    """The answers of both workers (this tree's first); the other's error is
    a Skip."""
    answers = []
    for i, w in enumerate(workers):
        try:
            answers.append(w.ask(op, **kw))
        except WorkerError as e:
            if i == 0:
                raise
            raise Skip(str(e)) from None
    return answers


def against_sides(sc):
    """The sides of a set-up scenario that --against times: (label, callable)."""
    if isinstance(sc, S.KeptCase):
        return [("kept", sc.kept), ("not kept", sc.fresh)]
    return [("bridge", sc.bridge)]


def serve_worker():
    """The worker's loop: one JSON request a line on stdin, one answer a line
    on the standard output as it was at start (scenarios' prints go to
    standard error)."""
    out = os.fdopen(os.dup(1), "w")
    sys.stdout = sys.stderr
    env = make_env()
    sc = sides = ours = replay = None
    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        try:
            if op == "hello":
                answer = {
                    "module": lsp_bridge.__file__,
                    "versions": {d: version_of(d) for d in ("jedi", "parso", "pyflakes")},
                }
            elif op == "setup":
                cls = S.all_scenarios()[req["name"]]
                new = cls(req["items"]) if issubclass(cls, S.Synthetic) else cls()
                new.setup(env)
                try:
                    if isinstance(new, S.KeptCase):
                        new.check(new.kept(), new.fresh(), new.bare())
                    elif isinstance(new, S.Synthetic):
                        new.check(new.bridge(), new.python())
                    else:
                        ours = new.bridge()
                        new.check(ours, new.bare())
                except BaseException:
                    new.teardown()
                    raise
                sc, sides = new, dict(against_sides(new))
                answer = {
                    "sides": list(sides),
                    "items": getattr(sc, "items", 1),
                    "replay": isinstance(sc, S.Paired),
                }
            elif op == "replay":
                ctx = sc.replaying()
                if ctx is not None:
                    ctx.__enter__()
                    replay = ctx
                    if not sc.replay_agrees(ours, sc.bridge()):
                        raise AssertionError("the replay answers differently from the libraries")
                    own = batched(sc.bridge)
                    sides["own"] = lambda own=own: (gc.collect(), own())[1]
                answer = {"replay": ctx is not None}
            elif op == "time":
                fn = sides[req["side"]]
                answer = {"ns": fn() if req["side"] == "own" else timed(fn)}
            elif op == "teardown":
                try:
                    if replay is not None:
                        replay.__exit__(None, None, None)
                finally:
                    if sc is not None:
                        sc.teardown()
                    sc = replay = None
                answer = {}
            elif op == "quit":
                break
        except Exception as e:
            answer = {"error": f"{type(e).__name__}: {e}".splitlines()[0][:300]}
        out.write(json.dumps(answer) + "\n")
        out.flush()
    env.bridge.cleanup()


class Worker:
    """A worker process running this file with `python` (its environment's
    build of the module)."""

    def __init__(self, label, python, argv=None):
        self.label = label
        argv = argv or [python, "-u", os.path.abspath(__file__), "--worker"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.hello = self.ask("hello")

    def ask(self, op, **kw):
        self.proc.stdin.write(json.dumps(dict(kw, op=op)) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"the worker for {self.label} ended (exit {self.proc.wait()})")
        answer = json.loads(line)
        if "error" in answer:
            raise WorkerError(answer["error"])
        return answer

    def close(self):
        try:
            self.proc.stdin.write('{"op": "quit"}\n')
            self.proc.stdin.close()
            self.proc.wait(60)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


class CompareRow:
    """One side of one scenario on both builds: `a` this tree's samples, `b`
    the other revision's, in ns (per item for a synthetic scenario)."""

    def __init__(self, name, side, unit, a, b):
        self.name, self.side, self.unit, self.runs = name, side, unit, len(a)
        self.this, self.other = statistics.median(a), statistics.median(b)
        self.ratio = self.this / self.other
        ratios = [x / y for x, y in zip(a, b)]
        self.paired = statistics.median(ratios)
        self.paired_iqr = quartiles(ratios)


def alternated(workers, sides, rounds, warmup, budget=0.0):
    """Like measure(): each side timed in both workers every round, the
    worker that goes first changing each round and the sides' order
    rotating; the samples (ns, as the workers time them) per side and worker."""

    def run(w, side):
        return w.ask("time", side=side)["ns"]

    start = time.perf_counter()
    for _ in range(warmup):
        for side in sides:
            for w in workers:
                run(w, side)
    if budget and warmup:
        per_round = (time.perf_counter() - start) / warmup
        rounds = max(rounds, min(10 * rounds, int(budget / per_round)))
    samples = {side: ([], []) for side in sides}
    for r in range(rounds):
        k = r % len(sides)
        for side in sides[k:] + sides[:k]:
            for i in (0, 1) if r % 2 == 0 else (1, 0):
                samples[side][i].append(run(workers[i], side))
    return samples


UNITS = {"bridge": "ms", "kept": "ms", "not kept": "ms", "own": "µs"}


def compare(
    workers,
    names,
    rounds=21,
    warmup=3,
    budget=20.0,
    items=None,
    progress=lambda *a: print(*a, flush=True),
):
    """The named scenarios on both workers (this tree's first); returns the
    rows, the (name, reason) of what the other revision cannot run, and the
    (name, error) of what failed on this tree."""
    rows, skipped, failed = [], [], []
    registry = S.all_scenarios()
    for name in names:
        progress(f"  {name} ...")
        cls = registry[name]
        try:
            first, _ = ask_both(workers, "setup", name=name, items=items)
            r, wu = scaled_rounds(cls, rounds, warmup)
            per = first["items"] if issubclass(cls, S.Synthetic) else 1
            samples = alternated(workers, first["sides"], r, wu, budget)
            for side, (a, b) in samples.items():
                rows.append(
                    CompareRow(
                        name,
                        side,
                        "ns/item" if per != 1 else UNITS[side],
                        [x / per for x in a],
                        [x / per for x in b],
                    )
                )
            if first["replay"]:
                try:
                    replay = all(a["replay"] for a in ask_both(workers, "replay"))
                except Skip as e:
                    skipped.append((f"{name} (own)", str(e)))
                    replay = False
                if replay:
                    ((a, b),) = alternated(workers, ["own"], r, wu).values()
                    rows.append(CompareRow(name, "own", "µs", a, b))
        except Skip as e:
            skipped.append((name, str(e)))
        except WorkerError as e:
            failed.append((name, str(e)))
        finally:
            for w in workers:
                try:
                    w.ask("teardown")
                except WorkerError as e:
                    failed.append((f"{name} (teardown on {w.label})", str(e)))
    return rows, skipped, failed


def in_unit(ns, unit):
    v = ns / {"ms": 1e6, "µs": 1e3, "ns/item": 1}[unit]
    return f"{v:.3f}" if v < 1 else f"{v:.2f}" if v < 100 else f"{v:.0f}"


def compare_table(rows, other):
    return table(
        ["scenario", "side", "runs", "this tree", other, "ratio", "paired ratio", "paired IQR"],
        [
            [
                r.name,
                f"{r.side} {r.unit}",
                r.runs,
                in_unit(r.this, r.unit),
                in_unit(r.other, r.unit),
                f"{r.ratio:.3f}",
                f"{r.paired:.3f}",
                f"{r.paired_iqr[0]:.3f}–{r.paired_iqr[1]:.3f}",
            ]
            for r in rows
        ],
    )


LIBRARIES = ("jedi", "parso", "pyflakes", "numpy", "pandas")


def against_build(rev):
    """REV's tree in bench/out/against-<commit>/ (git archive), built and
    installed into its own environment there by REV's own scripts/env.sh,
    with this environment's interpreter, and given this environment's
    versions of the libraries; returns (commit, that environment's python)."""
    root_of_tree = os.path.dirname(HERE)
    sha = subprocess.run(
        ["git", "-C", root_of_tree, "rev-parse", "--verify", rev + "^{commit}"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    tree = os.path.join(OUT_DIR, f"against-{sha[:12]}")
    done = os.path.join(tree, ".unpacked")
    if not os.path.exists(done):
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        archive = subprocess.Popen(
            ["git", "-C", root_of_tree, "archive", sha], stdout=subprocess.PIPE
        )
        subprocess.run(["tar", "-x", "-C", tree], stdin=archive.stdout, check=True)
        if archive.wait():
            raise SystemExit(f"git archive {sha} failed")
        open(done, "w").close()
    venv = os.path.join(tree, ".venv")
    print(f"building {rev} ({sha[:12]}) in {os.path.relpath(tree)} ...", flush=True)
    subprocess.run(
        ["bash", "-c", 'source "$1/scripts/env.sh" && setup_env', "-", tree],
        check=True,
        env=dict(os.environ, PYTHON=sys._base_executable, VENV=venv),
    )
    python = os.path.join(venv, "bin", "python")
    probe = (
        "import sys, importlib.metadata as m\n"
        "for d in sys.argv[1:]:\n"
        "    try: print(m.version(d))\n"
        "    except m.PackageNotFoundError: print('-')\n"
    )
    theirs = subprocess.run(
        [python, "-c", probe, *LIBRARIES], check=True, capture_output=True, text=True
    ).stdout.split()
    pins = [
        f"{d}=={version_of(d)}"
        for d, v in zip(LIBRARIES, theirs)
        if version_of(d) not in ("not installed", v)
    ]
    if pins:
        print(f"installing {' '.join(pins)} there, as here", flush=True)
        subprocess.run(
            [python, "-m", "pip", "install", "-q", "--disable-pip-version-check", *pins], check=True
        )
    return sha, python


def run_against(rev, rounds, warmup, only, budget, fresh_rounds=3):
    sha, python = against_build(rev)
    names = [cls.name for reg in (S.PAIRED, S.KEPT, S.SYNTHETIC) for cls in selected(reg, only)]
    fresh = selected(S.FRESH, only)
    if fresh and not names:
        # fresh processes only: each side run by both builds in turn
        rows = []
        for cls in fresh:
            print(f"  {cls.name} ...", flush=True)
            rows += run_fresh(
                cls(),
                fresh_rounds,
                lambda *a: print(*a, flush=True),
                builds=(("", None), (f"{rev}: ", python)),
            )
        print()
        print(
            "\n".join(
                [f"## This tree against {rev} ({sha[:12]}), fresh processes", ""]
                + fresh_table(rows)
            )
        )
        return
    workers = []
    try:
        workers.append(Worker("this tree", sys.executable))
        workers.append(Worker(rev, python))
        lines = machine_lines()[:2]
        for w, what in zip(workers, (f"this tree at {git_revision()}", f"{rev} = {sha[:12]}")):
            v = w.hello["versions"]
            lines.append(
                f"- {what}: {w.hello['module']} (jedi {v['jedi']}, parso {v['parso']}, "
                f"pyflakes {v['pyflakes']})"
            )
        if workers[0].hello["module"] == workers[1].hello["module"]:
            raise SystemExit("both workers load the same build of the module")
        print("\n".join(lines))
        print(f"running (at least {rounds} rounds after {warmup} warm-up rounds) ...")
        rows, skipped, failed = compare(workers, names, rounds, warmup, budget)
    finally:
        for w in workers:
            w.close()
    text = [f"## This tree against {rev}", ""] + lines + [""]
    text += compare_table(rows, rev) + [""]
    text += [
        "- ratio: this tree's median / the other's; paired ratio: median of the per-round "
        "ratios (both builds back to back in each round, the one that goes first changing); "
        "paired IQR: their quartiles.",
        "- bridge ms: the paired rows' bridge request, or a synthetic row's per item (ns/item); "
        "own µs: the request replayed from recorded library answers (batch means); kept / "
        "not kept ms: the kept-state rows' two bridge sides.",
    ]
    if skipped:
        text += ["", f"Skipped, {rev} cannot run them:"] + [f"- {n}: {e}" for n, e in skipped]
    if failed:
        text += ["", "Failed on this tree:"] + [f"- {n}: {e}" for n, e in failed]
    print()
    print("\n".join(text))
    if failed:
        sys.exit(1)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument(
        "--rounds", type=int, default=21, help="timed rounds per scenario, at least (see --budget)"
    )
    ap.add_argument(
        "--budget",
        type=float,
        default=20.0,
        metavar="SECONDS",
        help="a quick scenario runs more rounds (up to 10x) to fill this; 0: off",
    )
    ap.add_argument("--warmup", type=int, default=3, help="untimed rounds before them")
    ap.add_argument(
        "--only",
        action="append",
        default=[],
        metavar="TEXT",
        help="run the scenarios whose name contains TEXT (repeatable)",
    )
    ap.add_argument(
        "--memory-scale", type=float, default=1.0, help="scale the memory scenarios' request counts"
    )
    ap.add_argument("--list", action="store_true", help="print the scenario names")
    ap.add_argument(
        "--fresh-rounds",
        type=int,
        default=3,
        metavar="N",
        help="rounds of the fresh-process scenarios (each a process per side)",
    )
    ap.add_argument(
        "--profile",
        metavar="SCENARIO",
        help="run one scenario's bridge side under a native profiler",
    )
    ap.add_argument("--profiler", choices=["auto", "perf", "callgrind"], default="auto")
    ap.add_argument(
        "--replay",
        action="store_true",
        help="profile the request replayed from recorded library answers "
        "(only the bridge's own work)",
    )
    ap.add_argument("--seconds", type=float, default=15, help="profile duration (perf)")
    ap.add_argument(
        "--iterations", type=int, default=0, help="profile iterations (callgrind; default 3)"
    )
    ap.add_argument("--profile-child", metavar="SCENARIO", help=argparse.SUPPRESS)
    ap.add_argument("--no-write", action="store_true", help="write no results file")
    ap.add_argument(
        "--output",
        metavar="FILE",
        help="write the results to FILE (default: bench/RESULTS.md for a full "
        "run, bench/out/RESULTS-partial.md with --only)",
    )
    ap.add_argument(
        "--against",
        metavar="REV",
        help="this tree's bridge against REV's (built in bench/out/), side by "
        "side in two processes; writes nothing",
    )
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.list:
        for title, reg in [
            ("paired", S.PAIRED),
            ("synthetic", S.SYNTHETIC),
            ("memory", S.MEMORY),
            ("kept", S.KEPT),
            ("fresh", S.FRESH),
        ]:
            print(f"{title}:")
            for name in reg:
                print(f"  {name}")
        return
    if args.profile_child:
        profile_child(args.profile_child, args.iterations, args.seconds, args.replay)
        return
    if args.profile:
        run_profile(args.profile, args.seconds, args.iterations, args.profiler, args.replay)
        return
    if args.worker:
        serve_worker()
        return
    if args.against:
        run_against(
            args.against, args.rounds, args.warmup, args.only, args.budget, args.fresh_rounds
        )
        return

    print("\n".join(machine_lines()))
    print(f"running (at least {args.rounds} rounds after {args.warmup} warm-up rounds) ...")
    rows, failed = run_suite(
        args.rounds,
        args.warmup,
        args.only,
        args.memory_scale,
        budget=args.budget,
        fresh_rounds=args.fresh_rounds,
    )
    text = report(*rows[:3], argv, rows[3], rows[4])
    if failed:
        text += "\n## Failed scenarios\n\n" + "\n".join(f"- {n}: {e}" for n, e in failed) + "\n"
    print()
    print(text)
    if not args.no_write:
        # Only a run of every scenario stands for the tracked results.
        output = args.output or (PARTIAL_RESULTS if args.only else RESULTS)
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        with open(output, "w", encoding="utf-8") as f:
            f.write(text + "\n")
        print(f"written to {os.path.relpath(output)}")
    make_env().bridge.cleanup()
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
