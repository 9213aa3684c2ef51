// Diagnostics: the syntax check, the pyflakes run with its report-line
// parser, the unresolved-import check, merged into one list of editor
// markers with errors first.
#include "core/class_table.hpp"
#include "diagnostics.hpp"
#include "background/idle_warming.hpp"
#include "kept/kept_gc.hpp"
#include "core/method.hpp"
#include "workspace/workspace.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace lsp {
namespace {

// A marker dict with the editor's six keys, in the editor's order.
nb::object marker(nb::handle start_line, nb::handle start_col, nb::handle end_line,
                  nb::handle end_col, nb::handle message, nb::handle severity) {
    return dict_of({
        {LSP_STR("startLineNumber"), start_line},
        {LSP_STR("startColumn"), start_col},
        {LSP_STR("endLineNumber"), end_line},
        {LSP_STR("endColumn"), end_col},
        {LSP_STR("message"), message},
        {LSP_STR("severity"), severity},
    });
}

nb::object add(nb::handle a, long long b) { return check(PyNumber_Add(a.ptr(), new_int(b).ptr())); }

// `a or b`
nb::object either(nb::object a, nb::handle b) { return truthy(a) ? a : nb::borrow(b); }

// ---------------------------------------------------------------------------
// Ordering: list.sort(key=lambda d: d.get("severity", 0), reverse=True),
// which is stable in its descending form too.

PyObject *severity_key(PyObject *, PyObject *entry) {
    return c_boundary<PyObject *>(nullptr, [&] {
        if (PyDict_CheckExact(entry)) {
            PyObject *value = nullptr;
            if (check_int(PyDict_GetItemRef(entry, LSP_STR("severity"), &value)))
                return value;
            return new_int(0).release().ptr();
        }
        return call_method(entry, LSP_STR("get"), {LSP_STR("severity"), new_int(0)})
            .release()
            .ptr();
    });
}

PyMethodDef severity_key_def = {"severity_key", severity_key, METH_O, nullptr};

void sort_by_severity(nb::handle diagnostics) {
    nb::object key = check(PyCFunction_New(&severity_key_def, nullptr));
    call_method(diagnostics, LSP_STR("sort"), {},
                {{LSP_STR("key"), key}, {LSP_STR("reverse"), Py_True}});
}

nb::object diagnostics_result(nb::handle diagnostics, nb::handle error) {
    return dict_of({{LSP_STR("diagnostics"), diagnostics}, {LSP_STR("error"), error}});
}

// ---------------------------------------------------------------------------
// The request

nb::object get_diagnostics(Call &c) {
    nb::handle code = c.arg(0);
    nb::handle module_name = c.arg(1);
    warming_note(c, code, nb::handle(), nb::handle());
    log(c, LSP_DEBUG, LSP_STR("[LSP] Request: get_diagnostics, code_length=%d"),
        {new_int(PyUnicode_GET_LENGTH(code.ptr()))});
    nb::object result;
    {
        CollectorPause pause;
        result = guard(
            [&] {
                nb::object diagnostics = check(PyList_New(0));
                bool named = module_name.ptr() != Py_None &&
                             PyUnicode_GET_LENGTH(module_name.ptr()) > 0;
                nb::object filename = named ? check(PyUnicode_FromFormat("<%U>", module_name.ptr()))
                                            : nb::borrow(LSP_STR("<editor>"));

                bool parsed = guard_only(
                    {PyExc_SyntaxError},
                    [&] {
                        call_method(c.global(LSP_STR("ast")), LSP_STR("parse"), {code},
                                    {{LSP_STR("filename"), filename}});
                        return true;
                    },
                    [&](nb::python_error &e) {
                        nb::handle err = e.value();
                        nb::object lineno = either(getattr(err, LSP_STR("lineno")), new_int(1));
                        nb::object offset = either(getattr(err, LSP_STR("offset")), new_int(1));
                        nb::object msg = either(getattr(err, LSP_STR("msg")),
                                                LSP_STR("Syntax error"));
                        append(diagnostics,
                               marker(lineno, offset, lineno, add(offset, 1), msg,
                                      c.global(LSP_STR("MONACO_MARKER_SEVERITY_ERROR"))));
                        log(c, LSP_DEBUG, LSP_STR("[LSP] Syntax error at line %d, col %d: %s"),
                            {lineno, offset, msg});
                        return false;
                    });

                if (parsed) {
                    if (truthy(c.global(LSP_STR("PYFLAKES_AVAILABLE"))))
                        check_int(PyList_Extend(
                            diagnostics.ptr(),
                            call_self(c, Slot::run_pyflakes, {code, filename}).ptr()));
                    check_int(PyList_Extend(
                        diagnostics.ptr(),
                        call_self(c, Slot::check_unresolved_imports, {code, module_name}).ptr()));
                }
                sort_by_severity(diagnostics);
                return diagnostics_result(diagnostics, Py_None);
            },
            [&](nb::python_error &e) {
                nb::object error_msg = exc_text(e);
                log(c, LSP_ERROR, LSP_STR("[LSP] Error in get_diagnostics: %s"), {error_msg});
                return diagnostics_result(check(PyList_New(0)), error_msg);
            });
    }
    kept_gc_request_end();
    warming_request_done();
    return result;
}

// ---------------------------------------------------------------------------
// Pyflakes

// str.strip() with no arguments.
nb::object stripped(nb::handle line) {
    PyObject *s = line.ptr();
    if (!PyUnicode_CheckExact(s))
        return call_method(line, LSP_STR("strip"));
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(s);
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, start)))
        ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, end - 1)))
        --end;
    return check(PyUnicode_Substring(s, start, end));
}

