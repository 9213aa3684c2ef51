"""Module files in the workspace, and the preparation shared by the position requests."""

import os
import tempfile

import pytest

from conftest import join_warmups


def files(bridge):
    """{file name: bytes} of the workspace."""
    d = bridge._temp_dir.name
    return {n: open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d))}


def synced(lsp_log):
    return [
        args[0]
        for _, msg, args in lsp_log.entries("DEBUG")
        if msg == "[LSP] Synced module '%s' to %s"
    ]


def warnings(lsp_log):
    return [(args[0], args[1]) for _, _, args in lsp_log.entries("WARNING")]


# ---------------------------------------------------------------------------
# sync_modules


@pytest.mark.parametrize(
    "modules, dirty, order, contents",
    [
        ({"a": "x = 1"}, None, ["a"], {"a.py": b"x = 1"}),
        ({"a": "x = 1"}, {"a": "x = 2"}, ["a"], {"a.py": b"x = 2"}),
        ({}, {"b": "y = 0"}, ["b"], {"b.py": b"y = 0"}),
        ({"a": "x"}, {}, ["a"], {"a.py": b"x"}),
        # dirty names keep the saved position; new ones follow in dirty order
        (
            {"a": "1", "b": "2"},
            {"c": "3", "a": "4"},
            ["a", "b", "c"],
            {"a.py": b"4", "b.py": b"2", "c.py": b"3"},
        ),
        ({5: "five", "pkg.mod": ""}, None, [5, "pkg.mod"], {"5.py": b"five", "pkg.mod.py": b""}),
    ],
)
def test_sync_merge_order_and_files(bridge, lsp_log, modules, dirty, order, contents):
    saved, unsaved = dict(modules), dict(dirty) if dirty is not None else None
    lsp_log.clear()
    assert bridge.sync_modules(modules, dirty) is None
    assert files(bridge) == contents
    assert synced(lsp_log) == order
    first = os.path.join(bridge._temp_dir.name, f"{order[0]}.py")
    assert lsp_log.entries("DEBUG")[0][2][1] == first
    assert len(lsp_log.records) == len(order)  # no summary line
    assert (modules, dirty) == (saved, unsaved)  # the caller's maps are untouched


def test_sync_writes_whole_utf8_text(bridge):
    bridge.sync_modules({"m": "a = 'é😀'\n" * 50})
    bridge.sync_modules({"m": "b = 1\n"})
    assert files(bridge) == {"m.py": b"b = 1\n"}
    bridge.sync_modules({"u": "s = '\u00e9\U0001f600\r\n'"})
    assert files(bridge)["u.py"] == "s = '\u00e9\U0001f600\r\n'".encode("utf-8")


def test_module_left_out_of_a_later_sync_keeps_its_file(bridge):
    bridge.sync_modules({"a": "1", "b": "2"})
    bridge.sync_modules({"a": "3"})
    assert files(bridge) == {"a.py": b"3", "b.py": b"2"}


@pytest.mark.parametrize(
    "bad, error",
    [
        (None, TypeError),
        (b"x = 1", TypeError),
        (42, TypeError),
        ("x = '\ud800'", UnicodeEncodeError),
    ],
)
def test_text_that_cannot_be_written_leaves_an_empty_file(bridge, lsp_log, bad, error):
    bridge.sync_modules({"b": "old content"})
    lsp_log.clear()
    bridge.sync_modules({"a": "x", "b": bad, "c": "z"})
    assert files(bridge) == {"a.py": b"x", "b.py": b"", "c.py": b"z"}
    assert synced(lsp_log) == ["a", "c"]
    ((level, msg, (name, exc)),) = lsp_log.entries("WARNING")
    assert (msg, name, type(exc)) == ("[LSP] Failed to sync module '%s': %s", "b", error)


def test_closed_bridge(bridge, lsp_log):
    bridge.cleanup()
    lsp_log.clear()
    assert bridge.sync_modules({}) is None
    assert bridge.sync_modules({}, {}) is None
    for call in (
        lambda: bridge.sync_modules({"a": "x"}),
        lambda: bridge.sync_modules({}, {"a": "x"}),
        lambda: bridge.delete_module("a"),
    ):
        with pytest.raises(AttributeError):
            call()
    assert lsp_log.records == []


def test_unguarded_path_step_stops_the_sync(bridge, lsp_log):
    class BadKey:
        def __str__(self):
            raise LookupError("no name")

    lsp_log.clear()
    with pytest.raises(LookupError):
        bridge.sync_modules({"a": "1", BadKey(): "2", "c": "3"})
    assert files(bridge) == {"a.py": b"1"}  # earlier files stay written


# ---------------------------------------------------------------------------
# delete_module


def test_delete_module(bridge, lsp_log):
    lsp_log.clear()
    assert bridge.delete_module("never") is None
    assert lsp_log.records == []
    bridge.sync_modules({"a": "1", "b": "2"})
    lsp_log.clear()
    bridge.delete_module("a")
    assert files(bridge) == {"b.py": b"2"}
    assert lsp_log.entries() == [("DEBUG", "[LSP] Deleted module file '%s'", ("a",))]


