"""The kept inference state: answers on it equal answers of fresh scripts.

The equality test replays a sequence of requests (completion, hover,
signature help) cut from standard-library files, with edits to workspace
modules in between, on one bridge: each request is answered with the kept
state switched off (a fresh jedi.Script, the documentation cache off) and then
on (with the documentation cache, as in production), and the two answers are
compared. Fresh Jedi is not deterministic everywhere: where the two differ,
the request is asked fresh again several times, and the kept answer must be
one of the answers fresh Jedi gives. Where the fresh script ran out of Jedi's
inference budget, the candidates must match and the kept state may fill in
more. Every invalidation rule then has a fixture-sized case whose answers go
wrong when that rule is switched off.

LSP_BRIDGE_KEPT_REPLAY=N replays N standard-library files in place of the few
of the quick run.
"""

import gc
import json
import os
import pprint
import random
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import time
from pathlib import Path

import jedi
import pytest

from conftest import join_warmups, settle_folders
from corvane_master.python_server import lsp_bridge as mod

STDLIB = Path(sysconfig.get_paths()["stdlib"])
FILES = [
    "json/__init__",
    "textwrap",
    "shlex",
    "fnmatch",
    "bisect",
    "colorsys",
    "argparse",
    "base64",
    "calendar",
    "contextlib",
    "copy",
    "csv",
    "dataclasses",
    "difflib",
    "enum",
    "fractions",
    "functools",
    "glob",
    "gzip",
    "heapq",
    "inspect",
    "logging/__init__",
    "pprint",
    "random",
    "shutil",
    "statistics",
    "string",
    "tempfile",
    "threading",
    "uuid",
    "zipfile/__init__",
    "configparser",
    "datetime",
    "pathlib/_local",
    "email/headerregistry",
    "email/_header_value_parser",
    "wsgiref/handlers",
    "email/message",
    "http/client",
    "urllib/parse",
    "xml/etree/ElementTree",
    "unittest/case",
    "asyncio/tasks",
    "typing",
    "subprocess",
    "tarfile",
    "ast",
    "socket",
    "collections/__init__",
]
QUICK = 10

MODELS = '''\
"""Workspace models."""
import os
from dataclasses import dataclass


class User:
    """A user of the system."""

    def __init__(self, name: str, age: int = 0):
        self.name = name
        self.age = age

    def greet(self, other: "User") -> str:
        """Say hello to another user."""
        return "hi " + other.name


@dataclass
class Point:
    x: float
    y: float = 0.0


def make_user(name):
    """Build a user."""
    return User(name)
'''


def models(step):
    """The workspace module after edit `step`: as written, a function added,
    the class renamed, the dataclass deleted."""
    src = MODELS
    if step % 4 == 1:
        src += (
            '\n\ndef added_function(a: int, b: str = "x") -> list:\n'
            '    """Added."""\n    return [a, b]\n'
        )
    elif step % 4 == 2:
        src = src.replace("class User:", "class Person:").replace("return User(", "return Person(")
    elif step % 4 == 3:
        src = re.sub(r"\n@dataclass\nclass Point:.*?y: float = 0.0\n", "\n", src, flags=re.S)
    return src


WORKSPACE_REQUESTS = [
    ("complete", "import models\nmodels."),
    ("complete", "import models\nmodels.make_user('a')."),
    ("complete", "from models import *\nPo"),
    ("hover", "import models\nmodels.User"),
    ("signature", "import models\nmodels.User("),
    ("signature", "import models\nmodels.added_function(1, "),
    ("complete", "import os\nos.path."),
    ("hover", "import json\njson.dumps"),
    ("signature", "import json\njson.dumps({}, "),
    ("complete", "import os\nos."),
    ("hover", "import os\nos.stat_result"),
    ("complete", "import collections\ncollections.Counter('ab')."),
]


@pytest.fixture
def switch():
    before = mod._kept_inference()
    doc = mod._completion_doc_cache()
    mod._kept_inference(True, clear=True, off=[])
    yield
    mod._kept_inference(
        before["enabled"],
        clear=True,
        off=[],
        max_requests=before["max_requests"],
        max_entries=before["max_entries"],
    )
    mod._completion_doc_cache(doc["enabled"], clear=True)


@pytest.fixture
def no_signature_time_cache(monkeypatch):
    # Jedi keeps call-signature inference across scripts for 3 s by default,
    # which would hide differences
    monkeypatch.setattr(jedi.settings, "call_signatures_validity", 0)


class _RecordingJedi:
    """The bridge's `jedi` global during a fresh request: the scripts it
    makes, to read whether Jedi's inference budget ran out."""

    def __init__(self):
        self.scripts = []

    def __getattr__(self, name):
        return getattr(jedi, name)

    def Script(self, **kw):
        s = jedi.Script(**kw)
        self.scripts.append(s)
        return s


def _budget_ran_out(script):
    state = script._inference_state
    builtins_node = state.builtins_module.tree_node
    return any(
        n > (30000 if node is builtins_node else 300)
        for node, n in state.inferred_element_counts.items()
    )


def _position(code):
    lines = code.split("\n")
    return len(lines), len(lines[-1])


def ask(bridge, kind, code, path="main", pos=None):
    line, column = pos or _position(code)
    if kind == "hover":
        column = max(column - 1, 0)
        return bridge.get_hover(code, line, column, path)
    if kind == "signature":
        return bridge.get_signature_help(code, line, column, path)
    return bridge.get_completions(code, line, column, path)


def ask_fresh(bridge, monkeypatch, *request):
    recorder = _RecordingJedi()
    items_out = mod._kept_inference()["items_out_of_budget"]
    mod._kept_inference(False)
    doc = mod._completion_doc_cache()["enabled"]
    mod._completion_doc_cache(False)
    monkeypatch.setattr(mod, "jedi", recorder)
    try:
        answer = ask(bridge, *request)
    finally:
        monkeypatch.setattr(mod, "jedi", jedi)
        mod._completion_doc_cache(doc)
        mod._kept_inference(True)
    # the request's budget, or a completion item's own
    ran_out = mod._kept_inference()["items_out_of_budget"] > items_out
    return answer, ran_out or any(_budget_ran_out(s) for s in recorder.scripts)


def _candidates(answer):
    return [(c["label"], c["kind"]) for c in answer["completions"]]


class Tally:
    def __init__(self):
        self.requests = self.equal = self.nondeterministic = self.budget = self.unbounded = 0
        self.repeats = 0
        self.fresh_answer_sets = []
        self.wrong = []


