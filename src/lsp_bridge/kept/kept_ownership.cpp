// The classifier (kept_ownership.hpp, which lists the Jedi internals it
// relies on), and its use off the kept state: whether a fresh Jedi state's
// imports or call searches reached workspace code.
#include "kept_inference.hpp"
#include "kept_ownership.hpp"

#include <cstdlib>

namespace lsp::kept {

std::string real_path(const std::string &p) {
    if (char *r = ::realpath(p.c_str(), nullptr)) {
        std::string s(r);
        std::free(r);
        return s;
    }
    return p;
}

bool is_primitive(PyObject *o) {
    if (o == Py_None || o == Py_Ellipsis || PyUnicode_Check(o) || PyLong_Check(o) ||
        PyFloat_Check(o) || PyBytes_Check(o) || PyComplex_Check(o))
        return true;
    return false;
}

std::vector<std::pair<nb::object, nb::object>> new_items(nb::handle table, nb::handle recorded) {
    std::vector<std::pair<nb::object, nb::object>> out;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(table.ptr(), &pos, &k, &v)) {
        int known = PySet_Contains(recorded.ptr(), k);
        if (known < 0)
            throw nb::python_error();
        if (!known)
            out.emplace_back(nb::borrow(k), nb::borrow(v));
    }
    return out;
}

Ownership::Ownership(Layer &L, nb::handle buffer_path) : L_(L), in_(L.in) {
    if (buffer_path.is_valid() && PyUnicode_Check(buffer_path.ptr()) &&
        fs_bytes(buffer_path.ptr(), buffer_))
        buffer_real_ = real_path(buffer_);
}

bool Ownership::path_volatile(nb::handle path) {
    if (path.ptr() == Py_None)
        return true;
    PyObject *p = PyOS_FSPath(path.ptr());
    if (!p) {
        drop_error("kept_ownership.cpp: Ownership::path_volatile");
        return true;
    }
    std::string bytes;
    bool ok = PyUnicode_Check(p) && fs_bytes(p, bytes);
    Py_DECREF(p);
    if (!ok)
        return true;
    if (bytes == buffer_)
        return true;
    auto it = L_.path_verdicts.find(bytes);
    if (it != L_.path_verdicts.end())
        return it->second;
    std::string real = real_path(bytes);
    bool v = real.compare(0, L_.workspace_real.size(), L_.workspace_real) == 0 ||
             (!buffer_real_.empty() && real == buffer_real_);
    L_.path_verdicts.emplace(bytes, v);
    return v;
}

bool Ownership::module_volatile(nb::handle module) {
    // a stub the request built beside a kept one: its syntax tree is the
    // kept one's (library code), the stub itself leaves
    if (L_.transient_stubs.count(module.ptr()))
        return true;
    if (L_.library_modules.count(module.ptr()))
        return false;
    auto it = modules_.find(module.ptr());
    if (it != modules_.end())
        return it->second.second;
    // any error of the module's own methods (py__file__, py__path__...): a
    // module that cannot be placed counts as the buffer's
    bool v = guard([&] { return place_module(module); }, [](nb::python_error &) { return true; });
    modules_.emplace(module.ptr(), std::make_pair(nb::borrow(module), v));
    PyObject *tn = nullptr;
    if (PyObject_GetOptionalAttr(module.ptr(), LSP_STR("tree_node"), &tn) > 0) {
        if (!v)
            L_.library_roots.emplace(tn, nb::borrow(tn));
        roots_.emplace(tn, std::make_pair(nb::steal(tn), v));
    } else {
        drop_error("kept_ownership.cpp: Ownership::module_volatile");
    }
    // what is library code stays so while the state lives
    if (!v)
        L_.library_modules.emplace(module.ptr(), nb::borrow(module));
    return v;
}

