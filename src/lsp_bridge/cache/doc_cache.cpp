// The completion documentation cache.
//
// An entry holds the type and the "detail" and "documentation" texts of one
// candidate (the type too, since reading it costs Jedi an import resolution
// for many names), keyed by where the candidate is defined (file, line,
// column), its name, how Jedi binds the name (the classes of its name objects: a method
// seen through an instance, through its class, or as an override differ) and
// whether Jedi resolves it fully (three or more characters typed). A
// package's submodule is keyed by the package file it was listed from, not
// by the module it names: finding that module is an import, which costs more
// than all the other candidates together. It is valid while its file (and a
// submodule's own file) and every library file Jedi had loaded for the
// request that stored it keep their stat() identity (device, inode, size,
// mtime_ns, ctime_ns), and the folders an import looked in (those files',
// namespace packages', the sys path's) list the same modules
// (library_files.hpp). Candidates of the buffer, of the module workspace and of
// compiled modules are never stored, nor anything of a request in which
// library code reached workspace code (the kept state's evidence; off the
// kept state, the same test on the request's own Jedi state), nor texts (or
// a type) read after Jedi's inference budget ran out: a library name bound
// to a workspace module's function reads its texts there. A request whose
// state pairs a stub with the buffer or a workspace module neither reads
// nor stores.
//
// Entries of all projects share one least-recently-used list; each project
// has a generation number, held through a weak reference, so a replaced or
// discarded project's entries are never served again and are dropped at the
// next request.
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
// - `Project.added_sys_path`, `sys_path`, `smart_sys_path`,
//   `load_unsafe_extensions` and `_environment_path`: read into the context
//   of the records on disk (below); one missing or not plain (str, a list
//   of str, a bool, None) keeps the project's entries in memory only.
#include "core/class_table.hpp"
#include "core/control.hpp"
#include "doc_cache.hpp"
#include "doc_store.hpp"
#include "background/idle_warming.hpp"
#include "kept/kept_inference.hpp"
#include "files/library_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace lsp {
namespace {

constexpr std::size_t default_capacity = 20000;
constexpr int max_binding = 4;

using FileDep = store::FileRef;  // {path, stamp, a folder's listing}
using DepSet = store::FileSet;

struct Key {
    unsigned long long generation = 0;
    nb::object path, name;             // exact str
    long long line = -1, column = -1;  // -1 for None
    bool deep = false;
    bool by_package = false;  // a submodule, path being its package's file
    int depth = 0;
    nb::object binding[max_binding];          // type objects of the name chain
    signed char decorated[max_binding] = {};  // -1: not a class member name
    Py_hash_t hash = 0;
};

bool same_str(PyObject *a, PyObject *b) { return a == b || PyUnicode_Compare(a, b) == 0; }

struct KeyHash {
    std::size_t operator()(const Key *k) const { return static_cast<std::size_t>(k->hash); }
};
struct KeyEq {
    bool operator()(const Key *a, const Key *b) const {
        if (a->generation != b->generation || a->line != b->line || a->column != b->column ||
            a->deep != b->deep || a->by_package != b->by_package || a->depth != b->depth ||
            a->hash != b->hash)
            return false;
        for (int i = 0; i < a->depth; ++i)
            if (a->binding[i].ptr() != b->binding[i].ptr() || a->decorated[i] != b->decorated[i])
                return false;
        return same_str(a->path.ptr(), b->path.ptr()) && same_str(a->name.ptr(), b->name.ptr());
    }
};

void finish_hash(Key &k) {
    // exact str hashes are cached and cannot fail
    std::size_t h = static_cast<std::size_t>(PyObject_Hash(k.path.ptr()));
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(static_cast<std::size_t>(PyObject_Hash(k.name.ptr())));
    mix(static_cast<std::size_t>(k.line));
    mix(static_cast<std::size_t>(k.column));
    mix(static_cast<std::size_t>(k.generation));
    mix(k.deep ? 1u : 0u);
    mix(k.by_package ? 1u : 0u);
    for (int i = 0; i < k.depth; ++i) {
        mix(reinterpret_cast<std::size_t>(k.binding[i].ptr()));
        mix(static_cast<std::size_t>(k.decorated[i] + 2));
    }
    k.hash = static_cast<Py_hash_t>(h == static_cast<std::size_t>(-1) ? 1 : h);
}

struct Entry {
    Key key;
    std::string file;  // key.path in the file system encoding
    Stamp stamp;
    std::string target;  // a submodule's own file; empty for other names
    Stamp target_stamp;
    std::shared_ptr<const DepSet> deps;
    ItemTexts texts;
};

using EntryList = std::list<Entry>;

struct Partition {
    nb::object ref;  // weak reference to the project
    unsigned long long generation;
};

struct Cache {
    bool enabled = true;
    // jedi.inference.names.SubModuleName when it is as described above
    nb::object submodule_name;
    // BaseName's `module_path` and `_get_module_context`, as Completion
    // inherits them at load; invalid when it does not
    nb::object module_path_attr, module_context_attr;
    std::size_t capacity = default_capacity;
    EntryList lru;  // most recently used first
    std::unordered_map<const Key *, EntryList::iterator, KeyHash, KeyEq> index;
    std::vector<Partition> partitions;
    unsigned long long next_generation = 1;
    unsigned long long hits = 0, misses = 0, stores = 0;
    // each project's records on disk (doc_store.hpp), read at its first
    // request: its context, "" when it has none
    std::unordered_map<unsigned long long, std::string> persisted;
    unsigned long long persisted_loads = 0;  // entries taken from them
    // the file's stamp at each project's last read of it: read again at a
    // miss once it changed (the documentation workers write it)
    std::unordered_map<unsigned long long, Stamp> persisted_stamp;

