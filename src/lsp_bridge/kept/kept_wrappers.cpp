// The wrappers the kept inference state installs (kept_wrappers.hpp): the
// name filter's values(), which serves the name lists of library module
// scopes from the state, parso's _set_cache_item, which marks a new parse
// used now, the importer's follow(), for imports resolved against a
// folder of their own, typeshed's stub loader, for a request's first
// lookup of a stub, and HelperValueMixin.as_context, which notes the
// values given arguments in a request.
#include "kept_memo.hpp"
#include "kept_wrappers.hpp"

#include <unordered_set>

namespace lsp::kept {
namespace {

// The name lists of library module scopes: _AbstractUsedNamesFilter.values,
// kept in the kept state's memo tables under `filter_key` while the scope's
// answer cannot depend on the request.

PyObject *filter_key_object() { return LSP_STR("lsp_bridge.kept_inference.filter_values"); }

PyObject *values_wrapper(PyObject *, PyObject *self) {
    Layer &L = layer();
    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::handle orig = L.in.orig_values;
        if (!L.state.is_valid() || !L.filter_cache || !request_log().on)
            return call(orig, {self}).release().ptr();
        PyTypeObject *t = Py_TYPE(self);
        if (t != reinterpret_cast<PyTypeObject *>(L.in.ParserTreeFilter.ptr()) &&
            t != reinterpret_cast<PyTypeObject *>(L.in.StubFilter.ptr()))
            return call(orig, {self}).release().ptr();
        nb::object ctx = getattr(self, LSP_STR("parent_context"));
        if (getattr(ctx, LSP_STR("inference_state")).ptr() != L.state.ptr() ||
            getattr(self, LSP_STR("_node_context")).ptr() != ctx.ptr() ||
            getattr(self, LSP_STR("_until_position")).ptr() != Py_None ||
            !truthy(call_method(ctx, LSP_STR("is_module"))))
            return call(orig, {self}).release().ptr();
        nb::object origin = getattr(self, LSP_STR("_origin_scope"));
        if (origin.ptr() != Py_None && call_method(origin, LSP_STR("get_root_node")).ptr() ==
                                           getattr(ctx, LSP_STR("tree_node")).ptr())
            return call(orig, {self}).release().ptr();
        nb::object key = check(PyTuple_Pack(2, reinterpret_cast<PyObject *>(t), ctx.ptr()));
        nb::object memo = check(PyObject_GetItem(getattr(L.state, LSP_STR("memoize_cache")).ptr(),
                                                 filter_key_object()));
        PyObject *hit = nullptr;
        if (check_int(PyDict_GetItemRef(memo.ptr(), key.ptr(), &hit))) {
            ++L.filter_hits;
            nb::object h = nb::steal(hit);
            return check(PySequence_List(h.ptr())).release().ptr();
        }
        nb::object fresh = check(PySequence_Tuple(call(orig, {self}).ptr()));
        check_int(PyObject_SetItem(memo.ptr(), key.ptr(), fresh.ptr()));
        return check(PySequence_List(fresh.ptr())).release().ptr();
    });
}

PyMethodDef values_def = {"values", values_wrapper, METH_O,
                          "The scope's names; kept for library module scopes of the kept "
                          "inference state."};

// Sets `owner`'s attribute `name` to what make() returns, once for the
// process, while `own` (the owner's own namespace) still holds `original`
// there; false when someone else has replaced it.
template <class Make>
bool install_once(bool &installed, nb::handle owner, PyObject *own, const char *name,
                  nb::handle original, Make make) {
    if (installed)
        return true;
    if (!own || PyDict_GetItemString(own, name) != original.ptr())
        return false;
    check_int(PyObject_SetAttrString(owner.ptr(), name, make().ptr()));
    installed = true;
    return true;
}

}  // namespace

bool install_filter_wrapper(Layer &L) {
    static bool installed = false;
    nb::object own = check(
        PyType_GetDict(reinterpret_cast<PyTypeObject *>(L.in.filter_base.ptr())));
    return install_once(installed, L.in.filter_base, own.ptr(), "values", L.in.orig_values, [] {
        nb::object fn = check(PyCFunction_NewEx(&values_def, nullptr, nullptr));
        return check(PyInstanceMethod_New(fn.ptr()));
    });
}

