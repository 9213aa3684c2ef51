"""What every method keeps to, one table each: refused arguments (the exact
TypeError, raised before anything happens), interrupts and exits passing
through the guards untouched, internal steps called through self, and the
exact reference counts of what passes through the guards."""

import logging
import math
import os
import re
import sys
import threading

import pytest

from conftest import LOGGER_NAME, METHODS, FakeName, FakeParam, FakeSignature, join_warmups
from corvane_master.python_server import lsp_bridge as lsp_module


def test_the_class_has_every_method_in_order(mod):
    assert [k for k, v in vars(mod.LSPBridge).items() if callable(v)] == METHODS


# ---------------------------------------------------------------------------
# Refused arguments


class MyStr(str):
    pass


class MyDict(dict):
    pass


class MyList(list):
    pass


SUBCLASS_NOTE = "subclasses of built-in types are refused: pass an exact str, dict or list"


def refused(method, args, kwargs, error, message):
    # ids without object addresses: parallel workers must collect the same ids
    return pytest.param(
        method,
        args,
        kwargs,
        error,
        message,
        id=re.sub(r" at 0x[0-9a-f]+", "", f"{method}{args!r}{kwargs or ''}"),
    )


def must_be(method, text):
    return f"LSPBridge.{method}() argument {text}"


