"""Hover: inference in both modes, the help() fallback, and failures."""

import os
import threading

import jedi
import pytest

from conftest import FakeName, FakeSignature

SEP = "\n\n---\n\n"

CODE = '''def greet(name, excited=False) -> str:
    """Return a greeting for name."""
    return name

class Point:
    """A point in the plane."""

greet("a")
Point()
for i in range(3):
    pass
'''

HELPERS = 'def scale(value, factor=2, *, offset=0):\n    """Scale a value."""\n    return value\n'


def block(body):
    return "```python\n" + body + "\n```"


def markdown(value):
    return {"contents": {"kind": "markdown", "value": value}, "error": None}


NOTHING = {"contents": None, "error": None}


# ---------------------------------------------------------------------------
# Real Jedi


@pytest.mark.parametrize(
    "mode, line, value",
    [
        ("compact", 8, block("(function) greet(name, excited=False) -> str")),
        ("compact", 9, block("(class) Point")),
        (
            "detailed",
            8,
            block("__main__.greet(name, excited=False) -> str")
            + SEP
            + "greet(name, excited=False) -> str\n\nReturn a greeting for name.",
        ),
        ("detailed", 9, block("class __main__.Point") + SEP + "Point()\n\nA point in the plane."),
    ],
)
def test_function_and_class(bridge, lsp_log, mode, line, value):
    bridge.set_hover_mode(mode)
    lsp_log.clear()
    assert bridge.get_hover(CODE, line, 1) == markdown(value)
    assert lsp_log.entries() == [
        ("DEBUG", "[LSP] Request: get_hover line=%d, column=%d, path=%s", (line, 1, None)),
        ("DEBUG", "[LSP] Hover: found %d definitions", (1,)),
    ]


def test_name_from_synced_module(bridge):
    code = "import helpers\nhelpers.scale(1)\n"
    got = bridge.get_hover(code, 2, 10, "main", {"helpers": HELPERS})
    assert got == markdown(block("(function) scale(value, factor=2, *, offset=0)"))
    assert os.path.exists(os.path.join(bridge._temp_dir.name, "helpers.py"))

    # unsaved text overrides the saved one
    bridge.set_hover_mode("detailed")
    dirty = 'def scale(v, *, by=3):\n    """Scale by a factor."""\n'
    got = bridge.get_hover(code, 2, 10, "main", {"helpers": HELPERS}, {"helpers": dirty})
    assert got == markdown(
        block("helpers.scale(v, *, by=3)") + SEP + "scale(v, *, by=3)\n\nScale by a factor."
    )


def test_keyword_explained_by_help(bridge, lsp_log):
    doc = jedi.Script(code=CODE).help(line=10, column=1)[0].docstring()
    assert "for" in doc
    lsp_log.clear()
    assert bridge.get_hover(CODE, 10, 1) == markdown(block("(keyword for) for") + SEP + doc)
    assert lsp_log.entries()[1:] == [
        ("DEBUG", "[LSP] infer() returned empty, trying help() as fallback", ()),
        ("DEBUG", "[LSP] Hover (from help()): found %d results", (1,)),
    ]


def test_nothing_found(bridge, lsp_log):
    lsp_log.clear()
    assert bridge.get_hover(CODE, 7, 0) == NOTHING
    assert lsp_log.messages()[1:] == [
        "[LSP] infer() returned empty, trying help() as fallback",
        "[LSP] No type information found for hover",
    ]


def test_concurrent_hovers_and_warmups(bridge, lsp_log):
    errors = []

    def work():
        for line in (8, 9, 10):
            r = bridge.get_hover(CODE, line, 1)
            if r["error"] is not None or r["contents"] is None:
                errors.append(r)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    bridge.preload_corvane_module_async()
    work()
    for t in threads:
        t.join(120)
    assert errors == []
    assert lsp_log.entries("WARNING") == [] and lsp_log.entries("ERROR") == []


# ---------------------------------------------------------------------------
# Fakes: formatting rules


def test_compact_shows_no_documentation(bridge, fake_jedi):
    fake_jedi.answers["infer"] = [
        FakeName("f", "function", doc="Docs.", signatures=[FakeSignature("f(x)")])
    ]
    assert bridge.get_hover("f", 1, 0) == markdown(block("(function) f(x)"))
    assert fake_jedi.queries == [("infer", 1, 0)]