namespace {

// parso.cache._set_cache_item with the new item marked used now: it is
// being used, and an older mark would let the next parse drop it.
PyObject *set_cache_item_wrapper(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    Layer &L = layer();
    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        // named without LSP_STR: parso calls this outside requests too, also
        // after the last copy of the module is freed
        if (nargs == 3)
            check_int(PyObject_SetAttrString(args[2], "last_used", call(L.in.time_time, {}).ptr()));
        return check(PyObject_Vectorcall(L.in.set_cache_item.ptr(), args,
                                         static_cast<size_t>(nargs), nullptr))
            .release()
            .ptr();
    });
}

PyMethodDef set_cache_item_def = {
    "_set_cache_item",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_cache_item_wrapper)),
    METH_FASTCALL,
    "parso's _set_cache_item, the new parse marked used now (installed by the kept inference "
    "state)."};

}  // namespace

bool install_parse_stamp(Layer &L) {
    static bool installed = false;
    return install_once(installed, L.in.parso_cache, PyModule_GetDict(L.in.parso_cache.ptr()),
                        "_set_cache_item", L.in.set_cache_item, [] {
                            return check(PyCFunction_NewEx(&set_cache_item_def, nullptr, nullptr));
                        });
}

namespace {

// Importer.follow for an import Jedi resolves against a folder of its own
// (`_fixed_sys_path`: a relative import beyond the top-level package, which
// Jedi makes an import of the same names from the folder the dots reach).
// Jedi looks those names up in its module tables first, which hold what an
// import from the sys path found: a fresh script meets only what its own
// request imported there, the kept state also what earlier requests did
// (`from ..pkg import m` found the `pkg` an earlier `from .pkg import m`
// imported). So what earlier requests left under the names is hidden while
// it runs, and what it adds leaves the tables after the request.
PyObject *follow_wrapper(PyObject *, PyObject *self) {
    Layer &L = layer();
    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::handle orig = L.in.orig_follow;
        if (!L.state.is_valid() || !request_log().on || !L.rule(Rule::relative_import) ||
            !L.fixed_path_keys.is_valid())
            return call(orig, {self}).release().ptr();
        nb::object fixed = getattr(self, LSP_STR("_fixed_sys_path"));
        if (fixed.ptr() == Py_None ||
            getattr(self, LSP_STR("_inference_state")).ptr() != L.state.ptr())
            return call(orig, {self}).release().ptr();
        nb::object key = getattr(self, LSP_STR("_str_import_path"));
        nb::object names = getattr(getattr(L.state, LSP_STR("module_cache")),
                                   LSP_STR("_name_cache"));
        nb::object stubs = getattr(L.state, LSP_STR("stub_module_cache"));
        nb::object tables[2] = {names, stubs};
        nb::object recorded[2] = {L.recorded_modules, L.recorded_stubs};
        nb::object hidden[2];
        for (int i = 0; i < 2; ++i)
            if (check_int(PySet_Contains(recorded[i].ptr(), key.ptr()))) {
                PyObject *gone = nullptr;
                if (check_int(PyDict_Pop(tables[i].ptr(), key.ptr(), &gone)))
                    hidden[i] = nb::steal(gone);
            }
        nb::object before[2] = {check(PyFrozenSet_New(names.ptr())),
                                check(PyFrozenSet_New(stubs.ptr()))};
        auto settle = [&] {
            for (int i = 0; i < 2; ++i) {
                Py_ssize_t pos = 0;
                PyObject *k, *v;
                while (PyDict_Next(tables[i].ptr(), &pos, &k, &v))
                    if (!check_int(PySet_Contains(before[i].ptr(), k)))
                        check_int(PySet_Add(L.fixed_path_keys.ptr(), k));
                if (hidden[i].is_valid()) {
                    check_int(PyDict_SetItem(tables[i].ptr(), key.ptr(), hidden[i].ptr()));
                    if (check_int(PySet_Contains(L.fixed_path_keys.ptr(), key.ptr())))
                        check_int(PySet_Discard(L.fixed_path_keys.ptr(), key.ptr()));
                }
            }
        };
        nb::object result;
        try {
            result = call(orig, {self});
        } catch (...) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            guard([&] { settle(); },
                  [](nb::python_error &) { count_dropped("kept_wrappers.cpp: drop_executions"); });
            PyErr_Restore(type, value, tb);
            throw;
        }
        settle();
        return result.release().ptr();
    });
}

