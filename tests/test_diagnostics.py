"""Diagnostics: the syntax check, pyflakes findings, unresolved imports, ordering."""

import ast
import gc
import inspect
import io
import os
import subprocess
import sys
import textwrap
import types

import pytest

KEYS = ["startLineNumber", "startColumn", "endLineNumber", "endColumn", "message", "severity"]
ERROR, WARNING = 8, 4


def D(line, col, end_line, end_col, message, severity):
    return dict(zip(KEYS, (line, col, end_line, end_col, message, severity)))


def unresolved(line, col, end_line, end_col, name):
    return D(line, col, end_line, end_col, f"import '{name}' could not be resolved", ERROR)


def assert_markers(actual, expected):
    assert actual == expected
    for marker in actual:
        assert list(marker) == KEYS


def fake_ast(parse):
    """A stand-in for the module's `ast` with its own parse."""
    return types.SimpleNamespace(
        parse=parse, walk=ast.walk, Import=ast.Import, ImportFrom=ast.ImportFrom
    )


class FakePyflakes:
    """Stands in for both pyflakes_api and pyflakes_reporter."""

    def __init__(self, warnings="", errors="", error=None):
        self.warnings, self.errors, self.error = warnings, errors, error
        self.calls = []

    def Reporter(self, warning_stream, error_stream, /):
        self.calls.append(("Reporter", warning_stream, error_stream))
        return types.SimpleNamespace(out=warning_stream, err=error_stream)

    def check(self, code, filename, reporter, /):
        self.calls.append(("check", code, filename, reporter))
        if self.error is not None:
            raise self.error
        reporter.out.write(self.warnings)
        reporter.err.write(self.errors)


@pytest.fixture
def fake_pyflakes(monkeypatch, mod):
    def install(**kw):
        fake = FakePyflakes(**kw)
        monkeypatch.setattr(mod, "pyflakes_api", fake)
        monkeypatch.setattr(mod, "pyflakes_reporter", fake)
        return fake

    return install


REQUEST = "[LSP] Request: get_diagnostics, code_length=%d"


# ---------------------------------------------------------------------------
# Declarations


@pytest.mark.parametrize(
    "name, signature",
    [
        (
            "get_diagnostics",
            "(self, code: 'str', module_name: 'Optional[str]' = None) -> 'Dict[str, Any]'",
        ),
        ("_run_pyflakes", "(self, code: 'str', filename: 'str') -> 'List[Dict[str, Any]]'"),
        (
            "_parse_pyflakes_message",
            "(self, message: 'str', severity: 'int') -> 'Optional[Dict[str, Any]]'",
        ),
        (
            "_check_unresolved_imports",
            "(self, code: 'str', module_name: 'Optional[str]' = None) -> 'List[Dict[str, Any]]'",
        ),
        ("_can_resolve_import", "(self, module_name: 'str') -> 'bool'"),
    ],
)
def test_signatures(mod, name, signature):
    assert str(inspect.signature(getattr(mod.LSPBridge, name))) == signature


# ---------------------------------------------------------------------------
# The request on real code, with the real parser and pyflakes


def test_findings_sorted_by_severity_only(bridge):
    code = "import os\nx = undefined_name\n" + "\n" * 6 + "import missing_mod_q\n"
    result = bridge.get_diagnostics(code, "calc")
    assert list(result) == ["diagnostics", "error"]
    assert result["error"] is None
    assert_markers(
        result["diagnostics"],
        [
            unresolved(9, 1, 9, 21, "missing_mod_q"),
            D(1, 1, 1, 3, "'os' imported but unused", WARNING),
            D(2, 5, 2, 6, "undefined name 'undefined_name'", WARNING),
            D(9, 1, 9, 14, "'missing_mod_q' imported but unused", WARNING),
        ],
    )


