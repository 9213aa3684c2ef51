"""Signature text, the word prefix and completion items, with real Jedi and with fakes."""

import os
import random
import re

import jedi
import pytest

from conftest import FakeName, FakeParam, FakeSignature


def labels(result):
    assert result["error"] is None, result["error"]
    return [item["label"] for item in result["completions"]]


# ---------------------------------------------------------------------------
# _format_signature


class Bare:
    """No to_string, no params."""


class ParamsOnly:
    def __init__(self, params):
        self.params = params


@pytest.mark.parametrize(
    "signature, expected",
    [
        (FakeSignature("f()"), "()"),
        (FakeSignature("foo(a, b=1) -> int"), "(a, b=1) -> int"),
        (FakeSignature("Foo(x: str)"), "(x: str)"),
        (FakeSignature("outer(f=g(1))"), "(f=g(1))"),
        (FakeSignature("foo"), "foo"),
        (FakeSignature(""), ""),
        (ParamsOnly([FakeParam("a"), FakeParam("b", text="b=2")]), "(a, b=2)"),
        (ParamsOnly([]), "()"),
        (FakeSignature(None, params=[FakeParam("a")]), "(a)"),
        (FakeSignature(b"f(x)", params=[FakeParam("y")]), "(y)"),
        (FakeSignature(AttributeError("x"), params=[FakeParam("p")]), "(p)"),
        (FakeSignature(TypeError("x"), params=[FakeParam("p")]), "(p)"),
        (Bare(), ""),
        (FakeSignature(None, params=[FakeParam("a", text=3)]), ""),
        (FakeSignature(None, params=[FakeParam("a", text=TypeError())]), ""),
        (ParamsOnly(5), ""),
    ],
)
def test_format_signature(bridge, lsp_log, signature, expected):
    lsp_log.clear()
    assert bridge._format_signature(signature) == expected
    assert lsp_log.records == []


@pytest.mark.parametrize(
    "signature",
    [
        FakeSignature(ValueError("bad")),
        FakeSignature(None, params=[FakeParam("a", text=ValueError("bad"))]),
    ],
)
def test_format_signature_other_errors_propagate(bridge, signature):
    with pytest.raises(ValueError, match="bad"):
        bridge._format_signature(signature)


def test_format_signature_of_real_jedi(bridge):
    (name,) = jedi.Script("def fn(a, b: int = 1) -> str:\n    pass\nfn").complete(3, 2)
    assert bridge._format_signature(name.get_signatures()[0]) == "(a, b: int=1) -> str"


# ---------------------------------------------------------------------------
# _get_word_prefix


def reference_prefix(code, line, column):
    lines = code.split("\n")
    if line < 1 or line > len(lines):
        return ""
    m = re.search(r"[a-zA-Z_][a-zA-Z0-9_]*$", lines[line - 1][:column])
    return m.group(0) if m else ""


@pytest.mark.parametrize(
    "code, line, column, expected",
    [
        ("obj.attr", 1, 8, "attr"),
        ("obj.", 1, 4, ""),
        ("x = 12ab", 1, 8, "ab"),
        ("_priv", 1, 5, "_priv"),
        ("__", 1, 2, "__"),
        ("a1_2", 1, 4, "a1_2"),
        ("123", 1, 3, ""),
        ("obj.attr", 1, 6, "at"),
        ("café", 1, 4, ""),
        ("naïve", 1, 5, "ve"),
        ("x\ny.zz\nw", 2, 4, "zz"),
        ("ab\r\ncd", 1, 9, ""),
        ("ab\r", 1, 2, "ab"),
        ("abc", 0, 3, ""),
        ("abc", 2, 3, ""),
        ("abc", -1, 3, ""),
        ("abc", 10**100, 1, ""),
        ("abc", 1, 99, "abc"),
        ("abc", 1, 10**100, "abc"),
        ("abc", 1, -1, "ab"),
        ("abc", 1, -3, ""),
        ("abc", 1, -(10**100), ""),
        ("", 1, 0, ""),
        ("\n", 2, 0, ""),
        ("s = '😀'; x😀yz", 1, 14, "yz"),
        ("e\u0301ab", 1, 4, "ab"),
        ("\ud800ab", 1, 3, "ab"),
        ("a\x00b", 1, 3, "b"),
        ("a" * 20000 + "!", 1, 20001, ""),
        ("x = " + "7" * 5000 + "a", 1, 5005, "a"),
    ],
)
def test_word_prefix(bridge, code, line, column, expected):
    if len(code) < 1000:  # the pattern is quadratic on long word runs
        assert reference_prefix(code, line, column) == expected  # the table itself
    assert bridge._get_word_prefix(code, line, column) == expected