@pytest.mark.parametrize(
    "definition, parts",
    [
        (
            FakeName(
                "f",
                "function",
                full_name="pkg.f",
                signatures=[FakeSignature("f(a) -> int"), FakeSignature("f(a, b)")],
            ),
            [block("pkg.f(a) -> int")],
        ),
        (FakeName("f", "function", full_name="pkg.f", signatures=[]), [block("pkg.f")]),
        (
            FakeName(
                "f",
                "function",
                full_name="pkg.f",
                doc="Doc.",
                signatures=RuntimeError("no signatures"),
            ),
            [block("pkg.f"), "Doc."],
        ),
        (
            FakeName(
                "f",
                "function",
                full_name="pkg.f",
                signatures=[FakeSignature(ValueError("unreadable"))],
            ),
            [block("pkg.f")],
        ),
        (FakeName("C", "class", full_name="pkg.C"), [block("class pkg.C")]),
        (FakeName("os", "module", full_name="os"), [block("module os")]),
        (
            FakeName("x", "statement", full_name="pkg.x", description="x = 1"),
            [block("pkg.x: x = 1")],
        ),
        (FakeName("x", "param", full_name="pkg.x", description=""), [block("pkg.x: param")]),
        (FakeName("short", "class", full_name=None), [block("class short")]),
        (FakeName("short", "class", full_name=""), [block("class short")]),
        (
            FakeName("C", "class", full_name="C", doc="\n  **bold** `x` \n\n"),
            [block("class C"), "\n  **bold** `x` \n\n"],
        ),
        (FakeName("C", "class", full_name="C", doc=RuntimeError("no doc")), [block("class C")]),
    ],
)
def test_detailed_parts(bridge, fake_jedi, definition, parts):
    bridge.set_hover_mode("detailed")
    fake_jedi.answers["infer"] = [definition]
    assert bridge.get_hover("x", 1, 0) == markdown(SEP.join(parts))


def test_detailed_every_definition_in_order(bridge, fake_jedi, lsp_log):
    bridge.set_hover_mode("detailed")
    a = FakeName("a", "class", full_name="m.a", doc="Doc A")
    b = FakeName("b", "module", full_name="m.b", doc="Doc B")
    fake_jedi.answers["infer"] = [a, b, a]
    lsp_log.clear()
    got = bridge.get_hover("x", 1, 0)
    assert got == markdown(
        SEP.join(
            [block("class m.a"), "Doc A", block("module m.b"), "Doc B", block("class m.a"), "Doc A"]
        )
    )
    assert ("DEBUG", "[LSP] Hover: found %d definitions", (3,)) in lsp_log.entries()


def test_compact_nothing_formatted(bridge, fake_jedi, lsp_log):
    fake_jedi.answers["infer"] = [FakeName("x", RuntimeError("t")), FakeName("y", ValueError("t"))]
    lsp_log.clear()
    assert bridge.get_hover("x", 1, 0) == NOTHING
    msgs = lsp_log.messages()
    assert "[LSP] Hover: found 2 definitions" in msgs
    assert "[LSP] No type information found for hover" not in msgs
    assert fake_jedi.queries == [("infer", 1, 0)]


def test_mode_read_for_each_definition(mod, fake_jedi):
    class Switching(mod.LSPBridge):
        def _format_compact_hover(self, definition):
            self._hover_mode = "detailed"
            return "compact:" + definition.name

    b = Switching()
    try:
        fake_jedi.answers["infer"] = [
            FakeName("a", "class", full_name="m.a", doc="A"),
            FakeName("b", "class", full_name="m.b", doc="B"),
        ]
        assert b.get_hover("x", 1, 0) == markdown(SEP.join(["compact:a", block("class m.b"), "B"]))
    finally:
        b.cleanup()


@pytest.mark.parametrize(
    "entries, parts",
    [
        (
            [FakeName("for", description="keyword for", doc="The for statement.")],
            [block("(keyword for) for"), "The for statement."],
        ),
        ([FakeName("pass", description="")], [block("pass")]),
        ([FakeName("pass", description=AttributeError("none"))], [block("pass")]),
        ([FakeName(None, description="keyword", doc="Only docs.")], ["Only docs."]),
        (
            [FakeName("a", description="d", doc=RuntimeError("no doc")), FakeName("b", doc="B")],
            [block("(d) a"), block("b"), "B"],
        ),
    ],
)
def test_help_fallback_parts(bridge, fake_jedi, lsp_log, entries, parts):
    fake_jedi.answers["help"] = entries
    lsp_log.clear()
    assert bridge.get_hover("x", 2, 3) == markdown(SEP.join(parts))
    assert fake_jedi.queries == [("infer", 2, 3), ("help", 2, 3)]
    assert lsp_log.entries()[-1] == (
        "DEBUG",
        "[LSP] Hover (from help()): found %d results",
        (len(entries),),
    )