// Offers every line of a rewound report stream to self._parse_pyflakes_message.
void collect_reports(Call &c, nb::handle stream, PyObject *severity_name, nb::handle diagnostics) {
    call_method(stream, LSP_STR("seek"), {new_int(0)});
    for_each(stream, [&](nb::handle line) {
        nb::object text = stripped(line);
        nb::object diag = call_self(c, Slot::parse_pyflakes_message,
                                    {text, c.global(severity_name)});
        if (truthy(diag))
            append(diagnostics, diag);
    });
}

nb::object run_pyflakes(Call &c) {
    nb::object diagnostics = check(PyList_New(0));
    guard(
        [&] {
            nb::object warning_stream = call_method(c.global(LSP_STR("io")), LSP_STR("StringIO"));
            nb::object error_stream = call_method(c.global(LSP_STR("io")), LSP_STR("StringIO"));
            nb::object reporter = call_method(c.global(LSP_STR("pyflakes_reporter")),
                                              LSP_STR("Reporter"), {warning_stream, error_stream});
            call_method(c.global(LSP_STR("pyflakes_api")), LSP_STR("check"),
                        {c.arg(0), c.arg(1), reporter});
            collect_reports(c, warning_stream, LSP_STR("MONACO_MARKER_SEVERITY_WARNING"),
                            diagnostics);
            collect_reports(c, error_stream, LSP_STR("MONACO_MARKER_SEVERITY_ERROR"), diagnostics);
            log(c, LSP_DEBUG, LSP_STR("[LSP] Pyflakes returned %d diagnostics"),
                {new_int(PyList_GET_SIZE(diagnostics.ptr()))});
        },
        [&](nb::python_error &e) {
            log(c, LSP_WARNING, LSP_STR("[LSP] Pyflakes check failed: %s"), {exc_value(e)});
        });
    return diagnostics;
}

// Length of the name in re.match(r"^'([^']+)'", msg), or -1 without a match.
Py_ssize_t leading_name_length(const Call &c, nb::handle msg) {
    PyObject *s = msg.ptr();
    if (PyUnicode_Check(s)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (n < 3 || PyUnicode_READ_CHAR(s, 0) != '\'')
            return -1;
        Py_ssize_t close = PyUnicode_FindChar(s, '\'', 1, n, 1);
        if (close == -2)
            throw nb::python_error();
        return close > 1 ? close - 1 : -1;
    }
    // not text: what the pattern itself makes of it
    nb::object m = call_method(c.global(LSP_STR("re")), LSP_STR("match"),
                               {LSP_STR("^'([^']+)'"), msg});
    if (!truthy(m))
        return -1;
    return length(call_method(m, LSP_STR("group"), {new_int(1)}));
}

