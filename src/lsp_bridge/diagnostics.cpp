// Diagnostics: the syntax check, the pyflakes run with its report-line
// parser, the unresolved-import check, merged into one list of editor
// markers with errors first.
#include "method.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lsp {
namespace {

// A marker dict with the editor's six keys, in the editor's order.
nb::object marker(nb::handle start_line, nb::handle start_col, nb::handle end_line,
                  nb::handle end_col, nb::handle message, nb::handle severity) {
    nb::object d = check(PyDict_New());
    const std::pair<PyObject *, nb::handle> items[] = {
        {LSP_STR("startLineNumber"), start_line}, {LSP_STR("startColumn"), start_col},
        {LSP_STR("endLineNumber"), end_line},     {LSP_STR("endColumn"), end_col},
        {LSP_STR("message"), message},            {LSP_STR("severity"), severity},
    };
    for (const auto &[key, value] : items)
        check_int(PyDict_SetItem(d.ptr(), key, value.ptr()));
    return d;
}

nb::object add(nb::handle a, long long b) {
    return check(PyNumber_Add(a.ptr(), new_int(b).ptr()));
}

// `a or b`
nb::object either(nb::object a, nb::handle b) { return truthy(a) ? a : nb::borrow(b); }

void append(nb::handle list, nb::handle item) { check_int(PyList_Append(list.ptr(), item.ptr())); }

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
    nb::object r = check(PyDict_New());
    check_int(PyDict_SetItem(r.ptr(), LSP_STR("diagnostics"), diagnostics.ptr()));
    check_int(PyDict_SetItem(r.ptr(), LSP_STR("error"), error.ptr()));
    return r;
}

// ---------------------------------------------------------------------------
// The request

nb::object get_diagnostics(Call &c) {
    nb::handle code = c.arg(0);
    nb::handle module_name = c.arg(1);
    log(c, LSP_DEBUG, LSP_STR("[LSP] Request: get_diagnostics, code_length=%d"),
        {new_int(PyUnicode_GET_LENGTH(code.ptr()))});
    return guard(
        [&] {
            nb::object diagnostics = check(PyList_New(0));
            bool named = module_name.ptr() != Py_None && PyUnicode_GET_LENGTH(module_name.ptr()) > 0;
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
                    nb::object msg = either(getattr(err, LSP_STR("msg")), LSP_STR("Syntax error"));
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
                        call_method(c.self, LSP_STR("_run_pyflakes"), {code, filename}).ptr()));
                check_int(PyList_Extend(
                    diagnostics.ptr(),
                    call_method(c.self, LSP_STR("_check_unresolved_imports"), {code, module_name})
                        .ptr()));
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
        nb::object diag = call_method(c.self, LSP_STR("_parse_pyflakes_message"),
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
            collect_reports(c, warning_stream, LSP_STR("MONACO_MARKER_SEVERITY_WARNING"), diagnostics);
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
            auto group = [&](long long i) { return call_method(match, LSP_STR("group"), {new_int(i)}); };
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

// What the parser module's node classes hold, as it made them: recorded at
// load, with the `parse` function the import check trusts. In a tree that
// function returns, statements are only ever items of the statement lists
// below, so the import statements can be found without visiting a single
// expression.
struct Shape {
    PyObject *fields = nullptr;     // the class's `_fields` tuple
    bool holder = false;            // a module, statement, handler or match case
    bool import = false;            // Import or ImportFrom
    std::vector<Py_ssize_t> lists;  // indexes in `fields` of its statement lists
};

struct Parser {
    PyObject *parse = nullptr;  // ast.parse
    PyObject *ast = nullptr, *import = nullptr, *import_from = nullptr;  // _ast classes
    std::unordered_map<PyTypeObject *, Shape> shapes;
};

const Parser *parser = nullptr;  // set at load, released when the module is freed

const Shape *shape_of(PyTypeObject *type) {
    if (!parser)
        return nullptr;
    auto it = parser->shapes.find(type);
    return it == parser->shapes.end() ? nullptr : &it->second;
}

}  // namespace

void remember_parser(nb::handle ast_module) {
    if (parser)
        return;
    auto p = std::make_unique<Parser>();
    nb::object nodes = check(PyImport_ImportModule("_ast"));
    PyObject *dict = PyModule_GetDict(nodes.ptr());
    auto node_class = [&](const char *name) -> PyObject * {
        PyObject *cls = PyDict_GetItemString(dict, name);
        return cls && PyType_Check(cls) ? cls : nullptr;
    };
    p->ast = node_class("AST");
    p->import = node_class("Import");
    p->import_from = node_class("ImportFrom");
    PyObject *holders[] = {node_class("mod"), node_class("stmt"), node_class("excepthandler"),
                           node_class("match_case")};
    for (PyObject *cls : {p->ast, p->import, p->import_from, holders[0], holders[1], holders[2],
                          holders[3]})
        if (!cls)
            return;  // not the module this code knows: the import check walks every node
    p->parse = getattr(ast_module, LSP_STR("parse")).release().ptr();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyType_Check(value) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(value),
                                                      reinterpret_cast<PyTypeObject *>(p->ast)))
            continue;
        auto *type = reinterpret_cast<PyTypeObject *>(value);
        PyObject *fields = _PyType_Lookup(type, LSP_STR("_fields"));
        if (!fields || !PyTuple_CheckExact(fields))
            continue;
        Shape &sh = p->shapes[type];
        sh.fields = Py_NewRef(fields);
        for (PyObject *h : holders)
            sh.holder = sh.holder || PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(h));
        sh.import = value == p->import || value == p->import_from;
        for (Py_ssize_t i = 0; sh.holder && i < PyTuple_GET_SIZE(fields); ++i)
            for (const char *list : {"body", "orelse", "finalbody", "handlers", "cases"})
                if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(fields, i), list) == 0)
                    sh.lists.push_back(i);
    }
    for (PyObject *cls : {p->ast, p->import, p->import_from})
        Py_INCREF(cls);
    parser = p.release();
}

