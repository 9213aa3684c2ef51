"""Documentation workers: answers equal to the kernel's and a fresh Jedi's, a
worker lost mid-module, and the pool's end with cleanup, exit, a fork and
the kernel killed. Each case runs a kernel of its own in a child process with
a private cache folder (the pool is the process's)."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import json, os, sys, threading, time
sys.path.insert(0, {here!r})
from corvane_master.python_server import lsp_bridge as m
from corvane_master.python_server import _doc_pool

def bridge():
    b = m.LSPBridge()
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload":
            t.join()
    return b

def pool_stats():
    return _doc_pool.pool().stats() if _doc_pool._pool is not None else None

def end(code):
    lines = code.split("\\n")
    return len(lines), len(lines[-1])

def out(value):
    print(json.dumps(value), flush=True)
"""

MODULES = ["json", "textwrap", "string"]
# prefixes of fewer than three characters: the lists at the dot (deeper ones
# are keyed apart, doc_cache.cpp)
CODES = [f"import {n}\n{n}." for n in MODULES] + ["import json as j\nj.du", "pr"]


def start(script, folder, workers, **env):
    environment = {
        **os.environ,
        "LSP_BRIDGE_CACHE_DIR": os.path.join(folder, "store"),
        "XDG_CACHE_HOME": os.path.join(folder, "xdg"),
        "LSP_BRIDGE_IDLE_WARMING": "1",
        "LSP_BRIDGE_DOC_WORKERS": str(workers),
        **env,
    }
    code = PRELUDE.format(here=HERE) + textwrap.dedent(script)
    return subprocess.Popen(
        [sys.executable, "-c", code],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=environment,
    )


