"""The benchmark suite loads, and its runners work on one round of small
inputs: each scenario's own check holds the bridge's answer against the bare
or Python side. Nothing here is timed against a target."""

import importlib.util
import json
import os
import sys
import types

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench")


@pytest.fixture(scope="module")
def suite():
    spec = importlib.util.spec_from_file_location("bench_run", os.path.join(BENCH, "run.py"))
    run = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(run)
    yield run
    sys.path.remove(run.HERE)


@pytest.fixture
def env(suite, bridge):
    return suite.S.Env(bridge)


def test_scenario_names_are_unique_across_registries(suite):
    S = suite.S
    assert len(S.all_scenarios()) == (
        len(S.PAIRED) + len(S.SYNTHETIC) + len(S.MEMORY) + len(S.KEPT) + len(S.FRESH)
    )


def test_one_round_of_each_kind(suite, env, mod):
    S = suite.S
    paired = suite.run_paired(S.PAIRED["hover compact, json.dumps"](), env, rounds=1, warmup=0)
    assert paired.runs == 1 and paired.bridge > 0 and paired.bare > 0

    synthetic = [
        suite.run_synthetic(S.SYNTHETIC[name](items=60), env, rounds=1, warmup=0)
        for name in (
            "completion, 10,000 fake candidates",
            "hover detailed, 10,000 fake definitions",
            "import check, 10,000 imports",
        )
    ]
    assert [r.items for r in synthetic] == [60, 60, 60]
    # the fakes and the swapped globals are put back
    assert mod.jedi is sys.modules["jedi"] and mod.ast is sys.modules["ast"]

    memory = suite.run_memory(S.MEMORY["failing requests (bad line)"](count=20), env)
    assert memory.count == 20 and memory.bare is None

    text = suite.report([paired], synthetic, [memory], ["--rounds", "1"])
    assert "| hover compact, json.dumps |" in text
    assert "bash scripts/bench --rounds 1" in text


def test_only_a_full_run_replaces_the_tracked_results(suite, monkeypatch, tmp_path, capsys):
    """A run of chosen scenarios writes its tables elsewhere unless told where;
    the recorded command line is quoted as a shell would read it."""
    tracked, partial = tmp_path / "RESULTS.md", tmp_path / "out" / "RESULTS-partial.md"
    monkeypatch.setattr(suite, "RESULTS", str(tracked))
    monkeypatch.setattr(suite, "PARTIAL_RESULTS", str(partial))
    monkeypatch.setattr(suite, "run_suite", lambda *a, **k: (([], [], [], [], []), []))
    closed = types.SimpleNamespace(cleanup=lambda: None)
    monkeypatch.setattr(suite, "make_env", lambda: types.SimpleNamespace(bridge=closed))

    suite.main(["--only", "kept state", "--rounds", "1"])
    assert not tracked.exists()
    assert "Command: `bash scripts/bench --only 'kept state' --rounds 1`" in partial.read_text()

    mine = tmp_path / "mine.md"
    suite.main(["--only", "hover", "--output", str(mine)])
    assert not tracked.exists() and "--only hover --output" in mine.read_text()

    suite.main(["--rounds", "1"])
    assert "Command: `bash scripts/bench --rounds 1`" in tracked.read_text()
    assert f"written to {os.path.relpath(tracked)}" in capsys.readouterr().out


def test_documentation_cache_rows(suite, env, mod):
    S = suite.S
    before = mod._completion_doc_cache()["enabled"]
    rows = [
        suite.run_paired(
            S.PAIRED[f"completion, empty top level: {side} vs bare complete()"](),
            env,
            rounds=1,
            warmup=0,
        )
        for side in ("cached", "uncached")
    ]
    assert [r.target for r in rows] == [1.2, None]
    assert mod._completion_doc_cache()["enabled"] == before
    text = suite.report(rows, [], [], [])
    assert "≤ 1.20 " in text and "| – " in text


def test_replayed_completion_of_a_long_list(suite, env):
    """os.'s 437 candidates: the recording reads each candidate's texts within
    a budget of its own, as the bridge does, so the replay documents the same
    items (under the script's one budget the late ones lost their texts)."""
    row = suite.run_paired(suite.S.PAIRED["completion after `os.`"](), env, rounds=1, warmup=0)
    assert row.own is not None and row.own > 0


def test_kept_state_rows(suite, env, mod):
    S = suite.S
    before = mod._kept_inference()["enabled"], mod._completion_doc_cache()["enabled"]
    rows = [
        suite.run_kept(S.KEPT[name](), env, rounds=1, warmup=0)
        for name in ("kept state: hover, json.dumps", "kept state: completion, top level")
    ]
    assert [r.runs for r in rows] == [1, 1] and all(r.kept > 0 and r.bare > 0 for r in rows)
    assert (mod._kept_inference()["enabled"], mod._completion_doc_cache()["enabled"]) == before
    text = suite.report([], [], [], [], rows)
    assert "≤ 0.50× bare " in text and "≤ 15 ms " in text
    memory = suite.run_memory(
        S.MEMORY["mixed requests on the kept state, a new state every 125 requests"](count=8), env
    )
    assert memory.count == 8 and mod._kept_inference()["max_requests"] != 125