nb::object parse_pyflakes_message(Call &c) {
    nb::handle message = c.arg(0);
    nb::handle severity = c.arg(1);
    if (PyUnicode_GET_LENGTH(message.ptr()) == 0)
        return none();
    return guard(
        [&] {
            nb::object match = call_method(c.global(LSP_STR("PYFLAKES_MESSAGE_PATTERN")),
                                           LSP_STR("match"), {message});
            if (!truthy(match))
                return none();
            auto group = [&](long long i) {
                return call_method(match, LSP_STR("group"), {new_int(i)});
            };
            nb::object lineno = check(PyNumber_Long(group(2).ptr()));
            nb::object col_text = group(3);
            nb::object colno = col_text.ptr() != Py_None ? check(PyNumber_Long(col_text.ptr()))
                                                         : new_int(1);
            nb::object msg = group(4);
            nb::object end_col = add(colno, 1);
            Py_ssize_t name_len = leading_name_length(c, msg);
            if (name_len >= 0)
                end_col = add(colno, name_len);
            return marker(lineno, colno, lineno, end_col, msg, severity);
        },
        [&](nb::python_error &e) {
            log(c, LSP_DEBUG, LSP_STR("[LSP] Failed to parse pyflakes message '%s': %s"),
                {message, exc_value(e)});
            return none();
        });
}

// ---------------------------------------------------------------------------
// Unresolved imports
//
// The import statements are found as ast.walk yields them. On a tree the
// load-time ast.parse has just made, while ast.walk, the helpers it calls
// and every node class of the parser module are as they were at load,
// statements are only ever items of the statement lists recorded below, so
// the walk can go through those lists alone without visiting a single
// expression: ast.walk is breadth first, and leaving out nodes that hold no
// statement keeps the order of those that remain. That walk finds all the
// imports before the first is checked, so it cannot see a class that the
// checks themselves change (an overridden _can_resolve_import, an import
// hook). Any other tree, or any of those changed, is walked by the module's
// `ast.walk` itself, node by node as it yields them.

}  // namespace

struct Parser {
    // One node class of the parser module, as it was at load.
    struct Shape {
        nb::object cls;
        nb::object fields;               // its `_fields` tuple
        bool holder = false;             // a module, statement, handler or match case
        bool import = false;             // Import or ImportFrom
        std::vector<Py_ssize_t> lists;   // indexes in `fields` of its statement lists
        unsigned long long checked = 0;  // node_class_changes when last found as at load; 0: never
    };
    // A function the walk runs, with the code it had at load.
    struct Step {
        nb::object name;  // its name in the ast module
        nb::object function, code;
    };

    nb::object ast_module, ast_dict;
    nb::object node_base, import, import_from;  // _ast.AST, Import, ImportFrom
    Step steps[4];                              // parse, walk and the helpers walk calls
    std::vector<Shape> shapes;                  // every node class of _ast
    std::vector<const Shape *> slots;           // `shapes` by class: open addressing, half full

    const Shape *shape_of(PyTypeObject *type) const {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = (reinterpret_cast<std::uintptr_t>(type) >> 4) & mask;;
             i = (i + 1) & mask)
            if (!slots[i] || slots[i]->cls.ptr() == reinterpret_cast<PyObject *>(type))
                return slots[i];
    }
};

namespace {

using Shape = Parser::Shape;
using Step = Parser::Step;

// dict[key] as a borrowed reference, nullptr when missing
PyObject *peek(PyObject *dict, PyObject *key) {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (!value && PyErr_Occurred())
        throw nb::python_error();
    return value;
}

// Changes to the node classes found as at load, counted by a type watcher
// on each: the interpreter tells a class's watchers when the class or one of
// its bases is modified, as it invalidates its own attribute caches, while
// the class has a version tag (given to it before it is watched).
unsigned long long node_class_changes = 1;
int node_class_watcher = -1;  // -1: none yet; -2: none to be had

int node_class_changed(PyTypeObject *) {
    ++node_class_changes;
    return 0;
}

// Starts telling node_class_changes of changes to `cls`. False when the
// interpreter cannot: it has no watcher left, or no version tag for `cls`.
bool watch(PyObject *cls) {
    if (node_class_watcher == -1) {
        node_class_watcher = PyType_AddWatcher(node_class_changed);
        if (node_class_watcher < 0) {
            drop_error("diagnostics.cpp: watch");  // all of the interpreter's watchers are taken
            node_class_watcher = -2;
        }
    }
    if (node_class_watcher < 0 ||
        !PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject *>(cls)))
        return false;
    if (PyType_Watch(node_class_watcher, cls) < 0) {
        drop_error("diagnostics.cpp: watch");  // cannot fail for a class and a watcher of ours
        return false;
    }
    return true;
}