def compare(
    bridge, monkeypatch, tally, kind, code, path="main", pos=None, doc_cache=True, repeat=False
):
    """Asks fresh, then on the kept state, and classifies the difference."""
    tally.requests += 1
    fresh, ran_out = ask_fresh(bridge, monkeypatch, kind, code, path, pos)
    mod._completion_doc_cache(doc_cache)
    kept = ask(bridge, kind, code, path, pos)
    if repeat:
        # the same request again answers the same
        tally.repeats += 1
        again = ask(bridge, kind, code, path, pos)
        if again != kept:
            tally.wrong.append((kind, path, code[-200:], kept, again))
            return
    if kept == fresh:
        tally.equal += 1
        return
    if ran_out:
        if kind == "complete" and _candidates(kept) == _candidates(fresh):
            tally.budget += 1
            return
        if kind != "complete" and (kept.get("contents") or kept.get("signatures")):
            tally.budget += 1
            return
    seen = [fresh]
    ballast, rng = [], random.Random(len(code))
    for runs in range(1, 13):
        # Jedi iterates some sets in id() order (a name of several types
        # joins their signatures in it): move objects around, in the
        # allocator's size classes its values use as well
        ballast.append(_ballast(rng))
        again, _ = ask_fresh(bridge, monkeypatch, kind, code, path, pos)
        if again not in seen:
            seen.append(again)
        if kept in seen:
            tally.nondeterministic += 1
            tally.fresh_answer_sets.append((kind, code.split("\n")[-1][-40:], len(seen), runs + 1))
            return

    def labels(a):
        return [c["label"] for c in a["completions"]]

    if len(seen) >= 3 and kind == "complete" and all(labels(a) == labels(kept) for a in seen):
        # fresh runs give answer after answer (a receiver of several types:
        # which definition comes first follows set order, and with it the
        # kind, the signature and the docstring): no closed set of answers to
        # hold the kept one against, only the names, which are the same
        tally.unbounded += 1
        tally.fresh_answer_sets.append((kind, code.split("\n")[-1][-40:], len(seen), runs + 1))
        return
    tally.wrong.append((kind, path, code[-200:], fresh, kept))


def _cuts(src, rng):
    """Buffers cut from a real file: completion inside a name and after a
    dot, signature help after an opening bracket, hover on a name."""
    lines = src.split("\n")

    def pick(pattern):
        found = []
        for i, text in enumerate(lines):
            if text.lstrip().startswith("#") or '"' in text or "'" in text:
                continue
            for m in re.finditer(pattern, text):
                found.append((i, m.end()))
        return rng.choice(found) if found else None

    def cut(i, col):
        return "\n".join(lines[:i] + [lines[i][:col]]), None

    out = []
    for kind, pattern in 2 * (
        ("complete", r"\b[A-Za-z_]\w{3,}"),
        ("complete", r"\b[a-z_]\w*\.(?=\w)"),
        ("signature", r"\b[A-Za-z_]\w*\((?=\w)"),
    ):
        hit = pick(pattern)
        if hit:
            i, col = hit
            if kind == "complete" and pattern.endswith("{3,}"):
                col -= 2  # inside the name
            code, _ = cut(i, col)
            out.append((kind, code, None))
    for _ in range(2):
        hit = pick(r"\b[A-Za-z_]\w{3,}")
        if hit:
            i, col = hit
            out.append(("hover", src, (i + 1, col - 1)))
    return out


EQLIB = {
    "__init__.py": "from eqlib.core import beta\n\ndef alpha(x):\n    return x\n",
    "core.py": 'def beta(y):\n    """Beta."""\n',
    "sub.py": "S = 1\n",
}
EQLIB_REQUESTS = [
    ("complete", "import eqlib\neqlib."),
    ("complete", "from eqlib import "),
    ("signature", "import eqlib\neqlib.alpha("),
    ("signature", "import eqlib\neqlib.beta("),
]


def _eqlib(lib):
    """A package on the project's path, settled, unless an earlier process
    left one."""
    pkg = lib / "eqlib"
    if pkg.exists():
        return
    pkg.mkdir()
    for name, text in EQLIB.items():
        _rewrite(pkg / name, text)
    settle_folders(lib)


def _change_eqlib(lib, n):
    """Library files changing under the bridge, written just now, as an
    install from the kernel writes them: a stub added (or removed again), a
    submodule added, one removed, the package replaced by a new version."""
    pkg = lib / "eqlib"
    step = n % 4
    if step == 0:
        stub = pkg / "core.pyi"
        if stub.exists():
            stub.unlink()
        else:
            stub.write_text("def beta(y: int) -> int: ...\n")
    elif step == 1:
        (pkg / ("extra_%d.py" % n)).write_text("E = %d\n" % n)
    elif step == 2:
        gone = sorted(pkg.glob("extra_*.py")) or [pkg / "sub.py"]
        if gone[0].exists():
            gone[0].unlink()
    else:
        shutil.rmtree(pkg)
        pkg.mkdir()
        for name, text in EQLIB.items():
            (pkg / name).write_text(text.replace("(x)", "(x, version=%d)" % n))
        (pkg / ("v%d.py" % n)).write_text("")


def replay(bridge, monkeypatch, lib, files):
    rng = random.Random(14)
    tally = Tally()
    workspace = bridge._temp_dir.name
    bridge.update_sys_paths([str(lib)])
    (lib / "mylib.py").write_text("def first(): pass\n")
    _eqlib(lib)
    for n, name in enumerate(files):
        src = (STDLIB / (name + ".py")).read_text(encoding="utf-8")
        for i, (kind, code, pos) in enumerate(_cuts(src, rng)):
            # every third request asked twice; a hover between completions in
            # detailed mode, which reads full names, types and docstrings
            detailed = kind == "hover" and i % 2 == 0
            if detailed:
                bridge.set_hover_mode("detailed")
            try:
                compare(bridge, monkeypatch, tally, kind, code, "main", pos, repeat=i % 3 == 0)
            finally:
                bridge.set_hover_mode("compact")
        # workspace edits between the library requests
        bridge.sync_modules({"models": models(n)})
        for kind, code in WORKSPACE_REQUESTS[n % 4 :: 4]:
            compare(bridge, monkeypatch, tally, kind, code)
        if n % 4 == 1:  # a module deleted, then asked for
            bridge.delete_module("models")
            compare(bridge, monkeypatch, tally, "complete", "import models\nmodels.")
            bridge.sync_modules({"models": models(n)})
        if n % 4 == 2:  # the buffer shadows a library module
            compare(bridge, monkeypatch, tally, "complete", "import json\nMINE = 1\njson.", "json")
            compare(bridge, monkeypatch, tally, "complete", "import json\njson.")
        if n % 4 == 3:  # a workspace module shadows a library module, then goes
            bridge.sync_modules({"colorsys": "def mine(): pass\n"})
            compare(bridge, monkeypatch, tally, "complete", "import colorsys\ncolorsys.")
            bridge.delete_module("colorsys")
            compare(bridge, monkeypatch, tally, "complete", "import colorsys\ncolorsys.")
        if n % 4 == 0:  # a file on the project path changes
            _rewrite(lib / "mylib.py", "def first(): pass\ndef second_%d(): pass\n" % n)
            compare(bridge, monkeypatch, tally, "complete", "import mylib\nmylib.")
        # library files appear, vanish and change between requests
        for kind, code in EQLIB_REQUESTS:
            compare(bridge, monkeypatch, tally, kind, code)
        _change_eqlib(lib, n)
        for kind, code in EQLIB_REQUESTS:
            compare(bridge, monkeypatch, tally, kind, code)
    assert workspace == bridge._temp_dir.name
    return tally


