"""The completion documentation cache: the same requests give the same results
and log records with the cache on and off; what it must never keep or share.

The equality test replays one sequence of real completion requests over
standard-library files in fresh interpreters, with the cache off (twice) and
on, and compares every result and every log record. Between requests a synced
module is edited and a library file on the project path is rewritten.
"""

import json
import logging
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import LOGGER_NAME, join_warmups

STDLIB = sysconfig.get_paths()["stdlib"]
HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------------------
# The request sequence


def _positions(code, counts):
    """Cursor positions spread over a real file: after `os.`, after other
    attribute dots, inside names with 1 to 4 characters typed, and at the
    start of an empty line (the whole scope); `counts` says how many of each."""
    lines = code.split("\n")
    kinds = {"os": [], "dot": [], "name": [], "empty": []}
    for i, text in enumerate(lines, 1):
        for m in re.finditer(r"\bos\.", text):
            kinds["os"].append((i, m.end()))
        for m in re.finditer(r"\b(?!os\.)[A-Za-z_]\w*\.(?=[A-Za-z_])", text):
            kinds["dot"].append((i, m.end()))
        for m in re.finditer(r"(?<![\w.])[A-Za-z]\w{4,}", text):
            kinds["name"].append((i, m.start() + 1 + len(kinds["name"]) % 4))
        following = lines[i] if i < len(lines) else ""
        if not text.strip() and re.match(r"(def|class) ", following):
            kinds["empty"].append((i, 0))
    picked = []
    for kind, count in zip(kinds, counts):
        found = kinds[kind]
        step = max(1, len(found) // max(count, 1))
        picked += found[step // 2::step][:count]
    return picked


def _sequence(lib):
    """The steps of the replay: ("complete", args) or an action on files."""
    steps = []
    # (os., dot, name, empty) positions per file
    for name, counts in [("shutil.py", (1, 1, 4, 1)), ("textwrap.py", (0, 2, 4, 0)),
                         ("csv.py", (0, 1, 3, 0)), ("json/__init__.py", (0, 1, 3, 0))]:
        code = open(os.path.join(STDLIB, name), encoding="utf-8").read()
        for line, column in _positions(code, counts):
            steps.append(("complete", (code, line, column, None, None, None)))
    first = list(steps)
    lib_code = "import dc_colorsys, dc_pkg\ndc_colorsys."
    pkg_code = "import dc_pkg\ndc_pkg.rgb"
    user = "import helpers\nhelpers.g"
    v1 = {"helpers": "def greet(name):\n    '''Say hello.'''\n"}
    v2 = {"helpers": "def greet(name, loud=False):\n    '''Shout hello.'''\n"}

    def lib(tag):
        return [("complete", (lib_code, 2, 12, None, None, None), "lib " + tag),
                ("complete", (pkg_code, 2, 10, None, None, None), "pkg " + tag)]

    steps += [
        ("complete", ("", 1, 0, None, None, None)),
        ("complete", ("import os\nos.", 2, 3, None, None, None)),
        ("complete", ("import os\nos.pa", 2, 5, "main", None, None)),
        *lib("cold"),
        ("complete", (user, 2, 9, "main", v1, None), "user v1"),
        ("complete", (user, 2, 9, "main", v1, v2), "user v2"),
        ("complete", ("s = 'x'\ns.", 2, 2, None, None, None)),
        ("complete", ("str.", 1, 4, None, None, None)),
        *lib("warm"),
        # the library file: same size, new content and mtime; then a new size
        ("edit", "same-size"),
        *lib("same-size"),
        ("edit", "resize"),
        *lib("resized"),
        ("complete", (user, 2, 9, "main", v2, None), "user v2 saved"),
        ("complete", ("s = 'x'\ns.", 2, 2, None, None, None)),
    ]
    # the stdlib positions again, now served from the cache; then a new
    # project with the same paths
    steps += first
    steps += [
        ("paths", None),
        ("complete", ("", 1, 0, None, None, None), "new project"),
        *lib("new project"),
    ]
    return steps


def _make_lib(lib, settled_at):
    """A copy of colorsys on the project path, and a package re-exporting it."""
    os.makedirs(os.path.join(lib, "dc_pkg"))
    shutil.copy(os.path.join(STDLIB, "colorsys.py"), os.path.join(lib, "dc_colorsys.py"))
    with open(os.path.join(lib, "dc_pkg", "__init__.py"), "w") as f:
        f.write("from dc_colorsys import rgb_to_hsv, rgb_to_hls\n")
    for path in ("dc_colorsys.py", "dc_pkg/__init__.py"):
        os.utime(os.path.join(lib, path), ns=(settled_at, settled_at))


def _edit_lib(lib, how, settled_at):
    path = os.path.join(lib, "dc_colorsys.py")
    text = open(path).read()
    if how == "same-size":
        new = text.replace("def rgb_to_hsv(r, g, b):", "def rgb_to_hsv(r, g, z):")
    else:
        new = text.replace("def rgb_to_hsv(r, g, z):",
                           'def rgb_to_hsv(red, green, blue):\n    "Resized."')
    assert new != text and (len(new) == len(text)) == (how == "same-size")
    with open(path, "w") as f:
        f.write(new)
    os.utime(path, ns=(settled_at, settled_at))


class _Records(logging.Handler):
    def __init__(self, normalize):
        super().__init__(logging.DEBUG)
        self.rows, self.normalize = [], normalize

    def emit(self, record):
        self.rows.append([record.levelname, record.msg, self.normalize(repr(record.args)),
                          record.exc_info is not None])


def replay(mode, lib, out):
    """Runs the sequence in this interpreter and writes what it saw to `out`."""
    from corvane_master.python_server import lsp_bridge as mod
    mod._completion_doc_cache(mode == "on", clear=True)
    start = time.time_ns() - 600 * 10**9  # settled long ago
    _make_lib(lib, start)
    steps = _sequence(lib)
    bridge = mod.LSPBridge()
    join_warmups()
    workspace = bridge._temp_dir.name

    def normalize(text):
        return text.replace(workspace, "<workspace>").replace(lib, "<lib>")

    records = _Records(normalize)
    logger = logging.getLogger(LOGGER_NAME)
    logger.addHandler(records)
    logger.setLevel(logging.DEBUG)
    results, hits, tags, edits = [], [], [], 0
    try:
        bridge.update_sys_paths([lib])
        for kind, arg, *tag in steps:
            if kind == "complete":
                before = mod._completion_doc_cache()["hits"]
                results.append(bridge.get_completions(*arg))
                hits.append(mod._completion_doc_cache()["hits"] - before)
                tags.append(tag[0] if tag else None)
            elif kind == "edit":
                edits += 1
                _edit_lib(lib, arg, start + edits * 10**9)
            else:
                bridge.update_sys_paths([lib])
    finally:
        logger.removeHandler(records)
        bridge.cleanup()
    with open(out, "w") as f:
        json.dump({"results": results, "log": records.rows, "hits": hits, "tags": tags,
                   "stats": mod._completion_doc_cache()}, f)


def _run(mode, tmp_path, tag):
    lib = str(tmp_path / f"lib-{tag}")
    out = str(tmp_path / f"{tag}.json")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        import test_completion_cache
        test_completion_cache.replay({mode!r}, {lib!r}, {out!r})
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    with open(out) as f:
        return json.load(f)


def _lines(text):
    return sorted((text or "").split("\n"))


def _item(run, tag, label):
    result = run["results"][run["tags"].index(tag)]
    return next(x for x in result["completions"] if x["label"] == label)


def test_cache_on_and_off_agree(tmp_path):
    with ThreadPoolExecutor(3) as pool:
        off1, off2, on = pool.map(lambda m: _run(m[0], tmp_path, m[1]),
                                  [("off", "off1"), ("off", "off2"), ("on", "on")])
    assert on["log"] == off1["log"]
    assert len(on["results"]) == len(off1["results"]) == len(off2["results"])
    unstable = 0
    for a, b, c in zip(off1["results"], off2["results"], on["results"]):
        assert a["error"] is None and c["error"] is None
        assert [x["label"] for x in a["completions"]] == [x["label"] for x in c["completions"]]
        for x, y, z in zip(a["completions"], b["completions"], c["completions"]):
            if x == z:
                continue
            # only where Jedi itself gives another text on another run (it
            # lists some signatures in set order), and then the same lines
            assert x != y, (x, z)
            assert {k: v for k, v in x.items() if k != "documentation"} == \
                {k: v for k, v in z.items() if k != "documentation"}
            assert _lines(x.get("documentation")) == _lines(z.get("documentation"))
            unstable += 1
    assert unstable <= 3

    # the cache served what it could, and nothing while it was off
    assert on["stats"]["hits"] > 1000 and off1["stats"]["hits"] == 0
    assert off1["stats"]["stores"] == 0
    hits = dict(zip(on["tags"], on["hits"]))
    assert hits["lib warm"] == 9 and hits["pkg warm"] == 2
    for tag in ("same-size", "resized", "new project"):
        assert hits["lib " + tag] == hits["pkg " + tag] == 0
    assert hits["new project"] == 0
    assert hits["user v1"] == hits["user v2"] == hits["user v2 saved"] == 0

    # and the edits show, in the file's own names and in the re-exporting package
    for run in (off1, on):
        for tag, text in [("warm", "(r, g, b)"), ("same-size", "(r, g, z)"),
                          ("resized", "(red, green, blue)")]:
            assert _item(run, "lib " + tag, "rgb_to_hsv")["detail"] == text
            assert _item(run, "pkg " + tag, "rgb_to_hsv")["documentation"].startswith(
                "rgb_to_hsv" + text)
        assert "Resized." in _item(run, "pkg resized", "rgb_to_hsv")["documentation"]
        assert _item(run, "user v1", "greet")["documentation"] == "greet(name)\n\nSay hello."
        assert _item(run, "user v2", "greet")["detail"] == "(name, loud=False)"
