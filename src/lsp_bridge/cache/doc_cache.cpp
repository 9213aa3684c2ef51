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
// The keys and what an entry depends on are read off Jedi in
// doc_cache_keys.cpp (with the Jedi internals that relies on), the records
// on disk are made and read in doc_cache_records.cpp; the structures they
// share are in doc_cache_state.hpp.
#include "core/class_table.hpp"
#include "core/control.hpp"
#include "core/jedi_lock.hpp"
#include "doc_cache_state.hpp"
#include "doc_store.hpp"
#include "kept/kept_inference.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace lsp {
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
            drop_error("doc_cache.cpp: generation_of");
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
        drop_error("doc_cache.cpp: generation_of");
        return 0;
    }
    k.partitions.push_back({nb::steal(ref), k.next_generation});
    return k.next_generation++;
}

}  // namespace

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
    if (!own_method(c, Slot::format_signature))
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

namespace {

PyObject *control(PyObject *module, PyObject *args, PyObject *kwargs) {
    static const char *const kwlist[] = {"enabled", "clear", "capacity", nullptr};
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
