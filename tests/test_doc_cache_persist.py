"""The completion documentation cache on disk: what a later process reads,
and a file that is damaged, foreign, shared or cannot be written."""

import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import join_warmups, lsp_module, settle_folders

HERE = os.path.dirname(os.path.abspath(__file__))
STDLIB = os.path.dirname(os.__file__)
DATA = "doc-cache.bin"
OS_CODE = "import os\nos."

# ---------------------------------------------------------------------------
# The file, read here on its own (docs/persistent-cache.md gives the format)


def fnv1a(data):
    h = 1469598103934665603
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


class Parsed:
    def __init__(self, data):
        assert data[:8] == b"LSPBDOC\n"
        assert struct.unpack("<Q", data[-8:])[0] == fnv1a(data[:-8]), "checksum"
        self.data, self.at = data[:-8], 8
        self.version = self.u32()
        self.header = [self.str() for _ in range(3)]  # build, Jedi, Python
        self.header_end = self.at
        strings = [self.str() for _ in range(self.u32())]
        files = []
        for _ in range(self.u32()):
            files.append(self.str())
            self.at += 40  # dev, ino, size, mtime, ctime
            self.at += 1 + 8 * (self.data[self.at] == 1)  # a folder's listing
        for _ in range(self.u32()):
            members = self.u32()
            self.at += 4 * members
        self.records = []
        for _ in range(self.u32()):
            context = strings[self.u32()]
            path, name = self.str().decode(), self.str().decode()
            self.at += 16
            flags, depth = self.data[self.at], self.data[self.at + 1]
            self.at += 2 + 5 * depth
            file = files[self.u32()]
            self.at += 8
            texts = [self.str() for _ in range(1 + bool(flags & 8) + bool(flags & 16))]
            self.at += 8
            self.records.append((context, path, name, file, texts))
        assert self.at == len(self.data)

    def u32(self):
        self.at += 4
        return struct.unpack("<I", self.data[self.at - 4 : self.at])[0]

    def str(self):
        n = self.u32()
        self.at += n
        return self.data[self.at - n : self.at]


def parse(folder):
    with open(os.path.join(folder, DATA), "rb") as f:
        return Parsed(f.read())


def with_header(data, index, value):
    """The file with one header string replaced, its checksum made anew."""
    p = Parsed(data)
    fields = list(p.header)
    fields[index] = value
    head = (
        data[:8]
        + struct.pack("<I", p.version)
        + b"".join(struct.pack("<I", len(v)) + v for v in fields)
    )
    body = head + data[p.header_end : -8]
    return body + struct.pack("<Q", fnv1a(body))


# ---------------------------------------------------------------------------
# In this process: the private switch moves the cache to a test's folder,
# and a new project reads it at its first request.


@pytest.fixture
def disk(tmp_path):
    """This test's folder for the cache on disk, and both caches empty."""
    before = lsp_module._persisted_doc_cache()
    memory = lsp_module._completion_doc_cache()
    folder = str(tmp_path / "cache")
    lsp_module._persisted_doc_cache(folder)
    lsp_module._completion_doc_cache(True, clear=True)
    yield folder
    lsp_module._persisted_doc_cache(before["directory"] or "", max_records=before["max_records"])
    lsp_module._completion_doc_cache(memory["enabled"], clear=True)


def stats():
    return lsp_module._completion_doc_cache()


def fill(bridge, code=OS_CODE, paths=(), rounds=8):
    """On a project with `paths`, requests until one stores nothing after
    others stored (Jedi's first ones may store nothing), then the file
    written. The project's paths are part of what a record is valid for."""
    bridge.update_sys_paths(list(paths))
    start = stats()["stores"]
    for _ in range(rounds):
        before = stats()["stores"]
        result = bridge.get_completions(code, *end_of(code))
        if before > start and stats()["stores"] == before:
            break
    lsp_module._persisted_doc_cache(flush=True)
    return result


def end_of(code):
    lines = code.split("\n")
    return len(lines), len(lines[-1])


def assert_same(a, b, misses):
    """Two answers alike but where the later one read texts itself (on a
    new Jedi state, a first request may read another text than later ones)."""
    a, b = a["completions"], b["completions"]
    assert [i["label"] for i in a] == [i["label"] for i in b]
    assert sum(x != y for x, y in zip(a, b)) <= misses