    // Unlinks an entry into `grave`, which the caller destroys once the
    // structures are consistent again.
    void unlink(EntryList::iterator it, EntryList &grave) {
        index.erase(&it->key);
        grave.splice(grave.end(), lru, it);
    }
    // Least recently used out, down to the capacity.
    void trim(EntryList &grave) {
        while (lru.size() > capacity)
            unlink(std::prev(lru.end()), grave);
    }
};

}  // namespace

// A module copy's cache, held in its state (module_state.hpp).
struct DocCache {
    Cache k;
};

namespace {

// The generation of `project`'s entries, after dropping the partitions (and
// entries) of projects that no longer exist; 0 when the project cannot be
// weakly referenced.
unsigned long long generation_of(Cache &k, PyObject *project, EntryList &grave) {
    std::vector<unsigned long long> dead;
    unsigned long long found = 0;
    for (std::size_t i = 0; i < k.partitions.size();) {
        PyObject *target = nullptr;
        int r = PyWeakref_GetRef(k.partitions[i].ref.ptr(), &target);
        if (r < 0)
            PyErr_Clear();
        if (r <= 0) {
            dead.push_back(k.partitions[i].generation);
            k.partitions.erase(k.partitions.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (target == project)
            found = k.partitions[i].generation;
        Py_DECREF(target);
        ++i;
    }
    if (!dead.empty())
        for (auto it = k.lru.begin(); it != k.lru.end();) {
            auto next = std::next(it);
            for (unsigned long long g : dead)
                if (it->key.generation == g) {
                    k.unlink(it, grave);
                    break;
                }
            it = next;
        }
    if (found)
        return found;
    PyObject *ref = PyWeakref_NewRef(project, nullptr);
    if (!ref) {
        PyErr_Clear();
        return 0;
    }
    k.partitions.push_back({nb::steal(ref), k.next_generation});
    return k.next_generation++;
}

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

static unsigned long long persisted_rereads = 0;  // with the GIL held

struct DocCacheRequest::State {
    Cache *k = nullptr;  // the module copy's
    bool active = false;
    unsigned long long generation = 0;
    PyTypeObject *completion_type = nullptr;
    nb::object completion_type_ref;
    nb::object script_path;  // exact str, or invalid
    nb::object
        workspace[2];  // the workspace directory with a trailing separator, and its real path
    nb::object inference_state;
    std::string workspace_bytes;  // the workspace directory, file-system bytes
    bool pairing_checked = false;
    long long started_ns = 0;
    FileStamps stamps;  // stat() once per file and request
    // Where the candidates of one module are defined, read once: by the
    // module context their names give (held, so no other can take its
    // address), the library path and file of `module_path`, or no path.
    struct Where {
        nb::object context, path;
        std::string file;
    };
    bool by_module = false;
    std::unordered_map<PyObject *, Where> modules;
    // validity of each dependency set met, held so no other set can take its address
    std::unordered_map<const DepSet *, std::pair<std::shared_ptr<const DepSet>, bool>> checked;

    struct Pending {
        Key key;
        std::string file;
        Stamp stamp;
        // a submodule keyed by its package: the candidate, until a miss finds
        // the submodule's file
        nb::object completion;
        std::string target;
        Stamp target_stamp;
        ItemTexts texts;
    };
    std::vector<Pending> pending;
    bool have_current = false;
    Pending current;
    // what collect() read: the pending texts' dependencies, and whether Jedi
    // loaded a module of the workspace
    std::shared_ptr<const DepSet> deps;
    bool workspace_loaded = false;
    // the records on disk: this project's context ("": none), the request
    const Call *req = nullptr;
    std::string context;
    bool reread = false;  // the file was looked at again in this request
    unsigned long long misses = 0;

    const Stamp &stamp(const std::string &file) { return stamps.stamp(file); }

    bool settled(const Stamp &s) const { return s.exists && !recently_modified(s, started_ns); }

    bool deps_valid(const std::shared_ptr<const DepSet> &deps) {
        auto it = checked.find(deps.get());
        if (it != checked.end())
            return it->second.second;
        bool ok = true;
        for (const FileDep &d : *deps)
            if (!stamps.unchanged(d)) {
                ok = false;
                break;
            }
        checked.emplace(deps.get(), std::make_pair(deps, ok));
        return ok;
    }

    bool in_workspace(PyObject *path) const {
        for (const nb::object &w : workspace)
            if (w.is_valid() && PyUnicode_Tailmatch(path, w.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1)
                return true;
        return false;
    }

    // The buffer, the module workspace, and relative paths.
    bool excluded(PyObject *path) const {
        if (PyUnicode_GET_LENGTH(path) == 0 || PyUnicode_READ_CHAR(path, 0) != '/')
            return true;
        if (script_path.is_valid() && same_str(path, script_path.ptr()))
            return true;
        return in_workspace(path);
    }

    bool library_path(nb::handle file, nb::object &path) const;
    bool definition_path(nb::handle completion, nb::handle name_object, nb::object &path,
                         std::string &file);
    bool make_key(nb::handle completion, nb::handle name, Pending &p);
    bool find_target(Pending &p);
    void setup(const Call &c, nb::handle script, nb::handle project);
    std::shared_ptr<const DepSet> loaded_files();
    bool stub_paired_with_workspace();
    void persist_setup(nb::handle project);
    void persist_load(const store::Header &h);
    bool persist_reread();
    void persist_stored(std::size_t stored);
};

void DocCacheRequest::State::setup(const Call &c, nb::handle script, nb::handle project) {
    // Only the real Jedi, and only the class's own _format_signature: a
    // replaced one must see every signature.
    nb::object jedi = c.global(LSP_STR("jedi"));
    PyObject *real = PyImport_GetModule(LSP_STR("jedi"));
    if (!real) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return;
    }
    Py_DECREF(real);
    if (real != jedi.ptr())
        return;
    nb::object format = getattr(c.self, self_name(Slot::format_signature));
    if (!PyMethod_Check(format.ptr()) || PyMethod_GET_SELF(format.ptr()) != c.self ||
        !is_native_method(c, PyMethod_GET_FUNCTION(format.ptr()), Slot::format_signature))
        return;
    PyObject *classes = PyImport_GetModule(LSP_STR("jedi.api.classes"));
    if (!classes) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return;
    }
    nb::object completion = getattr(nb::steal(classes), LSP_STR("Completion"));
    if (!PyType_Check(completion.ptr()))
        return;
    completion_type_ref = completion;
    completion_type = reinterpret_cast<PyTypeObject *>(completion.ptr());
    by_module = k->module_path_attr.is_valid() &&
                type_lookup(completion_type, LSP_STR("module_path")).ptr() ==
                    k->module_path_attr.ptr() &&
                type_lookup(completion_type, LSP_STR("_get_module_context")).ptr() ==
                    k->module_context_attr.ptr();

    nb::object path = getattr(script, LSP_STR("path"));
    if (path.ptr() != Py_None) {
        script_path = check(PyOS_FSPath(path.ptr()));
        if (!PyUnicode_CheckExact(script_path.ptr()))
            return;
    }
    nb::object dir = check(
        PyOS_FSPath(getattr(getattr(c.self, LSP_STR("_temp_dir")), LSP_STR("name")).ptr()));
    if (!PyUnicode_CheckExact(dir.ptr()) || PyUnicode_GET_LENGTH(dir.ptr()) == 0)
        return;
    workspace[0] = check(PyUnicode_FromFormat("%U/", dir.ptr()));
    std::string bytes;
    if (fs_bytes(dir.ptr(), bytes)) {
        workspace_bytes = bytes;
        if (char *real_dir = ::realpath(bytes.c_str(), nullptr)) {
            nb::object decoded = nb::steal(PyUnicode_DecodeFSDefault(real_dir));
            std::free(real_dir);
            if (!decoded.is_valid())
                throw nb::python_error();
            workspace[1] = check(PyUnicode_FromFormat("%U/", decoded.ptr()));
        }
    }
    inference_state = getattr(script, LSP_STR("_inference_state"));

    EntryList grave;
    generation = generation_of(*k, project.ptr(), grave);
    if (!generation)
        return;
    started_ns = wall_clock_ns();
    active = true;
    req = &c;
    persist_setup(project);
}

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
            PyErr_Clear();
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

// ---------------------------------------------------------------------------
// The records on disk (doc_store.hpp)
//
// A record is an entry with its project replaced by a context: what of the
// process and the Jedi project decides how imports resolve (the
// interpreter, the environment variables Jedi picks an environment by, the
// project's sys path settings and `_environment_path`). A project's records
// are read at its first request and join the cache as its least recently
// used entries, checked as any entry is at each use; name classes are
// found by module and qualified name among the Jedi modules already
// imported, and a record naming anything else is skipped.

namespace {

bool utf8_of(nb::handle s, std::string &out) {
    if (!PyUnicode_CheckExact(s.ptr()))
        return false;
    PyObject *b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) {
        PyErr_Clear();
        return false;
    }
    out.assign(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return true;
}

nb::object str_from(const std::string &utf8) {
    PyObject *s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()),
                                       "surrogatepass");
    if (!s)
        PyErr_Clear();
    return nb::steal(s);
}

// "module:qualname" of a Jedi class; false for anything else.
bool class_name(nb::handle type, std::string &out) {
    nb::object module = nb::steal(PyObject_GetAttrString(type.ptr(), "__module__"));
    nb::object qualname = nb::steal(PyObject_GetAttrString(type.ptr(), "__qualname__"));
    PyErr_Clear();
    std::string m, q;
    if (!module.is_valid() || !qualname.is_valid() || !utf8_of(module, m) ||
        !utf8_of(qualname, q) || (m != "jedi" && m.compare(0, 5, "jedi.") != 0) ||
        q.find('<') != std::string::npos)
        return false;
    out = m + ":" + q;
    return true;
}

// The class a record names, looked up in its already imported module.
nb::object class_named(const std::string &name) {
    std::size_t colon = name.find(':');
    if (colon == std::string::npos)
        return nb::object();
    const std::string module = name.substr(0, colon);
    if (module != "jedi" && module.compare(0, 5, "jedi.") != 0)
        return nb::object();
    nb::object m = str_from(module);
    if (!m.is_valid())
        return nb::object();
    PyObject *found = PyImport_GetModule(m.ptr());
    if (!found) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object o = nb::steal(found);
    std::size_t from = colon + 1;
    while (o.is_valid()) {
        std::size_t dot = name.find('.', from);
        std::string part = name.substr(from,
                                       dot == std::string::npos ? std::string::npos : dot - from);
        nb::object attr = str_from(part);
        if (!attr.is_valid() || !PyUnicode_IsIdentifier(attr.ptr()))
            return nb::object();
        o = nb::steal(PyObject_GetAttr(o.ptr(), attr.ptr()));
        if (dot == std::string::npos)
            break;
        from = dot + 1;
    }
    PyErr_Clear();
    std::string check_name;
    if (!o.is_valid() || !PyType_Check(o.ptr()) || !class_name(o, check_name) || check_name != name)
        return nb::object();
    return o;
}

// Logs what the cache on disk has to say about its folders, once each.
void warn_store(const Call &c) {
    for (std::string text = store::warning(); !text.empty(); text = store::warning())
        guard(
            [&] {
                nb::object message = check(
                    PyUnicode_DecodeFSDefaultAndSize(text.data(),
                                                     static_cast<Py_ssize_t>(text.size())));
                log(c, LSP_WARNING, LSP_STR("%s"), {message});
            },
            [](nb::python_error &) {});
}

// The header every record of this process is read and written with; false
// when Jedi's version cannot be read.
bool store_header(const Call &c, store::Header &h) {
    nb::object version = nb::steal(
        PyObject_GetAttrString(c.global(LSP_STR("jedi")).ptr(), "__version__"));
    PyErr_Clear();
    if (!version.is_valid() || !utf8_of(version, h.jedi_version))
        return false;
    h.build = store::build_id();
    h.python_version = Py_GetVersion();
    return true;
}

// The project's context (see above), or "" when a part is not plain.
std::string context_of(nb::handle project) {
    std::string out;
    bool ok = true;
    auto text = [&](const char *label, nb::handle v) {
        std::string part;
        if (v.ptr() == Py_None)
            part = "None";
        else if (PyBool_Check(v.ptr()))
            part = v.ptr() == Py_True ? "True" : "False";
        else if (!utf8_of(v, part))
            ok = false;
        out += label;
        out += '=';
        out += part;
        out += '\n';
    };
    auto list = [&](const char *label, nb::handle v) {
        if (v.ptr() == Py_None || !PyList_CheckExact(v.ptr())) {
            if (v.ptr() != Py_None)
                ok = false;
            text(label, v);
            return;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i)
            text(label, PyList_GET_ITEM(v.ptr(), i));
    };
    for (const char *name : {"executable", "prefix"}) {
        PyObject *v = PySys_GetObject(name);  // borrowed
        text(name, v ? v : Py_None);
    }
    for (const char *name : {"VIRTUAL_ENV", "CONDA_PREFIX"}) {
        const char *v = std::getenv(name);
        out += name;
        out += '=';
        out += v ? v : "";
        out += '\n';
    }
    for (const char *name : {"added_sys_path", "sys_path"}) {
        nb::object v = getattr(project, name);
        list(name, v);
    }
    for (const char *name : {"smart_sys_path", "load_unsafe_extensions", "_environment_path"})
        text(name, getattr(project, name));
    return ok ? out : std::string();
}

// An entry made from a record of this context; false when it does not hold.
bool entry_of(const store::Record &r, unsigned long long generation,
              std::unordered_map<std::string, nb::object> &classes,
              std::unordered_map<std::string, nb::object> &types, Entry &e) {
    Key &k = e.key;
    if (r.binding.size() > static_cast<std::size_t>(max_binding) || r.binding.empty())
        return false;
    k.path = str_from(r.path);
    k.name = str_from(r.name);
    if (!k.path.is_valid() || !k.name.is_valid() || PyUnicode_READ_CHAR(k.path.ptr(), 0) != '/')
        return false;
    std::string file;
    if (!fs_bytes(k.path.ptr(), file) || file != r.file.path)
        return false;
    k.generation = generation;
    k.line = r.line;
    k.column = r.column;
    k.deep = r.deep;
    k.by_package = r.by_package;
    k.depth = static_cast<int>(r.binding.size());
    for (int i = 0; i < k.depth; ++i) {
        auto it = classes.find(r.binding[i]);
        if (it == classes.end())
            it = classes.emplace(r.binding[i], class_named(r.binding[i])).first;
        if (!it->second.is_valid())
            return false;
        k.binding[i] = it->second;
        k.decorated[i] = r.decorated[i];
    }
    finish_hash(k);
    e.file = r.file.path;
    e.stamp = r.file.stamp;
    if (r.has_target) {
        e.target = r.target.path;
        e.target_stamp = r.target.stamp;
    }
    e.deps = r.deps;
    auto type = types.find(r.type);
    if (type == types.end()) {
        PyObject *t = str_from(r.type).release().ptr();
        if (t)
            PyUnicode_InternInPlace(&t);
        type = types.emplace(r.type, nb::steal(t)).first;
    }
    e.texts.type = type->second;
    if (!e.texts.type.is_valid())
        return false;
    if (r.has_detail && !(e.texts.detail = str_from(r.detail)).is_valid())
        return false;
    if (r.has_documentation && !(e.texts.documentation = str_from(r.documentation)).is_valid())
        return false;
    return true;
}

// The record of an entry just stored; false when a part cannot be written.
bool record_of(const Entry &e, const std::string &context, store::Record &r) {
    const Key &k = e.key;
    if (!utf8_of(k.path, r.path) || !utf8_of(k.name, r.name) || !utf8_of(e.texts.type, r.type))
        return false;
    for (int i = 0; i < k.depth; ++i) {
        std::string name;
        if (!class_name(k.binding[i], name))
            return false;
        r.binding.push_back(std::move(name));
        r.decorated.push_back(k.decorated[i]);
    }
    r.has_detail = e.texts.detail.is_valid();
    if (r.has_detail && !utf8_of(e.texts.detail, r.detail))
        return false;
    r.has_documentation = e.texts.documentation.is_valid();
    if (r.has_documentation && !utf8_of(e.texts.documentation, r.documentation))
        return false;
    r.context = context;
    r.line = k.line;
    r.column = k.column;
    r.deep = k.deep;
    r.by_package = k.by_package;
    r.file = {e.file, e.stamp};
    r.has_target = !e.target.empty();
    if (r.has_target)
        r.target = {e.target, e.target_stamp};
    r.deps = e.deps;
    r.stored_s = wall_clock_ns() / 1000000000LL;
    return true;
}

}  // namespace