REFUSED = [
    refused(
        "get_completions",
        ("x", "2", 0),
        {},
        TypeError,
        must_be("get_completions", "'line' must be int, not str"),
    ),
    refused(
        "get_completions",
        ("x", None, 0),
        {},
        TypeError,
        must_be("get_completions", "'line' must be int, not NoneType"),
    ),
    refused(
        "get_completions",
        ("x", 1, "0"),
        {},
        TypeError,
        must_be("get_completions", "'column' must be int, not str"),
    ),
    refused(
        "get_completions", ("x", math.nan, 0), {}, ValueError, "cannot convert float NaN to integer"
    ),
    refused(
        "get_completions",
        ("x", 1, math.inf),
        {},
        OverflowError,
        "cannot convert float infinity to integer",
    ),
    # the int conversion is reported before the other wrong arguments
    refused(
        "get_completions",
        (b"x", "2", 0),
        {"path": 5},
        TypeError,
        must_be("get_completions", "'line' must be int, not str"),
    ),
    refused(
        "get_completions",
        (MyStr("x"), 1, 0),
        {},
        TypeError,
        must_be("get_completions", "'code' must be str, not MyStr"),
    ),
    refused(
        "get_completions",
        ("x", 1, 0),
        {"modules": MyDict()},
        TypeError,
        must_be("get_completions", "'modules' must be dict or None, not MyDict"),
    ),
    refused(
        "get_completions",
        ("x", 1, 0),
        {"dirty_files": []},
        TypeError,
        must_be("get_completions", "'dirty_files' must be dict or None, not list"),
    ),
    refused(
        "get_completions",
        ("x", 1, 0),
        {"path": b"p"},
        TypeError,
        must_be("get_completions", "'path' must be str or None, not bytes"),
    ),
    refused(
        "get_completions",
        ("x", 1),
        {},
        TypeError,
        "LSPBridge.get_completions() missing 1 required positional argument: 'column'",
    ),
    refused(
        "get_completions",
        ("x", 1, 0, None, None, None, None),
        {},
        TypeError,
        "LSPBridge.get_completions() takes from 4 to 7 positional arguments but 8 were given",
    ),
    refused(
        "_get_word_prefix",
        (MyStr("ab"), 1, 1),
        {},
        TypeError,
        must_be("_get_word_prefix", "'code' must be str, not MyStr"),
    ),
    refused(
        "_get_word_prefix",
        ("ab", "1", 1),
        {},
        TypeError,
        must_be("_get_word_prefix", "'line' must be int, not str"),
    ),
    refused(
        "get_hover",
        ("x", "1", 0),
        {},
        TypeError,
        must_be("get_hover", "'line' must be int, not str"),
    ),
    refused(
        "get_hover",
        (None, 1, 0),
        {},
        TypeError,
        must_be("get_hover", "'code' must be str, not NoneType"),
    ),
    refused(
        "get_hover",
        ("x", 1, 0, 5),
        {},
        TypeError,
        must_be("get_hover", "'path' must be str or None, not int"),
    ),
    refused(
        "get_hover",
        ("x", 1, 0, None, MyDict()),
        {},
        TypeError,
        must_be("get_hover", "'modules' must be dict or None, not MyDict"),
    ),
    refused(
        "get_signature_help",
        ("f(", None, 0),
        {},
        TypeError,
        must_be("get_signature_help", "'line' must be int, not NoneType"),
    ),
    refused(
        "get_signature_help",
        (b"f(", 1, 0),
        {},
        TypeError,
        must_be("get_signature_help", "'code' must be str, not bytes"),
    ),
    refused(
        "get_signature_help",
        ("f(", 1, 0, 3),
        {},
        TypeError,
        must_be("get_signature_help", "'path' must be str or None, not int"),
    ),
    refused(
        "get_diagnostics",
        (None,),
        {},
        TypeError,
        must_be("get_diagnostics", "'code' must be str, not NoneType"),
    ),
    refused(
        "get_diagnostics",
        (MyStr("x = 1"),),
        {},
        TypeError,
        must_be("get_diagnostics", "'code' must be str, not MyStr"),
    ),
    refused(
        "get_diagnostics",
        ("x = 1",),
        {"module_name": b"calc"},
        TypeError,
        must_be("get_diagnostics", "'module_name' must be str or None, not bytes"),
    ),
    refused(
        "_run_pyflakes",
        ("x = 1", None),
        {},
        TypeError,
        must_be("_run_pyflakes", "'filename' must be str, not NoneType"),
    ),
    refused(
        "_parse_pyflakes_message",
        ("f:1: m", "4"),
        {},
        TypeError,
        must_be("_parse_pyflakes_message", "'severity' must be int, not str"),
    ),
    refused(
        "_check_unresolved_imports",
        ("x = 1", 1),
        {},
        TypeError,
        must_be("_check_unresolved_imports", "'module_name' must be str or None, not int"),
    ),
    refused(
        "_can_resolve_import",
        (MyStr("os"),),
        {},
        TypeError,
        must_be("_can_resolve_import", "'module_name' must be str, not MyStr"),
    ),
    refused(
        "update_sys_paths",
        (("a",),),
        {},
        TypeError,
        must_be("update_sys_paths", "'new_paths' must be list, not tuple"),
    ),
    refused(
        "update_sys_paths",
        (None,),
        {},
        TypeError,
        must_be("update_sys_paths", "'new_paths' must be list, not NoneType"),
    ),
    refused(
        "update_sys_paths",
        (MyList(),),
        {},
        TypeError,
        must_be("update_sys_paths", "'new_paths' must be list, not MyList"),
    ),
    refused(
        "set_workspace",
        (MyStr("x"),),
        {},
        TypeError,
        must_be("set_workspace", "'workspace_path' must be str, not MyStr"),
    ),
    refused(
        "set_workspace",
        (b"x",),
        {},
        TypeError,
        must_be("set_workspace", "'workspace_path' must be str, not bytes"),
    ),
    refused(
        "set_workspace",
        (),
        {},
        TypeError,
        "LSPBridge.set_workspace() missing 1 required positional argument: 'workspace_path'",
    ),
    refused(
        "set_workspace",
        ("a",),
        {"workspace_path": "b"},
        TypeError,
        "LSPBridge.set_workspace() got multiple values for argument 'workspace_path'",
    ),
    refused(
        "set_workspace",
        (),
        {"path": "b"},
        TypeError,
        "LSPBridge.set_workspace() got an unexpected keyword argument 'path'",
    ),
    refused(
        "cleanup",
        (1,),
        {},
        TypeError,
        "LSPBridge.cleanup() takes 1 positional argument but 2 were given",
    ),
    refused(
        "set_hover_mode",
        (None,),
        {},
        TypeError,
        must_be("set_hover_mode", "'mode' must be str, not NoneType"),
    ),
    refused(
        "set_hover_mode",
        (MyStr("compact"),),
        {},
        TypeError,
        must_be("set_hover_mode", "'mode' must be str, not MyStr"),
    ),
    refused(
        "set_hover_mode",
        (b"compact",),
        {},
        TypeError,
        must_be("set_hover_mode", "'mode' must be str, not bytes"),
    ),
    refused(
        "set_hover_mode",
        (1,),
        {},
        TypeError,
        must_be("set_hover_mode", "'mode' must be str, not int"),
    ),
    refused(
        "_get_type_description",
        (FakeName(), None),
        {},
        TypeError,
        must_be("_get_type_description", "'fallback_type' must be str, not NoneType"),
    ),
    refused(
        "_is_module_name",
        (None,),
        {},
        TypeError,
        must_be("_is_module_name", "'path' must be str, not NoneType"),
    ),
]


