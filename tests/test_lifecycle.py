"""Construction, cleanup, project rebuild, the recorded path and the warm-up."""

import os
import threading

import pytest

from conftest import FakeJedi, join_warmups


def test_new_bridge_state_and_log(mod, lsp_log):
    b = mod.LSPBridge()
    try:
        join_warmups()
        assert list(vars(b)) == [
            "_workspace_path",
            "_temp_dir",
            "_python_server_path",
            "_stubs_path",
            "_jedi_project",
            "_hover_mode",
        ]
        assert b._workspace_path is None and b._hover_mode == "compact"
        assert os.path.isdir(b._temp_dir.name) and os.listdir(b._temp_dir.name) == []
        assert os.path.isabs(b._temp_dir.name)
        assert b._python_server_path == os.path.dirname(os.path.abspath(mod.__file__))
        assert b._stubs_path == os.path.join(b._python_server_path, "stubs")
        assert str(b._jedi_project.path) == b._temp_dir.name
        assert b._jedi_project.added_sys_path == [b._stubs_path]
        infos = lsp_log.entries("INFO")
        assert infos[0] == (
            "INFO",
            "[LSP] LSPBridge initialized (pylsp_available=%s, pyflakes_available=%s, "
            "temp_dir=%s, python_server=%s, stubs=%s)",
            (False, True, b._temp_dir.name, b._python_server_path, b._stubs_path),
        )
        assert [m for m in lsp_log.messages() if "initialized" in m] == [lsp_log.messages()[0]]
        preload = [e for e in infos if e[1].startswith("[LSP] Preloaded corvane")]
        assert len(preload) == 1 and preload[0][2][0] > 0
        assert ("DEBUG", "[LSP] Started async corvane module preloading", ()) in lsp_log.entries()
    finally:
        b.cleanup()


def test_constructor_failure_raises(mod, monkeypatch):
    fake = FakeJedi()

    def broken(**kw):
        raise RuntimeError("no project")

    fake.Project = broken
    monkeypatch.setattr(mod, "jedi", fake)
    with pytest.raises(RuntimeError, match="no project"):
        mod.LSPBridge()


def test_cleanup_twice(bridge, lsp_log):
    path = bridge._temp_dir.name
    lsp_log.clear()
    assert bridge.cleanup() is None
    assert not os.path.exists(path) and bridge._temp_dir is None
    assert lsp_log.entries() == [("INFO", "[LSP] Cleaned up temporary directory", ())]
    lsp_log.clear()
    bridge.cleanup()
    assert lsp_log.entries() == []


class FailingDir:
    def __init__(self, exc):
        self.exc, self.name = exc, "/nonexistent"

    def cleanup(self):
        raise self.exc


def test_cleanup_failure_still_closes(bridge, lsp_log):
    real = bridge._temp_dir
    bridge._temp_dir = FailingDir(OSError("busy"))
    lsp_log.clear()
    bridge.cleanup()
    assert bridge._temp_dir is None
    assert lsp_log.entries() == [
        (
            "WARNING",
            "[LSP] Failed to cleanup temporary directory: %s",
            (lsp_log.records[0].args[0],),
        )
    ]
    assert str(lsp_log.records[0].args[0]) == "busy"
    real.cleanup()


@pytest.mark.parametrize(
    "given, extra, total, packages",
    [
        ([], [], 2, 0),
        (["/a", "/b", "/a"], ["/a", "/b"], 4, 3),
        (["/a", "STUBS", "SERVER", "/a/"], ["/a", "/a/"], 4, 4),
    ],
)
def test_update_sys_paths(bridge, lsp_log, given, extra, total, packages):
    subst = {"STUBS": bridge._stubs_path, "SERVER": bridge._python_server_path}
    given = [subst.get(p, p) for p in given]
    lsp_log.clear()
    bridge.update_sys_paths(given)
    assert bridge._jedi_project.added_sys_path == [
        bridge._stubs_path,
        bridge._python_server_path,
        *extra,
    ]
    assert str(bridge._jedi_project.path) == bridge._temp_dir.name
    assert lsp_log.entries() == [
        (
            "INFO",
            "[LSP] Updated jedi project with %d total paths (%d package paths, stubs path: %s)",
            (total, packages, bridge._stubs_path),
        )
    ]


def test_update_sys_paths_after_cleanup(bridge, fake_jedi):
    bridge.cleanup()
    bridge.update_sys_paths(["/p"])
    assert bridge._jedi_project == (
        "project",
        None,
        [bridge._stubs_path, bridge._python_server_path, "/p"],
    )


def test_update_sys_paths_failure_keeps_project(bridge, lsp_log, fake_jedi):
    old = bridge._jedi_project

    def broken(**kw):
        raise ValueError("bad paths")

    fake_jedi.Project = broken
    lsp_log.clear()
    assert bridge.update_sys_paths(["/x"]) is None
    assert bridge._jedi_project is old
    (rec,) = lsp_log.records
    assert rec.levelname == "ERROR" and rec.msg == "[LSP] Failed to update sys paths: %s"
    assert str(rec.args[0]) == "bad paths"
    assert rec.exc_info and rec.exc_info[1] is rec.args[0]


