// The completion documentation cache's own structures, shared by its files
// (doc_cache.cpp: the entries, the request's use of them and the private
// control; doc_cache_keys.cpp: the keys and dependencies read off Jedi;
// doc_cache_records.cpp: entries to and from the records on disk). Included
// by those files only.
#pragma once

#include "doc_cache.hpp"
#include "doc_store.hpp"
#include "files/library_files.hpp"

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lsp {
namespace doc_cache_impl {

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

inline bool same_str(PyObject *a, PyObject *b) { return a == b || PyUnicode_Compare(a, b) == 0; }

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

inline void finish_hash(Key &k) {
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

}  // namespace doc_cache_impl
using namespace doc_cache_impl;

// A module copy's cache, held in its state (module_state.hpp).
struct DocCache {
    Cache k;
};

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

// doc_cache_keys.cpp: jedi.inference.names.SubModuleName when it holds what
// make_key() relies on, or an invalid object; and BaseName's `module_path`
// and `_get_module_context` recorded in `k` when Completion inherits both
// unchanged. Read once, when a module copy's cache is made.
nb::object checked_submodule_name();
void check_module_path(Cache &k);

}  // namespace lsp