@pytest.mark.parametrize("method, args, kwargs, error, message", REFUSED)
def test_refused_arguments(bridge, fake_jedi, lsp_log, method, args, kwargs, error, message):
    """The exact exception and text, a note for a subclass of a built-in
    type, and nothing else: no log line, no Jedi call, no attribute or file
    changed, no reference kept to an argument."""
    bridge._hover_mode = "detailed"
    before = dict(vars(bridge))
    files = os.listdir(bridge._temp_dir.name)
    given = [*args, *kwargs.values()]
    counts = [sys.getrefcount(a) for a in given]
    lsp_log.clear()
    try:
        getattr(bridge, method)(*args, **kwargs)
    except BaseException as e:  # noqa: B036 - the exception is what is checked
        raised = e
    else:
        raise AssertionError("not refused")
    assert type(raised) is error and str(raised) == message
    subclass = any(type(a) in (MyStr, MyDict, MyList) for a in given)
    assert getattr(raised, "__notes__", None) == ([SUBCLASS_NOTE] if subclass else None)
    assert lsp_log.records == []
    assert fake_jedi.scripts == [] and fake_jedi.projects == []
    assert vars(bridge) == before and os.listdir(bridge._temp_dir.name) == files
    raised.__traceback__ = None
    del raised
    assert [sys.getrefcount(a) for a in given] == counts


# ---------------------------------------------------------------------------
# Interrupts and exits pass through every guard


class FailingDir:
    def __init__(self, exc):
        self.exc, self.name = exc, "/nonexistent"

    def cleanup(self):
        raise self.exc


def raising(exc):
    def step(*args):
        raise exc

    return step


def failing_dir(b, exc):
    real, b._temp_dir = b._temp_dir, FailingDir(exc)
    return real