bool Ownership::place_module(nb::handle module) {
    if (truthy(call_method(module, LSP_STR("is_compiled"))))
        return false;
    if (truthy(call_method(module, LSP_STR("is_namespace")))) {
        bool any = false;
        for_each(call_method(module, LSP_STR("py__path__")),
                 [&](nb::handle p) { any = any || path_volatile(p); });
        return any;
    }
    if (path_volatile(call_method(module, LSP_STR("py__file__"))))
        return true;
    // a stub module stands for its Python modules, which may be the
    // buffer or the workspace's
    nb::object values = python_modules_of(module);
    if (!values.is_valid())
        return false;
    bool any = false;
    for_each(getattr(values, LSP_STR("_set")),
             [&](nb::handle m) { any = any || (m.ptr() != module.ptr() && module_volatile(m)); });
    return any;
}

void Ownership::learn_modules() {
    nb::object names = getattr(getattr(L_.state, LSP_STR("module_cache")), LSP_STR("_name_cache"));
    for (auto &[key, values] : new_items(names, L_.recorded_modules))
        for_each(values, [&](nb::handle m) { module_volatile(m); });
    nb::object stubs = getattr(L_.state, LSP_STR("stub_module_cache"));
    for (auto &[key, module] : new_items(stubs, L_.recorded_stubs))
        if (module.ptr() != Py_None)
            module_volatile(module);
}

bool Ownership::known_root(PyObject *root, bool &verdict) const {
    auto it = roots_.find(root);
    if (it != roots_.end()) {
        verdict = it->second.second;
        return true;
    }
    if (L_.library_roots.count(root)) {
        verdict = false;
        return true;
    }
    return false;
}

bool Ownership::volatile_(nb::handle obj, int depth) {
    if (depth > 8)
        return true;
    PyObject *o = obj.ptr();
    if (is_primitive(o))
        return false;
    auto it = objects_.find(o);
    if (it != objects_.end())
        return it->second.second;
    // any error of the Jedi code classify() calls on the object
    // (get_root_node, get_root_context, get_value...): an object that
    // cannot be placed counts as the buffer's, and its entry is dropped
    bool v = guard([&] { return classify(obj, depth); }, [](nb::python_error &) { return true; });
    objects_.emplace(o, std::make_pair(nb::borrow(obj), v));
    return v;
}

bool Ownership::refers_to_workspace(nb::handle value, int depth) {
    PyObject *o = value.ptr();
    if (depth > 4 || is_primitive(o))
        return false;
    return guard(
        [&]() -> bool {
            if (PyTuple_Check(o) || PyList_Check(o) || PyAnySet_Check(o)) {
                bool any = false;
                for_each(o, [&](nb::handle v) { any = any || refers_to_workspace(v, depth + 1); });
                return any;
            }
            if (isinstance(o, in_.ValueSet))
                return refers_to_workspace(getattr(value, LSP_STR("_set")), depth + 1);
            if (isinstance(o, in_.LazyValueWrapper) && !lazy_resolved(o))
                return false;
            if (isinstance(o, in_.ModuleValue) || isinstance(o, in_.CompiledModule))
                return module_volatile(value);
            if (isinstance(o, in_.ModuleContext))
                return module_volatile(call_method(value, LSP_STR("get_value")));
            PyObject *grc = nullptr;
            if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(Py_TYPE(o)),
                                         LSP_STR("get_root_context"), &grc) > 0) {
                Py_DECREF(grc);
                nb::object root = call_method(value, LSP_STR("get_root_context"));
                return module_volatile(call_method(root, LSP_STR("get_value")));
            }
            if (PyErr_Occurred())
                throw nb::python_error();
            return false;
        },
        // any error of the Jedi code called: no evidence
        [](nb::python_error &) { return false; });
}

