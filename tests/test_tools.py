"""The commands around the package, as a newcomer first meets them: the
example's and the playground's verbose logs, and the benchmark helpers'
command lines."""

import json
import os
import re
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


def readme_section(title):
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    return text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_readme_embedding_example_runs_and_prints_what_it_shows(tmp_path):
    section = readme_section("Embedding it in a kernel")
    code = section.split("```python\n", 1)[1].split("\n```\n", 1)[0]
    # the output comments are the lines printed, each after its print
    p = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=tmp_path
    )
    assert p.returncode == 0, p.stderr
    out = p.stdout
    assert out.startswith("{'completions': [{'label': 'area', 'kind': 1"), out
    assert "'documentation': 'area(r: float) -> float\\n\\nCircle area.'}], 'error': None}" in out
    assert "```python\nbuiltins.len(obj: Sized, /) -> int\n```" in out
    assert "\nlen(obj: Sized, /) -> int\n" in out
    assert "1 1 import 'missing' could not be resolved\n" in out


def heading_anchors(path):
    """The anchors of a Markdown file's headings, as the renderer makes them."""
    anchors = set()
    for line in open(path, encoding="utf-8"):
        m = re.match(r"#+ (.*)", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            anchors.add(slug)
    return anchors


def test_docs_links_lead_somewhere():
    """Every relative link of the README and docs/ names a file that exists,
    and a link to a section names a heading of that file."""
    pages = [os.path.join(ROOT, "README.md")] + [
        os.path.join(ROOT, "docs", f)
        for f in sorted(os.listdir(os.path.join(ROOT, "docs")))
        if f.endswith(".md")
    ]
    broken = []
    for page in pages:
        text = open(page, encoding="utf-8").read()
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            name, _, anchor = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(page), name)) if name else page
            if not os.path.exists(path):
                broken.append((os.path.relpath(page, ROOT), target))
            elif anchor and anchor not in heading_anchors(path):
                broken.append((os.path.relpath(page, ROOT), target))
    assert broken == []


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