def test_delete_failure_is_a_warning(bridge, lsp_log):
    os.mkdir(os.path.join(bridge._temp_dir.name, "d.py"))
    lsp_log.clear()
    assert bridge.delete_module("d") is None
    ((_, msg, (name, exc)),) = lsp_log.entries()
    assert (msg, name) == ("[LSP] Failed to delete module file '%s': %s", "d")
    assert isinstance(exc, OSError)


# ---------------------------------------------------------------------------
# Nothing outside the workspace is ever created, truncated or removed.


class ShiftyName:
    """A key whose str() is harmless the first time and hostile afterwards."""

    def __init__(self, first, then):
        self.calls, self.first, self.then = 0, first, then

    def __str__(self):
        self.calls += 1
        return self.first if self.calls == 1 else self.then


class StrReturningSubclass:
    class Sneaky(str):
        def __contains__(self, item):
            return False

        def startswith(self, *a):
            return False

    def __str__(self):
        return self.Sneaky("../escaped")


def tree(root, skip):
    """Every path under root except `skip`, with file contents."""
    out = {}
    for d, dirs, names in os.walk(root):
        if os.path.abspath(d) == skip:
            dirs[:] = []
            continue
        dirs[:] = [x for x in dirs if os.path.abspath(os.path.join(d, x)) != skip]
        for x in dirs:
            out[os.path.relpath(os.path.join(d, x), root)] = "dir"
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = open(p, "rb").read()
    return out


@pytest.fixture
def contained(tmp_path, monkeypatch):
    """A bridge whose workspace lies in tmp_path/root, run from tmp_path/cwd,
    with victim files beside and above the workspace."""
    root, cwd = tmp_path / "root", tmp_path / "cwd"
    root.mkdir(), cwd.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    monkeypatch.chdir(cwd)
    from corvane_master.python_server import lsp_bridge

    b = lsp_bridge.LSPBridge()
    join_warmups()
    ws = b._temp_dir.name
    assert os.path.dirname(ws) == str(root)
    for where in (tmp_path, root, cwd):
        (where / "victim.py").write_text("keep")
    yield b, tmp_path
    b.cleanup()


def hostile_names(tmp_path):
    return [
        str(tmp_path / "victim"),  # absolute
        str(tmp_path / "new"),
        "../victim",
        "../../victim",
        "../new",
        f"sub{os.sep}mod",
        f"..{os.sep}..{os.sep}cwd{os.sep}victim",
        "/etc/lsp_bridge_never",
        "a\x00b",
        "../victim\x00",
        "v" * 5000,  # too long for a file name
        ShiftyName("../new", "safe"),
        ShiftyName(str(tmp_path / "new"), "safe"),
        StrReturningSubclass(),
    ]


def test_sync_never_writes_outside_the_workspace(contained, lsp_log):
    bridge, tmp_path = contained
    ws = os.path.abspath(bridge._temp_dir.name)
    before = tree(tmp_path, ws)
    names = hostile_names(tmp_path)
    lsp_log.clear()
    # a name that turns hostile after its first str() was checked as the
    # harmless text it formed the path from
    bridge.sync_modules({n: "pwned" for n in names}, {ShiftyName("ok", "../ok"): "fine"})
    assert tree(tmp_path, ws) == before
    assert not os.path.exists("/etc/lsp_bridge_never.py")
    assert files(bridge) == {"ok.py": b"fine"}
    assert len(lsp_log.entries("WARNING")) == len(names)
    assert len(synced(lsp_log)) == 1


def test_delete_never_removes_outside_the_workspace(contained, lsp_log):
    bridge, tmp_path = contained
    ws = os.path.abspath(bridge._temp_dir.name)
    before = tree(tmp_path, ws)
    names = [n for n in hostile_names(tmp_path) if isinstance(n, str)]
    lsp_log.clear()
    for n in names:
        assert bridge.delete_module(n) is None
    assert tree(tmp_path, ws) == before
    refused = [args[0] for _, msg, args in lsp_log.entries("WARNING")]
    assert refused == [n for n in names if os.sep in n or os.path.isabs(n)]
    assert lsp_log.entries("DEBUG") == []


def test_altsep_is_a_separator_too(bridge, lsp_log, monkeypatch, mod):
    bridge.sync_modules({"a\\b": "1"})
    assert files(bridge) == {"a\\b.py": b"1"}  # not a separator here
    monkeypatch.setattr(mod.os, "altsep", "\\")
    lsp_log.clear()
    bridge.sync_modules({"c\\d": "2"})
    bridge.delete_module("a\\b")
    assert files(bridge) == {"a\\b.py": b"1"}
    assert [args[0] for _, _, args in lsp_log.entries("WARNING")] == ["c\\d", "a\\b"]