bool Ownership::transient(nb::handle key, int depth) {
    if (depth > 4)
        return false;
    PyObject *k = key.ptr();
    PyTypeObject *t = Py_TYPE(k);
    if (transient_type(t))
        return true;
    if (PyTuple_CheckExact(k) || PyList_CheckExact(k) || PyFrozenSet_CheckExact(k)) {
        bool any = false;
        for_each(k, [&](nb::handle v) { any = any || transient(v, depth + 1); });
        return any;
    }
    if (t == reinterpret_cast<PyTypeObject *>(in_.ValueSet.ptr())) {
        PyObject *s = PyObject_GetAttr(k, LSP_STR("_set"));
        if (!s) {
            drop_error("kept_ownership.cpp: Ownership::transient");
            return false;
        }
        bool any = false;
        for_each(s, [&](nb::handle v) { any = any || transient(v, depth + 1); });
        Py_DECREF(s);
        return any;
    }
    return !is_primitive(k) && transient_context(key);
}

bool Ownership::transient_type(PyTypeObject *t) {
    auto it = transient_types_.find(t);
    if (it != transient_types_.end())
        return it->second;
    int sub = PyObject_IsSubclass(reinterpret_cast<PyObject *>(t), in_.transient.ptr());
    if (sub < 0)
        drop_error("kept_ownership.cpp: Ownership::transient_type");
    transient_types_.emplace(t, sub == 1);
    return sub == 1;
}

// A context of a per-execution value (its _value), a method bound to a
// per-execution instance (a BoundMethod's instance) or a method of a
// per-execution class (a MethodValue's class_context, a generic class's made
// for one annotation), read in place.
bool Ownership::transient_context(nb::handle key, int depth) {
    for (PyObject *name : {LSP_STR("_value"), LSP_STR("instance"), LSP_STR("class_context")}) {
        nb::object v;
        try {
            v = instance_attr(key, name);
        } catch (nb::python_error &) {
            return false;  // a key's __eq__ in the lookup raised: not one of Jedi's objects
        }
        if (!v)
            continue;
        if (name == LSP_STR("class_context"))
            return depth < 2 && transient_context(v, depth + 1);
        int sub = PyObject_IsInstance(v.ptr(), in_.transient.ptr());
        if (sub < 0)
            drop_error("kept_ownership.cpp: Ownership::transient_context");
        return sub == 1;
    }
    return false;
}

bool Ownership::isinstance(PyObject *o, const nb::object &cls) {
    return check_int(PyObject_IsInstance(o, cls.ptr())) == 1;
}

nb::object Ownership::memoized(PyObject *o, const char *name) {
    nb::object held = instance_attr(o, LSP_STR("_memoize_method_dct"));
    PyObject *dct = held.ptr();
    if (!dct || !PyDict_Check(dct))
        return nb::object();
    Py_ssize_t pos = 0;
    PyObject *f, *v;
    while (PyDict_Next(dct, &pos, &f, &v)) {
        PyObject *fname = nullptr;
        if (PyObject_GetOptionalAttr(f, LSP_STR("__name__"), &fname) > 0) {
            bool match = PyUnicode_Check(fname) &&
                         PyUnicode_CompareWithASCIIString(fname, name) == 0;
            Py_DECREF(fname);
            if (match && PyDict_Check(v) && PyDict_GET_SIZE(v) > 0)
                return nb::borrow(v);
        }
        drop_error("kept_ownership.cpp: Ownership::memoized");
    }
    return nb::object();
}

bool Ownership::lazy_resolved(PyObject *o) {
    nb::object held = instance_attr(o, LSP_STR("_memoize_method_dct"));
    PyObject *dct = held.ptr();
    if (!dct || !PyDict_Check(dct))
        return false;
    Py_ssize_t pos = 0;
    PyObject *f, *v;
    while (PyDict_Next(dct, &pos, &f, &v)) {
        PyObject *name = nullptr;
        if (PyObject_GetOptionalAttr(f, LSP_STR("__name__"), &name) > 0) {
            bool match = PyUnicode_Check(name) &&
                         PyUnicode_CompareWithASCIIString(name, "_wrapped_value") == 0;
            Py_DECREF(name);
            if (match && PyObject_IsTrue(v) == 1)
                return true;
        }
        drop_error("kept_ownership.cpp: Ownership::lazy_resolved");
    }
    return false;
}

