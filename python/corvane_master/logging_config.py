"""Stand-in for the product's logging module.

The product ships its own; this one offers the two names the language
bridge imports, with the same contract: ``get_logger(name)`` returns a
standard :mod:`logging` logger, and ``setup_logging_subprocess`` prepares
logging in a child process.
"""

import logging
import sys

_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


def get_logger(name: str) -> logging.Logger:
    """Return the standard logger called ``name``."""
    return logging.getLogger(name)


def setup_logging_subprocess(level: int = logging.INFO) -> None:
    """Send the records of a child process to its standard error stream."""
    root = logging.getLogger()
    if not any(getattr(h, "_corvane_subprocess", False) for h in root.handlers):
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter(_FORMAT))
        handler._corvane_subprocess = True
        root.addHandler(handler)
    root.setLevel(level)
