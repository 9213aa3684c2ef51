"""The completion documentation cache: the same requests give the same results
and log records with the cache on and off; what it must never keep or share.

The equality test replays one sequence of real completion requests over
standard-library files in fresh interpreters, with the cache off (twice) and
on, and compares every result and every log record. Between requests a synced
module is edited and a library file on the project path is rewritten.
"""

import gc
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

import jedi.api.classes
import pytest

from conftest import LOGGER_NAME, FakeName, join_warmups, settle_folders
from corvane_master.python_server import lsp_bridge as lsp_module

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
        picked += found[step // 2 :: step][:count]
    return picked


def _sequence(lib):
    """The steps of the replay: ("complete", args) or an action on files."""
    steps = []
    # (os., dot, name, empty) positions per file
    for name, counts in [
        ("shutil.py", (1, 1, 4, 1)),
        ("textwrap.py", (0, 2, 4, 0)),
        ("csv.py", (0, 1, 3, 0)),
        ("json/__init__.py", (0, 1, 3, 0)),
    ]:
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
        return [
            ("complete", (lib_code, 2, 12, None, None, None), "lib " + tag),
            ("complete", (pkg_code, 2, 10, None, None, None), "pkg " + tag),
        ]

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
    settle_folders(os.path.join(lib, "dc_pkg"), lib, ns=settled_at)


def _edit_lib(lib, how, settled_at):
    path = os.path.join(lib, "dc_colorsys.py")
    text = open(path).read()
    if how == "same-size":
        new = text.replace("def rgb_to_hsv(r, g, b):", "def rgb_to_hsv(r, g, z):")
    else:
        new = text.replace(
            "def rgb_to_hsv(r, g, z):", 'def rgb_to_hsv(red, green, blue):\n    "Resized."'
        )
    assert new != text and (len(new) == len(text)) == (how == "same-size")
    with open(path, "w") as f:
        f.write(new)
    os.utime(path, ns=(settled_at, settled_at))


class _Records(logging.Handler):
    def __init__(self, normalize):
        super().__init__(logging.DEBUG)
        self.rows, self.normalize = [], normalize

    def emit(self, record):
        self.rows.append(
            [
                record.levelname,
                record.msg,
                self.normalize(repr(record.args)),
                record.exc_info is not None,
            ]
        )


def replay(mode, lib, out):
    """Runs the sequence in this interpreter and writes what it saw to `out`."""
    mod = lsp_module
    # the parser's disk cache is not safe for runs in parallel
    jedi.settings.cache_directory = lib + "-jedi-cache"
    mod._completion_doc_cache(mode == "on", clear=True)
    # against fresh scripts: on a kept inference state, answers cut short by
    # Jedi's inference budget fill in with the state's history, which the
    # cache changes (tests/test_kept_inference.py compares the two layers)
    mod._kept_inference(False, clear=True)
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
        json.dump(
            {
                "results": results,
                "log": records.rows,
                "hits": hits,
                "tags": tags,
                "stats": mod._completion_doc_cache(),
            },
            f,
        )


def _run(mode, tmp_path, tag):
    lib = str(tmp_path / f"lib-{tag}")
    out = str(tmp_path / f"{tag}.json")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        import test_completion_cache
        test_completion_cache.replay({mode!r}, {lib!r}, {out!r})
    """)
    # the memory cache's own rules: a new project starts afresh, which the
    # cache on disk would fill (its tests are in test_doc_cache_persist.py)
    env = {**os.environ, "LSP_BRIDGE_CACHE_DIR": ""}
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    with open(out) as f:
        return json.load(f)


def _lines(text):
    return sorted((text or "").split("\n"))


def _item(run, tag, label):
    result = run["results"][run["tags"].index(tag)]
    return next(x for x in result["completions"] if x["label"] == label)


def test_cache_on_and_off_agree(tmp_path):
    with ThreadPoolExecutor(2) as pool:
        off1, on = pool.map(lambda m: _run(m[0], tmp_path, m[1]), [("off", "off1"), ("on", "on")])
    assert on["log"] == off1["log"]
    assert len(on["results"]) == len(off1["results"])
    unstable = 0
    for a, c in zip(off1["results"], on["results"]):
        assert a["error"] is None and c["error"] is None
        assert [x["label"] for x in a["completions"]] == [x["label"] for x in c["completions"]]
        for x, z in zip(a["completions"], c["completions"]):
            if x == z:
                continue
            # only where Jedi gives the same lines in another order on another
            # run (it lists some signatures and docstrings in set order: a
            # stored text has the order of the run that stored it)
            assert {k: v for k, v in x.items() if k != "documentation"} == {
                k: v for k, v in z.items() if k != "documentation"
            }
            assert _lines(x.get("documentation")) == _lines(z.get("documentation"))
            unstable += 1
    assert unstable <= 3

    # the cache served what it could, and nothing while it was off (the
    # items of the whole files' lists whose type was read after the request's
    # budget ran out are not stored)
    assert on["stats"]["hits"] > 400 and off1["stats"]["hits"] == 0
    assert off1["stats"]["stores"] == 0
    hits = dict(zip(on["tags"], on["hits"]))
    assert hits["lib warm"] == 9 and hits["pkg warm"] == 2
    for tag in ("same-size", "resized", "new project"):
        assert hits["lib " + tag] == hits["pkg " + tag] == 0
    assert hits["new project"] == 0
    assert hits["user v1"] == hits["user v2"] == hits["user v2 saved"] == 0

    # and the edits show, in the file's own names and in the re-exporting package
    for run in (off1, on):
        for tag, text in [
            ("warm", "(r, g, b)"),
            ("same-size", "(r, g, z)"),
            ("resized", "(red, green, blue)"),
        ]:
            assert _item(run, "lib " + tag, "rgb_to_hsv")["detail"] == text
            assert _item(run, "pkg " + tag, "rgb_to_hsv")["documentation"].startswith(
                "rgb_to_hsv" + text
            )
        assert "Resized." in _item(run, "pkg resized", "rgb_to_hsv")["documentation"]
        assert _item(run, "user v1", "greet")["documentation"] == "greet(name)\n\nSay hello."
        assert _item(run, "user v2", "greet")["detail"] == "(name, loud=False)"


# ---------------------------------------------------------------------------
# In one interpreter: what is never kept, never shared, and what bypasses it

SIX = {
    "_workspace_path",
    "_temp_dir",
    "_python_server_path",
    "_stubs_path",
    "_jedi_project",
    "_hover_mode",
}


@pytest.fixture
def cache():
    """The cache on and empty, without the cache on disk (which a new project
    or bridge reads); their state after the test as it was."""
    state = lsp_module._completion_doc_cache()
    disk = lsp_module._persisted_doc_cache()["directory"]
    lsp_module._persisted_doc_cache("")
    yield lambda: lsp_module._completion_doc_cache()
    lsp_module._completion_doc_cache(state["enabled"], clear=True, capacity=state["capacity"])
    lsp_module._persisted_doc_cache(disk or "")


@pytest.fixture
def fresh(cache):
    lsp_module._completion_doc_cache(True, clear=True)
    return cache


def completions(bridge, code, line=None, column=None, **kw):
    lines = code.split("\n")
    line = line or len(lines)
    column = len(lines[line - 1]) if column is None else column
    result = bridge.get_completions(code, line, column, **kw)
    assert result["error"] is None
    return result["completions"]


def uncached(bridge, code, **kw):
    lsp_module._completion_doc_cache(False)
    try:
        return completions(bridge, code, **kw)
    finally:
        lsp_module._completion_doc_cache(True)


# A method through an instance, through its class and as an override are one
# definition, with three different texts.
BINDINGS = [
    ["str.", "''.", "str.upp", "''.upp"],
    ["class C:\n    def __subclassh", "object.__subclassh", "object().__subclassh"],
    [
        "import collections\ncollections.OrderedDict.",
        "import collections\ncollections.OrderedDict().",
    ],
]


@pytest.mark.parametrize("codes", BINDINGS)
def test_one_definition_seen_in_different_bindings(bridge, fresh, codes):
    served = [completions(bridge, code) for code in codes + codes]
    assert fresh()["hits"] > 0
    for code, items in zip(codes + codes, served):
        assert items == uncached(bridge, code)
    assert bridge._format_signature is not None and set(vars(bridge)) == SIX


def test_buffer_workspace_and_compiled_names_are_not_kept(bridge, fresh):
    completions(bridge, "my_own_name = 1\nmy_own_")
    completions(bridge, "import helpers\nhelpers.", modules={"helpers": "def greet():\n    'hi'\n"})
    completions(bridge, "def inside():\n    'x'\nins", path="helpers")
    completions(bridge, "import xxsubtype\nxxsubtype.")
    assert fresh()["stores"] == 0 and fresh()["misses"] == 0
    completions(bridge, "import colorsys\ncolorsys.")
    assert fresh()["stores"] > 0


def test_an_absorbed_failure_is_never_kept(bridge, fresh, monkeypatch):
    code = "import colorsys\ncolorsys.rgb_to_h"
    calls = []
    completion = jedi.api.classes.Completion
    real_doc, real_sigs = completion.docstring, completion.get_signatures

    def docstring(self, *a, **k):
        calls.append(self.name)
        if self.name == "rgb_to_hsv":
            raise ValueError("no doc")
        return real_doc(self, *a, **k)

    def get_signatures(self):
        if self.name == "rgb_to_hls":
            raise ValueError("no signatures")
        return real_sigs(self)

    monkeypatch.setattr(jedi.api.classes.Completion, "docstring", docstring)
    monkeypatch.setattr(jedi.api.classes.Completion, "get_signatures", get_signatures)
    for _ in range(2):
        hls, hsv = completions(bridge, code)
        assert "documentation" not in hsv and "detail" in hsv
        assert "detail" not in hls and "documentation" in hls
    assert calls == ["rgb_to_hls", "rgb_to_hsv"] * 2
    monkeypatch.undo()
    hls, hsv = completions(bridge, code)
    assert "documentation" in hsv and "detail" in hls


class Shouting(lsp_module.LSPBridge):
    def _format_signature(self, signature):
        return "LOUD" + super()._format_signature(signature)


@pytest.mark.parametrize("how", ["subclass", "instance", "class"])
def test_a_replaced_format_signature_sees_every_signature(bridge, fresh, monkeypatch, how):
    code = "import colorsys\ncolorsys.rgb_to_h"
    completions(bridge, code)
    completions(bridge, code)
    if how == "subclass":
        bridge = Shouting()
        join_warmups()
    elif how == "instance":
        monkeypatch.setattr(bridge, "_format_signature", lambda sig: "LOUD", raising=False)
    else:
        monkeypatch.setattr(lsp_module.LSPBridge, "_format_signature", lambda self, sig: "LOUD")
    hits = fresh()["hits"]
    assert all(item["detail"].startswith("LOUD") for item in completions(bridge, code))
    assert fresh()["hits"] == hits
    if how == "subclass":
        bridge.cleanup()


def test_a_stand_in_for_jedi_bypasses_the_cache(bridge, fresh, fake_jedi):
    fake_jedi.answers["complete"] = [FakeName("f", "function", doc="d")]
    assert bridge.get_completions("f", 1, 1)["completions"][0]["documentation"] == "d"
    assert fresh()["misses"] == 0


def test_a_new_project_starts_empty_and_the_old_one_is_dropped(bridge, fresh, monkeypatch):
    code = "import colorsys\ncolorsys."
    completions(bridge, code)
    stored = fresh()["entries"]
    bridge.update_sys_paths([])
    gc.collect()
    completions(bridge, code)
    assert fresh()["hits"] == 0 and fresh()["entries"] == stored

    # a failed rebuild keeps the project, and so its entries
    monkeypatch.setattr(lsp_module.jedi, "Project", lambda **kw: 1 / 0)
    bridge.update_sys_paths(["/nowhere"])
    completions(bridge, code)
    assert fresh()["hits"] == stored


def test_two_bridges_share_nothing(bridge, fresh):
    code = "import colorsys\ncolorsys."
    completions(bridge, code)
    other = lsp_module.LSPBridge()
    join_warmups()
    try:
        assert completions(other, code) == completions(bridge, code)
        assert fresh()["hits"] == fresh()["entries"] // 2
    finally:
        other.cleanup()


# ---------------------------------------------------------------------------
# Names a package re-exports, and its submodules: keyed by the package file,
# valid while the files they come from are unchanged

REEXP_CODE = "import dc_reexp\ndc_reexp."


def _reexp_impl(version):
    doc, params = {1: ("First", "a"), 2: ("Second", "a, b"), 3: ("Third", "x, y")}[version]
    return f'"""Impl, {doc.lower()}."""\n\ndef helper({params}):\n    """{doc}."""\n'


def _make_reexp(lib, settled_at):
    """A package re-exporting a function of its submodule `impl`, with a
    second submodule `extra`."""
    pkg = os.path.join(lib, "dc_reexp")
    os.makedirs(pkg)
    init = (
        '"""The package."""\nfrom .impl import helper\n\ndef version():\n    """The version."""\n'
    )
    for name, text in [
        ("__init__.py", init),
        ("impl.py", _reexp_impl(1)),
        ("extra.py", '"""Extra module."""\n'),
    ]:
        path = os.path.join(pkg, name)
        with open(path, "w") as f:
            f.write(text)
        os.utime(path, ns=(settled_at, settled_at))
    settle_folders(pkg, lib, ns=settled_at)
    return os.path.join(pkg, "impl.py")


def test_re_exported_names_and_submodules_follow_their_files(bridge, fresh, tmp_path):
    past = time.time_ns() - 600 * 10**9
    impl = _make_reexp(str(tmp_path), past)
    bridge.update_sys_paths([str(tmp_path)])

    def served():
        """The package's names, and `impl` with three characters typed
        (Jedi gives a submodule's docstring only then); each request twice,
        the second from the cache, and as uncached."""
        out = {}
        for code in (REEXP_CODE, REEXP_CODE + "imp"):
            items = completions(bridge, code)
            hits = fresh()["hits"]
            assert completions(bridge, code) == items == uncached(bridge, code)
            assert fresh()["hits"] - hits == len(items)
            out.update({i["label"] + "@" * code.endswith("imp"): i for i in items})
        return out

    first = served()
    assert first["helper"]["detail"] == "(a)" and "First." in first["helper"]["documentation"]
    assert first["impl@"]["documentation"] == "Impl, first." and first["impl"]["kind"] == 7

    # 3: the same size as 2, so only the mtime tells
    for version, when in [(2, past + 10**9), (3, past + 2 * 10**9)]:
        with open(impl, "w") as f:
            f.write(_reexp_impl(version))
        os.utime(impl, ns=(when, when))
        hits = fresh()["hits"]
        items = served()
        assert fresh()["hits"] - hits == len(items)  # only the second of each request
        helper, doc = items["helper"], _reexp_impl(version)
        assert helper["detail"] == doc[doc.index("(") : doc.index(":")]
        assert helper["documentation"].endswith(doc.split('"""')[3])
        assert items["impl@"]["documentation"] == doc.split('"""')[1]
        assert items["extra"] == first["extra"] and items["version"] == first["version"]


def library_on_path(bridge, tmp_path, name, text, kept):
    """A library module settled on the project's path (its stamp well past
    the settle time), and the kept state switched as asked; returns the
    switch's previous setting."""
    lib = tmp_path / (name + ".py")
    lib.write_text(text)
    past = time.time_ns() - 600 * 10**9
    os.utime(lib, ns=(past, past))
    settle_folders(tmp_path)
    bridge.update_sys_paths([str(tmp_path)])
    was = lsp_module._kept_inference()["enabled"]
    lsp_module._kept_inference(kept)
    return was


@pytest.mark.parametrize("path", [None, "main"], ids=["editor buffer", "workspace buffer"])
@pytest.mark.parametrize("kept", [True, False], ids=["kept state", "fresh state"])
def test_a_library_name_bound_to_workspace_code_follows_the_workspace(
    bridge, fresh, tmp_path, kept, path
):
    # `greet` is defined in the library file, and reads its texts from the
    # workspace module that file imports
    was = library_on_path(bridge, tmp_path, "libuser", "from wsdep import greet\n", kept)
    try:
        for word in ("first", "second", "third"):
            bridge.sync_modules({"wsdep": f'def greet(name_{word}):\n    """Says {word}."""\n'})
            [item] = completions(bridge, "import libuser\nlibuser.gre", path=path)
            assert (item["detail"], item["documentation"]) == (
                f"(name_{word})",
                f"greet(name_{word})\n\nSays {word}.",
            )
        # the rest of the library is still kept, also for a buffer that is a
        # workspace module (which is no library code reaching the workspace)
        completions(bridge, "import colorsys\ncolorsys.", path=path)
        hits = fresh()["hits"]
        assert completions(bridge, "import colorsys\ncolorsys.", path=path)
        assert fresh()["hits"] > hits
    finally:
        lsp_module._kept_inference(was)


@pytest.mark.parametrize("kept", [True, False], ids=["kept state", "fresh state"])
def test_a_library_name_bound_to_the_buffer_follows_the_buffer(bridge, fresh, tmp_path, kept):
    was = library_on_path(bridge, tmp_path, "libbuf", "from mybuffer import greet\n", kept)
    try:
        for word in ("first", "second"):
            code = f'import libbuf\ndef greet(name_{word}):\n    """Says {word}."""\nlibbuf.gre'
            [item] = completions(bridge, code, path="mybuffer")
            assert item["detail"] == f"(name_{word})"
    finally:
        lsp_module._kept_inference(was)


# Run before the module is loaded: counts the imports of submodules and the
# reads of `module_path`. "changed" is a Jedi without the internals the cache
# checks at load (no SubModuleName, a Completion with its own module_path).
PATCH_JEDI = """
import jedi.api.classes as classes
import jedi.inference.names as names

counts = {"imports": 0, "module_path": 0}
follow, read = names.SubModuleName.infer, classes.BaseName.module_path.fget

def infer(self):
    counts["imports"] += 1
    return follow(self)

def module_path(self):
    counts["module_path"] += 1
    return read(self)

names.SubModuleName.infer = infer
if MODE == "changed":
    names.SubModuleName = None
    classes.Completion.module_path = property(module_path)
else:
    classes.BaseName.module_path = property(module_path)
"""


def internals_run(counts, lib, out):
    """A warm request's counts, after two that fill the cache."""
    mod = lsp_module
    jedi.settings.cache_directory = lib + "-jedi-cache"
    _make_reexp(lib, time.time_ns() - 600 * 10**9)
    bridge = mod.LSPBridge()
    join_warmups()
    bridge.update_sys_paths([lib])
    cached = [bridge.get_completions(REEXP_CODE, 2, 9) for _ in range(2)]
    counts.update(dict.fromkeys(counts, 0))
    warm = bridge.get_completions(REEXP_CODE, 2, 9)
    warm_counts, stats = dict(counts), mod._completion_doc_cache()
    mod._completion_doc_cache(False)
    plain = bridge.get_completions(REEXP_CODE, 2, 9)
    bridge.cleanup()
    with open(out, "w") as f:
        json.dump({"results": [*cached, warm, plain], "counts": warm_counts, "stats": stats}, f)


@pytest.mark.parametrize("mode", ["intact", "changed"])
def test_without_its_jedi_internals_the_key_is_read_the_old_way(tmp_path, mode):
    lib, out = str(tmp_path / "lib"), str(tmp_path / "out.json")
    code = (
        f"MODE = {mode!r}\n"
        + PATCH_JEDI
        + textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        import test_completion_cache
        test_completion_cache.internals_run(counts, {lib!r}, {out!r})
    """)
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    with open(out) as f:
        run = json.load(f)
    first, second, warm, plain = run["results"]
    assert first == second == warm == plain and plain["error"] is None
    items = plain["completions"]
    submodules = [i for i in items if i["label"] in ("impl", "extra")]
    assert len(submodules) == 2
    # every candidate served, whichever the key
    assert run["stats"]["hits"] == 2 * len(items) and run["stats"]["stores"] == len(items)
    if mode == "intact":
        assert run["counts"] == {"imports": 0, "module_path": 1}
    else:
        assert run["counts"]["imports"] >= len(submodules)
        assert run["counts"]["module_path"] == len(items)


def test_least_recently_used_out(bridge, fresh):
    lsp_module._completion_doc_cache(capacity=3)
    for prefix in ("rgb_to_h", "yiq", "hsv"):  # rgb_to_hls, rgb_to_hsv; yiq_to_rgb; hsv_to_rgb
        completions(bridge, "import colorsys\ncolorsys." + prefix)
    assert fresh()["entries"] == 3
    completions(bridge, "import colorsys\ncolorsys.rgb_to_hs")
    assert fresh()["hits"] == 1
    completions(bridge, "import colorsys\ncolorsys.rgb_to_hl")
    assert fresh()["hits"] == 1 and fresh()["entries"] == 3


def test_the_switch(cache):
    state = lsp_module._completion_doc_cache(False, clear=True)
    assert state.pop("persisted_writes") >= 0  # the process's, kept by `clear`
    assert state == {
        "enabled": False,
        "entries": 0,
        "capacity": 20000,
        "hits": 0,
        "misses": 0,
        "stores": 0,
        "persisted_loads": 0,
    }
    with pytest.raises(TypeError):
        lsp_module._completion_doc_cache(1)
    with pytest.raises(ValueError):
        lsp_module._completion_doc_cache(capacity=-1)


OS_SOURCE = open(os.path.join(STDLIB, "os.py"), encoding="utf-8").read()


@pytest.mark.parametrize(
    "first, then",
    [
        # every name of os.py documented: the late ones' types are read after
        # the request's inference budget ran out (NGROUPS_MAX: a module)
        ((OS_SOURCE + "\nprint(", None), (OS_SOURCE + "\nNG", None)),
        # os.py with no path, then as the workspace module `os`, which Jedi
        # pairs with the stub of os (open: a module there)
        ((OS_SOURCE + "\nope", None), (OS_SOURCE + "\nope", "os")),
    ],
    ids=["type read after the budget ran out", "read in another context"],
)
@pytest.mark.parametrize("kept", [False, True], ids=["fresh scripts", "kept state"])
def test_an_entry_is_served_only_where_a_fresh_script_gives_it(bridge, fresh, first, then, kept):
    was = lsp_module._kept_inference()["enabled"]
    lsp_module._kept_inference(kept, clear=True)
    try:
        completions(bridge, first[0], path=first[1])
        assert fresh()["stores"] > 0
        got = completions(bridge, then[0], path=then[1])
        lsp_module._completion_doc_cache(False)
        lsp_module._kept_inference(False)
        want = completions(bridge, then[0], path=then[1])
    finally:
        lsp_module._kept_inference(was)
    assert got == want