def test_set_workspace(bridge, lsp_log):
    project = bridge._jedi_project
    lsp_log.clear()
    bridge.set_workspace("/x")
    assert bridge._workspace_path == "/x" and bridge._jedi_project is project
    assert lsp_log.entries() == [
        ("INFO", "[LSP] Workspace path recorded: %s (using temp_dir for jedi.Project)", ("/x",))
    ]


def test_patched_globals_take_effect(mod, bridge, monkeypatch, lsp_log):
    seen = []

    class Recorder:
        def info(self, msg, *args):
            seen.append((msg, args))

    monkeypatch.setattr(mod, "logger", Recorder())
    bridge.set_workspace("/r")
    assert seen == [
        ("[LSP] Workspace path recorded: %s (using temp_dir for jedi.Project)", ("/r",))
    ]


def test_preload_direct(bridge, lsp_log):
    lsp_log.clear()
    assert bridge.preload_corvane_module() is None
    (entry,) = lsp_log.entries()
    assert entry[:2] == ("INFO", "[LSP] Preloaded corvane module cache (%d completions found)")
    assert entry[2][0] >= 5


def test_preload_unresolved_module_counts_zero(bridge, lsp_log):
    bridge._jedi_project = __import__("jedi").Project(path=bridge._temp_dir.name, added_sys_path=[])
    lsp_log.clear()
    bridge.preload_corvane_module()
    assert lsp_log.entries() == [
        ("INFO", "[LSP] Preloaded corvane module cache (%d completions found)", (0,))
    ]


def test_preload_failure_is_one_warning(bridge, lsp_log, fake_jedi):
    fake_jedi.script_error = RuntimeError("no script")
    lsp_log.clear()
    assert bridge.preload_corvane_module() is None
    (rec,) = lsp_log.records
    assert (rec.levelname, rec.msg, str(rec.args[0])) == (
        "WARNING",
        "[LSP] Failed to preload corvane module: %s",
        "no script",
    )


def test_preload_uses_fixed_snippet(bridge, fake_jedi):
    bridge.preload_corvane_module()
    (script,) = fake_jedi.scripts
    assert (script.code, script.path, script.project) == (
        "import corvane\ncorvane.",
        "<warmup>",
        bridge._jedi_project,
    )
    assert fake_jedi.queries == [("complete", 2, 8)]


def test_async_preload_threads(bridge, lsp_log, monkeypatch):
    started = threading.Event()
    release = threading.Event()

    def slow(self):
        started.set()
        release.wait(30)

    monkeypatch.setattr(type(bridge), "preload_corvane_module", slow)
    before = set(threading.enumerate())
    lsp_log.clear()
    bridge.preload_corvane_module_async()
    bridge.preload_corvane_module_async()
    assert started.wait(30)
    new = [t for t in threading.enumerate() if t not in before]
    try:
        assert len(new) == 2
        assert all(t.name == "LSP-corvane-preload" and t.daemon for t in new)
        assert lsp_log.messages() == ["[LSP] Started async corvane module preloading"] * 2
    finally:
        release.set()
        for t in new:
            t.join(30)


def test_constructor_returns_before_warmup_finishes(mod, monkeypatch):
    release = threading.Event()
    real = mod.LSPBridge.preload_corvane_module

    def slow(self):
        release.wait(30)
        real(self)

    monkeypatch.setattr(mod.LSPBridge, "preload_corvane_module", slow)
    b = mod.LSPBridge()
    try:
        alive = [t for t in threading.enumerate() if t.name == "LSP-corvane-preload"]
        assert alive and all(t.is_alive() for t in alive)
    finally:
        release.set()
        join_warmups()
        b.cleanup()


def test_concurrent_warmups_do_not_fail_or_hang(bridge, lsp_log):
    for _ in range(5):
        lsp_log.clear()
        threads = [threading.Thread(target=bridge.preload_corvane_module) for _ in range(2)]
        for _ in range(2):
            bridge.preload_corvane_module_async()
        for t in threads:
            t.start()
        bridge.preload_corvane_module()
        for t in threads:
            t.join(120)
            assert not t.is_alive()
        join_warmups(120)
        assert lsp_log.entries("WARNING") == []
        assert len([m for m in lsp_log.messages() if m.startswith("[LSP] Preloaded")]) == 5


def test_completions_alongside_warmups(bridge, lsp_log):
    failures = []
    modules = {"shared_mod": "def shared_fn(a): pass\n"}

    def requests():
        for _ in range(15):
            r = bridge.get_completions("import json\njson.du", 2, 7)
            if r["error"] or [c["label"] for c in r["completions"]] != ["dump", "dumps"]:
                failures.append(r)
            r = bridge.get_completions("import shared_mod\nshared_mod.", 2, 11, None, modules)
            if r["error"] or "shared_fn" not in [c["label"] for c in r["completions"]]:
                failures.append(r)

    for _ in range(4):
        lsp_log.clear()
        # daemon threads joined with a timeout: a deadlock fails the test
        targets = [requests] + [bridge.preload_corvane_module] * 3
        threads = [threading.Thread(target=t, daemon=True) for t in targets]
        for t in threads:
            t.start()
        bridge.preload_corvane_module_async()
        for t in threads:
            t.join(120)
            assert not t.is_alive(), "a request or warm-up hung"
        join_warmups(120)
        assert failures == []
        assert lsp_log.entries("WARNING") == [] and lsp_log.entries("ERROR") == []
        assert len([m for m in lsp_log.messages() if m.startswith("[LSP] Preloaded")]) == 4
