"""The sources' layers: each folder of src/lsp_bridge includes only from its
own folder and those below it (docs/layout.md). That CMakeLists.txt lists
every source is test_tools.py's test_cmake_lists_every_source_file."""

import re
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parent.parent / "src" / "lsp_bridge"

# The layers, bottom first. A file includes headers of its own layer and the
# ones before it; the files at the top of src/lsp_bridge (module.cpp,
# lifecycle.cpp, fork_handler.cpp) may include any of them, and their
# headers are for each other only.
LAYERS = ("core", "files", "kept", "cache", "work", "workspace", "background", "requests")
TOP = len(LAYERS)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rank(sources, path):
    """The layer of a file under `sources`: its index in LAYERS, TOP for the
    files at the root, None for a folder that is not a layer."""
    parts = path.relative_to(sources).parts
    if len(parts) == 1:
        return TOP
    return LAYERS.index(parts[0]) if len(parts) == 2 and parts[0] in LAYERS else None


def resolve(sources, source, name):
    """The file a quoted include names, looked up as the compiler does: beside
    the including file, then under `sources` (the include path)."""
    for base in (source.parent, sources):
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def layer_faults(sources):
    """Every include of a source under `sources` that names no file of the
    tree or reaches a layer above the including file's, and every source
    outside the layers, as text lines."""
    faults = []
    for path in sorted(sources.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        where = path.relative_to(sources)
        own = rank(sources, path)
        if own is None:
            faults.append(f"{where}: not in a layer folder")
            continue
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = resolve(sources, path, name)
            if target is None or sources.resolve() not in target.parents:
                faults.append(f'{where}: #include "{name}" names no file of the tree')
                continue
            layer = rank(sources.resolve(), target)
            if layer is None or layer > own:
                up = target.relative_to(sources.resolve())
                faults.append(f'{where}: #include "{name}" reaches up to {up}')
    return faults


def test_includes_only_reach_down():
    assert list(SOURCES.rglob("*.cpp"))
    assert layer_faults(SOURCES) == []


def test_every_layer_folder_says_what_it_holds():
    folders = sorted(p.name for p in SOURCES.iterdir() if p.is_dir())
    assert folders == sorted(LAYERS)
    assert [f for f in folders if not (SOURCES / f / "README.md").is_file()] == []


@pytest.mark.parametrize(
    ("where", "line", "fault"),
    [
        ("core/probe.hpp", '#include "kept/kept_layer.hpp"', "reaches up to kept/kept_layer.hpp"),
        ("kept/probe.hpp", '#include "../background/idle_warming.hpp"', "reaches up to background"),
        ("background/probe.hpp", '#include "requests/request.hpp"', "reaches up to requests"),
        ("core/probe.hpp", '#include "../fork.hpp"', "reaches up to fork.hpp"),
        ("core/probe.hpp", '#include "no_such.hpp"', "names no file"),
        ("core/probe.hpp", '#include "../../outside.hpp"', "names no file"),
        ("stray/probe.hpp", '#include "core/helpers.hpp"', "not in a layer folder"),
    ],
)
def test_the_check_finds_a_fault(tmp_path, where, line, fault):
    """The check on a small tree: the layers' own includes pass, and one that
    breaks the rule is reported once."""
    sources = tmp_path / "lsp_bridge"
    files = {
        "module.cpp": '#include "background/idle_warming.hpp"\n#include "fork.hpp"\n',
        "fork.hpp": '#include "kept/kept_layer.hpp"\n',
        "core/helpers.hpp": "#pragma once\n",
        "kept/kept_layer.hpp": '#include "core/helpers.hpp"\n',
        "background/idle_warming.hpp": '#include "kept/kept_layer.hpp"\n#include "own.hpp"\n',
        "background/own.hpp": "#pragma once\n",
        "requests/request.hpp": '#include "background/idle_warming.hpp"\n',
    }
    (tmp_path / "outside.hpp").write_text("", encoding="utf-8")
    for name, text in files.items():
        (sources / name).parent.mkdir(parents=True, exist_ok=True)
        (sources / name).write_text(text, encoding="utf-8")
    assert layer_faults(sources) == []
    (sources / where).parent.mkdir(exist_ok=True)
    (sources / where).write_text(f"#pragma once\n{line}\n", encoding="utf-8")
    found = layer_faults(sources)
    assert len(found) == 1 and found[0].startswith(where) and fault in found[0], found
