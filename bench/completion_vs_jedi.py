"""get_completions against the bare Jedi calls it makes, side by side.

For each case the two are run alternately, ROUNDS times each, after a warm-up
of both, the side that goes first changing every round; the table shows the medians and their ratio. The bare side is what
the bridge asks of Jedi for the same request: jedi.Script over the buffer with
the bridge's project, complete(), and per candidate its name and type, its
get_signatures() for functions and its docstring().

The replay column runs get_completions over the same candidates served from
plain objects instead of Jedi, so it is the bridge's own work for the request.

The second table times the word prefix at the end of a long line, which the
pattern search would take quadratic time for, and the cursor-line lookup at
the end of a 10,000-line buffer.

Run: .venv/bin/python bench/completion_vs_jedi.py [ROUNDS]
"""

import re
import statistics
import sys
import time

import jedi

from corvane_master.python_server import lsp_bridge

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 15

CASES = [
    ("after `os.`", "import os\nos.", 2, 3),
    ("empty top level", "", 1, 0),
]


def bare_jedi(bridge, code, line, column):
    script = jedi.Script(code=code, path="<editor>", project=bridge._jedi_project)
    out = []
    for c in script.complete(line=line, column=column):
        name, kind = c.name, c.type
        sigs = c.get_signatures() if kind == "function" else None
        out.append((name, kind, sigs and sigs[0].to_string(), c.docstring()))
    return out


class Replay:
    """Stands in for `jedi`, answering with recorded candidates."""

    class Sig:
        def __init__(self, text):
            self.text = text

        def to_string(self):
            return self.text

    class Name:
        def __init__(self, name, type, sig, doc):
            self.name, self.type, self._sig, self._doc = name, type, sig, doc

        def get_signatures(self):
            return [Replay.Sig(self._sig)] if self._sig else []

        def docstring(self):
            return self._doc

    def __init__(self, recorded):
        self.names = [self.Name(*r) for r in recorded]

    def Script(self, code, path, project):
        return self

    def complete(self, line, column):
        return list(self.names)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def wait_for_warmups():
    import threading
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload":
            t.join()


def main():
    bridge = lsp_bridge.LSPBridge()
    wait_for_warmups()
    rows = []
    for label, code, line, column in CASES:
        ours = lambda: bridge.get_completions(code, line, column)
        theirs = lambda: bare_jedi(bridge, code, line, column)
        result = ours()
        assert result["error"] is None, result["error"]
        theirs()
        a, b = [], []
        for i in range(ROUNDS):
            # who goes first alternates, so neither side profits from order
            if i % 2:
                b.append(timed(theirs))
                a.append(timed(ours))
            else:
                a.append(timed(ours))
                b.append(timed(theirs))
        ma, mb = statistics.median(a), statistics.median(b)
        real_jedi = lsp_bridge.jedi
        lsp_bridge.jedi = Replay(theirs())
        try:
            mr = statistics.median(timed(ours) for _ in range(ROUNDS * 10))
        finally:
            lsp_bridge.jedi = real_jedi
        rows.append((label, len(result["completions"]), ma, mb, ma / mb, mr))

    print(f"get_completions vs bare Jedi, median of {ROUNDS} alternating runs")
    print(f"{'case':<18}{'items':>7}{'bridge ms':>12}{'jedi ms':>12}{'ratio':>8}{'replay ms':>12}")
    for label, n, ma, mb, r, mr in rows:
        print(f"{label:<18}{n:>7}{ma * 1e3:>12.2f}{mb * 1e3:>12.2f}{r:>8.3f}{mr * 1e3:>12.3f}")

    # word prefix and line lookup
    long_line = "x = '" + "a" * 20000 + "!"
    pattern = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*$")
    t_re = timed(lambda: pattern.search(long_line))
    t_ours = statistics.median(
        timed(lambda: bridge._get_word_prefix(long_line, 1, len(long_line))) for _ in range(ROUNDS))
    big = "\n".join(f"value_{i} = {i}" for i in range(10000)) + "\nvalue_9999"
    t_line = statistics.median(
        timed(lambda: bridge._get_word_prefix(big, 10001, 10)) for _ in range(ROUNDS))
    t_split = statistics.median(timed(lambda: big.split("\n")) for _ in range(ROUNDS))
    print()
    print(f"{'word prefix':<40}{'ms':>10}")
    print(f"{'20,000-char literal, pattern search':<40}{t_re * 1e3:>10.2f}   (one run)")
    print(f"{'20,000-char literal, _get_word_prefix':<40}{t_ours * 1e3:>10.3f}")
    print(f"{'line 10,001 of 10,001, _get_word_prefix':<40}{t_line * 1e3:>10.3f}")
    print(f"{'the same buffer, str.split alone':<40}{t_split * 1e3:>10.3f}")
    bridge.cleanup()


if __name__ == "__main__":
    main()