// Whether a node class is still as `shape` recorded it: the generic
// attribute lookup and assignment with an instance dict, object's __class__
// (so isinstance() is the type check), the same `_fields`, and no
// descriptor under a field's name (so the parser stores each field in the
// instance dict, and getattr() reads it there). The answer stands until the
// class or a base is modified, which its watcher counts.
bool as_loaded(Shape &shape) {
    if (shape.checked != 0 && shape.checked == node_class_changes)
        return true;
    auto *type = reinterpret_cast<PyTypeObject *>(shape.cls.ptr());
    const unsigned long long changes = node_class_changes;
    // object's own __class__ descriptor, held for the process as object's dict holds it
    static PyObject *object_class =
        type_lookup(&PyBaseObject_Type, LSP_STR("__class__")).release().ptr();
    nb::object offset = getattr(shape.cls, LSP_STR("__dictoffset__"));
    if (PyType_GetSlot(type, Py_tp_getattro) != reinterpret_cast<void *>(PyObject_GenericGetAttr) ||
        PyType_GetSlot(type, Py_tp_setattro) != reinterpret_cast<void *>(PyObject_GenericSetAttr) ||
        !PyLong_CheckExact(offset.ptr()) || PyLong_AsSsize_t(offset.ptr()) <= 0 ||
        type_lookup(type, LSP_STR("__class__")).ptr() != object_class ||
        type_lookup(type, LSP_STR("_fields")).ptr() != shape.fields.ptr())
        return false;
    PyObject *fields = shape.fields.ptr();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject *name = PyTuple_GET_ITEM(fields, i);
        if (!PyUnicode_CheckExact(name))
            return false;
        nb::object value = type_lookup(type, name);
        if (value && PyType_GetSlot(Py_TYPE(value.ptr()), Py_tp_descr_get))
            return false;
    }
    // unwatchable: checked again at each use
    shape.checked = watch(shape.cls.ptr()) ? changes : 0;
    return true;
}

// Whether the tree `parse` made from the module global `ast` can be walked
// through its statement lists: `ast` is the module recorded at load, and its
// parse, walk and node classes, and the functions walk calls, are unchanged.
bool trusted(Parser *parser, nb::handle ast, nb::handle parse, nb::handle walk, nb::handle import,
             nb::handle import_from) {
    if (!parser || ast.ptr() != parser->ast_module.ptr() ||
        parse.ptr() != parser->steps[0].function.ptr() ||
        walk.ptr() != parser->steps[1].function.ptr() || import.ptr() != parser->import.ptr() ||
        import_from.ptr() != parser->import_from.ptr())
        return false;
    PyObject *dict = parser->ast_dict.ptr();
    for (const Step &step : parser->steps) {
        PyObject *now = peek(dict, step.name.ptr());
        if (now != step.function.ptr() || PyFunction_GET_CODE(now) != step.code.ptr())
            return false;
    }
    if (peek(dict, LSP_STR("AST")) != parser->node_base.ptr())
        return false;
    for (Shape &shape : parser->shapes)
        if (!as_loaded(shape))
            return false;
    return true;
}

// The instance dict of a node the parser made: it set the node's fields,
// so the dict exists and this only reads it.
nb::object instance_dict(PyObject *node) { return check(PyObject_GenericGetDict(node, nullptr)); }

