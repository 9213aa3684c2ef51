"""Property tests over every method: hostile text, positions, module maps and
Jedi fakes. Nothing crashes or leaves a SystemError, every result has exactly
its keys and value types, only the exceptions a method's contract allows get
out, and nothing is written outside the module workspace.

The suite runs the "ci" hypothesis profile (60 examples a property, the same
ones every run); `HYPOTHESIS_PROFILE=long` runs 1,000 from a seed chosen per
run and printed at the end (`HYPOTHESIS_SEED=N` repeats a run).
"""

import contextlib
import logging
import os
import re
import tempfile
import threading

import jedi as real_jedi
import pytest
from hypothesis import given, note, strategies as st

from conftest import (
    LOGGER_NAME,
    METHODS,
    EvilList,
    FakeJedi,
    FakeName,
    FakeParam,
    FakeSignature,
    RawFakeJedi,
    check_marker,
    check_result,
    join_warmups,
)
import reference
from corvane_master.python_server import lsp_bridge as lsp_module

REQUESTS = {
    "get_hover": "hover",
    "get_signature_help": "signature",
    "get_completions": "completion",
}
POSITION_REQUESTS = list(REQUESTS)


# ---------------------------------------------------------------------------
# Exceptions a fake can raise. Each example builds fresh instances, so no
# traceback grows across examples.


class StrTrouble(Exception):
    """What BadStr.__str__ raises."""


class BadStr(Exception):
    """An ordinary exception whose text cannot be read."""

    def __str__(self):
        raise StrTrouble("no text")


class BadText:
    """A value whose str() fails."""

    def __str__(self):
        raise StrTrouble("no text")

    def __repr__(self):
        return "BadText()"


class CustomBase(BaseException):
    pass


ORDINARY = [
    lambda: ValueError("bad value"),
    lambda: TypeError("bad type"),
    lambda: AttributeError("no attr"),
    lambda: KeyError("k"),
    lambda: IndexError(0),
    lambda: RuntimeError("rt"),
    lambda: RecursionError("deep"),
    lambda: MemoryError(),
    lambda: UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad byte"),
    lambda: OSError(5, "io"),
    lambda: StopIteration(),
    lambda: ZeroDivisionError(),
    lambda: ExceptionGroup("group", [ValueError("inner")]),
    lambda: BadStr(),
    lambda: ValueError("\ud800 surrogate \x00 nul"),
    lambda: Exception("x" * 100_000),
]
FATAL = [
    lambda: KeyboardInterrupt(),
    lambda: SystemExit(3),
    lambda: GeneratorExit(),
    lambda: CustomBase("custom"),
    lambda: BaseExceptionGroup("g", [KeyboardInterrupt()]),
]
ordinary_exc = st.sampled_from(ORDINARY).map(lambda f: f())
fatal_exc = st.sampled_from(FATAL).map(lambda f: f())
any_exc = st.one_of(ordinary_exc, ordinary_exc, fatal_exc)


def is_fatal(e):
    return isinstance(e, BaseException) and not isinstance(e, Exception)


def raised_by(obj, seen=None):
    """Every exception instance configured anywhere inside a fake."""
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return []
    seen.add(id(obj))
    if isinstance(obj, BaseException):
        return [obj]
    found = []
    if isinstance(obj, (list, tuple)):
        for x in list.__iter__(obj) if isinstance(obj, list) else obj:
            found += raised_by(x, seen)
        if isinstance(obj, EvilList):
            found += raised_by(obj._exc, seen)
    elif isinstance(obj, dict):
        for x in obj.values():
            found += raised_by(x, seen)
    elif isinstance(obj, (FakeName, FakeSignature, FakeParam, FakeJedi)):
        for x in vars(obj).values():
            found += raised_by(x, seen)
    return found


def check_escaped(exc, fake):
    """An exception that left a method must be one the fakes raised and the
    guards let through, or the failure to read such an exception's text."""
    assert not isinstance(exc, SystemError), exc
    configured = raised_by(fake)
    if isinstance(exc, StrTrouble):
        assert any(isinstance(e, BadStr) for e in configured), exc
        return
    assert is_fatal(exc), exc
    assert any(exc is e for e in configured), exc


# ---------------------------------------------------------------------------
# Text, positions, module maps