def test_word_prefix_matches_the_pattern_on_random_text(bridge):
    rnd = random.Random(7)
    alphabet = ["a", "Z", "q", "0", "9", "_", "\n", "\r", " ", ".", "é", "😀", "\ud800", "\x00"]
    for _ in range(3000):
        code = "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(0, 30)))
        line = rnd.randrange(-1, code.count("\n") + 3)
        column = rnd.randrange(-8, 35)
        expected = reference_prefix(code, line, column)
        assert bridge._get_word_prefix(code, line, column) == expected, (code, line, column)


# ---------------------------------------------------------------------------
# Arguments: int conversion (refusals: test_contract.py)


@pytest.mark.parametrize(
    "line, column, query",
    [
        (2.9, 0, (2, 0)),
        (True, 1.5, (1, 1)),
        (1, False, (1, 0)),
        (-0.5, 3, (0, 3)),
    ],
)
def test_int_arguments_are_converted(bridge, fake_jedi, line, column, query):
    r = bridge.get_completions("ab\ncd", line, column)
    if query[0] < 1:
        assert r["error"] == "line must be a positive integer (1-based)"
    else:
        assert r["error"] is None
        assert fake_jedi.queries == [("complete", *query)]
        assert all(type(v) is int for v in fake_jedi.queries[0][1:])


def test_word_prefix_converts_its_positions(bridge):
    assert bridge._get_word_prefix("ab", 1.7, True) == "a"


# ---------------------------------------------------------------------------
# Items from fake candidates


def complete_with(bridge, fake_jedi, candidates, code="x", line=1, column=1, **kw):
    fake_jedi.answers["complete"] = candidates
    return bridge.get_completions(code, line, column, **kw)


def test_item_shapes(bridge, fake_jedi, mod):
    sig = FakeSignature("f(a, b=1) -> int")
    r = complete_with(
        bridge,
        fake_jedi,
        [
            FakeName(
                "f", "function", doc="f(a, b=1)\n\nDoc.", signatures=[sig, FakeSignature("g(z)")]
            ),
            FakeName("nosig", "function", doc="", signatures=[]),
            FakeName("Cls", "class", doc="A class.", signatures=[sig]),
            FakeName("os", "module"),
            FakeName("prop", "property"),
            FakeName("if", "keyword", doc="kw"),
            FakeName("p/", "path"),
            FakeName("weird", "unknown-kind"),
            FakeName("inst", "instance"),
            FakeName("pa", "param"),
            FakeName("st", "statement"),
        ],
    )
    assert r == {
        "completions": [
            {
                "label": "f",
                "kind": 1,
                "insertText": "f",
                "detail": "(a, b=1) -> int",
                "documentation": "f(a, b=1)\n\nDoc.",
            },
            {"label": "nosig", "kind": 1, "insertText": "nosig"},
            {"label": "Cls", "kind": 5, "insertText": "Cls", "documentation": "A class."},
            {"label": "os", "kind": 7, "insertText": "os"},
            {"label": "prop", "kind": 8, "insertText": "prop"},
            {"label": "if", "kind": 13, "insertText": "if", "documentation": "kw"},
            {"label": "p/", "kind": 17, "insertText": "p/"},
            {"label": "weird", "kind": 4, "insertText": "weird"},
            {"label": "inst", "kind": 4, "insertText": "inst"},
            {"label": "pa", "kind": 4, "insertText": "pa"},
            {"label": "st", "kind": 4, "insertText": "st"},
        ],
        "error": None,
    }
    assert list(r) == ["completions", "error"]
    assert [list(i) for i in r["completions"][:2]] == [
        ["label", "kind", "insertText", "detail", "documentation"],
        ["label", "kind", "insertText"],
    ]


def test_one_items_failures_stay_in_that_item(bridge, fake_jedi, lsp_log):
    lsp_log.clear()
    r = complete_with(
        bridge,
        fake_jedi,
        [
            FakeName("a", "function", doc="A", signatures=RuntimeError("no sigs")),
            FakeName(
                "b", "function", doc=RuntimeError("no doc"), signatures=[FakeSignature("b(x)")]
            ),
            FakeName("c", "function", doc="C", signatures=[FakeSignature(ValueError("fmt"))]),
            FakeName("d", "function", doc="D", signatures=[ParamsOnly(5)]),
        ],
    )
    assert r["completions"] == [
        {"label": "a", "kind": 1, "insertText": "a", "documentation": "A"},
        {"label": "b", "kind": 1, "insertText": "b", "detail": "(x)"},
        {"label": "c", "kind": 1, "insertText": "c", "documentation": "C"},
        {"label": "d", "kind": 1, "insertText": "d", "detail": "", "documentation": "D"},
    ]
    assert lsp_log.entries("WARNING") == [] and lsp_log.entries("ERROR") == []


