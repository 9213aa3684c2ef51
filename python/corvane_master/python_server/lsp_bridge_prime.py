"""Fills a documentation cache folder with the documentation workers.

    python -m corvane_master.python_server.lsp_bridge_prime [options] MODULE...

Documents the top level of a plain buffer and each module's completion list
(``import X\\nX.``), and with ``--folder DIR`` every module the ``.py`` files
under DIR import, in worker processes (docs/doc-workers.md), into the cache
folder: ``--cache DIR``, else the one ``LSP_BRIDGE_CACHE_DIR`` names, else
the user's. One line of progress a module goes to standard error. Records
are valid for kernels of this interpreter whose bridge's project has the
same paths: by default those ``update_sys_paths(sys.path)`` makes with this
interpreter's import paths (``--paths`` names others, ``--no-paths`` keeps a
new bridge's project).
"""

import argparse
import ast
import os
import sys
import time


def folder_imports(folder):
    """The absolute imports of the ``.py`` files under `folder`, in order met,
    without the modules the folder itself holds."""
    local, names = set(), []
    files = []
    for root, dirs, entries in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for entry in sorted(entries):
            if entry.endswith(".py"):
                files.append(os.path.join(root, entry))
                local.add(entry[:-3])
        local.update(dirs)
    for path in files:
        try:
            with open(path, "rb") as f:
                tree = ast.parse(f.read(), path)
        except (OSError, SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                found = [a.name for a in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                found = [node.module]
            else:
                continue
            for name in found:
                top = name.split(".")[0]
                if top in local or top == "__future__":
                    continue
                for n in (top, name):
                    if n not in names:
                        names.append(n)
    return names


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m corvane_master.python_server.lsp_bridge_prime",
        description="Fill a documentation cache folder with the documentation workers.",
    )
    parser.add_argument("modules", nargs="*", help="modules whose completion lists to document")
    parser.add_argument(
        "--folder",
        action="append",
        default=[],
        help="also every module a folder's .py files import",
    )
    parser.add_argument(
        "--cache", help="the cache folder to fill (default: LSP_BRIDGE_CACHE_DIR, else the user's)"
    )
    parser.add_argument(
        "--workers", type=int, default=0, help="worker processes (default: a core each but one)"
    )
    parser.add_argument(
        "--paths", nargs="*", help="the kernel's import paths (default: this interpreter's)"
    )
    parser.add_argument("--no-paths", action="store_true", help="keep a new bridge's project paths")
    parser.add_argument("--timeout", type=float, default=3600.0, help="seconds to wait at most")
    args = parser.parse_args(argv)

    os.environ["LSP_BRIDGE_IDLE_WARMING"] = "0"  # this process hands the modules over itself
    from corvane_master.python_server import _doc_pool
    from corvane_master.python_server import lsp_bridge

    if args.cache:
        lsp_bridge._persisted_doc_cache(os.path.abspath(args.cache))
    store = lsp_bridge._persisted_doc_cache()["directory"]
    if not store:
        parser.error(
            "the cache on disk is off (LSP_BRIDGE_CACHE_DIR is empty): name one with --cache"
        )
    names = [""]
    for name in list(args.modules) + [n for f in args.folder for n in folder_imports(f)]:
        if name not in names:
            names.append(name)
    bridge = lsp_bridge.LSPBridge()
    try:
        if not args.no_paths:
            paths = args.paths if args.paths is not None else [p for p in sys.path if p]
            bridge.update_sys_paths(list(paths))
        pool = _doc_pool.pool(args.workers or _doc_pool.default_size() or 1)
        print(f"priming {store} with {pool.size} workers: {len(names)} lists", file=sys.stderr)
        started = time.monotonic()
        pool.submit(bridge, names)
        printed = 0
        deadline = started + args.timeout
        while True:
            finished = pool.wait_idle(0.2)
            s = pool.stats()
            for name in s["done_names"][printed:]:
                printed += 1
                print(
                    f"[{printed + s['failed'] + s['lost']}/{len(names)}] {name or '(top level)'}"
                    f"  {time.monotonic() - started:.1f} s",
                    file=sys.stderr,
                )
            if finished or time.monotonic() > deadline:
                break
        s = pool.stats()
        print(
            f"done: {s['done']} documented, {s['failed']} failed, {s['lost']} lost, "
            f"{time.monotonic() - started:.1f} s",
            file=sys.stderr,
        )
        return 0 if finished and not (s["failed"] or s["lost"]) else 1
    finally:
        bridge.cleanup()
        _doc_pool.close(0.5)


if __name__ == "__main__":
    sys.exit(main())
