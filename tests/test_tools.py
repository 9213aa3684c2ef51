"""The commands around the package, as a newcomer first meets them: the
example's and the playground's verbose logs, and the benchmark helpers'
command lines."""

import json
import os
import shutil
import subprocess
import sys
import urllib.request

import pytest

from conftest import PLAYGROUND_DIR

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
BRIDGE_DEBUG = "DEBUG corvane_master.python_server.lsp_bridge: [LSP] "


def parso_lines(text):
    return [line for line in text.splitlines() if " parso" in line]


def test_cmake_lists_every_source_file():
    listed = open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8").read().split()
    src = os.path.join(ROOT, "src")
    files = [
        os.path.relpath(os.path.join(d, f), ROOT)
        for d, _, names in os.walk(src)
        for f in names
        if f.endswith((".cpp", ".hpp"))
    ]
    assert files
    assert sorted(f for f in files if f not in listed) == []


def test_verbose_example_shows_the_bridges_lines_and_not_parsos():
    p = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "demo.py"), "--verbose"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert p.returncode == 0, p.stderr
    assert "== completion at 'geometry.ar'" in p.stdout
    assert f"{BRIDGE_DEBUG}Request: get_completions" in p.stderr
    assert parso_lines(p.stderr) == []


def test_verbose_playground_shows_the_bridges_lines_and_not_parsos():
    if not os.path.isfile(
        os.path.join(PLAYGROUND_DIR, "node_modules", "monaco-editor", "min", "vs", "loader.js")
    ):
        pytest.skip("Monaco is not installed (npm ci in playground/)")
    proc = subprocess.Popen(
        [sys.executable, os.path.join(PLAYGROUND_DIR, "server.py"), "--verbose", "--port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
        body = json.dumps({"code": "import os\nos.pa", "line": 2, "column": 5}).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}/api/completions", body, {"Content-Type": "application/json"}
        )
        with urllib.request.urlopen(request, timeout=60) as answer:
            assert any(i["label"] == "path" for i in json.load(answer)["completions"])
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=30)
    assert f"{BRIDGE_DEBUG}Request: get_completions" in err
    assert parso_lines(err) == []


def test_doccache_help_prints_its_usage():
    p = subprocess.run(
        [sys.executable, os.path.join(BENCH, "doccache.py"), "--help"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith("usage: doccache.py [-h] [rounds]") and p.stderr == ""


def test_typing_burst_tells_why_the_server_did_not_start(tmp_path, monkeypatch):
    # the server's own copy, without Monaco beside it
    shutil.copy(os.path.join(PLAYGROUND_DIR, "server.py"), tmp_path)
    monkeypatch.syspath_prepend(BENCH)
    import typing_burst

    with pytest.raises(SystemExit) as stop:
        typing_burst.Server("this tree", str(tmp_path / "server.py"))
    assert "the server did not start" in str(stop.value)
    assert "Monaco is not installed" in str(stop.value)