def run(script, folder, workers, timeout=240, **env):
    proc = start(script, folder, workers, **env)
    stdout, stderr = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, stderr[-3000:]
    lines = stdout.strip().splitlines()
    return [json.loads(x) for x in lines]


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_gone(pids, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not all(gone(p) for p in pids):
        time.sleep(0.02)
    return [p for p in pids if not gone(p)]


ANSWERS = """
codes = {codes!r}
b = bridge()
b.get_diagnostics("\\n".join("import " + n for n in {modules!r}) + "\\n", "main")
if {workers}:
    assert _doc_pool.pool().wait_idle(180), pool_stats()
before = m._completion_doc_cache()
answers = []
for code in codes:
    for _ in range(1 if {workers} else 6):  # off: until nothing new is stored
        stores = m._completion_doc_cache()["stores"]
        answer = b.get_completions(code, *end(code))
        if m._completion_doc_cache()["stores"] == stores:
            break
    answers.append(answer)
after = m._completion_doc_cache()
out({{"answers": answers, "before": before, "after": after, "pool": pool_stats()}})
b.cleanup()
"""

FRESH_JEDI = """
import jedi
sys.path.insert(0, {here!r})
import reference
answers = []
for code in {codes!r}:
    script = jedi.Script(code, path="main.py")
    items = reference.completion_items(script.complete(*end(code)))
    answers.append(items)
out(answers)
"""


def test_workers_answers_equal_the_kernels_and_a_fresh_jedis(tmp_path):
    script = dict(codes=CODES, modules=MODULES)
    (on,) = run(ANSWERS.format(workers=2, **script), str(tmp_path / "on"), 2)
    (off,) = run(ANSWERS.format(workers=0, **script), str(tmp_path / "off"), 0)
    (fresh,) = run(FRESH_JEDI.format(here=HERE, codes=CODES), str(tmp_path / "jedi"), 0)
    # the workers documented every module seen; the kernel computed nothing
    assert on["pool"]["done"] >= len(MODULES) and on["pool"]["lost"] == 0
    assert set(MODULES) <= set(on["pool"]["done_names"])
    assert on["after"]["stores"] == on["before"]["stores"] == 0
    assert on["after"]["misses"] == 0 and on["after"]["hits"] > 30
    assert off["pool"] is None
    for a, b, c in zip(on["answers"], off["answers"], fresh):
        assert a["error"] is None and a["completions"]
        assert a == b
        assert a["completions"] == c


KILLED_MID_MODULE = """
b = bridge()
p = _doc_pool.pool()
b.get_diagnostics("import textwrap\\n", "main")
deadline = time.monotonic() + 60
while "textwrap" not in p.stats()["running"] and time.monotonic() < deadline:
    time.sleep(0.002)
(pid,) = p.stats()["pids"]
os.kill(pid, 9)
while p.stats()["lost"] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
answer = b.get_completions("import textwrap\\ntextwrap.", 2, 9)
out({"pool": p.stats(), "answer": answer, "stats": m._completion_doc_cache()})
b.get_diagnostics("import json\\n", "main")  # the pool goes on with a new worker
assert p.wait_idle(120), p.stats()
out(p.stats())
b.cleanup()
"""


def test_a_worker_killed_mid_module_costs_its_items_only(tmp_path):
    first, later = run(KILLED_MID_MODULE, str(tmp_path), 1, LSP_BRIDGE_DOC_WORKER_MODULES="100")
    assert first["pool"]["lost"] == 1
    # the kernel computed the lost module's items itself, answer complete
    names = [i["label"] for i in first["answer"]["completions"]]
    assert {"dedent", "fill", "wrap", "TextWrapper"} <= set(names)
    assert first["stats"]["stores"] > 0
    assert later["lost"] == 1 and "json" in later["done_names"] and later["started"] >= 2, later


BUSY = """
b = bridge()
p = _doc_pool.pool()
b.get_diagnostics("import email.message, argparse, logging, json, textwrap\\n", "main")
deadline = time.monotonic() + 60
while p.stats()["busy"] < 2 and time.monotonic() < deadline:
    time.sleep(0.005)
out(p.stats()["pids"])
"""


def test_no_worker_outlives_a_killed_kernel(tmp_path):
    proc = start(BUSY + "time.sleep(600)\n", str(tmp_path), 2)
    try:
        pids = json.loads(proc.stdout.readline())
        assert len(pids) == 2 and not any(gone(p) for p in pids)
        proc.send_signal(signal.SIGKILL)
        proc.wait(30)
        assert wait_gone(pids, 2.0) == []
    finally:
        proc.kill()
        proc.wait()


ENDS = {
    "cleanup": """
b.cleanup()
out([pid for pid in pids if os.path.exists(f"/proc/{pid}")])
out(pool_stats())
""",
    "exit": """
sys.exit(0)
""",
    "fork": """
child = os.fork()
if child == 0:
    # the child has no pool, and its exit neither waits for nor ends the parent's workers
    ok = _doc_pool._pool is None and m._idle_warming()["doc_workers"] == 2
    os._exit(0 if ok else 3)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0
assert sorted(p.stats()["pids"]) == sorted(pids), p.stats()
assert p.wait_idle(120), p.stats()
out(p.stats())
""",
}


@pytest.mark.parametrize("how", list(ENDS))
def test_workers_end_with_cleanup_and_exit_not_with_a_fork(tmp_path, how):
    script = BUSY + "pids = p.stats()['pids']\n"
    proc = start(script + ENDS[how], str(tmp_path), 2)
    stdout, stderr = proc.communicate(timeout=240)
    assert proc.returncode == 0, stderr[-3000:]
    lines = [json.loads(x) for x in stdout.strip().splitlines()]
    pids = lines[0]
    if how == "cleanup":
        assert lines[1] == [] and lines[2]["workers"] == 0
    elif how == "fork":
        assert lines[1]["lost"] == 0 and lines[1]["done"] >= 5
    # whatever ended the bridge or the process, no worker is left behind
    assert wait_gone(pids, 10) == []


def test_workers_off_or_no_cache_on_disk_warm_in_the_process(tmp_path):
    script = """
b = bridge()
b.get_completions("import json\\njson.", 2, 5)
while m._idle_warming()["pending"] or m._idle_warming()["busy"]:
    time.sleep(0.05)
out({"pool": _doc_pool._pool is not None,
     "warming": m._idle_warming(),
     "threads": [t.name for t in threading.enumerate()]})
b.cleanup()
"""
    for workers, folder in [(0, str(tmp_path / "a")), (2, "")]:
        env = {"LSP_BRIDGE_CACHE_DIR": folder} if not folder else {}
        (r,) = run(script, folder or str(tmp_path / "b"), workers, **env)
        assert not r["pool"]
        assert not r["warming"]["pooled"] and r["warming"]["doc_workers"] == workers
        assert "json" in r["warming"]["warmed"]


def test_the_prime_command_fills_a_store_a_kernel_reads(tmp_path):
    store = str(tmp_path / "primed")
    env = {**os.environ, "XDG_CACHE_HOME": str(tmp_path / "xdg")}
    sample = tmp_path / "project"
    sample.mkdir()
    (sample / "main.py").write_text("import textwrap\nfrom json import dumps\nimport helper\n")
    (sample / "helper.py").write_text("import string\n")
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "corvane_master.python_server.lsp_bridge_prime",
            "--workers",
            "2",
            "--cache",
            store,
            "--no-paths",
            "--folder",
            str(sample),
            "colorsys",
        ],
        capture_output=True,
        text=True,
        timeout=240,
        env=env,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    # progress, one line a list: the top level, the module named, the folder's imports
    for name in ("(top level)", "colorsys", "textwrap", "json", "string"):
        assert f"] {name} " in proc.stderr
    assert "helper" not in proc.stderr and "done: 5 documented" in proc.stderr
    script = """
b = bridge()
for name in ("colorsys", "textwrap", "json", "string"):
    b.get_completions(f"import {name}\\n{name}.", 2, len(name) + 1)
out(m._completion_doc_cache())
b.cleanup()
"""
    (s,) = run(
        script, str(tmp_path / "kernel"), 0, LSP_BRIDGE_CACHE_DIR=store, LSP_BRIDGE_IDLE_WARMING="0"
    )
    assert s["misses"] == 0 and s["stores"] == 0 and s["hits"] > 30


