// The kept state after each request (kept_purge.hpp): the buffer's and
// the workspace's modules leave the module tables, the memo entries the
// request wrote that depend on them (or on a per-execution object, or were
// written after the budget ran out) leave the memos, the stubs of the
// request's first lookups are settled, and the rules that make the whole
// state go are applied (a stub load stopped half way, a stub with no Python
// module, library code that reached workspace code, a purge that did not
// converge).
//
// Jedi internals read here (checked by verify(); kept_inference.cpp lists
// what each rule guards): the state's module_cache._name_cache,
// stub_module_cache (None while a stub loads), memoize_cache and
// inferred_element_counts; a stub module's non_stub_value_set._set; the
// channel functions' memos (kept_internals.hpp).
#include "kept_purge.hpp"

#include "kept_internals.hpp"
#include "kept_layer.hpp"
#include "kept_memo.hpp"
#include "kept_ownership.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace lsp::kept {

void drop_tainted(Layer &L) {
    Log &log = request_log();
    std::vector<std::pair<nb::object, nb::object>> tainted;
    tainted.swap(log.tainted);
    if (!L.rule(Rule::budget))
        tainted.clear();
    for (auto &[memo, key] : tainted) {
        int has = PyDict_Contains(memo.ptr(), key.ptr());
        if (has < 0)
            throw nb::python_error();
        if (has) {
            check_int(PyDict_DelItem(memo.ptr(), key.ptr()));
            ++L.memo_tainted;
        }
    }
    log.tainting = false;
}

namespace {

constexpr int purge_rounds = 6;

// Whether the request left a stub module with no Python module behind it
// where Jedi's import would find one. Jedi looks up the stub of a module
// named `a.b` (to_stub of the buffer's values, for one) by loading the stub
// of `a` with no Python modules at all; within the request a fresh script
// does the same, but kept, every later import of `a` gets that stub, and
// `a`'s submodules are looked for in nothing (`from ._abc import X` in
// `a/b.py` then finds no X).
bool stub_without_module(Layer &L, nb::handle name_cache, nb::handle stubs) {
    for (auto &[key, module] : new_items(stubs, L.recorded_stubs)) {
        if (module.ptr() == Py_None)
            continue;
        nb::object values = python_modules_of(module);
        if (!values.is_valid())
            continue;
        if (length(getattr(values, LSP_STR("_set"))) != 0)
            continue;
        // an import records what it found (an empty set for a stub-only
        // module) before it loads the stub
        PyObject *found = nullptr;
        if (!check_int(PyDict_GetItemRef(name_cache.ptr(), key.ptr(), &found)))
            return true;
        nb::object f = nb::steal(found);
        if (length(getattr(f, LSP_STR("_set"))) != 0)
            return true;
    }
    return false;
}

// Whether a stub load of the request stopped half way: Jedi marks the stub
// of a module as not found (None) while it loads it, and an exception in the
// load (one a guarded part of the request absorbed, a stop) leaves the mark,
// so the state would resolve that module from its source, without its stub,
// for the rest of its life. A finished load writes its key twice.
bool stub_load_interrupted(Layer &L, nb::handle stubs) {
    Log &log = request_log();
    auto writes = std::move(log.stub_writes);
    log.stub_writes.clear();
    (void)L;
    nb::object counts = check(PyDict_New());
    for (auto &[key, is_none] : writes) {
        PyObject *n = nullptr;
        long long c = check_int(PyDict_GetItemRef(counts.ptr(), key.ptr(), &n))
                          ? PyLong_AsLongLong(n)
                          : 0;
        Py_XDECREF(n);
        // a stub found starts the count again
        check_int(PyDict_SetItem(counts.ptr(), key.ptr(), new_int(is_none ? c + 1 : 0).ptr()));
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(counts.ptr(), &pos, &k, &v)) {
        if (PyLong_AsLongLong(v) % 2 != 1)
            continue;
        PyObject *now = nullptr;
        if (check_int(PyDict_GetItemRef(stubs.ptr(), k, &now))) {
            Py_DECREF(now);
            if (now == Py_None)
                return true;
        }
    }
    return false;
}

// The stubs of the request's own first lookups (stub_cached_wrapper): the
// kept stubs hidden from the request come back, and of the stubs the
// request built, those whose Python modules are not what the import of
// their name found leave (a later request's follow() reads the table
// before it imports, and would meet Python modules its import does not
// find). What refers to the stubs that leave leaves too: they share the
// stub file's syntax tree with the kept ones, which is library code. True
// when such a stub's name has an import in the table: without a stub there
// follow() would answer that import's Python modules alone, so the state
// must go.
bool settle_stubs(Layer &L, nb::handle name_cache, nb::handle stubs) {
    L.stub_seen = nb::object();  // what classifying looks up passes through
    nb::object hidden = std::move(L.hidden_stubs);
    if (!hidden.is_valid())
        return false;
    bool imported = false;
    auto leaves = [&](nb::handle stub) { L.transient_stubs.emplace(stub.ptr(), nb::borrow(stub)); };
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(hidden.ptr(), &pos, &k, &v)) {
        PyObject *built = nullptr;
        if (check_int(PyDict_GetItemRef(stubs.ptr(), k, &built))) {
            nb::object b = nb::steal(built);
            if (built != Py_None && built != v)
                leaves(b);
        }
        check_int(PyDict_SetItem(stubs.ptr(), k, v));
    }
    for (auto &[key, stub] : new_items(stubs, L.recorded_stubs)) {
        if (stub.ptr() == Py_None)
            continue;
        nb::object values = python_modules_of(stub);
        if (!values.is_valid())
            continue;
        PyObject *found = nullptr;
        if (check_int(PyDict_GetItemRef(name_cache.ptr(), key.ptr(), &found))) {
            nb::object f = nb::steal(found);
            if (check_int(PyObject_RichCompareBool(f.ptr(), values.ptr(), Py_EQ)))
                continue;
            imported = true;
        }
        check_int(PyDict_DelItem(stubs.ptr(), key.ptr()));
        leaves(stub);
    }
    return imported;
}

