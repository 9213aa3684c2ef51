"""The benchmark scenarios, one class each, in three registries.

PAIRED:    a bridge request from real code against the bare library calls the
           bridge makes for it (Jedi, ast, pyflakes), written out by hand.
SYNTHETIC: the bridge's own per-item work with the libraries swapped for
           fakes whose attributes cost next to nothing, against the same work
           written in plain Python.
MEMORY:    many repeated requests of one kind on one bridge.
KEPT:      a request with the kept inference state on and off, beside the
           bare Jedi calls, all three timed in turn.
FRESH:     first answers and collector pauses in fresh processes, one child
           process per side and round, the sides taken in turn (idle warming
           on and off, freezing after full collections on and off).

Adding a scenario is one class with the decorator of its registry:

    @paired
    class HoverOnSomething(Paired):
        name = "hover compact, something"
        def setup(self, env): ...       # build the inputs; env.bridge is the bridge
        def bridge(self): ...           # one bridge request, returns its result
        def bare(self): ...             # the same library calls, by hand
        def check(self, ours, theirs):  # optional: both sides did the same work

The runner (bench/run.py) times bridge() and bare() alternately in one
process and reports medians and ratios.
"""

import ast
import contextlib
import functools
import io
import importlib.util
import itertools
import os
import re
import sys
import sysconfig

import jedi
import parso
from pyflakes import api as pyflakes_api
from pyflakes import reporter as pyflakes_reporter

from corvane_master.python_server import lsp_bridge

# the bridge's steps written in Python, shared with the tests
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
import reference  # noqa: E402

PAIRED = {}
SYNTHETIC = {}
MEMORY = {}
KEPT = {}
FRESH = {}


def _register(registry):
    def deco(cls):
        if cls.name in all_scenarios():
            raise ValueError(f"duplicate scenario name {cls.name!r}")
        registry[cls.name] = cls
        return cls

    return deco


paired = _register(PAIRED)
synthetic = _register(SYNTHETIC)
memory = _register(MEMORY)
kept = _register(KEPT)
fresh = _register(FRESH)


def all_scenarios():
    return {**PAIRED, **SYNTHETIC, **MEMORY, **KEPT, **FRESH}


class Env:
    """What the scenarios share: one bridge, created once per run."""

    def __init__(self, bridge):
        self.bridge = bridge

    @property
    def workspace(self):
        return self.bridge._temp_dir.name


class Scenario:
    name = ""
    # the ratio a paired row must stay within; None: reported, no target
    target = 1.03
    # several seconds a run: the runner gives it half the rounds
    slow = False
    # what the runner prints under the table for this scenario, if anything
    note = ""

    def setup(self, env):
        self.env = env
        self.b = env.bridge

    def teardown(self):
        pass


# ---------------------------------------------------------------------------
# The bare library calls, as the bridge makes them


def script_path(bridge, path):
    """The path the bridge hands to jedi.Script for the editor's `path`."""
    if path and bridge._is_module_name(path):
        return os.path.join(bridge._temp_dir.name, path + ".py")
    return path or "<editor>"


def write_modules(directory, modules):
    """The module files, written whole, as the bridge's sync writes them."""
    for name, text in modules.items():
        with open(os.path.join(directory, f"{name}.py"), "w", encoding="utf-8") as f:
            f.write(text)


def first_paren(text):
    i = text.find("(")
    return text[i:] if i >= 0 else text


def bare_completions(bridge, code, line, column, path=None, modules=None):
    if modules:
        write_modules(bridge._temp_dir.name, modules)
    before = code.split("\n")[line - 1][:column]
    prefix = re.search(r"[a-zA-Z_][a-zA-Z0-9_]*$", before)
    show_underscores = bool(prefix) and prefix.group().startswith("_")
    script = jedi.Script(code=code, path=script_path(bridge, path), project=bridge._jedi_project)
    out = []
    for c in script.complete(line=line, column=column):
        name = c.name
        if not show_underscores and name.startswith("_"):
            continue
        kind = c.type
        detail = None
        if kind == "function":
            sigs = c.get_signatures()
            if sigs:
                detail = first_paren(sigs[0].to_string())
        out.append((name, kind, detail, c.docstring()))
    return out


def bare_hover(bridge, code, line, column, detailed, path=None):
    script = jedi.Script(code=code, path=script_path(bridge, path), project=bridge._jedi_project)
    out = []
    inferred = script.infer(line=line, column=column)
    if not inferred:
        for h in script.help(line=line, column=column):
            out.append((h.name, h.description, h.docstring()))
        return out
    for d in inferred:
        name = (d.full_name or d.name) if detailed else d.name
        kind = d.type
        text = ""
        if kind == "function":
            sigs = d.get_signatures()
            if sigs:
                text = first_paren(sigs[0].to_string())
        elif kind not in ("class", "module"):
            text = d.description
        out.append((name, kind, text))
        if detailed:
            out.append(d.docstring())
    return out


def bare_signature_help(bridge, code, line, column, path=None):
    script = jedi.Script(code=code, path=script_path(bridge, path), project=bridge._jedi_project)
    sigs = script.get_signatures(line=line, column=column)
    if not sigs:
        return None
    sig = sigs[0]
    params = [(p.name, p.description) for p in sig.params]
    return (sig.name, first_paren(sig.to_string()), sig.docstring(raw=True), params, sig.index)


def bare_diagnostics(code, filename="<editor>"):
    ast.parse(code, filename=filename)
    out, err = io.StringIO(), io.StringIO()
    pyflakes_api.check(code, filename, pyflakes_reporter.Reporter(out, err))
    ast.parse(code)  # the import check's own parse
    return out.getvalue(), err.getvalue()


# ---------------------------------------------------------------------------
# Fakes for the synthetic and memory scenarios: plain objects, so that what
# the bridge spends on them is its own work plus a Python call or two.


def constant(value):
    """A no-argument callable returning `value`, with no Python frame."""
    return itertools.repeat(value).__next__


class FakeParam:
    __slots__ = ("name", "description", "to_string")

    def __init__(self, name, description, text):
        self.name, self.description, self.to_string = name, description, constant(text)


class FakeSignature:
    __slots__ = ("text", "to_string", "name", "params", "index", "_doc")

    def __init__(self, name, text, params=(), index=0, doc=""):
        self.name, self.text, self.params, self.index, self._doc = (
            name,
            text,
            list(params),
            index,
            doc,
        )
        self.to_string = constant(text)

    def docstring(self, raw=False):
        return self._doc


class FakeName:
    """A completion or definition; its methods are C callables."""

    __slots__ = ("name", "type", "full_name", "description", "get_signatures", "docstring")

    def __init__(self, name, type, sigs=(), doc="", full_name=None, description=""):
        self.name, self.type = name, type
        self.get_signatures, self.docstring = constant(list(sigs)), constant(doc)
        self.full_name, self.description = full_name, description


