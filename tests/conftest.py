"""Shared fixtures and fakes for the bridge's tests."""

import contextlib
import importlib.util
import logging
import os
import random
import shutil
import sys
import tempfile
import threading
import time

import pytest
from hypothesis import HealthCheck, settings
from hypothesis.database import DirectoryBasedExampleDatabase

# Each test process (one of the parallel workers, or a plain run's only one)
# has a private temporary area and cache home, made before Jedi is imported
# (it reads XDG_CACHE_HOME then) and inherited by the children a test starts:
# nothing a test writes there meets another process's files, and no test
# reads the machine's own caches (the documentation cache on disk is on, as
# for a user, in XDG_CACHE_HOME/lsp_bridge). Removed when the process's
# session ends.
# A parallel run's workers make theirs inside the main process's, which
# they find in LSP_BRIDGE_TESTS_ROOT (not in its temporary area: Chromium's
# socket paths must stay short).
_WORKER = os.environ.get("PYTEST_XDIST_WORKER")
if _WORKER and os.path.isdir(os.environ.get("LSP_BRIDGE_TESTS_ROOT", "")):
    PRIVATE_ROOT = tempfile.mkdtemp(prefix=_WORKER + "-", dir=os.environ["LSP_BRIDGE_TESTS_ROOT"])
else:
    PRIVATE_ROOT = tempfile.mkdtemp(prefix="lsp-bridge-tests-")
    os.environ["LSP_BRIDGE_TESTS_ROOT"] = PRIVATE_ROOT
PRIVATE_TMP = os.path.join(PRIVATE_ROOT, "tmp")
PRIVATE_CACHE = os.path.join(PRIVATE_ROOT, "cache")
os.makedirs(PRIVATE_TMP)
os.makedirs(PRIVATE_CACHE)
os.environ["TMPDIR"] = PRIVATE_TMP
os.environ["XDG_CACHE_HOME"] = PRIVATE_CACHE
tempfile.tempdir = None  # gettempdir() reads TMPDIR again

# Idle warming runs Jedi on a thread of its own whenever the bridge is idle:
# off in the tests (and the child processes they start) unless a test turns
# it on, so answers, timings and thread lists stay as each test sets them.
os.environ["LSP_BRIDGE_IDLE_WARMING"] = "0"
# Switched on, warming runs in this process: the documentation workers (a
# pool of processes) only where a test asks for them.
os.environ["LSP_BRIDGE_DOC_WORKERS"] = "0"
# Freezing what survives full collections hides objects from gc.get_objects(),
# which the leak tests count: off too, on in its own tests.
os.environ["LSP_BRIDGE_KEPT_GC"] = "0"

import jedi  # noqa: E402

jedi.settings.cache_directory = os.path.join(PRIVATE_CACHE, "jedi")

from corvane_master.python_server import lsp_bridge as lsp_module  # noqa: E402


def pytest_unconfigure(config):
    shutil.rmtree(PRIVATE_ROOT, ignore_errors=True)


def _encodable(text):
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A worker sends its reports to the main process as UTF-8, which the
    # hostile texts some tests log (lone surrogates) cannot be: their
    # captured sections and failure texts go with such characters escaped.
    outcome = yield
    if "PYTEST_XDIST_WORKER" not in os.environ:
        return
    report = outcome.get_result()
    report.sections = [(title, _encodable(text)) for title, text in report.sections]
    if report.longrepr is not None:
        text = str(report.longrepr)
        if _encodable(text) != text:
            report.longrepr = _encodable(text)


LOGGER_NAME = "corvane_master.python_server.lsp_bridge"

