"""The documentation cache on disk at the level of its files: paths that are
not regular files, temp files of killed writers, a write that fails and
later works, folders others can write, and the shared read-only store read
beneath the user's."""

import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from conftest import lsp_module
import test_doc_cache_persist as persist
from test_doc_cache_persist import (
    DATA,
    FILL_OS,
    Parsed,
    child,
    fill,
    fnv1a,
    reread,
    with_header,
)

disk, os_file = persist.disk, persist.os_file  # the fixtures, shared

LOCK = "doc-cache.lock"
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


@pytest.fixture
def base_store(disk):
    """The base store named by the private switch, off again afterwards."""
    yield disk
    lsp_module._persisted_doc_cache(base="")


def store_warnings(lsp_log):
    return [m for m in lsp_log.messages("WARNING") if "Documentation" in m]


def dead_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


# ---------------------------------------------------------------------------
# A store path that would block


KERNEL = textwrap.dedent("""
    import json, sys, threading, time
    from corvane_master.python_server import lsp_bridge as m
    ticks = []
    def kernel():  # the kernel's own loop: it must keep running
        while True:
            ticks.append(time.monotonic())
            print("tick", flush=True)
            time.sleep(0.05)
    threading.Thread(target=kernel, daemon=True).start()
    b = m.LSPBridge()
    errors = []
    for code in ("import os\\nos.", "import json\\njson.", "import colorsys\\ncolorsys."):
        lines = code.split("\\n")
        r = b.get_completions(code, len(lines), len(lines[-1]))
        errors.append(r["error"])
        time.sleep(1.2)  # idle warming's moment, and past the writes' interval
    during = len(ticks)
    b.cleanup()
    with open(sys.argv[1], "w") as f:
        json.dump({"errors": errors, "ticks": during, "disk": m._persisted_doc_cache()}, f)
""")