# what raises (returning what the call needs), the call that meets it, and
# what holds afterwards
INTERRUPTED = {
    "get_completions, creating the script": (
        lambda b, fake, exc: setattr(fake, "script_error", exc),
        lambda b, kept: b.get_completions("x", 1, 1),
        None,
    ),
    "get_hover, inference": (
        lambda b, fake, exc: fake.answers.update(infer=exc),
        lambda b, kept: b.get_hover("x", 1, 0),
        None,
    ),
    "get_hover, the help fallback": (
        lambda b, fake, exc: fake.answers.update(infer=[], help=exc),
        lambda b, kept: b.get_hover("x", 1, 0),
        None,
    ),
    "get_signature_help, a parameter": (
        lambda b, fake, exc: fake.answers.update(
            get_signatures=[FakeSignature(params=[FakeParam("a", exc)])]
        ),
        lambda b, kept: b.get_signature_help("f(", 1, 2),
        None,
    ),
    "get_diagnostics, the import check": (
        lambda b, fake, exc: raising(exc),
        lambda b, kept: (setattr(b, "_check_unresolved_imports", kept), b.get_diagnostics("x = 1")),
        None,
    ),
    "_format_compact_hover, the type": (
        lambda b, fake, exc: FakeName("x", type=exc),
        lambda b, kept: b._format_compact_hover(kept),
        None,
    ),
    "_format_compact_hover, the signatures": (
        lambda b, fake, exc: FakeName("f", "function", signatures=exc),
        lambda b, kept: b._format_compact_hover(kept),
        None,
    ),
    "cleanup, removing the directory": (
        lambda b, fake, exc: failing_dir(b, exc),
        lambda b, kept: b.cleanup(),
        lambda b, kept: b._temp_dir is None and kept.cleanup() is None,
    ),
}


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("where", INTERRUPTED)
def test_interrupts_pass_through(bridge, fake_jedi, lsp_log, where, exc_type):
    """The very exception comes out, nothing is logged as a failure, the
    Jedi lock is free, and once the fakes let go of the exception no
    reference to it is left."""
    setup, call, after = INTERRUPTED[where]
    exc = exc_type()
    count = sys.getrefcount(exc)
    kept = setup(bridge, fake_jedi, exc)
    lsp_log.clear()
    try:
        call(bridge, kept)
    except BaseException as e:  # noqa: B036
        raised = e
    else:
        raise AssertionError("absorbed")
    assert raised is exc
    assert lsp_log.entries("WARNING") == [] and lsp_log.entries("ERROR") == []
    if after is not None:
        assert after(bridge, kept)
    raised.__traceback__ = raised.__context__ = None
    del raised, kept
    vars(bridge).pop("_check_unresolved_imports", None)
    fake_jedi.script_error = None
    fake_jedi.answers.clear()
    assert sys.getrefcount(exc) == count
    out = []
    t = threading.Thread(target=lambda: out.append(bridge.get_hover("x", 1, 0)))
    t.start()
    t.join(30)
    assert out == [{"contents": None, "error": None}], "Jedi lock still held"


# ---------------------------------------------------------------------------
# Internal steps are called through self

PASS = object()  # the step records the call and runs the class's own
ANY = object()  # an argument not compared
SIG = FakeSignature("f(a)", "f")
SEP = "\n\n---\n\n"


def block(body):
    return "```python\n" + body + "\n```"


def markdown(value):
    return {"contents": {"kind": "markdown", "value": value}, "error": None}


def recording_class(mod, steps, calls):
    """A subclass whose `steps` record (name, args) in `calls`, then answer
    as the table says: a value, a function of the arguments, or PASS."""

    def make(name, answer):
        def step(self, *args):
            calls.append((name, args))
            if answer is PASS:
                return getattr(super(cls, self), name)(*args)
            return answer(*args) if callable(answer) else answer

        return step

    cls = type("Sub", (mod.LSPBridge,), {n: make(n, a) for n, a in steps.items()})
    return cls