class FakeScript:
    __slots__ = ("_jedi",)

    def __init__(self, fake):
        self._jedi = fake

    def complete(self, line, column):
        return self._jedi.completions

    def infer(self, line, column):
        return self._jedi.definitions

    def help(self, line, column):
        return self._jedi.help_results

    def get_signatures(self, line, column):
        return self._jedi.signatures


class FakeJedi:
    """Stands in for the module global `jedi` with fixed answers."""

    def __init__(self, completions=(), definitions=(), signatures=(), help_results=()):
        self.completions = list(completions)
        self.definitions = list(definitions)
        self.signatures = list(signatures)
        self.help_results = list(help_results)
        self._script = FakeScript(self)

    def Script(self, code, path, project):
        return self._script


KINDS = ("function", "statement", "class", "module", "instance", "keyword")


def fake_names(count):
    """`count` names of mixed kinds; functions carry one signature."""
    names = []
    for i in range(count):
        kind = KINDS[i % len(KINDS)]
        sigs = (
            [FakeSignature(f"name_{i}", f"name_{i}(a, b=1) -> int")] if kind == "function" else []
        )
        doc = f"name_{i}(a, b=1) -> int\n\nDocumentation of name_{i}." if i % 4 else ""
        names.append(
            FakeName(
                f"name_{i}",
                kind,
                sigs,
                doc,
                full_name=f"pkg.mod.name_{i}",
                description=f"name_{i} = {i}" if kind == "statement" else "",
            )
        )
    return names


def fake_signature(params=6):
    ps = [FakeParam(f"p{i}", f"param p{i}={i}", f"p{i}={i}") for i in range(params)]
    text = "call(" + ", ".join(p.to_string() for p in ps) + ") -> None"
    return FakeSignature("call", text, ps, index=2, doc="Call it.")


class swapped:
    """Context manager: module globals of the bridge replaced, e.g.
    swapped(jedi=FakeJedi(...))."""

    def __init__(self, **globals):
        self.globals = globals

    def __enter__(self):
        self.saved = {k: getattr(lsp_bridge, k) for k in self.globals}
        for k, v in self.globals.items():
            setattr(lsp_bridge, k, v)
        return self

    def __exit__(self, *exc):
        for k, v in self.saved.items():
            setattr(lsp_bridge, k, v)


def swapped_jedi(fake):
    return swapped(jedi=fake)


# Recordings of real answers, served back through the fakes: the bridge's
# request replayed with the library work taken out.


def record_signature(sig):
    params = [FakeParam(p.name, p.description, p.to_string()) for p in sig.params]
    return FakeSignature(
        sig.name, sig.to_string(), params, getattr(sig, "index", None), sig.docstring(raw=True)
    )


def record_names(names, script=None):
    """Fakes answering what `names` answer. With `script` (the one that
    listed them), each candidate's texts are read within an inference budget
    of their own, as the bridge reads a completion item's: read in a row
    under the script's one budget, the late candidates of a long list (os.'s)
    get what the others left, and some of them no documentation."""
    out = []
    for n in names:
        kind = n.type
        with own_budget(script):
            sigs = [record_signature(s) for s in n.get_signatures()] if kind == "function" else []
            doc = n.docstring()
        out.append(
            FakeName(n.name, kind, sigs, doc, full_name=n.full_name, description=n.description)
        )
    return out


class own_budget:
    """Jedi's inference counts of `script` swapped for a new table while the
    block runs (nothing without a script)."""

    def __init__(self, script):
        self.state = None if script is None else script._inference_state

    def __enter__(self):
        if self.state is not None:
            self.saved = self.state.inferred_element_counts
            self.state.inferred_element_counts = {}
        return self

    def __exit__(self, *exc):
        if self.state is not None:
            self.state.inferred_element_counts = self.saved


class FakeReporter:
    def __init__(self, out, err):
        self.out, self.err = out, err


FakeReporterModule = type(sys)("reporter")
FakeReporterModule.Reporter = FakeReporter


class RecordedPyflakes:
    """Stands in for pyflakes_api: writes a recorded report."""

    def __init__(self, out, err):
        self.report = (out, err)

    def check(self, code, filename, reporter):
        reporter.out.write(self.report[0])
        reporter.err.write(self.report[1])


class recorded_parse:
    """The real ast.parse, handing back `tree` whatever the code: its
    `compile` (looked up in the ast module before the builtins) is shadowed.
    The bridge's import check then takes the path it takes on a fresh parse;
    the tree is only read."""

    def __init__(self, tree):
        self.tree = tree

    def __enter__(self):
        tree = self.tree
        ast.compile = lambda *args, **kwargs: tree
        return self

    def __exit__(self, *exc):
        del ast.compile


# ---------------------------------------------------------------------------
# Paired scenarios: real code


class Paired(Scenario):
    def bridge(self):
        raise NotImplementedError

    def bare(self):
        raise NotImplementedError

    def check(self, ours, theirs):
        pass

    def replaying(self):
        """Optional: a context manager under which bridge() gets the
        libraries' answers from a recording, so that timing it measures the
        bridge's own work; None where there is none."""
        return None

    def replay_agrees(self, ours, replayed):
        """Whether bridge()'s answer under replaying() is its answer on the
        libraries themselves (`ours`): the replay did the same work."""
        return replayed == ours


class CompletionCase(Paired):
    """The bridge against every library call it makes for the request, so
    with the documentation cache off (the cache's own rows are below)."""

    code, line, column, path, modules = "", 1, 0, None, None
    doc_cache = False

    def setup(self, env):
        super().setup(env)
        self.cache_was = lsp_bridge._completion_doc_cache()["enabled"]
        lsp_bridge._completion_doc_cache(self.doc_cache)

    def teardown(self):
        lsp_bridge._completion_doc_cache(self.cache_was)

    def bridge(self):
        return self.b.get_completions(self.code, self.line, self.column, self.path, self.modules)

    def bare(self):
        return bare_completions(self.b, self.code, self.line, self.column, self.path, self.modules)

    def check(self, ours, theirs):
        assert ours["error"] is None, ours["error"]
        labels = [i["label"] for i in ours["completions"]]
        assert labels == [t[0] for t in theirs], "bridge and bare offer different names"
        assert labels, "no completions: the scenario measures nothing"

    def replaying(self):
        script = jedi.Script(
            code=self.code, path=script_path(self.b, self.path), project=self.b._jedi_project
        )
        names = record_names(script.complete(line=self.line, column=self.column), script)
        return swapped_jedi(FakeJedi(completions=names))

    def replay_agrees(self, ours, replayed):
        # The same items with the same fields, not the same texts: a few of
        # Jedi's texts differ between scripts (on the kept state complete()
        # is asked again past Jedi's budget, and three of os.'s functions
        # get another signature; os.path's documentation is one module's
        # or two modules' from one fresh script to the next).
        def shape(answer):
            return answer["error"], [
                {k: v if k in ("label", "kind", "insertText") else None for k, v in item.items()}
                for item in answer["completions"]
            ]

        return shape(replayed) == shape(ours)