PIECES = [
    "\x00",
    "\r",
    "\n",
    "\r\n",
    "\n\r",
    "\t",
    "\x0c",
    "\x0b",
    "\x85",
    "\u2028",
    "\ufeff",
    "\U0001f600",
    "\U0010ffff",
    "é",
    "中",
    "\ud800",
    "\udfff",
    "\udc80",
    "_",
    "__",
    "a",
    "x.",
    "os.",
    "(",
    ")",
    "[",
    "]",
    "{",
    "}",
    ":",
    ",",
    "\\",
    "'",
    '"',
    '"""',
    "#",
    " ",
    "    ",
    "import ",
    "from ",
    " import ",
    " as ",
    "import os as ",
    "from os import path as p",
    "def f(a, b=1):\n    ",
    "class C:\n    ",
    "lambda ",
    "yield ",
    "print(",
    "os.path.join(",
    "f'{",
    "\\N{",
    "0x",
    "1e",
    "@",
    "async ",
    "await ",
    "match x:\n case ",
    "\\\n",
]
piece = st.one_of(st.sampled_from(PIECES), st.text(max_size=6))
small_code = st.lists(piece, max_size=30).map("".join)
long_line = st.sampled_from(["a", "x.", "é", "\ud800", "\U0001f600", "( ", "_"]).map(
    lambda unit: "x = " + unit * (100_000 // len(unit)) + "\nx."
)
nested = st.builds(
    lambda pair, depth: pair[0] * depth + "x" + pair[1] * depth,
    st.sampled_from(
        [
            ("(", ")"),
            ("[", "]"),
            ("{", "}"),
            ("-", ""),
            ("not ", ""),
            ("f(", ")"),
            ("lambda: ", ""),
            ("[", ""),
        ]
    ),
    st.sampled_from([10, 200, 1000, 10_000]),
)
nested_blocks = st.sampled_from([10, 100, 300]).map(
    lambda depth: "".join(" " * i + "if x:\n" for i in range(depth)) + " " * depth + "pass\n"
)
hostile_code = st.one_of(
    small_code, small_code, small_code, small_code, long_line, nested, nested_blocks
)


class IntLike:
    def __index__(self):
        return 3


class HugeIndex:
    def __index__(self):
        return 2**100


class BadIndex:
    def __index__(self):
        raise ValueError("no index")


class WrongIndex:
    def __index__(self):
        return 1.5


class FloatOnly:
    def __float__(self):
        return 2.0


class IntSub(int):
    pass


small_pos = st.integers(-3, 12)
any_int = st.one_of(
    small_pos,
    small_pos,
    st.integers(),
    st.integers(-(2**200), 2**200),
    st.sampled_from([2**31, 2**63 - 1, 2**63, -(2**63) - 1, 2**64]),
)
position = st.one_of(
    any_int,
    any_int,
    any_int,
    st.booleans(),
    st.floats(),
    st.none(),
    st.text(max_size=2),
    st.complex_numbers(max_magnitude=10),
    st.fractions(),
    st.decimals(),
    st.builds(IntSub, small_pos),
    st.sampled_from([IntLike(), HugeIndex(), BadIndex(), WrongIndex(), FloatOnly(), b"1"]),
)


PATH_LIMIT = os.pathconf("/", "PC_PATH_MAX") - 1  # bytes
NAME_LIMIT = os.pathconf("/", "PC_NAME_MAX")
# paths no file system could hold (or just could), of the shapes that make
# Jedi's walk over a path's parents cost minutes
long_path = st.one_of(
    st.builds(
        lambda unit, n: unit * n,
        st.sampled_from(["a/", "../", "./", "a\\", "/", "é/", "\udcff/", "\ud800/", "\U0001f600/"]),
        st.sampled_from([NAME_LIMIT // 2, 2000, PATH_LIMIT // 2, 100_000]),
    ),
    st.sampled_from(
        [
            "x" * NAME_LIMIT,
            "x" * (NAME_LIMIT + 1),
            "é" * (NAME_LIMIT // 2 + 1),
            "a/" * (PATH_LIMIT // 2) + "b",
            "/" * PATH_LIMIT,
            "m" * 100_000,
            ("x" * 250 + "/") * 16,
            ("x" * 250 + "/") * 17,
        ]
    ),
)


def refused_path(path):
    """Whether a request refuses `path`: longer than the path limit, or with
    a component longer than the name limit, in file-system bytes."""
    if path is None:
        return False
    width = [
        1
        if c < "\x80" or "\udc80" <= c <= "\udcff"
        else 2
        if c < "\u0800"
        else 3
        if c < "\U00010000"
        else 4
        for c in path
    ]
    if sum(width) > PATH_LIMIT:
        return True
    component = 0
    for c, w in zip(path, width):
        component = 0 if c == "/" else component + w
        if component > NAME_LIMIT:
            return True
    return False


def converted(v):
    """The int an `int` parameter makes of `v`, or the exception it raises."""
    if type(v) is int:
        return v
    t = type(v)
    if not (
        isinstance(v, complex) or any(hasattr(t, m) for m in ("__index__", "__int__", "__float__"))
    ):
        return TypeError
    try:
        return int(v)
    except Exception as e:
        return type(e)


def workspace_names(root):
    """Module names, some of which would land outside the workspace if the
    bridge did not refuse them."""
    return st.one_of(
        st.text(max_size=12),
        st.sampled_from(PIECES),
        st.sampled_from(
            [
                "main",
                "helpers",
                "pkg.mod",
                "5",
                "",
                ".",
                "..",
                "...",
                "-",
                "../escape",
                "sub/../../escape",
                "a/b",
                "..\\x",
                "C:\\x",
                f"{root}/escape",
                str(root),
                "x" * 300,
                "x" * 100_000,
                "nul\x00byte",
                "\ud800",
                "\udcff",
                "é中\U0001f600",
            ]
        ),
        st.integers(-5, 5),
        st.none(),
        st.tuples(st.integers(0, 3)),
        st.just(BadText()),
        st.just(2**80),
        st.floats(allow_nan=False),
    )


module_text = st.one_of(
    small_code,
    small_code,
    st.none(),
    st.binary(max_size=4),
    st.integers(),
    st.lists(st.text(max_size=2), max_size=2),
    st.just(BadText()),
)


def module_maps(root):
    return st.one_of(st.none(), st.dictionaries(workspace_names(root), module_text, max_size=4))


# ---------------------------------------------------------------------------
# A bridge in a sandbox: the workspace lives under a private root, the
# working directory too, so any file written outside the workspace shows.


class Sandbox:
    def __init__(self, root, bridge):
        self.root, self.bridge = root, bridge
        self.records = []

    @property
    def workspace(self):
        return self.bridge._temp_dir.name

    def outside(self):
        """(path, size, mtime) of everything under the root but outside the
        workspace."""
        found = []
        ws = os.path.realpath(self.workspace)
        for dirpath, dirnames, filenames in os.walk(self.root):
            if os.path.realpath(dirpath) == ws:
                dirnames[:] = []
                continue
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                if os.path.realpath(p) == ws:
                    continue
                st_ = os.lstat(p)
                found.append((p, st_.st_size, st_.st_mtime_ns))
        return sorted(found)

    def check_workspace_flat(self):
        for entry in os.scandir(self.workspace):
            assert entry.is_file(follow_symlinks=False), entry.path
            assert entry.name.endswith(".py"), entry.path


class Recorder(logging.Handler):
    def __init__(self, sink):
        super().__init__(logging.DEBUG)
        self.sink = sink

    def emit(self, record):
        try:
            text = record.getMessage()
        except Exception:  # a broken %-argument; logging would report it and go on
            text = None
        self.sink.append((record.levelname, record.msg, text))


def private_logger(sink):
    """A logger of the module's name that pytest's capture does not reach
    (it is not registered with logging), recording into `sink`."""
    logger = logging.Logger(LOGGER_NAME, logging.DEBUG)
    logger.propagate = False
    logger.addHandler(Recorder(sink))
    return logger


@pytest.fixture(scope="module")
def sandbox(tmp_path_factory):
    root = tmp_path_factory.mktemp("sandbox")
    (root / "tmp").mkdir()
    (root / "cwd").mkdir()
    box = Sandbox(root, None)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(tempfile, "tempdir", str(root / "tmp"))
        mp.chdir(root / "cwd")
        mp.setattr(lsp_module, "logger", private_logger(box.records))
        box.bridge = lsp_module.LSPBridge()
        join_warmups()
        yield box
        box.bridge.cleanup()


@pytest.fixture
def box(sandbox):
    """The sandbox with an open bridge in its default state, real Jedi."""
    b = sandbox.bridge
    if b._temp_dir is None:  # a test closed it
        b = sandbox.bridge = lsp_module.LSPBridge()
        join_warmups()
    b.set_hover_mode("compact")
    lsp_module.jedi = real_jedi
    yield sandbox
    lsp_module.jedi = real_jedi


@contextlib.contextmanager
def watched(box):
    """Checks that nothing outside the workspace appears or changes."""
    before = box.outside()
    del box.records[:]
    yield
    assert box.outside() == before
    box.check_workspace_flat()


@contextlib.contextmanager
def jedi_as(fake):
    lsp_module.jedi = fake
    try:
        yield fake
    finally:
        lsp_module.jedi = real_jedi


def lock_released(bridge):
    """A request from another thread completes: the Jedi lock is free."""
    out = []
    t = threading.Thread(target=lambda: out.append(bridge.get_hover("x = 1\nx", 2, 1)))
    t.start()
    t.join(30)
    assert not t.is_alive(), "Jedi lock still held"
    check_result("hover", out[0])


# ---------------------------------------------------------------------------
# Fakes with hostile attributes


def value_or(good, wrong=st.nothing()):
    return st.one_of(good, good, good, wrong, any_exc)


WRONG = st.sampled_from(
    [None, 0, 2**200, b"bytes", 3.5, float("nan"), [], ["x"], {}, ("t",), BadText(), object()]
)
names = st.one_of(
    st.sampled_from(["x", "_x", "__init__", "join", "é", "\ud800", ""]), st.text(max_size=6)
)
kinds = st.sampled_from(
    [
        "function",
        "class",
        "module",
        "instance",
        "statement",
        "param",
        "keyword",
        "path",
        "property",
        "weird",
        "",
    ]
)


def fake_params(typed):
    wrong = st.nothing() if typed else WRONG
    return st.builds(
        FakeParam,
        name=value_or(names, wrong),
        description=value_or(names, wrong),
        text=value_or(names, wrong),
    )


def make_signature(params, **kw):
    sig = FakeSignature(**kw)
    sig._params = params  # raised or handed out as it is
    return sig


def fake_signatures(typed):
    wrong = st.nothing() if typed else WRONG
    return st.builds(
        make_signature,
        text=value_or(st.sampled_from(["f()", "f(a, b=1) -> int", "f", "(", ""]), wrong),
        name=value_or(names, wrong),
        params=value_or(st.lists(fake_params(typed), max_size=3), wrong),
        index=value_or(
            st.one_of(st.none(), st.integers(0, 3)),
            wrong if typed else st.one_of(wrong, st.just("1"), st.just(2**70)),
        ),
        doc=value_or(st.text(max_size=5), wrong),
    )


def fake_names(typed):
    wrong = st.nothing() if typed else WRONG
    return st.builds(
        FakeName,
        name=value_or(names, wrong),
        type=value_or(kinds, wrong),
        full_name=value_or(st.one_of(st.none(), names), wrong),
        description=value_or(names, wrong),
        doc=value_or(st.text(max_size=5), wrong),
        signatures=value_or(st.lists(fake_signatures(typed), max_size=2), wrong),
    )


def answer_lists(items, typed):
    plain = st.lists(items, max_size=3)
    evil = st.builds(EvilList, plain, st.sampled_from(["len", "bool", "iter", "getitem"]), any_exc)
    out = st.one_of(plain, plain, plain, evil, any_exc)
    if not typed:
        out = st.one_of(out, WRONG, st.lists(WRONG, max_size=2))
    return out


@st.composite
def hostile_jedi(draw):
    typed = draw(st.booleans())
    answers = {}
    for query, items in [
        ("complete", fake_names(typed)),
        ("infer", fake_names(typed)),
        ("help", fake_names(typed)),
        ("get_signatures", fake_signatures(typed)),
    ]:
        answers[query] = draw(answer_lists(items, typed))
    fake = RawFakeJedi(**answers)
    fake.script_error = draw(st.one_of(st.none(), st.none(), st.none(), any_exc))
    return typed, fake


# ---------------------------------------------------------------------------
# Position requests


def call_request(bridge, method, args, kwargs=None):
    try:
        return getattr(bridge, method)(*args, **(kwargs or {})), None
    except BaseException as e:  # noqa: B036 - the contract is what is checked
        return None, e


@pytest.mark.parametrize("method", POSITION_REQUESTS)
@given(
    code=st.one_of(small_code, st.text(max_size=20)),
    line=position,
    column=position,
    path=st.one_of(st.none(), st.text(max_size=4), long_path),
)
def test_argument_conversion_and_value_checks(box, method, code, line, column, path):
    """int parameters take what int() takes and nothing else; a failed
    conversion is raised before anything is logged; invalid positions and
    paths no file system could hold come back as error results, the line
    reported first, then the column, then the path."""
    want_line, want_column = converted(line), converted(column)
    with jedi_as(FakeJedi()) as fake, watched(box):
        result, exc = call_request(box.bridge, method, (code, line, column, path))
    for want in (want_line, want_column):
        if isinstance(want, type):
            assert type(exc) is want, (exc, want)
            assert box.records == [] and fake.scripts == []
            return
    assert exc is None, exc
    check_result(REQUESTS[method], result)
    if want_line < 1:
        assert result["error"] == "line must be a positive integer (1-based)"
    elif want_column < 0:
        assert result["error"] == "column must be a non-negative integer (0-based)"
    elif refused_path(path):
        assert result["error"].startswith("path "), result["error"]
        assert "limit" in result["error"]
    else:
        assert result["error"] is None
        assert all(q[1:] == (want_line, want_column) for q in fake.queries)
        assert all(type(v) is int for q in fake.queries for v in q[1:])
    if result["error"] is not None:
        assert fake.scripts == []
        assert [r[0] for r in box.records] == ["DEBUG", "ERROR"]


@pytest.mark.parametrize("method", POSITION_REQUESTS)
@given(
    case=hostile_jedi(),
    code=small_code,
    line=st.integers(1, 4),
    column=st.integers(0, 8),
    mode=st.sampled_from(["compact", "detailed"]),
)
def test_requests_against_hostile_jedi(box, method, case, code, line, column, mode):
    """Whatever the Jedi objects raise or return, the request answers with a
    well-formed result; only interrupts and exits raised by them get out, and
    the Jedi lock is free afterwards."""
    typed, fake = case
    box.bridge.set_hover_mode(mode)
    with jedi_as(fake), watched(box):
        result, exc = call_request(box.bridge, method, (code, line, column))
    if exc is not None:
        check_escaped(exc, fake)
        lock_released(box.bridge)
        return
    check_result(REQUESTS[method], result, strict=typed)


@pytest.mark.parametrize("method", POSITION_REQUESTS)
@given(code=hostile_code, data=st.data())
def test_requests_on_hostile_text_with_real_jedi(box, method, code, data):
    """Real Jedi over hostile buffers, at positions in and around the text,
    with odd paths and module maps: always a well-formed result."""
    lines = code.split("\n")
    line = data.draw(st.one_of(st.integers(1, len(lines) + 1), any_int), label="line")
    text = lines[line - 1] if 1 <= line <= len(lines) else ""
    column = data.draw(st.one_of(st.integers(0, len(text) + 1), any_int), label="column")
    path = data.draw(
        st.one_of(
            st.none(),
            st.sampled_from(
                [
                    "",
                    "main",
                    "<editor>",
                    "pkg.mod",
                    "main.py",
                    "../x",
                    "/abs/x.py",
                    "\ud800",
                    "a\x00b",
                    "<",
                ]
            ),
            st.text(max_size=4),
            long_path,
        ),
        label="path",
    )
    modules = data.draw(module_maps(box.root), label="modules")
    dirty = data.draw(module_maps(box.root), label="dirty")
    note(f"line={line!r} column={column!r} path={path!r}")
    with watched(box):
        result, exc = call_request(box.bridge, method, (code, line, column, path, modules, dirty))
    assert exc is None, exc
    check_result(REQUESTS[method], result)
    if refused_path(path) and line >= 1 and column >= 0:
        assert result["error"].startswith("path "), result["error"]


# ---------------------------------------------------------------------------
# Module sync and deletion

PLAIN_NAME = re.compile(r"[A-Za-z0-9_.é中-]{1,60}")


@given(data=st.data())
def test_sync_modules_writes_only_inside_the_workspace(box, data):
    """Each plain name becomes <name>.py holding the last text given for it
    (empty when the text could not be written); nothing lands elsewhere; a
    key whose text cannot be read is the only thing that raises."""
    modules = data.draw(st.dictionaries(workspace_names(box.root), module_text, max_size=5))
    dirty = data.draw(module_maps(box.root))
    merged = dict(modules)
    if dirty:
        merged.update(dirty)
    with watched(box):
        try:
            assert box.bridge.sync_modules(modules, dirty) is None
        except StrTrouble:
            assert any(isinstance(k, BadText) for k in merged)
            return
    expected = {}
    for name, text in merged.items():
        file_name = f"{name}.py"
        if PLAIN_NAME.fullmatch(str(name)):
            try:
                expected[file_name] = text.encode("utf-8") if type(text) is str else b""
            except UnicodeEncodeError:
                expected[file_name] = b""
    for file_name, content in expected.items():
        with open(os.path.join(box.workspace, file_name), "rb") as f:
            assert f.read() == content, file_name
    failures = [r for r in box.records if r[0] != "DEBUG"]
    assert all(r[1] == "[LSP] Failed to sync module '%s': %s" for r in failures)


@given(
    name=st.one_of(
        st.text(max_size=12),
        st.sampled_from(
            ["../escape", "sub/../../escape", "nul\x00byte", "\ud800", "x" * 300, ".", ""]
        ),
    )
)
def test_delete_module_removes_only_workspace_files(box, name):
    decoy = os.path.join(box.root, "escape.py")
    with open(decoy, "w") as f:
        f.write("keep")
    try:
        box.bridge.sync_modules({"kept": "x = 1"})
        with watched(box):
            assert box.bridge.delete_module(name) is None
        assert os.path.exists(decoy)
        if name != "kept":
            assert os.path.exists(os.path.join(box.workspace, "kept.py"))
    finally:
        os.remove(decoy)


@given(
    modules=st.dictionaries(st.text(max_size=4), module_text, max_size=3), name=st.text(max_size=4)
)
def test_closed_bridge_workspace_methods(box, modules, name):
    """A closed bridge refuses to sync or delete with AttributeError and
    writes nothing; its requests fail in their results."""
    b = lsp_module.LSPBridge()
    join_warmups()
    b.cleanup()
    with watched(box):
        if modules:
            with pytest.raises(AttributeError):
                b.sync_modules(modules)
        else:
            assert b.sync_modules(modules) is None
        with pytest.raises(AttributeError):
            b.delete_module(name)
        for method in POSITION_REQUESTS:
            result = getattr(b, method)("x = 1\nx", 2, 1, name or None, modules)
            check_result(REQUESTS[method], result)
            if modules:
                assert result["error"] is not None


# ---------------------------------------------------------------------------
# Internal steps against reference models


def outcome(fn, *args):
    try:
        return "ok", fn(*args)
    except BaseException as e:  # noqa: B036
        return "raised", e


def same_outcome(got, want):
    if want[0] == "raised":
        assert got[0] == "raised", got
        assert type(got[1]) is type(want[1]), (got, want)
        if is_fatal(want[1]):
            assert got[1] is want[1]
    else:
        assert got == want


@given(sig=st.one_of(fake_signatures(True), fake_signatures(False), WRONG))
def test_format_signature_matches_reference(box, sig):
    got = outcome(box.bridge._format_signature, sig)
    same_outcome(got, outcome(reference.format_signature, sig))
    assert not isinstance(got[1], SystemError)


@given(
    definition=st.one_of(fake_names(True), fake_names(False), WRONG),
    fallback=st.one_of(kinds, st.text(max_size=3)),
)
def test_type_description_matches_reference(box, definition, fallback):
    same_outcome(
        outcome(box.bridge._get_type_description, definition, fallback),
        outcome(reference.type_description, definition, fallback),
    )


@given(definition=st.one_of(fake_names(True), fake_names(False), WRONG))
def test_compact_hover_matches_reference(box, definition):
    got = outcome(box.bridge._format_compact_hover, definition)
    want = outcome(
        reference.compact_hover,
        definition,
        box.bridge._format_signature,
        box.bridge._get_type_description,
    )
    if want[0] == "raised" and isinstance(want[1], StrTrouble):
        # the failure's own text could not be read for the debug line
        assert got[0] == "raised" and isinstance(got[1], StrTrouble)
        return
    same_outcome(got, want)
    if got[0] == "ok" and got[1] is None:
        assert box.records[-1][1].startswith("[LSP] Error formatting compact hover: ")


@given(path=st.one_of(st.text(max_size=8), st.sampled_from(PIECES), names))
def test_is_module_name_matches_reference(box, path):
    assert box.bridge._is_module_name(path) is reference.is_module_name(path)


@given(code=hostile_code, line=any_int, column=any_int)
def test_word_prefix_matches_reference(box, code, line, column):
    assert box.bridge._get_word_prefix(code, line, column) == reference.word_prefix(
        code, line, column
    )


ALIAS = lsp_module.IMPORT_ALIAS_PATTERN


@given(
    code=st.one_of(
        small_code,
        st.sampled_from(
            [
                "import numpy as ",
                "import numpy as n",
                "from os import path as p",
                "  import a.b as",
                "from . import x as y",
                "import numpy as np, os",
                "import numpy",
            ]
        ),
    ),
    line=st.integers(1, 3),
    column=st.integers(0, 40),
)
def test_completion_refuses_import_alias_clauses(box, code, line, column):
    lines = code.split("\n")
    in_alias = line <= len(lines) and ALIAS.match(lines[line - 1][:column]) is not None
    with jedi_as(FakeJedi(complete=[FakeName("np")])) as fake:
        result = box.bridge.get_completions(code, line, column)
    check_result("completion", result)
    if in_alias:
        assert result == {"completions": [], "error": None} and fake.scripts == []
    else:
        assert fake.scripts


# ---------------------------------------------------------------------------
# Lifecycle, settings and warm-up


@given(
    mode=st.one_of(
        st.text(max_size=10),
        st.sampled_from(["compact", "detailed", "Compact", " compact", "detailed\x00", "\ud800"]),
    )
)
def test_set_hover_mode(box, mode):
    before = box.bridge._hover_mode
    with watched(box):
        assert box.bridge.set_hover_mode(mode) is None
    assert box.bridge._hover_mode == (mode if mode in ("compact", "detailed") else before)
    assert len(box.records) == 1


class EqTrouble:
    """A path whose comparison raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __eq__(self, other):
        raise self.exc

    __hash__ = object.__hash__


@given(
    paths=st.lists(
        st.one_of(
            st.text(max_size=5),
            st.sampled_from(["/a", "/b", "/a"]),
            st.integers(),
            st.none(),
            st.lists(st.text(max_size=1)),
            any_exc.map(EqTrouble),
        ),
        max_size=6,
    )
)
def test_update_sys_paths(box, paths):
    """The new project holds stubs, package, then the new paths without
    duplicates; a failure keeps the old project; only what a path's
    comparison raises beyond the ordinary family gets out."""
    b = box.bridge
    with jedi_as(FakeJedi()) as fake:
        old = b._jedi_project
        try:
            want = [b._stubs_path, b._python_server_path]
            for p in paths:
                if p not in want:
                    want.append(p)
        except BaseException as e:  # noqa: B036
            want = e
        with watched(box):
            got = outcome(b.update_sys_paths, paths)
    if isinstance(want, BaseException):
        if is_fatal(want):
            assert got[0] == "raised" and got[1] is want
        else:
            assert got == ("ok", None) and b._jedi_project is old
            assert box.records[-1][1] == "[LSP] Failed to update sys paths: %s"
        return
    assert got == ("ok", None)
    assert fake.projects == [("project", b._temp_dir.name, want)]
    assert b._jedi_project == fake.projects[0]


@given(path=st.text(max_size=10))
def test_set_workspace_records_only(box, path):
    project = box.bridge._jedi_project
    with watched(box):
        assert box.bridge.set_workspace(path) is None
    assert box.bridge._workspace_path is path and box.bridge._jedi_project is project


@given(
    script_error=st.one_of(st.none(), any_exc),
    completions=answer_lists(fake_names(False), typed=False),
)
def test_preload_against_hostile_jedi(box, script_error, completions):
    fake = RawFakeJedi(complete=completions)
    fake.script_error = script_error
    with jedi_as(fake), watched(box):
        got = outcome(box.bridge.preload_corvane_module)
    if got[0] == "raised":
        check_escaped(got[1], fake)
        lock_released(box.bridge)
    else:
        assert got[1] is None
        assert [r[1] for r in box.records] in (
            ["[LSP] Preloaded corvane module cache (%d completions found)"],
            ["[LSP] Failed to preload corvane module: %s"],
        )


class FakeTempDir:
    def __init__(self, real, exc):
        self.real, self.exc, self.name = real, exc, real.name

    def cleanup(self):
        self.real.cleanup()
        if self.exc is not None:
            raise self.exc


@given(exc=st.one_of(st.none(), any_exc))
def test_cleanup_always_closes(sandbox, exc):
    b = lsp_module.LSPBridge()
    join_warmups()
    b._temp_dir = FakeTempDir(b._temp_dir, exc)
    got = outcome(b.cleanup)
    if exc is not None and is_fatal(exc):
        assert got[0] == "raised" and got[1] is exc
    else:
        assert got == ("ok", None)
    assert b._temp_dir is None
    assert b.cleanup() is None


@given(error=st.one_of(st.none(), any_exc))
def test_constructor_raises_only_what_its_steps_raise(sandbox, error):
    fake = FakeJedi()
    if error is not None:

        def broken(**kw):
            raise error

        fake.Project = broken
    with jedi_as(fake):
        got = outcome(lsp_module.LSPBridge)
    if error is None:
        assert got[0] == "ok"
        join_warmups()
        got[1].cleanup()
    else:
        assert got[0] == "raised" and got[1] is error


# ---------------------------------------------------------------------------
# Diagnostics


@given(code=hostile_code, module_name=st.one_of(st.none(), st.text(max_size=5)))
def test_diagnostics_on_hostile_text(box, code, module_name):
    with watched(box):
        result = box.bridge.get_diagnostics(code, module_name)
    check_result("diagnostics", result)


class FakePyflakesApi:
    def __init__(self, lines, exc):
        self.lines, self.exc = lines, exc

    def check(self, code, filename, reporter):
        for stream, text in zip((reporter._stdout, reporter._stderr), self.lines):
            stream.write(text)
        if self.exc is not None:
            raise self.exc


report_line = st.one_of(
    st.sampled_from(
        [
            "<editor>:3:1: 'os' imported but unused",
            "<editor>:3: invalid syntax",
            "f:١٢:٣: unicode digits",
            "C:/a.py:3:5: msg",
            "f:1:2: ''",
            "f:1:2: 'x",
            "f:" + "9" * 5000 + ": huge",
            "f:0:0: zero",
            ":1:1: x",
            "\x00:1:1:\x00",
            "f:1:1: \ud800",
        ]
    ),
    small_code,
)


@given(
    warnings=st.lists(report_line, max_size=4),
    errors=st.lists(report_line, max_size=4),
    exc=st.one_of(st.none(), st.none(), any_exc),
)
def test_pyflakes_run_against_hostile_reports(box, warnings, errors, exc):
    api = FakePyflakesApi(["\n".join(warnings), "\n".join(errors)], exc)
    with pytest.MonkeyPatch.context() as mp, watched(box):
        mp.setattr(lsp_module, "pyflakes_api", api)
        got = outcome(box.bridge._run_pyflakes, "x = 1\n", "<editor>")
        whole = outcome(box.bridge.get_diagnostics, "x = 1\n")
    if exc is not None and is_fatal(exc):
        assert got[0] == "raised" and got[1] is exc
        assert whole[0] == "raised" and whole[1] is exc
        return
    assert got[0] == "ok" and type(got[1]) is list
    for m in got[1]:
        check_marker(m)
    assert whole[0] == "ok"
    check_result("diagnostics", whole[1])


@given(message=report_line, severity=st.sampled_from([4, 8]))
def test_parse_pyflakes_message_matches_reference(box, message, severity):
    got = box.bridge._parse_pyflakes_message(message, severity)
    assert got == reference.parse_pyflakes(message, severity)
    if got is not None:
        assert list(got) == list(reference.parse_pyflakes(message, severity))


@given(
    code=st.one_of(
        hostile_code,
        st.lists(
            st.sampled_from(
                [
                    "import zq_missing\n",
                    "from . import x\n",
                    "from .zq_rel import y\n",
                    "import os, zq_a.b\n",
                    "def f():\n    import zq_inner\n",
                    "import sys\n",
                    "from zq_pkg.sub import z\n",
                ]
            ),
            max_size=6,
        ).map("".join),
    )
)
def test_import_check_on_hostile_text(box, code):
    with watched(box):
        got = box.bridge._check_unresolved_imports(code)
    assert type(got) is list
    for m in got:
        check_marker(m)
        assert m["severity"] == 8
        assert re.fullmatch(r"import '.*' could not be resolved", m["message"], re.S)


@given(
    name=st.one_of(
        st.text(max_size=8).map(lambda s: "zq_" + s),
        st.sampled_from(
            ["sys", "os.path", "json", "", ".", "..x", "a\x00b", "\ud800", "zq.a.b", "x" * 300]
        ),
    )
)
def test_can_resolve_import_is_a_bool(box, name):
    with watched(box):
        assert box.bridge._can_resolve_import(name) in (True, False)


# ---------------------------------------------------------------------------
# Argument checks of every method


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


ARG_VALUES = st.one_of(
    st.text(max_size=3),
    st.none(),
    st.integers(-2, 2),
    st.floats(),
    st.booleans(),
    st.dictionaries(st.text(max_size=2), st.text(max_size=2), max_size=2),
    st.lists(st.text(max_size=2), max_size=2),
    st.binary(max_size=2),
    st.sampled_from([StrSub("main"), DictSub(), ListSub(), object(), IntLike(), 2**70]),
)


def accepts(annotation, value):
    """Whether the argument rule for `annotation` takes `value` as it is
    (int parameters are left to `converted`)."""
    optional = annotation.startswith("Optional[")
    if value is None:
        return optional
    base = annotation.removeprefix("Optional[")
    for prefix, t in (("str", str), ("Dict", dict), ("List", list)):
        if base.startswith(prefix):
            return type(value) is t
    return True


@pytest.mark.parametrize("name", [m for m in METHODS if m != "__init__"])
@given(data=st.data())
def test_refused_arguments_raise_before_anything_happens(box, name, data):
    """A refused argument raises TypeError (or the error of its int
    conversion) before the method logs, writes or calls anything."""
    import inspect

    params = list(inspect.signature(getattr(lsp_module.LSPBridge, name)).parameters.values())[1:]
    args = [data.draw(ARG_VALUES, label=p.name) for p in params]
    expected = None
    for p, v in zip(params, args):  # int conversions come first
        if p.annotation == "int" and isinstance(converted(v), type):
            expected = converted(v)
            break
    if expected is None:
        for p, v in zip(params, args):
            if p.annotation in (inspect.Parameter.empty, "int"):
                continue
            if not accepts(p.annotation, v):
                expected = TypeError
                break
    if expected is None:
        return  # a valid call: its behaviour is the business of the tests above
    with jedi_as(FakeJedi()) as fake, watched(box):
        got = outcome(getattr(box.bridge, name), *args)
    assert got[0] == "raised" and type(got[1]) is expected, got
    assert box.records == [] and fake.scripts == [] and fake.projects == []