@pytest.mark.parametrize("answer", [[], [FakeName(None, description="d")], [FakeName("")]])
def test_help_fallback_finds_nothing(bridge, fake_jedi, lsp_log, answer):
    fake_jedi.answers["help"] = answer
    lsp_log.clear()
    assert bridge.get_hover("x", 1, 0) == NOTHING
    assert lsp_log.messages()[1:] == [
        "[LSP] infer() returned empty, trying help() as fallback",
        "[LSP] No type information found for hover",
    ]


@pytest.mark.parametrize(
    "answer, text",
    [
        (RuntimeError("help broke"), "help broke"),
        ([FakeName(ValueError("name broke"))], "name broke"),
        ([FakeName("x", description=OSError("desc broke"))], "desc broke"),
        ([FakeName("x", doc=42)], "sequence item 1: expected str instance, int found"),
    ],
)
def test_help_fallback_failure(bridge, fake_jedi, lsp_log, answer, text):
    fake_jedi.answers["help"] = answer
    lsp_log.clear()
    assert bridge.get_hover("x", 1, 0) == NOTHING
    entries = lsp_log.entries()
    assert [e[1] for e in entries[1:]] == [
        "[LSP] infer() returned empty, trying help() as fallback",
        "[LSP] help() fallback failed: %s",
        "[LSP] No type information found for hover",
    ]
    (exc,) = entries[2][2]
    assert isinstance(exc, Exception) and str(exc) == text


# ---------------------------------------------------------------------------
# Fakes: failures of the request


@pytest.mark.parametrize(
    "line, column, text",
    [
        (0, 0, "line must be a positive integer (1-based)"),
        (0, -1, "line must be a positive integer (1-based)"),
        (1, -1, "column must be a non-negative integer (0-based)"),
    ],
)
def test_invalid_position(bridge, fake_jedi, lsp_log, line, column, text):
    lsp_log.clear()
    assert bridge.get_hover("x", line, column, None, {"m": "x = 1"}) == {
        "contents": None,
        "error": text,
    }
    assert lsp_log.entries() == [
        ("DEBUG", "[LSP] Request: get_hover line=%d, column=%d, path=%s", (line, column, None)),
        ("ERROR", "[LSP] Error in get_hover: %s", (text,)),
    ]
    assert fake_jedi.scripts == [] and os.listdir(bridge._temp_dir.name) == []


def failing_infer(fake):
    fake.answers["infer"] = RuntimeError("infer broke")


def failing_script(fake):
    fake.script_error = OSError("no script")


def detailed_type_fails(fake):
    fake.answers["infer"] = [
        FakeName("a", "class", full_name="m.a", doc="A"),
        FakeName("b", ValueError("type broke")),
    ]


def detailed_name_fails(fake):
    fake.answers["infer"] = [FakeName("a", "class", full_name=KeyError("full_name"))]


def detailed_description_not_text(fake):
    fake.answers["infer"] = [FakeName("a", "statement", full_name="a", description=3)]


@pytest.mark.parametrize(
    "setup, text",
    [
        (failing_infer, "infer broke"),
        (failing_script, "no script"),
        (detailed_type_fails, "type broke"),
        (detailed_name_fails, "'full_name'"),
        (detailed_description_not_text, "definition description must be str, not int"),
    ],
)
def test_request_failure(bridge, fake_jedi, lsp_log, setup, text):
    bridge.set_hover_mode("detailed")
    setup(fake_jedi)
    lsp_log.clear()
    assert bridge.get_hover("x", 1, 0) == {"contents": None, "error": text}
    assert lsp_log.entries()[-1] == ("ERROR", "[LSP] Error in get_hover: %s", (text,))
    assert "help" not in [q[0] for q in fake_jedi.queries]


def test_closed_bridge_is_an_error_result(bridge):
    bridge.cleanup()
    got = bridge.get_hover("x", 1, 0, "main")
    assert got["contents"] is None and "name" in got["error"]


def test_converted_position_reaches_jedi(bridge, fake_jedi, lsp_log):
    lsp_log.clear()
    bridge.get_hover("x", 2.9, True)
    assert fake_jedi.queries == [("infer", 2, 1), ("help", 2, 1)]
    assert lsp_log.entries()[0][2] == (2, 1, None)
