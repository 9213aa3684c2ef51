"""Signature help: the first signature at the cursor, its parameters and failures."""

import os

import pytest

from conftest import FakeParam, FakeSignature

HELPERS = 'def scale(value, factor=2, *, offset=0):\n    """Scale a value."""\n    return value\n'
CALL = "import helpers\nhelpers.scale(1, 2, offset=3)\n"
#                     0123456789012345678901234567

EMPTY = {"signatures": [], "activeSignature": 0, "activeParameter": 0, "error": None}


def result(record, active=0):
    return {"signatures": [record], "activeSignature": 0, "activeParameter": active, "error": None}


# ---------------------------------------------------------------------------
# Real Jedi


def test_call_into_workspace_module(bridge, lsp_log):
    lsp_log.clear()
    got = bridge.get_signature_help(CALL, 2, 14, "main", {"helpers": HELPERS})
    assert got == result(
        {
            "label": "scale(value, factor=2, *, offset=0)",
            "documentation": "Scale a value.",
            "parameters": [
                {"label": "value", "documentation": "param value"},
                {"label": "factor", "documentation": "param factor=2"},
                {"label": "offset", "documentation": "param offset=0"},
            ],
        }
    )
    assert list(got) == ["signatures", "activeSignature", "activeParameter", "error"]
    assert list(got["signatures"][0]) == ["label", "documentation", "parameters"]
    assert os.path.exists(os.path.join(bridge._temp_dir.name, "helpers.py"))
    assert lsp_log.entries()[0] == (
        "DEBUG",
        "[LSP] Request: get_signature_help line=%d, column=%d, path=%s",
        (2, 14, "main"),
    )
    assert lsp_log.entries()[-1] == (
        "DEBUG",
        "[LSP] Signature help: %s, activeParam=%d",
        ("scale", 0),
    )


def test_active_parameter_follows_commas(bridge):
    bridge.sync_modules({"helpers": HELPERS})
    # columns: after "(" and the first argument, then past each comma
    actives = {
        col: bridge.get_signature_help(CALL, 2, col, "main")["activeParameter"]
        for col in (14, 15, 16, 18, 19, 27)
    }
    assert actives == {14: 0, 15: 0, 16: 1, 18: 1, 19: 2, 27: 2}


def test_outside_any_call(bridge, lsp_log):
    lsp_log.clear()
    assert bridge.get_signature_help(CALL, 1, 3, "main", {"helpers": HELPERS}) == EMPTY
    assert lsp_log.messages()[-1] == "[LSP] No signatures found"


# ---------------------------------------------------------------------------
# Fakes: the record


GAVE_UP = "signature help gave up: too many unclosed parentheses before the cursor"


@pytest.mark.parametrize(
    "code, line, column, label",
    [
        # Jedi's search steps over every unclosed "(" back to the call, each
        # step scanning the statement up to it: 20,000 of them cost it 11 s
        ("len(" + "( " * 20_000, 1, 40_004, None),
        ("x = " + "( " * 20_000 + "\nx.", 2, 2, None),
        ("x = " + "( " * 20_000 + "\nx.", 1, 40_004, None),
        # within the search's budget, or found before the parentheses: Jedi's answer
        ("len(" + "( " * 1_000, 1, 2_004, "len(obj: Sized, /) -> int"),
        ("( " * 20_000 + "len(", 1, 40_004, "len(obj: Sized, /) -> int"),
        ("len(" + ", (" * 5_000, 1, 15_004, "len(obj: Sized, /) -> int"),
    ],
    ids=[
        "call-behind",
        "no-call-next-line",
        "no-call-same-line",
        "under-budget",
        "call-after",
        "tuples",
    ],
)
def test_many_unclosed_parentheses(bridge, lsp_log, code, line, column, label):
    """A call search that would cost Jedi a quadratic scan gives up with an
    error result; below the budget the answer is Jedi's."""
    lsp_log.clear()
    got = bridge.get_signature_help(code, line, column)
    if label is None:
        assert got == {**EMPTY, "error": GAVE_UP}
        assert lsp_log.entries()[-1] == (
            "ERROR",
            "[LSP] Error in get_signature_help: %s",
            (GAVE_UP,),
        )
    else:
        assert got["error"] is None
        assert [s["label"] for s in got["signatures"]] == [label]