def reread(bridge, code=OS_CODE, paths=()):
    """The first request of a new project: the cache on disk read again."""
    lsp_module._completion_doc_cache(True, clear=True)
    bridge.update_sys_paths(list(paths))
    result = bridge.get_completions(code, *end_of(code))
    return result, stats()


@pytest.fixture(scope="module")
def os_file(tmp_path_factory):
    """A valid file holding `os.`'s records, and the answer they were made for."""
    folder = str(tmp_path_factory.mktemp("os-file"))
    before = lsp_module._persisted_doc_cache()
    memory = lsp_module._completion_doc_cache()
    lsp_module._persisted_doc_cache(folder)
    lsp_module._completion_doc_cache(True, clear=True)
    bridge = lsp_module.LSPBridge()
    join_warmups()
    try:
        answer = fill(bridge)
    finally:
        bridge.cleanup()
        lsp_module._persisted_doc_cache(before["directory"] or "")
        lsp_module._completion_doc_cache(memory["enabled"], clear=True)
    with open(os.path.join(folder, DATA), "rb") as f:
        return f.read(), answer


def test_a_new_project_reads_what_an_earlier_one_stored(bridge, disk):
    answer = fill(bridge)
    p = parse(disk)
    assert len(p.records) == stats()["entries"] > 400
    assert any(r[2] == "getcwd" and r[3].endswith(b"/os/__init__.pyi") for r in p.records)
    again, s = reread(bridge)
    assert_same(answer, again, s["misses"])
    assert s["persisted_loads"] == len(p.records) and s["hits"] >= len(p.records) - 5
    assert lsp_module._persisted_doc_cache_modules()[0] == "os"


def test_files_and_folder_are_the_users_alone(bridge, tmp_path, disk):
    nested = str(tmp_path / "a" / "b")
    lsp_module._persisted_doc_cache(nested)
    old = os.umask(0)
    try:
        fill(bridge, "import colorsys\ncolorsys.")
    finally:
        os.umask(old)
    for folder in (str(tmp_path / "a"), nested):
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert sorted(os.listdir(nested)) == ["doc-cache.bin", "doc-cache.lock"]
    for name in os.listdir(nested):
        assert stat.S_IMODE(os.stat(os.path.join(nested, name)).st_mode) == 0o600