void DocCacheRequest::State::persist_setup(nb::handle project) {
    auto known = k->persisted.find(generation);
    if (known != k->persisted.end()) {
        context = known->second;
        return;
    }
    // a project's first request: forget the contexts of projects gone
    for (auto it = k->persisted.begin(); it != k->persisted.end();) {
        bool live = false;
        for (const Partition &p : k->partitions)
            live = live || p.generation == it->first;
        if (!live)
            k->persisted_stamp.erase(it->first);
        it = live ? std::next(it) : k->persisted.erase(it);
    }
    store::Header h;
    if ((!store::directory().empty() || !store::base_directory().empty()) && store_header(*req, h))
        context = guard([&] { return context_of(project); },
                        [](nb::python_error &) { return std::string(); });
    k->persisted.emplace(generation, context);
    if (context.empty())
        return;
    persist_load(h);
}

// Takes the file's records of this context that memory does not hold.
void DocCacheRequest::State::persist_load(const store::Header &h) {
    k->persisted_stamp[generation] = store::data_stamp();
    std::vector<store::Record> records = store::load(h);
    warn_store(*req);
    const long long started = monotonic_ns();
    std::unordered_map<std::string, nb::object> classes, types;
    for (const store::Record &r : records) {
        if (k->lru.size() >= k->capacity)
            break;
        if (r.context != context)
            continue;
        Entry e;
        if (!entry_of(r, generation, classes, types, e) || k->index.count(&e.key))
            continue;
        k->lru.push_back(std::move(e));
        k->index.emplace(&k->lru.back().key, std::prev(k->lru.end()));
        ++k->persisted_loads;
    }
    store::note_read_time(monotonic_ns() - started);
}