# the steps with their answers, the fake Jedi's answers, the call, what it
# returns (None: not compared) and the steps it makes, in order
THROUGH_SELF = {
    "constructor": (
        {"preload_corvane_module_async": None},
        {},
        lambda b, fake: None,
        None,
        [("preload_corvane_module_async", ())],
    ),
    "preload_corvane_module_async": (
        {"preload_corvane_module": None},
        {},
        lambda b, fake: (b.preload_corvane_module_async(), join_warmups()) and None,
        None,
        [("preload_corvane_module", ()), ("preload_corvane_module", ())],
    ),
    "get_completions": (
        {
            "_get_word_prefix": "_",
            "_format_signature": "<sig>",
            "sync_modules": PASS,
            "_is_module_name": PASS,
        },
        {"complete": [FakeName("_p", "function", signatures=[SIG])]},
        lambda b, fake: b.get_completions("zz", 1, 2, "main", {"m": "x = 1"}),
        {
            "completions": [{"label": "_p", "kind": 1, "insertText": "_p", "detail": "<sig>"}],
            "error": None,
        },
        [
            ("sync_modules", ({"m": "x = 1"}, None)),
            ("_get_word_prefix", ("zz", 1, 2)),
            ("_is_module_name", ("main",)),
            ("_format_signature", (SIG,)),
        ],
    ),
    "get_completions, a module's path": (
        {"_is_module_name": lambda path: path == "pkg.mod"},
        {"complete": [FakeName("v")]},
        lambda b, fake: (
            setattr(b, "_jedi_project", "project"),
            b.get_completions("v", 1, 1, "pkg.mod"),
            os.path.relpath(fake.scripts[-1].path, b._temp_dir.name),
            fake.scripts[-1].project,
        )[1:],
        (
            {"completions": [{"label": "v", "kind": 4, "insertText": "v"}], "error": None},
            "pkg.mod.py",
            "project",
        ),
        [("_is_module_name", ("pkg.mod",))],
    ),
    "get_hover, compact": (
        {"_format_compact_hover": "compact!", "sync_modules": PASS, "_is_module_name": PASS},
        {"infer": [FakeName("a", "class")]},
        lambda b, fake: b.get_hover("x", 1, 0, "main", {"m": "x = 1"}),
        markdown("compact!"),
        [
            ("sync_modules", ({"m": "x = 1"}, None)),
            ("_is_module_name", ("main",)),
            ("_format_compact_hover", (ANY,)),
        ],
    ),
    "get_hover, detailed": (
        {"_format_signature": "<sig>", "_get_type_description": "<desc>"},
        {
            "infer": [
                FakeName("f", "function", "m.f", signatures=[SIG]),
                FakeName("v", "statement", "m.v"),
            ]
        },
        lambda b, fake: (b.set_hover_mode("detailed"), b.get_hover("x", 1, 0))[1],
        markdown(block("m.f<sig>") + SEP + block("m.v: <desc>")),
        [("_format_signature", (SIG,)), ("_get_type_description", (ANY, "statement"))],
    ),
    "_format_compact_hover, a function": (
        {"_format_signature": "<sig>"},
        {},
        lambda b, fake: b._format_compact_hover(FakeName("f", "function", signatures=[SIG])),
        block("(function) f<sig>"),
        [("_format_signature", (SIG,))],
    ),
    "_format_compact_hover, a statement": (
        {"_get_type_description": lambda definition, t: "<desc of " + t + ">"},
        {},
        lambda b, fake: b._format_compact_hover(FakeName("v", "statement")),
        block("(statement) v: <desc of statement>"),
        [("_get_type_description", (ANY, "statement"))],
    ),
    "get_signature_help": (
        {"_format_signature": "<sig>", "sync_modules": PASS, "_is_module_name": PASS},
        {"get_signatures": [SIG]},
        lambda b, fake: b.get_signature_help("f(", 1, 2, "main", None, {"m": "x = 1"}),
        {
            "signatures": [{"label": "f<sig>", "documentation": "", "parameters": []}],
            "activeSignature": 0,
            "activeParameter": 0,
            "error": None,
        },
        [
            ("sync_modules", ({}, {"m": "x = 1"})),
            ("_is_module_name", ("main",)),
            ("_format_signature", (SIG,)),
        ],
    ),
    "get_diagnostics": (
        {
            "_run_pyflakes": PASS,
            "_parse_pyflakes_message": PASS,
            "_check_unresolved_imports": PASS,
            "_can_resolve_import": False,
        },
        {},
        lambda b, fake: b.get_diagnostics("import os\n", "calc"),
        {
            "diagnostics": [
                {
                    "startLineNumber": 1,
                    "startColumn": 1,
                    "endLineNumber": 1,
                    "endColumn": 10,
                    "message": "import 'os' could not be resolved",
                    "severity": 8,
                },
                {
                    "startLineNumber": 1,
                    "startColumn": 1,
                    "endLineNumber": 1,
                    "endColumn": 3,
                    "message": "'os' imported but unused",
                    "severity": 4,
                },
            ],
            "error": None,
        },
        [
            ("_run_pyflakes", ("import os\n", "<calc>")),
            ("_parse_pyflakes_message", ("<calc>:1:1: 'os' imported but unused", 4)),
            ("_check_unresolved_imports", ("import os\n", "calc")),
            ("_can_resolve_import", ("os",)),
        ],
    ),
}