DAMAGE = {
    "truncated": lambda d: d[: len(d) // 2],
    "one byte changed": lambda d: d[:5000] + bytes([d[5000] ^ 1]) + d[5001:],
    "empty": lambda d: b"",
    "not ours": lambda d: b"\x80\x04\x95" + d[3:],  # a pickle's opening
    "another format version": lambda d: (lambda b: b + struct.pack("<Q", fnv1a(b)))(
        d[:8] + struct.pack("<I", 1) + d[12:-8]
    ),
    "another build": lambda d: with_header(d, 0, b"/elsewhere/lsp_bridge.so|1|2|3"),
    "another Jedi": lambda d: with_header(d, 1, b"0.19.1"),
    "another Python": lambda d: with_header(d, 2, b"3.12.0"),
}


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_a_damaged_or_foreign_file_is_ignored_and_replaced(bridge, disk, os_file, damage):
    data, answer = os_file
    os.makedirs(disk)
    bad = DAMAGE[damage](data)
    assert bad != data
    with open(os.path.join(disk, DATA), "wb") as f:
        f.write(bad)
    result, s = reread(bridge)
    assert s["persisted_loads"] == 0 and s["hits"] == 0
    assert [i["label"] for i in result["completions"]] == [
        i["label"] for i in answer["completions"]
    ]
    # the next write replaces it with this process's records alone
    fill(bridge)
    p = parse(disk)
    assert p.header == Parsed(data).header and len(p.records) == stats()["stores"] > 400
    _, s = reread(bridge)
    assert s["persisted_loads"] == len(p.records)


def test_the_file_is_bounded_newest_kept(bridge, disk):
    lsp_module._persisted_doc_cache(max_records=100)
    fill(bridge, "import colorsys\ncolorsys.")
    time.sleep(1.1)  # a later second than colorsys's records
    fill(bridge)
    p = parse(disk)
    assert len(p.records) == 100
    assert not any(b"colorsys" in r[3] for r in p.records)


def make_lib(lib, settled):
    os.makedirs(lib, exist_ok=True)
    path = os.path.join(lib, "pc_colors.py")
    shutil.copy(os.path.join(STDLIB, "colorsys.py"), path)
    os.utime(path, ns=(settled, settled))
    settle_folders(lib, ns=settled)
    return path


def test_a_changed_library_file_invalidates_its_records(bridge, disk, tmp_path):
    lib = str(tmp_path / "lib")
    path = make_lib(lib, time.time_ns() - 600 * 10**9)
    code = "import pc_colors\npc_colors.rgb_to_h"
    first = fill(bridge, code, [lib])
    assert {i["label"] for i in first["completions"]} == {"rgb_to_hls", "rgb_to_hsv"}
    before = len(parse(disk).records)

    text = open(path).read().replace("def rgb_to_hsv(r, g, b):", "def rgb_to_hsv(r, g, z):")
    with open(path, "w") as f:
        f.write(text)
    os.utime(path, ns=(time.time_ns() - 300 * 10**9,) * 2)
    lsp_module._completion_doc_cache(True, clear=True)
    bridge.update_sys_paths([lib])
    second = bridge.get_completions(code, 2, 18)
    s = stats()
    assert s["persisted_loads"] == before and s["hits"] == 0
    hsv = next(i for i in second["completions"] if i["label"] == "rgb_to_hsv")
    assert hsv["detail"] == "(r, g, z)"
    # and the next write drops the stale records
    lsp_module._persisted_doc_cache(flush=True)
    details = [t for r in parse(disk).records if r[2] == "rgb_to_hsv" for t in r[4][1:2]]
    assert details == [b"(r, g, z)"]


@pytest.mark.parametrize("where", ["under a file", "read-only folder"])
def test_a_folder_that_cannot_be_written_warns_once(bridge, disk, tmp_path, lsp_log, where):
    if where == "under a file":
        (tmp_path / "file").write_text("")
        folder = str(tmp_path / "file" / "cache")
    else:
        folder = str(tmp_path / "ro")
        os.makedirs(folder)
        os.chmod(folder, 0o500)
        if os.access(folder, os.W_OK):
            pytest.skip("this user writes into read-only folders")
    lsp_module._persisted_doc_cache(folder)
    reference = lsp_module._persisted_doc_cache()
    lsp_log.clear()
    for code in ("import colorsys\ncolorsys.", OS_CODE, "import json\njson."):
        result = bridge.get_completions(code, *end_of(code))
        assert result["error"] is None and result["completions"]
        time.sleep(1.05)  # past the writes' interval
    state = lsp_module._persisted_doc_cache(flush=True)
    assert state["writable"] is False and state["writes"] == reference["writes"]
    warnings = [m for m in lsp_log.messages("WARNING") if "Documentation cache" in m]
    assert len(warnings) == 1 and folder in warnings[0]
    assert not os.path.exists(os.path.join(folder, DATA))


# ---------------------------------------------------------------------------
# Other processes


def child(script, folder, timeout=240, **env):
    environment = {**os.environ, "LSP_BRIDGE_CACHE_DIR": folder, **env}
    code = textwrap.dedent(f"""
        import json, sys, threading, time
        sys.path.insert(0, {HERE!r})
        from corvane_master.python_server import lsp_bridge as m
        def bridge():
            b = m.LSPBridge()
            for t in threading.enumerate():
                if t.name == "LSP-corvane-preload":
                    t.join()
            return b
    """) + textwrap.dedent(script)
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=environment,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1]) if proc.stdout.strip() else None


FILL_OS = """
    b = bridge()
    answers, stores = [], 0
    while len(answers) < 8:
        answers.append(b.get_completions("import os\\nos.", 2, 3))
        if stores and stores == m._completion_doc_cache()["stores"]:
            break
        stores = m._completion_doc_cache()["stores"]
    b.cleanup()
    print(json.dumps({"last": answers[-1], "stats": m._completion_doc_cache()}))
"""

FIRST_OS = """
    b = bridge()
    answer = b.get_completions("import os\\nos.", 2, 3)
    print(json.dumps({"answer": answer, "stats": m._completion_doc_cache(),
                      "disk": m._persisted_doc_cache()}))
"""