SPLIT = """
b = bridge()
m._idle_warming(split_after={split_after})
b.get_diagnostics("x = 1\\n", "main")
p = _doc_pool.pool() if {workers} else None
if p:
    assert p.wait_idle(180), p.stats()  # the top level documented
code = "x = ''\\nx."
before = m._completion_doc_cache()
answer = b.get_completions(code, 2, 2)
after = m._completion_doc_cache()
out({{"answer": answer, "misses": after["misses"] - before["misses"],
      "pool": p and p.stats()}})
b.cleanup()
"""


def test_a_first_list_asked_before_the_workers_have_it_is_shared_out(tmp_path):
    # a list nothing prefetched (str's methods), shared out once four
    # candidates missed, whatever their time
    (on,) = run(SPLIT.format(split_after=0, workers=3), str(tmp_path / "on"), 3)
    (off,) = run(SPLIT.format(split_after=0, workers=0), str(tmp_path / "off"), 0)
    assert on["pool"]["splits"] == 1 and on["pool"]["shares"] >= 2 and on["pool"]["lost"] == 0
    # the kernel documented four candidates, the workers the rest
    assert on["misses"] == 4 and off["misses"] > 40
    assert on["answer"] == off["answer"] and len(on["answer"]["completions"]) > 40


ATTRIBUTES = """
b = bridge()
text = "import email as mail\\nmail.message.EmailMessage\\nmail.message.Message\\n"
b.get_diagnostics(text, "main")
p = _doc_pool.pool()
assert p.wait_idle(180), p.stats()
before = m._completion_doc_cache()
answer = b.get_completions(text + "mail.message.", 4, 13)
after = m._completion_doc_cache()
out({"names": p.stats()["done_names"], "misses": after["misses"] - before["misses"],
     "stores": after["stores"] - before["stores"], "answer": answer})
b.cleanup()
"""


def test_the_attribute_lists_a_buffer_uses_are_documented_after_its_modules(tmp_path):
    (r,) = run(ATTRIBUTES, str(tmp_path), 2)
    names = r["names"]
    assert {"email", "email.message."} <= set(names)
    assert names.index("email.message.") > names.index("email")
    assert names.count("email.message.") == 1  # once, used twice
    labels = [i["label"] for i in r["answer"]["completions"]]
    assert "EmailMessage" in labels and r["misses"] == r["stores"] == 0


