"""Module load, constants, the class as Python sees it, and argument checks."""

import ast
import inspect
import os
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import LOGGER_NAME, METHODS

PKG_DIR = os.path.dirname(__import__("corvane_master.python_server", fromlist=["x"]).__file__)


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_globals_bound_in_load_order(mod):
    names = [k for k in vars(mod) if not k.startswith("__")]
    assert names == [
        "ast",
        "importlib",
        "io",
        "logging",
        "os",
        "re",
        "sys",
        "tempfile",
        "threading",
        "Any",
        "Dict",
        "List",
        "Optional",
        "jedi",
        "pyflakes_api",
        "pyflakes_reporter",
        "PYFLAKES_AVAILABLE",
        "PYLSP_AVAILABLE",
        "setup_logging_subprocess",
        "get_logger",
        "logger",
        "JEDI_TO_MONACO_KIND",
        "MONACO_MARKER_SEVERITY_ERROR",
        "MONACO_MARKER_SEVERITY_WARNING",
        "PYFLAKES_MESSAGE_PATTERN",
        "IMPORT_ALIAS_PATTERN",
        "LSPBridge",
        "_completion_doc_cache",
        "_persisted_doc_cache",
        "_persisted_doc_cache_modules",
        "_kept_inference",
        "_idle_warming",
        "_kept_gc",
        "set_request_time_limit",
    ]
    import importlib.util
    import typing
    import jedi
    from corvane_master import logging_config

    assert mod.importlib is importlib and mod.importlib.util is importlib.util
    assert mod.Optional is typing.Optional and mod.jedi is jedi
    assert mod.get_logger is logging_config.get_logger
    assert mod.logger.name == LOGGER_NAME
    assert mod.PYFLAKES_AVAILABLE is True and mod.PYLSP_AVAILABLE is False


def test_kind_table_and_severities(mod):
    assert list(mod.JEDI_TO_MONACO_KIND.items()) == [
        ("function", 1),
        ("class", 5),
        ("module", 7),
        ("property", 8),
        ("instance", 4),
        ("param", 4),
        ("statement", 4),
        ("keyword", 13),
        ("path", 17),
    ]
    assert (mod.MONACO_MARKER_SEVERITY_ERROR, mod.MONACO_MARKER_SEVERITY_WARNING) == (8, 4)


@pytest.mark.parametrize(
    "line, groups",
    [
        ("f.py:3:5: undefined name x", ("f.py", "3", "5", "undefined name x")),
        ("f.py:3: invalid syntax", ("f.py", "3", None, "invalid syntax")),
        ("C:/a.py:3:5: msg", ("C:/a.py", "3", "5", "msg")),
    ],
)
def test_pyflakes_pattern(mod, line, groups):
    assert mod.PYFLAKES_MESSAGE_PATTERN.flags == mod.re.compile("").flags
    assert mod.PYFLAKES_MESSAGE_PATTERN.match(line).groups() == groups


@pytest.mark.parametrize(
    "text, matches",
    [
        ("import numpy as", True),
        ("    import numpy as n", True),
        ("import numpy.linalg as la", True),
        ("from os import path as p", True),
        ("from . import x as", True),
        ("import numpy", False),
        ("from os import path", False),
        ("import a, b as", False),
    ],
)
def test_import_alias_pattern(mod, text, matches):
    assert bool(mod.IMPORT_ALIAS_PATTERN.match(text)) is matches


def test_loading_logs_nothing_and_needs_jedi():
    quiet = run_python("""
        import logging
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append(r)
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(1)
        import corvane_master.python_server.lsp_bridge
        print(len([r for r in records if r.name.startswith('corvane')]))
    """)
    assert quiet.returncode == 0, quiet.stderr
    assert quiet.stdout.strip() == "0"
    no_jedi = run_python("""
        import sys; sys.modules['jedi'] = None
        import corvane_master.python_server.lsp_bridge as m
    """)
    assert no_jedi.returncode != 0 and "jedi" in no_jedi.stderr