_STAMPS = iter(range(10**6))


def _rewrite(path, text):
    """A library file rewritten, with a new modification time a minute ago
    (what was written in the last seconds makes a new state anyway)."""
    path.write_text(text)
    t = (int(time.time()) - 60) * 10**9 + next(_STAMPS) * 10**6
    os.utime(path, ns=(t, t))
    settle_folders(path.parent)


class _Ballast:
    def __init__(self, n):
        self.items = [None] * n


def _ballast(rng):
    """Live objects of assorted sizes: what a fresh request allocates next
    lands elsewhere."""
    return [
        [object() for _ in range(rng.randint(1, 3000))],
        [[None] * rng.randint(0, 60) for _ in range(rng.randint(1, 1000))],
        [_Ballast(rng.randint(0, 8)) for _ in range(rng.randint(1, 1000))],
    ]


def _describe(kind, path, code, fresh, kept):
    if kind != "complete":
        return kind, code[-60:], fresh, kept
    pairs = [(a, b) for a, b in zip(fresh["completions"], kept["completions"]) if a != b]
    return kind, code[-60:], _candidates(fresh) == _candidates(kept), pairs[:3]


def wrong_answers(tally):
    """The wrong answers, as a text the failure shows whole."""
    return "\n".join(pprint.pformat(_describe(*w), width=100) for w in tally.wrong)


def test_kept_answers_equal_fresh_answers(
    bridge, switch, no_signature_time_cache, monkeypatch, tmp_path
):
    files = FILES[: int(os.environ.get("LSP_BRIDGE_KEPT_REPLAY", QUICK))]
    tally = replay(bridge, monkeypatch, tmp_path, files)
    stats = mod._kept_inference()
    print(
        "\nrequests %d: equal %d, fresh varies %d (without a closed set of answers: %d) %s, "
        "fresh out of budget %d, wrong %d; asked twice %d; %s"
        % (
            tally.requests,
            tally.equal,
            tally.nondeterministic,
            tally.unbounded,
            tally.fresh_answer_sets,
            tally.budget,
            len(tally.wrong),
            tally.repeats,
            stats["reasons"],
        )
    )
    assert not tally.wrong, wrong_answers(tally)
    # every request on the kept state but those answered without Jedi (a
    # completion inside an import alias)
    asked = tally.requests + tally.repeats
    assert asked * 0.98 <= stats["requests"] <= asked and stats["states_built"] >= 1
    # the state was kept: most requests ran on a state built before them
    assert stats["states_built"] < tally.requests // 2


REPLAY_CHILD = """
import json, sys
from pathlib import Path
import pytest
sys.path.insert(0, {tests!r})
import test_kept_inference as t
from conftest import join_warmups
from corvane_master.python_server import lsp_bridge as mod
import jedi
jedi.settings.call_signatures_validity = 0
mod._kept_inference(True, clear=True, off=[])
bridge = mod.LSPBridge()
join_warmups()
with pytest.MonkeyPatch.context() as mp:
    tally = t.replay(bridge, mp, Path({lib!r}), {files!r})
stats = mod._completion_doc_cache()
bridge.cleanup()
mod._persisted_doc_cache(flush=True)
print(json.dumps({{"requests": tally.requests, "wrong": t.wrong_answers(tally),
                   "loads": stats["persisted_loads"], "hits": stats["hits"]}}))
"""