@pytest.mark.parametrize(
    "bad",
    [
        FakeName(RuntimeError("name broke"), "function"),
        FakeName("ok", RuntimeError("type broke")),
        FakeName("ok", ["unhashable"]),
    ],
)
def test_reading_a_candidate_fails_the_request(bridge, fake_jedi, lsp_log, bad):
    lsp_log.clear()
    r = complete_with(bridge, fake_jedi, [FakeName("first"), bad])
    assert r["completions"] == [] and r["error"]
    assert lsp_log.entries("ERROR") == [
        ("ERROR", "[LSP] Error in get_completions: %s", (r["error"],))
    ]


@pytest.mark.parametrize(
    "code, shown",
    [
        ("", False),
        ("x.", False),
        ("a_", False),
        ("x = _", True),
        ("obj.__", True),
        ("_priv", True),
        ("x._p", True),
    ],
)
def test_underscore_rule(bridge, fake_jedi, code, shown):
    names = ["pub", "_priv", "__dunder__", "a_b"]
    r = complete_with(bridge, fake_jedi, [FakeName(n) for n in names], code, 1, len(code))
    assert labels(r) == (names if shown else ["pub", "a_b"])


def test_count_response_and_sample_lines(bridge, fake_jedi, lsp_log):
    def lines(n, hidden=0):
        lsp_log.clear()
        cands = [FakeName(f"n{i}") for i in range(n)] + [FakeName("_h")] * hidden
        complete_with(bridge, fake_jedi, cands)
        return lsp_log.entries()[1:]

    assert lines(5, hidden=2) == [
        ("DEBUG", "[LSP] Jedi returned %d completions", (7,)),
        ("DEBUG", "[LSP] Response: %d completions returned", (5,)),
        ("DEBUG", "[LSP] Sample completions: %s%s", (["n0", "n1", "n2", "n3", "n4"], "")),
    ]
    assert lines(6)[-1] == (
        "DEBUG",
        "[LSP] Sample completions: %s%s",
        (["n0", "n1", "n2", "n3", "n4"], "..."),
    )
    assert lines(0, hidden=1) == [
        ("DEBUG", "[LSP] Jedi returned %d completions", (1,)),
        ("DEBUG", "[LSP] Response: %d completions returned", (0,)),
    ]


def test_query_gets_the_request_position(bridge, fake_jedi):
    complete_with(bridge, fake_jedi, [], "ab\ncdef", 2, 3)
    complete_with(bridge, fake_jedi, [], "ab", 7, 40)  # past the end: Jedi decides
    assert fake_jedi.queries == [("complete", 2, 3), ("complete", 7, 40)]


def test_patched_kind_table_is_used(bridge, fake_jedi, monkeypatch, mod):
    monkeypatch.setattr(mod, "JEDI_TO_MONACO_KIND", {"statement": 99})
    r = complete_with(bridge, fake_jedi, [FakeName("s"), FakeName("f", "function")])
    assert [i["kind"] for i in r["completions"]] == [99, 4]


# ---------------------------------------------------------------------------
# Import-alias clauses


@pytest.mark.parametrize(
    "code, column",
    [
        ("import numpy as ", None),
        ("import numpy as n", None),
        ("import numpy as", None),
        ("    import numpy.linalg as la", None),
        ("from os import path as p", None),
        ("from . import x as y", None),
        ("import numpy as np", 16),
        ("x = 1\r\nimport a as ", None),
        ("import a as\r", None),  # the "\r" stays on its line and counts as white space
    ],
)
def test_import_alias_returns_nothing(bridge, fake_jedi, lsp_log, code, column):
    lines = code.split("\n")
    column = len(lines[-1]) if column is None else column
    lsp_log.clear()
    r = bridge.get_completions(code, len(lines), column, None, {"m": "1"})
    assert r == {"completions": [], "error": None}
    assert lsp_log.entries()[1:] == [
        ("DEBUG", "[LSP] In import alias context, returning empty completions", ())
    ]
    assert fake_jedi.scripts == [] and os.listdir(bridge._temp_dir.name) == []


@pytest.mark.parametrize(
    "code",
    [
        "import numpy as np, os",
        "import numpy",
        "import a as b ",
        "import a, b as",
        "x = 1  # import a as",
    ],
)
def test_outside_an_alias_completes(bridge, fake_jedi, code):
    r = complete_with(bridge, fake_jedi, [FakeName("v")], code, 1, len(code))
    assert labels(r) == ["v"]