// The buffer's and the workspace's modules leave the module tables.
void purge_modules(Layer &L, Ownership &own, nb::handle name_cache, nb::handle stubs) {
    for (auto &[key, values] : new_items(name_cache, L.recorded_modules)) {
        bool gone = false;
        for_each(values, [&](nb::handle m) { gone = gone || own.module_volatile(m); });
        if (gone)
            check_int(PyDict_DelItem(name_cache.ptr(), key.ptr()));
    }
    for (auto &[key, module] : new_items(stubs, L.recorded_stubs))
        if (module.ptr() != Py_None && own.module_volatile(module))
            check_int(PyDict_DelItem(stubs.ptr(), key.ptr()));
}

// Whether `memo` is the memo of a channel function (looked up once a memo).
bool is_channel_memo(Layer &L, nb::handle memo) {
    auto ch = L.channel_memo.find(memo.ptr());
    if (ch != L.channel_memo.end())
        return ch->second.second;
    bool is_channel = false;
    nb::object cache = getattr(L.state, LSP_STR("memoize_cache"));
    Py_ssize_t pos = 0;
    PyObject *f, *m;
    while (PyDict_Next(cache.ptr(), &pos, &f, &m))
        if (m == memo.ptr()) {
            is_channel = is_channel_function(f);
            break;
        }
    L.channel_memo.emplace(memo.ptr(), std::make_pair(nb::borrow(memo), is_channel));
    return is_channel;
}

// One memo entry written during the request: dropped when its key or value
// is the buffer's or the workspace's, or its key is per-execution.
void purge_entry(Layer &L, Ownership &own, nb::handle memo, nb::handle key, bool &channel) {
    PyObject *value = nullptr;
    if (!check_int(PyDict_GetItemRef(memo.ptr(), key.ptr(), &value)))
        return;
    nb::object v = nb::steal(value);
    const bool key_volatile = own.volatile_(key);
    // Library code reached workspace code (an import through sys.path, or a
    // search for calls in the project): what was derived from it need not
    // show in keys or values.
    if (is_channel_memo(L, memo) && !key_volatile && own.refers_to_workspace(v))
        channel = true;
    if (L.rule(Rule::purge) && (own.transient(key) || key_volatile || own.volatile_(v))) {
        check_int(PyDict_DelItem(memo.ptr(), key.ptr()));
        ++L.memo_dropped;
    } else {
        ++L.memo_kept;
    }
}

// The memo entries the request wrote, in rounds: classifying may itself run
// Jedi, and what that memoizes is classified in the next round. False when
// entries were still being written after purge_rounds.
bool purge_entries(Layer &L, Ownership &own, bool &channel) {
    Log &log = request_log();
    for (int round = 0; round < purge_rounds; ++round) {
        std::vector<std::pair<nb::object, nb::object>> entries;
        entries.swap(log.entries);
        if (entries.empty())
            return true;
        for (auto &[memo, key] : entries)
            purge_entry(L, own, memo, key, channel);
        drop_tainted(L);
    }
    log.entries.clear();
    return false;
}
}  // namespace

// Removes what depends on the buffer or the workspace; returns the reason
// when the whole state must go, nothing when it stays. `channel` says
// whether library code reached workspace code, also when another reason
// comes first; it is incomplete when the purge did not converge.
std::optional<Rule> purge(Layer &L, nb::handle names, nb::handle buffer_path, bool &channel) {
    nb::object name_cache = getattr(getattr(L.state, LSP_STR("module_cache")),
                                    LSP_STR("_name_cache"));
    nb::object stubs = getattr(L.state, LSP_STR("stub_module_cache"));
    if (names.ptr() != Py_None) {
        PyObject *gone = nullptr;
        check_int(PyDict_Pop(name_cache.ptr(), names.ptr(), &gone));
        Py_XDECREF(gone);
    }
    if (L.fixed_path_keys.is_valid()) {
        nb::object keys = std::move(L.fixed_path_keys);
        for_each(keys, [&](nb::handle key) {
            for (nb::handle table : {name_cache, stubs}) {
                PyObject *gone = nullptr;
                check_int(PyDict_Pop(table.ptr(), key.ptr(), &gone));
                Py_XDECREF(gone);
            }
        });
    }
    if (settle_stubs(L, name_cache, stubs))
        return Rule::stub_first_lookup;
    if (L.rule(Rule::stub_load_interrupted) && stub_load_interrupted(L, stubs))
        return Rule::stub_load_interrupted;
    if (L.rule(Rule::stub_without_module) && stub_without_module(L, name_cache, stubs))
        return Rule::stub_without_module;
    Ownership own(L, buffer_path);
    own.learn_modules();
    if (L.rule(Rule::purge))
        purge_modules(L, own, name_cache, stubs);
    drop_tainted(L);
    // what classifying infers is under a fresh budget
    if (L.rule(Rule::reset)) {
        setattr(L.state, LSP_STR("inferred_element_counts"),
                check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(counts_type))));
        request_log().exhausted = false;
    }
    channel = false;
    if (!purge_entries(L, own, channel))
        return Rule::purge_not_converged;
    if (channel && L.rule(Rule::library_reached_workspace))
        return Rule::library_reached_workspace;
    if (!record_library_files(L, own))
        return Rule::parse_dropped;
    return std::nullopt;
}

}  // namespace lsp::kept
