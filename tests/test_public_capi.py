"""The extension reads Python objects through the public C-API only, and
looking at Jedi's objects leaves them as they were."""

import gc
import re
import tracemalloc
from pathlib import Path

from corvane_master.python_server import lsp_bridge as mod

SOURCES = Path(__file__).resolve().parent.parent / "src" / "lsp_bridge"
PRIVATE = re.compile(r"\b_Py[A-Za-z_]+|->tp_dict\b|tp_version_tag|->co_name\b")


def test_sources_use_no_private_c_api():
    found = [
        f"{path.relative_to(SOURCES)}:{n}: {line.strip()}"
        for path in sorted(SOURCES.rglob("*"))
        if path.suffix in (".cpp", ".hpp")
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if PRIVATE.search(line)
    ]
    assert list(SOURCES.rglob("*.cpp")) and found == []


MODELS = (
    "class User:\n    def __init__(self, name):\n        self.name = name\n\n\n"
    "def make(n):\n    return User(n)\n"
)
CODE = "import models, os, json\nu = models.make('a')\nu.na"


def test_classifying_the_kept_state_creates_no_instance_dicts(bridge):
    """After each request the kept state's memo entries are classified, which
    reads the instance attributes of Jedi's and parso's objects. The
    interpreter keeps those attributes inline until something asks for
    `__dict__`; the classification must not be what asks. Asking here, with
    allocations traced to their innermost frame, tells who made each dict."""
    before = mod._kept_inference()
    mod._kept_inference(True, clear=True, off=[])
    bridge.sync_modules({"models": MODELS})

    def request():
        return bridge.get_completions(CODE, 3, 4, "main")

    tracing = tracemalloc.is_tracing()
    if not tracing:
        tracemalloc.start(1)
    try:
        for _ in range(3):
            assert "name" in [item["label"] for item in request()["completions"]]
        assert mod._kept_inference()["entries"] > 0
        here = (request.__code__.co_filename, request.__code__.co_firstlineno + 1)
        objects = [
            o
            for o in gc.get_objects()
            if str(getattr(type(o), "__module__", "")).startswith(("jedi", "parso"))
            and type(o).__flags__ & (1 << 4)
        ]  # a managed instance dict
        made = [
            o
            for o in objects
            if (tb := tracemalloc.get_object_traceback(o.__dict__))
            and (tb[0].filename, tb[0].lineno) == here
        ]
    finally:
        if not tracing:
            tracemalloc.stop()
        mod._kept_inference(before["enabled"], clear=True, off=[])
    assert len(objects) > 1000
    assert made == []