@pytest.mark.parametrize(
    "code, expected",
    [
        ("x = (\nimport missing_mod_q\n", (1, 5, 1, 6, "'(' was never closed")),
        (
            "def f():\nreturn 1\n",
            (2, 1, 2, 2, "expected an indented block after function definition on line 1"),
        ),
        (
            "if x:\n    a = 1\n  b = 2\n",
            (3, 8, 3, 9, "unindent does not match any outer indentation level"),
        ),
        ("(" * 300 + ")" * 300, (1, 201, 1, 202, "too many nested parentheses")),
        # no position at all: line 1, column 1
        ("x = 1\0", (1, 1, 1, 2, "source code string cannot contain null bytes")),
    ],
)
def test_syntax_error_is_the_whole_answer(bridge, lsp_log, code, expected):
    lsp_log.clear()
    result = bridge.get_diagnostics(code)
    assert result["error"] is None
    assert_markers(result["diagnostics"], [D(*expected, ERROR)])
    line, col, _, _, msg = expected
    assert lsp_log.entries() == [
        ("DEBUG", REQUEST, (len(code),)),
        ("DEBUG", "[LSP] Syntax error at line %d, col %d: %s", (line, col, msg)),
    ]


@pytest.mark.parametrize("code, length", [("", 0), ("s = '𝔘é'\n", 9)])
def test_request_log_counts_code_points(bridge, lsp_log, code, length):
    lsp_log.clear()
    assert bridge.get_diagnostics(code) == {"diagnostics": [], "error": None}
    assert lsp_log.entries() == [
        ("DEBUG", REQUEST, (length,)),
        ("DEBUG", "[LSP] Pyflakes returned %d diagnostics", (0,)),
        ("DEBUG", "[LSP] Import check found %d unresolved imports", (0,)),
    ]


def test_parser_failure_that_is_not_a_syntax_error(bridge, lsp_log):
    code = "x = '\ud800'\nimport missing_mod_q\n"
    with pytest.raises(UnicodeEncodeError) as info:
        ast.parse(code)
    lsp_log.clear()
    result = bridge.get_diagnostics(code)
    assert result == {"diagnostics": [], "error": str(info.value)}
    assert lsp_log.entries("ERROR") == [
        ("ERROR", "[LSP] Error in get_diagnostics: %s", (str(info.value),))
    ]


def test_deep_buffer_that_parses(bridge, lsp_log):
    # deeper than pyflakes can recurse, well within what the parser builds
    code = "x = " + "+".join(["a"] * 5000) + "\nimport missing_deep_q\n"
    lsp_log.clear()
    result = bridge.get_diagnostics(code)
    assert result["error"] is None
    assert result["diagnostics"][0] == unresolved(2, 1, 2, 22, "missing_deep_q")
    assert all(d["severity"] == WARNING for d in result["diagnostics"][1:])
    assert [m for _, m, _ in lsp_log.entries("WARNING")] in (
        [],
        ["[LSP] Pyflakes check failed: %s"],
    )


@pytest.mark.parametrize(
    "code, kind",
    [
        ("x = " + "+".join(["a"] * 20000) + "\nimport missing_q\n", RecursionError),
        ("x = " + "-" * 100000 + "1\nimport missing_q\n", MemoryError),
    ],
)
def test_buffer_too_deep_to_parse(bridge, lsp_log, code, kind):
    with pytest.raises(kind) as info:
        ast.parse(code)
    lsp_log.clear()
    assert bridge.get_diagnostics(code) == {"diagnostics": [], "error": str(info.value)}
    assert bridge._check_unresolved_imports(code) == []
    ((level, msg, args),) = lsp_log.entries("WARNING")
    assert msg == "[LSP] Import check failed: %s" and isinstance(args[0], kind)


# ---------------------------------------------------------------------------
# The request's own rules, with fakes


@pytest.mark.parametrize(
    "module_name, filename",
    [
        (None, "<editor>"),
        ("", "<editor>"),
        ("calc", "<calc>"),
        (" pkg.mod ", "< pkg.mod >"),
    ],
)
def test_file_name_and_sub_steps(bridge, monkeypatch, mod, module_name, filename):
    seen = []

    def parse(*args, **kws):
        seen.append(("parse", args, kws))
        return ast.parse(*args, **kws)

    monkeypatch.setattr(mod, "ast", fake_ast(parse))
    bridge._run_pyflakes = lambda code, name: seen.append(("pyflakes", code, name)) or []
    bridge._check_unresolved_imports = lambda code, name: seen.append(("imports", code, name)) or []
    assert bridge.get_diagnostics("x = 1\n", module_name) == {"diagnostics": [], "error": None}
    assert seen == [
        ("parse", ("x = 1\n",), {"filename": filename}),
        ("pyflakes", "x = 1\n", filename),
        ("imports", "x = 1\n", module_name),
    ]


