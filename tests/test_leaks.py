"""Leaks: thousands of requests of every kind, on success and on every
failure path, with the interpreter's allocated blocks, tracked objects,
traced Python memory, the C heap and the resident size watched. After a
warm-up each must stay flat.

The suite runs 10,000 cheap calls of each kind (fake Jedi where real Jedi
would take minutes) and 1,000 real hover and signature-help requests (250
completions: Jedi documents every candidate); LSP_BRIDGE_LEAKS=heavy runs
100,000 cheap calls of each kind and 10,000 real Jedi requests of each kind.
"""

import ctypes
import gc
import logging
import os
import sys
import tracemalloc

import pytest

from conftest import LOGGER_NAME, FakeName, FakeParam, FakeSignature, join_warmups
from corvane_master.python_server import lsp_bridge as lsp_module

HEAVY = os.environ.get("LSP_BRIDGE_LEAKS") == "heavy"
CHEAP = 100_000 if HEAVY else 10_000  # calls of each kind
REAL = 10_000 if HEAVY else 1_000
PAGE = os.sysconf("SC_PAGE_SIZE")


ASAN = "libasan" in open("/proc/self/maps").read()


def _heap_in_use():
    """Bytes in use on the C heap: glibc's count, or the ASan runtime's when
    it replaces malloc; None where neither can be read."""
    libc = ctypes.CDLL(None)
    if ASAN:
        f = libc.__sanitizer_get_current_allocated_bytes
        f.restype = ctypes.c_size_t
        return f
    try:
        mallinfo2 = libc.mallinfo2
    except AttributeError:
        return None

    class Info(ctypes.Structure):
        _fields_ = [
            (n, ctypes.c_size_t)
            for n in (
                "arena",
                "ordblks",
                "smblks",
                "hblks",
                "hblkhd",
                "usmblks",
                "fsmblks",
                "uordblks",
                "fordblks",
                "keepcost",
            )
        ]

    mallinfo2.restype = Info

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


HEAP = _heap_in_use()


def usage():
    gc.collect()
    with open("/proc/self/statm") as f:
        # under ASan freed memory waits in a quarantine: the heap count
        # above stands for the resident size there
        resident = 0 if ASAN else int(f.read().split()[1]) * PAGE
    return {
        "blocks": sys.getallocatedblocks(),
        "objects": len(gc.get_objects()),
        "heap": HEAP() if HEAP else 0,
        "rss": resident,
    }


# What m calls may add, at most: well under one block, object or a few
# bytes per call, so a single object kept per call shows, over what the
# libraries' own caches take while they fill.
def limits(m):
    return {
        "blocks": m // 20 + 300,
        "objects": m // 50 + 150,
        "heap": 8 * m + (1 << 20),
        "rss": 8 * m + (16 << 20),
    }