// At a request's first miss, while documentation workers write the file
// (doc-workers.md): the file again when it changed since this project last
// read it. At most once a request; whether anything was read.
bool DocCacheRequest::State::persist_reread() {
    if (reread || context.empty() || !warming_pooled())
        return false;
    reread = true;
    auto known = k->persisted_stamp.find(generation);
    const Stamp now = store::data_stamp();
    if (!now.exists || (known != k->persisted_stamp.end() && known->second == now))
        return false;
    store::Header h;
    if (!store_header(*req, h))
        return false;
    ++persisted_rereads;
    const unsigned long long before = k->persisted_loads;
    persist_load(h);
    return k->persisted_loads != before;
}

void DocCacheRequest::State::persist_stored(std::size_t stored) {
    if (context.empty() || !stored)
        return;
    store::Header h;
    if (!store_header(*req, h))
        return;
    std::size_t n = 0;
    for (auto it = k->lru.begin(); it != k->lru.end() && n < stored; ++it, ++n) {
        store::Record r;
        if (record_of(*it, context, r))
            store::add(std::move(r), h);
    }
    if (store::flush(false))
        warn_store(*req);
}

DocCacheRequest::DocCacheRequest(const Call &c, nb::handle script, nb::handle project)
    : s_(new State) {
    DocCache *d = c.state->doc_cache;
    if (!d || !d->k.enabled)
        return;
    s_->k = &d->k;
    guard([&] { s_->setup(c, script, project); }, [&](nb::python_error &) { s_->active = false; });
}

