// The unresolved-import check: the import statements of the buffer, found by
// the fast walk over the trees of the parser recorded at load or by the
// module's ast.walk, each module resolved through self._can_resolve_import,
// one error marker a missing module; and the parser's record
// (diagnostics.hpp).
#include "core/class_table.hpp"
#include "diagnostics.hpp"
#include "diagnostics_marker.hpp"
#include "core/method.hpp"
#include "workspace/workspace.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace lsp {

// ---------------------------------------------------------------------------
// The walk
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
            drop_error("import_check.cpp: watch");  // all of the interpreter's watchers are taken
            node_class_watcher = -2;
        }
    }
    if (node_class_watcher < 0 ||
        !PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject *>(cls)))
        return false;
    if (PyType_Watch(node_class_watcher, cls) < 0) {
        drop_error("import_check.cpp: watch");  // cannot fail for a class and a watcher of ours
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

// ---------------------------------------------------------------------------
// The check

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

}  // namespace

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