PyMethodDef follow_def = {"follow", follow_wrapper, METH_O,
                          "Jedi's Importer.follow; on the kept inference state, an import "
                          "resolved against a folder of its own meets only what its request "
                          "imported."};

}  // namespace

bool install_import_wrapper(Layer &L) {
    static bool installed = false;
    nb::object own = check(PyType_GetDict(reinterpret_cast<PyTypeObject *>(L.in.Importer.ptr())));
    return install_once(installed, L.in.Importer, own.ptr(), "follow", L.in.orig_follow, [] {
        nb::object fn = check(PyCFunction_NewEx(&follow_def, nullptr, nullptr));
        return check(PyInstanceMethod_New(fn.ptr()));
    });
}

namespace {

// Whether the stub in the table under `names` keeps other Python modules
// than `given` (a loader given something else than a value set: no
// evidence that they are the same); false when there is none.
bool other_stub(Layer &L, nb::handle stubs, PyObject *names, PyObject *given) {
    PyObject *found = nullptr;
    if (!check_int(PyDict_GetItemRef(stubs.ptr(), names, &found)))
        return false;
    nb::object f = nb::steal(found);
    if (found == Py_None)
        return false;
    nb::object p = python_modules_of(found);
    if (!p.is_valid())
        return false;
    return !given || PyObject_IsInstance(given, L.in.ValueSet.ptr()) != 1 ||
           !check_int(PyObject_RichCompareBool(p.ptr(), given, Py_EQ));
}

// The request's first lookup of `names`: a stub kept from an earlier
// request with other Python modules leaves the table until the request ends
// (purge() puts it back), and the loader builds the request's own, as a
// fresh script would. The request's own stub (written straight into the
// table for a .pyi buffer) stays.
void first_lookup(Layer &L, nb::handle stubs, PyObject *names, PyObject *given) {
    if (!check_int(PySet_Contains(L.recorded_stubs.ptr(), names)) ||
        !other_stub(L, stubs, names, given))
        return;
    for (auto &[key, none] : request_log().stub_writes)
        if (check_int(PyObject_RichCompareBool(key.ptr(), names, Py_EQ)))
            return;
    PyObject *kept = nullptr;
    check_int(PyDict_Pop(stubs.ptr(), names, &kept));
    nb::object k = nb::steal(kept);
    check_int(PyDict_SetItem(L.hidden_stubs.ptr(), names, kept));
}

// typeshed.try_to_load_stub_cached(inference_state, import_names,
// python_value_set, ...): Jedi keeps a stub by its import names only, and
// the stub keeps the Python modules its first caller gave (where it looks
// up what the stub leaves out, its private names). In a fresh script that
// first caller is the request's own; kept, it is an earlier request's. So a
// request's first lookup of a name meets the kept stub only when it gives
// the same Python modules.
PyObject *stub_cached_wrapper(PyObject *, PyObject *args, PyObject *kwargs) {
    Layer &L = layer();
    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::handle orig = L.in.orig_stub_cached;
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        // conversion passes all but the state by keyword
        auto arg = [&](Py_ssize_t i, PyObject *name, nb::object &held) -> PyObject * {
            if (n > i)
                return PyTuple_GET_ITEM(args, i);
            PyObject *v = nullptr;
            if (kwargs && check_int(PyDict_GetItemRef(kwargs, name, &v)))
                held = nb::steal(v);
            return v;
        };
        nb::object held_names, held_given;
        PyObject *names = nullptr;
        if (L.state.is_valid() && request_log().on && L.stub_seen.is_valid() && n >= 1 &&
            PyTuple_GET_ITEM(args, 0) == L.state.ptr() &&
            (names = arg(1, LSP_STR("import_names"), held_names)) && PyTuple_Check(names)) {
            PyObject *given = arg(2, LSP_STR("python_value_set"), held_given);
            nb::object stubs = getattr(L.state, LSP_STR("stub_module_cache"));
            if (!check_int(PySet_Contains(L.stub_seen.ptr(), names))) {
                check_int(PySet_Add(L.stub_seen.ptr(), names));
                first_lookup(L, stubs, names, given);
            }
        }
        return check(PyObject_Call(orig.ptr(), args, kwargs)).release().ptr();
    });
}

PyMethodDef stub_cached_def = {
    "try_to_load_stub_cached",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stub_cached_wrapper)),
    METH_VARARGS | METH_KEYWORDS,
    "Jedi's try_to_load_stub_cached; on the kept inference state, a request's first lookup of a "
    "name meets the kept stub only when it gives the same Python modules."};

}  // namespace