def test_memory_rule_tells_a_leak_from_a_cache_that_fills_once(suite):
    kept, calls = [], []

    def leaky():
        kept.append(bytearray(1024))

    def fills_once():
        # call 150 of 200 falls in the third quarter of the traced pass
        calls.append(None)
        if len(calls) == 150:
            kept.append(bytearray(2 << 20))

    rows = {}
    for name, fn in (("leak", leaky), ("cache", fills_once)):
        kept.clear()
        row = suite.MemoryRow()
        row.ours, row.bare = suite.memory_pass(fn, 100), None
        rows[name] = row
    assert not suite.memory_met(rows["leak"])
    assert suite.memory_met(rows["cache"])
    # the pass frees a few small blocks of its own beside the 2 MiB it keeps
    assert suite.growth(rows["cache"].ours["traced"]) >= (2 << 20) * 0.99


def test_against_pairs_two_builds_and_skips_what_one_lacks(suite):
    """Two workers, the second's module without the kept-state switch, as an
    older revision's: one round each. Each row holds both builds' medians,
    the paired row's replay adds an own row, and the kept row is skipped."""
    run_py = os.path.abspath(os.path.join(BENCH, "run.py"))
    older = (
        "import runpy, sys\n"
        "from corvane_master.python_server import lsp_bridge\n"
        "del lsp_bridge._kept_inference\n"
        f"sys.argv = [{run_py!r}, '--worker']\n"
        f"runpy.run_path({run_py!r}, run_name='__main__')\n"
    )
    workers = [suite.Worker("this tree", sys.executable)]
    try:
        workers.append(suite.Worker("older", None, [sys.executable, "-c", older]))
        rows, skipped, failed = suite.compare(
            workers,
            [
                "hover compact, json.dumps",
                "kept state: hover, json.dumps",
                "completion, 10,000 fake candidates",
            ],
            rounds=1,
            warmup=0,
            budget=0,
            items=60,
            progress=lambda *a: None,
        )
    finally:
        for w in workers:
            w.close()
    assert failed == []
    assert [(r.name, r.side, r.unit, r.runs) for r in rows] == [
        ("hover compact, json.dumps", "bridge", "ms", 1),
        ("hover compact, json.dumps", "own", "µs", 1),
        ("completion, 10,000 fake candidates", "bridge", "ns/item", 1),
    ]
    assert all(r.this > 0 and r.other > 0 and r.paired == r.ratio == r.this / r.other for r in rows)
    assert [name for name, _ in skipped] == ["kept state: hover, json.dumps"]
    assert "_kept_inference" in skipped[0][1]
    text = "\n".join(suite.compare_table(rows, "older"))
    assert "| completion, 10,000 fake candidates | bridge ns/item |" in text


def test_typing_replay_reports_every_side_and_kind():
    """A few keystrokes of gzip.py on each side, in fresh processes: every
    kind the keys asked for has its percentiles, in order, and bare Jedi has
    no diagnostics."""
    spec = importlib.util.spec_from_file_location("bench_replay", os.path.join(BENCH, "replay.py"))
    replay = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(replay)
    source = open(os.path.join(os.path.dirname(os.__file__), "gzip.py")).read()
    keys = list(replay.keystrokes(source, 80))
    assert 0 < len(keys) <= 80 and {k[0] for k in keys} >= {"completion", "diagnostics"}
    # the buffer at a key holds the line typed so far where the line was
    kind, code, line, column = keys[0]
    assert len(code.splitlines()[line - 1]) == column

    report = replay.measure(["gzip.py"], keys=12, rounds=1, rss_every=4)
    assert list(report) == list(replay.SIDES)
    for side, r in report.items():
        asked = {k for k, *_ in replay.keystrokes(source, 12)}
        if side == "bare Jedi":
            asked.discard("diagnostics")
        assert set(r["kinds"]) == asked
        for k in r["kinds"].values():
            assert k["count"] > 0 and 0 < k["p50"] <= k["p90"] <= k["p99"] <= k["max"]
            assert 0 <= k["gc_max"] <= k["gc_total"]
        assert 0 <= r["gc_share"] < 1 and r["max_pause"] >= 0
        # the resident set after every 4 requests (bare Jedi asks no diagnostics)
        points = [n for n, *_ in r["curve"]]
        assert points and points == list(range(4, 4 * len(points) + 1, 4)), r["curve"]
        assert all(rss > 2**20 and frozen >= 0 for _, rss, frozen in r["curve"])
    text = replay.render(report)
    assert "| completion | bare Jedi |" in text and "longest pause" in text
    assert "Resident set every N requests" in text and "kept / not kept" in text


def test_typing_replay_traces_each_request(tmp_path):
    """--trace: a JSON line a request, in order, with the counts that moved;
    the first request builds the kept state."""
    spec = importlib.util.spec_from_file_location("bench_replay", os.path.join(BENCH, "replay.py"))
    replay = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(replay)
    source = open(os.path.join(os.path.dirname(os.__file__), "gzip.py")).read()
    replay.measure(["gzip.py"], keys=6, rounds=1, sides={"kept": []}, trace=str(tmp_path))
    [path] = tmp_path.iterdir()
    rows = [json.loads(line) for line in path.read_text().splitlines()]
    assert [(r["kind"], r["line"], r["column"]) for r in rows] == [
        (k, line, column) for k, _, line, column in replay.keystrokes(source, 6)
    ]
    assert all(r["seconds"] > 0 and r["gc"] >= 0 and r["file"] == "gzip.py" for r in rows)
    assert rows[0]["moved"]["kept.states_built"] == 1
    assert all("kept.states_built" not in r["moved"] for r in rows[1:])