def assert_flat(step, n, warm=None):
    """Runs `step` `warm` times, then twice n/2 times, the second time under
    tracemalloc. A leak grows in both windows; a cache that fills or a table
    that doubles once does not."""
    for _ in range(warm if warm is not None else max(n // 10, 20)):
        step()
    m = n // 2
    grown = []
    for window in range(2):
        if window == 1:
            tracemalloc.start()
            snap = tracemalloc.take_snapshot()
        before = usage()
        for _ in range(m):
            step()
        after = usage()
        grown.append({k: after[k] - before[k] for k in before})
    try:
        traced = tracemalloc.get_traced_memory()[0] - snap_size(snap)
        stats = tracemalloc.take_snapshot().compare_to(snap, "lineno")
    finally:
        tracemalloc.stop()
    lim = limits(m)
    over = {k: [g[k] for g in grown] for k in lim if all(g[k] > lim[k] for g in grown)}
    if traced > 8 * m + (4 << 20):
        over["traced"] = traced
    if over:
        pytest.fail(
            f"{n} calls grew {over}; largest traced growth:\n" + "\n".join(map(str, stats[:8]))
        )


def snap_size(snap):
    return sum(s.size for s in snap.statistics("filename"))


class Discard(logging.Handler):
    """Formats every record, as a real handler would, and keeps nothing."""

    def emit(self, record):
        record.getMessage()


@pytest.fixture
def quiet(monkeypatch):
    """A private logger at DEBUG level whose records are formatted and
    dropped, so logging runs in full and nothing piles up."""
    logger = logging.Logger(LOGGER_NAME, logging.DEBUG)
    logger.propagate = False
    logger.addHandler(Discard())
    monkeypatch.setattr(lsp_module, "logger", logger)


@pytest.fixture
def b(quiet):
    bridge = lsp_module.LSPBridge()
    join_warmups()
    yield bridge
    bridge.cleanup()


class StillScript:
    def __init__(self, jedi):
        self.jedi = jedi

    def _answer(self, kind):
        a = self.jedi.answers[kind]
        if isinstance(a, BaseException):
            raise a
        return list(a)

    def complete(self, *, line, column):
        return self._answer("complete")

    def infer(self, *, line, column):
        return self._answer("infer")

    def help(self, *, line, column):
        return self._answer("help")

    def get_signatures(self, *, line, column):
        return self._answer("get_signatures")


class StillJedi:
    """A fake `jedi` that records nothing."""

    def __init__(self, **answers):
        self.answers = answers

    def Script(self, *, code, path, project):
        return StillScript(self)

    def Project(self, *, path, added_sys_path):
        return ("project", path)


SIG = FakeSignature(
    "f(a, b=1) -> int", "f", [FakeParam("a", "param a"), FakeParam("b", "")], index=1, doc="Doc."
)
NAMES = [
    FakeName("f", "function", "m.f", "def f", "Doc of f.", [SIG]),
    FakeName("C", "class", "m.C", "class C", "Doc of C."),
    FakeName("_p", "instance", None, "", ""),
    FakeName("x", "statement", "m.x", "x = 1", ""),
]
GOOD = dict(complete=NAMES, infer=NAMES, help=NAMES, get_signatures=[SIG])
RAISED = [RuntimeError("no"), ValueError("bad type"), KeyError("k"), TypeError("n")]
BROKEN = dict(
    complete=RAISED[0],
    infer=[FakeName(type=RAISED[1])],
    help=RAISED[2],
    get_signatures=[FakeSignature(name=RAISED[3])],
)


def forget_raises():
    """The fakes raise the same instances again and again; what a raise
    attaches to them is the fake's, so it is dropped after each call."""
    for e in RAISED:
        e.__traceback__ = e.__context__ = None


EMPTY = dict(
    complete=[], infer=[], help=[FakeName("kw", "keyword", doc="about")], get_signatures=[]
)

POSITION_REQUESTS = ["get_completions", "get_hover", "get_signature_help"]
CODE = "import helpers\nhelpers.scale(1, "


@pytest.mark.parametrize("answers", [GOOD, BROKEN, EMPTY], ids=["found", "failing", "empty"])
@pytest.mark.parametrize("method", POSITION_REQUESTS)
def test_position_requests_with_fake_jedi(b, monkeypatch, method, answers):
    monkeypatch.setattr(lsp_module, "jedi", StillJedi(**answers))
    modes = iter(["compact", "detailed"] * CHEAP)
    modules = {"helpers": "def scale(v, f=2):\n    return v * f\n"}
    request = getattr(b, method)

    def step():
        b.set_hover_mode(next(modes))
        request(CODE, 2, 16, "main", modules, {"helpers": "x = 1"})
        request(CODE, 0, 0)  # refused position
        forget_raises()

    assert_flat(step, CHEAP // 6)  # two requests a step, three answer kinds


def test_interrupts_from_jedi_pass_without_leaking(b, monkeypatch):
    monkeypatch.setattr(
        lsp_module, "jedi", StillJedi(infer=KeyboardInterrupt(), get_signatures=SystemExit(1))
    )

    def step():
        for call in (b.get_hover, b.get_signature_help):
            try:
                call("x", 1, 0)
            except (KeyboardInterrupt, SystemExit) as e:
                e.__traceback__ = None
            else:
                raise AssertionError("interrupt absorbed")

    assert_flat(step, CHEAP // 2)


def test_argument_errors_do_not_leak(b):
    class Sub(str):
        pass

    def step():
        for args in [
            (Sub("x"), 1, 1),
            ("x", "1", 1),
            ("x", float("nan"), 1),
            ("x", 1, 1, 5),
            ("x", 1, 1, None, []),
            ("x", 2**70, 1.5, None, None, None, 7),
        ]:
            try:
                b.get_hover(*args)
            except (TypeError, ValueError):
                pass
        try:
            b.get_hover(code="x", line=1, column=1, bogus=1)
        except TypeError:
            pass

    assert_flat(step, CHEAP // 4)


def test_workspace_and_settings_do_not_leak(b, monkeypatch):
    monkeypatch.setattr(lsp_module, "jedi", StillJedi(**GOOD))
    modules = {"a": "x = 1", "b": None, "../c": "y", 5: "z = 'é\U0001f600'", "d": "\ud800"}
    paths = ["/zq/a", "/zq/b", "/zq/a"]

    def step():
        b.sync_modules(modules, {"a": "x = 2"})
        b.delete_module("a")
        b.delete_module("never")
        b.update_sys_paths(paths)
        b.set_hover_mode("compact")
        b.set_hover_mode("bogus")
        b.set_workspace("/zq/ws")
        b.preload_corvane_module()

    assert_flat(step, CHEAP // 5)  # five module writes a step


def test_internal_steps_do_not_leak(b):
    def step():
        b._format_signature(SIG)
        b._format_signature(FakeSignature(text=None, params=[FakeParam("a")]))
        b._format_signature(object())
        b._format_compact_hover(NAMES[0])
        b._format_compact_hover(FakeName(type=ValueError("x")))
        b._get_type_description(NAMES[3], "statement")
        b._is_module_name("main")
        b._is_module_name("a/b")
        b._get_word_prefix("import os\nos.pa", 2, 5)
        b._get_word_prefix("x", 2**80, -(2**80))

    assert_flat(step, CHEAP)


def test_diagnostics_do_not_leak(b):
    cheap = ["def f(:\n", "\ud800", "a\x00"]  # syntax and encoding failures
    n = iter(range(10**9))

    def step():
        i = next(n)
        for code in cheap:
            b.get_diagnostics(code, "main")
        # a pyflakes run costs a millisecond, the import system's search more
        if HEAVY or i % 4 == 0:
            b.get_diagnostics("import os\nprint(undefined)\n", "main")
        if HEAVY or i % 20 == 0:
            b.get_diagnostics("import zq_missing.sub\n")
        b._parse_pyflakes_message("<e>:3:1: 'os' imported but unused", 4)
        b._parse_pyflakes_message("no report", 4)

    assert_flat(step, CHEAP // 3)


def test_bridges_come_and_go(quiet):
    def step():
        bridge = lsp_module.LSPBridge()
        bridge.sync_modules({"m": "x = 1"})
        bridge.cleanup()
        join_warmups()

    assert_flat(step, 300 if not HEAVY else 3000, warm=30)


@pytest.mark.parametrize("method", POSITION_REQUESTS)
def test_real_jedi_requests(b, monkeypatch, method):
    # Jedi keeps each signature answer for a few seconds; let them expire at
    # once so what stays is what the bridge keeps
    monkeypatch.setattr(lsp_module.jedi.settings, "call_signatures_validity", 0.0)
    request = getattr(b, method)
    modules = {"helpers": "def scale(value, factor=2):\n    '''Scale.'''\n    return value\n"}
    cases = [
        (CODE, 2, 16, "main", modules),
        ("import helpers\nhelpers.sc", 2, 10, "main"),
        ("import os\nos.path.jo", 2, 10),
        ("def fun(a, b):\n    pass\nfun(1, ", 3, 5),
        ("import zq_none\nzq_none.", 2, 8),
    ]
    if method == "get_completions":
        # only positions with short answers: a list of every builtin, or the
        # documentation of os.path.join, takes Jedi a tenth of a second or more
        cases = [cases[1], cases[3], cases[4], ("def fun(a, b):\n    pass\nfu", 3, 2)]
        n_calls = REAL if HEAVY else REAL // 4
    else:
        n_calls = REAL
    n = iter(range(10**9))

    def step():
        request(*cases[next(n) % len(cases)])

    assert_flat(step, n_calls, warm=100)