def test_kept_answers_equal_fresh_answers_with_a_store_shared_across_processes(tmp_path):
    """The replay in two processes one after the other, on one store folder
    and one library folder: the second starts from the first's records and
    library files, which keep changing under it."""
    lib, store = tmp_path / "lib", tmp_path / "store"
    lib.mkdir()
    files = FILES[: max(2, int(os.environ.get("LSP_BRIDGE_KEPT_REPLAY", QUICK)) // 3)]
    code = REPLAY_CHILD.format(tests=str(Path(__file__).parent), lib=str(lib), files=files)
    runs = []
    for _ in range(2):
        proc = subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            timeout=900,
            env={**os.environ, "LSP_BRIDGE_CACHE_DIR": str(store)},
        )
        assert proc.returncode == 0, proc.stderr[-3000:]
        runs.append(json.loads(proc.stdout.strip().splitlines()[-1]))
    print("\n", runs)
    assert all(r["wrong"] == "" for r in runs), "\n".join(r["wrong"] for r in runs)
    assert runs[1]["loads"] > 0 and runs[1]["hits"] > 0


# ---------------------------------------------------------------------------
# One case per invalidation rule: the answers go wrong without it.


def _reset(bridge, lib):
    # Jedi counts inferences per tree node and the diff parser keeps the
    # buffer's module node: the counts must start afresh for each request
    for n in range(320):
        ask(bridge, "complete", "import os\n_edit = %d\nos.pa" % n)
    yield "complete", "import os\n_edit = -1\nos.pa", "main"


def _purge(bridge, lib):
    for step in range(4):
        bridge.sync_modules({"models": models(step)})
        yield "complete", "import models\nmodels.", "main"
        yield "hover", "import models\nmodels.make_user('a')", "main"


def _buffer_shadows_module(bridge, lib):
    for _ in range(2):
        yield "complete", "import json\njson.", "main"
        yield "complete", "import json\nMINE = 1\njson.", "json"


def _workspace_shadows_module(bridge, lib):
    yield "complete", "import colorsys\ncolorsys.", "main"
    bridge.sync_modules({"colorsys": "def mine(): pass\n"})
    yield "complete", "import colorsys\ncolorsys.", "main"


def _library_file_changed(bridge, lib):
    bridge.update_sys_paths([str(lib)])
    for step in range(3):
        _rewrite(lib / "mylib.py", "".join("def f_%d_%d(): pass\n" % (step, i) for i in range(3)))
        yield "complete", "import mylib\nmylib.", "main"


def _library_folder_changed(bridge, lib):
    # entries appearing and vanishing beside the files the state loaded: a
    # stub next to the package's module, a submodule added, one removed
    pkg = lib / "folderlib"
    (pkg / "gone").mkdir(parents=True)
    _rewrite(pkg / "gone" / "__init__.py", "")
    _rewrite(pkg / "__init__.py", "def alpha(x):\n    return x\n")
    settle_folders(lib)
    bridge.update_sys_paths([str(lib)])
    requests = [
        ("complete", "import folderlib\nfolderlib.", "main"),
        ("signature", "import folderlib\nfolderlib.alpha(", "main"),
    ]
    for change in (
        lambda: _rewrite(pkg / "__init__.pyi", "def alpha(x: int) -> int: ...\n"),
        lambda: _rewrite(pkg / "extra.py", "E = 1\n"),
        lambda: shutil.rmtree(pkg / "gone"),
    ):
        yield from requests
        change()
    yield from requests


def _relative_import(bridge, lib):
    # a relative import beyond the top level, in a buffer whose folder is on
    # the project's path: Jedi imports `pkg` from the folder the dots reach,
    # looking in its module tables first (Jedi's integration case
    # imports.py:240); a hover on line 2 imports the `pkg` beside the buffer
    inner = lib / "inner"
    (inner / "pkg").mkdir(parents=True)
    _rewrite(inner / "pkg" / "__init__.py", "")
    _rewrite(inner / "pkg" / "mod1.py", "a = 1\n")
    settle_folders(inner, lib)
    bridge.update_sys_paths([str(inner)])
    code = "from .pkg import mod1\nmod1.a\nfrom ..pkg import mod1\nmod1."
    path = str(inner / "main.py")
    for _ in range(2):
        yield "hover", code, path, (2, 4)
        yield "hover", code, path, (4, 4)
        yield "complete", code, path, (4, 5)


def _library_reached_workspace(bridge, lib):
    bridge.update_sys_paths([str(lib)])
    _rewrite(lib / "libuser.py", "import wsdep\n\nX = wsdep.VALUE\n")
    for value in ("1", '"s"', "[1]"):
        bridge.sync_modules({"wsdep": "VALUE = %s\n" % value})
        yield "complete", "import libuser\nlibuser.X.", "main"


def _project_changed(bridge, lib):
    _rewrite(lib / "late_lib.py", "def late_function(): pass\n")
    yield "complete", "import late_lib\nlate_lib.", "main"
    bridge.update_sys_paths([str(lib)])
    yield "complete", "import late_lib\nlate_lib.", "main"


def _settings_changed(bridge, lib):
    # An InferenceState takes jedi.settings.dynamic_params when it is made:
    # `item` is a parameter, known only by searching for calls of `put`
    bridge.update_sys_paths([str(lib)])
    _rewrite(
        lib / "dynlib.py",
        "class Box:\n    def put(self, item):\n        self.item = item\n\n\n"
        "box = Box()\nbox.put('text')\n",
    )
    before = jedi.settings.dynamic_params
    try:
        for value in (True, False, True):
            jedi.settings.dynamic_params = value
            yield "complete", "import dynlib\ndynlib.box.item.", "main"
    finally:
        jedi.settings.dynamic_params = before


def _budget(bridge, lib):
    # `os.` with every candidate documented runs out of the budget; what was
    # inferred after that must not answer the next requests
    for step in range(2):
        ask(bridge, "complete", "import os\n_edit = %d\nos." % step)
        for name in (
            "error",
            "posix_spawn",
            "stat_result",
            "terminal_size",
            "DirEntry",
            "walk",
            "get_terminal_size",
            "uname_result",
        ):
            yield "hover", "import os\nos.%s" % name, "main"
            yield "signature", "import os\nos.%s(" % name, "main"


def _pathlib_requests():
    """pathlib/_local.py as the buffer (at its own path): the detailed hover
    on `self` in Path.rmdir, and the completion after `split(self.` in
    PurePath._parts_normcase, the rest of that line cut."""
    path = STDLIB / "pathlib" / "_local.py"
    src = path.read_text(encoding="utf-8")
    lines = src.split("\n")
    rmdir = lines.index("    def rmdir(self):")
    at = next(i for i, t in enumerate(lines) if "self._str_normcase.split(self.parser.sep)" in t)
    col = lines[at].index("split(self.") + len("split(self.")
    code = "\n".join(lines[:at] + [lines[at][:col]] + lines[at + 1 :])
    return str(path), (src, rmdir + 1, 18), (code, at + 1, col)


def _stub_without_module(bridge, lib):
    # The hover looks up the stub of the buffer's module `pathlib._local`,
    # which loads the stub of `pathlib` without its Python package; kept,
    # `from ._abc import PurePathBase` then finds nothing
    path, hover, complete = _pathlib_requests()
    bridge.set_hover_mode("detailed")
    for _ in range(2):
        bridge.get_hover(*hover, path)
        yield "complete", complete[0], path, complete[1:]


def _functools_wrapper(path=None):
    """The stdlib's functools.py as the buffer, cut after `wrapper.` on the
    line `wrapper.cache_parameters = ...` of lru_cache: the members of the
    C type _lru_cache_wrapper, whose stub is looked up from the compiled
    module first."""
    lines = (STDLIB / "functools.py").read_text(encoding="utf-8").split("\n")
    at = next(i for i, t in enumerate(lines) if t.strip().startswith("wrapper.cache_parameters"))
    col = lines[at].index("wrapper.") + len("wrapper.")
    code = "\n".join(lines[:at] + [lines[at][:col]] + lines[at + 1 :])
    return "complete", code, path or str(STDLIB / "functools.py"), (at + 1, col)


# Requests whose answers depend on which earlier request loaded a stub
# first: Jedi keeps a stub by its name, with the Python modules its first
# lookup gave. `x.` on an int loads typing.py, which imports functools (the
# stub over functools.py); the functools buffer looks the stub up from the
# compiled module (private names such as _lru_cache_wrapper are found
# there). Each pair in both orders, the other buffers beside functools.py
# (a buffer in another folder would start a new state).
_BESIDE = str(STDLIB / "kept_probe.py")
STUB_FIRST_LOOKUP = {
    "import then compiled": [("complete", "x = 1\nx.", _BESIDE), _functools_wrapper(_BESIDE)],
    "compiled then import": [
        _functools_wrapper(),
        ("complete", "import functools\nfunctools._lru_cache_w", _BESIDE),
        ("hover", "import functools\nfunctools._lru_cache_wrapper", _BESIDE),
    ],
}


def _stub_first_lookup(bridge, lib):
    # the functools buffer at its own path starts a new state
    for requests in STUB_FIRST_LOOKUP.values():
        yield from requests


RULES = [
    _reset,
    _purge,
    _buffer_shadows_module,
    _workspace_shadows_module,
    _library_file_changed,
    _library_folder_changed,
    _library_reached_workspace,
    _project_changed,
    _budget,
    _relative_import,
    _stub_first_lookup,
    _stub_without_module,
    _settings_changed,
]


def _differences(bridge, scenario, lib, off):
    """Each request of `scenario` fresh (the kept state off: it waits
    unchanged) and then on the kept state; the requests that differ."""
    mod._kept_inference(True, clear=True, off=off)
    mod._completion_doc_cache(False)
    differing = []
    try:
        for kind, code, path, *pos in scenario(bridge, lib):
            mod._kept_inference(False)
            want = ask(bridge, kind, code, path, *pos)
            mod._kept_inference(True)
            got = ask(bridge, kind, code, path, *pos)
            if kind == "complete":
                # `os.` runs a fresh script out of its budget: the texts of late
                # candidates may then differ (the equality test above), the
                # candidates may not
                want, got = _candidates(want), _candidates(got)
            if got != want:
                differing.append((kind, code, want, got))
    finally:
        mod._kept_inference(True, off=[])
    return differing


@pytest.mark.parametrize("scenario", RULES, ids=lambda f: f.__name__.strip("_"))
def test_each_invalidation_rule_keeps_answers_right(
    bridge, switch, no_signature_time_cache, tmp_path, scenario
):
    lib = tmp_path / "lib"
    lib.mkdir()
    assert _differences(bridge, scenario, lib, []) == []
    assert mod._kept_inference()["states_built"] >= 1


@pytest.mark.parametrize("scenario", RULES, ids=lambda f: f.__name__.strip("_"))
def test_each_invalidation_rule_is_needed(switch, no_signature_time_cache, tmp_path, scenario):
    b = mod.LSPBridge()
    join_warmups()
    try:
        lib = tmp_path / "lib"
        lib.mkdir()
        rule = scenario.__name__.strip("_")
        # Without the purge the workspace module stays, and the state is
        # replaced because the workspace has a module of that name. A changed
        # library file is also seen when a fresh script has parsed it again
        # (parso then holds another parse of it than the kept state's).
        # The stub the pathlib hover loads without Python modules is one a
        # request's first lookup gave other Python modules than its import.
        also = {
            "purge": ["workspace_shadows_module"],
            "library_file_changed": ["parse_dropped"],
            "stub_without_module": ["stub_first_lookup"],
        }
        off = [rule] + also.get(rule, [])
        assert _differences(b, scenario, lib, off) != []
    finally:
        b.cleanup()


@pytest.mark.parametrize("order", list(STUB_FIRST_LOOKUP))
def test_a_kept_stub_meets_only_lookups_given_its_python_modules(
    bridge, switch, no_signature_time_cache, order
):
    # each answer whole (the details of `wrapper.`'s cache_clear and
    # cache_info: `()` fresh, `(self, /)` from the stub over functools.py)
    mod._completion_doc_cache(False)
    for kind, code, path, *pos in STUB_FIRST_LOOKUP[order]:
        mod._kept_inference(False)
        want = ask(bridge, kind, code, path, *pos)
        mod._kept_inference(True)
        got = ask(bridge, kind, code, path, *pos)
        assert got == want, (kind, code[-40:])
    assert mod._kept_inference()["states_built"] == 1


def _package(lib):
    """mylib (a module and a submodule) on the project's path, settled."""
    pkg = lib / "mylib"
    pkg.mkdir(parents=True)
    _rewrite(pkg / "__init__.py", "def alpha(x):\n    return x\n")
    _rewrite(pkg / "sub.py", "S = 1\n")
    settle_folders(pkg, lib)


def _upgrade(lib):
    # what an upgrade in place does: the old files removed, the new written
    shutil.rmtree(lib / "mylib")
    (lib / "mylib").mkdir()
    (lib / "mylib" / "__init__.py").write_text("def alpha(x, y=2):\n    return x\n")
    (lib / "mylib" / "fresh.py").write_text("F = 1\n")


LIBRARY_CHANGES = {
    "stub added": lambda lib: (lib / "mylib" / "__init__.pyi").write_text(
        "def alpha(x: int) -> int: ...\n"
    ),
    "submodule added": lambda lib: (lib / "mylib" / "extra.py").write_text("E = 1\n"),
    "submodule removed": lambda lib: (lib / "mylib" / "sub.py").unlink(),
    "stub package added": lambda lib: (
        (lib / "mylib-stubs").mkdir(),
        (lib / "mylib-stubs" / "__init__.pyi").write_text("def alpha(x: str) -> str: ...\n"),
    ),
    "package installed": lambda lib: (
        (lib / "newpkg").mkdir(),
        (lib / "newpkg" / "__init__.py").write_text("def beta(): pass\n"),
    ),
    "package upgraded in place": _upgrade,
}


@pytest.mark.parametrize("change", list(LIBRARY_CHANGES))
def test_library_files_appearing_and_vanishing_are_seen_at_once(
    bridge, switch, no_signature_time_cache, tmp_path, change
):
    """Files written just now, asked at once: the next answer on the kept
    state and the documentation cache is a fresh Jedi's."""
    lib = tmp_path / "lib"
    _package(lib)
    bridge.update_sys_paths([str(lib)])
    requests = [
        ("complete", "import mylib\nmylib."),
        ("signature", "import mylib\nmylib.alpha("),
        ("complete", "import newpkg\nnewpkg."),
    ]
    mod._completion_doc_cache(True)
    for _ in range(2):
        before = [ask(bridge, *r) for r in requests]
    assert mod._completion_doc_cache()["hits"] > 0
    LIBRARY_CHANGES[change](lib)
    after = [ask(bridge, *r) for r in requests]
    mod._kept_inference(False)
    mod._completion_doc_cache(False)
    fresh = [ask(bridge, *r) for r in requests]
    assert after == fresh
    assert before != fresh  # the change shows


def test_states_and_their_reasons(bridge, switch, tmp_path):
    for _ in range(3):
        ask(bridge, "complete", "import os\nos.")
    ask(bridge, "hover", "import json\njson.dumps")
    stats = mod._kept_inference()
    assert (stats["states_built"], stats["requests"], stats["state_requests"]) == (1, 4, 4)
    assert stats["library_files"] > 0 and stats["entries"] > 0
    # the first request ran out of its budget, the second kept the os stub's
    # names, the third found them
    assert stats["filter_hits"] > 0

    mod._kept_inference(max_requests=4)
    ask(bridge, "complete", "import os\nos.")
    assert mod._kept_inference()["reasons"] == {"max_requests": 1}
    mod._kept_inference(max_entries=10)
    ask(bridge, "complete", "import os\nos.")
    mod._kept_inference(max_entries=10**6)
    assert mod._kept_inference()["reasons"] == {"max_requests": 1, "max_entries": 1}

    # the kept state is replaced with the project, and released with the bridge
    bridge.update_sys_paths([str(tmp_path)])
    assert mod._kept_inference()["entries"] == 0
    ask(bridge, "complete", "import os\nos.")
    assert mod._kept_inference()["entries"] > 0
    bridge.cleanup()
    stats = mod._kept_inference()
    assert stats["entries"] == 0 and stats["reasons"]["project_changed"] == 2


def test_warm_up_completes_on_a_fresh_script(bridge, switch):
    """The warm-up's Jedi step builds a plain script: the kept state is
    left to the requests."""
    bridge.preload_corvane_module()
    stats = mod._kept_inference()
    assert (stats["requests"], stats["states_built"]) == (0, 0)
    ask(bridge, "complete", "import os\nos.")
    assert mod._kept_inference()["requests"] == 1


def test_switched_off_requests_build_their_own_scripts(bridge, switch):
    mod._kept_inference(False)
    assert ask(bridge, "complete", "import os\nos.pa")["completions"]
    assert mod._kept_inference()["requests"] == 0
    with pytest.raises(TypeError):
        mod._kept_inference(1)
    with pytest.raises(ValueError):
        mod._kept_inference(max_requests=-1)
    with pytest.raises(TypeError):
        mod._kept_inference(off=[1])


@pytest.mark.parametrize("name", ["no_such_rule", "max_requests", "purge_failed"])
def test_only_rules_that_can_be_switched_off_are_accepted(switch, name):
    with pytest.raises(ValueError, match=name):
        mod._kept_inference(off=[name])
    assert mod._kept_inference(off=["purge", "reset"])["off"] == ["reset", "purge"]


def test_a_failed_request_leaves_no_state(bridge, switch, monkeypatch):
    ask(bridge, "complete", "import os\nos.")
    boom = RuntimeError("boom")

    def fail(self, *a, **k):
        raise boom

    monkeypatch.setattr(jedi.api.Script, "complete", fail)
    assert ask(bridge, "complete", "import os\nos.")["error"] == "boom"
    monkeypatch.undo()
    assert ask(bridge, "complete", "import os\nos.pa")["completions"]
    assert mod._kept_inference()["reasons"] == {"request_failed": 1}


_BROKEN = {
    "version": "jedi.__version__ = '0.19.0'",
    "script": "import jedi.api\n"
    "init = jedi.api.Script.__init__\n"
    "def changed(self, *a, **k): return init(self, *a, **k)\n"
    "changed.__wrapped__ = lambda self: None\n"
    "jedi.api.Script.__init__ = changed",
    "class": "import jedi.inference.gradual.generics as g\ndel g._AbstractGenericManager",
    "filter": "import jedi.inference.filters as f\n"
    "values = f._AbstractUsedNamesFilter.values\n"
    "f._AbstractUsedNamesFilter.values = lambda self: values(self)",
    "parse cache": "import parso.cache as c\n"
    "put = c._set_cache_item\n"
    "c._set_cache_item = lambda *a: put(*a)",
    # attributes the classifier reads on Jedi's objects, set by an __init__
    # that no longer names them
    "stub module": "import jedi.inference.gradual.stub_value as s\n"
    "init = s.StubModuleValue.__init__\n"
    "s.StubModuleValue.__init__ = lambda self, *a, **k: init(self, *a, **k)",
    "context": "import jedi.inference.context as c\n"
    "init = c.ValueContext.__init__\n"
    "c.ValueContext.__init__ = lambda self, value: init(self, value)",
}


@pytest.mark.parametrize("change", sorted(_BROKEN))
def test_a_different_jedi_turns_the_layer_off(change):
    code = (
        "import jedi\n"
        + _BROKEN[change]
        + textwrap.dedent("""
        from corvane_master.python_server import lsp_bridge as mod
        b = mod.LSPBridge()
        r = b.get_completions("import os\\nos.pa", 2, 5)
        s = mod._kept_inference()
        print(s["disabled_reason"])
        print(s["usable"], s["requests"], s["disabled_reason"] is not None,
              [c["label"] for c in r["completions"]][:2], r["error"])
        b.cleanup()
    """)
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[-2] == "False 0 True ['pardir', 'path'] None"
    if change == "version":
        # what the user reads: which Jedi is there, and which one the package requires
        assert proc.stdout.split("\n")[-3].startswith(
            "jedi 0.19.0 is installed; the kept inference state was verified against "
            "jedi 0.20.2 only"
        )


def test_the_package_requires_the_verified_jedi():
    pyproject = (Path(__file__).parent.parent / "pyproject.toml").read_text()
    assert '"jedi==0.20.2"' in pyproject and jedi.__version__ == "0.20.2"


def test_a_closed_bridge_is_answered_as_by_a_fresh_script(switch):
    # After cleanup there is no module workspace: a request that names no
    # module file still gets Jedi's answer, as it would without the kept state.
    closed = mod.LSPBridge()
    join_warmups()
    closed.cleanup()
    kept = closed.get_completions("import os\nos.pa", 2, 5)
    mod._kept_inference(False)
    fresh = closed.get_completions("import os\nos.pa", 2, 5)

    # `path` documents ntpath and posixpath, in set order
    def lines(a):
        return [
            {k: sorted(v.split("\n")) if k == "documentation" else v for k, v in c.items()}
            for c in a["completions"]
        ]

    assert kept["error"] is None and lines(kept) == lines(fresh)
    assert "path" in [c["label"] for c in kept["completions"]]


LIB_FUNCTION = [
    (
        'def g(a, b=1):\n    """First text."""\n',
        "g(a, b=1)",
        "First text.",
        [{"label": "a", "documentation": "param a"}, {"label": "b", "documentation": "param b=1"}],
    ),
    (
        'def g(a, *, c: int = 2) -> str:\n    """Second text."""\n',
        "g(a, *, c: int=2) -> str",
        "Second text.",
        [
            {"label": "a", "documentation": "param a"},
            {"label": "c", "documentation": "param c: int=2"},
        ],
    ),
]


def test_signature_texts_follow_the_library_file(
    bridge, switch, no_signature_time_cache, monkeypatch, tmp_path
):
    bridge.update_sys_paths([str(tmp_path)])
    request = ("signature", "import mylib\nmylib.g(1, ")
    for source, label, doc, params in LIB_FUNCTION:
        _rewrite(tmp_path / "mylib.py", source)
        hits = mod._kept_inference()["signature_hits"]
        answers = [ask(bridge, *request) for _ in range(3)]
        # the state knows the module as library code after the first request;
        # the second keeps the texts, the third is served them
        assert mod._kept_inference()["signature_hits"] == hits + 1
        fresh, _ = ask_fresh(bridge, monkeypatch, *request)
        for answer in answers:
            assert answer == fresh
            (sig,) = answer["signatures"]
            assert (sig["label"], sig["documentation"], sig["parameters"]) == (label, doc, params)
            assert answer["activeParameter"] == 1


def test_workspace_signature_texts_are_not_kept(bridge, switch, no_signature_time_cache):
    for step in range(2):
        text = 'def h(x%d):\n    """Step %d."""\n' % (step, step)
        bridge.sync_modules({"wsmod": text})
        (sig,) = ask(bridge, "signature", "import wsmod\nwsmod.h(")["signatures"]
        assert (sig["label"], sig["documentation"]) == ("h(x%d)" % step, "Step %d." % step)
    assert mod._kept_inference()["signature_hits"] == 0


@pytest.mark.parametrize("how", ["instance", "class"])
def test_a_replaced_format_signature_sees_every_signature(
    bridge, switch, no_signature_time_cache, monkeypatch, tmp_path, how
):
    bridge.update_sys_paths([str(tmp_path)])
    _rewrite(tmp_path / "mylib.py", LIB_FUNCTION[0][0])
    request = ("signature", "import mylib\nmylib.g(1, ")
    for _ in range(3):
        ask(bridge, *request)
    hits = mod._kept_inference()["signature_hits"]
    assert hits > 0
    if how == "instance":
        monkeypatch.setattr(bridge, "_format_signature", lambda sig: "(LOUD)", raising=False)
    else:
        monkeypatch.setattr(mod.LSPBridge, "_format_signature", lambda self, sig: "(LOUD)")
    (sig,) = ask(bridge, *request)["signatures"]
    assert sig["label"] == "g(LOUD)"
    assert mod._kept_inference()["signature_hits"] == hits


def test_library_modules_parsed_into_a_full_parse_cache(bridge, switch, monkeypatch, tmp_path):
    # Once parso holds 600 parses (a kept state of many modules keeps it
    # there), each new parse drops those not used for ten minutes; a library
    # file's parse enters with its file's mtime as its last use, and Jedi reads
    # frame's parse again after base's came in.
    import parso.cache

    lib = tmp_path / "lib"
    (lib / "stalelib").mkdir(parents=True)
    files = {
        "__init__.py": "from stalelib.frame import Frame\n",
        "frame.py": "from stalelib.base import Base\n\n\nclass Frame(Base):\n"
        "    def frame_method(self): pass\n",
        "base.py": "class Base:\n    def base_method(self): pass\n",
    }
    hour_ago = time.time() - 3600
    for name, text in files.items():
        (lib / "stalelib" / name).write_text(text)
        os.utime(lib / "stalelib" / name, (hour_ago, hour_ago))
    settle_folders(lib / "stalelib", lib)
    bridge.update_sys_paths([str(lib)])
    ask(bridge, "complete", "import os\nos.")
    monkeypatch.setitem(
        parso.cache.parser_cache,
        "filler",
        {i: parso.cache._NodeCacheItem(None, None) for i in range(600)},
    )
    for step in range(2):
        answer = ask(bridge, "complete", "import stalelib\n_edit = %d\nstalelib.Frame()." % step)
        assert answer["error"] is None
        assert {"frame_method", "base_method"} <= {c["label"] for c in answer["completions"]}
    assert mod._kept_inference()["state_requests"] == 3


def test_members_after_a_detailed_hover(bridge, switch):
    path, hover, (code, line, col) = _pathlib_requests()

    def labels():
        return [c["label"] for c in bridge.get_completions(code, line, col, path)["completions"]]

    mod._kept_inference(False)
    fresh = labels()
    mod._kept_inference(True)
    # PurePathBase's, from pathlib/_abc.py
    assert {
        "as_posix",
        "full_match",
        "match",
        "stem",
        "suffix",
        "suffixes",
        "with_segments",
        "with_stem",
        "with_suffix",
    } <= set(fresh)
    bridge.set_hover_mode("detailed")
    bridge.get_hover(*hover, path)
    assert [labels(), labels()] == [fresh, fresh]


@pytest.mark.parametrize("doc_cache", [True, False], ids=["doc_cache", "no_doc_cache"])
@pytest.mark.parametrize("code", ["import os\nos.pa", "import os\nos."])
def test_identical_requests_answer_identically_from_the_first(bridge, switch, code, doc_cache):
    # with one budget for the whole list the first answer ran out of it, and
    # each later one, on a warmer state, documented more
    mod._completion_doc_cache(doc_cache, clear=True)
    answers = [ask(bridge, "complete", code) for _ in range(3)]
    assert answers[1] == answers[0] and answers[2] == answers[0]
    items = {c["label"]: c for c in answers[0]["completions"]}
    assert "Common operations on Posix pathnames" in items["path"].get("documentation", "")
    if code.endswith("."):
        for name in ("DirEntry", "error"):
            assert items[name].get("documentation")
        assert "env: _ExecEnv | None" in items["posix_spawn"]["detail"]


WRAP = """import re
def wrap(text, width):
    parts = re.findall(r"\\S+", text)
    lines = []
    for part in parts:
        lines.append(" ".join([part]) + "x" * width)
    return lines
"""


def test_what_methods_of_a_request_s_objects_memoized_is_not_kept(bridge, switch):
    # re.findall's list[Any] and the buffer's list make a generic class and
    # instances of the stubs anew in every request: what was memoized for
    # their methods is met by no later request, and kept, it grew the state
    # at every key typed in such a place
    from jedi.inference import InferenceState
    from jedi.inference.gradual.base import DefineGenericBaseClass
    from jedi.inference.value.function import MethodValue
    from jedi.inference.value.instance import AbstractInstanceValue, BoundMethod

    for n in range(3):
        ask(bridge, "complete", WRAP + "\nwrap('a b', %d)[0].st" % n)

    def of_a_request(key):
        if isinstance(key, tuple):
            return any(of_a_request(k) for k in key)
        if isinstance(key, BoundMethod):
            return isinstance(key.instance, AbstractInstanceValue)
        if isinstance(key, MethodValue):
            return isinstance(key.class_context._value, DefineGenericBaseClass)
        return False

    gc.collect()  # the states of earlier tests in this process that are garbage
    # kept states only (their memo tables are the layer's tracked dicts): a
    # fresh script's state may still be held
    states = [
        o
        for o in gc.get_objects()
        if isinstance(o, InferenceState) and type(o.memoize_cache) is not dict
    ]
    tables = [t for s in states for t in s.memoize_cache.values()]
    assert sum(len(t) for t in tables) > 0
    assert [k for t in tables for k in t if of_a_request(k)] == []


@pytest.mark.parametrize("off", [[], ["purge"]], ids=["purged", "purge_off"])
def test_executions_a_library_value_memoized_for_a_request_are_not_kept(bridge, switch, off):
    # `len(word)` in the buffer: jedi's memoize_method keeps, in the builtin
    # len's value (which lives with the state), an execution per arguments
    # object, with the buffer's parse behind it. No later request has those
    # arguments; kept, a typing session over a big file grew the state by
    # most of the process's memory
    from jedi.inference import InferenceState

    mod._kept_inference(off=off)
    kept_gc = mod._kept_gc()["enabled"]
    mod._kept_gc(False)  # nothing frozen: gc.get_objects() sees the state
    try:
        before = mod._kept_inference()["executions_dropped"]
        for n in range(3):
            ask(bridge, "complete", "_edit = %d\ndef f(word):\n    return len(word).bit_len" % n)
        gc.collect()  # the states of earlier tests in this process that are garbage
        states = {id(o) for o in gc.get_objects() if isinstance(o, InferenceState)}
        executions = {}  # as_context tables of the states' values: entries given arguments
        for o in gc.get_objects():
            d = getattr(o, "__dict__", None)
            tables = d.get("_memoize_method_dct") if isinstance(d, dict) else None
            if not tables or id(getattr(o, "inference_state", None)) not in states:
                continue
            for method, table in tables.items():
                if getattr(method, "__qualname__", "") == "HelperValueMixin.as_context":
                    executions[repr(o)] = [k for k in table if k[0] and k[0][0] is not None]
        assert any("len" in name for name in executions), sorted(executions)[:20]
        kept = {name: keys for name, keys in executions.items() if keys}
        dropped = mod._kept_inference()["executions_dropped"] - before
        if off:
            assert any("len" in name for name in kept) and dropped == 0
        else:
            assert kept == {} and dropped >= 3
    finally:
        mod._kept_gc(kept_gc)
        mod._kept_inference(off=[])


@pytest.mark.parametrize("column", [30, 31], ids=["after_dot", "in_name"])
def test_a_budget_run_out_in_the_buffer_is_not_asked_again(bridge, switch, column):
    # argparse.py retyped at `lines.append(...)` in HelpFormatter._format_usage:
    # Jedi's budget runs out on a function of the buffer itself, whose
    # inference leaves the state after every request, so each keystroke asked
    # complete() again three times (1.8 s against 0.7 s fresh) for an answer
    # the first pass gives
    lines = (STDLIB / "argparse.py").read_text(encoding="utf-8").splitlines(keepends=True)
    [row] = [
        i
        for i, text in enumerate(lines)
        if "lines.append(indent + ' '.join(line))" in text
        and lines[i - 1].strip() == "if line:"
        and "prefix is not None" in lines[i + 1]
    ]
    code = "".join(lines[:row]) + lines[row][:column] + "\n" + "".join(lines[row + 1 :])
    mod._kept_inference(False)
    mod._completion_doc_cache(False)
    fresh = bridge.get_completions(code, row + 1, column)
    mod._kept_inference(True, clear=True)
    mod._completion_doc_cache(True, clear=True)
    answers = [bridge.get_completions(code, row + 1, column) for _ in range(3)]
    assert "append" in [c["label"] for c in fresh["completions"]]
    assert answers == [fresh] * 3
    assert mod._kept_inference()["passes"] == 0


def _module_files(state):
    files = set()
    for values in state.module_cache._name_cache.values():
        files |= {v.py__file__() for v in values}
    files |= {m.py__file__() for m in state.stub_module_cache.values() if m is not None}
    return {f for f in files if f is not None}


@pytest.mark.parametrize("code", ["from unittest import mo", "from multiprocessing import po"])
def test_the_purge_imports_nothing(bridge, switch, monkeypatch, code):
    # A package's submodule listing holds import names, whose context is the
    # module they name: asking them for it imported every submodule of the
    # package, a cost that grew with the state, and the state with it.
    recorder = _RecordingJedi()
    mod._kept_inference(False)
    monkeypatch.setattr(mod, "jedi", recorder)
    fresh = ask(bridge, "complete", code)
    monkeypatch.setattr(mod, "jedi", jedi)
    [script] = recorder.scripts
    fresh_files = _module_files(script._inference_state)
    mod._kept_inference(True, clear=True)
    assert ask(bridge, "complete", code) == fresh
    # the kept state stamps the library files it loaded: no more than the
    # fresh script's (the buffer is no library file)
    assert mod._kept_inference()["library_files"] <= len(fresh_files)


def test_a_stub_load_stopped_half_way_is_not_kept(bridge, switch, monkeypatch):
    # Jedi marks a stub as not found while it loads it; an exception in the
    # load that a guarded part of the request absorbs (here the documentation
    # cache reading where a submodule candidate is defined) left the mark, and
    # the state resolved the module from its source, without its stub, from
    # then on
    import jedi.inference.gradual.typeshed as typeshed

    load = typeshed._try_to_load_stub
    failed = []

    def stopped(inference_state, import_names, *args, **kwargs):
        if import_names == ("email", "headerregistry") and not failed:
            failed.append(import_names)
            raise RecursionError("stopped")
        return load(inference_state, import_names, *args, **kwargs)

    request = ("signature", "import email.headerregistry as h\nh.Address(")
    want = ask(bridge, *request)
    mod._kept_inference(True, clear=True)
    monkeypatch.setattr(typeshed, "_try_to_load_stub", stopped)
    assert ask(bridge, "complete", "from email import headerr")["error"] is None
    assert failed
    assert ask(bridge, *request) == want
    assert mod._kept_inference()["reasons"] == {"stub_load_interrupted": 1}