def same_calls(got, want):
    assert len(got) == len(want), got
    for (name, args), (want_name, want_args) in zip(got, want):
        assert name == want_name and len(args) == len(want_args), (got, want)
        assert all(w is ANY or a == w for a, w in zip(args, want_args)), (got, want)


@pytest.mark.parametrize("case", THROUGH_SELF)
def test_steps_go_through_self(mod, fake_jedi, case):
    """Each internal step is looked up on the instance at each use: a
    subclass's step is called, with the arguments the class's own would
    get, and its answer is the one used."""
    steps, answers, call, result, want = THROUGH_SELF[case]
    calls = []
    b = recording_class(mod, steps, calls)()
    join_warmups()
    try:
        fake_jedi.answers.update(answers)
        got = call(b, fake_jedi)
        if result is not None:
            assert got == result
        same_calls(calls, want)
    finally:
        b.cleanup()


# ---------------------------------------------------------------------------
# Reference counts of what passes through the guards


class Discard(logging.Handler):
    """Formats every record and keeps nothing, so no record holds an
    argument after the call."""

    def emit(self, record):
        record.getMessage()


@pytest.fixture
def quiet(monkeypatch):
    logger = logging.Logger(LOGGER_NAME, logging.DEBUG)
    logger.propagate = False
    logger.addHandler(Discard())
    monkeypatch.setattr(lsp_module, "logger", logger)


def fresh(text):
    """A str object of its own: neither interned nor shared with a literal."""
    return text.encode().decode()


class FakePyflakesApi:
    def __init__(self, exc):
        self.exc = exc

    def check(self, code, filename, reporter):
        raise self.exc


# Each builder returns the call and the objects to watch, each with the
# references the call leaves on it: those the bridge keeps (a setting, the
# new Jedi project's paths), no others.
def completions_found(b, fake, mp):
    code, path = fresh("import os\nos.pa"), fresh("main")
    modules = {fresh("helpers"): fresh("x = 1")}
    dirty = {fresh("other"): fresh("y = 2")}
    line, column = 2.0, 2**70
    fake.answers["complete"] = [FakeName("path", "module")]
    watched = [
        code,
        path,
        line,
        column,
        modules,
        dirty,
        *modules.keys(),
        *modules.values(),
        *dirty.keys(),
        *dirty.values(),
    ]
    return (
        lambda: b.get_completions(code, line, column, path, modules, dirty),
        [(o, 0) for o in watched],
    )


def failure_absorbed(b, fake, mp):
    fake.script_error = exc = RuntimeError(fresh("no script"))
    return lambda: b.get_hover("x", 1, 0), [(exc, 0)]


def interrupt_passed(b, fake, mp):
    fake.answers["help"] = exc = KeyboardInterrupt(fresh("stop"))
    return lambda: b.get_hover("x", 1, 0), [(exc, 0)]


def argument_refused(b, fake, mp):
    code, path = MyStr("x"), fresh("main")
    return lambda: b.get_signature_help(code, 1, 0, path), [(code, 0), (path, 0)]