// The import statements of `tree`, a tree the trusted parser has just made,
// in ast.walk's order, through the statement lists alone. A queue pops in
// the order it was filled, so each import takes its place in `out` as it is
// met. False when a node is not as that parser makes them; `out` is then
// incomplete and the caller walks the whole tree. Runs no Python code, and
// none has run since the parse: the parser filled the instance dicts with
// the generic attribute assignment, and nothing else has touched them.
bool parser_imports(const Parser &parser, nb::handle tree, std::vector<nb::object> &out) {
    std::vector<nb::object> todo;  // the nodes with statement lists, in walk order
    auto meet = [&](PyObject *node) {
        const Shape *shape = parser.shape_of(Py_TYPE(node));
        if (!shape || !shape->holder)
            return false;
        if (shape->import)
            out.push_back(nb::borrow(node));
        else if (!shape->lists.empty())
            todo.push_back(nb::borrow(node));
        return true;
    };
    if (!meet(tree.ptr()))
        return false;
    for (std::size_t next = 0; next < todo.size(); ++next) {
        PyObject *node = todo[next].ptr();  // held by `todo` while it grows
        const Shape *shape = parser.shape_of(Py_TYPE(node));
        nb::object held = instance_dict(node);
        PyObject *dict = held.ptr();
        if (!PyDict_CheckExact(dict))
            return false;
        for (Py_ssize_t i : shape->lists) {
            PyObject *raw = nullptr;
            if (!check_int(PyDict_GetItemRef(dict, PyTuple_GET_ITEM(shape->fields.ptr(), i), &raw)))
                return false;
            nb::object items = nb::steal(raw);
            if (!PyList_CheckExact(raw))
                return false;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(raw); ++k)
                if (!meet(PyList_GET_ITEM(raw, k)))
                    return false;
        }
    }
    return true;
}

}  // namespace

Parser *make_parser(nb::handle ast_module) {
    auto p = std::make_unique<Parser>();
    nb::object nodes = check(PyImport_ImportModule("_ast"));
    PyObject *dict = PyModule_GetDict(nodes.ptr());
    auto node_class = [&](const char *name) -> PyObject * {
        PyObject *cls = PyDict_GetItemString(dict, name);
        return cls && PyType_Check(cls) ? cls : nullptr;
    };
    PyObject *node_base = node_class("AST"), *import = node_class("Import"),
             *import_from = node_class("ImportFrom");
    PyObject *holders[] = {node_class("mod"), node_class("stmt"), node_class("excepthandler"),
                           node_class("match_case")};
    for (PyObject *cls :
         {node_base, import, import_from, holders[0], holders[1], holders[2], holders[3]})
        if (!cls)
            // not the module this code knows: the import check always calls ast.walk
            return nullptr;
    p->ast_module = nb::borrow(ast_module);
    p->ast_dict = nb::borrow(PyModule_GetDict(ast_module.ptr()));
    const char *step_names[] = {"parse", "walk", "iter_child_nodes", "iter_fields"};
    static_assert(sizeof step_names / sizeof *step_names == sizeof p->steps / sizeof *p->steps);
    for (Step &step : p->steps) {
        step.name = check(PyUnicode_InternFromString(step_names[&step - p->steps]));
        PyObject *function = peek(p->ast_dict.ptr(), step.name.ptr());
        if (!function || !PyFunction_Check(function))
            return nullptr;
        step.function = nb::borrow(function);
        step.code = nb::borrow(PyFunction_GET_CODE(function));
    }
    if (peek(p->ast_dict.ptr(), LSP_STR("AST")) != node_base)
        return nullptr;
    p->node_base = nb::borrow(node_base);
    p->import = nb::borrow(import);
    p->import_from = nb::borrow(import_from);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyType_Check(value) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(value),
                                                      reinterpret_cast<PyTypeObject *>(node_base)))
            continue;
        auto *type = reinterpret_cast<PyTypeObject *>(value);
        nb::object found = type_lookup(type, LSP_STR("_fields"));
        PyObject *fields = found.ptr();
        if (!fields || !PyTuple_CheckExact(fields))
            continue;
        Shape &sh = p->shapes.emplace_back();
        sh.cls = nb::borrow(value);
        sh.fields = nb::borrow(fields);
        for (PyObject *h : holders)
            sh.holder = sh.holder || PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(h));
        sh.import = value == import || value == import_from;
        for (Py_ssize_t i = 0; sh.holder && i < PyTuple_GET_SIZE(fields); ++i)
            for (const char *list : {"body", "orelse", "finalbody", "handlers", "cases"})
                if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(fields, i), list) == 0)
                    sh.lists.push_back(i);
        as_loaded(sh);
    }
    std::size_t size = 16;
    while (size < 2 * p->shapes.size())
        size *= 2;
    p->slots.assign(size, nullptr);
    for (const Shape &sh : p->shapes) {
        std::size_t i = (reinterpret_cast<std::uintptr_t>(sh.cls.ptr()) >> 4) & (size - 1);
        while (p->slots[i])
            i = (i + 1) & (size - 1);
        p->slots[i] = &sh;
    }
    return p.release();
}

