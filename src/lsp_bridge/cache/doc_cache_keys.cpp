// The documentation cache's keys and dependencies (doc_cache_state.hpp):
// where a candidate is defined and how Jedi binds its name, the library
// files and folders the request's Jedi state loaded, whether a stub is
// paired with the buffer or a workspace module, and the checks at load of
// the Jedi classes they rely on.
//
// Jedi internals read here, and what happens when one does not hold:
// - `Script._inference_state`, its `module_cache._name_cache` and
//   `stub_module_cache` (dicts of loaded modules, whose `py__file__()` are
//   the files an entry depends on): not dicts, nothing is stored.
// - `Completion._name`, the `_wrapped_name` chain under it and each name's
//   `_apply_decorators` (the binding): read per candidate; a failure leaves
//   the candidate uncached.
// - `jedi.inference.names.SubModuleName`: a subclass of `ImportName` with
//   `_level` 1 (resolved inside the package it came from) that keeps that
//   package's module context as `_from_module_context` and the name as
//   `string_name`; its context's `py__file__()` is the package file.
//   Checked once at load; when it does not hold, submodules are keyed by the
//   module they name, as Jedi's `module_path` resolves it.
// - `BaseName.module_path` (a property) depends only on the module context
//   `_get_module_context()` returns, which is `_name.get_root_context()`:
//   so `module_path` is read once per such context and request. Checked at
//   load and at each request (Completion inheriting both from BaseName as
//   they were at load); when it does not hold, it is read per candidate.
// - the state's `get_sys_path(add_parent_paths=)` and
//   `jedi.inference.sys_path.transform_path_to_dotted(sys_path, path)[0]`
//   (the buffer's module name), and `stub_module_cache` keyed by import
//   names: whether a stub is paired with the buffer or a workspace module
//   (stub_paired_with_workspace()); when they do not hold, nothing is
//   cached for the request.
#include "doc_cache_state.hpp"

#include <dirent.h>

#include <string>
#include <unordered_map>

namespace lsp {
namespace {

// line / column: an int, or None (-1).
bool position_of(nb::handle v, long long &out) {
    if (v.ptr() == Py_None) {
        out = -1;
        return true;
    }
    if (!PyLong_CheckExact(v.ptr()))
        return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred())
        throw nb::python_error();
    return !overflow && out >= 0;
}

}  // namespace

// A library path as an exact str, from a path-like `file`; false for None,
// the buffer, the workspace and relative paths.
bool DocCacheRequest::State::library_path(nb::handle file, nb::object &path) const {
    if (file.ptr() == Py_None)
        return false;
    path = check(PyOS_FSPath(file.ptr()));
    return PyUnicode_CheckExact(path.ptr()) && !excluded(path.ptr());
}

// The library path and file the candidate's `module_path` gives; false when
// there is none. `module_path` is a function of the module context of the
// candidate's name alone, so it is read once per module and request.
bool DocCacheRequest::State::definition_path(nb::handle completion, nb::handle name_object,
                                             nb::object &path, std::string &file) {
    PyObject *root = nullptr;
    if (by_module)
        check_int(PyObject_GetOptionalAttr(name_object.ptr(), LSP_STR("get_root_context"), &root));
    if (!root) {
        if (!library_path(getattr(completion, LSP_STR("module_path")), path))
            return false;
        return fs_bytes(path.ptr(), file);
    }
    nb::object context = call(nb::steal(root), {});
    auto it = modules.find(context.ptr());
    if (it == modules.end()) {
        Where w{context, nb::object(), std::string()};
        nb::object p;
        if (library_path(getattr(completion, LSP_STR("module_path")), p) &&
            fs_bytes(p.ptr(), w.file))
            w.path = p;
        it = modules.emplace(context.ptr(), std::move(w)).first;
    }
    if (!it->second.path.is_valid())
        return false;
    path = it->second.path;
    file = it->second.file;
    return true;
}