WAIT_APART = """
b = bridge()
m._idle_warming(split_after=0)
code, geo = "import geo\\ngeo.x.", {{"geo": "x = ''\\n"}}
if {workers}:
    # no pool work but the split, whose shares never come: the wait ends
    # when the test lets it
    waiting, go = threading.Event(), threading.Event()
    _doc_pool.submit = lambda *args, **kwargs: None
    _doc_pool.attributes = lambda *args, **kwargs: None
    def split(*args):
        waiting.set()
        return "token"
    _doc_pool.split = split
    _doc_pool.wait_split = lambda token, timeout: go.wait(timeout)
    answer = {{}}
    first = threading.Thread(
        target=lambda: answer.update(b.get_completions(code, 2, 6, modules=geo)))
    first.start()
    assert waiting.wait(120)
    # meanwhile other buffers' requests run on the kept state and replace it
    # (another directory); they must not wait for the list
    others = {{}}
    def other_requests():
        before = m._completion_doc_cache()["misses"]
        others["hover"] = b.get_hover("import os\\nos.getcwd", 2, 5)
        others["signature"] = b.get_signature_help("len(", 1, 4)
        others["list"] = b.get_completions("import json\\njson.du", 2, 7, path="pkg/inner")
        # and one rewrites the module the waiting list reads
        others["int"] = b.get_completions("import geo\\ngeo.x.bit_l", 2, 11,
                                          modules={{"geo": "x = 1\\n"}})
        others["misses"] = m._completion_doc_cache()["misses"] - before
    helper = threading.Thread(target=other_requests)
    helper.start()
    helper.join(90)
    answered_apart = not helper.is_alive()
    go.set()
    first.join(180)
    helper.join(180)
else:
    answer, answered_apart = b.get_completions(code, 2, 6, modules=geo), None
    others = {{"hover": b.get_hover("import os\\nos.getcwd", 2, 5), "misses": 0}}
out({{"answer": answer, "apart": answered_apart, "others": others,
      "misses": m._completion_doc_cache()["misses"]}})
b.cleanup()
"""


def test_other_requests_answer_while_a_list_waits_for_the_workers(tmp_path):
    (on,) = run(WAIT_APART.format(workers=2), str(tmp_path / "on"), 2)
    (off,) = run(WAIT_APART.format(workers=0), str(tmp_path / "off"), 0)
    assert on["apart"] is True
    assert "getcwd" in on["others"]["hover"]["contents"]["value"]
    assert on["others"]["hover"] == off["others"]["hover"]
    assert on["others"]["signature"]["signatures"][0]["label"].startswith("len(")
    assert [i["label"] for i in on["others"]["list"]["completions"]] == ["dump", "dumps"]
    assert [i["label"] for i in on["others"]["int"]["completions"]] == ["bit_length"]
    # the list made again after the wait is the one made alone (str's, with
    # its module text synced again), and what the first pass documented was
    # not documented again
    labels = [i["label"] for i in on["answer"]["completions"]]
    assert on["answer"] == off["answer"] and "isidentifier" in labels and "bit_length" not in labels
    assert on["misses"] - on["others"]["misses"] == off["misses"]


EXIT_WAITING = """
b = bridge()
m._idle_warming(split_after=0)
waiting = threading.Event()
_doc_pool.submit = lambda *args, **kwargs: None
_doc_pool.attributes = lambda *args, **kwargs: None
def split(*args):
    waiting.set()
    return "token"
_doc_pool.split = split
_doc_pool.wait_split = lambda token, timeout: time.sleep(timeout) or False  # never answered
answers = []
t = threading.Thread(target=lambda: answers.append(b.get_completions("x = ''\\nx.", 2, 2)),
                     daemon=True)
t.start()
assert waiting.wait(120)
out({"waiting": True})
sys.exit(0)
"""


def test_exit_while_a_list_waits_for_the_workers_ends_the_process(tmp_path):
    # the wait is outside the Jedi lock: the exit stop ends it there
    proc = start(EXIT_WAITING, str(tmp_path), 2)
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 0, stderr[-3000:]
    assert json.loads(stdout.strip().splitlines()[-1]) == {"waiting": True}
    assert "Fatal" not in stderr and "Traceback" not in stderr