@pytest.mark.parametrize(
    "kind, attrs, expected",
    [
        (SyntaxError, dict(lineno=None, offset=None, msg=None), (1, 1, 1, 2, "Syntax error")),
        (IndentationError, dict(lineno=0, offset=0, msg=""), (1, 1, 1, 2, "Syntax error")),
        (
            TabError,
            dict(lineno=3, offset=7, msg="bad tabs", end_lineno=9, end_offset=30),
            (3, 7, 3, 8, "bad tabs"),
        ),
    ],
)
def test_syntax_error_fallbacks(bridge, lsp_log, monkeypatch, mod, kind, attrs, expected):
    def parse(code, filename):
        e = kind("text")
        for k, v in attrs.items():
            setattr(e, k, v)
        raise e

    monkeypatch.setattr(mod, "ast", fake_ast(parse))
    lsp_log.clear()
    result = bridge.get_diagnostics("anything")
    assert result == {"diagnostics": [D(*expected, ERROR)], "error": None}
    line, col, _, _, msg = expected
    assert lsp_log.entries()[1:] == [
        ("DEBUG", "[LSP] Syntax error at line %d, col %d: %s", (line, col, msg))
    ]


@pytest.mark.parametrize("flag, runs", [(False, False), (0, False), ("", False), (True, True)])
def test_pyflakes_flag_read_at_each_request(bridge, monkeypatch, mod, flag, runs):
    monkeypatch.setattr(mod, "PYFLAKES_AVAILABLE", flag)
    real = bridge._run_pyflakes
    calls = []
    bridge._run_pyflakes = lambda code, name: calls.append(name) or real(code, name)
    result = bridge.get_diagnostics("import os\nimport missing_mod_q\n")
    assert calls == (["<editor>"] if runs else [])
    expected = [unresolved(2, 1, 2, 21, "missing_mod_q")]
    if runs:
        expected += [
            D(1, 1, 1, 3, "'os' imported but unused", WARNING),
            D(2, 1, 2, 14, "'missing_mod_q' imported but unused", WARNING),
        ]
    assert result == {"diagnostics": expected, "error": None}


def test_works_without_pyflakes_installed():
    code = """
        import sys, threading
        sys.modules['pyflakes'] = None
        from corvane_master.python_server import lsp_bridge as m
        b = m.LSPBridge()
        for t in threading.enumerate():
            if t.name == 'LSP-corvane-preload':
                t.join(60)
        try:
            print(m.PYFLAKES_AVAILABLE)
            print(b.get_diagnostics("import os\\nimport missing_mod_q\\nprint(undefined_z)\\n"))
            print(b.get_diagnostics("x = (\\n"))
        finally:
            b.cleanup()
    """
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert r.returncode == 0, r.stderr
    flag, clean, broken = r.stdout.splitlines()
    assert flag == "False"
    assert ast.literal_eval(clean) == {
        "diagnostics": [unresolved(2, 1, 2, 21, "missing_mod_q")],
        "error": None,
    }
    assert ast.literal_eval(broken) == {
        "diagnostics": [D(1, 5, 1, 6, "'(' was never closed", ERROR)],
        "error": None,
    }


def test_sort_is_stable_and_descending(bridge):
    entries = [
        {"severity": 4, "n": 1},
        {"severity": 8, "n": 2},
        {"n": 3},
        {"severity": 4, "n": 4},
        {"severity": 8, "n": 5},
    ]
    imports = [{"severity": 8, "n": 6}, {"severity": 4, "n": 7}]
    bridge._run_pyflakes = lambda code, name: list(entries)
    bridge._check_unresolved_imports = lambda code, name: list(imports)
    result = bridge.get_diagnostics("x = 1")
    assert [d["n"] for d in result["diagnostics"]] == [2, 5, 6, 1, 4, 7, 3]
    assert all(any(d is e for e in entries + imports) for d in result["diagnostics"])


def _python_error(fn):
    try:
        fn()
    except Exception as e:
        return str(e)