bool DocCacheRequest::State::make_key(nb::handle completion, nb::handle name, Pending &p) {
    nb::object n = getattr(completion, LSP_STR("_name"));
    nb::object path;
    const nb::object &submodule = k->submodule_name;
    if (submodule.is_valid() &&
        Py_TYPE(n.ptr()) == reinterpret_cast<PyTypeObject *>(submodule.ptr())) {
        nb::object package = getattr(n, LSP_STR("_from_module_context"));
        if (library_path(call_method(package, LSP_STR("py__file__")), path) &&
            fs_bytes(path.ptr(), p.file))
            p.completion = nb::borrow(completion);
    }
    if (!p.completion.is_valid() && !definition_path(completion, n, path, p.file))
        return false;
    Key &k = p.key;
    k.by_package = p.completion.is_valid();
    if (!position_of(getattr(completion, LSP_STR("line")), k.line) ||
        !position_of(getattr(completion, LSP_STR("column")), k.column))
        return false;
    nb::object typed = call_method(completion, LSP_STR("get_completion_prefix_length"));
    k.deep = check_int(PyObject_RichCompareBool(typed.ptr(), new_int(3).ptr(), Py_GE)) != 0;

    for (k.depth = 0;;) {
        if (k.depth == max_binding)
            return false;
        k.binding[k.depth] = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(n.ptr())));
        PyObject *flag = nullptr;
        if (check_int(PyObject_GetOptionalAttr(n.ptr(), LSP_STR("_apply_decorators"), &flag))) {
            k.decorated[k.depth] = truthy(nb::steal(flag)) ? 1 : 0;
        } else {
            k.decorated[k.depth] = -1;
        }
        ++k.depth;
        PyObject *wrapped = nullptr;
        if (!check_int(PyObject_GetOptionalAttr(n.ptr(), LSP_STR("_wrapped_name"), &wrapped)))
            break;
        n = nb::steal(wrapped);
    }

    p.stamp = stamp(p.file);
    if (!p.stamp.exists)
        return false;
    k.generation = generation;
    k.path = path;
    k.name = nb::borrow(name);
    finish_hash(k);
    return true;
}

// For a submodule keyed by its package, on a miss: the module it names must
// be one that would be stored under its own key (a library file that is not
// compiled; settled, as add() checks), and its file is checked with the
// entry's. True for other names.
bool DocCacheRequest::State::find_target(Pending &p) {
    if (!p.completion.is_valid())
        return true;
    nb::object completion = std::move(p.completion);
    nb::object path;
    if (!library_path(getattr(completion, LSP_STR("module_path")), path) ||
        !fs_bytes(path.ptr(), p.target))
        return false;
    p.target_stamp = stamp(p.target);
    return p.target_stamp.exists;
}