def test_a_second_process_answers_from_the_first_ones_texts(tmp_path):
    folder = str(tmp_path / "cache")
    first = child(FILL_OS, folder)
    second = child(FIRST_OS, folder)
    s = second["stats"]
    assert s["persisted_loads"] == first["stats"]["entries"] > 400
    assert s["hits"] >= s["persisted_loads"] - 5 and second["disk"]["read_ms"] > 0
    # every item served from disk as the first process had it
    assert_same(first["last"], second["answer"], s["misses"])
    # off, nothing is read
    off = child(FIRST_OS, "")
    assert off["stats"]["persisted_loads"] == 0 and off["disk"]["directory"] is None


@pytest.mark.parametrize(
    "env, expect",
    [
        ({"LSP_BRIDGE_CACHE_DIR": ""}, None),
        ({"LSP_BRIDGE_CACHE_DIR": "/some/where/"}, "/some/where"),
        ({"LSP_BRIDGE_CACHE_DIR": "rel/dir"}, "{tmp}/rel/dir"),
        ({"XDG_CACHE_HOME": "{tmp}/xdg"}, "{tmp}/xdg/lsp_bridge"),
        ({"XDG_CACHE_HOME": "", "HOME": "{tmp}/home"}, "{tmp}/home/.cache/lsp_bridge"),
    ],
)
def test_where_the_cache_lives(tmp_path, env, expect):
    env = {k: v.format(tmp=tmp_path) for k, v in env.items()}
    environment = {
        k: v for k, v in os.environ.items() if k not in ("LSP_BRIDGE_CACHE_DIR", "XDG_CACHE_HOME")
    }
    environment.update(env)
    code = (
        "import json\nfrom corvane_master.python_server import lsp_bridge as m\n"
        "print(json.dumps(m._persisted_doc_cache()['directory']))"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        env=environment,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == (expect and expect.format(tmp=tmp_path))


WRITER = """
    import os
    lib = sys.argv[1]
    b = bridge()
    b.update_sys_paths([lib])
    names = sorted(f[:-3] for f in os.listdir(lib) if f.endswith(".py"))
    for i in range(int(sys.argv[2])):
        m._completion_doc_cache(True, clear=True)
        name = names[i % len(names)]
        b.get_completions(f"import {name}\\n{name}.", 2, len(name) + 1)
        m._persisted_doc_cache(flush=True)
    print(json.dumps(m._persisted_doc_cache()))
"""


def test_two_processes_writing_at_once_keep_each_others_records(tmp_path):
    folder = str(tmp_path / "cache")
    settled = time.time_ns() - 600 * 10**9
    libs = []
    for side in "ab":
        lib = str(tmp_path / f"lib_{side}")
        os.makedirs(lib)
        for n in range(3):
            path = os.path.join(lib, f"pw_{side}{n}.py")
            with open(path, "w") as f:
                f.write("".join(f"def {side}{n}_f{k}(x):\n    '''Doc {k}.'''\n" for k in range(20)))
            os.utime(path, ns=(settled, settled))
        settle_folders(lib, ns=settled)
        libs.append(lib)
    script = "import sys\nsys.argv[1:] = ARGS\n"
    results, seen, stop = [], [], threading.Event()

    def watch():  # a reader never sees half a file
        path = os.path.join(folder, DATA)
        while not stop.is_set():
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            seen.append(len(Parsed(data).records))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        threads = [
            threading.Thread(
                target=lambda lib=lib: results.append(
                    child(
                        script.replace("ARGS", repr([lib, "12"])) + textwrap.dedent(WRITER), folder
                    )
                )
            )
            for lib in libs
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        stop.set()
        watcher.join()
    assert len(results) == 2 and all(r["writes"] == 12 and r["failures"] == 0 for r in results)
    assert seen, "the watcher read no file"
    files = {r[3].decode() for r in parse(folder).records}
    expected = {
        os.path.join(lib, f"pw_{side}{n}.py") for lib, side in zip(libs, "ab") for n in range(3)
    }
    assert files == expected
    assert sorted(os.listdir(folder)) == ["doc-cache.bin", "doc-cache.lock"]


def test_what_is_stored_last_is_written_at_exit(tmp_path):
    folder = str(tmp_path / "cache")
    child(
        """
        b = bridge()
        b.get_completions("import colorsys\\ncolorsys.", 2, 9)
        b.get_completions("import json\\njson.", 2, 5)  # within a second: left for the exit
        print(json.dumps(m._persisted_doc_cache()))
    """,
        folder,
    )
    files = {r[3].split(b"/stdlib/")[-1] for r in parse(folder).records}
    assert {b"colorsys.pyi", b"json/__init__.pyi"} <= files


# ---------------------------------------------------------------------------
# What a record's answer depends on: each request in its own process, the
# first writing the store, the second reading it, against a fresh Jedi (a
# process with the kept state, the memory cache and the store off)

ASK = """
    import os, tempfile
    import jedi
    code, path, paths, labels, mode = json.loads(os.environ["ASK"])
    # parso's own cache on disk trusts a file's modification time alone
    jedi.settings.cache_directory = tempfile.mkdtemp()
    if mode == "fresh":
        m._kept_inference(False)
        m._completion_doc_cache(False)
    b = bridge()
    b.update_sys_paths(paths)
    lines = code.split("\\n")
    kw = {"path": path} if path else {}
    result = b.get_completions(code, len(lines), len(lines[-1]), **kw)
    items = [[c["label"], c["kind"], c.get("detail"), c.get("documentation")]
             for c in result["completions"] if c["label"] in labels]
    m._persisted_doc_cache(flush=True)
    print(json.dumps({"items": items, "stats": m._completion_doc_cache()}))
"""


def ask_child(folder, code, labels, path=None, paths=(), mode="kept"):
    return child(ASK, folder, ASK=json.dumps([code, path, list(paths), labels, mode]))


def _reexported_stub(lib):
    pkg = os.path.join(lib, "mylib")
    os.makedirs(pkg)
    files = {
        "__init__.py": "from mylib.core import alpha\n",
        "core.py": "def alpha(x):\n    pass\n",
    }
    for name, text in files.items():
        with open(os.path.join(pkg, name), "w") as f:
            f.write(text)
        os.utime(os.path.join(pkg, name), ns=(time.time_ns() - 600 * 10**9,) * 2)
    settle_folders(pkg, lib)

    def change():
        with open(os.path.join(pkg, "core.pyi"), "w") as f:
            f.write("def alpha(x: int) -> int: ...\n")

    return ("from mylib import ", None, ["alpha"]), None, change


def _same_size_times_restored(lib):
    # a copy that keeps the size and the modification time: only the change
    # time tells
    os.makedirs(lib)
    path = os.path.join(lib, "stalemod.py")
    then = time.time_ns() - 600 * 10**9

    def write(doc):
        with open(path, "w") as f:
            f.write('def foo(x):\n    """Doc %s."""\n' % doc)
        os.utime(path, ns=(then, then))

    write("AAAA")
    settle_folders(lib)
    return ("import stalemod\nstalemod.f", None, ["foo"]), None, lambda: write("BBBB")


def _type_read_after_the_budget(lib):
    # os.py with `print(` appended: every name of the module documented, the
    # types of the late ones read after the request's budget ran out
    src = open(os.path.join(STDLIB, "os.py"), encoding="utf-8").read()
    return (src + "\nprint(", None, ["NGROUPS_MAX"]), (src + "\nNG", None, ["NGROUPS_MAX"]), None


def _read_in_another_context(lib):
    # os.py as a buffer with no path, then as the workspace module `os`, which
    # Jedi pairs with the stub of os
    src = open(os.path.join(STDLIB, "os.py"), encoding="utf-8").read() + "\nope"
    return (src, None, ["open"]), (src, "os", ["open"]), None


@pytest.mark.parametrize(
    "case",
    [
        _reexported_stub,
        _same_size_times_restored,
        _type_read_after_the_budget,
        _read_in_another_context,
    ],
    ids=lambda f: f.__name__.strip("_"),
)
def test_a_later_process_answers_as_fresh_jedi(tmp_path, case):
    folder, lib = str(tmp_path / "cache"), str(tmp_path / "lib")
    first, second, change = case(lib)
    second = second or first
    paths = [lib] if os.path.isdir(lib) else []
    code, path, labels = first
    wrote = ask_child(folder, code, labels, path, paths)
    assert wrote["items"] and wrote["stats"]["stores"] > 0
    if change:
        change()
    code, path, labels = second
    got = ask_child(folder, code, labels, path, paths)
    want = ask_child("", code, labels, path, paths, mode="fresh")
    assert got["stats"]["persisted_loads"] > 0
    assert got["items"] == want["items"]
