"""The collector during diagnostics: its automatic collections wait while a
run parses and checks the buffer, and one young collection frees the run's
trees at its end."""

import gc
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
from pathlib import Path

import pytest

from corvane_master.python_server import lsp_bridge as mod

ARGPARSE = (Path(sysconfig.get_paths()["stdlib"]) / "argparse.py").read_text()


@pytest.fixture
def collections():
    """The collections that run from now on, as (generation, young objects
    counted before it) pairs; the paused switch restored after."""
    seen = []

    def cb(phase, info):
        if phase == "start":
            seen.append((info["generation"], gc.get_count()[0]))

    was = mod._kept_gc()["pause"]
    gc.callbacks.append(cb)
    yield seen
    gc.callbacks.remove(cb)
    mod._kept_gc(pause=was)


@pytest.mark.parametrize("pause", [True, False])
def test_a_big_buffer_s_trees_are_freed_by_one_young_collection(bridge, collections, pause):
    mod._kept_gc(pause=pause)
    bridge.get_diagnostics(ARGPARSE)  # the import check's first lookups
    gc.collect()
    del collections[:]
    pauses = mod._kept_gc()["pauses"]
    result = bridge.get_diagnostics(ARGPARSE + "\nimport no_such_module_xyz\n")
    assert result["error"] is None
    assert [d["message"] for d in result["diagnostics"] if "xyz" in d["message"]] == [
        "import 'no_such_module_xyz' could not be resolved",
        "'no_such_module_xyz' imported but unused",
    ]
    assert gc.isenabled()
    generations = [g for g, _ in collections]
    if pause:
        # nothing promoted the trees: the young collection at the end, on
        # everything the run left, far past where the collector would have run
        assert generations == [0] and collections[0][1] > 5 * gc.get_threshold()[0]
        assert mod._kept_gc()["pauses"] == pauses + 1
    else:
        assert len(generations) > 1


def test_the_kernel_s_disabled_collector_stays_disabled(bridge, collections):
    gc.disable()
    try:
        bridge.get_diagnostics(ARGPARSE)
        assert not gc.isenabled() and collections == []
    finally:
        gc.enable()


def test_a_failed_run_resumes_the_collector(bridge, collections, monkeypatch):
    def boom(*args, **kwargs):
        raise RuntimeError("pyflakes broke")

    monkeypatch.setattr(mod.pyflakes_api, "check", boom)
    monkeypatch.setattr(bridge, "_check_unresolved_imports", boom)
    result = bridge.get_diagnostics("import os\n")
    assert gc.isenabled()
    assert result["error"] is None or "broke" in result["error"]


def test_runs_on_several_threads_resume_it_when_the_last_ends(bridge, monkeypatch):
    # the first run's check waits inside the pause until the second has begun
    # and ended: the collector stays paused until the first ends too
    second_done, states = threading.Event(), []
    check = mod.pyflakes_api.check

    def slow_check(code, *args):
        if "first" in code:
            states.append(gc.isenabled())
            assert second_done.wait(30)
            states.append(gc.isenabled())
        return check(code, *args)

    monkeypatch.setattr(mod.pyflakes_api, "check", slow_check)
    first = threading.Thread(target=bridge.get_diagnostics, args=("first = 1\n",))
    first.start()
    while not states:
        threading.Event().wait(0.01)
    bridge.get_diagnostics("second = 2\n")
    states.append(gc.isenabled())
    second_done.set()
    first.join(30)
    assert states == [False, False, False] and gc.isenabled()


def test_a_child_forked_during_another_thread_s_run_has_the_collector_on(tmp_path):
    script = textwrap.dedent(
        """
        import gc, os, sys, threading
        from corvane_master.python_server import lsp_bridge as mod
        b = mod.LSPBridge()
        inside, leave = threading.Event(), threading.Event()
        check = mod.pyflakes_api.check
        def slow_check(*args):
            inside.set()
            leave.wait(30)
            return check(*args)
        mod.pyflakes_api.check = slow_check
        t = threading.Thread(target=b.get_diagnostics, args=("x = 1\\n",))
        t.start()
        inside.wait(30)
        assert not gc.isenabled()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if gc.isenabled() else 3)
        status = os.waitpid(pid, 0)[1]
        leave.set()
        t.join(30)
        print(status, gc.isenabled())
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, LSP_BRIDGE_IDLE_WARMING="0"),
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "True"]
