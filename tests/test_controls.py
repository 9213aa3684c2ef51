"""The private controls' refusals: each bad argument is refused with its own
error before the control changes anything."""

import re

import pytest

from corvane_master.python_server import lsp_bridge as mod

BOOL = "enabled must be a bool or None, not int"

REFUSED = [
    ("_completion_doc_cache", (1,), {}, TypeError, BOOL),
    ("_completion_doc_cache", (), {"capacity": -1}, ValueError, "capacity must be positive"),
    ("_persisted_doc_cache", (), {"max_records": -1}, ValueError, "max_records must be positive"),
    (
        "_persisted_doc_cache",
        ("relative",),
        {},
        ValueError,
        'directory must be an absolute path, or ""',
    ),
    (
        "_persisted_doc_cache",
        (),
        {"base": "relative"},
        ValueError,
        'base must be an absolute path, or ""',
    ),
    ("_kept_inference", (1,), {}, TypeError, BOOL),
    (
        "_kept_inference",
        (),
        {"max_entries": -1},
        ValueError,
        "max_requests and max_entries must be positive",
    ),
    ("_idle_warming", (1,), {}, TypeError, BOOL),
    ("_idle_warming", (), {"workers": -2}, ValueError, "workers must not be negative"),
    (
        "_idle_warming",
        (),
        {"max_memory": -1},
        ValueError,
        "max_modules and max_memory must be positive",
    ),
    ("_idle_warming", (), {"idle_delay": -0.5}, ValueError, "idle_delay must not be negative"),
    ("_idle_warming", (), {"split_after": -1}, ValueError, "split_after must not be negative"),
    (
        "_idle_warming",
        (),
        {"share": (2, 2, 0)},
        ValueError,
        "share must be (part, parts, start[, claims]), part < parts",
    ),
    ("_kept_gc", (1,), {}, TypeError, BOOL),
    # the settings share the switch's check, and its text
    ("_kept_gc", (), {"tidy": 1}, TypeError, BOOL),
    ("_kept_gc", (), {"pause": 1}, TypeError, BOOL),
]


@pytest.mark.parametrize("name, args, kwargs, error, text", REFUSED)
def test_a_control_refuses_a_bad_argument_with_its_text(name, args, kwargs, error, text):
    with pytest.raises(error, match=f"^{re.escape(text)}$"):
        getattr(mod, name)(*args, **kwargs)


def test_the_first_bad_argument_is_the_one_reported():
    # _idle_warming checks workers, then the switch, then the limits, then the delay
    with pytest.raises(ValueError, match="^workers"):
        mod._idle_warming(1, workers=-2, max_modules=-1, idle_delay=-1)
    with pytest.raises(TypeError, match="^enabled"):
        mod._idle_warming(1, max_modules=-1, idle_delay=-1)
    with pytest.raises(ValueError, match="^max_modules"):
        mod._idle_warming(max_modules=-1, idle_delay=-1)
    with pytest.raises(ValueError, match="^capacity"):
        mod._completion_doc_cache(1, capacity=-1)