DocCacheRequest::~DocCacheRequest() = default;

bool DocCacheRequest::find(nb::handle completion, nb::handle name, nb::handle type,
                           ItemTexts &out) {
    State &s = *s_;
    s.have_current = false;
    if (s.active && !s.pairing_checked) {
        // after the query: the stubs it loaded are in the state
        s.pairing_checked = true;
        if (guard([&] { return s.stub_paired_with_workspace(); },
                  [](nb::python_error &) { return true; }))
            s.active = false;
    }
    if (!s.active || Py_TYPE(completion.ptr()) != s.completion_type ||
        !PyUnicode_CheckExact(name.ptr()))
        return false;
    State::Pending p;
    bool keyed = guard([&] { return s.make_key(completion, name, p); },
                       [](nb::python_error &) { return false; });
    if (!keyed)
        return false;
    Cache &k = *s.k;
    auto lookup = [&] {
        auto found = k.index.find(&p.key);
        if (found == k.index.end())
            return false;
        EntryList::iterator e = found->second;
        if (e->stamp == p.stamp && (e->target.empty() || s.stamp(e->target) == e->target_stamp) &&
            s.deps_valid(e->deps) &&
            (!type.is_valid() || same_str(type.ptr(), e->texts.type.ptr()))) {
            k.lru.splice(k.lru.begin(), k.lru, e);
            out = e->texts;
            ++k.hits;
            return true;
        }
        EntryList grave;
        k.unlink(e, grave);
        return false;
    };
    if (lookup() || (s.persist_reread() && lookup()))
        return true;
    if (!guard([&] { return s.find_target(p); }, [](nb::python_error &) { return false; }))
        return false;
    ++k.misses;
    ++s.misses;
    s.current = std::move(p);
    s.have_current = true;
    return false;
}

