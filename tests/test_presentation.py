"""Hover mode, type descriptions and compact hover blocks."""

import pytest

from conftest import FakeName, FakeSignature


def block(body):
    return "```python\n" + body + "\n```"


# ---------------------------------------------------------------------------
# set_hover_mode


@pytest.mark.parametrize(
    "start, mode",
    [
        ("compact", "detailed"),
        ("detailed", "compact"),
        ("detailed", "detailed"),
    ],
)
def test_set_hover_mode_accepts(bridge, lsp_log, start, mode):
    bridge._hover_mode = start
    lsp_log.clear()
    assert bridge.set_hover_mode(mode) is None
    assert bridge._hover_mode == mode
    assert lsp_log.entries() == [("INFO", "[LSP] Hover mode set to: " + mode, ())]


@pytest.mark.parametrize(
    "mode", ["Compact", "DETAILED", " compact", "detailed\n", "", "%s %d", "x\ud800\U0001f600"]
)
def test_set_hover_mode_refuses(bridge, lsp_log, mode):
    bridge.set_hover_mode("detailed")
    lsp_log.clear()
    assert bridge.set_hover_mode(mode) is None
    assert bridge._hover_mode == "detailed"
    # a finished string: the logger is given no arguments to format
    assert lsp_log.entries() == [
        ("WARNING", "[LSP] Invalid hover mode '" + mode + "', keeping current: detailed", ())
    ]


def test_set_hover_mode_refused_shows_current_as_str(bridge, lsp_log):
    bridge._hover_mode = 7
    lsp_log.clear()
    bridge.set_hover_mode("fancy")
    assert bridge._hover_mode == 7
    assert lsp_log.messages() == ["[LSP] Invalid hover mode 'fancy', keeping current: 7"]


# ---------------------------------------------------------------------------
# _get_type_description


@pytest.mark.parametrize(
    "description, expected",
    [
        ("instance int", "instance int"),
        ("", "statement"),
        (None, "statement"),
        (AttributeError("no description"), "statement"),
    ],
)
def test_type_description(bridge, description, expected):
    d = FakeName(type="statement", description=description)
    assert bridge._get_type_description(d, "statement") == expected


def test_type_description_without_attribute(bridge):
    assert bridge._get_type_description(object(), "param") == "param"


@pytest.mark.parametrize(
    "description, exc",
    [
        (ValueError("broken"), ValueError),
        (42, TypeError),
    ],
)
def test_type_description_errors_reach_caller(bridge, description, exc):
    with pytest.raises(exc):
        bridge._get_type_description(FakeName(description=description), "statement")


# ---------------------------------------------------------------------------
# _format_compact_hover


@pytest.mark.parametrize(
    "definition, body",
    [
        (
            FakeName("f", "function", signatures=[FakeSignature("f(a, b=1) -> int")]),
            "(function) f(a, b=1) -> int",
        ),
        (
            FakeName("f", "function", signatures=[FakeSignature("f(a)"), FakeSignature("f(a, b)")]),
            "(function) f(a)",
        ),
        (FakeName("f", "function", signatures=[]), "(function) f"),
        (FakeName("f", "function", signatures=RuntimeError("no signatures")), "(function) f"),
        # _format_signature lets ValueError through; the inner guard takes it
        (FakeName("f", "function", signatures=[FakeSignature(ValueError("bad"))]), "(function) f"),
        (FakeName("Point", "class"), "(class) Point"),
        (FakeName(None, "class"), "(class) "),
        (FakeName("", "module"), "(module) "),
        (FakeName("os", "module"), "(module) os"),
        (FakeName("x", "instance", description="instance int"), "(instance) x: instance int"),
        (FakeName("x", "statement", description=""), "(statement) x: statement"),
        (FakeName("x", "param", description=AttributeError("none")), "(param) x: param"),
        (
            FakeName("x\ud800\U0001f600", "keyword", description="é\x00"),
            "(keyword) x\ud800\U0001f600: é\x00",
        ),
    ],
)
def test_compact_hover_blocks(bridge, lsp_log, definition, body):
    lsp_log.clear()
    assert bridge._format_compact_hover(definition) == block(body)
    assert lsp_log.entries() == []


@pytest.mark.parametrize(
    "definition, text",
    [
        (FakeName("x", type=RuntimeError("type gone")), "type gone"),
        (FakeName(ValueError("name gone"), "class"), "name gone"),
        (FakeName("x", "statement", description=ValueError("desc gone")), "desc gone"),
        (FakeName("x", "statement", description=3), "definition description must be str, not int"),
    ],
)
def test_compact_hover_failure_is_none_and_one_debug_line(bridge, lsp_log, definition, text):
    lsp_log.clear()
    assert bridge._format_compact_hover(definition) is None
    assert lsp_log.entries() == [("DEBUG", "[LSP] Error formatting compact hover: " + text, ())]