@pytest.mark.parametrize(
    "pyflakes, imports, error",
    [
        (RuntimeError("pyflakes blew up"), [], "pyflakes blew up"),
        ([], RuntimeError("imports blew up"), "imports blew up"),
        ([], None, _python_error(lambda: [].extend(None))),
        ([], [1], _python_error(lambda: (1).get)),
        (
            [],
            [{"severity": "x"}],
            _python_error(
                lambda: sorted(
                    [{"severity": 8}, {"severity": "x"}], key=lambda d: d["severity"], reverse=True
                )
            ),
        ),
    ],
)
def test_failures_give_the_error_result(bridge, lsp_log, pyflakes, imports, error):
    def step(value):
        def run(code, name):
            if isinstance(value, BaseException):
                raise value
            return value

        return run

    bridge._run_pyflakes = step(
        pyflakes
        if not isinstance(pyflakes, list)
        else pyflakes + [D(1, 1, 1, 2, "collected", ERROR)]
    )
    bridge._check_unresolved_imports = step(imports)
    lsp_log.clear()
    assert bridge.get_diagnostics("x = 1") == {"diagnostics": [], "error": error}
    assert lsp_log.entries("ERROR") == [("ERROR", "[LSP] Error in get_diagnostics: %s", (error,))]


# ---------------------------------------------------------------------------
# Pyflakes report parsing


@pytest.mark.parametrize(
    "line, severity, expected",
    [
        ("<editor>:3:1: 'os' imported but unused", 4, (3, 1, 3, 3, "'os' imported but unused", 4)),
        ("<editor>:3:7: undefined name 'x'", 4, (3, 7, 3, 8, "undefined name 'x'", 4)),
        ("f.py:2:4: '' is not a name", 4, (2, 4, 2, 5, "'' is not a name", 4)),
        ("f.py:1:1: 'unclosed quote", 4, (1, 1, 1, 2, "'unclosed quote", 4)),
        ("f.py:5: no column", 8, (5, 1, 5, 2, "no column", 8)),
        ("f.py:5:0: 'ab' at column zero", 4, (5, 0, 5, 2, "'ab' at column zero", 4)),
        ("C:/w/a.py:12:3:   'n' after spaces", 4, (12, 3, 12, 4, "'n' after spaces", 4)),
        # the name's width counts code points
        ("f.py:1:2: '𝔘𝔫é' wide", 4, (1, 2, 1, 5, "'𝔘𝔫é' wide", 4)),
        # \d matches any decimal digit, and int() reads it
        ("f.py:٣:٢: digits", 4, (3, 2, 3, 3, "digits", 4)),
        ("f.py:1:1: m", 8.7, (1, 1, 1, 2, "m", 8)),
    ],
)
def test_report_line(bridge, line, severity, expected):
    assert_markers([bridge._parse_pyflakes_message(line, severity)], [D(*expected)])


@pytest.mark.parametrize("line", ["", "   ", "x = (", "    ^", "f.py: no line number", "f.py:3:"])
def test_lines_without_report_shape(bridge, lsp_log, line):
    lsp_log.clear()
    assert bridge._parse_pyflakes_message(line, 4) is None
    assert lsp_log.records == []


@pytest.mark.parametrize(
    "groups, kind",
    [
        ({2: "x1", 3: None, 4: "m"}, ValueError),  # line number int() refuses
        ({2: "1", 3: None, 4: b"'ab' m"}, TypeError),  # message that is not text
    ],
)
def test_report_parse_failure(bridge, lsp_log, monkeypatch, mod, groups, kind):
    match = types.SimpleNamespace(group=groups.__getitem__)
    monkeypatch.setattr(
        mod, "PYFLAKES_MESSAGE_PATTERN", types.SimpleNamespace(match=lambda s: match)
    )
    lsp_log.clear()
    assert bridge._parse_pyflakes_message("any line", 4) is None
    ((level, msg, args),) = lsp_log.entries()
    assert (level, msg, args[0]) == (
        "DEBUG",
        "[LSP] Failed to parse pyflakes message '%s': %s",
        "any line",
    )
    assert isinstance(args[1], kind)