// Every library file the request's Jedi state has loaded, with its stamp,
// and the folders an import looked in: those files' folders (a stub or a
// submodule written there), the folders of namespace packages and the sys
// path's (a module installed there), with their listings; and whether a
// workspace module is among what it loaded. nullptr when one has not
// settled or the state cannot be read.
std::shared_ptr<const DepSet> DocCacheRequest::State::loaded_files() {
    auto deps = std::make_shared<DepSet>();
    std::unordered_map<std::string, bool> seen;
    bool ok = true;
    // a sys path folder may be missing (and then must stay so)
    auto add_path = [&](const std::string &bytes, bool may_be_missing = false) {
        if (!seen.emplace(bytes, true).second)
            return;
        FileDep d = stamps.ref(bytes);
        if (!(may_be_missing && !d.stamp.exists) && !settled(d.stamp))
            ok = false;
        deps->push_back(std::move(d));
    };
    // a library path's bytes; false for the buffer, the workspace and
    // paths that are not plain
    auto library_bytes = [&](nb::handle p, std::string &bytes) {
        nb::object path = check(PyOS_FSPath(p.ptr()));
        if (!PyUnicode_CheckExact(path.ptr()))
            return false;
        if (excluded(path.ptr())) {
            if (in_workspace(path.ptr()))
                workspace_loaded = true;
            return false;
        }
        if (!fs_bytes(path.ptr(), bytes)) {
            ok = false;
            return false;
        }
        return true;
    };
    auto add_module = [&](nb::handle module) {
        nb::object file = call_method(module, LSP_STR("py__file__"));
        std::string bytes;
        if (file.ptr() != Py_None) {
            if (!library_bytes(file, bytes))
                return;
            add_path(bytes);
            const std::string folder = folder_of(bytes);
            if (!folder.empty())
                add_path(folder);
            return;
        }
        PyObject *namespace_paths = nullptr;
        if (truthy(call_method(module, LSP_STR("is_namespace"))) &&
            check_int(
                PyObject_GetOptionalAttr(module.ptr(), LSP_STR("py__path__"), &namespace_paths)))
            for_each(call(nb::steal(namespace_paths), {}), [&](nb::handle p) {
                std::string folder;
                if (library_bytes(p, folder))
                    add_path(folder);
            });
    };
    auto add_values = [&](nb::handle values) { for_each(values, add_module); };
    nb::object names = getattr(getattr(inference_state, LSP_STR("module_cache")),
                               LSP_STR("_name_cache"));
    nb::object stubs = getattr(inference_state, LSP_STR("stub_module_cache"));
    if (!PyDict_CheckExact(names.ptr()) || !PyDict_Check(stubs.ptr()))
        return nullptr;
    nb::object name_values = check(PyDict_Values(names.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(name_values.ptr()); ++i)
        add_values(PyList_GET_ITEM(name_values.ptr(), i));
    nb::object stub_values = check(PyDict_Values(stubs.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stub_values.ptr()); ++i) {
        nb::handle m = PyList_GET_ITEM(stub_values.ptr(), i);
        if (m.ptr() != Py_None)
            add_module(m);
    }
    for_each(call_method(inference_state, LSP_STR("get_sys_path")), [&](nb::handle p) {
        std::string folder;
        if (!PyUnicode_Check(p.ptr()) || PyUnicode_GET_LENGTH(p.ptr()) == 0 ||
            PyUnicode_READ_CHAR(p.ptr(), 0) != '/')
            return;
        // the workspace's own folder is the workspace rules'
        if (in_workspace(check(PyUnicode_FromFormat("%U/", p.ptr())).ptr()))
            return;
        if (library_bytes(p, folder))
            add_path(folder, true);
    });
    if (!ok)
        return nullptr;
    return deps;
}

// Whether the request's state holds a stub whose Python module is the
// buffer's or a workspace module's: one whose import name is the buffer's
// module name (the buffer at `os.py` in the workspace is the module `os`)
// or a workspace module's. Jedi pairs a stub with the Python module of its
// name and converts names between them, so the texts of the stub's names
// (typeshed's, library files) then depend on the buffer or the workspace: the
// same definition answers `open` as a function for a buffer with no module
// name and as a module for the buffer that is `os`. Such a request neither
// reads the cache nor stores in it.
bool DocCacheRequest::State::stub_paired_with_workspace() {
    nb::object stubs = getattr(inference_state, LSP_STR("stub_module_cache"));
    if (!PyDict_Check(stubs.ptr()))
        return true;
    auto paired = [&](nb::handle key) {
        PyObject *stub = nullptr;
        if (!check_int(PyDict_GetItemRef(stubs.ptr(), key.ptr(), &stub)))
            return false;
        Py_DECREF(stub);
        return stub != Py_None;
    };
    if (script_path.is_valid()) {
        nb::object sys_path = call_method(inference_state, LSP_STR("get_sys_path"), {},
                                          {{LSP_STR("add_parent_paths"), Py_False}});
        nb::object sys_path_module = check(PyImport_ImportModule("jedi.inference.sys_path"));
        nb::object dotted = call(getattr(sys_path_module, LSP_STR("transform_path_to_dotted")),
                                 {sys_path, call(getattr(check(PyImport_ImportModule("pathlib")),
                                                         LSP_STR("Path")),
                                                 {script_path})});
        nb::object names = check(PySequence_GetItem(dotted.ptr(), 0));
        if (names.ptr() != Py_None && paired(names))
            return true;
    }
    if (workspace_bytes.empty())
        return false;
    DIR *d = ::opendir(workspace_bytes.c_str());
    if (!d)
        return false;
    bool found = false;
    while (const dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        std::size_t stem = n.size() > 3 && n.compare(n.size() - 3, 3, ".py") == 0    ? n.size() - 3
                           : n.size() > 4 && n.compare(n.size() - 4, 4, ".pyi") == 0 ? n.size() - 4
                                                                                     : 0;
        if (n.empty() || n[0] == '.' || !stem)
            continue;
        nb::object name = nb::steal(
            PyUnicode_DecodeFSDefaultAndSize(n.data(), static_cast<Py_ssize_t>(stem)));
        if (!name.is_valid()) {
            drop_error("doc_cache_keys.cpp: DocCacheRequest::State::stub_paired_with_workspace");
            continue;
        }
        if (paired(check(PyTuple_Pack(1, name.ptr())))) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// jedi.inference.names.SubModuleName when it holds what make_key() relies
// on, or an invalid object.
nb::object checked_submodule_name() {
    return guard(
        []() -> nb::object {
            nb::object names = check(PyImport_ImportModule("jedi.inference.names"));
            nb::object sub = getattr(names, "SubModuleName");
            nb::object base = getattr(names, "ImportName");
            if (!PyType_Check(sub.ptr()) || !PyType_Check(base.ptr()) ||
                !check_int(PyObject_IsSubclass(sub.ptr(), base.ptr())))
                return nb::object();
            nb::object level = getattr(sub, "_level");
            if (!PyLong_CheckExact(level.ptr()) ||
                check_int(PyObject_RichCompareBool(level.ptr(), new_int(1).ptr(), Py_EQ)) != 1)
                return nb::object();
            nb::object package = check(
                PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
            nb::object probe = call(sub, {package, LSP_STR("probe")});
            nb::object name = getattr(probe, "string_name");
            if (getattr(probe, "_from_module_context").ptr() != package.ptr() ||
                !PyUnicode_CheckExact(name.ptr()) || !same_str(name.ptr(), LSP_STR("probe")))
                return nb::object();
            return sub;
        },
        [](nb::python_error &) { return nb::object(); });
}

// Records BaseName's `module_path` (a property) and `_get_module_context`
// when Completion inherits both unchanged.
void check_module_path(Cache &k) {
    guard(
        [&] {
            nb::object classes = check(PyImport_ImportModule("jedi.api.classes"));
            nb::object base = getattr(classes, "BaseName");
            nb::object completion = getattr(classes, "Completion");
            if (!PyType_Check(base.ptr()) || !PyType_Check(completion.ptr()))
                return;
            nb::object own = getattr(base, "__dict__");
            PyObject *names[] = {LSP_STR("module_path"), LSP_STR("_get_module_context")};
            nb::object found[2];
            for (int i = 0; i < 2; ++i) {
                PyObject *v = nullptr;
                if (!check_int(PyMapping_GetOptionalItem(own.ptr(), names[i], &v)))
                    return;
                found[i] = nb::steal(v);
                auto *completion_type = reinterpret_cast<PyTypeObject *>(completion.ptr());
                if (type_lookup(completion_type, names[i]).ptr() != v)
                    return;
            }
            if (!PyObject_TypeCheck(found[0].ptr(), &PyProperty_Type) ||
                !PyCallable_Check(found[1].ptr()))
                return;
            k.module_path_attr = found[0];
            k.module_context_attr = found[1];
        },
        [](nb::python_error &) { count_dropped("doc_cache_keys.cpp: check_module_path"); });
}

}  // namespace lsp