unsigned long long DocCacheRequest::misses() const { return s_->misses; }

void DocCacheRequest::read_again() { s_->reread = false; }

void DocCacheRequest::add(const ItemTexts &texts) {
    State &s = *s_;
    if (!s.have_current)
        return;
    s.have_current = false;
    if (!texts.type.is_valid() || !PyUnicode_CheckExact(texts.type.ptr()) || texts.type_cut)
        return;
    for (const nb::object &t : {texts.detail, texts.documentation})
        if (t.is_valid() && !PyUnicode_CheckExact(t.ptr()))
            return;
    if (!s.settled(s.current.stamp) ||
        (!s.current.target.empty() && !s.settled(s.current.target_stamp)))
        return;
    // texts read after the kept state's inference budget ran out may be cut
    // short, and a later request on the warmer state completes them
    if (kept_budget_ran_out())
        return;
    s.current.texts = texts;
    s.pending.push_back(std::move(s.current));
}

bool DocCacheRequest::storing() const { return s_->active && s_->have_current; }

void DocCacheRequest::collect() {
    State &s = *s_;
    if (!s.active || s.pending.empty())
        return;
    // the items' texts may have loaded more stubs
    if (guard([&] { return s.stub_paired_with_workspace(); },
              [](nb::python_error &) { return true; })) {
        s.pending.clear();
        return;
    }
    s.deps = guard([&] { return s.loaded_files(); },
                   [](nb::python_error &) { return std::shared_ptr<const DepSet>(); });
}