def test_run_offers_every_line_warnings_then_errors(bridge, lsp_log, fake_pyflakes):
    fake = fake_pyflakes(
        warnings="f:2:1: 'os' imported but unused\n\n   f:3:5: undefined name 'y'  \n",
        errors="f:4:2: boom\nx = (\n    ^\n",
    )
    real = bridge._parse_pyflakes_message
    offered = []
    bridge._parse_pyflakes_message = lambda m, s: offered.append((m, s)) or real(m, s)
    lsp_log.clear()
    result = bridge._run_pyflakes("code text", "<calc>")
    assert_markers(
        result,
        [
            D(2, 1, 2, 3, "'os' imported but unused", WARNING),
            D(3, 5, 3, 6, "undefined name 'y'", WARNING),
            D(4, 2, 4, 3, "boom", ERROR),
        ],
    )
    assert offered == [
        ("f:2:1: 'os' imported but unused", 4),
        ("", 4),
        ("f:3:5: undefined name 'y'", 4),
        ("f:4:2: boom", 8),
        ("x = (", 8),
        ("^", 8),
    ]
    (_, out, err), (_, code, filename, reporter) = fake.calls
    assert type(out) is io.StringIO and type(err) is io.StringIO and out is not err
    assert (code, filename) == ("code text", "<calc>") and reporter.out is out
    assert lsp_log.entries() == [("DEBUG", "[LSP] Pyflakes returned %d diagnostics", (3,))]


def test_failed_run_is_absorbed_and_request_goes_on(bridge, lsp_log, fake_pyflakes):
    fake_pyflakes(warnings="f:1:1: 'x' never read\n", error=RuntimeError("inside pyflakes"))
    lsp_log.clear()
    assert bridge._run_pyflakes("x = 1", "<editor>") == []
    ((level, msg, (exc,)),) = lsp_log.entries("WARNING")
    assert msg == "[LSP] Pyflakes check failed: %s" and str(exc) == "inside pyflakes"
    result = bridge.get_diagnostics("import missing_mod_q\n")
    assert result == {"diagnostics": [unresolved(1, 1, 1, 21, "missing_mod_q")], "error": None}


# ---------------------------------------------------------------------------
# Unresolved imports


@pytest.mark.parametrize(
    "code, expected",
    [
        ("\n\n\nimport abcdefghi\n", [(4, 1, 4, 17, "abcdefghi")]),
        ("import os, missing_a, sys\n", [(1, 1, 1, 26, "missing_a")]),
        ("import missing_a as os\n", [(1, 1, 1, 23, "missing_a")]),
        ("import os.missing_sub\n", [(1, 1, 1, 22, "os.missing_sub")]),
        ("import missing_parent.sub\n", [(1, 1, 1, 26, "missing_parent.sub")]),
        ("import os.path, xml.etree.ElementTree\n", []),
        ("from missing_b import x\n", [(1, 1, 1, 24, "missing_b")]),
        ("from os import missing_name\n", []),
        ("from . import x\nfrom .. import y\n", []),
        ("from .missing_c import y\n", [(1, 1, 1, 25, "missing_c")]),
        ("from .os import path\n", []),  # tested as the top-level module os
        ("from missing_d import (\n    a,\n    b,\n)\n", [(1, 1, 4, 2, "missing_d")]),
        (
            "import missing_e\nimport missing_e\n",
            [(1, 1, 1, 17, "missing_e"), (2, 1, 2, 17, "missing_e")],
        ),
        # columns are the parser's UTF-8 offsets: 'é' counts twice
        ("x = 'é'; import missing_f\n", [(1, 11, 1, 27, "missing_f")]),
        (
            "def f():\n    import missing_inner\nimport missing_outer\n",
            [(3, 1, 3, 21, "missing_outer"), (2, 5, 2, 25, "missing_inner")],
        ),
    ],
)
def test_unresolved_imports(bridge, lsp_log, code, expected):
    lsp_log.clear()
    assert_markers(bridge._check_unresolved_imports(code), [unresolved(*e) for e in expected])
    assert lsp_log.entries() == [
        ("DEBUG", "[LSP] Import check found %d unresolved imports", (len(expected),))
    ]


NESTED = """\
import m_top1
class C:
    import m_class
    def f(self):
        import m_method
try:
    import m_try
except ImportError:
    import m_except
else:
    import m_else
finally:
    from m_finally import x
if x:
    import m_if
elif y:
    import m_elif
with a:
    import m_with
match v:
    case 1:
        import m_case
while 0:
    pass
else:
    import m_while_else
async def g():
    async with b:
        import m_async
import m_top2, m_top3
"""