def test_load_without_pyflakes():
    r = run_python("""
        import sys; sys.modules['pyflakes'] = None
        import corvane_master.python_server.lsp_bridge as m
        print(m.PYFLAKES_AVAILABLE, m.PYLSP_AVAILABLE, hasattr(m, 'pyflakes_api'))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "False", "False"]


def test_probe_lets_other_errors_through(tmp_path):
    (tmp_path / "pyflakes").mkdir()
    (tmp_path / "pyflakes" / "__init__.py").write_text("raise RuntimeError('broken pyflakes')")
    r = run_python(f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import corvane_master.python_server.lsp_bridge
    """)
    assert r.returncode != 0 and "broken pyflakes" in r.stderr


def test_reimport_keeps_the_fast_import_check_and_the_cache():
    """Loaded again and the old module freed, the bridge runs as before: the
    import check on its trusted path (no ast.walk call) and the completion
    documentation cache with the same hits."""
    r = run_python("""
        import gc, importlib, sys, weakref
        name = "corvane_master.python_server.lsp_bridge"

        def run(mod):
            bridge = mod.LSPBridge()
            calls = []
            def profile(frame, event, arg):
                if event == "call":
                    calls.append(frame.f_code.co_name)
            sys.setprofile(profile)
            try:
                found = bridge._check_unresolved_imports("import os\\nimport missing_zz_q\\n")
            finally:
                sys.setprofile(None)
            mod._completion_doc_cache(True, clear=True)
            for _ in range(2):
                assert bridge.get_completions("import json\\njson.", 2, 5)["error"] is None
            hits = mod._completion_doc_cache()["hits"]
            bridge.cleanup()
            return [len(found), "walk" in calls, hits > 0]

        first = run(importlib.import_module(name))
        held = sys.modules.pop(name)  # alive while the new copy loads
        delattr(sys.modules["corvane_master.python_server"], "lsp_bridge")
        new = importlib.import_module(name)
        old = weakref.ref(held)
        del held
        gc.collect()
        print(first, old() is None, new is not old(), run(new))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[-2] == "[1, False, True] True True [1, False, True]"


def test_each_copy_owns_its_state():
    """Two copies loaded at once each have their own method type (a heap
    type that cannot be instantiated, reached by the module's traverse) and
    documentation cache. A class of a copy keeps that copy's state alive
    after the module is dropped; once nothing holds the copy, its state goes
    and the other copy runs on."""
    r = run_python("""
        import gc, importlib, sys, weakref
        name = "corvane_master.python_server.lsp_bridge"

        def load():
            mod = importlib.import_module(name)
            sys.modules.pop(name)
            delattr(sys.modules["corvane_master.python_server"], "lsp_bridge")
            return mod

        def completes_and_hits(cls, control):
            bridge = cls()
            try:
                for _ in range(2):
                    assert bridge.get_completions("import json\\njson.", 2, 5)["error"] is None
                assert bridge._check_unresolved_imports("import missing_zz_q\\n")
            finally:
                bridge.cleanup()
            return control()["hits"] > 0

        a, b = load(), load()
        ta, tb = type(a.LSPBridge.cleanup), type(b.LSPBridge.cleanup)
        out = [ta is not tb, ta in gc.get_referents(a), bool(ta.__flags__ & (1 << 9))]
        try:
            ta()
            out.append("made")
        except TypeError:
            out.append("refused")
        a._completion_doc_cache(True, clear=True)
        b._completion_doc_cache(True, clear=True)
        out.append(completes_and_hits(a.LSPBridge, a._completion_doc_cache))
        out.append(b._completion_doc_cache()["entries"])

        cls, control, gone = a.LSPBridge, a._completion_doc_cache, weakref.ref(ta)
        del a, ta
        gc.collect()
        out.append(gone() is None)
        out.append(completes_and_hits(cls, control))
        del cls, control
        gc.collect()
        out.append(gone() is None)
        out.append(completes_and_hits(b.LSPBridge, b._completion_doc_cache))
        print(out)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[-2] == (
        "[True, True, True, 'refused', True, 0, False, True, True, True]"
    )


def test_class_is_plain(mod):
    cls = mod.LSPBridge
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == LOGGER_NAME and cls.__qualname__ == "LSPBridge"
    assert cls.__doc__
    extra = set(vars(cls)) - {"__module__", "__doc__", "__dict__", "__weakref__"}
    methods = [k for k in vars(cls) if k in extra]
    assert all(callable(vars(cls)[k]) for k in methods)
    assert methods[:4] == [
        "__init__",
        "preload_corvane_module",
        "preload_corvane_module_async",
        "cleanup",
    ]


def test_methods_introspect_like_functions(mod):
    m = mod.LSPBridge.update_sys_paths
    assert str(inspect.signature(m)) == "(self, new_paths: 'List[str]') -> 'None'"
    assert m.__annotations__ == {"new_paths": "List[str]", "return": "None"}
    assert (m.__name__, m.__qualname__, m.__module__) == (
        "update_sys_paths",
        "LSPBridge.update_sys_paths",
        LOGGER_NAME,
    )
    assert m.__doc__
    assert inspect.isroutine(m)
    text = pydoc.render_doc(mod.LSPBridge, renderer=pydoc.plaintext)
    assert "update_sys_paths(self, new_paths: 'List[str]') -> 'None'" in text
    assert "cleanup(self) -> 'None'" in text


def test_public_methods_have_a_one_line_summary(mod):
    """help() shows each public method's own docstring, whose first line is a
    sentence of its own (not the method type's docstring)."""
    public = [k for k, v in vars(mod.LSPBridge).items() if inspect.isroutine(v) and k[0] != "_"]
    assert "get_completions" in public and "__init__" not in public
    for name in public + ["__init__"]:
        m = getattr(mod.LSPBridge, name)
        first, _, rest = m.__doc__.partition("\n")
        assert first.endswith(".") and len(first) <= 88, (name, first)
        assert rest == "" or rest.startswith("\n"), (name, rest)
        assert first in pydoc.render_doc(m, renderer=pydoc.plaintext), name
        assert inspect.getdoc(m) == m.__doc__, name


def test_methods_bind(mod, bridge, lsp_log):
    assert bridge.cleanup.__self__ is bridge
    assert str(inspect.signature(bridge.set_workspace)) == "(workspace_path: 'str') -> 'None'"
    mod.LSPBridge.set_workspace(bridge, "/y")
    assert bridge._workspace_path == "/y"


def test_stub_file_matches_class(mod):
    stub = os.path.join(PKG_DIR, "lsp_bridge.pyi")
    tree = ast.parse(open(stub).read())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "LSPBridge")
    stub_methods = {f.name: f for f in cls.body if isinstance(f, ast.FunctionDef)}
    real = [k for k, v in vars(mod.LSPBridge).items() if inspect.isroutine(v)]
    assert list(stub_methods) == real
    for name in real:
        sig = inspect.signature(getattr(mod.LSPBridge, name))
        f = stub_methods[name]
        args = f.args.args
        assert [a.arg for a in args] == list(sig.parameters)
        for a in args[1:]:
            ann = sig.parameters[a.arg].annotation
            if ann is inspect.Parameter.empty:
                assert a.annotation is None, (name, a.arg)
            else:
                assert ast.unparse(a.annotation) == ann, (name, a.arg)
        assert ast.unparse(f.returns) == sig.return_annotation, name
        defaults = [p.default for p in sig.parameters.values() if p.default is not p.empty]
        assert [ast.literal_eval(d) for d in f.args.defaults] == defaults, name


def test_stub_file_lists_every_module_function(mod):
    stub = os.path.join(PKG_DIR, "lsp_bridge.pyi")
    tree = ast.parse(open(stub).read())
    stubbed = {f.name for f in tree.body if isinstance(f, ast.FunctionDef)}
    real = {k for k, v in vars(mod).items() if inspect.isbuiltin(v)}
    assert stubbed == real


def test_keyword_arguments_accepted(bridge):
    bridge.set_workspace(workspace_path="/k")
    assert bridge._workspace_path == "/k"


def interned_texts():
    """The texts of every LSP_STR("...") and of the method names, from the sources."""
    src = os.path.join(os.path.dirname(__file__), "..", "src", "lsp_bridge")
    texts = set(METHODS)
    for d, _, names in os.walk(src):
        for f in (f for f in names if f.endswith((".cpp", ".hpp"))):
            code = open(os.path.join(d, f), encoding="utf-8").read()
            texts.update(
                ast.literal_eval(s) for s in re.findall(r'LSP_STR\(("(?:[^"\\]|\\.)*")\)', code)
            )
    return sorted(texts)


def test_names_made_with_the_first_copy_and_let_go_with_the_last():
    """The interned names are made when the first copy loads: an allocation
    failing there fails the load with MemoryError and keeps none of them.
    Held while any copy lives (copies loaded again over a live one, the old
    freed each time, serve requests), they are let go with the last one,
    which a method kept from a copy delays until it goes."""
    pytest.importorskip("_testcapi")  # set_nomemory, to fail an allocation at load
    texts = interned_texts()
    assert len(texts) > 250
    r = run_python(f"""
        import gc, importlib, importlib.util, sys, threading, weakref, _testcapi
        name = "corvane_master.python_server.lsp_bridge"
        pkg = importlib.import_module("corvane_master.python_server")
        code = "import json\\njson.dumps"

        def serve(mod):
            b = mod.LSPBridge()
            for t in threading.enumerate():
                if t.name == "LSP-corvane-preload":
                    t.join()
            assert b.get_completions(code, 2, 5)["error"] is None
            assert b.get_hover(code, 2, 7)["error"] is None
            return b

        def unlist():
            delattr(pkg, "lsp_bridge")
            return weakref.ref(sys.modules.pop(name))

        def gone(old):
            gc.collect()
            return old() is None

        # a first cycle loads jedi and fills its caches with what it keeps
        serve(importlib.import_module(name)).cleanup()
        assert gone(unlist())

        def counts():
            sys._clear_internal_caches()  # the type cache holds names it looked up
            return [sys.getrefcount(s) for s in mortal]

        names = [sys.intern(t) for t in {texts!r}]
        mortal = [s for s in names if sys.getrefcount(s) < 1 << 30]
        before = counts()

        spec = importlib.util.find_spec(name)
        for n in (1, 2, 150):  # early on and well into the ~300 names
            mod = spec.loader.create_module(spec)
            _testcapi.set_nomemory(n - 1, n)
            try:
                spec.loader.exec_module(mod)
            except MemoryError:
                pass
            else:
                raise AssertionError(f"allocation {{n}}: loaded")
            finally:
                _testcapi.remove_mem_hooks()
            del mod
            gc.collect()
            assert counts() == before, n

        mod = importlib.import_module(name)
        assert all(a > b for a, b in zip(counts(), before))
        for _ in range(2):
            old = unlist()  # alive while the new copy loads
            mod = importlib.import_module(name)
            assert mod is not old() and gone(old)
            serve(mod).cleanup()  # a live bridge would hold its copy
        del mod
        assert gone(unlist())
        assert counts() == before

        # a method kept holds its module copy, and with it the names
        word_prefix = importlib.import_module(name).LSPBridge._get_word_prefix
        old = unlist()
        assert not gone(old)
        print(repr(word_prefix(None, "", 2, 0)))
        del word_prefix
        assert gone(old) and counts() == before
        print("released")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-2:] == ["''", "released"]
