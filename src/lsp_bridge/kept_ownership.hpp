// Who owns a cached object: the classifier the purge runs over each memo
// entry written during a request. An object belongs to the workspace or the
// buffer ("volatile") on evidence that it does, or when it cannot be
// classified; library code is what stays.
#pragma once

#include "kept_layer.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lsp::kept {

std::string real_path(const std::string &p);
bool is_primitive(PyObject *o);
// The entries of a module table whose keys are not in `recorded` (the
// library entries of earlier requests), taken without running Python code.
std::vector<std::pair<nb::object, nb::object>> new_items(nb::handle table, nb::handle recorded);

class Ownership {
public:
    Ownership(Layer &L, nb::handle buffer_path) : L_(L), in_(L.in) {
        if (buffer_path.is_valid() && PyUnicode_Check(buffer_path.ptr()) &&
            fs_bytes(buffer_path.ptr(), buffer_))
            buffer_real_ = real_path(buffer_);
    }

    bool path_volatile(nb::handle path) {
        if (path.ptr() == Py_None)
            return true;
        PyObject *p = PyOS_FSPath(path.ptr());
        if (!p) {
            PyErr_Clear();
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

    bool module_volatile(nb::handle module) {
        if (L_.library_modules.count(module.ptr()))
            return false;
        auto it = modules_.find(module.ptr());
        if (it != modules_.end())
            return it->second.second;
        bool v = guard(
            [&] {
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
                // a stub module stands for its Python modules, which may be
                // the buffer or the workspace's
                PyObject *python = nullptr;
                if (check_int(PyObject_GetOptionalAttr(module.ptr(), LSP_STR("non_stub_value_set"), &python))) {
                    nb::object values = nb::steal(python);
                    bool any = false;
                    for_each(getattr(values, LSP_STR("_set")), [&](nb::handle m) {
                        any = any || (m.ptr() != module.ptr() && module_volatile(m));
                    });
                    return any;
                }
                return false;
            },
            // any error of the module's own methods (py__file__, py__path__...):
            // a module that cannot be placed counts as the buffer's
            [](nb::python_error &) { return true; });
        modules_.emplace(module.ptr(), std::make_pair(nb::borrow(module), v));
        PyObject *tn = nullptr;
        if (PyObject_GetOptionalAttr(module.ptr(), LSP_STR("tree_node"), &tn) > 0) {
            if (!v)
                L_.library_roots.emplace(tn, nb::borrow(tn));
            roots_.emplace(tn, std::make_pair(nb::steal(tn), v));
        } else {
            PyErr_Clear();
        }
        // what is library code stays so while the state lives
        if (!v)
            L_.library_modules.emplace(module.ptr(), nb::borrow(module));
        return v;
    }

    // The modules of entries new since the last request (the others are
    // library modules, known already).
    void learn_modules() {
        nb::object names = getattr(getattr(L_.state, LSP_STR("module_cache")), LSP_STR("_name_cache"));
        for (auto &[key, values] : new_items(names, L_.recorded_modules))
            for_each(values, [&](nb::handle m) { module_volatile(m); });
        nb::object stubs = getattr(L_.state, LSP_STR("stub_module_cache"));
        for (auto &[key, module] : new_items(stubs, L_.recorded_stubs))
            if (module.ptr() != Py_None)
                module_volatile(module);
    }

    bool known_root(PyObject *root, bool &verdict) const {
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

    bool volatile_(nb::handle obj, int depth = 0) {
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
        bool v = guard([&] { return classify(obj, depth); },
                       [](nb::python_error &) { return true; });
        objects_.emplace(o, std::make_pair(nb::borrow(obj), v));
        return v;
    }

    // Evidence (not suspicion) that `value` holds workspace or buffer code.
    bool refers_to_workspace(nb::handle value, int depth = 0) {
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

    // Keys made of per-execution objects: no later request meets them.
    bool transient(nb::handle key, int depth = 0) {
        if (depth > 4)
            return false;
        PyObject *k = key.ptr();
        PyTypeObject *t = Py_TYPE(k);
        auto it = transient_types_.find(t);
        bool r;
        if (it != transient_types_.end()) {
            r = it->second;
        } else {
            int sub = PyObject_IsSubclass(reinterpret_cast<PyObject *>(t), in_.transient.ptr());
            if (sub < 0) {
                PyErr_Clear();
                sub = 0;
            }
            r = sub == 1;
            transient_types_.emplace(t, r);
        }
        if (r)
            return true;
        if (PyTuple_CheckExact(k) || PyList_CheckExact(k) || PyFrozenSet_CheckExact(k)) {
            bool any = false;
            for_each(k, [&](nb::handle v) { any = any || transient(v, depth + 1); });
            return any;
        }
        if (t == reinterpret_cast<PyTypeObject *>(in_.ValueSet.ptr())) {
            PyObject *s = PyObject_GetAttr(k, LSP_STR("_set"));
            if (!s) {
                PyErr_Clear();
                return false;
            }
            bool any = false;
            for_each(s, [&](nb::handle v) { any = any || transient(v, depth + 1); });
            Py_DECREF(s);
            return any;
        }
        if (is_primitive(k))
            return false;
        // a context of a per-execution value
        nb::object v;
        try {
            v = instance_attr(key, LSP_STR("_value"));
        } catch (nb::python_error &) {
            return false;  // a key's __eq__ in the lookup raised: not one of Jedi's contexts
        }
        if (!v)
            return false;
        int sub = PyObject_IsInstance(v.ptr(), in_.transient.ptr());
        if (sub < 0)
            PyErr_Clear();
        return sub == 1;
    }

private:
    static bool isinstance(PyObject *o, const nb::object &cls) {
        return check_int(PyObject_IsInstance(o, cls.ptr())) == 1;
    }

    // What memoize_method keeps for `o`'s method `name`: a dict of results by
    // arguments, or invalid when it has not run.
    static nb::object memoized(PyObject *o, const char *name) {
        nb::object held = instance_attr(o, LSP_STR("_memoize_method_dct"));
        PyObject *dct = held.ptr();
        if (!dct || !PyDict_Check(dct))
            return nb::object();
        Py_ssize_t pos = 0;
        PyObject *f, *v;
        while (PyDict_Next(dct, &pos, &f, &v)) {
            PyObject *fname = nullptr;
            if (PyObject_GetOptionalAttr(f, LSP_STR("__name__"), &fname) > 0) {
                bool match = PyUnicode_Check(fname) && PyUnicode_CompareWithASCIIString(fname, name) == 0;
                Py_DECREF(fname);
                if (match && PyDict_Check(v) && PyDict_GET_SIZE(v) > 0)
                    return nb::borrow(v);
            }
            PyErr_Clear();
        }
        return nb::object();
    }

    static bool lazy_resolved(PyObject *o) {
        nb::object held = instance_attr(o, LSP_STR("_memoize_method_dct"));
        PyObject *dct = held.ptr();
        if (!dct || !PyDict_Check(dct))
            return false;
        Py_ssize_t pos = 0;
        PyObject *f, *v;
        while (PyDict_Next(dct, &pos, &f, &v)) {
            PyObject *name = nullptr;
            if (PyObject_GetOptionalAttr(f, LSP_STR("__name__"), &name) > 0) {
                bool match = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "_wrapped_value") == 0;
                Py_DECREF(name);
                if (match && PyObject_IsTrue(v) == 1)
                    return true;
            }
            PyErr_Clear();
        }
        return false;
    }

    bool classify(nb::handle obj, int depth) {
        PyObject *o = obj.ptr();
        if (PyTuple_Check(o) || PyList_Check(o) || PyAnySet_Check(o)) {
            bool any = false;
            for_each(o, [&](nb::handle v) { any = any || volatile_(v, depth + 1); });
            return any;
        }
        if (isinstance(o, in_.ValueSet))
            return volatile_(getattr(obj, LSP_STR("_set")), depth + 1);
        if (PyDict_Check(o)) {
            nb::object snapshot = check(PyDict_Items(o));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
                PyObject *item = PyList_GET_ITEM(snapshot.ptr(), i);
                if (volatile_(PyTuple_GET_ITEM(item, 0), depth + 1) ||
                    volatile_(PyTuple_GET_ITEM(item, 1), depth + 1))
                    return true;
            }
            return false;
        }
        if (PyType_Check(o) || PyFunction_Check(o) || PyMethod_Check(o) || PyCFunction_Check(o))
            return false;
        if (isinstance(o, in_.LazyValueWrapper) && !lazy_resolved(o))
            return true;  // resolving it here would run inference
        if (isinstance(o, in_.NodeOrLeaf)) {
            nb::object root = call_method(obj, LSP_STR("get_root_node"));
            bool verdict;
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
        if (isinstance(o, in_.ImportName)) {
            // An import's name, by the module that lists it and what its
            // import found once it ran. Its context is the module it names:
            // asking for it runs the import, and the purge of a package's
            // submodule listing imported every submodule (the state's size).
            nb::object from = getattr(obj, LSP_STR("_from_module_context"));
            if (volatile_(from, depth + 1))
                return true;
            nb::object found = memoized(o, "infer");
            if (found.is_valid())
                return volatile_(found, depth + 1);
            // a submodule of a library package is library code; an import
            // by name goes through sys.path, which holds the workspace
            return !isinstance(o, in_.SubModuleName);
        }
        PyObject *grc = nullptr;
        if (check_int(PyObject_GetOptionalAttr(o, LSP_STR("get_root_context"), &grc))) {
            nb::object method = nb::steal(grc);
            nb::object root = call(method, {});
            if (root.ptr() == Py_None)
                return true;
            if (module_volatile(call_method(root, LSP_STR("get_value"))))
                return true;
            // a library value may still wrap buffer values
        }
        return inspect_attrs(obj, depth);
    }

    bool inspect_attrs(nb::handle obj, int depth) {
        PyObject *o = obj.ptr();
        std::vector<std::pair<nb::object, nb::object>> items;
        if (!instance_items(obj, items)) {
            PyObject *slots = nullptr;
            if (!check_int(PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(Py_TYPE(o)),
                                                   LSP_STR("__slots__"), &slots)))
                return true;  // generators, C objects: unknown
            nb::object s = nb::steal(slots);
            for_each(PyUnicode_Check(s.ptr()) ? check(PyTuple_Pack(1, s.ptr())) : s, [&](nb::handle name) {
                PyObject *v = PyObject_GenericGetAttr(o, name.ptr());
                if (!v) {
                    PyErr_Clear();
                    return;
                }
                items.emplace_back(nb::borrow(name), nb::steal(v));
            });
        }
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

    Layer &L_;
    const Internals &in_;
    std::string buffer_, buffer_real_;
    std::unordered_map<PyObject *, std::pair<nb::object, bool>> modules_, roots_, objects_;
    std::unordered_map<PyTypeObject *, bool> transient_types_;
};

}  // namespace lsp::kept