def test_imports_in_standard_walk_order(bridge):
    expected = []
    for node in ast.walk(ast.parse(NESTED)):
        if isinstance(node, ast.Import):
            expected += [(node.lineno, node.col_offset + 1, a.name) for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            expected.append((node.lineno, node.col_offset + 1, node.module))
    assert len(expected) == 15 and expected[:3] == [
        (1, 1, "m_top1"),
        (30, 1, "m_top2"),
        (30, 1, "m_top3"),
    ]
    found = bridge._check_unresolved_imports(NESTED)
    assert [(d["startLineNumber"], d["startColumn"], d["message"]) for d in found] == [
        (line, col, f"import '{name}' could not be resolved") for line, col, name in expected
    ]


def walk_order(tree):
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [(node.lineno, a.name) for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            found.append((node.lineno, node.module))
    return found


def reordered_try_fields(monkeypatch):
    monkeypatch.setattr(ast.Try, "_fields", tuple(reversed(ast.Try._fields)))


def while_else_as_property(monkeypatch):
    extra = ast.Import(
        names=[ast.alias(name="m_property")],
        lineno=99,
        col_offset=0,
        end_lineno=99,
        end_col_offset=17,
    )

    def store(self, value):
        self.__dict__["orelse"] = value

    monkeypatch.setattr(ast.While, "orelse", property(lambda self: [extra], store), raising=False)


def call_func_as_property(monkeypatch):
    """An expression class whose field hands out an import statement: ast.walk
    visits it, though no statement list holds it."""
    extra = ast.Import(
        names=[ast.alias(name="m_in_call")],
        lineno=98,
        col_offset=0,
        end_lineno=98,
        end_col_offset=16,
    )

    def store(self, value):
        self.__dict__["func"] = value

    monkeypatch.setattr(ast.Call, "func", property(lambda self: extra, store), raising=False)


def statement_orelse_as_property(monkeypatch):
    """The change is made to a base of the node classes: While inherits it."""
    extra = ast.Import(
        names=[ast.alias(name="m_base_property")],
        lineno=97,
        col_offset=0,
        end_lineno=97,
        end_col_offset=22,
    )

    def store(self, value):
        self.__dict__["orelse"] = value

    monkeypatch.setattr(ast.stmt, "orelse", property(lambda self: [extra], store), raising=False)


def reversed_walk(monkeypatch):
    real = ast.walk
    monkeypatch.setattr(ast, "walk", lambda node: reversed(list(real(node))))


def children_twice(monkeypatch):
    real = ast.iter_child_nodes

    def twice(node):
        children = list(real(node))
        return children + children if isinstance(node, ast.Module) else children

    monkeypatch.setattr(ast, "iter_child_nodes", twice)


@pytest.mark.parametrize(
    "patch",
    [
        reordered_try_fields,
        while_else_as_property,
        statement_orelse_as_property,
        call_func_as_property,
        reversed_walk,
        children_twice,
    ],
)
def test_walk_follows_node_classes_changed_after_load(bridge, monkeypatch, patch):
    """A real parse, but a node class, ast.walk or a function it calls no
    longer as it was at load: the order and the children are ast.walk's
    under the change."""
    before = walk_order(ast.parse(NESTED))
    patch(monkeypatch)
    expected = walk_order(ast.parse(NESTED + "print(1)\n"))
    assert expected != before
    found = bridge._check_unresolved_imports(NESTED + "print(1)\n")
    assert [(d["startLineNumber"], d["message"]) for d in found] == [
        (line, f"import '{name}' could not be resolved") for line, name in expected
    ]
    monkeypatch.undo()
    assert [d["message"] for d in bridge._check_unresolved_imports(NESTED)] == [
        f"import '{name}' could not be resolved" for _, name in before
    ]


def test_statements_stay_alive_while_the_checks_run_python_code(bridge, monkeypatch):
    """An overridden _can_resolve_import that empties the tree being checked:
    the statements ast.walk has already queued are still checked."""
    seen = []

    def resolve(name):
        seen.append(name)
        for obj in gc.get_objects():
            if (
                type(obj) is ast.Module
                and obj.body
                and isinstance(obj.body[0], ast.Import)
                and obj.body[0].names[0].name == "missing_first"
            ):
                obj.body[-1].module = "missing_changed"
                obj.body.clear()  # the tree's last references to its statements
        return False

    monkeypatch.setattr(bridge, "_can_resolve_import", resolve)
    code = "import missing_first\nimport missing_second\nfrom missing_third import x\n"
    found = bridge._check_unresolved_imports(code)
    assert seen == ["missing_first", "missing_second", "missing_changed"]
    assert [(d["startLineNumber"], d["message"]) for d in found] == [
        (1, "import 'missing_first' could not be resolved"),
        (2, "import 'missing_second' could not be resolved"),
        (3, "import 'missing_changed' could not be resolved"),
    ]


def test_walk_of_a_tree_deeper_than_the_parser_builds(bridge, monkeypatch, mod):
    def imp(name, line, col):
        return ast.Import(
            names=[ast.alias(name=name)],
            lineno=line,
            col_offset=col,
            end_lineno=line,
            end_col_offset=col + 7 + len(name),
        )

    node = imp("missing_deep", 7, 2)
    for _ in range(100_000):
        node = ast.If(test=ast.Constant(True), body=[node], orelse=[])
    tree = ast.Module(body=[node, imp("missing_top", 1, 0)], type_ignores=[])
    monkeypatch.setattr(mod, "ast", fake_ast(lambda code: tree))
    assert bridge._check_unresolved_imports("not parsed") == [
        unresolved(1, 1, 1, 19, "missing_top"),
        unresolved(7, 3, 7, 22, "missing_deep"),
    ]


class PosingAsImport(ast.AST):
    """Not an Import by type, but isinstance(x, ast.Import) says it is."""

    _fields = ("names",)
    __class__ = property(lambda self: ast.Import)


class HiddenChild:
    """Not an AST by type; its __class__ makes ast.walk visit it."""

    _fields = ("body",)
    __class__ = property(lambda self: ast.stmt)


def test_walk_asks_isinstance_where_class_differs_from_type(bridge, monkeypatch, mod):
    posing = PosingAsImport()
    posing.names = [ast.alias(name="missing_posing")]
    posing.lineno, posing.col_offset, posing.end_lineno, posing.end_col_offset = 2, 0, 2, 21
    hidden = HiddenChild()
    hidden.body = [
        ast.Import(
            names=[ast.alias(name="missing_hidden")],
            lineno=3,
            col_offset=0,
            end_lineno=3,
            end_col_offset=21,
        )
    ]
    tree = ast.Module(body=[posing, hidden], type_ignores=[])
    walked = [n for n in ast.walk(tree) if isinstance(n, (ast.Import, ast.ImportFrom))]
    assert walked == [posing, hidden.body[0]]
    monkeypatch.setattr(mod, "ast", fake_ast(lambda code: tree))
    assert bridge._check_unresolved_imports("x") == [
        unresolved(2, 1, 2, 22, "missing_posing"),
        unresolved(3, 1, 3, 22, "missing_hidden"),
    ]


class Box(ast.AST):
    _fields = ("first",)


def test_walk_reads_a_node_class_changed_during_the_walk(bridge, monkeypatch, mod):
    def imp(name, line):
        return ast.Import(
            names=[ast.alias(name=name)],
            lineno=line,
            col_offset=0,
            end_lineno=line,
            end_col_offset=7 + len(name),
        )

    box = Box()
    box.first, box.second = [imp("missing_first", 2)], [imp("missing_second", 3)]
    tree = ast.Module(body=[imp("missing_trigger", 1), box], type_ignores=[])
    monkeypatch.setattr(Box, "_fields", ("first",))

    def resolve(name):
        # the box's children are read after this, when the walk reaches it
        Box._fields = ("second",)
        return False

    monkeypatch.setattr(bridge, "_can_resolve_import", resolve)
    monkeypatch.setattr(mod, "ast", fake_ast(lambda code: tree))
    found = bridge._check_unresolved_imports("x")
    assert [d["message"] for d in found] == [
        "import 'missing_trigger' could not be resolved",
        "import 'missing_second' could not be resolved",
    ]


def test_end_position_fallbacks(bridge, monkeypatch, mod):
    node = ast.Import(
        names=[ast.alias(name="missing_g")],
        lineno=5,
        col_offset=4,
        end_lineno=None,
        end_col_offset=0,
    )
    monkeypatch.setattr(mod, "ast", fake_ast(lambda code: ast.Module(body=[node], type_ignores=[])))
    assert bridge._check_unresolved_imports("x") == [unresolved(5, 5, 5, 5, "missing_g")]


def test_unparsable_code_gives_nothing_silently(bridge, lsp_log):
    lsp_log.clear()
    assert bridge._check_unresolved_imports("import missing_q\nx = (") == []
    assert lsp_log.records == []


def test_synced_modules_resolve_until_cleanup(bridge):
    code = "import helper_mod_q\nfrom helper_mod_q import X\nimport pkg_q.mod\n"
    missing = [
        unresolved(1, 1, 1, 20, "helper_mod_q"),
        unresolved(2, 1, 2, 27, "helper_mod_q"),
        unresolved(3, 1, 3, 17, "pkg_q.mod"),
    ]
    assert bridge._check_unresolved_imports(code) == missing
    # a dotted name is one file name in the workspace
    bridge.sync_modules({"helper_mod_q": "X = 1\n", "pkg_q.mod": "Y = 2\n"})
    assert bridge._check_unresolved_imports(code) == []
    assert bridge.get_diagnostics(code)["diagnostics"] == [
        D(1, 1, 1, 13, "'helper_mod_q' imported but unused", WARNING),
        D(2, 1, 2, 15, "'helper_mod_q.X' imported but unused", WARNING),
        D(3, 1, 3, 10, "'pkg_q.mod' imported but unused", WARNING),
    ]
    bridge.cleanup()
    assert bridge._temp_dir is None
    assert bridge._check_unresolved_imports(code) == missing


@pytest.mark.parametrize(
    "name, found",
    [
        ("sys", True),
        ("os.path", True),
        ("json.decoder", True),
        ("missing_zz", False),
        ("os.missing_zz", False),
        ("json.missing_zz", False),
        ("missing_zz.sub", False),
        (".relative", False),
        ("", False),
    ],
)
def test_can_resolve_import(bridge, name, found):
    assert bridge._can_resolve_import(name) is found


class RenamedKey(str):
    def __str__(self):
        return "renamed_key_q"


@pytest.mark.parametrize(
    "key, name",
    [
        ("accent_\u00e9_q", "accent_\u00e9_q"),
        ("dotted_q.mod", "dotted_q.mod"),
        (5, "5"),
        (RenamedKey("plain_key_q"), "renamed_key_q"),  # a key's file is named by its str()
    ],
)
def test_synced_file_is_the_one_looked_up(bridge, key, name):
    assert bridge._can_resolve_import(name) is False
    bridge.sync_modules({key: ""})
    assert os.listdir(bridge._temp_dir.name) == [name + ".py"]
    assert bridge._can_resolve_import(name) is True


def test_loaded_module_counts_even_without_a_spec(bridge, monkeypatch):
    ghost = types.ModuleType("ghost_mod_q")  # find_spec raises for it: __spec__ is None
    monkeypatch.setitem(sys.modules, "ghost_mod_q", ghost)
    assert bridge._can_resolve_import("ghost_mod_q") is True


@pytest.mark.parametrize(
    "outcome, found",
    [
        (None, False),
        ("", True),  # anything but None is a spec
        (ImportError("x"), False),
        (ModuleNotFoundError("x"), False),
        (ValueError("x"), False),
        (AttributeError("x"), False),
    ],
)
def test_lookup_outcomes(bridge, monkeypatch, mod, outcome, found):
    def find_spec(name):
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    monkeypatch.setattr(
        mod, "importlib", types.SimpleNamespace(util=types.SimpleNamespace(find_spec=find_spec))
    )
    assert bridge._can_resolve_import("missing_q") is found


@pytest.mark.parametrize(
    "init, kind",
    [
        ("raise RuntimeError('broken parent')\n", RuntimeError),
        ("def broken(:\n", SyntaxError),
    ],
)
def test_failed_parent_import_stops_the_check(bridge, lsp_log, monkeypatch, tmp_path, init, kind):
    pkg = tmp_path / "broken_pkg_q"
    pkg.mkdir()
    (pkg / "__init__.py").write_text(init)
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(kind):
        bridge._can_resolve_import("broken_pkg_q.sub")
    code = "import missing_first\nimport broken_pkg_q.sub\nimport missing_after\n"
    lsp_log.clear()
    assert bridge._check_unresolved_imports(code) == [unresolved(1, 1, 1, 21, "missing_first")]
    ((level, msg, (exc,)),) = lsp_log.entries("WARNING")
    assert msg == "[LSP] Import check failed: %s" and isinstance(exc, kind)