@paired
class CompletionAfterOs(CompletionCase):
    name = "completion after `os.`"
    code, line, column = "import os\nos.", 2, 3


@paired
class CompletionTopLevel(CompletionCase):
    name = "completion, empty top level"
    code, line, column = "", 1, 0


class DocCacheCase(CompletionCase):
    """Every item documented, with the documentation cache on (warm) or off,
    against Jedi's bare complete() for the same request: the script and the
    query, nothing read from the candidates."""

    target = None

    def bare(self):
        script = jedi.Script(
            code=self.code, path=script_path(self.b, self.path), project=self.b._jedi_project
        )
        return script.complete(line=self.line, column=self.column)

    def check(self, ours, theirs):
        assert ours["error"] is None, ours["error"]
        labels = [i["label"] for i in ours["completions"]]
        assert labels == [c.name for c in theirs if not c.name.startswith("_")]
        assert any("documentation" in i for i in ours["completions"]), "nothing documented"


@paired
class DocCacheTopLevelCached(DocCacheCase):
    name = "completion, empty top level: cached vs bare complete()"
    code, line, column = "", 1, 0
    doc_cache, target = True, 1.2


@paired
class DocCacheTopLevelUncached(DocCacheCase):
    name = "completion, empty top level: uncached vs bare complete()"
    code, line, column = "", 1, 0


@paired
class DocCacheAfterOsCached(DocCacheCase):
    name = "completion after `os.`: cached vs bare complete()"
    code, line, column = "import os\nos.", 2, 3
    doc_cache, target = True, 1.2


@paired
class DocCacheAfterOsUncached(DocCacheCase):
    name = "completion after `os.`: uncached vs bare complete()"
    code, line, column = "import os\nos.", 2, 3


class DocCacheNumpyCase(DocCacheCase):
    """numpy's top level: 29 of its candidates are submodules, whose key the
    cache reads from the package (finding their own files is an import)."""

    code, line, column = "import numpy as np\nnp.", 2, 3
    note = (
        "numpy's own stubs (numpy/__init__.pyi) and its submodules; numpy is installed "
        "for the benchmark only (scripts/bench)"
    )

    def setup(self, env):
        import importlib.util

        if importlib.util.find_spec("numpy") is None:
            raise RuntimeError("numpy is not installed here; scripts/bench installs it")
        super().setup(env)


@paired
class DocCacheNumpyCached(DocCacheNumpyCase):
    name = "completion after numpy's `np.`: cached vs bare complete()"
    doc_cache, target = True, 1.2


@paired
class DocCacheNumpyUncached(DocCacheNumpyCase):
    name = "completion after numpy's `np.`: uncached vs bare complete()"
    note = ""


def workspace_modules(count=20):
    """`count` user modules, each with a few classes with methods and docs."""
    modules = {}
    for m in range(count):
        parts = [f'"""Workspace module {m}."""\n\nimport os\n']
        for k in range(4):
            parts.append(f'''
class Widget{m:02d}_{k}:
    """A widget of module {m}, kind {k}."""

    scale = {k + 1}

    def __init__(self, name: str, size: int = {k}) -> None:
        self.name = name
        self.size = size

    def area(self, factor: float = 1.0) -> float:
        """Size times scale times `factor`."""
        return self.size * self.scale * factor

    def label(self, prefix: str = "") -> str:
        """The name with `prefix` in front."""
        return prefix + self.name

    def path_in(self, root: str) -> str:
        return os.path.join(root, self.name)
''')
        parts.append(f'''

def make_widget{m:02d}(name: str) -> "Widget{m:02d}_0":
    """A widget of the first kind."""
    return Widget{m:02d}_0(name)
''')
        modules[f"mod_{m:02d}"] = "".join(parts)
    return modules


@paired
class CompletionWorkspaceClass(CompletionCase):
    name = "completion, class attribute from 20 synced modules"
    note = (
        "modules= (20 files) passed on every request; both sides write the 20 "
        "files each time. Its own µs leaves the files out: sync_modules has its row"
    )
    path = "main"
    code = "import mod_07\n\nwidget = mod_07.Widget07_2('w')\nwidget."
    line, column = 4, 7

    def setup(self, env):
        super().setup(env)
        self.modules = workspace_modules(20)

    def replaying(self):
        # the module files are written already; sync_modules has its own row
        replay = super().replaying()
        scenario = self

        class WithoutModules:
            def __enter__(self):
                scenario.saved_modules, scenario.modules = scenario.modules, None
                return replay.__enter__()

            def __exit__(self, *exc):
                scenario.modules = scenario.saved_modules
                return replay.__exit__(*exc)

        return WithoutModules()


@paired
class SyncModules(Paired):
    name = "sync_modules, 20 modules"
    note = "the module files alone: sync_modules against open/write/close by hand"

    def setup(self, env):
        super().setup(env)
        self.modules = workspace_modules(20)

    def bridge(self):
        return self.b.sync_modules(self.modules)

    def bare(self):
        return write_modules(self.env.workspace, self.modules)


STDLIB = sysconfig.get_paths()["stdlib"]

STDLIB_CALL = (
    "import json\n"
    "\n"
    "payload = {'name': 'x', 'size': 3}\n"
    "text = json.dumps(payload, indent=2, sort_keys=True)\n"
)
# line 4: the cursor on `dumps`, and after "indent=2, " inside the call
DUMPS = (4, STDLIB_CALL.split("\n")[3].index("dumps") + 2)
IN_CALL = (4, STDLIB_CALL.split("\n")[3].index("sort_keys"))


class HoverCase(Paired):
    mode = "compact"

    def setup(self, env):
        super().setup(env)
        self.b._hover_mode = self.mode

    def bridge(self):
        self.b._hover_mode = self.mode
        return self.b.get_hover(STDLIB_CALL, *DUMPS)

    def bare(self):
        return bare_hover(self.b, STDLIB_CALL, *DUMPS, self.mode == "detailed")

    code, position = STDLIB_CALL, DUMPS

    def check(self, ours, theirs):
        assert ours["error"] is None and ours["contents"], ours
        assert theirs, "Jedi inferred nothing"

    def replaying(self):
        script = jedi.Script(code=self.code, path="<editor>", project=self.b._jedi_project)
        line, column = self.position
        inferred = record_names(script.infer(line=line, column=column))
        helped = [] if inferred else record_names(script.help(line=line, column=column))
        return swapped_jedi(FakeJedi(definitions=inferred, help_results=helped))

    def teardown(self):
        self.b._hover_mode = "compact"


