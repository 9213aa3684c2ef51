"""Idle warming: what the worker warms, giving way to requests, its end with
the bridge and at interpreter exit, its bounds and its switch, and answers
unchanged by it. Warming is off in the other tests (conftest.py)."""

import concurrent.futures
import gc
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest

from corvane_master.python_server import _doc_pool
from corvane_master.python_server import lsp_bridge as mod
from conftest import join_warmups

import test_kept_inference as kept_tests
from test_kept_inference import switch  # noqa: F401  (the kept state on, restored after)

WORKER = "LSP-idle-warming"


def workers():
    return [t for t in threading.enumerate() if t.name == WORKER]


def settle(timeout=60):
    """Waits until no worker has anything left to do or is in a step."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = mod._idle_warming()
        if s["pending"] == 0 and s["busy"] == 0:
            time.sleep(0.05)
            s = mod._idle_warming()
            if s["pending"] == 0 and s["busy"] == 0:
                return s
        time.sleep(0.02)
    raise AssertionError("warming did not settle: %s" % mod._idle_warming())


@pytest.fixture
def warming():
    before = mod._idle_warming()
    mod._idle_warming(True, clear=True, idle_delay=0)
    yield
    mod._idle_warming(
        before["enabled"],
        clear=True,
        idle_delay=before["idle_delay"],
        max_modules=before["max_modules"],
        max_memory=before["max_memory"],
        workers=before["doc_workers"],
    )


@pytest.fixture
def warm_bridge(warming):
    b = mod.LSPBridge()
    join_warmups()
    yield b
    b.cleanup()
    for t in workers():
        t.join(10)


def test_warms_the_top_level_then_the_modules_the_texts_import(warm_bridge):
    code = (
        "import os, json as j\nfrom collections import abc\nfrom . import sibling\n"
        "import helpers\nimport xml.dom\n  import textwrap  # indented\nos."
    )
    warm_bridge.get_completions(code, 7, 3, modules={"helpers": "import decimal\n"})
    s = settle()
    # the buffer's imports, then the module texts'; the workspace module and
    # the relative import are not warmed; a package before its submodule
    # (then whatever a documentation cache on disk lists)
    assert s["warmed"][:8] == [
        "",
        "os",
        "json",
        "collections",
        "xml",
        "xml.dom",
        "textwrap",
        "decimal",
    ]
    assert s["failed"] == 0 and s["workers"] == 1
    # what was warmed is documented: the first answer reads it from the cache
    hits = mod._completion_doc_cache()["hits"]
    answer = warm_bridge.get_completions("import decimal\ndecimal.", 2, 8)
    assert mod._completion_doc_cache()["hits"] - hits == len(answer["completions"]) > 20


def test_diagnostics_and_synced_modules_are_seen_too(warm_bridge):
    warm_bridge.get_diagnostics("import shlex\n")
    warm_bridge.sync_modules({"tools": "import fnmatch\n"}, {"other": "import bisect\n"})
    assert settle()["warmed"][:4] == ["", "shlex", "fnmatch", "bisect"]


@pytest.fixture
def disk_cache(tmp_path):
    before = mod._persisted_doc_cache()["directory"]
    mod._persisted_doc_cache(str(tmp_path / "doc-cache"))
    yield
    mod._persisted_doc_cache(before if before is not None else "")


def test_then_the_modules_the_cache_on_disk_lists(disk_cache, warming):
    # an earlier bridge's completion of colorsys, written to the disk
    mod._idle_warming(False)
    b = mod.LSPBridge()
    join_warmups()
    try:
        assert b.get_completions("import colorsys\ncolorsys.", 2, 9)["completions"]
        mod._persisted_doc_cache(flush=True)
    finally:
        b.cleanup()
    assert "colorsys" in mod._persisted_doc_cache_modules()
    # a new bridge that has seen no text importing it warms it all the same
    mod._idle_warming(True, clear=True, idle_delay=0)
    b = mod.LSPBridge()
    join_warmups()
    try:
        warmed = settle()["warmed"]
        assert warmed[0] == "" and "colorsys" in warmed
    finally:
        b.cleanup()
        for t in workers():
            t.join(10)


def test_switched_off_nothing_runs(warm_bridge):
    settle()
    mod._idle_warming(False)
    # the fixture's bridge has a worker: switched off, it ends
    for t in workers():
        t.join(10)
    assert not workers()
    steps = mod._idle_warming()["steps"]
    b = mod.LSPBridge()
    join_warmups()
    try:
        b.get_completions("import colorsys\ncolorsys.", 2, 9)
        warm_bridge.get_completions("import colorsys\ncolorsys.", 2, 9)
        time.sleep(0.3)
        s = mod._idle_warming()
        assert s["enabled"] is False and s["steps"] == steps and not workers()
    finally:
        b.cleanup()


@pytest.mark.parametrize("value, enabled", [(None, True), ("0", False), ("1", True)])
def test_environment_switch(value, enabled):
    env = dict(os.environ)
    env.pop("LSP_BRIDGE_IDLE_WARMING", None)
    if value is not None:
        env["LSP_BRIDGE_IDLE_WARMING"] = value
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            "from corvane_master.python_server import lsp_bridge as m;"
            "print(m._idle_warming()['enabled'])",
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    ).stdout
    assert out.strip() == str(enabled)


def test_bounded_by_a_number_of_modules(warm_bridge):
    mod._idle_warming(max_modules=3)
    warm_bridge.get_diagnostics("import shlex\nimport fnmatch\nimport bisect\nimport colorsys\n")
    s = settle()
    assert s["warmed"] == ["", "shlex", "fnmatch"]
    for t in workers():
        t.join(10)
    assert not workers()  # a bridge at its bound has no worker


def test_bounded_by_memory(warm_bridge):
    # one byte: the first step that grows the process is the last
    mod._idle_warming(max_memory=1)
    warm_bridge.get_diagnostics("import shlex\nimport fnmatch\nimport bisect\nimport colorsys\n")
    s = settle()
    assert len(s["warmed"]) < 5
    for t in workers():
        t.join(10)
    assert not workers()  # at its bound


class FailingBridge(mod.LSPBridge):
    """A bridge whose Jedi project cannot be read on the worker."""

    @property
    def _jedi_project(self):
        if threading.current_thread().name == WORKER:
            raise RuntimeError("no project here")
        return self.__dict__["project"]

    @_jedi_project.setter
    def _jedi_project(self, value):
        self.__dict__["project"] = value


def test_a_failed_step_is_logged_warning_first_then_debug(warming, lsp_log):
    b = FailingBridge()
    try:
        join_warmups()
        b.get_diagnostics("import shlex\nimport fnmatch\n")
        s = settle()
    finally:
        b.cleanup()
        for t in workers():
            t.join(10)
    failures = [
        (level, args)
        for level, msg, args in lsp_log.entries()
        if msg == "[LSP] Idle warming of module %r failed (%s: %s)"
    ]
    # then whatever the documentation cache on disk lists, failing the same way
    assert failures[:3] == [
        ("WARNING", ("", "RuntimeError", "no project here")),
        ("DEBUG", ("shlex", "RuntimeError", "no project here")),
        ("DEBUG", ("fnmatch", "RuntimeError", "no project here")),
    ]
    assert [level for level, _ in failures[1:]] == ["DEBUG"] * (len(failures) - 1)
    assert s["failed"] == len(failures) and s["warmed"][:3] == ["", "shlex", "fnmatch"]


def test_errors_dropped_on_purpose_are_counted_by_site(warming):
    bridge = mod.LSPBridge()
    try:
        join_warmups()
        # a module name that has no UTF-8 form: its file is not written, and
        # warming drops the name
        bridge.sync_modules({"bad\ud800": "x = 1\n"})
        site = "idle_warming.cpp: take_texts"
        assert mod._idle_warming()["dropped_errors"][site] == 1
        assert site not in mod._idle_warming(clear=True)["dropped_errors"]
    finally:
        bridge.cleanup()
        for t in workers():
            t.join(10)


# ---------------------------------------------------------------------------
# Giving way, cleanup and exit: a library module whose documentation is slow


SLOW = 0.01  # per signature, on the worker


def big_library(tmp_path, n=150):
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "bigmod.py").write_text(
        "".join('def f%d(a, b=%d):\n    """Function %d."""\n\n' % (i, i, i) for i in range(n))
    )
    return lib


class SlowBridge(mod.LSPBridge):
    calls = 0

    def _format_signature(self, sig):
        if threading.current_thread().name == WORKER:
            SlowBridge.calls += 1
            time.sleep(SLOW)
        return super()._format_signature(sig)


def wait_for_step(timeout=60):
    deadline = time.monotonic() + timeout
    start = SlowBridge.calls
    while SlowBridge.calls < start + 3:
        assert time.monotonic() < deadline, "no warming step began"
        time.sleep(0.005)


@pytest.fixture
def slow_bridge(warming, tmp_path):
    SlowBridge.calls = 0
    b = SlowBridge()
    join_warmups()
    b.update_sys_paths([str(big_library(tmp_path))])
    settle()  # the top level
    yield b
    b.cleanup()
    for t in workers():
        t.join(10)


def test_a_request_waits_for_one_candidate_not_the_step(slow_bridge):
    slow_bridge.get_diagnostics("import bigmod\n")
    wait_for_step()
    before = mod._idle_warming()
    started = time.monotonic()
    answer = slow_bridge.get_signature_help("import bigmod\nbigmod.f3(", 2, 10)
    waited = time.monotonic() - started
    assert answer["signatures"][0]["label"] == "f3(a, b=3)"
    after = mod._idle_warming()
    assert after["gave_way"] == before["gave_way"] + 1
    assert after["waits"] == before["waits"] + 1
    # the whole step documents 150 candidates at 10 ms each
    assert after["wait_max"] < 0.5 and waited < 0.75
    # and the module is taken up again and finished
    assert "bigmod" in settle()["warmed"]
    assert SlowBridge.calls >= 150


def test_cleanup_ends_the_worker_in_a_step(slow_bridge):
    start = SlowBridge.calls  # the top level's
    slow_bridge.get_diagnostics("import bigmod\n")
    wait_for_step()
    [worker] = workers()
    slow_bridge.cleanup()
    worker.join(10)
    assert not worker.is_alive()
    calls = SlowBridge.calls
    time.sleep(0.1)
    # no call after the worker ended, and bigmod's step was cut short
    assert SlowBridge.calls == calls and calls - start < 150
    assert "bigmod" not in mod._idle_warming()["warmed"]


def test_a_dropped_bridge_is_freed_and_its_worker_ends(warming):
    b = mod.LSPBridge()
    join_warmups()
    b.get_diagnostics("import shlex\n")
    settle()
    [worker] = workers()
    ref = __import__("weakref").ref(b)
    del b
    gc.collect()
    assert ref() is None
    worker.join(10)
    assert not worker.is_alive()


# ---------------------------------------------------------------------------
# Parse cache saves put off to an idle moment


def parse_files(source, cache_dir=None):
    """The parse cache files of `source` in Jedi's cache folder."""
    import glob
    import hashlib
    import jedi

    digest = hashlib.sha256(str(source).encode("utf-8")).hexdigest()
    return glob.glob(
        os.path.join(
            glob.escape(cache_dir or jedi.settings.cache_directory), "**", "*-%s.pkl" % digest
        ),
        recursive=True,
    )