int traverse_parser(const Parser *p, visitproc visit, void *arg) {
    if (!p)
        return 0;
    for (PyObject *o : {p->ast_module.ptr(), p->ast_dict.ptr(), p->node_base.ptr(), p->import.ptr(),
                        p->import_from.ptr()})
        Py_VISIT(o);
    for (const Step &step : p->steps)
        Py_VISIT(step.function.ptr());
    for (const Shape &sh : p->shapes)
        Py_VISIT(sh.cls.ptr());
    return 0;
}

void delete_parser(Parser *p) { delete p; }

namespace {

// The marker for an import statement `node` whose module `name` is missing;
// the range is the whole statement.
nb::object import_marker(const Call &c, nb::handle node, nb::handle name) {
    nb::object lineno = getattr(node, LSP_STR("lineno"));
    nb::object start_col = add(getattr(node, LSP_STR("col_offset")), 1);
    nb::object end_line = getattr(node, LSP_STR("end_lineno"));
    if (!truthy(end_line))
        end_line = getattr(node, LSP_STR("lineno"));
    nb::object end_offset = getattr(node, LSP_STR("end_col_offset"));
    if (!truthy(end_offset))
        end_offset = getattr(node, LSP_STR("col_offset"));
    nb::object end_col = add(end_offset, 1);
    nb::object text = check(PyObject_Format(name.ptr(), LSP_STR("")));
    nb::object message = check(
        PyUnicode_FromFormat("import '%U' could not be resolved", text.ptr()));
    return marker(lineno, start_col, end_line, end_col, message,
                  c.global(LSP_STR("MONACO_MARKER_SEVERITY_ERROR")));
}

void check_module(Call &c, nb::handle node, nb::handle name, nb::handle diagnostics) {
    if (!truthy(call_self(c, Slot::can_resolve_import, {name})))
        append(diagnostics, import_marker(c, node, name));
}

bool is_instance(nb::handle obj, nb::handle cls) {
    return check_int(PyObject_IsInstance(obj.ptr(), cls.ptr())) != 0;
}

nb::object check_unresolved_imports(Call &c) {
    nb::object diagnostics = check(PyList_New(0));
    guard(
        [&] {
            nb::object ast = c.global(LSP_STR("ast"));
            nb::object parse = getattr(ast, LSP_STR("parse"));
            nb::object tree;
            bool parsed = guard_only(
                {PyExc_SyntaxError},
                [&] {
                    tree = call(parse, {c.arg(0)});
                    return true;
                },
                [&](nb::python_error &) { return false; });
            if (!parsed)
                return;
            nb::object walk = getattr(ast, LSP_STR("walk"));
            nb::object import_type = getattr(ast, LSP_STR("Import"));
            nb::object import_from_type = getattr(ast, LSP_STR("ImportFrom"));

            // each node is held here while the checks run Python code: an
            // overridden _can_resolve_import, the import system's hooks
            auto check_import = [&](nb::handle node) {
                for_each(getattr(node, LSP_STR("names")), [&](nb::handle alias) {
                    check_module(c, node, getattr(alias, LSP_STR("name")), diagnostics);
                });
            };
            auto check_import_from = [&](nb::handle node) {
                nb::object module = getattr(node, LSP_STR("module"));
                if (truthy(module))
                    check_module(c, node, module, diagnostics);
            };
            std::vector<nb::object> imports;
            Parser *parser = c.state->parser;
            if (trusted(parser, ast, parse, walk, import_type, import_from_type) &&
                parser_imports(*parser, tree, imports)) {
                // exact node classes, as at load: isinstance() is the type check
                for (const nb::object &node : imports) {
                    if (Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject *>(import_type.ptr()))
                        check_import(node);
                    else
                        check_import_from(node);
                }
            } else {
                for_each(call(walk, {tree}), [&](nb::handle node) {
                    if (is_instance(node, import_type))
                        check_import(node);
                    else if (is_instance(node, import_from_type))
                        check_import_from(node);
                });
            }
            log(c, LSP_DEBUG, LSP_STR("[LSP] Import check found %d unresolved imports"),
                {new_int(PyList_GET_SIZE(diagnostics.ptr()))});
        },
        [&](nb::python_error &e) {
            log(c, LSP_WARNING, LSP_STR("[LSP] Import check failed: %s"), {exc_value(e)});
        });
    return diagnostics;
}

nb::object can_resolve_import(Call &c) {
    nb::handle name = c.arg(0);
    return guard_only(
        {PyExc_ImportError, PyExc_ValueError, PyExc_AttributeError},
        [&] {
            nb::object modules = getattr(c.global(LSP_STR("sys")), LSP_STR("modules"));
            if (check_int(PySequence_Contains(modules.ptr(), name.ptr())))
                return boolean(true);
            nb::object temp_dir = getattr(c.self, LSP_STR("_temp_dir"));
            if (temp_dir.ptr() != Py_None) {
                nb::object file_path = module_path(c, getattr(temp_dir, LSP_STR("name")),
                                                   module_text(name));
                if (truthy(call_method(getattr(c.global(LSP_STR("os")), LSP_STR("path")),
                                       LSP_STR("exists"), {file_path})))
                    return boolean(true);
            }
            nb::object spec = call_method(getattr(c.global(LSP_STR("importlib")), LSP_STR("util")),
                                          LSP_STR("find_spec"), {name});
            return boolean(spec.ptr() != Py_None);
        },
        [&](nb::python_error &) { return boolean(false); });
}

// ---------------------------------------------------------------------------

nb::object stopped_diagnostics() {
    return diagnostics_result(check(PyList_New(0)), stopped_text());
}

}  // namespace