# ---------------------------------------------------------------------------
# _is_module_name


@pytest.mark.parametrize(
    "path, expected",
    [
        ("main", True),
        ("utils_2", True),
        ("class", True),
        ("модуль", True),
        ("_x", True),
        ("", False),
        ("pkg.mod", False),
        ("main.py", False),
        ("my-module", False),
        ("2nd", False),
        ("<editor>", False),
        (".hidden", False),
        ("a/b", False),
        ("a\\b", False),
        ("C:\\x\\m", False),
        ("/abs/m", False),
        ("a b", False),
    ],
)
def test_is_module_name(bridge, path, expected):
    assert bridge._is_module_name(path) is expected


# ---------------------------------------------------------------------------
# Request preparation, seen through get_completions with a fake Jedi


def test_request_line_and_value_checks(bridge, fake_jedi, lsp_log):
    code = "x" * 250
    lsp_log.clear()
    r = bridge.get_completions(code, 0, 0, "p", {"a": "1"})
    assert r == {"completions": [], "error": "line must be a positive integer (1-based)"}
    # logging keeps a lone dict argument as the record's args
    assert lsp_log.entries() == [
        (
            "DEBUG",
            "[LSP] Request: get_completions %s",
            {"line": 0, "column": 0, "path": "p", "code_length": 250, "code_preview": "x" * 100},
        ),
        (
            "ERROR",
            "[LSP] Error in get_completions: %s",
            ("line must be a positive integer (1-based)",),
        ),
    ]
    assert list(lsp_log.records[0].args) == [
        "line",
        "column",
        "path",
        "code_length",
        "code_preview",
    ]
    assert lsp_log.records[-1].exc_info is None
    assert files(bridge) == {} and fake_jedi.scripts == []


@pytest.mark.parametrize(
    "line, column, error",
    [
        (0, -1, "line must be a positive integer (1-based)"),
        (-5, 0, "line must be a positive integer (1-based)"),
        (1, -1, "column must be a non-negative integer (0-based)"),
        (1, -(10**30), "column must be a non-negative integer (0-based)"),
    ],
)
def test_value_errors(bridge, fake_jedi, line, column, error):
    assert bridge.get_completions("x", line, column) == {"completions": [], "error": error}


@pytest.mark.parametrize(
    "path, expected",
    [
        (None, "<editor>"),
        ("", "<editor>"),
        ("main", "WS/main.py"),
        ("pkg.mod", "pkg.mod"),
        ("main.py", "main.py"),
        ("<other>", "<other>"),
        ("/abs/file.py", "/abs/file.py"),
    ],
)
def test_script_path(bridge, fake_jedi, path, expected):
    expected = expected.replace("WS/", bridge._temp_dir.name + os.sep)
    assert bridge.get_completions("pri", 1, 3, path)["error"] is None
    (script,) = fake_jedi.scripts
    assert (script.code, script.path, script.project) == ("pri", expected, bridge._jedi_project)
    assert not os.path.exists(os.path.join(bridge._temp_dir.name, "main.py"))


@pytest.mark.parametrize(
    "modules, dirty, expected",
    [
        (None, None, None),
        ({}, {}, None),
        ({}, None, None),
        (None, {}, None),
        (None, {"b": "2"}, ({}, {"b": "2"})),
        ({"a": "1"}, None, ({"a": "1"}, None)),
        ({"a": "1"}, {}, ({"a": "1"}, {})),
    ],
)
def test_sync_rule(bridge, fake_jedi, modules, dirty, expected):
    calls = []
    bridge.sync_modules = lambda m, d: calls.append((m, d))
    bridge.get_completions("x", 1, 1, None, modules, dirty)
    assert calls == ([] if expected is None else [expected])
    if calls and dirty is not None:
        assert calls[0][1] is dirty  # handed over as received
    if calls and modules:
        assert calls[0][0] is modules


@pytest.mark.parametrize("where", ["sync", "module_name", "script"])
def test_failures_inside_the_guard_become_the_error(bridge, fake_jedi, lsp_log, where):
    def boom(*a, **k):
        raise RuntimeError(f"{where} failed")

    if where == "sync":
        bridge.sync_modules = boom
    elif where == "module_name":
        bridge._is_module_name = boom
    else:
        fake_jedi.script_error = RuntimeError("script failed")
    lsp_log.clear()
    r = bridge.get_completions("x", 1, 1, "main", {"a": "1"})
    assert r == {"completions": [], "error": f"{where} failed"}
    assert lsp_log.entries("ERROR") == [
        ("ERROR", "[LSP] Error in get_completions: %s", (f"{where} failed",))
    ]


def test_files_stay_written_when_the_request_fails(bridge, fake_jedi):
    fake_jedi.script_error = RuntimeError("late")
    r = bridge.get_completions("x", 1, 1, None, {"kept": "k = 1"})
    assert r["error"] == "late"
    assert files(bridge) == {"kept.py": b"k = 1"}
