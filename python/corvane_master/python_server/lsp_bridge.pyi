"""In-process Python language intelligence for a Monaco editor."""

import logging
import re
from typing import Any, Dict, List, Optional

PYFLAKES_AVAILABLE: bool
PYLSP_AVAILABLE: bool
logger: logging.Logger
JEDI_TO_MONACO_KIND: Dict[str, int]
MONACO_MARKER_SEVERITY_ERROR: int
MONACO_MARKER_SEVERITY_WARNING: int
PYFLAKES_MESSAGE_PATTERN: re.Pattern[str]
IMPORT_ALIAS_PATTERN: re.Pattern[str]

class LSPBridge:
    _workspace_path: Optional[str]
    _python_server_path: str
    _stubs_path: str
    _jedi_project: Any
    _hover_mode: str
    _temp_dir: Any

    def __init__(self) -> None: ...
    def preload_corvane_module(self) -> None: ...
    def preload_corvane_module_async(self) -> None: ...
    def cleanup(self) -> None: ...
    def update_sys_paths(self, new_paths: List[str]) -> None: ...
    def _get_word_prefix(self, code: str, line: int, column: int) -> str: ...
    def _format_signature(self, signature) -> str: ...
    def _is_module_name(self, path: str) -> bool: ...
    def sync_modules(self, modules: Dict[str, str], dirty_files: Optional[Dict[str, str]] = None) -> None: ...
    def delete_module(self, module_name: str) -> None: ...
    def get_completions(
        self,
        code: str,
        line: int,
        column: int,
        path: Optional[str] = None,
        modules: Optional[Dict[str, str]] = None,
        dirty_files: Optional[Dict[str, str]] = None,
    ) -> Dict[str, Any]: ...
    def set_workspace(self, workspace_path: str) -> None: ...