void forget_parser() {
    if (!parser)
        return;
    std::unique_ptr<const Parser> p(parser);
    parser = nullptr;
    for (PyObject *o : {p->parse, p->ast, p->import, p->import_from})
        Py_DECREF(o);
    for (const auto &entry : p->shapes)
        Py_DECREF(entry.second.fields);
}

namespace {

// ast.walk over a tree: breadth first, each node's children, as
// ast.iter_child_nodes yields them, queued before the node is looked at.
//
// What getattr() and isinstance() do for one node type is worked out once
// per walk and kept while the type's version tag stands (the interpreter
// changes it whenever the type or a base is modified, which is how its own
// attribute caches stay right):
// - isinstance(node, cls) is the type check alone when node.__class__ can
//   only be type(node): object's __class__, the generic attribute lookup;
// - getattr(node, field) is a look in the instance dict, then the class
//   value, when the type's attribute lookup is the generic one and neither
//   `_fields` nor any field is a descriptor on the type.
// Anything else takes the interpreter's own getattr() and isinstance().
class Walker {
    struct TypeInfo;

public:
    Walker(nb::handle ast_type) : ast_type_(ast_type) {}

    // Calls visit(node, is_instance) for every node, in ast.walk's order;
    // is_instance(cls) is isinstance(node, cls). The node's children are
    // queued first, as ast.walk does.
    template <class Visit> void walk(nb::object tree, Visit &&visit) {
        std::deque<Queued> todo;
        const TypeInfo *t = &info(Py_TYPE(tree.ptr()));
        todo.push_back({std::move(tree), t});
        while (!todo.empty()) {
            Queued q = std::move(todo.front());
            todo.pop_front();
            queue_children(q.node, current(q.node, q.info), todo);
            visit(nb::handle(q.node), [&](nb::handle cls) {
                return is_instance(q.node, current(q.node, q.info), cls);
            });
        }
    }