@paired
class HoverCompact(HoverCase):
    name = "hover compact, json.dumps"


@paired
class HoverDetailed(HoverCase):
    name = "hover detailed, json.dumps"
    mode = "detailed"


@paired
class HoverKeyword(HoverCase):
    name = "hover compact, keyword (help fallback)"
    note = "`for` of a loop: inference finds nothing, Jedi's help() answers"
    code = "values = [1, 2]\nfor v in values:\n    print(v)\n"
    position = (2, 1)

    def bridge(self):
        self.b._hover_mode = self.mode
        return self.b.get_hover(self.code, *self.position)

    def bare(self):
        return bare_hover(self.b, self.code, *self.position, False)


@paired
class SignatureHelp(Paired):
    name = "signature help, json.dumps"

    def bridge(self):
        return self.b.get_signature_help(STDLIB_CALL, *IN_CALL)

    def bare(self):
        return bare_signature_help(self.b, STDLIB_CALL, *IN_CALL)

    def check(self, ours, theirs):
        assert ours["error"] is None and ours["signatures"], ours
        assert ours["activeParameter"] == theirs[4]

    def replaying(self):
        script = jedi.Script(code=STDLIB_CALL, path="<editor>", project=self.b._jedi_project)
        sigs = [
            record_signature(s) for s in script.get_signatures(line=IN_CALL[0], column=IN_CALL[1])
        ]
        return swapped_jedi(FakeJedi(signatures=sigs))


def generated_module(lines=20000):
    """A module of about `lines` lines: imports at the top and inside
    functions, classes with methods, and some of what pyflakes reports
    (unused imports and locals, undefined names)."""
    out = [
        '"""Generated module for the diagnostics benchmark."""\n',
        "import os\n",
        "import sys\n",
        "import re\n",
        "import json\n",
        "from collections import OrderedDict, defaultdict\n",
        "from typing import Any, Dict, List, Optional\n",
        "import missing_module_for_bench\n",
        "\n",
    ]
    n = 0
    count = sum(chunk.count("\n") for chunk in out)
    while count < lines:
        out.append(f"""
def compute_{n}(values: List[int], factor: int = {n % 7}) -> Dict[str, Any]:
    \"\"\"Block {n}: sums, joins and a lookup.\"\"\"
    import math
    total = sum(v * factor for v in values)
    scratch_{n} = [v for v in values if v % 2]
    result = OrderedDict()
    result["total"] = total
    result["root"] = math.sqrt(abs(total))
    result["path"] = os.path.join("base", str(total))
    return result


class Record{n}:
    \"\"\"A record of block {n}.\"\"\"

    def __init__(self, key: str, value: Optional[int] = None) -> None:
        self.key = key
        self.value = value
        self.tags = defaultdict(list)

    def to_json(self) -> str:
        return json.dumps({{"key": self.key, "value": self.value}})

    def matches(self, pattern: str) -> bool:
        return re.match(pattern, self.key) is not None

    def size(self) -> int:
        return sys.getsizeof(self.key) + {"undefined_" + str(n) if n % 10 == 0 else "0"}
""")
        count += out[-1].count("\n")
        n += 1
    return "".join(out)


class DiagnosticsCase(Paired):
    def bridge(self):
        return self.b.get_diagnostics(self.code)

    def bare(self):
        return bare_diagnostics(self.code)

    def check(self, ours, theirs):
        assert ours["error"] is None, ours["error"]
        reported = len([ln for ln in theirs[0].splitlines() if ln.strip()])
        warnings = [d for d in ours["diagnostics"] if d["severity"] == 4]
        assert len(warnings) == reported, (len(warnings), reported)

    def replaying(self):
        out, err = bare_diagnostics(self.code)
        stack = contextlib.ExitStack()
        stack.enter_context(recorded_parse(ast.parse(self.code)))
        stack.enter_context(
            swapped(pyflakes_api=RecordedPyflakes(out, err), pyflakes_reporter=FakeReporterModule)
        )
        return stack


@paired
class DiagnosticsStdlib(DiagnosticsCase):
    def setup(self, env):
        super().setup(env)
        path = os.path.join(os.path.dirname(os.__file__), "argparse.py")
        with open(path, encoding="utf-8") as f:
            self.code = f.read()
        self.lines = self.code.count("\n")
        assert self.lines >= 2000

    name = "diagnostics, argparse.py"


@paired
class DiagnosticsGenerated(DiagnosticsCase):
    name = "diagnostics, generated 20,000 lines"
    slow = True

    def setup(self, env):
        super().setup(env)
        self.code = generated_module(20000)


# The same per-item work written in Python, for comparison: the tests'
# reference of the bridge's steps.

# ---------------------------------------------------------------------------
# Synthetic scenarios


class Synthetic(Scenario):
    """`items` is the number of candidates, definitions or imports per
    request; bridge() is one request, python() the same work in Python,
    floor() only the reads and calls on the fakes that the bridge makes."""

    items = 10000
    unit = "candidate"
    has_floor = True

    def __init__(self, items=None):
        if items is not None:
            self.items = items

    def bridge(self):
        raise NotImplementedError

    def python(self):
        raise NotImplementedError

    def floor(self):
        raise NotImplementedError

    def check(self, ours, theirs):
        pass


@synthetic
class FakeCompletion(Synthetic):
    name = "completion, 10,000 fake candidates"

    def setup(self, env):
        super().setup(env)
        self.fake = FakeJedi(completions=fake_names(self.items))
        self.swap = swapped_jedi(self.fake)
        self.swap.__enter__()

    def teardown(self):
        self.swap.__exit__()

    def bridge(self):
        return self.b.get_completions("x.", 1, 2)

    def python(self):
        script = lsp_bridge.jedi.Script(code="x.", path="<editor>", project=self.b._jedi_project)
        return reference.completion_items(script.complete(line=1, column=2))

    def floor(self):
        for c in self.fake.completions:
            c.name, c.type
            if c.type == "function":
                c.get_signatures()[0].to_string()
            c.docstring()

    def check(self, ours, theirs):
        assert ours["error"] is None, ours["error"]
        assert ours["completions"] == theirs


