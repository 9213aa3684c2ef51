"""get_diagnostics on large standard-library files, against the library work it
wraps: two ast.parse calls and one pyflakes check of the same text.

Both sides run interleaved in one process, so machine noise hits them alike;
the table shows medians and their ratio. Run with the project's environment:

    .venv/bin/python bench/diagnostics_vs_libs.py [--rounds N] [FILE ...]
"""

import argparse
import ast
import gc
import io
import logging
import os
import statistics
import sys
import time

from pyflakes import api as pyflakes_api
from pyflakes import reporter as pyflakes_reporter

from corvane_master.python_server import lsp_bridge


def stdlib_file(name):
    return os.path.join(os.path.dirname(os.__file__), name)


def library_work(code, filename):
    ast.parse(code, filename=filename)
    ast.parse(code)
    reporter = pyflakes_reporter.Reporter(io.StringIO(), io.StringIO())
    pyflakes_api.check(code, filename, reporter)


def import_walk(code):
    # what the import check costs when written with the standard walk
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            pass


def median_ms(samples):
    return statistics.median(samples) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*",
                        default=[stdlib_file("argparse.py"), stdlib_file("typing.py")])
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()

    # the request's own debug lines are not what is measured
    lsp_bridge.logger.setLevel(logging.WARNING)
    bridge = lsp_bridge.LSPBridge()
    try:
        rows = []
        for path in args.files:
            with open(path, encoding="utf-8") as f:
                code = f.read()
            lines = len(code.splitlines())
            result = bridge.get_diagnostics(code)
            assert result["error"] is None, result
            library_work(code, "<editor>")

            cases = {
                "get_diagnostics": lambda: bridge.get_diagnostics(code),
                "libraries": lambda: library_work(code, "<editor>"),
                "_check_unresolved_imports": lambda: bridge._check_unresolved_imports(code),
                "ast.parse + ast.walk": lambda: import_walk(code),
            }
            samples = {name: [] for name in cases}
            names = list(cases)
            for r in range(args.rounds):
                # rotate the order so no case always follows the same one
                for name in names[r % len(names):] + names[:r % len(names)]:
                    fn = cases[name]
                    gc.collect()
                    t0 = time.perf_counter()
                    fn()
                    samples[name].append(time.perf_counter() - t0)
            med = {name: median_ms(s) for name, s in samples.items()}
            rows.append((os.path.basename(path), lines, len(result["diagnostics"]), med))
    finally:
        bridge.cleanup()

    print(f"Python {sys.version.split()[0]}, {args.rounds} interleaved rounds (order rotated), medians in ms")
    header = (f"{'file':<12} {'lines':>6} {'markers':>7} {'get_diag':>9} {'libs':>9} "
              f"{'ratio':>6} {'imports':>8} {'walk.py':>8} {'ratio':>6}")
    print(header)
    print("-" * len(header))
    for name, lines, markers, med in rows:
        print(f"{name:<12} {lines:>6} {markers:>7} {med['get_diagnostics']:>9.2f} "
              f"{med['libraries']:>9.2f} {med['get_diagnostics'] / med['libraries']:>6.3f} "
              f"{med['_check_unresolved_imports']:>8.2f} {med['ast.parse + ast.walk']:>8.2f} "
              f"{med['_check_unresolved_imports'] / med['ast.parse + ast.walk']:>6.3f}")
    print()
    print("get_diag: bridge.get_diagnostics(code); libs: ast.parse(code, filename=...) +")
    print("ast.parse(code) + pyflakes.api.check(code, filename, Reporter(StringIO, StringIO));")
    print("imports: bridge._check_unresolved_imports(code); walk.py: ast.parse(code) and a")
    print("Python loop over ast.walk with the two isinstance tests (no resolution).")


if __name__ == "__main__":
    main()
