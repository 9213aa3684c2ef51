"""The process-wide mutable variables of C++ sources, found by reading them.

A small reader, not a compiler: comments, literals and preprocessor lines are
blanked, the rest is split into tokens and walked with a stack of scopes
(namespace, class, function body, block, brace initializer). It reports:

- a variable defined at namespace scope that is not constant (`extern`
  declarations are not definitions; `constexpr` and top-level `const` objects
  are constants; a pointer is constant when `const` follows its last `*`);
- a function's `static` or `thread_local` variable that is not constant;
- a class's `static` data member that is not constant.

Tables the C-API takes by non-const pointer and never writes (method, slot,
spec, member and module definitions) are left out by their type.

Each is named as the registry names it: `name` at namespace scope,
`function::name` inside a function, `Class::name` for a static member.
"""

import re
from pathlib import Path

C_API_TABLES = {
    "PyMethodDef",
    "PyType_Slot",
    "PyType_Spec",
    "PyGetSetDef",
    "PyMemberDef",
    "PyModuleDef",
    "PyModuleDef_Slot",
}
QUALIFIERS = {"const", "noexcept", "override", "final", "mutable", "volatile", "&", "&&"}
NOT_NAMES = {
    "const",
    "volatile",
    "unsigned",
    "signed",
    "long",
    "short",
    "int",
    "char",
    "bool",
    "double",
    "float",
    "void",
    "auto",
    "struct",
    "class",
}

_TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|::|->|&&|\"\"|''|\S")