void DocCacheRequest::commit(const KeptInference &kept) {
    State &s = *s_;
    std::shared_ptr<const DepSet> deps = std::move(s.deps);
    if (!s.active || s.pending.empty() || !deps)
        return;
    // A library name bound to workspace code (`from helpers import greet` in
    // a file on the project path) has texts that change with the workspace
    // module, which the dependencies, library files only, would not notice.
    bool reached = false;
    if (kept.followed()) {
        reached = kept.library_reached_workspace();
    } else {
        // off the kept state, the fresh state's imports tell it; when they
        // cannot be read, any workspace module loaded does
        const int r = s.script_path.is_valid()
                          ? fresh_library_reached_workspace(s.inference_state, s.workspace[0],
                                                            s.script_path)
                          : -1;
        reached = r < 0 ? s.workspace_loaded : r > 0;
    }
    if (reached) {
        s.pending.clear();
        return;
    }
    Cache &k = *s.k;
    EntryList grave;
    for (State::Pending &p : s.pending) {
        auto found = k.index.find(&p.key);
        if (found != k.index.end())
            k.unlink(found->second, grave);
        k.lru.push_front(Entry{std::move(p.key), std::move(p.file), p.stamp, std::move(p.target),
                               p.target_stamp, deps, p.texts});
        k.index.emplace(&k.lru.front().key, k.lru.begin());
        ++k.stores;
    }
    k.trim(grave);
    s.persist_stored(s.pending.size());
    s.pending.clear();
}