    // The import statements of `tree`, a tree the trusted parser just made
    // (held only by the caller), in ast.walk's order: the walk goes through
    // the statement lists alone. ast.walk is breadth first, so leaving out
    // nodes that hold no statement keeps the order of those that remain.
    // False when a node is not as that parser makes it (a node class changed
    // since load, say); `out` is then incomplete and the caller walks the
    // whole tree. Runs no Python code, so the tree cannot change under it.
    bool parser_imports(nb::handle tree, std::vector<nb::handle> &out) {
        std::deque<PyObject *> todo{tree.ptr()};
        while (!todo.empty()) {
            PyObject *node = todo.front();
            todo.pop_front();
            const TypeInfo &t = info(Py_TYPE(node));
            if (!t.shape || !t.shape->holder)
                return false;
            PyObject *dict = instance_dict(node);
            if (!dict || !PyDict_CheckExact(dict))
                return false;
            PyObject *own_fields = PyDict_GetItemWithError(dict, LSP_STR("_fields"));
            if (own_fields || PyErr_Occurred())
                return false;
            for (Py_ssize_t i : t.shape->lists) {
                PyObject *items = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(t.fields.ptr(), i));
                if (!items || !PyList_CheckExact(items))
                    return false;
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items); ++k)
                    todo.push_back(PyList_GET_ITEM(items, k));
            }
            if (t.shape->import)
                out.push_back(nb::handle(node));
        }
        return true;
    }