bool install_stub_wrapper(Layer &L) {
    static bool in_typeshed = false, in_conversion = false;
    static PyObject *fn = nullptr;  // never freed: it stays installed
    if (!fn)
        fn = check(PyCFunction_NewEx(&stub_cached_def, nullptr, nullptr)).release().ptr();
    auto make = [] { return nb::borrow(fn); };
    return install_once(in_typeshed, L.in.typeshed, PyModule_GetDict(L.in.typeshed.ptr()),
                        "try_to_load_stub_cached", L.in.orig_stub_cached, make) &&
           install_once(in_conversion, L.in.conversion, PyModule_GetDict(L.in.conversion.ptr()),
                        "try_to_load_stub_cached", L.in.orig_stub_cached, make);
}

namespace {

// HelperValueMixin.as_context(*args, **kwargs): memoize_method keeps, in the
// value, an execution per arguments object (`len(indent)` in a buffer: the
// builtin len's table gets the buffer's TreeArguments and their execution,
// with its contexts and the buffer's parse). A library value lives with the
// state, and so would every execution a request made of it, though no later
// request has those arguments objects: noted here, dropped at the request's
// end.
PyObject *as_context_wrapper(PyObject *, PyObject *args, PyObject *kwargs) {
    Layer &L = layer();
    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::object r = check(PyObject_Call(L.in.orig_as_context.ptr(), args, kwargs));
        // args: (self, arguments, ...); as_context() alone is the value's
        // one anonymous execution, met again by later requests
        if (request_log().on && L.state.is_valid() && PyTuple_GET_SIZE(args) > 1 &&
            PyTuple_GET_ITEM(args, 1) != Py_None)
            L.executed.push_back(nb::borrow(PyTuple_GET_ITEM(args, 0)));
        return r.release().ptr();
    });
}

PyMethodDef as_context_def = {
    "as_context", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(as_context_wrapper)),
    METH_VARARGS | METH_KEYWORDS,
    "jedi's as_context; the values given arguments during a kept request are noted (installed "
    "by the kept inference state)."};

}  // namespace

bool install_as_context_wrapper(Layer &L) {
    static bool installed = false;
    nb::object own = check(
        PyType_GetDict(reinterpret_cast<PyTypeObject *>(L.in.HelperValueMixin.ptr())));
    return install_once(installed, L.in.HelperValueMixin, own.ptr(), "as_context",
                        L.in.orig_as_context, [] {
                            nb::object fn = check(
                                PyCFunction_NewEx(&as_context_def, nullptr, nullptr));
                            return check(PyInstanceMethod_New(fn.ptr()));
                        });
}

void drop_executions(Layer &L) {
    std::vector<nb::object> values;
    values.swap(L.executed);
    std::unordered_set<PyObject *> done;  // by identity: a value is noted once a call
    for (nb::object &v : values) {
        if (!done.insert(v.ptr()).second)
            continue;
        PyObject *own = nullptr;
        if (!check_int(PyObject_GetOptionalAttr(v.ptr(), LSP_STR("__dict__"), &own)))
            continue;
        nb::object d = nb::steal(own);
        if (!PyDict_Check(d.ptr()))
            continue;
        PyObject *tables = PyDict_GetItemString(d.ptr(), "_memoize_method_dct");  // borrowed
        if (!tables || !PyDict_Check(tables))
            continue;
        PyObject *table = nullptr;
        if (!check_int(PyDict_GetItemRef(tables, L.in.as_context_method.ptr(), &table)))
            continue;
        nb::object t = nb::steal(table);
        if (!PyDict_Check(t.ptr()))
            continue;
        // keys (args, frozenset(kwargs)); args[0] the arguments object
        std::vector<nb::object> gone;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(t.ptr(), &pos, &key, &value)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) < 1)
                continue;
            PyObject *a = PyTuple_GET_ITEM(key, 0);
            if (PyTuple_Check(a) && PyTuple_GET_SIZE(a) > 0 && PyTuple_GET_ITEM(a, 0) != Py_None)
                gone.push_back(nb::borrow(key));
        }
        for (nb::object &k : gone)
            if (PyDict_DelItem(t.ptr(), k.ptr()) == 0)
                ++L.executions_dropped;
            else
                drop_error("kept_wrappers.cpp: drop_executions");
    }
}

}  // namespace lsp::kept