unsigned long long doc_cache_stores(const DocCache *d) { return d ? d->k.stores : 0; }

unsigned long long doc_cache_rereads() { return persisted_rereads; }

namespace {

PyObject *control(PyObject *module, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"enabled", "clear", "capacity", nullptr};
    PyObject *enabled = Py_None;
    int clear = 0;
    Py_ssize_t capacity = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$pn:_completion_doc_cache",
                                     const_cast<char **>(kwlist), &enabled, &clear, &capacity))
        return nullptr;
    if (!control::value_ok(capacity >= 0, "capacity must be positive") ||
        !control::switches_ok({enabled}))
        return nullptr;
    return c_boundary<PyObject *>(nullptr, [&] {
        JediLock lock;
        DocCache *d = module_state(module).doc_cache;
        if (!d) {
            PyErr_SetString(PyExc_RuntimeError, "the module has been cleared");
            throw nb::python_error();
        }
        Cache &k = d->k;
        EntryList grave;
        if (clear) {
            grave.splice(grave.end(), k.lru);
            k.index.clear();
            k.hits = k.misses = k.stores = k.persisted_loads = 0;
        }
        if (enabled != Py_None)
            k.enabled = enabled == Py_True;
        if (capacity > 0) {
            k.capacity = static_cast<std::size_t>(capacity);
            k.trim(grave);
        }
        control::Dict r;
        r.flag("enabled", k.enabled);
        r.count("entries", k.lru.size());
        r.count("capacity", k.capacity);
        r.count("hits", k.hits);
        r.count("misses", k.misses);
        r.count("stores", k.stores);
        r.count("persisted_loads", k.persisted_loads);
        r.count("persisted_writes", store::counts().writes);
        return r.release();
    });
}

PyMethodDef control_def = {
    "_completion_doc_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(control)),
    METH_VARARGS | METH_KEYWORDS,
    "_completion_doc_cache(enabled=None, *, clear=False, capacity=0)\n--\n\n"
    "Internal, for tests and benchmarks: switches the completion documentation cache on or "
    "off (a bool; None leaves it), empties it and resets its counts when `clear` is true, sets "
    "its capacity in entries when `capacity` is positive, and returns its state as a dict: "
    "enabled, entries, capacity, hits, misses, stores, persisted_loads (entries read from "
    "the cache on disk), persisted_writes (writes of that file by this process)."};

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
        [](nb::python_error &) {});
}

}  // namespace

DocCache *make_doc_cache() {
    auto d = std::make_unique<DocCache>();
    Cache &k = d->k;
    k.submodule_name = checked_submodule_name();
    check_module_path(k);
    return d.release();
}

int traverse_doc_cache(const DocCache *d, visitproc visit, void *arg) {
    if (!d)
        return 0;
    // the entries hold exact str objects only (see add()), which take part in
    // no reference cycle
    const Cache &k = d->k;
    for (const nb::object &o : {k.submodule_name, k.module_path_attr, k.module_context_attr})
        Py_VISIT(o.ptr());
    for (const Partition &p : k.partitions)
        Py_VISIT(p.ref.ptr());
    return 0;
}

void delete_doc_cache(DocCache *d) { delete d; }

nb::object make_doc_cache_control(nb::handle module) {
    nb::object name = getattr(module, LSP_STR("__name__"));
    return check(PyCFunction_NewEx(&control_def, module.ptr(), name.ptr()));
}

}  // namespace lsp
