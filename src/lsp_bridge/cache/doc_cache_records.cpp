// The documentation cache's records on disk (doc_store.hpp): an entry made
// from a record, a record made from an entry, and a project's reads and
// writes of the file.
//
// A record is an entry with its project replaced by a context: what of the
// process and the Jedi project decides how imports resolve (the
// interpreter, the environment variables Jedi picks an environment by, the
// project's sys path settings and `_environment_path`). A project's records
// are read at its first request and join the cache as its least recently
// used entries, checked as any entry is at each use; name classes are
// found by module and qualified name among the Jedi modules already
// imported, and a record naming anything else is skipped.
//
// Jedi internals read here, and what happens when one does not hold:
// - `Project.added_sys_path`, `sys_path`, `smart_sys_path`,
//   `load_unsafe_extensions` and `_environment_path`: read into the context
//   of the records on disk (below); one missing or not plain (str, a list
//   of str, a bool, None) keeps the project's entries in memory only.
#include "doc_cache_state.hpp"

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

namespace lsp {

static unsigned long long persisted_rereads = 0;  // with the GIL held
static bool (*doc_workers_writing)() = nullptr;   // on_doc_workers_check

static bool doc_workers_write() { return doc_workers_writing && doc_workers_writing(); }

namespace {

bool utf8_of(nb::handle s, std::string &out) {
    if (!PyUnicode_CheckExact(s.ptr()))
        return false;
    PyObject *b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) {
        drop_error("doc_cache_records.cpp: utf8_of");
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
        drop_error("doc_cache_records.cpp: str_from");
    return nb::steal(s);
}

// "module:qualname" of a Jedi class; false for anything else.
bool class_name(nb::handle type, std::string &out) {
    nb::object module = nb::steal(PyObject_GetAttrString(type.ptr(), "__module__"));
    nb::object qualname = nb::steal(PyObject_GetAttrString(type.ptr(), "__qualname__"));
    drop_error("doc_cache_records.cpp: class_name");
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
        drop_error("doc_cache_records.cpp: class_named");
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
    drop_error("doc_cache_records.cpp: class_named");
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
            [](nb::python_error &) { count_dropped("doc_cache_records.cpp: warn_store"); });
}

// The header every record of this process is read and written with; false
// when Jedi's version cannot be read.
bool store_header(const Call &c, store::Header &h) {
    nb::object version = nb::steal(
        PyObject_GetAttrString(c.global(LSP_STR("jedi")).ptr(), "__version__"));
    drop_error("doc_cache_records.cpp: store_header");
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
    if (reread || context.empty() || !doc_workers_write())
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

unsigned long long doc_cache_rereads() { return persisted_rereads; }

void on_doc_workers_check(bool (*writing)()) { doc_workers_writing = writing; }

}  // namespace lsp
