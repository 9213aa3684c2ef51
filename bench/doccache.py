"""Completion with every item documented, with and without the documentation
cache, against Jedi's bare complete() for the same request.

For each case three sides run in rotating order, ROUNDS times each, after a
warm-up of all three (so the cached side is warm):
  cached    get_completions with the documentation cache on
  uncached  get_completions with it off
  bare      jedi.Script over the buffer with the bridge's project and its
            complete(), nothing read from the candidates
The table shows the medians and each side's ratio to bare.

The second table is what reading the key's attributes of every candidate
costs, once, on a fresh complete() (medians of ROUNDS, ms): `type` resolves
`from` imports, which is why the cache keeps the type too; `module_path` of a
package's submodule is an import of it, which is why a submodule is keyed by
the package it was listed from ("package file": what that key reads instead).

numpy and pandas cases run where they are installed (scripts/bench installs
them into the environment).

Run: .venv/bin/python bench/doccache.py [ROUNDS]
"""

import argparse
import gc
import importlib.util
import statistics
import threading
import time

import jedi

from corvane_master.python_server import lsp_bridge

ROUNDS = 15

CASES = [
    ("empty top level", "", 1, 0),
    ("after `os.`", "import os\nos.", 2, 3),
    ("after `os.pa`", "import os\nos.pa", 2, 5),
    ("str instance", "s = 'text'\ns.", 2, 2),
    ("after `typing.`", "import typing\ntyping.", 2, 7),
    ("numpy `np.`", "import numpy as np\nnp.", 2, 3),
    ("pandas `pd.`", "import pandas as pd\npd.", 2, 3),
]
OPTIONAL = {"numpy", "pandas"}  # installed for the benchmark only


def available(code):
    words = code.split()
    return (
        len(words) < 2
        or words[0] != "import"
        or words[1] not in OPTIONAL
        or importlib.util.find_spec(words[1]) is not None
    )


CASES = [c for c in CASES if available(c[1])]


def package_file(c):
    """A submodule's package file (what the cache keys a submodule by)."""
    name = c._name
    if type(name).__name__ == "SubModuleName":
        return name._from_module_context.py__file__()
    return None


def timed(fn):
    gc.collect()
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def case_sides(bridge, switch, code, line, column):
    """The request with the cache on and off, and Jedi's bare complete()."""

    def cached():
        return bridge.get_completions(code, line, column)

    def uncached():
        switch(False)
        try:
            return bridge.get_completions(code, line, column)
        finally:
            switch(True)

    def bare():
        script = jedi.Script(code=code, path="<editor>", project=bridge._jedi_project)
        return script.complete(line=line, column=column)

    return {"cached": cached, "uncached": uncached, "bare": bare}


def without_documentation(result):
    return [{k: v for k, v in x.items() if k != "documentation"} for x in result["completions"]]


def main(argv=None):
    global ROUNDS
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0].replace("\n", " "),
        epilog="numpy and pandas cases run where they are installed (scripts/bench installs "
        "them into the environment).",
    )
    parser.add_argument(
        "rounds",
        nargs="?",
        type=int,
        default=ROUNDS,
        help=f"timed runs of each side per case (default {ROUNDS})",
    )
    ROUNDS = parser.parse_args(argv).rounds
    bridge = lsp_bridge.LSPBridge()
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload":
            t.join()
    switch = lsp_bridge._completion_doc_cache
    rows = []
    for label, code, line, column in CASES:
        sides = case_sides(bridge, switch, code, line, column)
        cached = sides["cached"]
        switch(True, clear=True)
        first = cached()
        assert first["error"] is None, first["error"]
        # Jedi lists a union's signatures in set order, which can change
        # between runs; labels, kinds and details must agree
        for other in (sides["uncached"](), cached()):
            assert without_documentation(other) == without_documentation(first)
        sides["bare"]()
        stats = switch()
        times = {k: [] for k in sides}
        order = list(sides)
        for i in range(ROUNDS):
            rot = order[i % 3 :] + order[: i % 3]
            for k in rot:
                times[k].append(timed(sides[k]))
        med = {k: statistics.median(v) for k, v in times.items()}
        rows.append((label, len(first["completions"]), med, stats["entries"]))

    print(f"completion with documentation, median of {ROUNDS} rotating runs (ms)")
    print(
        f"{'case':<18}{'items':>6}{'bare':>10}{'cached':>10}{'uncached':>10}"
        f"{'cached/bare':>13}{'uncached/bare':>15}"
    )
    for label, n, m, _ in rows:
        b = m["bare"]
        print(
            f"{label:<18}{n:>6}{b * 1e3:>10.1f}{m['cached'] * 1e3:>10.1f}"
            f"{m['uncached'] * 1e3:>10.1f}{m['cached'] / b:>13.3f}{m['uncached'] / b:>15.3f}"
        )
    print(f"cache entries at the end: {switch()['entries']}")

    reads = {
        "name": lambda c: c.name,
        "type": lambda c: c.type,
        "module_path": lambda c: c.module_path,
        "line": lambda c: c.line,
        "column": lambda c: c.column,
        "prefix length": lambda c: c.get_completion_prefix_length(),
        "package file": package_file,
    }
    print()
    print(
        "reading one attribute of every candidate after a fresh complete(), "
        f"median of {ROUNDS} (ms)"
    )
    print(f"{'case':<18}{'complete':>10}" + "".join(f"{k:>15}" for k in reads))
    for label, code, line, column in CASES:
        times = {k: [] for k in ["complete", *reads]}
        for _ in range(ROUNDS):
            for k, read in reads.items():
                gc.collect()
                t = time.perf_counter()
                names = jedi.Script(
                    code=code, path="<editor>", project=bridge._jedi_project
                ).complete(line=line, column=column)
                times["complete"].append(time.perf_counter() - t)
                t = time.perf_counter()
                for c in names:
                    read(c)
                times[k].append(time.perf_counter() - t)
        med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
        print(f"{label:<18}{med['complete']:>10.1f}" + "".join(f"{med[k]:>15.2f}" for k in reads))
    bridge.cleanup()


if __name__ == "__main__":
    main()