# The class's methods in definition order: what tests that cover every
# method go over (one lost from the class fails test_contract.py).
METHODS = [
    "__init__",
    "preload_corvane_module",
    "preload_corvane_module_async",
    "cleanup",
    "set_hover_mode",
    "update_sys_paths",
    "_get_word_prefix",
    "_format_signature",
    "_format_compact_hover",
    "_get_type_description",
    "_is_module_name",
    "sync_modules",
    "delete_module",
    "get_completions",
    "set_workspace",
    "get_signature_help",
    "get_hover",
    "get_diagnostics",
    "_run_pyflakes",
    "_parse_pyflakes_message",
    "_check_unresolved_imports",
    "_can_resolve_import",
]


def settle_folders(*folders, ns=None):
    """Folders with files just written in them, given a modification time
    past the bridge's settle time (default ten minutes ago), as their files
    are: a folder's listing is a dependency of what the caches keep, and a
    folder modified in the last two seconds is not relied on yet."""
    ns = time.time_ns() - 600 * 10**9 if ns is None else ns
    for folder in folders:
        os.utime(folder, ns=(ns, ns))


def join_warmups(timeout=60):
    """Wait for every warm-up thread the bridge has started."""
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload" and t is not threading.current_thread():
            t.join(timeout)
            assert not t.is_alive(), "warm-up thread did not finish"


@pytest.fixture
def mod():
    return lsp_module


@pytest.fixture
def bridge():
    b = lsp_module.LSPBridge()
    join_warmups()
    yield b
    b.cleanup()


class LogCapture:
    """The module logger's records, as (level name, message, args)."""

    def __init__(self, caplog):
        self._caplog = caplog

    @property
    def records(self):
        return [r for r in self._caplog.records if r.name == LOGGER_NAME]

    def entries(self, level=None):
        return [
            (r.levelname, r.msg, r.args)
            for r in self.records
            if level is None or r.levelname == level
        ]

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelname == level]

    def clear(self):
        self._caplog.clear()


@pytest.fixture
def lsp_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return LogCapture(caplog)


# ---------------------------------------------------------------------------
# Fakes of the Jedi objects the bridge reads. Attributes given as an
# exception instance raise it when read or called.


def _value(v):
    if isinstance(v, BaseException):
        raise v
    return v


class FakeParam:
    def __init__(self, name="x", description="", text=None):
        self._name, self._description = name, description
        self._text = text if text is not None else name

    name = property(lambda s: _value(s._name))
    description = property(lambda s: _value(s._description))

    def to_string(self):
        return _value(self._text)


class FakeSignature:
    def __init__(self, text="f()", name="f", params=(), index=None, doc=""):
        self._text, self._name, self._params = text, name, list(params)
        self._index, self._doc = index, doc

    name = property(lambda s: _value(s._name))
    params = property(lambda s: _value(s._params))
    index = property(lambda s: _value(s._index))

    def to_string(self):
        return _value(self._text)

    def docstring(self, raw=False):
        assert raw is True
        return _value(self._doc)


class FakeName:
    """A completion, definition or help name."""

    def __init__(
        self, name="x", type="statement", full_name=None, description="", doc="", signatures=()
    ):
        self._name, self._type, self._full_name = name, type, full_name
        self._description, self._doc, self._signatures = description, doc, signatures

    name = property(lambda s: _value(s._name))
    type = property(lambda s: _value(s._type))
    full_name = property(lambda s: _value(s._full_name))
    description = property(lambda s: _value(s._description))

    def docstring(self):
        return _value(self._doc)

    def get_signatures(self):
        return list(_value(self._signatures))


class FakeScript:
    def __init__(self, jedi, code, path, project):
        self.jedi, self.code, self.path, self.project = jedi, code, path, project

    def _answer(self, kind, line, column):
        self.jedi.queries.append((kind, line, column))
        return list(_value(self.jedi.answers.get(kind, [])))

    def complete(self, *, line, column):
        return self._answer("complete", line, column)

    def infer(self, *, line, column):
        return self._answer("infer", line, column)

    def help(self, *, line, column):
        return self._answer("help", line, column)

    def get_signatures(self, *, line, column):
        return self._answer("get_signatures", line, column)