def _blank(text: str) -> str:
    """Comments, string and character literals and preprocessor lines become
    spaces (a literal keeps its quotes), newlines kept."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # a directive, with its continuation lines
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        if c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                close = ")" + m.group(1) + '"'
                end = text.find(close, i + m.end())
                end = n if end < 0 else end + len(close)
                out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : end]))
                i = end
                continue
        if c == "'" and i > 0 and text[i - 1].isalnum():
            out.append(c)  # a digit separator: 100'000
            i += 1
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c + " " * max(0, j - i - 1))
            i = j + 1
            continue
        if c == "\n":
            line_start = True
        elif not c.isspace():
            line_start = False
        out.append(c)
        i += 1
    return "".join(out)


def _split_top(tokens, sep):
    """Splits at `sep` outside (), [], {} and <>."""
    parts, cur, depth = [], [], 0
    for t in tokens:
        if t in "([{<":
            depth += 1
        elif t in ")]}>":
            depth -= 1
        if t == sep and depth == 0:
            parts.append(cur)
            cur = []
        else:
            cur.append(t)
    parts.append(cur)
    return parts


def _is_function(tokens) -> bool:
    """A declaration whose first declarator is a function: a `(` after a
    name, before any `=`, that does not hold a literal (direct
    initialisation) and is not `(*name)` (a function pointer)."""
    for i, t in enumerate(tokens):
        if t == "=":
            return False
        if t == "(":
            if i + 1 < len(tokens) and tokens[i + 1] == "*":
                return False
            if i == 0 or not re.match(r"[A-Za-z_~]", tokens[i - 1]):
                return False
            inside = tokens[i + 1 : _close(tokens, i)]
            ident = [bool(re.match(r"[A-Za-z_]\w*$", x)) for x in inside]
            params = (
                "=" in inside
                or any(
                    ident[j] and ident[j + 2] and inside[j + 1] in ("*", "&", "&&")
                    for j in range(len(inside) - 2)
                )
                or any(ident[j] and ident[j + 1] for j in range(len(inside) - 1))
            )
            literal = any(
                re.match(r"\d|\"\"|''", x) or x in ("nullptr", "true", "false") for x in inside
            )
            return params or not literal
    return False


def _close(tokens, i):
    depth = 0
    for j in range(i, len(tokens)):
        if tokens[j] in "([{":
            depth += 1
        elif tokens[j] in ")]}":
            depth -= 1
            if depth == 0:
                return j
    return len(tokens)


def _variables(stmt):
    """(name, type tokens) of each non-constant variable a declaration
    statement defines; [] for anything else."""
    toks = list(stmt)
    while toks and toks[0] in ("inline", "static", "thread_local", "constinit"):
        toks.pop(0)
    if not toks or toks[0] in (
        "using",
        "typedef",
        "template",
        "namespace",
        "static_assert",
        "friend",
        "extern",
        "return",
    ):
        return []
    if "constexpr" in stmt or "extern" in stmt or "operator" in toks:
        return []
    if toks[0] in ("struct", "class", "union", "enum") and ("{}" in toks or len(toks) <= 3):
        return []  # a type's definition or declaration
    if _is_function(toks):
        return []
    found = []
    declarators = _split_top(toks, ",")
    base = []
    for k, decl in enumerate(declarators):
        # the declarator before its initializer
        for stop in ("=", "{}"):
            if stop in decl:
                decl = decl[: decl.index(stop)]
        if len(decl) > 2 and decl[-1] == ")" and "(" in decl and "*" not in decl:
            decl = decl[: decl.index("(")]  # direct initialisation
        if k == 0:
            names = [i for i, t in enumerate(decl) if re.match(r"[A-Za-z_]\w*$", t)]
            # a function pointer: (*name)(...)
            if "(" in decl and decl[decl.index("(") + 1 : decl.index("(") + 2] == ["*"]:
                at = decl.index("(") + 2
                while at < len(decl) and decl[at] == "const":
                    at += 1
                name = decl[at] if at < len(decl) else ""
                constant = decl[decl.index("(") + 2] == "const"
                if name and not constant:
                    found.append((name, decl))
                continue
            name_at = next(
                (i for i in reversed(names) if decl[i] not in NOT_NAMES and "[" not in decl[i:i]),
                None,
            )
            if "[" in decl:
                before = decl[: decl.index("[")]
                name_at = max(i for i, t in enumerate(before) if re.match(r"[A-Za-z_]\w*$", t))
            if name_at is None or name_at == 0:
                return found
            base = decl[:name_at]
            type_tokens, name = decl[:name_at], decl[name_at]
        else:
            # later declarators share the type of the first, without its * and &
            plain = [t for t in base if t not in ("*", "&", "&&")]
            ids = [t for t in decl if re.match(r"[A-Za-z_]\w*$", t)]
            if not ids:
                continue
            name = ids[-1]
            type_tokens = plain + [t for t in decl if t in ("*", "&")]
        if _constant(type_tokens):
            continue
        if any(t in C_API_TABLES for t in type_tokens):
            continue
        found.append((name, type_tokens))
    return found


def _constant(type_tokens) -> bool:
    if "*" in type_tokens:
        last = len(type_tokens) - 1 - type_tokens[::-1].index("*")
        return "const" in type_tokens[last + 1 :]
    if "&" in type_tokens:
        return "const" in type_tokens[: type_tokens.index("&")]
    return "const" in type_tokens


def _function_name(stmt):
    """The name of the function whose body follows `stmt`."""
    depth = 0
    for i, t in enumerate(stmt):
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
        elif t == "(" and depth <= 0 and i > 0:
            j = i - 1
            name = [stmt[j]]
            while j >= 2 and stmt[j - 1] == "::":
                name[:0] = [stmt[j - 2], "::"]
                j -= 2
            if j >= 1 and stmt[j - 1] == "~":
                name[0] = "~" + name[0]
            return "".join(name)
    return "?"


def _opens_body(stmt) -> bool:
    """Whether the `{` after `stmt` (in a namespace or class) opens a
    function's body: a parameter list then only qualifiers, a trailing
    return type, or a constructor's member initializers."""
    if "(" not in stmt or "=" in stmt[: stmt.index("(")]:
        return False
    depth = 0
    last_close = None
    for i, t in enumerate(stmt):
        if t == "(":
            depth += 1
        elif t == ")":
            depth -= 1
            if depth == 0:
                last_close = i
                break
    if last_close is None:
        return False
    rest = stmt[last_close + 1 :]
    if not rest:
        return True
    if rest[0] == ":":
        return not re.match(r"[A-Za-z_]\w*$", stmt[-1])  # `m_{` inits a member
    if rest[0] == "->":
        return True
    return all(t in QUALIFIERS or t in "()" for t in rest)


