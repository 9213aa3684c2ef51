"""The registry of process-wide state (state_registry.hpp) lists every
process-wide mutable variable of the sources, and only those; errors are
dropped through the counted helper, never by a bare clear or an empty
handler."""

import re
from pathlib import Path

import pytest

from state_scan import scan_source, scan_tree

SOURCES = Path(__file__).resolve().parent.parent / "src" / "lsp_bridge"
REGISTRY = next(SOURCES.rglob("state_registry.hpp"))
ROW = re.compile(
    r'\{"([^"]+)",\s*"([^"]+)",\s*(\w+),\s*(\w+),\s*(\w+),\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\}'
)
ENUM = re.compile(r"enum class (\w+) \{(.*?)\};", re.S)


def registry_rows():
    text = REGISTRY.read_text(encoding="utf-8")
    enums = {name: set(re.findall(r"^\s*(\w+),", body, re.M)) for name, body in ENUM.findall(text)}
    table = text[text.index("entries[] = {") :]
    return enums, ROW.findall(table), table.count('\n    {"')


def test_every_process_wide_variable_has_one_row_and_every_row_a_variable():
    enums, rows, row_starts = registry_rows()
    assert len(rows) == row_starts > 40  # every row read
    listed = [(owner, name) for name, owner, *_ in rows]
    assert len(set(listed)) == len(listed), "a row twice"
    for name, _, guard, lifetime, fork, note in rows:
        assert guard in enums["Guard"] and lifetime in enums["Lifetime"]
        assert fork in enums["AtFork"] and note.strip('" ')
        # a thread_local is its own thread's, for that thread's life
        assert (guard == "own_thread") == (lifetime == "per_thread"), name
    found = scan_tree(SOURCES)
    assert len(set(found)) == len(found), "two variables under one name in one file"
    missing = sorted(set(found) - set(listed))
    stale = sorted(set(listed) - set(found))
    assert missing == [], "process-wide variables without a row in state_registry.hpp"
    assert stale == [], "rows of state_registry.hpp without a variable"


SNIPPETS = [
    # (source, what the scan finds)
    ("namespace lsp { int hits = 0; }", ["hits"]),
    ("namespace { std::atomic<int> waiting{0}; }", ["waiting"]),
    ("namespace { Watch *watch = new Watch; }", ["watch"]),
    ("nb::object &held = *new nb::object;", ["held"]),
    ("void (*report)(long long) = nullptr;", ["report"]),
    ("thread_local Entry *current = nullptr;", ["current"]),
    ("unsigned long long a = 0, b = 0;", ["a", "b"]),
    ("const char *name = nullptr;", ["name"]),  # the pointer is not const
    ("Settle &settle() {\n    static Settle s;\n    return s;\n}", ["settle::s"]),
    (
        "bool f(int x) {\n    if (x) {\n        static bool told = false;\n    }\n"
        "    return [] { static int n = 0; return ++n; }();\n}",
        ["f::told", "f::n"],
    ),
    ("int g() {\n    thread_local const char *floor = nullptr;\n    return 0;\n}", ["g::floor"]),
    (
        "struct Log {\n    static int count;\n    int own = 0;\n    static void f();\n};",
        ["Log::count"],
    ),
    ("constexpr Py_ssize_t limit = 100'000;\nint after = 1;", ["after"]),
    # not process-wide mutable state
    ('constexpr int limit = 3;\nconst std::string text = "x";', []),
    ("PyObject *const fixed = nullptr;\nextern thread_local Inside this_entry;", []),
    ("void install();\nPyObject *stopped_text();\nnb::object f(int depth = 0);", []),
    ('PyMethodDef stop_def = {"_stop", stop, METH_NOARGS, nullptr};', []),
    ("struct State;\nstruct Counts {\n    int n = 0;\n};\nusing Map = std::map<int, int>;", []),
    (
        'int h() {\n    static const char *const kwlist[] = {"a", nullptr};\n    int local = 0;\n'
        "    return local;\n}",
        [],
    ),
    (
        '// int commented = 0;\n/* int hidden = 0; */\nconst char *text = "int quoted = 0;";',
        ["text"],
    ),
    (
        "DocSplit::DocSplit(int c) : c_(c), n_{0} {\n    static int made = 0;\n}",
        ["DocSplit::DocSplit::made"],
    ),
]


@pytest.mark.parametrize("source, names", SNIPPETS)
def test_the_scan_finds_exactly_the_mutable_variables(source, names):
    assert scan_source(source) == names


BARE = re.compile(r"\bPyErr_Clear\s*\(|catch\s*\([^)]*\)\s*\{\s*\}|python_error\s*&\w*\)\s*\{\s*\}")


def test_errors_are_dropped_through_the_counting_helper():
    """A clear or a handler that drops an error goes through drop_error() or
    count_dropped() (helpers.hpp), whose counts a private control shows."""
    found = []
    for path in sorted(SOURCES.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        text = re.sub(r"//[^\n]*", "", path.read_text(encoding="utf-8"))
        for m in BARE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            found.append(f"{path.name}:{line}: {m.group(0)}")
    # drop_error itself clears
    assert [f for f in found if not f.startswith("helpers.cpp")] == []
    assert len(found) == 1