class FakeHover(Synthetic):
    unit = "definition"
    mode = "compact"

    def setup(self, env):
        super().setup(env)
        self.fake = FakeJedi(definitions=fake_names(self.items))
        self.swap = swapped_jedi(self.fake)
        self.swap.__enter__()
        self.b._hover_mode = self.mode

    def teardown(self):
        self.swap.__exit__()
        self.b._hover_mode = "compact"

    def bridge(self):
        return self.b.get_hover("x", 1, 0)

    def python(self):
        script = lsp_bridge.jedi.Script(code="x", path="<editor>", project=self.b._jedi_project)
        return reference.hover_parts(self.b, script.infer(line=1, column=0))

    def floor(self):
        detailed = self.mode == "detailed"
        for d in self.fake.definitions:
            self.b._hover_mode
            d.name, d.type
            if detailed:
                d.full_name
            if d.type == "function":
                d.get_signatures()[0].to_string()
            elif d.type not in ("class", "module"):
                d.description
            if detailed:
                d.docstring()

    def check(self, ours, theirs):
        assert ours["error"] is None, ours["error"]
        assert ours["contents"]["value"] == theirs


@synthetic
class FakeHoverCompact(FakeHover):
    name = "hover compact, 10,000 fake definitions"


@synthetic
class FakeHoverDetailed(FakeHover):
    name = "hover detailed, 10,000 fake definitions"
    mode = "detailed"


@synthetic
class WordPrefixLastLine(Synthetic):
    name = "word prefix, cursor on line 10,001"
    unit = "line"
    items = 10001
    has_floor = False
    note = (
        "_get_word_prefix finds the cursor's line without splitting the buffer; "
        "the Python side splits it, as the plain version does"
    )

    def setup(self, env):
        super().setup(env)
        self.code = "\n".join(f"value_{i} = {i}" for i in range(self.items - 1)) + "\nvalue_9999"

    def bridge(self):
        return self.b._get_word_prefix(self.code, self.items, 10)

    def python(self):
        return reference.word_prefix(self.code, self.items, 10)

    def check(self, ours, theirs):
        assert ours == theirs == "value_9999", (ours, theirs)


@synthetic
class WordPrefixLongLiteral(Synthetic):
    name = "word prefix after a 2,000-character literal"
    unit = "character"
    items = 2000
    has_floor = False
    note = (
        "the pattern, searched from each start, takes time quadratic in the run of "
        "word characters; the bridge scans back from the cursor"
    )

    def setup(self, env):
        super().setup(env)
        self.code = "x = '" + "a" * self.items + "!"

    def bridge(self):
        return self.b._get_word_prefix(self.code, 1, len(self.code))

    def python(self):
        return reference.word_prefix(self.code, 1, len(self.code))

    def check(self, ours, theirs):
        assert ours == theirs == "", (ours, theirs)


def import_module_text(count):
    """`count` import statements of modules that are loaded, both forms."""
    forms = [
        "import os",
        "import os.path",
        "from collections import OrderedDict",
        "import sys, json",
        "from . import sibling",
        "from re import compile as rc",
    ]
    lines = [forms[i % len(forms)] for i in range(count)]
    return "\n".join(lines) + "\n"


@synthetic
class ImportCheck(Synthetic):
    name = "import check, 10,000 imports"
    unit = "import"
    has_floor = False
    note = (
        "the tree is parsed once beforehand and handed to both sides, so the "
        "parse is not measured; every module is already loaded. The Python side "
        "walks with ast.walk; there is no cheaper floor to subtract"
    )

    def setup(self, env):
        super().setup(env)
        self.code = import_module_text(self.items)
        self.tree = ast.parse(self.code)
        self.parse = recorded_parse(self.tree)
        self.parse.__enter__()

    def teardown(self):
        self.parse.__exit__()

    def bridge(self):
        return self.b._check_unresolved_imports(self.code)

    def python(self):
        return reference.check_unresolved_imports(self.b, self.tree)

    def check(self, ours, theirs):
        assert ours == theirs


# ---------------------------------------------------------------------------
# Memory scenarios


class Memory(Scenario):
    """request() is one request; `count` of them run on one bridge."""

    count = 10000
    real = False
    # requests before the measured pass; None: a tenth of `count`
    warmup = None
    # the pass stays within one life of a bounded state, which grows as it
    # fills: the row shows that growth and is not judged by the rule
    fills = False

    def __init__(self, count=None):
        if count is not None:
            self.count = count

    def request(self):
        raise NotImplementedError

    def bare(self):
        """The bare library calls, for the real-library scenarios."""
        return None


class FakeMemory(Memory):
    def setup(self, env):
        super().setup(env)
        names = fake_names(30)
        self.swap = swapped_jedi(
            FakeJedi(completions=names, definitions=names[:3], signatures=[fake_signature()])
        )
        self.swap.__enter__()

    def teardown(self):
        self.swap.__exit__()
        self.b._hover_mode = "compact"


@memory
class MemCompletionFake(FakeMemory):
    name = "completion (fake Jedi, 30 candidates)"

    def request(self):
        r = self.b.get_completions("x.", 1, 2)
        assert len(r["completions"]) == 30


@memory
class MemHoverFake(FakeMemory):
    name = "hover, both modes (fake Jedi)"

    def request(self):
        self.b._hover_mode = "compact"
        assert self.b.get_hover("x", 1, 0)["contents"]
        self.b._hover_mode = "detailed"
        assert self.b.get_hover("x", 1, 0)["contents"]


@memory
class MemSignatureFake(FakeMemory):
    name = "signature help (fake Jedi)"

    def request(self):
        assert self.b.get_signature_help("f(1, 2, ", 1, 8)["signatures"]


@memory
class MemErrors(FakeMemory):
    name = "failing requests (bad line)"

    def request(self):
        assert self.b.get_completions("x", 0, 0)["error"]
        assert self.b.get_hover("x", 0, 0)["error"]
        assert self.b.get_signature_help("x", 1, -1)["error"]


SMALL_MODULE = (
    "import os\n"
    "import sys\n"
    "import missing_module_for_bench\n"
    "\n"
    "def area(r):\n"
    "    unused = 1\n"
    "    return 3.14 * r * r + undefined_name\n"
)


@memory
class MemDiagnostics(Memory):
    name = "diagnostics (real libraries, 7 lines)"
    real = True

    def request(self):
        assert len(self.b.get_diagnostics(SMALL_MODULE, "calc")["diagnostics"]) == 6

    def bare(self):
        bare_diagnostics(SMALL_MODULE, "<calc>")


@memory
class MemSyntaxError(Memory):
    name = "diagnostics, syntax error (real)"
    real = True

    def request(self):
        assert len(self.b.get_diagnostics("x = (\n")["diagnostics"]) == 1

    def bare(self):
        try:
            ast.parse("x = (\n", filename="<editor>")
        except SyntaxError:
            pass


SMALL_BUFFER = "import json\nvalue = json.dumps({'a': 1}, indent=2)\nvalue.up"


