"""The bridge's presentation steps written in Python: the reference the fuzz
tests hold the extension's steps against, and the Python side of the
benchmark's comparisons (bench/scenarios.py imports this file from here).
A function named after a step of the extension does what that step does,
failures included; the package does not ship this file."""

import ast
import os
import re
import sys

from corvane_master.python_server import lsp_bridge

WORD_PATTERN = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*$")


def format_signature(sig):
    """_format_signature: the parameter list of a Jedi signature."""
    try:
        full = sig.to_string()
        i = full.find("(")
        return full[i:] if i >= 0 else full
    except (AttributeError, TypeError):
        pass
    try:
        return "(" + ", ".join([p.to_string() for p in sig.params]) + ")"
    except (AttributeError, TypeError):
        return ""


def type_description(definition, fallback):
    """_get_type_description: a name's description, else `fallback`."""
    if hasattr(definition, "description") and definition.description:
        if not isinstance(definition.description, str):
            raise TypeError("description is not text")
        return definition.description
    return fallback


def compact_hover(d, format_signature=format_signature, type_description=type_description):
    """_format_compact_hover, with the two steps it calls (the tests pass the
    extension's own, to check this step alone)."""
    try:
        name = d.name or ""
        t = d.type
        if t == "function":
            try:
                sigs = d.get_signatures()
                body = f"(function) {name}" + (format_signature(sigs[0]) if sigs else "")
            except Exception:
                body = f"(function) {name}"
        elif t == "class":
            body = f"(class) {name}"
        elif t == "module":
            body = f"(module) {name}"
        else:
            type_desc = type_description(d, t)  # read before any text is built
            body = f"({t}) {name}: {type_desc}"
        return "```python\n" + body + "\n```"
    except Exception as e:
        "[LSP] Error formatting compact hover: " + str(e)  # the debug line's text
        return None


def hover_parts(bridge, definitions):
    """The hover text of `definitions` in the bridge's hover mode."""
    parts = []
    for d in definitions:
        if bridge._hover_mode == "compact":
            s = compact_hover(d)
            if s:
                parts.append(s)
            continue
        full_name = d.full_name or d.name
        kind = d.type
        if kind == "function":
            try:
                sigs = d.get_signatures()
                body = f"{full_name}{format_signature(sigs[0])}" if sigs else f"{full_name}"
            except Exception:
                body = f"{full_name}"
        elif kind == "class":
            body = f"class {full_name}"
        elif kind == "module":
            body = f"module {full_name}"
        else:
            body = f"{full_name}: {type_description(d, kind)}"
        parts.append(f"```python\n{body}\n```")
        try:
            doc = d.docstring()
            if doc:
                parts.append(doc)
        except Exception:
            pass
    return "\n\n---\n\n".join(parts) if parts else None


def completion_items(completions, show_underscores=False):
    """The completion items of Jedi's completions."""
    kinds = lsp_bridge.JEDI_TO_MONACO_KIND
    items = []
    for c in completions:
        name = c.name
        if not show_underscores and name.startswith("_"):
            continue
        kind = c.type
        item = {"label": name, "kind": kinds.get(kind, 4), "insertText": name}
        if kind == "function":
            try:
                sigs = c.get_signatures()
                if sigs:
                    item["detail"] = format_signature(sigs[0])
            except Exception:
                pass
        try:
            doc = c.docstring()
            if doc:
                item["documentation"] = doc
        except Exception:
            pass
        items.append(item)
    return items


def is_module_name(p):
    """_is_module_name: a workspace module's name, not a path."""
    if p == "" or os.sep in p or "/" in p or "\\" in p or p[:1] in ("<", "."):
        return False
    return p.isidentifier()


def word_prefix(code, line, column):
    """_get_word_prefix: the identifier that ends at the cursor."""
    lines = code.split("\n")
    if line < 1 or line > len(lines):
        return ""
    m = WORD_PATTERN.search(lines[line - 1][:column])
    return m.group(0) if m else ""


def parse_pyflakes(message, severity):
    """_parse_pyflakes_message: one line of pyflakes' report as a marker."""
    if not message:
        return None
    try:
        m = lsp_bridge.PYFLAKES_MESSAGE_PATTERN.match(message)
        if not m:
            return None
        lineno = int(m.group(2))
        colno = int(m.group(3)) if m.group(3) else 1
        msg = m.group(4)
        end = colno + 1
        name = re.match(r"^'([^']+)'", msg)
        if name:
            end = colno + len(name.group(1))
        return {
            "startLineNumber": lineno,
            "startColumn": colno,
            "endLineNumber": lineno,
            "endColumn": end,
            "message": msg,
            "severity": severity,
        }
    except Exception:
        return None


def can_resolve_import(bridge, name):
    """_can_resolve_import: a loaded module, a workspace file or one found."""
    try:
        if name in sys.modules:
            return True
        if bridge._temp_dir is not None:
            if os.path.exists(os.path.join(bridge._temp_dir.name, f"{name}.py")):
                return True
        return lsp_bridge.importlib.util.find_spec(name) is not None
    except (ImportError, ValueError, AttributeError):
        return False


def check_unresolved_imports(bridge, tree):
    """The markers of the import statements of `tree` that do not resolve."""
    diagnostics = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            names = [node.module] if node.module else []
        else:
            continue
        for name in names:
            if not can_resolve_import(bridge, name):
                diagnostics.append(
                    {
                        "startLineNumber": node.lineno,
                        "startColumn": node.col_offset + 1,
                        "endLineNumber": node.end_lineno or node.lineno,
                        "endColumn": (node.end_col_offset or node.col_offset) + 1,
                        "message": f"import '{name}' could not be resolved",
                        "severity": 8,
                    }
                )
    return diagnostics