// Tuples, lists, sets, Jedi's value sets and dicts, by their items; false
// (not handled) for anything else.
bool Ownership::container(nb::handle obj, int depth, bool &verdict) {
    PyObject *o = obj.ptr();
    if (PyTuple_Check(o) || PyList_Check(o) || PyAnySet_Check(o)) {
        verdict = false;
        for_each(o, [&](nb::handle v) { verdict = verdict || volatile_(v, depth + 1); });
        return true;
    }
    if (isinstance(o, in_.ValueSet)) {
        verdict = volatile_(getattr(obj, LSP_STR("_set")), depth + 1);
        return true;
    }
    if (!PyDict_Check(o))
        return false;
    verdict = false;
    nb::object snapshot = check(PyDict_Items(o));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()) && !verdict; ++i) {
        PyObject *item = PyList_GET_ITEM(snapshot.ptr(), i);
        verdict = volatile_(PyTuple_GET_ITEM(item, 0), depth + 1) ||
                  volatile_(PyTuple_GET_ITEM(item, 1), depth + 1);
    }
    return true;
}

// An import's name, by the module that lists it and what its import found
// once it ran. Its context is the module it names: asking for it runs the
// import, and the purge of a package's submodule listing imported every
// submodule (the state's size).
bool Ownership::import_name_volatile(nb::handle obj, int depth) {
    nb::object from = getattr(obj, LSP_STR("_from_module_context"));
    if (volatile_(from, depth + 1))
        return true;
    nb::object found = memoized(obj.ptr(), "infer");
    if (found.is_valid())
        return volatile_(found, depth + 1);
    // a submodule of a library package is library code; an import by name
    // goes through sys.path, which holds the workspace
    return !isinstance(obj.ptr(), in_.SubModuleName);
}

// Whether the module of the object's root context is the buffer's or the
// workspace's (or it has no root context but a get_root_context()).
bool Ownership::root_context_volatile(nb::handle obj) {
    PyObject *grc = nullptr;
    if (!check_int(PyObject_GetOptionalAttr(obj.ptr(), LSP_STR("get_root_context"), &grc)))
        return false;
    nb::object method = nb::steal(grc);
    nb::object root = call(method, {});
    return root.ptr() == Py_None || module_volatile(call_method(root, LSP_STR("get_value")));
}

bool Ownership::classify(nb::handle obj, int depth) {
    PyObject *o = obj.ptr();
    bool verdict;
    if (container(obj, depth, verdict))
        return verdict;
    if (PyType_Check(o) || PyFunction_Check(o) || PyMethod_Check(o) || PyCFunction_Check(o))
        return false;
    if (isinstance(o, in_.LazyValueWrapper) && !lazy_resolved(o))
        return true;  // resolving it here would run inference
    if (isinstance(o, in_.NodeOrLeaf)) {
        nb::object root = call_method(obj, LSP_STR("get_root_node"));
        return known_root(root.ptr(), verdict) ? verdict : true;
    }
    if (o == L_.state.ptr() || isinstance(o, in_.InferenceState) || isinstance(o, in_.Project) ||
        isinstance(o, in_.AccessHandle) || isinstance(o, in_.DirectObjectAccess))
        return false;
    if (isinstance(o, in_.FileIO))
        return path_volatile(getattr(obj, LSP_STR("path")));
    if (isinstance(o, in_.ModuleValue) || isinstance(o, in_.CompiledModule))
        return module_volatile(obj);
    if (isinstance(o, in_.ModuleContext))
        return module_volatile(call_method(obj, LSP_STR("get_value")));
    if (isinstance(o, in_.ImportName))
        return import_name_volatile(obj, depth);
    // a library value may still wrap buffer values
    return root_context_volatile(obj) || inspect_attrs(obj, depth);
}