@memory
class MemRealJedi(Memory):
    name = "completion + hover + signature help (real Jedi)"
    count = 200
    real = True

    def request(self):
        assert self.b.get_completions(SMALL_BUFFER, 3, 8)["completions"]
        assert self.b.get_hover(SMALL_BUFFER, 2, 14)["contents"]
        assert self.b.get_signature_help(SMALL_BUFFER, 2, 25)["signatures"]

    def bare(self):
        bare_completions(self.b, SMALL_BUFFER, 3, 8)
        bare_hover(self.b, SMALL_BUFFER, 2, 14, False)
        bare_signature_help(self.b, SMALL_BUFFER, 2, 25)


# ---------------------------------------------------------------------------
# The kept inference state: each request with the state on and off (the
# documentation cache on, warm, for both) beside bare Jedi.


class kept_state_settings:
    """The kept state on, the documentation cache on and Jedi's cross-script
    signature cache off (it would flatter repeated signature requests)."""

    def __enter__(self):
        self.kept = lsp_bridge._kept_inference()["enabled"]
        self.doc = lsp_bridge._completion_doc_cache()["enabled"]
        self.validity = jedi.settings.call_signatures_validity
        lsp_bridge._kept_inference(True)
        lsp_bridge._completion_doc_cache(True)
        jedi.settings.call_signatures_validity = 0
        return self

    def __exit__(self, *exc):
        lsp_bridge._kept_inference(self.kept)
        lsp_bridge._completion_doc_cache(self.doc)
        jedi.settings.call_signatures_validity = self.validity


class KeptCase(Scenario):
    """kept(): the bridge request on the kept state; fresh(): the same with
    the state switched off (a new jedi.Script, as before it); bare(): Jedi's
    calls for it. Each call edits the buffer (a counter line), as typing
    does. `target_ms` bounds the kept median; `target` (a ratio) bounds
    kept / bare."""

    kind = "complete"
    code, path = "", None
    target = None
    target_ms = None
    needs = ()

    def setup(self, env):
        super().setup(env)
        for name in self.needs:
            __import__(name)
        self.n = 0
        self.settings = kept_state_settings().__enter__()

    def teardown(self):
        self.settings.__exit__()

    def request_code(self):
        self.n += 1
        code = f"_edit = {self.n}\n" + self.code
        lines = code.split("\n")
        return code, len(lines), len(lines[-1])

    def ask(self):
        code, line, column = self.request_code()
        if self.kind == "hover":
            return self.b.get_hover(code, line, column - 1, self.path)
        if self.kind == "signature":
            return self.b.get_signature_help(code, line, column, self.path)
        return self.b.get_completions(code, line, column, self.path)

    def kept(self):
        lsp_bridge._kept_inference(True)
        return self.ask()

    def fresh(self):
        lsp_bridge._kept_inference(False)
        try:
            return self.ask()
        finally:
            lsp_bridge._kept_inference(True)

    def bare(self):
        code, line, column = self.request_code()
        if self.kind == "hover":
            return bare_hover(self.b, code, line, column - 1, False, self.path)
        if self.kind == "signature":
            return bare_signature_help(self.b, code, line, column, self.path)
        script = jedi.Script(
            code=code, path=script_path(self.b, self.path), project=self.b._jedi_project
        )
        return script.complete(line=line, column=column)

    def check(self, kept, fresh, bare):
        assert kept["error"] is None and fresh["error"] is None, (kept, fresh)
        if self.kind == "complete":
            labels = [i["label"] for i in kept["completions"]]
            assert labels, "no completions: the scenario measures nothing"
            assert labels == [i["label"] for i in fresh["completions"]]
            assert labels == [c.name for c in bare if not c.name.startswith("_")]
        else:
            assert bare, "Jedi found nothing"
            assert kept.get("contents") or kept.get("signatures"), kept


@kept
class KeptAfterOs(KeptCase):
    name = "kept state: completion after `os.`, all documented"
    code = "import os\nos."
    target_ms = 50


@kept
class KeptTopLevel(KeptCase):
    name = "kept state: completion, top level"
    code = "import os\nimport json\n\n"
    target_ms = 15


@kept
class KeptOsPath(KeptCase):
    name = "kept state: completion after `os.path.`"
    code = "import os\nos.path."


@kept
class KeptImport(KeptCase):
    name = "kept state: completion after `import `"
    code = "import "
    slow = True


@kept
class KeptFromPackage(KeptCase):
    name = "kept state: completion after `from email.`"
    code = "from email."
    slow = True


@kept
class KeptHover(KeptCase):
    name = "kept state: hover, json.dumps"
    kind = "hover"
    code = "import json\njson.dumps"
    target = 0.5


@kept
class KeptSignature(KeptCase):
    name = "kept state: signature help, json.dumps("
    kind = "signature"
    code = "import json\njson.dumps({}, "
    target = 0.5


@kept
class KeptNumpy(KeptCase):
    name = "kept state: completion after `np.`"
    code = "import numpy as np\nnp."
    needs = ("numpy",)
    target_ms = 60
    slow = True


@kept
class KeptPandas(KeptCase):
    name = "kept state: pandas DataFrame attribute"
    code = "import pandas as pd\ndf = pd.DataFrame({'a': [1]})\ndf."
    needs = ("pandas",)
    slow = True


