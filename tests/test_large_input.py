"""Large input: code nested 10,000 levels deep, a 5 MB buffer, 1,000
modules in one sync. Each request completes or fails in its result."""

import os

import pytest

from conftest import check_result

DEPTH = 10_000
NESTED = {
    "parentheses": "x = " + "(" * DEPTH + "1" + ")" * DEPTH + "\nx.",
    "unclosed brackets": "x = " + "[" * DEPTH + "\nx.",
    "calls": "x = " + "f(" * DEPTH + ")" * DEPTH + "\nx.",
    "unary minus": "x = " + "-" * DEPTH + "1\nx.",
    "not chain": "x = " + "not " * DEPTH + "y\nx.",
    "lambda chain": "x = " + "lambda: " * DEPTH + "0\nx.",
    "attribute chain": "x = a" + ".b" * DEPTH + "\nx.",
    "dict nesting": "x = " + "{1: " * DEPTH + "1" + "}" * DEPTH + "\nx.",
    "blocks": "".join("  " * i + "if x:\n" for i in range(1000)) + "  " * 1000 + "y = 1\ny.",
}


POSITION_REQUESTS = [
    ("get_completions", "completion"),
    ("get_hover", "hover"),
    ("get_signature_help", "signature"),
]


def end_of(code):
    lines = code.split("\n")
    return len(lines), len(lines[-1])


@pytest.mark.parametrize("shape", NESTED)
def test_deeply_nested_code(bridge, shape):
    code = NESTED[shape]
    line, column = end_of(code)
    for method, kind in POSITION_REQUESTS:
        for at in [(line, column), (1, len(code.split("\n")[0]) // 2)]:
            check_result(kind, getattr(bridge, method)(code, *at, "main", {"deep": code}))
    assert open(os.path.join(bridge._temp_dir.name, "deep.py"), encoding="utf-8").read() == code
    result = bridge.get_diagnostics(code, "main")
    check_result("diagnostics", result)
    assert type(bridge._check_unresolved_imports(code)) is list
    assert type(bridge._run_pyflakes(code, "<main>")) is list
    assert bridge._get_word_prefix(code, line, column) == ""


def big_buffer():
    """Over 5 MB: 2,100 functions, each with a long string constant."""
    parts = [
        f"def f{i}(a, b={i}):\n    '''Function {i}.'''\n    return a + len({'x' * 2400!r})\n"
        for i in range(2100)
    ]
    return "".join(parts)


def test_five_megabyte_buffer(bridge):
    body = big_buffer()
    assert len(body) > 5_000_000
    requests = {
        "get_completions": (body + "f209", "completion"),
        "get_hover": (body + "f1999(1)", "hover"),
        "get_signature_help": (body + "f1999(1, ", "signature"),
    }
    for method, (code, kind) in requests.items():
        line, column = end_of(code)
        if method == "get_hover":
            column = 2
        result = getattr(bridge, method)(code, line, column)
        check_result(kind, result)
        assert result["error"] is None, result
        if kind == "completion":
            labels = [c["label"] for c in result["completions"]]
            assert labels[0] == "f209" and "f2099" in labels
        elif kind == "hover":
            assert "f1999(a, b=1999)" in result["contents"]["value"]
        else:
            assert result["signatures"][0]["label"] == "f1999(a, b=1999)"
            assert result["activeParameter"] == 1
    result = bridge.get_diagnostics(body + "import zq_missing\n", "main")
    check_result("diagnostics", result)
    assert [d["message"] for d in result["diagnostics"] if d["severity"] == 8] == [
        "import 'zq_missing' could not be resolved"
    ]


def test_thousand_modules_in_one_sync(bridge):
    modules = {
        f"mod_{i}": f"def fn_{i}(value, scale={i}):\n    return value * scale\n"
        for i in range(1000)
    }
    dirty = {
        f"mod_{i}": f"def fn_{i}(value, scale={i}, *, dirty=True):\n    return value\n"
        for i in range(0, 1000, 7)
    }
    assert bridge.sync_modules(modules, dirty) is None
    files = sorted(os.listdir(bridge._temp_dir.name))
    assert files == sorted(f"{name}.py" for name in modules)
    for i in (0, 7, 500, 999):
        with open(os.path.join(bridge._temp_dir.name, f"mod_{i}.py"), encoding="utf-8") as f:
            assert f.read() == dirty.get(f"mod_{i}", modules[f"mod_{i}"])

    # the same maps travel with each request
    code = "import mod_999\nmod_999.fn_999(1, "
    sig = bridge.get_signature_help(code, 2, 17, "main", modules, dirty)
    check_result("signature", sig)
    assert sig["signatures"][0]["label"] == "fn_999(value, scale=999)"
    hover = bridge.get_hover("import mod_994\nmod_994.fn_994", 2, 10, "main", modules, dirty)
    assert "fn_994(value, scale=994, *, dirty=True)" in hover["contents"]["value"]
    comp = bridge.get_completions("import mod_5\nmod_5.fn", 2, 8, "main", modules, dirty)
    assert [c["label"] for c in comp["completions"]] == ["fn_5"]
    imports = "".join(f"import mod_{i}\n" for i in range(1000)) + "import zq_missing\n"
    result = bridge.get_diagnostics(imports)
    check_result("diagnostics", result)
    unresolved = [d["message"] for d in result["diagnostics"] if d["severity"] == 8]
    assert unresolved == ["import 'zq_missing' could not be resolved"]


REENTRY = r"""
import sys, threading
from corvane_master.python_server import lsp_bridge as m

m.logger.disabled = True
b = m.LSPBridge()
depth = [0]

class Sig:
    def to_string(self):  # an overridden step that calls back, without end
        return b._format_signature(self)

class Name:
    type, full_name = "function", None

    @property
    def name(self):  # a Jedi object that asks the bridge again
        depth[0] += 1
        b.get_hover("x", 1, 0)
        return "n"

    def get_signatures(self):
        return []

class Jedi:
    def Script(self, **kw):
        return self

    def infer(self, **kw):
        return [Name()]

def run():
    m.jedi = Jedi()
    for limit in (1000, 100_000):
        sys.setrecursionlimit(limit)
        try:
            b._format_signature(Sig())
        except RecursionError:
            pass
        else:
            raise AssertionError("no RecursionError")
        depth[0] = 0
        r = b.get_hover("x", 1, 0)
        assert r == {"contents": {"kind": "markdown",
                                  "value": "```python\n(function) n\n```"}, "error": None}, r
        print(limit, depth[0])

if sys.argv[1] == "thread":
    threading.stack_size(int(sys.argv[2]))
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
print("ok")
"""


@pytest.mark.parametrize(
    "where",
    [["main"], ["thread", str(8 << 20)], ["thread", str(1 << 20)]],
    ids=["main thread", "8 MB thread", "1 MB thread"],
)
def test_reentry_at_a_raised_recursion_limit_stops_before_the_stack_ends(where):
    """Python code that calls the bridge from inside a bridge call, without
    end, gets RecursionError at any recursion limit; the C stack never
    overflows (a crash), whatever the thread's stack size."""
    import subprocess
    import sys

    r = subprocess.run(
        [sys.executable, "-c", REENTRY, *where], capture_output=True, text=True, timeout=240
    )
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.endswith("ok\n")