private:
    // What one node type means to the walk, for one version of the type.
    struct TypeInfo {
        PyTypeObject *type = nullptr;
        unsigned int version = 0;  // 0: the type has no tag; worked out at each use
        bool fixed = false;        // obj.__class__ is type(obj)
        bool plain = false;        // fields read from the instance dict
        nb::object fields;         // the type's `_fields` tuple (plain only)
        std::vector<nb::object> defaults;  // the class value of each field, if any
        const Shape *shape = nullptr;      // plain and fixed, fields as the parser made them
    };

    struct Queued {
        nb::object node;
        const TypeInfo *info;
    };

    // The record of type(node): `hint` (made when the node was queued) unless
    // code run since changed the node's class or the class itself.
    const TypeInfo &current(nb::handle node, const TypeInfo *hint) {
        PyTypeObject *type = Py_TYPE(node.ptr());
        if (hint->type == type && hint->version != 0 && hint->version == type->tp_version_tag)
            return *hint;
        return info(type);
    }

    static PyObject *instance_dict(PyObject *node) {
        return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(node) +
                                              Py_TYPE(node)->tp_dictoffset);
    }

    // Queues the children of `node`: the fields in `_fields` order (missing
    // ones skipped), AST values as they are, lists expanded to their ASTs.
    void queue_children(nb::handle node, const TypeInfo &t, std::deque<Queued> &todo) {
        // a record is never changed or freed during the walk, and the dict is
        // held: an __instancecheck__ run below may change either on the node
        if (t.plain) {
            nb::object dict = nb::borrow(instance_dict(node.ptr()));
            if (!dict.is_valid() || !check_int(PyDict_Contains(dict.ptr(), LSP_STR("_fields")))) {
                PyObject *fields = t.fields.ptr();
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
                    PyObject *value = nullptr;
                    if (dict.is_valid())
                        check_int(PyDict_GetItemRef(dict.ptr(), PyTuple_GET_ITEM(fields, i), &value));
                    if (!value && t.defaults[i].is_valid())
                        value = t.defaults[i].inc_ref().ptr();
                    if (value)
                        queue_value(nb::steal(value), todo);
                }
                return;
            }
        }
        for_each(getattr(node, LSP_STR("_fields")), [&](nb::handle name) {
            PyObject *raw = nullptr;
            if (check_int(PyObject_GetOptionalAttr(node.ptr(), name.ptr(), &raw)))
                queue_value(nb::steal(raw), todo);
        });
    }

    void queue_value(nb::object value, std::deque<Queued> &todo) {
        PyObject *raw = value.ptr();
        if (raw == Py_None || PyUnicode_CheckExact(raw) || PyLong_CheckExact(raw))
            return;  // neither an AST nor a list
        if (PyList_CheckExact(raw)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i)
                queue_if_ast(nb::borrow(PyList_GET_ITEM(raw, i)), todo);
            return;
        }
        if (!queue_if_ast(value, todo) && PyList_Check(raw)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i)
                queue_if_ast(nb::borrow(PyList_GET_ITEM(raw, i)), todo);
        }
    }

    bool queue_if_ast(nb::object value, std::deque<Queued> &todo) {
        if (builtin_class(value.ptr()))
            return false;  // None, str, int and the like are no ASTs
        const TypeInfo &t = info(Py_TYPE(value.ptr()));
        if (!is_instance(value, t, ast_type_))
            return false;
        todo.push_back({std::move(value), &t});
        return true;
    }

    static bool builtin_class(PyObject *obj) {
        return obj == Py_None || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) ||
               PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyBool_Check(obj) ||
               PyFloat_CheckExact(obj) || PyBytes_CheckExact(obj);
    }

    // isinstance(obj, cls), `t` being the record of type(obj)
    static bool is_instance(nb::handle obj, const TypeInfo &t, nb::handle cls) {
        if (t.fixed && PyType_CheckExact(cls.ptr()))
            return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr()));
        return check_int(PyObject_IsInstance(obj.ptr(), cls.ptr())) != 0;
    }

    const TypeInfo &info(PyTypeObject *type) {
        const TypeInfo *&slot = slot_of(type);
        if (slot && slot->version != 0 && type->tp_version_tag == slot->version)
            return *slot;
        TypeInfo &t = records_.emplace_back();
        t.type = type;
        static PyObject *object_class = _PyType_Lookup(&PyBaseObject_Type, LSP_STR("__class__"));
        const bool generic = type->tp_getattro == PyObject_GenericGetAttr;
        t.fixed = generic && _PyType_Lookup(type, LSP_STR("__class__")) == object_class;
        PyObject *fields = _PyType_Lookup(type, LSP_STR("_fields"));
        t.plain = generic && type->tp_dictoffset > 0 && fields && PyTuple_CheckExact(fields);
        for (Py_ssize_t i = 0; t.plain && i < PyTuple_GET_SIZE(fields); ++i) {
            PyObject *name = PyTuple_GET_ITEM(fields, i);
            PyObject *value = PyUnicode_CheckExact(name) ? _PyType_Lookup(type, name) : nullptr;
            if (!PyUnicode_CheckExact(name) || (value && Py_TYPE(value)->tp_descr_get))
                t.plain = false;
            else
                t.defaults.push_back(value ? nb::borrow(value) : nb::object());
        }
        if (t.plain)
            t.fields = nb::borrow(fields);
        const Shape *shape = shape_of(type);
        if (shape && t.plain && t.fixed && shape->fields == fields)
            t.shape = shape;
        // the lookups above gave the type a version tag (0 when it cannot have one)
        t.version = type->tp_version_tag;
        slot = &t;
        return t;
    }

    // The record of `type` in a small open-addressing table (a tree has a
    // few dozen node types), grown at half full.
    const TypeInfo *&slot_of(PyTypeObject *type) {
        for (;;) {
            const std::size_t mask = table_.size() - 1;
            std::size_t i = (reinterpret_cast<std::uintptr_t>(type) >> 4) & mask;
            for (; table_[i].first; i = (i + 1) & mask)
                if (table_[i].first == type)
                    return table_[i].second;
            if (2 * (used_ + 1) <= table_.size()) {
                ++used_;
                table_[i].first = type;
                return table_[i].second;
            }
            std::vector<Entry> old(table_.size() * 2);
            old.swap(table_);
            used_ = 0;
            for (const Entry &e : old)
                if (e.first)
                    slot_of(e.first) = e.second;
        }
    }

    using Entry = std::pair<PyTypeObject *, const TypeInfo *>;
    nb::handle ast_type_;
    std::deque<TypeInfo> records_;  // append-only: references stay valid
    std::vector<Entry> table_ = std::vector<Entry>(128);
    std::size_t used_ = 0;
};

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
    nb::object message = check(PyUnicode_FromFormat("import '%U' could not be resolved", text.ptr()));
    return marker(lineno, start_col, end_line, end_col, message,
                  c.global(LSP_STR("MONACO_MARKER_SEVERITY_ERROR")));
}