def scan_source(text: str):
    """The process-wide mutable variables of one file's text, as names."""
    tokens = _TOKEN.findall(_blank(text))
    found = []
    # scopes: (kind, name); kind in ns, class, func, block, init
    scopes = [("ns", "")]
    stmt = []

    def func_name():
        for kind, name in reversed(scopes):
            if kind == "func":
                return name
        return None

    def record(names, prefix):
        for name, _ in names:
            found.append(f"{prefix}::{name}" if prefix else name)

    for tok in tokens:
        kind = scopes[-1][0]
        if kind == "init":
            if tok == "{":
                scopes.append(("init", ""))
            elif tok == "}":
                scopes.pop()
                if scopes[-1][0] != "init":
                    stmt.append("{}")
            continue
        if kind in ("ns", "class"):
            if kind == "class" and len(stmt) >= 1 and stmt[0] in ("public", "private", "protected"):
                if len(stmt) >= 2 and stmt[1] == ":":
                    stmt = stmt[2:]
            if tok == "{":
                head = [t for t in stmt if t not in ("inline",)]
                if head[:1] == ["namespace"] or head == ["extern", '""']:
                    scopes.append(("ns", ""))
                    stmt = []
                elif _opens_body(stmt):
                    scopes.append(("func", _function_name(stmt)))
                    stmt = []
                elif any(t in ("struct", "class", "union", "enum") for t in stmt[:3]) and (
                    "=" not in stmt
                ):
                    ids = [t for t in stmt if re.match(r"[A-Za-z_]\w*$", t)]
                    cls = next(
                        (
                            ids[i + 1]
                            for i, t in enumerate(ids[:-1])
                            if t in ("struct", "class", "union", "enum")
                            and ids[i + 1] not in ("class", "struct")
                        ),
                        "",
                    )
                    scopes.append(("class", cls))
                    stmt = []
                else:
                    scopes.append(("init", ""))
                continue
            if tok == "}":
                scopes.pop()
                if kind == "class":
                    stmt = ["struct", "{}"]
                else:
                    stmt = []
                continue
            if tok == ";":
                if kind == "ns":
                    record(_variables(stmt), None)
                elif stmt[:1] in (["static"], ["inline"]) and "static" in stmt[:2]:
                    record(_variables(stmt), scopes[-1][1])
                stmt = []
                continue
            stmt.append(tok)
            continue
        # a function body or a block in one
        if tok == "{":
            if stmt[:1] in (["static"], ["thread_local"]) and (
                "=" in stmt or (stmt and re.match(r"[A-Za-z_]\w*$", stmt[-1]))
            ):
                scopes.append(("init", ""))
            else:
                scopes.append(("block", ""))
                stmt = []
            continue
        if tok == "}":
            scopes.pop()
            stmt = []
            continue
        if tok == ";":
            if stmt[:1] in (["static"], ["thread_local"]):
                record(_variables(stmt), func_name())
            stmt = []
            continue
        if tok == ":" and len(stmt) == 1 and stmt[0] in ("default", "public", "private"):
            stmt = []
            continue
        stmt.append(tok)
    return found


def scan_tree(root: Path):
    """{(file name, variable name)} over every .cpp and .hpp under `root`."""
    out = []
    for path in sorted(root.rglob("*")):
        if path.suffix in (".cpp", ".hpp"):
            for name in scan_source(path.read_text(encoding="utf-8")):
                out.append((path.name, name))
    return out