@pytest.fixture
def library_request(warm_bridge, tmp_path):
    """A request that parses a new library module while warming waits."""
    lib = big_library(tmp_path, n=40)
    warm_bridge.update_sys_paths([str(lib)])
    settle()
    mod._idle_warming(idle_delay=30)
    time.sleep(0.05)  # a worker's nap between checks
    answer = warm_bridge.get_completions("import bigmod\nbigmod.", 2, 7)
    assert len(answer["completions"]) == 40
    return lib / "bigmod.py"


def test_a_request_leaves_its_parse_saves_to_an_idle_moment(library_request):
    assert parse_files(library_request) == []
    assert mod._idle_warming()["parse_saves_pending"] > 0
    mod._idle_warming(idle_delay=0)
    settle()
    assert mod._idle_warming()["parse_saves_pending"] == 0
    [saved] = parse_files(library_request)
    # the file parso reads back: the module's tree
    import parso.cache

    with open(saved, "rb") as f:
        item = __import__("pickle").load(f)
    assert isinstance(item, parso.cache._NodeCacheItem)
    assert item.change_time == os.path.getmtime(library_request)
    assert item.node.get_code() == library_request.read_text()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork with threads running
def test_a_forked_child_leaves_the_saves_to_its_parent(library_request):
    pending = mod._idle_warming()["parse_saves_pending"]
    assert pending > 0
    pid = os.fork()
    if pid == 0:
        os._exit(0 if mod._idle_warming()["parse_saves_pending"] == 0 else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert mod._idle_warming()["parse_saves_pending"] == pending


def test_a_put_off_save_of_a_changed_file_is_dropped(library_request):
    stat = os.stat(library_request)
    os.utime(library_request, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    mod._idle_warming(idle_delay=0)
    settle()
    assert mod._idle_warming()["parse_saves_pending"] == 0
    assert parse_files(library_request) == []


EXIT_SAVE = """\
import sys, threading
from corvane_master.python_server import lsp_bridge as m
m._idle_warming(True, idle_delay=30)
b = m.LSPBridge()
for t in threading.enumerate():
    if t.name == "LSP-corvane-preload":
        t.join()
b.update_sys_paths([sys.argv[1]])
assert len(b.get_completions("import bigmod\\nbigmod.", 2, 7)["completions"]) == 40
assert m._idle_warming()["parse_saves_pending"] > 0
"""


def test_saves_put_off_are_written_at_exit(tmp_path):
    lib = big_library(tmp_path, n=40)
    r = run_child(EXIT_SAVE, lib, tmp_path / "cache")
    assert (r.returncode, r.stderr) == (0, "")
    assert len(parse_files(lib / "bigmod.py", str(tmp_path / "cache"))) == 1


def test_saves_are_not_put_off_with_warming_off(warm_bridge, tmp_path):
    mod._idle_warming(False)
    lib = big_library(tmp_path, n=40)
    warm_bridge.update_sys_paths([str(lib)])
    # what the fixture's first steps left queued stays; the request adds nothing
    pending = mod._idle_warming()["parse_saves_pending"]
    warm_bridge.get_completions("import bigmod\nbigmod.", 2, 7)
    assert mod._idle_warming()["parse_saves_pending"] == pending
    assert len(parse_files(lib / "bigmod.py")) == 1


# ---------------------------------------------------------------------------
# Interpreter exit with the worker in a step or idle, in child processes

EXIT_PRELUDE = """\
import os, sys, threading, time
from corvane_master.python_server import lsp_bridge as m
m._idle_warming(True, idle_delay=0)

class Slow(m.LSPBridge):
    def _format_signature(self, sig):
        if threading.current_thread().name == "LSP-idle-warming":
            time.sleep(0.01)
        return super()._format_signature(sig)

b = Slow()
for t in threading.enumerate():
    if t.name == "LSP-corvane-preload":
        t.join()
b.update_sys_paths([sys.argv[1]])
b.get_diagnostics("import bigmod\\n")
"""

EXIT_SHAPES = {
    # the worker documenting bigmod when the main module ends
    "in_a_step": "time.sleep(0.6)\n",
    "in_a_step_sys_exit": "time.sleep(0.6)\nsys.exit(3)\n",
    # a request thread waiting for the worker's step, then exit
    "request_waiting": (
        "time.sleep(0.6)\n"
        "threading.Thread(target=lambda: b.get_completions('import bigmod\\nbigmod.', 2, 7),"
        " daemon=True).start()\n"
    ),
    # the worker idle, all warmed
    "idle": (
        "while m._idle_warming()['pending'] or m._idle_warming()['busy']:\n    time.sleep(0.05)\n"
    ),
    "cleanup_in_a_step": "time.sleep(0.6)\nb.cleanup()\n",
}


def run_child(script, lib, cache):
    # each child its own parse cache: children started together would read
    # each other's parse files half written (and repair them, with a warning)
    env = dict(os.environ, LSP_BRIDGE_IDLE_WARMING="1", XDG_CACHE_HOME=str(cache))
    return subprocess.run(
        [sys.executable, "-c", script, str(lib)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize("shape", sorted(EXIT_SHAPES))
def test_exit_with_the_worker_running(shape, tmp_path):
    lib = big_library(tmp_path, n=400)
    script = EXIT_PRELUDE + EXIT_SHAPES[shape]
    status = 3 if shape.endswith("sys_exit") else 0
    rounds = int(os.environ.get("LSP_BRIDGE_EXIT_ROUNDS", "6"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        results = list(
            pool.map(lambda i: run_child(script, lib, tmp_path / ("cache%d" % i)), range(rounds))
        )
    for r in results:
        assert (r.returncode, r.stderr) == (status, "")


# ---------------------------------------------------------------------------
# Answers: the kept-versus-fresh replay with warming between the requests


@pytest.mark.usefixtures("switch")
@pytest.mark.parametrize("workers", [0, 2], ids=["in the process", "documentation workers"])
def test_warming_changes_no_answer(warm_bridge, monkeypatch, tmp_path, workers):
    monkeypatch.setattr(kept_tests.jedi.settings, "call_signatures_validity", 0)
    # the replay reads Jedi's objects outside the bridge (whether a fresh
    # script ran out of budget): the worker runs only between its files
    mod._idle_warming(max_modules=12, idle_delay=3600, workers=workers)
    # a step begun before the switch (this bridge's warm-up, an earlier test's
    # bridge) ends; with workers on, no other starts
    deadline = time.monotonic() + 60
    while mod._idle_warming()["busy"] and time.monotonic() < deadline:
        time.sleep(0.02)
    sync = warm_bridge.sync_modules
    rereads, steps = mod._idle_warming()["store_rereads"], mod._idle_warming()["steps"]

    def sync_after_warming(*args, **kwargs):
        # between the files of the replay: let the worker (or the workers)
        # warm what the buffers imported, on the state the next requests use
        if workers:
            assert _doc_pool.pool().wait_idle(300), _doc_pool.pool().stats()
        else:
            mod._idle_warming(idle_delay=0)
            settle()
            mod._idle_warming(idle_delay=3600)
        return sync(*args, **kwargs)

    warm_bridge.sync_modules = sync_after_warming
    files = kept_tests.FILES[: int(os.environ.get("LSP_BRIDGE_KEPT_REPLAY", kept_tests.QUICK))]
    try:
        tally = kept_tests.replay(warm_bridge, monkeypatch, tmp_path, files)
        s = mod._idle_warming()
        assert not tally.wrong, kept_tests.wrong_answers(tally)
        if workers:
            p = _doc_pool.pool().stats()
            assert s["steps"] == steps and s["pooled"]  # no step in the kernel
            assert p["done"] >= 6 and p["failed"] == p["lost"] == 0
            assert s["store_rereads"] > rereads  # the kernel read what they wrote
        else:
            assert s["modules_warmed"] >= 6 and s["failed"] == 0
    finally:
        if workers:
            _doc_pool.close(1.0)


# ---------------------------------------------------------------------------
# Full collections: what survives them is frozen while a kept state lives,
# and unfrozen with the state


@pytest.fixture
def freezing(bridge):
    before = mod._kept_gc()["enabled"]
    kept = mod._kept_inference()
    mod._kept_inference(True, clear=True)
    yield bridge
    mod._kept_gc(before)
    mod._kept_inference(kept["enabled"], clear=True)
    gc.unfreeze()


def inference_states():
    return [o for o in gc.get_objects() if type(o).__name__ == "InferenceState"]


def test_a_full_collection_freezes_the_state_and_a_dropped_state_is_collected(freezing):
    for t in workers():  # an earlier test's worker, still ending, holds its script
        t.join(60)
    mod._kept_gc(False)
    gc.collect()
    # states other bridges of this test process still hold (a module's shared
    # bridge and its warm-up script): not this request's
    others = inference_states()
    freezing.get_completions("import json\njson.", 2, 5)
    gc.collect()  # the warm-up's script and its state
    [state] = [o for o in inference_states() if not any(o is x for x in others)]
    del others
    ref = __import__("weakref").ref(state)
    del state
    before = mod._kept_gc()
    mod._kept_gc(True)
    gc.collect()
    s = mod._kept_gc()
    assert s["frozen"] and s["freezes"] == before["freezes"] + 1
    assert s["frozen_last"] > 1000 and gc.get_freeze_count() > 1000
    assert inference_states() == []  # frozen: full collections no longer traverse it
    # answers on the frozen state are the same
    assert freezing.get_completions("import json\njson.", 2, 5) == freezing.get_completions(
        "import json\njson.", 2, 5
    )

    freezing.update_sys_paths([])  # a new project: the state goes
    s = mod._kept_gc()
    assert not s["frozen"] and s["unfreezes"] == before["unfreezes"] + 1
    assert gc.get_freeze_count() == 0
    assert ref() is not None  # held by its own cycles
    gc.collect()
    assert ref() is None
    assert gc.get_freeze_count() == 0  # no state: nothing frozen


def test_nothing_frozen_over_the_kernels_own_freeze(freezing):
    mod._kept_gc(True)
    freezing.get_completions("import json\njson.", 2, 5)
    # the bridge's freeze after the request: a full collection inside it may
    # have frozen the request's own objects, which then die and leave the
    # count below what the bridge froze
    gc.collect()
    foreign = mod._kept_gc()["foreign_freezes"]
    kernels = [[] for _ in range(1000)]  # noqa: F841  (the kernel's own objects)
    gc.freeze()  # the kernel's
    frozen = gc.get_freeze_count()
    gc.collect()
    s = mod._kept_gc()
    assert s["foreign_freezes"] == foreign + 1
    assert gc.get_freeze_count() <= frozen  # nothing frozen on top of it


def test_a_kernel_freeze_after_ours_stops_freezing_until_it_unfreezes(freezing):
    mod._kept_gc(True)
    freezing.get_completions("import json\njson.", 2, 5)
    gc.collect()
    before = mod._kept_gc()
    assert before["frozen"]
    kernel_objects = [[] for _ in range(100)]
    gc.freeze()  # the kernel's, on top of ours
    frozen = gc.get_freeze_count()
    gc.collect()
    s = mod._kept_gc()
    assert s["foreign_freezes"] == before["foreign_freezes"] + 1
    assert s["freezes"] == before["freezes"] and gc.get_freeze_count() == frozen
    gc.unfreeze()  # the kernel lets go (of ours too): freezing resumes
    gc.collect()
    s = mod._kept_gc()
    assert s["freezes"] == before["freezes"] + 1 and gc.get_freeze_count() > 1000
    del kernel_objects


def test_full_collections_on_a_frozen_state_do_not_count_what_is_frozen(freezing, monkeypatch):
    # gc.get_freeze_count() walks the whole permanent generation, most of
    # the process once a state is frozen: asked at every full collection it
    # was the longest part of the pause (100 ms with 450,000 objects frozen)
    mod._kept_gc(True)
    freezing.get_completions("import json\njson.", 2, 5)
    gc.collect()
    freezes = mod._kept_gc()["freezes"]
    real, calls = gc.get_freeze_count, []
    monkeypatch.setattr(gc, "get_freeze_count", lambda: calls.append(1) or real())
    held = []
    for _ in range(3):
        freezing.get_completions("import json\njson.du", 2, 7)
        held.append([[] for _ in range(10_000)])  # enough survivors to freeze
        gc.collect()
    monkeypatch.undo()
    assert calls == [] and mod._kept_gc()["freezes"] == freezes + 3


def test_a_few_survivors_are_left_unfrozen(freezing):
    mod._kept_gc(True)
    freezing.get_completions("import json\njson.", 2, 5)
    gc.collect()
    s = mod._kept_gc()
    for _ in range(3):
        freezing.get_completions("import json\njson.du", 2, 7)
        gc.collect()
    after = mod._kept_gc()
    assert after["freezes"] == s["freezes"] and after["held_back"] == s["held_back"] + 3
    assert after["frozen"]


def test_switched_off_unfreezes(freezing):
    mod._kept_gc(True)
    freezing.get_completions("import json\njson.", 2, 5)
    gc.collect()
    assert gc.get_freeze_count() > 0
    mod._kept_gc(False)
    assert gc.get_freeze_count() == 0
    gc.collect()
    assert gc.get_freeze_count() == 0 and inference_states()


def test_the_worker_runs_the_collection_a_new_state_needs(warm_bridge):
    before = mod._kept_gc()
    mod._kept_gc(True)
    try:
        warm_bridge.get_diagnostics("import os\nimport argparse\nimport decimal\nimport email\n")
        settle()
        deadline = time.monotonic() + 30
        while not mod._kept_gc()["frozen"] and time.monotonic() < deadline:
            time.sleep(0.05)
        s = mod._kept_gc()
        # frozen without the test collecting: by the worker's idle collection,
        # or by a full collection the requests' allocations ran first
        assert s["frozen"] and (
            s["idle_collections"] > before["idle_collections"] or s["freezes"] > before["freezes"]
        ), s
    finally:
        mod._kept_gc(before["enabled"])
        gc.unfreeze()


# ---------------------------------------------------------------------------
# Tidying: what reached the oldest generation since a freeze, collected in
# pieces before the collector's own full collection takes it all at once


@pytest.fixture
def old_objects():
    """make(n): n objects moved to the oldest generation (by a young
    collection), the collector's own full collections held off meanwhile."""
    saved, held = gc.get_threshold(), []
    gc.set_threshold(saved[0], 1000, 1000)

    def make(n):
        held.append([[] for _ in range(n)])
        gc.collect(1)
        return held[-1]

    yield make
    gc.set_threshold(*saved)


def frozen_state(bridge):
    mod._kept_gc(True)
    bridge.get_completions("import json\njson.", 2, 5)
    gc.collect()
    assert mod._kept_gc()["frozen"]


def ask(bridge, kind):
    if kind == "diagnostics":
        return bridge.get_diagnostics("import json\njson.dumps(1)\n")
    return bridge.get_completions("import json\njson.du", 2, 7)


@pytest.mark.parametrize(
    "kind, objects, tidy, collector, tidied",
    [
        ("completion", 25_000, True, True, True),
        ("diagnostics", 25_000, True, True, True),
        ("completion", 1_000, True, True, False),  # a small piece waits
        ("completion", 25_000, False, True, False),  # switched off
        ("completion", 25_000, True, False, False),  # the kernel's gc.disable()
    ],
)
def test_a_request_end_collects_what_reached_the_oldest_generation(
    freezing, old_objects, kind, objects, tidy, collector, tidied
):
    frozen_state(freezing)
    mod._kept_gc(tidy=tidy)
    try:
        before = mod._kept_gc()["tidy_at_request_end"]
        old_objects(objects)
        assert len(gc.get_objects(2)) >= objects
        if not collector:
            gc.disable()
        ask(freezing, kind)
        gc.enable()
        assert mod._kept_gc()["tidy_at_request_end"] == before + tidied
        # collected, and what survived frozen with the state
        assert (len(gc.get_objects(2)) < objects) == tidied
    finally:
        gc.enable()
        mod._kept_gc(tidy=True)


def test_tidying_stops_once_it_froze_half_the_first_freeze(freezing, old_objects):
    # each tidying freeze takes the buffer's newest parse along, garbage soon
    # after: what it may keep frozen that way is bounded
    frozen_state(freezing)
    try:
        base = mod._kept_gc()["frozen_last"]
        old_objects(base // 2 + 1_000)
        ask(freezing, "completion")
        s = mod._kept_gc()
        assert s["tidy_frozen"] > base // 2 and not s["tidy_budget_left"]
        old_objects(25_000)
        ask(freezing, "completion")
        assert mod._kept_gc()["tidy_at_request_end"] == s["tidy_at_request_end"]
    finally:
        mod._kept_gc(False)


@pytest.fixture
def kept_on():
    """The kept state on for a warming bridge's test; after it, freezing off
    and everything unfrozen."""
    kept = mod._kept_inference()["enabled"]
    mod._kept_inference(True)
    yield
    mod._kept_gc(False)
    mod._kept_inference(kept)
    gc.unfreeze()


def wait_for(done, timeout=30):
    """Polls `done()` until it is true; fails with the counts after `timeout`."""
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, str(mod._kept_gc())
        time.sleep(0.02)


def test_a_quiet_moment_after_a_request_collects_smaller_pieces(warm_bridge, old_objects, kept_on):
    frozen_state(warm_bridge)
    settle()
    gc.collect()  # after warming's own collection of a state it made
    # more than a quiet moment collects, fewer than a request's end does
    # (the freeze left up to 10,000 survivors in the generations)
    old_objects(15_000 - len(gc.get_objects()))
    s = mod._kept_gc()
    ask(warm_bridge, "completion")
    wait_for(lambda: mod._kept_gc()["tidy_at_quiet"] > s["tidy_at_quiet"])
    assert mod._kept_gc()["tidy_at_request_end"] == s["tidy_at_request_end"]
    assert len(gc.get_objects(2)) < 10_000


class Cycle:
    def __init__(self):
        self.me = self


def test_what_later_freezes_kept_is_refrozen_at_an_idle_moment(warm_bridge, kept_on):
    frozen_state(warm_bridge)
    settle()
    gc.collect()
    s = mod._kept_gc()
    mod._idle_warming(idle_delay=3600)  # no idle moment until the cycles are garbage
    # frozen alive, garbage right after: more than the state's first freeze took
    held = [Cycle() for _ in range(max(gc.get_freeze_count(), 100_000))]
    canary = weakref.ref(held[0])
    gc.collect()
    del held
    assert canary() is not None and mod._kept_gc()["refreeze_due"]
    mod._idle_warming(idle_delay=0)

    def refrozen():  # the refreeze's collection over, not only begun
        now = mod._kept_gc()
        return now["refreezes"] > s["refreezes"] and now["idle_collections"] > s["idle_collections"]

    wait_for(refrozen)
    assert canary() is None
    assert mod._kept_gc()["frozen"] and not mod._kept_gc()["refreeze_due"]


class AllocatingBridge(mod.LSPBridge):
    """Its warming steps allocate 60,000 objects that stay, as a library's
    inferences do."""

    held = []

    def _format_signature(self, sig):
        if threading.current_thread().name == WORKER and not AllocatingBridge.held:
            AllocatingBridge.held.append([[] for _ in range(60_000)])
        return super()._format_signature(sig)


def test_a_warming_step_is_collected_right_after_it(warming, tmp_path, kept_on):
    saved = gc.get_threshold()
    gc.set_threshold(saved[0], 10, 1000)  # young collections only, on their own
    b = AllocatingBridge()
    join_warmups()
    try:
        b.update_sys_paths([str(big_library(tmp_path))])
        settle()
        frozen_state(b)
        settle()
        gc.collect()
        AllocatingBridge.held.clear()
        s = mod._kept_gc()
        b.get_diagnostics("import bigmod\n")
        assert "bigmod" in settle()["warmed"] and AllocatingBridge.held
        wait_for(lambda: mod._kept_gc()["tidy_after_step"] > s["tidy_after_step"])
    finally:
        gc.set_threshold(*saved)
        b.cleanup()
        for t in workers():
            t.join(10)
        AllocatingBridge.held.clear()