CLAIMS = """
b = bridge()
folder = {folder!r}
os.makedirs(folder, exist_ok=True)
for i in range(3):  # another share's
    open(os.path.join(folder, str(i)), "w").close()
code = "import colorsys\\ncolorsys."
s0 = m._completion_doc_cache()["stores"]
m._idle_warming(share=(0, 2, 0, folder))
n = len(b.get_completions(code, *end(code))["completions"])
s1 = m._completion_doc_cache()["stores"]
b.get_completions(code, *end(code))  # a later round: the same candidates
s2 = m._completion_doc_cache()["stores"]
m._idle_warming(share=(0, 1, 0))
whole = len(b.get_completions(code, *end(code))["completions"])
out({{"n": n, "first": s1 - s0, "again": s2 - s1, "whole": whole,
      "claimed": sorted(int(x) for x in os.listdir(folder))}})
"""


def test_a_share_with_claims_documents_the_candidates_no_other_share_claimed(tmp_path):
    folder = str(tmp_path / "claims")
    (r,) = run(CLAIMS.format(folder=folder), str(tmp_path), 0, LSP_BRIDGE_IDLE_WARMING="0")
    assert r["whole"] > 6
    # candidates 0-2 were another share's: the rest are this one's, claimed
    assert r["n"] == r["first"] == r["whole"] - 3 and r["again"] == 0
    assert r["claimed"] == list(range(len(r["claimed"]))) and len(r["claimed"]) >= r["whole"]


JOINED = """
b = bridge()
m._idle_warming(split_after=0)
b.get_diagnostics("import json\\nimport string\\n", "main")
p = _doc_pool.pool() if {workers} else None
if p:
    assert p.wait_idle(180), p.stats()  # twelve shares: every worker started
code = "import ast\\nast."
shares = p and p.stats()["shares"]
before = m._completion_doc_cache()
answer = b.get_completions(code, *end(code))
after = m._completion_doc_cache()
if p:
    assert p.wait_idle(180), p.stats()
out({{"answer": answer, "misses": after["misses"] - before["misses"],
      "pool": p and p.stats(), "claims": p and len(getattr(p, "claims", ())),
      "shares": p and p.stats()["shares"] - shares,
      "left": [x for x in os.listdir({tmp!r}) if x.startswith("lsp-doc-shares-")]}})
b.cleanup()
"""


def test_a_list_seen_is_joined_by_the_free_workers(tmp_path):
    # ast seen in the request's own text goes out in four shares; the two
    # workers left free join them, and the answer is the one the kernel
    # makes alone
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    (on,) = run(JOINED.format(workers=6, tmp=str(tmp)), str(tmp_path / "on"), 6, TMPDIR=str(tmp))
    (off,) = run(JOINED.format(workers=0, tmp=str(tmp)), str(tmp_path / "off"), 0)
    assert on["pool"]["lost"] == on["pool"]["failed"] == 0
    # ast's four and the two joiners (and, when the request split its list
    # after they had all answered, a share of it for each of the six)
    assert on["shares"] in (4 + 2, 4 + 2 + 6)
    # the kernel documented at most the four before a split, the workers the rest
    assert on["misses"] <= 4 and off["misses"] > 40
    assert on["answer"] == off["answer"]
    assert on["claims"] == 0 and on["left"] == []  # the claims folders went with their shares


def test_claims_folders_a_killed_kernel_left_are_removed(tmp_path, monkeypatch):
    # a kernel SIGKILLed while a list was shared out leaves its claims folder;
    # the next pool removes it, and only it
    import tempfile

    from corvane_master.python_server import _doc_pool

    gone = subprocess.run(
        [sys.executable, "-c", "import os; print(os.getpid())"],
        capture_output=True,
        text=True,
        check=True,
    )
    dead = int(gone.stdout)
    stale = tmp_path / ("lsp-doc-shares-%d-abc" % dead)
    (stale / "sub").mkdir(parents=True)
    (stale / "3").write_text("")
    live = tmp_path / ("lsp-doc-shares-%d-def" % os.getpid())
    live.mkdir()
    target = tmp_path / "target"
    target.mkdir()
    (target / "kept").write_text("")
    link = tmp_path / ("lsp-doc-shares-%d-link" % dead)
    link.symlink_to(target)
    other = tmp_path / "lsp-doc-shares-x"
    other.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    _doc_pool.Pool(1).close()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [live.name, link.name, target.name, other.name]
    )
    assert (target / "kept").exists()  # a link is never followed
