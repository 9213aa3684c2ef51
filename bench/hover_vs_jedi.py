"""Hover and signature help against the bare Jedi calls they make.

Each case runs the bridge request and the same Jedi work done directly
(script, query, the reads of every result) alternately in one process, on
the source of the standard library's textwrap module, and prints the
medians and their ratio.

    .venv/bin/python bench/hover_vs_jedi.py [--n 41]
"""

import argparse
import inspect
import statistics
import textwrap
import time

import jedi

from corvane_master.python_server.lsp_bridge import LSPBridge

CODE = inspect.getsource(textwrap)
LINES = CODE.split("\n")


def position(needle, offset=0):
    """1-based line and 0-based column of `needle` (plus `offset`) in CODE."""
    for i, text in enumerate(LINES, 1):
        col = text.find(needle)
        if col >= 0:
            return i, col + offset
    raise LookupError(needle)


# -- the bare Jedi work of each request ---------------------------------------

def jedi_hover(project, line, column, detailed):
    script = jedi.Script(code=CODE, path="<editor>", project=project)
    defs = script.infer(line=line, column=column)
    if not defs:
        out = []
        for h in script.help(line=line, column=column):
            out += [h.name, h.description, h.docstring()]
        return out
    out = []
    for d in defs:
        if detailed:
            out.append(d.full_name or d.name)
        else:
            out.append(d.name)
        kind = d.type
        if kind == "function":
            sigs = d.get_signatures()
            if sigs:
                out.append(sigs[0].to_string())
        elif kind not in ("class", "module"):
            out.append(d.description)
        if detailed:
            out.append(d.docstring())
    return out


def jedi_signature_help(project, line, column):
    script = jedi.Script(code=CODE, path="<editor>", project=project)
    sigs = script.get_signatures(line=line, column=column)
    if not sigs:
        return None
    sig = sigs[0]
    params = [(p.name, p.description) for p in sig.params]
    return params, sig.to_string(), sig.docstring(raw=True), sig.name, sig.index


# -- cases ---------------------------------------------------------------------

def cases(bridge):
    project = bridge._jedi_project
    fn = position("self._munge_whitespace(", len("self."))
    cls = position("w = TextWrapper(width=width, **kwargs)", len("w = "))
    kw = position("    for ", 4)
    call = position("TextWrapper(width=width, max_lines=1, ", len("TextWrapper(width=width, max_lines=1, "))
    method_call = position("self._split_chunks(text)", len("self._split_chunks("))

    def hover(mode, pos):
        def run():
            bridge._hover_mode = mode
            r = bridge.get_hover(CODE, *pos)
            assert r["error"] is None and r["contents"] is not None, r
        return run

    def sig(pos):
        def run():
            r = bridge.get_signature_help(CODE, *pos)
            assert r["error"] is None and r["signatures"], r
        return run

    return [
        ("hover compact, method", hover("compact", fn), lambda: jedi_hover(project, *fn, False)),
        ("hover compact, class", hover("compact", cls), lambda: jedi_hover(project, *cls, False)),
        ("hover detailed, method", hover("detailed", fn), lambda: jedi_hover(project, *fn, True)),
        ("hover detailed, class", hover("detailed", cls), lambda: jedi_hover(project, *cls, True)),
        ("hover keyword (help)", hover("compact", kw), lambda: jedi_hover(project, *kw, False)),
        ("signature help, class call", sig(call), lambda: jedi_signature_help(project, *call)),
        ("signature help, method call", sig(method_call),
         lambda: jedi_signature_help(project, *method_call)),
    ]


def timed(fn):
    t = time.perf_counter_ns()
    fn()
    return time.perf_counter_ns() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=41, help="timed runs of each side per case")
    n = ap.parse_args().n

    bridge = LSPBridge()
    bridge.preload_corvane_module()  # warm Jedi's caches before timing
    rows = []
    try:
        for name, ours, bare in cases(bridge):
            for _ in range(3):
                ours(), bare()
            a, b = [], []
            for i in range(n):
                # alternate which side goes first, so drift hits both alike
                if i % 2:
                    b.append(timed(bare)), a.append(timed(ours))
                else:
                    a.append(timed(ours)), b.append(timed(bare))
            ma, mb = statistics.median(a) / 1e6, statistics.median(b) / 1e6
            ratios = statistics.median(x / y for x, y in zip(a, b))
            rows.append((name, ma, mb, ma / mb, ratios))
    finally:
        bridge.cleanup()

    print(f"textwrap.py, {len(LINES)} lines, {n} runs per side, medians")
    print(f"{'case':30} {'bridge ms':>10} {'jedi ms':>10} {'ratio':>7} {'paired':>7}")
    for name, ma, mb, r, pr in rows:
        print(f"{name:30} {ma:10.3f} {mb:10.3f} {r:7.3f} {pr:7.3f}")
    print("ratio: bridge median / jedi median; paired: median of per-run ratios")


if __name__ == "__main__":
    main()