const MethodDecl get_diagnostics_decl{
    {{"code", Kind::Str, false, "str"}, {"module_name", Kind::Str, true, "Optional[str]"}},
    "Dict[str, Any]",
    "Problem markers (Monaco's) for the buffer `code`.\n\n"
    "Its syntax error, or else its pyflakes findings "
    "(when pyflakes is installed) and its unresolved imports, errors first. Returns "
    "{\"diagnostics\": [...], \"error\": None}, or an empty list and the error text.",
    get_diagnostics,
    stopped_diagnostics};

const MethodDecl run_pyflakes_decl{
    {{"code", Kind::Str, false, "str"}, {"filename", Kind::Str, false, "str"}},
    "List[Dict[str, Any]]",
    "Pyflakes' findings for `code` as markers: warnings, then errors. A failed run is logged "
    "and yields what was collected.",
    run_pyflakes};

const MethodDecl parse_pyflakes_message_decl{
    {{"message", Kind::Str, false, "str"}, {"severity", Kind::Int, false, "int"}},
    "Optional[Dict[str, Any]]",
    "The marker for one pyflakes report line \"file:line[:col]: message\", or None for a "
    "line of another shape. A leading quoted name sets the marker's width.",
    parse_pyflakes_message};

const MethodDecl check_unresolved_imports_decl{
    {{"code", Kind::Str, false, "str"}, {"module_name", Kind::Str, true, "Optional[str]"}},
    "List[Dict[str, Any]]",
    "Error markers for the import statements of `code` whose module cannot be resolved, in "
    "ast.walk order; each covers its whole statement.",
    check_unresolved_imports};

const MethodDecl can_resolve_import_decl{
    {{"module_name", Kind::Str, false, "str"}},
    "bool",
    "Whether `module_name` is loaded, has a file in the module workspace, or can be found by "
    "the import system.",
    can_resolve_import};

}  // namespace lsp
