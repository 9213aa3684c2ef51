"""A kernel in miniature: one bridge, two user modules, one request of each kind.

--verbose shows the bridge's debug lines too (every request, counts, samples).
"""

import argparse
import json
import logging
import threading

from corvane_master.python_server.lsp_bridge import LSPBridge

MODULES = {
    "geometry": (
        "import math\n\n"
        "def area(radius: float) -> float:\n"
        '    """Area of a circle of the given radius."""\n'
        "    return math.pi * radius ** 2\n"
    ),
}

BUFFER = "import geometry\nimport missing_module\ngeometry.ar\ngeometry.area(2.0)\n"


def show(title, result):
    print(f"== {title}")
    print(json.dumps(result, indent=2)[:1500])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--verbose", action="store_true", help="log the bridge's debug lines")
    args = parser.parse_args(argv)
    logging.basicConfig(
        level=logging.DEBUG if args.verbose else logging.INFO,
        format="%(levelname)s %(name)s: %(message)s",
    )
    # parso's debug lines (its diff parser and cache) would drown the bridge's.
    logging.getLogger("parso").setLevel(logging.WARNING)
    bridge = LSPBridge()
    try:
        show(
            "completion at 'geometry.ar'",
            bridge.get_completions(BUFFER, 3, 11, path="main", modules=MODULES),
        )
        show("hover on 'area'", bridge.get_hover(BUFFER, 4, 11, path="main", modules=MODULES))
        show(
            "signature help inside 'area('",
            bridge.get_signature_help(BUFFER, 4, 14, path="main", modules=MODULES),
        )
        show("diagnostics", bridge.get_diagnostics(BUFFER, "main"))
    finally:
        for t in threading.enumerate():
            if t.name == "LSP-corvane-preload":
                t.join()
        bridge.cleanup()


if __name__ == "__main__":
    main()