def test_alias_pattern_sees_the_cursor_line_up_to_the_column(bridge, fake_jedi, monkeypatch, mod):
    seen = []

    class Pattern:
        def match(self, text):
            seen.append(text)
            return None

    monkeypatch.setattr(mod, "IMPORT_ALIAS_PATTERN", Pattern())
    code = "first\r\nsecond line\r\nthird"
    for line, column in [(2, 3), (2, 500), (1, 0), (3, 5), (4, 0), (10**40, 1)]:
        bridge.get_completions(code, line, column)
    assert seen == ["sec", "second line\r", "", "third"]
    assert len(fake_jedi.scripts) == 6  # beyond the last line the check is skipped


# ---------------------------------------------------------------------------
# Real Jedi


@pytest.fixture
def own_texts(mod):
    """Without the cache on disk: what other bridges stored there, on a Jedi
    state with a history (os.path's docstring once `os.path.` was completed),
    can differ from a fresh state's texts."""
    before = mod._persisted_doc_cache()["directory"]
    mod._persisted_doc_cache("")
    yield
    mod._persisted_doc_cache(before or "")


def test_os_path_items(own_texts, bridge, mod):
    code = "import os\nos.pa"
    r = bridge.get_completions(code, 2, 5)
    names = jedi.Script(code).complete(2, 5)
    assert labels(r)[:2] == ["pardir", "path"]
    assert labels(r) == [n.name for n in names]
    by_label = {i["label"]: i for i in r["completions"]}
    for k, n in enumerate(names):
        item = by_label[n.name]
        assert item["kind"] == mod.JEDI_TO_MONACO_KIND.get(n.type, 4)
        # each item's texts as Jedi gives them for that item alone, within an
        # inference budget of their own (after complete() and the others,
        # `path` got what the script's budget left: nothing)
        script = jedi.Script(code)
        alone = script.complete(2, 5)[k]
        script._inference_state.inferred_element_counts = {}
        assert ("detail" in item) == (n.type == "function" and bool(alone.get_signatures()))
        assert sorted(item.get("documentation", "").split("\n")) == sorted(
            alone.docstring().split("\n")
        )
    assert "Common operations on Posix pathnames." in by_label["path"]["documentation"]
    assert by_label["pathconf"]["detail"].startswith("(path")


def test_cross_module_completion(bridge):
    modules = {
        "helpers_cm": "def greet(name: str) -> str:\n    return name\nVALUE = 1\n_hidden = 2\n"
    }
    r = bridge.get_completions("import helpers_cm\nhelpers_cm.", 2, 11, None, modules)
    items = {i["label"]: i for i in r["completions"]}
    assert set(items) >= {"greet", "VALUE"} and "_hidden" not in items
    assert items["greet"]["kind"] == 1 and items["greet"]["detail"] == "(name: str) -> str"
    r = bridge.get_completions("import helpers_cm\nhelpers_cm._", 2, 12)
    assert "_hidden" in labels(r)  # the file stays for later requests


def test_unsaved_text_wins(bridge):
    r = bridge.get_completions(
        "import dirty_cm\ndirty_cm.",
        2,
        9,
        None,
        {"dirty_cm": "saved_name = 1\n"},
        {"dirty_cm": "unsaved_name = 2\n"},
    )
    assert "unsaved_name" in labels(r) and "saved_name" not in labels(r)


def test_path_naming_a_workspace_module(bridge):
    modules = {"sibling_cm": "def near(): pass\n"}
    code = "from .sibling_cm import "
    assert labels(bridge.get_completions(code, 1, len(code), "main", modules)) == ["near"]
    assert labels(bridge.get_completions(code, 1, len(code), None, modules)) == []


@pytest.mark.parametrize(
    "code",
    [
        "s = '😀\U00010348'; import os; os.pa",  # outside the BMP: one column each
        "s = 'e\u0301\u0301'; import os; os.pa",  # combining marks: one column each
        "s = '\ud800'\nimport os\nos.pa",  # a lone surrogate
        "x = '\x00'\r\nimport os\r\nos.pa",
    ],
)
def test_code_points_and_odd_text(bridge, code):
    lines = code.split("\n")
    r = bridge.get_completions(code, len(lines), len(lines[-1]))
    assert labels(r)[:2] == ["pardir", "path"]


@pytest.mark.parametrize("line, column", [(2, 50), (9, 0)])
def test_positions_past_the_end_are_jedis_error(bridge, lsp_log, line, column):
    lsp_log.clear()
    r = bridge.get_completions("import os\nos.pa", line, column)
    assert r["completions"] == [] and "not in a valid range" in r["error"]
    assert lsp_log.entries("ERROR")[0][2] == (r["error"],)


def test_real_underscores(bridge):
    code = (
        "class A:\n    def _p(self): pass\n    def __x__(self): pass\n    def q(self): pass\nA()."
    )
    assert labels(bridge.get_completions(code, 5, 4)) == ["q"]
    after = labels(bridge.get_completions(code + "_", 5, 5))
    assert "_p" in after and "__x__" in after and "q" not in after