@pytest.mark.parametrize(
    "sig, record, active",
    [
        (
            FakeSignature(
                "greet(name: str, excited=False) -> str",
                "greet",
                [FakeParam("name", "param name: str"), FakeParam("excited", "")],
                index=1,
                doc="Say hi.",
            ),
            {
                "label": "greet(name: str, excited=False) -> str",
                "documentation": "Say hi.",
                "parameters": [
                    {"label": "name", "documentation": "param name: str"},
                    {"label": "excited"},
                ],
            },
            1,
        ),
        (
            FakeSignature("f()", "f", [], index=None, doc=""),
            {"label": "f()", "documentation": "", "parameters": []},
            0,
        ),
        (
            FakeSignature("f(a)", "f", [FakeParam("a", AttributeError("x"))], index=2, doc=None),
            {"label": "f(a)", "documentation": "", "parameters": [{"label": "a"}]},
            2,
        ),
        (
            FakeSignature("f(a)", "f", [FakeParam("a", TypeError("x"))], doc=AttributeError("d")),
            {"label": "f(a)", "documentation": "", "parameters": [{"label": "a"}]},
            0,
        ),
        (
            FakeSignature("f()", "f", doc=TypeError("d")),
            {"label": "f()", "documentation": "", "parameters": []},
            0,
        ),
        # no to_string text: _format_signature builds it from the parameters
        (
            FakeSignature(
                AttributeError("x"), "g", [FakeParam("a", text="a"), FakeParam("b", text="b=2")]
            ),
            {
                "label": "g(a, b=2)",
                "documentation": "",
                "parameters": [{"label": "a"}, {"label": "b"}],
            },
            0,
        ),
        (
            FakeSignature("\ud800(x\U0001f600)", "\ud800"),
            {"label": "\ud800(x\U0001f600)", "documentation": "", "parameters": []},
            0,
        ),
    ],
)
def test_record(bridge, fake_jedi, sig, record, active):
    fake_jedi.answers["get_signatures"] = [sig]
    got = bridge.get_signature_help("f(", 1, 2)
    assert got == result(record, active)
    assert [list(p) for p in got["signatures"][0]["parameters"]] == [
        list(p) for p in record["parameters"]
    ]
    assert fake_jedi.queries == [("get_signatures", 1, 2)]


def test_only_first_signature(bridge, fake_jedi):
    fake_jedi.answers["get_signatures"] = [
        FakeSignature("f(a)", "f", [FakeParam("a")], index=0),
        FakeSignature("f(a, b)", "f", [FakeParam("a"), FakeParam("b")], index=1),
    ]
    got = bridge.get_signature_help("f(", 1, 2)
    assert len(got["signatures"]) == 1 and got["signatures"][0]["label"] == "f(a)"
    assert (got["activeSignature"], got["activeParameter"]) == (0, 0)


@pytest.mark.parametrize("name", ["", None])
def test_nameless_signature(bridge, fake_jedi, lsp_log, name):
    fake_jedi.answers["get_signatures"] = [FakeSignature("(x)", name, [FakeParam("x")], index=0)]
    lsp_log.clear()
    got = bridge.get_signature_help("f(", 1, 2)
    assert got["signatures"][0]["label"] == "function(x)"
    assert lsp_log.entries()[-1] == ("DEBUG", "[LSP] Signature help: %s, activeParam=%d", (name, 0))


# ---------------------------------------------------------------------------
# Fakes: failures


@pytest.mark.parametrize(
    "line, column, text",
    [
        (0, 0, "line must be a positive integer (1-based)"),
        (0, -1, "line must be a positive integer (1-based)"),
        (3, -1, "column must be a non-negative integer (0-based)"),
    ],
)
def test_invalid_position(bridge, fake_jedi, lsp_log, line, column, text):
    lsp_log.clear()
    got = bridge.get_signature_help("f(", line, column, None, None, {"m": "x = 1"})
    assert got == {**EMPTY, "error": text}
    assert lsp_log.entries() == [
        (
            "DEBUG",
            "[LSP] Request: get_signature_help line=%d, column=%d, path=%s",
            (line, column, None),
        ),
        ("ERROR", "[LSP] Error in get_signature_help: %s", (text,)),
    ]
    assert fake_jedi.scripts == [] and os.listdir(bridge._temp_dir.name) == []


def unreadable_params(exc):
    sig = FakeSignature()
    sig._params = exc
    return sig


@pytest.mark.parametrize(
    "answer, text",
    [
        (RuntimeError("query broke"), "query broke"),
        ([unreadable_params(AttributeError("no params"))], "no params"),
        ([FakeSignature(params=[FakeParam(AttributeError("no name"))])], "no name"),
        (
            [FakeSignature(params=[FakeParam("a", ValueError("bad description"))])],
            "bad description",
        ),
        ([FakeSignature(ValueError("bad text"))], "bad text"),
        ([FakeSignature(doc=ValueError("bad doc"))], "bad doc"),
        ([FakeSignature(name=AttributeError("no sig name"))], "no sig name"),
        ([FakeSignature(index=TypeError("no index"))], "no index"),
    ],
)
def test_failure_result(bridge, fake_jedi, lsp_log, answer, text):
    fake_jedi.answers["get_signatures"] = answer
    lsp_log.clear()
    assert bridge.get_signature_help("f(", 1, 2) == {**EMPTY, "error": text}
    assert lsp_log.entries()[-1] == ("ERROR", "[LSP] Error in get_signature_help: %s", (text,))
    assert len(lsp_log.entries()) == 2


def test_script_failure(bridge, fake_jedi):
    fake_jedi.script_error = OSError("no script")
    assert bridge.get_signature_help("f(", 1, 2) == {**EMPTY, "error": "no script"}