class FakeJedi:
    """Stands in for the module global `jedi`; records every script and query."""

    def __init__(self, **answers):
        self.answers = answers
        self.scripts = []
        self.queries = []
        self.projects = []
        self.script_error = None

    def Script(self, *, code, path, project):
        if self.script_error is not None:
            raise self.script_error
        s = FakeScript(self, code, path, project)
        self.scripts.append(s)
        return s

    def Project(self, *, path, added_sys_path):
        p = ("project", path, list(added_sys_path))
        self.projects.append(p)
        return p


@pytest.fixture
def fake_jedi(monkeypatch, bridge):
    """A FakeJedi installed as the module's `jedi` for one test."""
    fake = FakeJedi()
    monkeypatch.setattr(lsp_module, "jedi", fake)
    return fake


# ---------------------------------------------------------------------------
# The playground server (playground/server.py), loaded from the source tree
# and run on a free port in a background thread.

PLAYGROUND_DIR = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "playground"
)


def load_playground():
    name = "playground_server"
    if name not in sys.modules:
        path = os.path.join(PLAYGROUND_DIR, "server.py")
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


@contextlib.contextmanager
def serving(server):
    """Runs `server` until the block ends."""
    thread = threading.Thread(
        target=server.serve_forever,
        kwargs={"poll_interval": 0.05},
        name="playground-server",
        daemon=True,
    )
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        thread.join(10)
        server.server_close()


# ---------------------------------------------------------------------------
# Reliability: hypothesis profiles, result shapes, hostile fakes.

# "ci" is the bounded run of the suite, derandomized: every run draws the same
# examples (a failure repeats, a run takes the time the last one took).
# HYPOTHESIS_PROFILE=long runs far more from a seed chosen per run (or
# HYPOTHESIS_SEED), printed at the end; its example database has a fixed
# place, since some tests run in a scratch working directory. Children of
# this process (xdist's workers) inherit the seed through the environment.
_common = dict(
    deadline=None,
    print_blob=True,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.function_scoped_fixture,
    ],
)
settings.register_profile("ci", max_examples=60, derandomize=True, **_common)
settings.register_profile(
    "long",
    max_examples=1000,
    database=DirectoryBasedExampleDatabase(
        os.path.join(
            os.path.dirname(os.path.dirname(os.path.abspath(__file__))), ".hypothesis", "examples"
        )
    ),
    **_common,
)
HYPOTHESIS_PROFILE = os.environ.get("HYPOTHESIS_PROFILE", "ci")
settings.load_profile(HYPOTHESIS_PROFILE)
HYPOTHESIS_SEED = None
if HYPOTHESIS_PROFILE != "ci":
    HYPOTHESIS_SEED = os.environ.setdefault("HYPOTHESIS_SEED", str(random.randrange(2**32)))


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # before hypothesis's own plugin reads its option
    if HYPOTHESIS_SEED is not None and config.getoption("hypothesis_seed", None) is None:
        config.option.hypothesis_seed = HYPOTHESIS_SEED


def pytest_terminal_summary(terminalreporter):
    seed = terminalreporter.config.getoption("hypothesis_seed", None)
    if seed is not None:
        terminalreporter.write_line(
            f"hypothesis: profile {HYPOTHESIS_PROFILE!r}, seed {seed} "
            f"(HYPOTHESIS_SEED={seed} repeats this run's examples)"
        )


ITEM_KEY_ORDERS = [
    ["label", "kind", "insertText"],
    ["label", "kind", "insertText", "detail"],
    ["label", "kind", "insertText", "documentation"],
    ["label", "kind", "insertText", "detail", "documentation"],
]
MARKER_KEYS = [
    "startLineNumber",
    "startColumn",
    "endLineNumber",
    "endColumn",
    "message",
    "severity",
]


def _error_field(result):
    err = result["error"]
    assert err is None or type(err) is str, err
    return err