@pytest.mark.parametrize("where", [DATA, LOCK])
def test_a_fifo_at_the_store_blocks_nothing(tmp_path, where):
    folder = tmp_path / "cache"
    folder.mkdir(mode=0o700)
    os.mkfifo(folder / where)
    env = {**os.environ, "LSP_BRIDGE_CACHE_DIR": str(folder)}
    env.pop("LSP_BRIDGE_IDLE_WARMING")  # on, as shipped: it reads the store unasked
    proc = subprocess.Popen(
        [sys.executable, "-c", KERNEL, str(tmp_path / "result.json")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        out, err = proc.communicate(timeout=180)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the kernel froze; it printed {out.count('tick')} ticks")
    assert proc.returncode == 0, err[-3000:]
    result = json.loads((tmp_path / "result.json").read_text())
    assert result["errors"] == [None, None, None] and result["ticks"] > 10
    kind = os.lstat(folder / where).st_mode
    if where == DATA:  # never read; the write replaced it
        assert stat.S_ISREG(kind) and result["disk"]["writes"] >= 1
        assert len(Parsed((folder / DATA).read_bytes()).records) > 400
    else:  # never used as the lock: nothing written, and it is left there
        assert stat.S_ISFIFO(kind) and result["disk"]["writes"] == 0
        assert result["disk"]["failures"] >= 1 and not os.path.exists(folder / DATA)
        assert err.count("not a regular file") <= 1


def test_a_socket_or_symlink_at_the_store_is_not_read(bridge, disk, os_file, lsp_log):
    import socket

    os.makedirs(disk)
    elsewhere = os.path.join(os.path.dirname(disk), "elsewhere")
    with open(elsewhere, "wb") as f:
        f.write(os_file[0])
    os.symlink(elsewhere, os.path.join(disk, DATA))
    _, s = reread(bridge)
    assert s["persisted_loads"] == 0
    os.unlink(os.path.join(disk, DATA))
    with socket.socket(socket.AF_UNIX) as sock:
        short = tempfile.mkdtemp(dir="/tmp")  # a socket's path is short; then moved
        try:
            sock.bind(os.path.join(short, "s"))
            os.rename(os.path.join(short, "s"), os.path.join(disk, DATA))
        except OSError as e:
            pytest.skip(f"no socket at the store's path: {e}")
        finally:
            shutil.rmtree(short, True)
        _, s = reread(bridge)
        assert s["persisted_loads"] == 0
        fill(bridge)  # replaced by the write
    assert len(Parsed(open(os.path.join(disk, DATA), "rb").read()).records) > 400
    assert store_warnings(lsp_log) == []


# ---------------------------------------------------------------------------
# Temp files, failed writes, folders others can write


def test_temp_files_of_killed_writers_are_removed_and_nothing_else(bridge, disk, tmp_path):
    os.makedirs(disk)
    gone, also_gone, third = dead_pid(), dead_pid(), dead_pid()
    alive = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    names = {
        f"{DATA}.{gone}.tmp": "stale",  # removed
        f"{DATA}.{alive.pid}.tmp": "a live writer's",
        f"{DATA}.x{gone}.tmp": "not the pattern",
        f"{DATA}.{gone}.tmp.bak": "not the pattern",
        f"other.{gone}.tmp": "not the pattern",
    }
    try:
        for name, text in names.items():
            with open(os.path.join(disk, name), "w") as f:
                f.write(text)
        os.symlink(victim, os.path.join(disk, f"{DATA}.{also_gone}.tmp"))
        os.mkdir(os.path.join(disk, f"{DATA}.{third}.tmp"))
        fill(bridge)
        left = set(os.listdir(disk))
    finally:
        alive.kill()
        alive.wait()
    assert f"{DATA}.{gone}.tmp" not in left
    assert left == (set(names) - {f"{DATA}.{gone}.tmp"}) | {
        DATA,
        LOCK,
        f"{DATA}.{also_gone}.tmp",
        f"{DATA}.{third}.tmp",
    }
    assert victim.read_text() == "keep me"


def test_a_failed_write_is_tried_again_and_then_works(bridge, disk, lsp_log):
    os.makedirs(disk)
    blocker = os.path.join(disk, DATA)
    os.mkdir(blocker)  # nothing can be renamed over it
    open(os.path.join(blocker, "x"), "w").close()
    lsp_log.clear()
    start = lsp_module._persisted_doc_cache()
    fill(bridge)
    failed = lsp_module._persisted_doc_cache()
    assert failed["writable"] is False and failed["writes"] == start["writes"]
    assert failed["failures"] > start["failures"]
    assert failed["pending"] > 400  # kept for the next try
    os.unlink(os.path.join(blocker, "x"))
    os.rmdir(blocker)
    time.sleep(1.1)  # the first retry waits a second
    fill(bridge, "import colorsys\ncolorsys.")
    state = lsp_module._persisted_doc_cache()
    assert state["writable"] is True and state["writes"] == start["writes"] + 1
    assert state["pending"] == 0
    files = {r[3].rsplit(b"/", 2)[-2] for r in Parsed(open(blocker, "rb").read()).records}
    assert {b"stdlib", b"os"} <= files  # colorsys's records, and the failed write's too
    assert len(store_warnings(lsp_log)) == 1


def loose(folder):
    os.chmod(folder, 0o777)


def foreign(folder):
    if not IS_ROOT:
        pytest.skip("only root gives a folder to another user")
    os.chown(folder, 4321, -1)


@pytest.mark.parametrize("make", [loose, foreign])
def test_a_folder_others_can_write_is_neither_read_nor_written(
    bridge,
    disk,
    os_file,
    lsp_log,
    make,
):
    os.makedirs(disk)
    planted = os_file[0]
    with open(os.path.join(disk, DATA), "wb") as f:
        f.write(planted)
    make(disk)
    lsp_log.clear()
    start = lsp_module._persisted_doc_cache()
    _, s = reread(bridge)
    assert s["persisted_loads"] == 0 and s["hits"] == 0
    fill(bridge, "import colorsys\ncolorsys.")
    assert open(os.path.join(disk, DATA), "rb").read() == planted
    assert lsp_module._persisted_doc_cache()["writes"] == start["writes"]
    warnings = store_warnings(lsp_log)
    assert len(warnings) == 1 and disk in warnings[0] and "not used" in warnings[0]


# ---------------------------------------------------------------------------
# The shared base store


def make_base(folder, data):
    os.makedirs(folder)
    path = os.path.join(folder, DATA)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o444)
    os.chmod(folder, 0o555)
    return path


def snapshot(folder):
    return {
        name: (
            os.lstat(os.path.join(folder, name)).st_mtime_ns,
            open(os.path.join(folder, name), "rb").read(),
        )
        for name in os.listdir(folder)
    }


def with_text(data, old, new):
    """The file with one text changed in place (same length), its checksum
    made anew: still valid, but saying something else."""
    assert len(old) == len(new) and data.count(old) == 1
    body = data[:-8].replace(old, new)
    return body + struct.pack("<Q", fnv1a(body))


def getcwd_doc(answer):
    item = next(i for i in answer["completions"] if i["label"] == "getcwd")
    return item["documentation"]


def test_the_base_store_is_read_beneath_the_users_and_never_written(
    bridge,
    base_store,
    os_file,
    tmp_path,
):
    data, answer = os_file
    doc = getcwd_doc(answer)
    base = str(tmp_path / "base")
    make_base(base, with_text(data, doc.encode(), doc.swapcase().encode()))
    before = snapshot(base)
    start = lsp_module._persisted_doc_cache(base=base)["base_loaded_records"]
    # the user's store empty: the base's records are used
    result, s = reread(bridge)
    assert lsp_module._persisted_doc_cache()["base_loaded_records"] >= start + 400
    assert s["persisted_loads"] >= 400 and s["hits"] >= 400
    assert getcwd_doc(result) == doc.swapcase()
    # the user's records win over the base's
    fill(bridge, "import colorsys\ncolorsys.")
    os.makedirs(base_store, exist_ok=True)
    with open(os.path.join(base_store, DATA), "wb") as f:
        f.write(data)
    result, s = reread(bridge)
    assert getcwd_doc(result) == doc and s["hits"] >= 400
    lsp_module._persisted_doc_cache(flush=True)
    # the user's store off: the base is still read
    lsp_module._persisted_doc_cache("")
    result, s = reread(bridge)
    assert getcwd_doc(result) == doc.swapcase() and s["hits"] >= 400
    assert snapshot(base) == before  # never written, never locked
    assert sorted(os.listdir(base)) == [DATA]


BASE_DAMAGE = {
    "truncated": lambda d: d[: len(d) // 2],
    "one byte changed": lambda d: d[:5000] + bytes([d[5000] ^ 1]) + d[5001:],
    "another Jedi": lambda d: with_header(d, 1, b"0.19.1"),
}


@pytest.mark.parametrize("damage", [*BASE_DAMAGE, "fifo", "loose folder", "loose file"])
def test_a_damaged_or_unsafe_base_store_is_ignored(
    bridge,
    base_store,
    os_file,
    tmp_path,
    lsp_log,
    damage,
):
    data, answer = os_file
    base = str(tmp_path / "base")
    if damage == "fifo":
        os.makedirs(base)
        os.mkfifo(os.path.join(base, DATA))
    else:
        path = make_base(base, BASE_DAMAGE.get(damage, lambda d: d)(data))
        if damage == "loose folder":
            os.chmod(base, 0o757)
        elif damage == "loose file":
            os.chmod(path, 0o646)
    start = lsp_module._persisted_doc_cache(base=base)["base_loaded_records"]
    lsp_log.clear()
    result, s = reread(bridge)
    assert lsp_module._persisted_doc_cache()["base_loaded_records"] == start
    assert s["persisted_loads"] == 0 and s["hits"] == 0
    assert [i["label"] for i in result["completions"]] == [
        i["label"] for i in answer["completions"]
    ]
    warned = store_warnings(lsp_log)
    assert len(warned) == (damage not in BASE_DAMAGE)  # damaged: ignored quietly
    os.chmod(base, 0o755)


def test_the_base_store_is_named_by_the_environment(tmp_path):
    base = str(tmp_path / "base")
    child(FILL_OS, base)  # an image's build fills it
    os.unlink(os.path.join(base, LOCK))
    os.chmod(os.path.join(base, DATA), 0o444)
    os.chmod(base, 0o555)
    before = snapshot(base)
    env = {
        **os.environ,
        "LSP_BRIDGE_CACHE_DIR": str(tmp_path / "mine"),
        "LSP_BRIDGE_BASE_CACHE_DIR": base,
    }
    script = textwrap.dedent("""
        import json
        from corvane_master.python_server import lsp_bridge as m
        b = m.LSPBridge()
        b.get_completions("import os\\nos.", 2, 3)
        b.get_completions("import json\\njson.", 2, 5)
        b.cleanup()
        print(json.dumps({"disk": m._persisted_doc_cache(), "memory": m._completion_doc_cache()}))
    """)
    proc = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=240, env=env
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    assert r["disk"]["base"] == base and r["disk"]["base_loaded_records"] >= 400
    assert r["memory"]["hits"] >= 400 and r["disk"]["writes"] >= 1
    assert snapshot(base) == before
    mine = Parsed(open(tmp_path / "mine" / DATA, "rb").read())
    assert any(r[3].endswith(b"/json/__init__.pyi") for r in mine.records)
