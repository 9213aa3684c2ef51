// The module workspace (one UTF-8 .py file per user module) and the
// preparation shared by the position-based requests.
#include "core/class_table.hpp"
#include "workspace.hpp"

#include <climits>

namespace lsp {

namespace {

// Null until on_request_texts installs a listener. There is one slot, so a later registration
// replaces the earlier one, and registering nullptr turns the reporting off.
TextsSeen texts_seen = nullptr;  // on_request_texts

// Callers pass a null handle for what they do not have: sync_modules has no code, make_script has
// no module maps. A listener must test each handle before using it, and `dirty` may also be None.
void note_texts(const Call &c, nb::handle code, nb::handle modules, nb::handle dirty) {
    if (texts_seen)
        texts_seen(c, code, modules, dirty);
}

nb::object os_path(const Call &c) { return getattr(c.global(LSP_STR("os")), LSP_STR("path")); }

nb::object workspace_dir(const Call &c) {
    return getattr(getattr(c.self, LSP_STR("_temp_dir")), LSP_STR("name"));
}

// The workspace file of one module: `text` is the name's str(), taken once,
// so the name that is checked is the name that forms the path.
struct ModuleFile {
    nb::object text;
    nb::object path;
};

// os.path.join(<workspace>, f"{name}.py"); raises AttributeError once the
// bridge is closed.
ModuleFile module_file(const Call &c, nb::handle name) {
    // Read before the name is converted, so a closed bridge raises before any str() of the name
    // runs.
    nb::object dir = workspace_dir(c);
    nb::object text = module_text(name);
    return {text, module_path(c, dir, text)};
}

// A module file must lie directly inside the workspace: absolute names and
// names holding a path separator are refused.
void refuse_outside_name(const Call &c, nb::handle text) {
    // Works on the name's text alone and must run before the path is opened or removed, since
    // os.path.join drops the workspace directory when the name is absolute.
    nb::object os = c.global(LSP_STR("os"));
    bool refused = truthy(call_method(os_path(c), LSP_STR("isabs"), {text}));
    for (PyObject *attr : {LSP_STR("sep"), LSP_STR("altsep")}) {
        // os.altsep is None on POSIX and is then skipped. The length test matters because an empty
        // string is contained in every string and would refuse every name.
        nb::object sep = getattr(os, attr);
        if (!refused && sep.ptr() != Py_None && PyUnicode_Check(sep.ptr()) &&
            PyUnicode_GET_LENGTH(sep.ptr()) > 0)
            refused = check_int(PyUnicode_Contains(text.ptr(), sep.ptr())) != 0;
    }
    if (refused) {
        PyErr_Format(PyExc_ValueError,
                     "module name %R is not a plain file name inside the module workspace",
                     text.ptr());
        throw nb::python_error();
    }
}

void write_text(const Call &c, nb::handle file_path, nb::handle text) {
    // Mode "w" empties an existing file at open, before the new text is written. The encoding is
    // named so that the result does not depend on the locale.
    nb::object f = call(c.global(LSP_STR("open")), {file_path, LSP_STR("w")},
                        {{LSP_STR("encoding"), LSP_STR("utf-8")}});
    try {
        call_method(f, LSP_STR("write"), {text});
    } catch (nb::python_error &e) {
        // closed whatever the write did, as a with-block does
        Handling scope(e);
        // If this close raises, the rethrow below is not reached and the close's error leaves the
        // function in place of the write's.
        call_method(f, LSP_STR("close"));
        throw;
    }
    // Buffered text may reach the disk only here, so an error from this close is a failed write
    // and goes to the caller.
    call_method(f, LSP_STR("close"));
}

// Counts calls of sync_modules and delete_module, not files changed: it is raised on entry, so a
// call that fails or changes nothing still counts.
unsigned long long changes = 0;  // workspace_changes()

nb::object sync_modules(Call &c) {
    ++changes;
    note_texts(c, nb::handle(), c.arg(0), c.arg(1));
    // The overlay goes into a copy, so the caller's `modules` dict is left unchanged.
    nb::object merged = check(PyDict_Copy(c.arg(0).ptr()));
    nb::handle dirty = c.arg(1);
    if (dirty.ptr() != Py_None && truthy(dirty))
        check_int(PyDict_Update(merged.ptr(), dirty.ptr()));

    // iterate a snapshot of the items, as `for k, v in merged.items()` over
    // a map nobody else can reach
    nb::object items = check(PyDict_Items(merged.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle item = PyList_GET_ITEM(items.ptr(), i);
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle text = PyTuple_GET_ITEM(item.ptr(), 1);
        // Outside the guard on purpose of scope: an error in forming the path, such as the
        // AttributeError of a closed bridge, ends the whole sync, while errors inside the guard
        // are logged for one module and the loop goes on.
        ModuleFile file = module_file(c, name);
        guard(
            [&] {
                refuse_outside_name(c, file.text);
                write_text(c, file.path, text);
                log(c, LSP_DEBUG, LSP_STR("[LSP] Synced module '%s' to %s"), {name, file.path});
            },
            [&](nb::python_error &e) {
                log(c, LSP_WARNING, LSP_STR("[LSP] Failed to sync module '%s': %s"),
                    {name, exc_value(e)});
            });
    }
    return none();
}

nb::object delete_module(Call &c) {
    ++changes;
    nb::handle name = c.arg(0);
    ModuleFile file = module_file(c, name);
    guard(
        [&] {
            refuse_outside_name(c, file.text);
            // A missing file is a quiet no-op with no log entry. A refused name or a failed
            // removal ends as a warning, and the method still returns None.
            if (truthy(call_method(os_path(c), LSP_STR("exists"), {file.path}))) {
                call_method(c.global(LSP_STR("os")), LSP_STR("remove"), {file.path});
                log(c, LSP_DEBUG, LSP_STR("[LSP] Deleted module file '%s'"), {name});
            }
        },
        [&](nb::python_error &e) {
            log(c, LSP_WARNING, LSP_STR("[LSP] Failed to delete module file '%s': %s"),
                {name, exc_value(e)});
        });
    return none();
}

// "utils" passes; "pkg/utils", "<editor>", "utils.py" and "my-mod" do not. Keywords such as
// "class" pass, because PyUnicode_IsIdentifier does not exclude them. The empty test must come
// first, as the first character is read further down.
nb::object is_module_name(Call &c) {
    PyObject *path = c.arg(0).ptr();
    if (PyUnicode_GET_LENGTH(path) == 0)
        return boolean(false);
    nb::object sep = getattr(c.global(LSP_STR("os")), LSP_STR("sep"));
    // Both slashes are tested whatever the platform's own separator is, so a Windows-style path is
    // also refused on POSIX.
    for (PyObject *s : {sep.ptr(), LSP_STR("/"), LSP_STR("\\")})
        if (check_int(PyUnicode_Contains(path, s)))
            return boolean(false);
    Py_UCS4 first = PyUnicode_READ_CHAR(path, 0);
    if (first == '<' || first == '.')
        return boolean(false);
    return boolean(PyUnicode_IsIdentifier(path) == 1);
}

// Bytes of code point `ch` in the file system's encoding (UTF-8; the
// surrogate escapes of undecodable bytes stand for one byte each).
Py_ssize_t fs_width(Py_UCS4 ch) {
    if (ch < 0x80 || (ch >= 0xDC80 && ch <= 0xDCFF))
        return 1;
    // For example U+00E9 takes 2 bytes, U+20AC takes 3 and U+1F600 takes 4.
    return ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
}

// A path no file system could hold is refused before Jedi sees it: Jedi
// walks every parent of the script path (its buildout search), which for a
// path of n components costs n paths of up to its whole length. Reads the
// text only as far as the limits.
void check_path(const Call &c) {
    PyObject *path = c.arg(arg_path).ptr();
    if (path == Py_None)
        return;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
    Py_ssize_t total = 0, component = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ_CHAR(path, i);
        const Py_ssize_t w = fs_width(ch);
        total += w;
        // PATH_MAX includes the terminating null byte, so the longest accepted path is PATH_MAX -
        // 1 bytes: with a limit of 4096, 4095 bytes pass and 4096 are refused.
        if (total >= PATH_MAX) {
            PyErr_Format(PyExc_ValueError, "path is longer than the system's path limit (%d bytes)",
                         PATH_MAX - 1);
            throw nb::python_error();
        }
        // A slash starts a new component. NAME_MAX excludes the null byte, hence the plain `>`:
        // with a limit of 255, a component of 86 three-byte characters (258 bytes) is refused.
        component = ch == '/' ? 0 : component + w;
        if (component > NAME_MAX) {
            PyErr_Format(PyExc_ValueError,
                         "path has a component longer than the system's file name limit "
                         "(%d bytes)",
                         NAME_MAX);
            throw nb::python_error();
        }
    }
}

// None counts as empty and is tested first, because PyDict_GET_SIZE may only be given a dict.
bool nonempty_dict(nb::handle d) { return d.ptr() != Py_None && PyDict_GET_SIZE(d.ptr()) > 0; }

}  // namespace

// %S applies str(), so a key that is not a string still gets a name: 5 becomes "5".
nb::object module_text(nb::handle name) { return check(PyUnicode_FromFormat("%S", name.ptr())); }

nb::object module_path(const Call &c, nb::handle dir, nb::handle text) {
    nb::object file = check(PyUnicode_Concat(text.ptr(), LSP_STR(".py")));
    return call_method(os_path(c), LSP_STR("join"), {dir, file});
}

// Arguments are read by position, so the order here must agree with the arg_ indices (arg_code,
// arg_line and so on) used below.
std::vector<Param> request_params() {
    return {
        {"code", Kind::Str, false, "str"},
        {"line", Kind::Int, false, "int"},
        {"column", Kind::Int, false, "int"},
        {"path", Kind::Str, true, "Optional[str]"},
        {"modules", Kind::Dict, true, "Optional[Dict[str, str]]"},
        {"dirty_files", Kind::Dict, true, "Optional[Dict[str, str]]"},
    };
}

void check_position(const Call &c) {
    if (check_int(PyObject_RichCompareBool(c.arg(arg_line).ptr(), new_int(1).ptr(), Py_LT))) {
        PyErr_SetString(PyExc_ValueError, "line must be a positive integer (1-based)");
        throw nb::python_error();
    }
    if (check_int(PyObject_RichCompareBool(c.arg(arg_column).ptr(), new_int(0).ptr(), Py_LT))) {
        PyErr_SetString(PyExc_ValueError, "column must be a non-negative integer (0-based)");
        throw nb::python_error();
    }
    check_path(c);
}

unsigned long long workspace_changes() { return changes; }

// With both maps None or empty nothing is called, so workspace_changes() does not move and the
// listener hears nothing.
void sync_request_modules(const Call &c) {
    nb::handle modules = c.arg(arg_modules);
    nb::handle dirty = c.arg(arg_dirty);
    if (!nonempty_dict(modules) && !nonempty_dict(dirty))
        return;
    // sync_modules does not take None for `modules`, so an empty dict stands in when only dirty
    // files were sent.
    nb::object saved = nonempty_dict(modules) ? nb::borrow(modules) : check(PyDict_New());
    call_self(c, Slot::sync_modules, {saved, dirty});
}

nb::object make_script(const Call &c, KeptInference &kept) {
    nb::object project;
    return make_script(c, kept, project);
}

// Picks the script path in three ways: "utils" becomes utils.py in the workspace, "/src/a.py" is
// passed on unchanged, and None or "" becomes "<editor>". `project` is set before the script is
// requested, so the caller holds it even if that step raises.
nb::object make_script(const Call &c, KeptInference &kept, nb::object &project) {
    nb::handle path = c.arg(arg_path);
    nb::object script_path;
    bool named = path.ptr() != Py_None && PyUnicode_GET_LENGTH(path.ptr()) > 0;
    if (named && truthy(call_self(c, Slot::is_module_name, {path}))) {
        script_path = module_path(c, workspace_dir(c), path);
    } else if (named) {
        script_path = nb::borrow(path);
    } else {
        script_path = nb::borrow(LSP_STR("<editor>"));
    }
    project = getattr(c.self, LSP_STR("_jedi_project"));
    note_texts(c, c.arg(arg_code), nb::handle(), nb::handle());
    return kept.script(c, c.arg(arg_code), script_path, project);
}

// Builds a jedi.Script directly, without KeptInference. The path goes in as received: a module
// name is not mapped to its workspace file, and None stays None.
nb::object make_fresh_script(const Call &c, nb::object &project) {
    project = getattr(c.self, LSP_STR("_jedi_project"));
    return call(getattr(c.global(LSP_STR("jedi")), LSP_STR("Script")), {},
                {{LSP_STR("code"), c.arg(arg_code)},
                 {LSP_STR("path"), c.arg(arg_path)},
                 {LSP_STR("project"), project}});
}

void on_request_texts(TextsSeen listener) { texts_seen = listener; }

// Jedi also counts lines from 1 and columns from 0, so the values accepted by check_position need
// no conversion.
nb::object query(nb::handle script, PyObject *method, const Call &c) {
    return call_method(script, method, {},
                       {{LSP_STR("line"), c.arg(arg_line)},
                        {LSP_STR("column"), c.arg(arg_column)}});
}

// The error's text is taken once, so the caller gets back exactly what was logged.
nb::object log_failure(const Call &c, PyObject *fmt, nb::python_error &e) {
    nb::object text = exc_text(e);
    log(c, LSP_ERROR, fmt, {text});
    return text;
}

const MethodDecl is_module_name_decl{
    {{"path", Kind::Str, false, "str"}},
    "bool",
    "Whether the editor's `path` names a module of the workspace: "
    "an identifier, with no path separator and no leading '<' or '.'.",
    is_module_name};

const MethodDecl sync_modules_decl{
    {{"modules", Kind::Dict, false, "Dict[str, str]"},
     {"dirty_files", Kind::Dict, true, "Optional[Dict[str, str]]"}},
    "None",
    "Write the user's modules into the module workspace.\n\n"
    "Every module of `modules`, overlaid with `dirty_files`, becomes <name>.py (UTF-8). A "
    "module that cannot be written is logged and skipped.",
    sync_modules};

const MethodDecl delete_module_decl{{{"module_name", Kind::Str, false, "str"}},
                                    "None",
                                    "Remove the workspace file of `module_name`, if there is one.",
                                    delete_module};

}  // namespace lsp