def modules_synced(b, fake, mp):
    modules = {fresh("a"): fresh("x = 1"), fresh("b"): None}
    dirty = {fresh("a"): fresh("x = 2")}
    watched = [
        modules,
        dirty,
        *modules.keys(),
        modules[next(iter(modules))],
        *dirty.keys(),
        *dirty.values(),
    ]
    return lambda: b.sync_modules(modules, dirty), [(o, 0) for o in watched]


def diagnostics_found(b, fake, mp):
    code, name = fresh("import zq_missing\nimport os\n"), fresh("calc")
    return lambda: b.get_diagnostics(code, name), [(code, 0), (name, 0)]


def pyflakes_failure_absorbed(b, fake, mp):
    exc = ValueError(fresh("pyflakes broke"))
    mp.setattr(lsp_module, "pyflakes_api", FakePyflakesApi(exc))
    code, name = fresh("x = 1\n"), fresh("<editor>")
    return lambda: b._run_pyflakes(code, name), [(exc, 0), (code, 0), (name, 0)]


def hover_failure_absorbed(b, fake, mp):
    exc = ValueError(fresh("no type"))
    definition = FakeName("x", type=exc)
    return lambda: b._format_compact_hover(definition), [(exc, 0), (definition, 0)]


def cleanup_failure_absorbed(b, fake, mp):
    exc = OSError(fresh("busy"))
    failing = FailingDir(exc)
    mp.setattr(b, "_temp_dir", failing)  # the real one comes back for the fixture's cleanup
    return lambda: (failing, b.cleanup())[1], [(exc, 0)]


def paths_updated(b, fake, mp):
    paths = [fresh("/zq/a"), fresh("/zq/b")]
    return lambda: b.update_sys_paths(paths), [(paths, 0), (paths[0], 1), (paths[1], 1)]


def settings_kept(b, fake, mp):
    mode, path = fresh("detailed"), fresh("/zq/ws")
    return (
        lambda: (b.set_hover_mode(mode), b.set_workspace(path)) and None,
        [(mode, 1), (path, 1)],
    )  # held as _hover_mode and _workspace_path


REFCOUNTED = [
    completions_found,
    failure_absorbed,
    interrupt_passed,
    argument_refused,
    modules_synced,
    diagnostics_found,
    pyflakes_failure_absorbed,
    hover_failure_absorbed,
    cleanup_failure_absorbed,
    paths_updated,
    settings_kept,
]


def forget_tracebacks(objects):
    """What a raise attached to an exception the test made: its traceback
    holds the frames it passed through."""
    for o in objects:
        if isinstance(o, BaseException):
            o.__traceback__ = o.__context__ = None


def held_only_by_its_container(value):
    """The result and every dict and list in it are referenced once, by the
    caller or by the container they are in."""
    stack = [value]
    del value
    while stack:
        v = stack.pop()
        if type(v) is dict:
            stack.extend(v.values())
        elif type(v) is list:
            stack.extend(v)
        else:
            continue
        assert sys.getrefcount(v) == 3, v  # the container (or caller), `v`, the argument


@pytest.mark.parametrize("build", REFCOUNTED, ids=[f.__name__ for f in REFCOUNTED])
def test_reference_counts_through_the_guards(bridge, fake_jedi, quiet, monkeypatch, build):
    """Arguments, module maps and exceptions, absorbed or passed through,
    keep exactly the references they had; the result and every dict and
    list in it are referenced once."""
    call, watched = build(bridge, fake_jedi, monkeypatch)
    before = [sys.getrefcount(o) for o, _ in watched]
    result = None
    try:
        result = call()
    except (KeyboardInterrupt, TypeError) as e:
        e.__traceback__ = e.__context__ = None
    forget_tracebacks(o for o, _ in watched)
    fake_jedi.scripts.clear()  # a fake script holds the code and the path it was made with
    fake_jedi.queries.clear()
    assert [sys.getrefcount(o) - n for (o, _), n in zip(watched, before)] == [
        kept for _, kept in watched
    ]
    held_only_by_its_container(result)