def packages_of(root, prefix=""):
    """The packages under `root` (a folder), dotted, `prefix` first; none
    of tests or of the IDE."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        skipped = ("test", "tests", "idlelib", "__pycache__", "site-packages")
        dirnames[:] = sorted(d for d in dirnames if d not in skipped and not d.startswith("_"))
        if "__init__.py" in filenames and dirpath != root:
            out.append(prefix + os.path.relpath(dirpath, root).replace(os.sep, "."))
    return out


class KeptFirstSubmodules(KeptCase):
    """`from <package> import ` on a state grown by a few hundred requests,
    the first listing of that package's submodules for the state and for the
    documentation cache: each call takes the next package (the first the one
    named, 30 in all), its sides the same one; their files are parsed at
    setup. Past the last package the state starts again (and grows again
    first, in that call)."""

    slow = True
    first = ""

    def packages(self):
        return []

    def grow(self):
        for name in ("email/headerregistry", "wsgiref/handlers", "gzip"):
            src = open(os.path.join(STDLIB, name + ".py"), encoding="utf-8").read()
            lines = src.split("\n")
            for i in range(0, len(lines), 25):
                m = re.search(r"\b[a-z_]\w*\.(?=\w)", lines[i])
                if m and not lines[i].lstrip().startswith("#"):
                    code = "\n".join(lines[:i] + [lines[i][: m.end()]])
                    self.b.get_completions(code, i + 1, m.end())

    def setup(self, env):
        super().setup(env)
        names = self.packages()
        self.names = ([self.first] + [n for n in names if n != self.first])[:30]
        self.turn = {"kept": 0, "fresh": 0, "bare": 0}
        self.grow()
        # the packages' files parsed now, so that no side pays the parse that
        # the side asked first in a round would leave in parso's memory
        grammar = parso.load_grammar()
        for name in self.names:
            folder = os.path.dirname(importlib.util.find_spec(name).origin)
            for f in sorted(os.listdir(folder)):
                if f.endswith(".py"):
                    grammar.parse(path=os.path.join(folder, f), cache=True)

    def next_code(self, side):
        k = self.turn[side]
        self.turn[side] += 1
        if side == "kept" and k and k % len(self.names) == 0:
            lsp_bridge._kept_inference(True, clear=True)
            self.grow()
        self.code = f"from {self.names[k % len(self.names)]} import "
        # nor has the documentation cache seen the package (the side asked
        # first in a round would fill it for the others)
        lsp_bridge._completion_doc_cache(True, clear=True)

    def kept(self):
        self.next_code("kept")
        return super().kept()

    def fresh(self):
        self.next_code("fresh")
        return super().fresh()

    def bare(self):
        self.next_code("bare")
        return super().bare()


@kept
class KeptFirstStdlibSubmodules(KeptFirstSubmodules):
    name = "kept state: first `from email import `, then other stdlib packages"
    first = "email"

    def packages(self):
        return packages_of(STDLIB)


@kept
class KeptFirstPandasSubmodules(KeptFirstSubmodules):
    name = "kept state: first `from pandas.errors import `, then other pandas packages"
    first = "pandas.errors"
    needs = ("pandas",)

    def packages(self):
        import pandas

        return packages_of(os.path.dirname(pandas.__file__), "pandas.")


MIXED = [
    ("complete", "import os\nos.path."),
    ("complete", "import os\nimport json\n\n"),
    ("hover", "import json\njson.dumps"),
    ("signature", "import json\njson.dumps({}, "),
    ("complete", "import mod_03\nmod_03.Widget03_1('w')."),
    ("complete", "import collections\ncollections.Counter()."),
    ("hover", "import textwrap\ntextwrap.dedent"),
    ("complete", "import os\nos."),
]


class MemKeptMixed(Memory):
    """Mixed requests on the kept state, with the buffer edited on each."""

    count = 1000
    max_requests = 0

    def setup(self, env):
        super().setup(env)
        write_modules(env.workspace, workspace_modules(5))
        self.settings = kept_state_settings().__enter__()
        self.bound = lsp_bridge._kept_inference()["max_requests"]
        if self.max_requests:
            lsp_bridge._kept_inference(max_requests=self.max_requests)
        self.n = 0

    def teardown(self):
        lsp_bridge._kept_inference(max_requests=self.bound)
        self.settings.__exit__()

    def request(self):
        self.n += 1
        kind, text = MIXED[self.n % len(MIXED)]
        code = f"_edit = {self.n}\n" + text
        lines = code.split("\n")
        line, column = len(lines), len(lines[-1])
        if kind == "hover":
            r = self.b.get_hover(code, line, column - 1, "main")
        elif kind == "signature":
            r = self.b.get_signature_help(code, line, column, "main")
        else:
            r = self.b.get_completions(code, line, column, "main")
        assert r["error"] is None, r


@memory
class MemKeptMixedDefault(MemKeptMixed):
    name = "mixed requests on the kept state (default bound)"
    # 1,000 requests are half a state's life at the default bound of 2,000
    fills = True


@memory
class MemKeptMixedBound(MemKeptMixed):
    name = "mixed requests on the kept state, a new state every 125 requests"
    note = (
        "after 1,000 requests of warm-up; 125 divides the quarter of 500 requests, so "
        "each reading finds a state of the same age"
    )
    max_requests = 125
    # eight lives first: Jedi's own caches and the interpreter's interned
    # strings grow with the first states, before the pass; quarters of 500
    # requests, over which Jedi's own churn of a few KiB evens out
    warmup = 1000
    count = 2000


# ---------------------------------------------------------------------------
# Fresh processes: each side of a round is a child process running child(),
# which prints one JSON line of measurements (seconds, or counts).


class Fresh:
    """A scenario of fresh processes: `sides` maps a side's label to the
    environment it runs with; child(side) runs in the child. Every child has
    cache folders of its own; `caches` lists how they start: "first-ever"
    (empty), "filled" (what fill() left, run once in a process of its own
    before the rounds)."""

    name = ""
    note = ""
    needs = ()
    sides = {}
    caches = ("first-ever",)

    def child(self, side):
        raise NotImplementedError

    def fill(self):
        return {}


def _fresh_bridge():
    import threading

    b = lsp_bridge.LSPBridge()
    for t in threading.enumerate():
        if t.name == "LSP-corvane-preload":
            t.join()
    return b


def _complete_at_end(b, code):
    lines = code.split("\n")
    return b.get_completions(code, len(lines), len(lines[-1]))


def _timed(f):
    import time

    t = time.perf_counter()
    r = f()
    return time.perf_counter() - t, r


IMPORTING = "import os\nimport numpy as np\nimport pandas as pd\n\n"


def _fill(buffer, tails):
    """Completes each tail after `buffer` until a request stores nothing new
    in the documentation cache, then cleans up (which writes the cache on
    disk): what an earlier process leaves behind."""
    b = _fresh_bridge()
    for tail in tails:
        for n in range(8):
            before = lsp_bridge._completion_doc_cache()["stores"]
            _complete_at_end(b, buffer + f"_edit = {n}\n" + tail)
            if n and lsp_bridge._completion_doc_cache()["stores"] == before:
                break
    b.cleanup()
    return {}


@fresh
class FreshAfterIdle(Fresh):
    name = "fresh processes: first answers after a buffer was seen and 10 s idle"
    note = (
        "a new bridge answers diagnostics on a buffer importing os, numpy and pandas, "
        "then nothing for 10 s; then the first `np.`, `pd.`, `os.` completions (each "
        "fully documented) and their steady times (the median of 5 more, the buffer "
        "edited each time)"
    )
    needs = ("numpy", "pandas")
    sides = {
        "warming on": {"LSP_BRIDGE_IDLE_WARMING": "1"},
        "warming off": {"LSP_BRIDGE_IDLE_WARMING": "0"},
    }
    caches = ("first-ever", "filled")
    idle = 10.0

    def fill(self):
        # an earlier process asked the same completions, warming off
        lsp_bridge._idle_warming(False)
        return _fill(IMPORTING, ("np.", "pd.", "os."))

    def child(self, side):
        import statistics
        import time

        b = _fresh_bridge()
        b.get_diagnostics(IMPORTING)
        time.sleep(self.idle)
        out = {}
        for key, tail in (("np.", "np."), ("pd.", "pd."), ("os.", "os.")):
            t, r = _timed(functools.partial(_complete_at_end, b, IMPORTING + tail))
            assert r["error"] is None and r["completions"], r
            steady = []
            for n in range(5):
                code = IMPORTING + f"_edit = {n}\n" + tail
                s, _ = _timed(functools.partial(_complete_at_end, b, code))
                steady.append(s)
            out[f"first {key}"] = t
            out[f"steady {key}"] = statistics.median(steady)
        w = lsp_bridge._idle_warming()
        out["modules warmed"] = w["modules_warmed"]
        b.cleanup()
        return out


@fresh
class FreshWaitBehindWarming(Fresh):
    name = "fresh processes: requests while warming runs, the wait behind a step"
    note = (
        "a new bridge sees a buffer importing 20 standard modules, numpy and pandas; "
        "then a request every 50-500 ms (random, seeded) for 20 s, completion, hover and "
        "diagnostics in turn: the waits for the Jedi lock that requests had behind a "
        "warming step, and the requests' own times"
    )
    needs = ("numpy", "pandas")
    sides = {"warming on": {"LSP_BRIDGE_IDLE_WARMING": "1"}}
    caches = ("first-ever", "filled")
    modules = (
        "os",
        "json",
        "re",
        "collections",
        "argparse",
        "pathlib",
        "subprocess",
        "itertools",
        "functools",
        "typing",
        "datetime",
        "logging",
        "shutil",
        "tempfile",
        "threading",
        "asyncio",
        "random",
        "statistics",
        "textwrap",
        "dataclasses",
    )

    def fill(self):
        lsp_bridge._idle_warming(False)
        buffer = "".join(f"import {m}\n" for m in self.modules) + IMPORTING
        return _fill(buffer, [m + "." for m in self.modules] + ["np.", "pd."])

    def child(self, side):
        import random
        import statistics
        import time

        b = _fresh_bridge()
        buffer = "".join(f"import {m}\n" for m in self.modules) + IMPORTING
        b.get_diagnostics(buffer)
        rng = random.Random(21)
        times = []
        end = time.monotonic() + 20
        n = 0
        while time.monotonic() < end:
            time.sleep(rng.uniform(0.05, 0.5))
            n += 1
            m = self.modules[n % len(self.modules)]
            kind = n % 3
            if kind == 0:
                f = functools.partial(_complete_at_end, b, buffer + f"_edit = {n}\n{m}.")
            elif kind == 1:
                code = buffer + f"_edit = {n}\nos.getcwd"
                f = functools.partial(b.get_hover, code, code.count("\n") + 1, 5)
            else:
                f = functools.partial(b.get_diagnostics, buffer + f"_edit = {n}\n")
            t, _ = _timed(f)
            times.append(t)
        w = lsp_bridge._idle_warming()
        b.cleanup()
        return {
            "requests": len(times),
            "waits behind a step": w["waits"],
            "wait median": w["wait_median"],
            "wait max": w["wait_max"],
            "steps": w["steps"],
            "steps that gave way": w["gave_way"],
            "modules warmed": w["modules_warmed"],
            "request median": statistics.median(times),
            "request max": max(times),
            "idle full collection": lsp_bridge._kept_gc()["idle_collection_max"],
        }


@fresh
class FreshCollections(Fresh):
    name = "fresh processes: collector time per request, with a kept state"
    note = (
        "a new bridge builds a kept state with os, numpy and pandas (np., pd., "
        "pd.DataFrame()., np.linalg., os., json., argparse.), then 240 requests: "
        "completion (edited buffer) and diagnostics on argparse.py in turn; collector "
        "time inside requests from gc.callbacks over the last 200. `no kept state`: the "
        "same with the kept state off; `no pause`: without the collector's pause during "
        "diagnostics (`_kept_gc(pause=False)`)"
    )
    needs = ("numpy", "pandas")
    sides = {
        "kept state, freezing": {"LSP_BRIDGE_KEPT_GC": "1", "KEPT": "1"},
        "kept state, freezing, no pause": {"LSP_BRIDGE_KEPT_GC": "1", "KEPT": "1", "PAUSE": "0"},
        "kept state, no freezing": {"LSP_BRIDGE_KEPT_GC": "0", "KEPT": "1"},
        "no kept state": {"LSP_BRIDGE_KEPT_GC": "0", "KEPT": "0"},
    }

    def child(self, side):
        import gc
        import statistics
        import sysconfig
        import time
        from pathlib import Path

        lsp_bridge._idle_warming(False)
        if os.environ.get("KEPT") == "0":
            lsp_bridge._kept_inference(False)
        if os.environ.get("PAUSE") == "0":
            lsp_bridge._kept_gc(pause=False)
        b = _fresh_bridge()
        src = (Path(sysconfig.get_paths()["stdlib"]) / "argparse.py").read_text()
        for code in (
            "import os\nos.",
            "import numpy as np\nnp.",
            "import pandas as pd\npd.",
            "import json\njson.",
            "import argparse\nargparse.",
            "import numpy as np\nnp.linalg.",
            "import pandas as pd\npd.DataFrame().",
        ):
            for _ in range(2):
                _complete_at_end(b, code)
        if lsp_bridge._kept_gc()["enabled"]:
            gc.collect()  # what the idle worker does once the state has grown
        spent = [0]
        pauses = []
        start = [0]

        def cb(phase, info):
            if phase == "start":
                start[0] = time.perf_counter_ns()
            else:
                d = time.perf_counter_ns() - start[0]
                spent[0] += d
                pauses.append(d)

        gc.callbacks.append(cb)
        rows = {"diag": [], "comp": []}
        for i in range(240):
            if i % 2:
                kind, f = "diag", functools.partial(b.get_diagnostics, src + f"\n_edit = {i}\n")
            else:
                tail = ("np.ar", "os.pa", "np.linalg.", "pd.Da")[i // 2 % 4]
                code = IMPORTING + f"_edit = {i}\n" + tail
                kind, f = "comp", functools.partial(_complete_at_end, b, code)
            g, p = spent[0], len(pauses)
            t, _ = _timed(f)
            rows[kind].append((t, (spent[0] - g) / 1e9, max(pauses[p:], default=0) / 1e9))
        gc.callbacks.remove(cb)
        out = {}
        for kind, label in (("diag", "diagnostics argparse.py"), ("comp", "completion")):
            r = rows[kind][20:]
            out[f"{label} median"] = statistics.median(x[0] for x in r)
            out[f"{label} collector per request"] = statistics.mean(x[1] for x in r)
            out[f"{label} longest pause"] = max(x[2] for x in r)
        total = sum(x[0] for k in rows for x in rows[k][20:])
        out["collector share %"] = 100 * sum(x[1] for k in rows for x in rows[k][20:]) / total
        out["tracked objects"] = len(gc.get_objects())
        b.cleanup()
        return out
