"""Thread stress: bridges on their own threads, requests during the warm-up,
settings and cleanup changing under running requests. Every run is bounded
in count and time; every result must be well-formed and, where the answer is
known, right."""

import functools
import os
import sys
import threading
import time

import pytest

from conftest import check_result, join_warmups

ROUNDS = int(os.environ.get("LSP_BRIDGE_STRESS_ROUNDS", "30"))
TIME_LIMIT = float(os.environ.get("LSP_BRIDGE_STRESS_SECONDS", "20"))


@pytest.fixture(autouse=True)
def fast_switching():
    """Switch threads as often as the interpreter allows, so requests
    interleave at every opportunity."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def helper_module(i):
    return (
        f"def scale_{i}(value, factor={i}):\n    '''Scale by {i}.'''\n    return value * factor\n"
    )


def run_threads(targets, timeout=TIME_LIMIT + 60):
    """Runs the targets on their own threads; returns what they raised."""
    errors = []

    def wrap(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: B036 - reported below
                errors.append(e)

        return run

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    return errors


def mixed_requests(bridge, i, deadline, rounds=ROUNDS, known=True):
    """One client's loop: hover, signature help, completion and diagnostics
    over a module of its own; checks every answer."""
    modules = {f"helpers_{i}": helper_module(i)}
    code = f"import helpers_{i}\nhelpers_{i}.scale_{i}(1, "
    for n in range(rounds):
        if time.monotonic() > deadline:
            break
        hover = bridge.get_hover(code, 2, 12, "main", modules)
        check_result("hover", hover)
        sig = bridge.get_signature_help(code, 2, len(code.split("\n")[1]), "main", modules)
        check_result("signature", sig)
        if known:
            assert (
                hover["error"] is None
                and f"scale_{i}(value, factor={i})" in hover["contents"]["value"]
            ), hover
            assert sig["signatures"][0]["label"] == f"scale_{i}(value, factor={i})", sig
            assert sig["activeParameter"] == 1
        comp = bridge.get_completions(f"import helpers_{i}\nhelpers_{i}.sc", 2, 12, "main", modules)
        check_result("completion", comp)
        if known:
            assert [c["label"] for c in comp["completions"]] == [f"scale_{i}"], comp
        diag = bridge.get_diagnostics(f"import os\nimport zq_missing_{i}\n", "main")
        check_result("diagnostics", diag)
        assert "zq_missing_" + str(i) in diag["diagnostics"][0]["message"]
        if n % 4 == 3:
            bridge.delete_module(f"helpers_{i}")
            bridge.sync_modules(modules)


def test_bridges_each_on_its_own_thread():
    bridges = [
        __import__("corvane_master.python_server.lsp_bridge", fromlist=["x"]).LSPBridge()
        for _ in range(4)
    ]
    try:
        join_warmups()
        deadline = time.monotonic() + TIME_LIMIT
        errors = run_threads(
            [lambda b=b, i=i: mixed_requests(b, i, deadline) for i, b in enumerate(bridges)]
        )
        assert errors == []
        for i, b in enumerate(bridges):
            assert sorted(os.listdir(b._temp_dir.name)) == [f"helpers_{i}.py"]
    finally:
        for b in bridges:
            b.cleanup()


def test_requests_while_the_warmup_runs(mod, lsp_log):
    for _ in range(3):
        lsp_log.clear()
        b = mod.LSPBridge()  # its warm-up starts now
        try:
            deadline = time.monotonic() + TIME_LIMIT
            b.preload_corvane_module_async()
            errors = run_threads(
                [functools.partial(mixed_requests, b, i, deadline, rounds=3) for i in range(3)]
            )
            join_warmups()
            assert errors == []
            preloads = [e for e in lsp_log.entries("INFO") if "Preloaded corvane" in e[1]]
            assert len(preloads) == 2 and all(e[2][0] > 0 for e in preloads)
            assert not [e for e in lsp_log.entries("WARNING") if "preload" in e[1]]
        finally:
            b.cleanup()


def test_settings_and_cleanup_under_running_requests(mod, lsp_log):
    b = mod.LSPBridge()
    join_warmups()
    stop = threading.Event()
    deadline = time.monotonic() + TIME_LIMIT
    answered = []

    def client(i):
        modules = {f"helpers_{i}": helper_module(i)}
        code = f"import helpers_{i}\nhelpers_{i}.scale_{i}(1, "
        while not stop.is_set() and time.monotonic() < deadline:
            for kind, result in [
                ("hover", b.get_hover(code, 2, 12, "main", modules)),
                ("signature", b.get_signature_help(code, 2, 22, None, modules)),
                ("hover", b.get_hover("len", 1, 1)),
            ]:
                check_result(kind, result)
                answered.append(result["error"])

    def settings():
        try:
            for n in range(ROUNDS * 2):
                if time.monotonic() > deadline:
                    break
                b.set_hover_mode(["compact", "detailed", "bogus"][n % 3])
                b.update_sys_paths([f"/zq/path/{n}", "/zq/shared"])
                b.preload_corvane_module_async()
                time.sleep(0.01)
            b.cleanup()
            # requests keep coming after the workspace is gone
            for _ in range(20):
                b.set_hover_mode("detailed")
                b.update_sys_paths([])
                time.sleep(0.01)
        finally:
            stop.set()

    errors = run_threads([settings] + [lambda i=i: client(i) for i in range(3)])
    join_warmups()
    assert errors == []
    assert b._temp_dir is None
    assert None in answered
    # after cleanup a request that carries modules fails in its result
    closed = b.get_hover("import helpers_0\nhelpers_0", 2, 3, None, {"helpers_0": "x = 1"})
    assert closed == {"contents": None, "error": "'NoneType' object has no attribute 'name'"}
    assert not lsp_log.entries("ERROR") or all(
        e[1].startswith("[LSP] Error in get_") for e in lsp_log.entries("ERROR")
    )