// The object's own attributes (name, value), in place or from its slots;
// false for objects with neither (generators, C objects).
bool Ownership::attributes(nb::handle obj, std::vector<std::pair<nb::object, nb::object>> &items) {
    if (instance_items(obj, items))
        return true;
    PyObject *o = obj.ptr();
    PyObject *slots = nullptr;
    if (!check_int(PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(Py_TYPE(o)),
                                            LSP_STR("__slots__"), &slots)))
        return false;
    nb::object s = nb::steal(slots);
    for_each(PyUnicode_Check(s.ptr()) ? check(PyTuple_Pack(1, s.ptr())) : s, [&](nb::handle name) {
        PyObject *v = PyObject_GenericGetAttr(o, name.ptr());
        if (!v) {
            drop_error("kept_ownership.cpp: Ownership::attributes");
            return;
        }
        items.emplace_back(nb::borrow(name), nb::steal(v));
    });
    return true;
}

bool Ownership::inspect_attrs(nb::handle obj, int depth) {
    std::vector<std::pair<nb::object, nb::object>> items;
    if (!attributes(obj, items))
        return true;  // unknown
    // the state and the memo tables of Jedi's memoize_method are left
    // out; where the names are not readable, the memo tables by value
    // (the state classifies as the library's all the same)
    nb::object memo;
    bool memo_read = false;
    for (auto &[name, value] : items) {
        if (name) {
            if (PyUnicode_Check(name.ptr()) &&
                (PyUnicode_CompareWithASCIIString(name.ptr(), "inference_state") == 0 ||
                 PyUnicode_CompareWithASCIIString(name.ptr(), "_inference_state") == 0 ||
                 PyUnicode_CompareWithASCIIString(name.ptr(), "_memoize_method_dct") == 0))
                continue;
        } else if (PyDict_CheckExact(value.ptr())) {
            if (!memo_read) {
                memo = instance_attr(obj, LSP_STR("_memoize_method_dct"));
                memo_read = true;
            }
            if (value.ptr() == memo.ptr())
                continue;
        }
        if (volatile_(value, depth + 1))
            return true;
    }
    return false;
}

}  // namespace lsp::kept

namespace lsp {

using namespace kept;

int fresh_library_reached_workspace(nb::handle state, nb::handle workspace,
                                    nb::handle buffer_path) {
    Layer &L = layer();
    if (!L.checked)
        verify(L);
    if (!L.usable)
        return -1;
    return guard(
        [&]() -> int {
            Layer fresh;
            fresh.in = L.in;
            fresh.state = nb::borrow(state);
            std::string ws;
            if (!PyUnicode_Check(workspace.ptr()) || !fs_bytes(workspace.ptr(), ws) || ws.empty())
                return -1;
            fresh.workspace_real = real_path(ws);
            if (fresh.workspace_real.back() != '/')
                fresh.workspace_real += '/';
            Ownership own(fresh, buffer_path);
            nb::object cache = getattr(state, LSP_STR("memoize_cache"));
            if (!PyDict_Check(cache.ptr()))
                return -1;
            nb::object functions = check(PyDict_Items(cache.ptr()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(functions.ptr()); ++i) {
                PyObject *pair = PyList_GET_ITEM(functions.ptr(), i);
                PyObject *memo = PyTuple_GET_ITEM(pair, 1);
                if (!PyDict_Check(memo) || !is_channel_function(PyTuple_GET_ITEM(pair, 0)))
                    continue;
                nb::object entries = check(PyDict_Items(memo));
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries.ptr()); ++j) {
                    PyObject *entry = PyList_GET_ITEM(entries.ptr(), j);
                    if (!own.volatile_(PyTuple_GET_ITEM(entry, 0)) &&
                        own.refers_to_workspace(PyTuple_GET_ITEM(entry, 1)))
                        return 1;
                }
            }
            return 0;
        },
        [](nb::python_error &) { return -1; });
}

}  // namespace lsp