def check_result(kind, result, strict=True):
    """Assert that `result` is a well-formed result of request `kind`.

    `strict` also checks the types of the values the bridge takes from Jedi
    unchanged (names, documentation, the active parameter); leave it off when
    a fake hands out values of the wrong type.
    """
    assert type(result) is dict
    if kind == "completion":
        assert list(result) == ["completions", "error"]
        items = result["completions"]
        assert type(items) is list
        if _error_field(result) is not None:
            assert items == []
        for item in items:
            assert type(item) is dict and list(item) in ITEM_KEY_ORDERS, item
            assert type(item["kind"]) is int
            assert item["insertText"] is item["label"]
            if strict:
                assert type(item["label"]) is str
                assert all(type(item[k]) is str for k in ("detail", "documentation") if k in item)
                assert item.get("documentation", "x")
    elif kind == "hover":
        assert list(result) == ["contents", "error"]
        contents = result["contents"]
        if _error_field(result) is not None:
            assert contents is None
        if contents is not None:
            assert type(contents) is dict and list(contents) == ["kind", "value"]
            assert contents["kind"] == "markdown"
            assert type(contents["value"]) is str and contents["value"]
    elif kind == "signature":
        assert list(result) == ["signatures", "activeSignature", "activeParameter", "error"]
        sigs = result["signatures"]
        assert type(sigs) is list and len(sigs) <= 1
        assert type(result["activeSignature"]) is int and result["activeSignature"] == 0
        if _error_field(result) is not None or not sigs:
            assert sigs == [] and type(result["activeParameter"]) is int
            assert result["activeParameter"] == 0
        for sig in sigs:
            assert type(sig) is dict and list(sig) == ["label", "documentation", "parameters"]
            assert type(sig["label"]) is str
            assert type(sig["parameters"]) is list
            for p in sig["parameters"]:
                assert type(p) is dict and list(p) in (["label"], ["label", "documentation"])
            if strict:
                assert type(result["activeParameter"]) is int
                assert type(sig["documentation"]) is str
                for p in sig["parameters"]:
                    assert all(type(v) is str for v in p.values())
    elif kind == "diagnostics":
        assert list(result) == ["diagnostics", "error"]
        markers = result["diagnostics"]
        assert type(markers) is list
        if _error_field(result) is not None:
            assert markers == []
        for m in markers:
            check_marker(m)
        severities = [m["severity"] for m in markers]
        assert severities == sorted(severities, reverse=True)
    else:
        raise AssertionError(kind)


def check_marker(m):
    assert type(m) is dict and list(m) == MARKER_KEYS, m
    for k in MARKER_KEYS[:4]:
        assert type(m[k]) is int, (k, m)
    assert type(m["message"]) is str
    assert m["severity"] in (4, 8)
    assert m["startLineNumber"] <= m["endLineNumber"]


class EvilList(list):
    """A list whose `how` operation ("len", "bool", "iter" or "getitem")
    raises `exc`."""

    def __init__(self, items, how, exc):
        super().__init__(items)
        self._how, self._exc = how, exc

    def _maybe(self, how):
        if self._how == how:
            raise self._exc

    def __len__(self):
        self._maybe("len")
        return super().__len__()

    def __bool__(self):
        self._maybe("bool")
        return super().__len__() > 0

    def __iter__(self):
        self._maybe("iter")
        return super().__iter__()

    def __getitem__(self, i):
        self._maybe("getitem")
        return super().__getitem__(i)


class RawFakeScript(FakeScript):
    """Returns the configured answer object itself, not a list of it."""

    def _answer(self, kind, line, column):
        self.jedi.queries.append((kind, line, column))
        return _value(self.jedi.answers.get(kind, []))


class RawFakeJedi(FakeJedi):
    def Script(self, *, code, path, project):
        if self.script_error is not None:
            raise self.script_error
        s = RawFakeScript(self, code, path, project)
        self.scripts.append(s)
        return s
