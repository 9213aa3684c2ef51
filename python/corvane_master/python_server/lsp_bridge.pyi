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

# internal: the completion documentation cache's switch, for tests and benchmarks
def _completion_doc_cache(
    enabled: Optional[bool] = None, *, clear: bool = False, capacity: int = 0
) -> Dict[str, Any]: ...

# internal: the documentation cache on disk, for tests and benchmarks
def _persisted_doc_cache(
    directory: Optional[str] = None,
    *,
    flush: bool = False,
    max_records: int = 0,
    base: Optional[str] = None,
) -> Dict[str, Any]: ...
def _persisted_doc_cache_modules() -> List[str]: ...

# internal: the kept inference state's switch, for tests and benchmarks
def _kept_inference(
    enabled: Optional[bool] = None,
    *,
    clear: bool = False,
    max_requests: int = 0,
    max_entries: int = 0,
    off: Optional[List[str]] = None,
) -> Dict[str, Any]: ...

# internal: idle warming's switch, for tests and benchmarks
def _idle_warming(
    enabled: Optional[bool] = None,
    *,
    clear: bool = False,
    idle_delay: Optional[float] = None,
    max_modules: int = 0,
    max_memory: int = 0,
) -> Dict[str, Any]: ...

# internal: the switch of freezing what survives full collections, for tests and benchmarks
def _kept_gc(
    enabled: Optional[bool] = None, *, tidy: Optional[bool] = None, pause: Optional[bool] = None
) -> Dict[str, Any]: ...

# the time limit of each position request's Jedi work, for the process (docs/reliability.md)
def set_request_time_limit(seconds: Optional[float], /) -> Optional[float]: ...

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
    def set_hover_mode(self, mode: str) -> None: ...
    def update_sys_paths(self, new_paths: List[str]) -> None: ...
    def _get_word_prefix(self, code: str, line: int, column: int) -> str: ...
    def _format_signature(self, signature) -> str: ...
    def _format_compact_hover(self, definition) -> Optional[str]: ...
    def _get_type_description(self, definition, fallback_type: str) -> str: ...
    def _is_module_name(self, path: str) -> bool: ...
    def sync_modules(
        self, modules: Dict[str, str], dirty_files: Optional[Dict[str, str]] = None
    ) -> None: ...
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
    def get_signature_help(
        self,
        code: str,
        line: int,
        column: int,
        path: Optional[str] = None,
        modules: Optional[Dict[str, str]] = None,
        dirty_files: Optional[Dict[str, str]] = None,
    ) -> Dict[str, Any]: ...
    def get_hover(
        self,
        code: str,
        line: int,
        column: int,
        path: Optional[str] = None,
        modules: Optional[Dict[str, str]] = None,
        dirty_files: Optional[Dict[str, str]] = None,
    ) -> Dict[str, Any]: ...
    def get_diagnostics(self, code: str, module_name: Optional[str] = None) -> Dict[str, Any]: ...
    def _run_pyflakes(self, code: str, filename: str) -> List[Dict[str, Any]]: ...
    def _parse_pyflakes_message(self, message: str, severity: int) -> Optional[Dict[str, Any]]: ...
    def _check_unresolved_imports(
        self, code: str, module_name: Optional[str] = None
    ) -> List[Dict[str, Any]]: ...
    def _can_resolve_import(self, module_name: str) -> bool: ...
