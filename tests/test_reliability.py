"""Requests against inputs and states that used to hang or break them: a
path no file system could hold, a damaged parse cache file, and Jedi work
that runs past the request time limit."""

import gc
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import time

import jedi
import pytest

from conftest import check_result
from corvane_master.python_server import lsp_bridge as lsp_module

REQUESTS = {
    "get_completions": "completion",
    "get_hover": "hover",
    "get_signature_help": "signature",
}
CHILD_TIMEOUT = 120


def run_child(script, *args, timeout=CHILD_TIMEOUT):
    """Runs `script` in this interpreter; (stdout's last line as JSON, stderr),
    or None when it did not end within `timeout` seconds."""
    try:
        p = subprocess.run(
            [sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=timeout
        )
    except subprocess.TimeoutExpired:
        return None
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout.strip().splitlines()[-1]), p.stderr


# ---------------------------------------------------------------------------
# Paths

PATH_LIMIT = os.pathconf("/", "PC_PATH_MAX") - 1  # bytes, without the NUL
NAME_LIMIT = os.pathconf("/", "PC_NAME_MAX")

REFUSED_PATHS = {
    "100,000 components": ("a/" * 100_000, "path limit"),
    "one byte over the path limit": (
        "a/" * ((PATH_LIMIT + 1) // 2) + "b" * ((PATH_LIMIT + 1) % 2),
        "path limit",
    ),
    "a .. chain": ("../" * 50_000 + "x.py", "path limit"),
    "odd separators": ("a\\" * 100_000, "name limit"),
    "a long component": ("x/" + "b" * (NAME_LIMIT + 1) + "/y.py", "name limit"),
    "a long component in UTF-8": ("é" * (NAME_LIMIT // 2 + 1), "name limit"),
    "a long module name": ("m" * 100_000, "name limit"),
}
ACCEPTED_PATHS = {
    "at the path limit": "a/" * (PATH_LIMIT // 2) + "b" * (PATH_LIMIT % 2),
    "at the name limit": "x/" + "b" * NAME_LIMIT,
    "surrogate escapes count one byte": "\udcff" * NAME_LIMIT,
}


@pytest.mark.parametrize("method", REQUESTS)
@pytest.mark.parametrize("case", REFUSED_PATHS)
def test_path_no_file_system_could_hold_is_refused(bridge, fake_jedi, lsp_log, method, case):
    """Refused inside the request's guard like an invalid position: an error
    result, the request's error line, no script, no module written."""
    path, limit = REFUSED_PATHS[case]
    result = getattr(bridge, method)("import os\nos.", 2, 3, path, {"mod": "x = 1"})
    check_result(REQUESTS[method], result)
    assert limit in result["error"] and "path" in result["error"], result["error"]
    assert fake_jedi.scripts == []
    assert not os.path.exists(os.path.join(bridge._temp_dir.name, "mod.py"))
    assert lsp_log.entries("ERROR") == [
        ("ERROR", f"[LSP] Error in {method}: %s", (result["error"],))
    ]


@pytest.mark.parametrize("method", REQUESTS)
@pytest.mark.parametrize("case", ACCEPTED_PATHS)
def test_path_within_the_limits_reaches_jedi(bridge, fake_jedi, method, case):
    result = getattr(bridge, method)("x", 1, 1, ACCEPTED_PATHS[case])
    assert result["error"] is None
    assert [s.path for s in fake_jedi.scripts] == [ACCEPTED_PATHS[case]]


def test_position_errors_come_before_the_path(bridge, fake_jedi):
    result = bridge.get_hover("x", 0, 0, "a/" * 100_000)
    assert result["error"] == "line must be a positive integer (1-based)"


PATH_CHILD = textwrap.dedent("""\
    import json, sys, threading, time
    import jedi
    jedi.settings.cache_directory = sys.argv[1]
    from corvane_master.python_server import lsp_bridge as mod
    b = mod.LSPBridge()
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload":
            t.join()
    out = {}
    for method in ("get_completions", "get_hover", "get_signature_help"):
        r = getattr(b, method)("import os\\nos.", 2, 3, path="a/" * 100000)
        out[method] = r["error"]
    print(json.dumps(out))
""")


def test_path_of_100000_components_answers_at_once_with_real_jedi(tmp_path):
    """The reproduction: Jedi's own path handling ran for minutes on it."""
    ran = run_child(PATH_CHILD, str(tmp_path / "jedi-cache"), timeout=60)
    assert ran is not None, "the requests hung"
    out, _ = ran
    for method, error in out.items():
        assert "path limit" in error, (method, error)


# ---------------------------------------------------------------------------
# Damaged parse cache files

CACHE_CHILD = textwrap.dedent("""\
    import json, sys, threading
    import jedi
    jedi.settings.cache_directory = sys.argv[1]
    from corvane_master.python_server import lsp_bridge as mod
    if sys.argv[2] == "off":
        mod._kept_inference(False)
    records = []
    class Keep(mod.logging.Handler):
        def emit(self, record):
            records.append([record.levelname, record.getMessage()])
    mod.logger.addHandler(Keep())
    mod.logger.setLevel("DEBUG")
    b = mod.LSPBridge()
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload":
            t.join()
    c = b.get_completions("import json.decoder\\njson.decoder.JSONDecoder().", 2, 27)
    h = b.get_hover("import json.decoder\\njson.decoder.JSONDecoder", 2, 20)
    s = b.get_signature_help("import json.decoder\\njson.decoder.JSONDecoder(", 2, 25)
    print(json.dumps({
        "errors": [c["error"], h["error"], s["error"]],
        "labels": sorted(i["label"] for i in c["completions"]),
        "hover": bool(h["contents"]), "signatures": len(s["signatures"]),
        "warnings": [m for level, m in records if level == "WARNING"],
    }))
""")

DAMAGE = {
    "truncated": lambda data: data[: len(data) // 2],
    "empty": lambda data: b"",
    "garbage": lambda data: b"this is not a pickle\n" * 10,
    "a pickle of something else": lambda data: pickle.dumps(5),
}


def decoder_cache_file(cache_dir):
    import json.decoder
    import parso
    import parso.cache
    from pathlib import Path

    grammar = parso.load_grammar()
    return parso.cache._get_hashed_path(
        grammar._hashed, json.decoder.__file__, cache_path=Path(cache_dir)
    )


@pytest.fixture(scope="module")
def warm_cache(tmp_path_factory):
    """A private cache folder holding the parses of a first process."""
    cache = tmp_path_factory.mktemp("jedi-cache")
    out, _ = run_child(CACHE_CHILD, str(cache), "on")
    assert out["errors"] == [None, None, None] and out["warnings"] == []
    assert os.path.isfile(decoder_cache_file(cache))
    return cache, out


@pytest.mark.parametrize("kept", ["on", "off"])
@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_parse_cache_file_costs_a_parse(warm_cache, tmp_path, damage, kept):
    """A damaged pickle of json/decoder.py in the cache folder: the request
    answers as from a clean cache, with one warning naming the file, which
    is replaced by a good one; the next process meets no damage. Other cache
    files are left as they were."""
    source, clean = warm_cache
    cache = tmp_path / "cache"
    subprocess.run(["cp", "-a", str(source), str(cache)], check=True)
    target = decoder_cache_file(cache)
    with open(target, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        f.write(DAMAGE[damage](data))
    others = {
        p: os.stat(p).st_mtime_ns
        for p in (os.path.join(d, n) for d, _, names in os.walk(cache) for n in names)
        if p != target
    }

    out, _ = run_child(CACHE_CHILD, str(cache), kept)
    assert out["errors"] == [None, None, None]
    for key in ("labels", "hover", "signatures"):
        assert out[key] == clean[key], key
    assert len(out["warnings"]) == 1, out["warnings"]
    assert target in out["warnings"][0] and "damaged parse cache" in out["warnings"][0]
    with open(target, "rb") as f:
        assert type(pickle.load(f)).__name__ == "_NodeCacheItem"
    for p, mtime in others.items():
        if os.path.exists(p):
            assert os.stat(p).st_mtime_ns == mtime, p

    again, _ = run_child(CACHE_CHILD, str(cache), kept)
    assert again["errors"] == [None, None, None] and again["warnings"] == []


def test_parse_cache_failure_outside_the_cache_folder_stands(monkeypatch, tmp_path):
    """An OSError of the load is not a damaged file: it propagates, and no
    file is removed."""
    import parso.cache
    import parso.grammar

    def failing(*args, **kwargs):
        raise PermissionError(13, "denied")

    monkeypatch.setattr(parso.cache, "_load_from_file_system", failing)
    monkeypatch.setitem(parso.cache.parser_cache, "none", {})
    src = tmp_path / "m.py"
    src.write_text("x = 1\n")
    with pytest.raises(PermissionError):
        parso.grammar.load_grammar().parse(path=str(src), cache=True, cache_path=tmp_path / "cache")


class CutPickle:
    """parso.cache's pickle, with a dump that writes half the pickle and then
    fails as a full disk or a stop would."""

    HIGHEST_PROTOCOL = pickle.HIGHEST_PROTOCOL

    def __init__(self, failure):
        self.failure = failure

    def dump(self, obj, file, protocol):
        data = pickle.dumps(obj, protocol)
        file.write(data[: len(data) // 2])
        file.flush()
        raise self.failure


@pytest.mark.parametrize(
    "failure",
    [OSError(28, "No space left on device"), KeyboardInterrupt()],
    ids=["disk full", "stopped"],
)
def test_parse_cache_save_cut_midway_leaves_the_cache_file_whole(monkeypatch, tmp_path, failure):
    """parso's save writes a new file and renames it into place: a save cut
    midway leaves the previous cache file as it was and no new file behind,
    so no other process can read half a pickle. A failed write (a full disk)
    is dropped; an interrupt passes."""
    import parso
    import parso.cache

    src = tmp_path / "m.py"
    src.write_text("x = 1\n")
    cache = tmp_path / "cache"
    grammar = parso.load_grammar()
    grammar.parse(path=str(src), cache=True, cache_path=cache)
    target = parso.cache._get_hashed_path(grammar._hashed, str(src), cache_path=cache)
    with open(target, "rb") as f:
        before = f.read()
    assert type(pickle.loads(before)).__name__ == "_NodeCacheItem"

    def changed(text, later):
        src.write_text(text)
        stamp = os.stat(src).st_mtime + later
        os.utime(src, (stamp, stamp))

    changed("x = 2\n", 10)
    with monkeypatch.context() as m:
        m.setattr(parso.cache, "pickle", CutPickle(failure))
        if isinstance(failure, OSError):
            # dropped: the parse is parso's in memory
            assert (
                grammar.parse(path=str(src), cache=True, cache_path=cache).get_code() == "x = 2\n"
            )
        else:
            with pytest.raises(type(failure)):
                grammar.parse(path=str(src), cache=True, cache_path=cache)
    with open(target, "rb") as f:
        assert f.read() == before
    assert os.listdir(os.path.dirname(target)) == [os.path.basename(target)]

    changed("x = 3\n", 20)
    grammar.parse(path=str(src), cache=True, cache_path=cache)
    with open(target, "rb") as f:
        assert pickle.load(f).node.get_code() == "x = 3\n"
    assert os.listdir(os.path.dirname(target)) == [os.path.basename(target)]


SAVE_FAILS_CHILD = textwrap.dedent("""\
    import json, os, sys
    os.environ["LSP_BRIDGE_IDLE_WARMING"] = sys.argv[3]
    import io, jedi, parso.cache
    jedi.settings.cache_directory = sys.argv[1]
    from corvane_master.python_server import lsp_bridge as mod
    if sys.argv[2] == "disk full":
        class FullDisk:
            HIGHEST_PROTOCOL = 5
            def dump(self, obj, file, protocol):
                file.write(b"half")
                raise OSError(28, "No space left on device")
        parso.cache.pickle = FullDisk()
    elif sys.argv[2] == "read-only folder":
        opened = io.open
        def read_only(path, mode="r", *args, **kwargs):
            if "w" in mode and str(path).startswith(sys.argv[1]):
                raise OSError(30, "Read-only file system")
            return opened(path, mode, *args, **kwargs)
        io.open = read_only
    records = []
    class Keep(mod.logging.Handler):
        def emit(self, record):
            records.append([record.levelname, record.getMessage()])
    mod.logger.addHandler(Keep())
    mod.logger.setLevel("DEBUG")
    b = mod.LSPBridge()
    answers = []
    for limit, module in ((None, "json.decoder"), (30, "email.mime.text"), (None, "http.client")):
        mod.set_request_time_limit(limit)
        r = b.get_completions(f"import {module}\\n{module}.", 2, len(module) + 1)
        answers.append([r["error"], len(r["completions"])])
    print(json.dumps({"answers": answers,
                      "warnings": [m for level, m in records if level == "WARNING"]}))
""")


@pytest.fixture(scope="module")
def clean_save_answers(tmp_path_factory):
    out, _ = run_child(SAVE_FAILS_CHILD, str(tmp_path_factory.mktemp("cache")), "none", "0")
    assert out["warnings"] == [], out
    return out["answers"]


@pytest.mark.parametrize("warming", ["0", "1"], ids=["warming off", "warming on"])
@pytest.mark.parametrize("failure", ["disk full", "read-only folder"])
def test_failed_parse_cache_save_never_fails_a_request(
    tmp_path, clean_save_answers, failure, warming
):
    """parso's cache folder cannot take a save (a full disk, a read-only
    folder): every request answers in full, with or without a time limit and
    idle warming, and the failure is logged once."""
    cache = tmp_path / "cache"
    out, _ = run_child(SAVE_FAILS_CHILD, str(cache), failure, warming)
    assert out["answers"] == clean_save_answers
    saves = [w for w in out["warnings"] if "Could not save the parse" in w]
    assert len(saves) <= 1 and len(saves) == len(out["warnings"]), out["warnings"]


# ---------------------------------------------------------------------------
# The request time limit


@pytest.fixture
def time_limit():
    """Sets the limit for one test; restores the previous one after."""
    previous = []

    def set_limit(seconds):
        got = lsp_module.set_request_time_limit(seconds)
        if not previous:
            previous.append(got)

    yield set_limit
    if previous:
        lsp_module.set_request_time_limit(previous[0])


def sleeping(seconds):
    """Stands in for a Jedi step: sleeps in Python bytecode."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.002)


SLOW_STEPS = {
    "get_completions": "complete",
    "get_hover": "infer",
    "get_signature_help": "get_signatures",
}
CALLS = {
    "get_completions": ("import os\nos.pa", 2, 5),
    "get_hover": ("import os\nos.path", 2, 5),
    "get_signature_help": ("import os\nos.path.join(", 2, 13),
}


def lock_is_free(bridge):
    """A request on another thread (which must take the Jedi lock) ends."""
    done = []
    t = threading.Thread(target=lambda: done.append(bridge.get_hover("x = 1\nx", 2, 1)))
    t.start()
    t.join(60)
    return not t.is_alive() and done[0]["error"] is None


@pytest.mark.parametrize("method", REQUESTS)
def test_request_past_the_time_limit_is_stopped(bridge, lsp_log, monkeypatch, time_limit, method):
    """A Jedi step that would run for a minute: the request returns its
    empty result with the time-out error at the limit, logged as a failure;
    the lock is free and the next request answers as a fresh one does."""
    code, line, column = CALLS[method]
    expected = getattr(bridge, method)(code, line, column)
    assert expected["error"] is None
    original = getattr(jedi.Script, SLOW_STEPS[method])

    def slow(self, *args, **kwargs):
        sleeping(60)
        return original(self, *args, **kwargs)

    time_limit(0.5)
    monkeypatch.setattr(jedi.Script, SLOW_STEPS[method], slow)
    start = time.perf_counter()
    result = getattr(bridge, method)(code, line, column)
    elapsed = time.perf_counter() - start
    check_result(REQUESTS[method], result)
    assert result["error"] == (
        "request ran out of time: its Jedi work ran past the time limit of 0.5 s"
    )
    assert 0.5 <= elapsed < 30, elapsed  # stopped, not the step's minute
    assert ("ERROR", f"[LSP] Error in {method}: %s", (result["error"],)) in lsp_log.entries()
    monkeypatch.setattr(jedi.Script, SLOW_STEPS[method], original)
    assert lock_is_free(bridge)
    time_limit(30)
    assert getattr(bridge, method)(code, line, column) == expected


def test_diagnostics_run_outside_the_time_limit(bridge, monkeypatch, time_limit):
    """The limit covers the position requests' Jedi work only: a diagnostics
    run far longer than it ends with its markers."""
    code = "import no_such_module_anywhere\n"
    expected = bridge.get_diagnostics(code)
    assert expected["error"] is None and expected["diagnostics"]
    original = bridge._check_unresolved_imports

    def slow(code, module_name=None):
        sleeping(1)
        return original(code, module_name)

    monkeypatch.setattr(bridge, "_check_unresolved_imports", slow)
    time_limit(0.2)
    assert bridge.get_diagnostics(code) == expected


def test_time_limit_settings(time_limit):
    time_limit(None)
    assert lsp_module.set_request_time_limit(2) is None
    assert lsp_module.set_request_time_limit(0.25) == 2.0
    assert lsp_module.set_request_time_limit(0) == 0.25
    assert lsp_module.set_request_time_limit(None) is None
    for bad in (-1, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            lsp_module.set_request_time_limit(bad)
    for bad in ("1", [], b"1", True, False):
        with pytest.raises(
            TypeError, match="must be int, float or None, not bool|not str|not list|not bytes"
        ):
            lsp_module.set_request_time_limit(bad)
    assert lsp_module.set_request_time_limit(None) is None


class Finalized:
    """A Jedi object with a finalizer, freed while the step runs."""

    def __del__(self):
        sum(range(200))


def test_stop_lands_only_in_the_requests_own_code(bridge, monkeypatch, time_limit):
    """A kernel's collector callback and the finalizers freed during a
    stopped step are never cut by the stop: no unraisable report, every
    callback run to its end, and each request still stopped."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    runs = {"started": 0, "ended": 0}

    def on_gc(phase, info):
        runs["started"] += 1
        for _ in range(20_000):
            pass
        runs["ended"] += 1

    original = jedi.Script.complete

    def slow(self, *args, **kwargs):
        end = time.monotonic() + 60
        while time.monotonic() < end:
            a, b = [], []
            a.append(b), b.append(a)  # cycles: the collector runs often
            Finalized()
        return original(self, *args, **kwargs)

    gc.callbacks.append(on_gc)
    try:
        monkeypatch.setattr(jedi.Script, "complete", slow)
        time_limit(0.2)
        for _ in range(15):
            r = bridge.get_completions("import os\nos.", 2, 3)
            assert r["error"].startswith("request ran out of time"), r
    finally:
        gc.callbacks.remove(on_gc)
    assert runs["started"] > 0 and runs["ended"] == runs["started"], runs
    assert reports == [], [(r.exc_type, r.object) for r in reports]


def test_no_limit_lets_a_slow_request_finish(bridge, monkeypatch, time_limit):
    time_limit(None)
    original = jedi.Script.infer

    def slow(self, *args, **kwargs):
        sleeping(1)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(jedi.Script, "infer", slow)
    assert bridge.get_hover("import os\nos.path", 2, 5)["error"] is None


def test_stop_waits_for_a_conversation_with_jedis_helper_process(bridge, monkeypatch, time_limit):
    """A stop that falls due while a request talks to Jedi's helper process
    lands after the answer is read: the next requests read their own
    answers."""
    from jedi.inference.compiled import subprocess as jedi_subprocess

    original_load = jedi_subprocess.pickle_load
    original_complete = jedi.Script.complete
    slowed = []

    def slow_load(file):
        if slowed == ["armed"]:
            slowed.append("slowed")
            sleeping(4)
        return original_load(file)

    def complete(self, *args, **kwargs):
        slowed.append("armed")
        result = original_complete(self, *args, **kwargs)
        sleeping(60)
        return result

    lsp_module._kept_inference(clear=True)
    gc.collect()
    time_limit(2)  # past building the script on a new state, within the slow answer
    monkeypatch.setattr(jedi_subprocess, "pickle_load", slow_load)
    monkeypatch.setattr(jedi.Script, "complete", complete)
    start = time.perf_counter()
    result = bridge.get_completions("import math\nmath.", 2, 5)
    elapsed = time.perf_counter() - start
    assert slowed == ["armed", "slowed"]
    assert result["error"].startswith("request ran out of time")
    assert elapsed >= 4, elapsed  # not inside the slow answer
    monkeypatch.setattr(jedi_subprocess, "pickle_load", original_load)
    monkeypatch.setattr(jedi.Script, "complete", original_complete)
    time_limit(60)
    fresh = jedi.Script("import math\nmath.", project=bridge._jedi_project).complete(2, 5)
    got = bridge.get_completions("import math\nmath.", 2, 5)
    assert got["error"] is None
    assert [i["label"] for i in got["completions"]] == [
        c.name for c in fresh if not c.name.startswith("_")
    ]
    assert bridge.get_hover("len", 1, 1)["error"] is None


def test_stopped_requests_leave_nothing_behind(bridge, monkeypatch, time_limit):
    """Many stopped requests: the tracked objects do not grow with them."""
    original = jedi.Script.infer

    def slow(self, *args, **kwargs):
        sleeping(60)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(jedi.Script, "infer", slow)
    time_limit(0.05)

    def round_of(n):
        for _ in range(n):
            r = bridge.get_hover("import os\nos.path", 2, 5)
            assert r["error"].startswith("request ran out of time"), r
        gc.collect()
        return len(gc.get_objects())

    round_of(10)
    before = round_of(10)
    after = round_of(40)
    assert after - before < 400, (before, after)


FORK_HELD_CHILD = textwrap.dedent("""\
    import gc, json, os, sys, threading
    import jedi
    jedi.settings.cache_directory = sys.argv[1]
    from corvane_master.python_server import lsp_bridge as mod
    b = mod.LSPBridge()
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload":
            t.join()
    before = gc.get_threshold()
    inside, leave = threading.Event(), threading.Event()
    original = jedi.Script.infer
    def held(self, *args, **kwargs):
        inside.set()
        leave.wait(60)
        return original(self, *args, **kwargs)
    jedi.Script.infer = held
    mod.set_request_time_limit(60)
    t = threading.Thread(target=b.get_hover, args=("import os\\nos.path", 2, 5))
    t.start()
    inside.wait(60)
    during = gc.get_threshold()
    pid = os.fork()
    if pid == 0:
        os._exit(0 if gc.get_threshold() == before else 3)
    child = os.waitpid(pid, 0)[1]
    leave.set()
    t.join(60)
    print(json.dumps({"held": during != before, "child": child,
                      "after": gc.get_threshold() == before}))
""")


def test_a_child_forked_during_another_thread_s_limited_request_has_full_collections(tmp_path):
    """A limited request holds the collector's full collections off while its
    Jedi work runs; a child forked from another thread meanwhile does not have
    that request, and gets its thresholds back."""
    ran = run_child(FORK_HELD_CHILD, str(tmp_path / "jedi-cache"), timeout=120)
    assert ran is not None, "the process did not end"
    out, _ = ran
    assert out == {"held": True, "child": 0, "after": True}


EXIT_CHILD = textwrap.dedent("""\
    import json, os, sys, threading, time
    import jedi
    jedi.settings.cache_directory = sys.argv[1]
    from corvane_master.python_server import lsp_bridge as mod
    b = mod.LSPBridge()
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload":
            t.join()
    original = jedi.Script.infer
    def slow(self, *args, **kwargs):
        end = time.monotonic() + 60
        while time.monotonic() < end:
            time.sleep(0.002)
        return original(self, *args, **kwargs)
    jedi.Script.infer = slow
    mod.set_request_time_limit(float(sys.argv[2]))
    pid = os.fork()
    if pid == 0:
        r = b.get_hover("import os\\nos.path", 2, 5)
        os._exit(0 if r["error"].startswith("request ran out of time") else 3)
    forked = os.waitpid(pid, 0)[1]
    results = []
    threading.Thread(target=lambda: results.append(b.get_hover("import os\\nos.path", 2, 5)),
                     daemon=True).start()
    time.sleep(0.3)
    print(json.dumps({"forked": forked}))
""")


@pytest.mark.parametrize("limit", [0.2, 0.5, 30])
def test_exit_and_fork_while_a_limited_request_runs(tmp_path, limit):
    """A forked child stops its own request at the limit; the process exits
    cleanly while a limited request runs on a daemon thread, whether its stop
    has been sent, falls due during exit, or lies far ahead."""
    ran = run_child(EXIT_CHILD, str(tmp_path / "jedi-cache"), str(limit), timeout=90)
    assert ran is not None, "the process did not exit"
    out, stderr = ran
    assert out["forked"] == 0
    assert "Traceback" not in stderr and "Fatal" not in stderr, stderr