void check_module(Call &c, nb::handle node, nb::handle name, nb::handle diagnostics) {
    if (!truthy(call_method(c.self, LSP_STR("_can_resolve_import"), {name})))
        append(diagnostics, import_marker(c, node, name));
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
            nb::object ast_type = getattr(ast, LSP_STR("AST"));
            nb::object import_type = getattr(ast, LSP_STR("Import"));
            nb::object import_from_type = getattr(ast, LSP_STR("ImportFrom"));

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

            Walker walker(ast_type);
            const bool trusted = parser && parse.ptr() == parser->parse &&
                                 ast_type.ptr() == parser->ast &&
                                 import_type.ptr() == parser->import &&
                                 import_from_type.ptr() == parser->import_from;
            std::vector<nb::handle> imports;
            if (trusted && walker.parser_imports(tree, imports)) {
                for (nb::handle node : imports) {
                    if (Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject *>(parser->import))
                        check_import(node);
                    else
                        check_import_from(node);
                }
            } else {
                walker.walk(std::move(tree), [&](nb::handle node, auto &&is_instance) {
                    if (is_instance(import_type))
                        check_import(node);
                    else if (is_instance(import_from_type))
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
                nb::object file = check(PyUnicode_FromFormat("%U.py", name.ptr()));
                nb::object module_path =
                    call_method(getattr(c.global(LSP_STR("os")), LSP_STR("path")), LSP_STR("join"),
                                {getattr(temp_dir, LSP_STR("name")), file});
                if (truthy(call_method(getattr(c.global(LSP_STR("os")), LSP_STR("path")),
                                       LSP_STR("exists"), {module_path})))
                    return boolean(true);
            }
            nb::object spec = call_method(getattr(c.global(LSP_STR("importlib")), LSP_STR("util")),
                                          LSP_STR("find_spec"), {name});
            return boolean(spec.ptr() != Py_None);
        },
        [&](nb::python_error &) { return boolean(false); });
}

// ---------------------------------------------------------------------------

nb::object stopped_diagnostics() { return diagnostics_result(check(PyList_New(0)), stopped_text()); }

const Register reg_get_diagnostics{
    {Slot::get_diagnostics,
     "get_diagnostics",
     {{"code", Kind::Str, false, "str"}, {"module_name", Kind::Str, true, "Optional[str]"}},
     "Dict[str, Any]",
     "Problem markers for the buffer `code`: its syntax error, or else its pyflakes findings "
     "(when pyflakes is installed) and its unresolved imports, errors first. Returns "
     "{\"diagnostics\": [...], \"error\": None}, or an empty list and the error text.",
     get_diagnostics,
     stopped_diagnostics}};

const Register reg_run_pyflakes{
    {Slot::run_pyflakes,
     "_run_pyflakes",
     {{"code", Kind::Str, false, "str"}, {"filename", Kind::Str, false, "str"}},
     "List[Dict[str, Any]]",
     "Pyflakes' findings for `code` as markers: warnings, then errors. A failed run is logged "
     "and yields what was collected.",
     run_pyflakes}};

const Register reg_parse_pyflakes_message{
    {Slot::parse_pyflakes_message,
     "_parse_pyflakes_message",
     {{"message", Kind::Str, false, "str"}, {"severity", Kind::Int, false, "int"}},
     "Optional[Dict[str, Any]]",
     "The marker for one pyflakes report line \"file:line[:col]: message\", or None for a "
     "line of another shape. A leading quoted name sets the marker's width.",
     parse_pyflakes_message}};

const Register reg_check_unresolved_imports{
    {Slot::check_unresolved_imports,
     "_check_unresolved_imports",
     {{"code", Kind::Str, false, "str"}, {"module_name", Kind::Str, true, "Optional[str]"}},
     "List[Dict[str, Any]]",
     "Error markers for the import statements of `code` whose module cannot be resolved, in "
     "ast.walk order; each covers its whole statement.",
     check_unresolved_imports}};

const Register reg_can_resolve_import{
    {Slot::can_resolve_import,
     "_can_resolve_import",
     {{"module_name", Kind::Str, false, "str"}},
     "bool",
     "Whether `module_name` is loaded, has a file in the module workspace, or can be found by "
     "the import system.",
     can_resolve_import}};

}  // namespace
}  // namespace lsp
