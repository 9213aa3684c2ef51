// The kept inference state's life: one jedi InferenceState serves the
// completion, hover and signature-help requests of one Jedi project and
// script directory. Each request gets a jedi.Script built on it (what
// Script.__init__ does, with the state given); after the request,
// everything tied to the buffer or to the module workspace is removed from
// it, so what survives is inference of library code. Here: the state made,
// checked before each request and dropped, by the rules (Rule,
// kept_layer.hpp); kept_purge purges it after each request. The layer's
// other files: kept_internals (the internals and their check), kept_memo
// (the tracked tables), kept_ownership (the classifier), kept_wrappers
// (installed on Jedi's and parso's classes), kept_budget (the inference
// budget), kept_signatures (signature texts), kept_control (the private
// control); library_files owns the library files' validity.
//
// One file for one concern, though long: the state's making, the records
// of what it loaded, the checks before a request and the script built on it
// share one set of helpers and the list below of when each kept entry
// becomes invalid, which reads best beside the checks it describes.
//
// Jedi and parso internals read here (checked by verify()):
//   Script.__new__ and the attributes Script.__init__ sets (_orig_path,
//     path, _inference_state, _module_node, _code_lines, _code), with the
//     helpers it calls: higher_recursion_limit, debug.speed / reset_time,
//     parse_and_get_code(code=, path=, use_latest_grammar=, cache=,
//     diff_cache=, cache_path=), settings.fast_parser / cache_directory,
//     split_lines(keepends=), clear_time_caches
//   InferenceState(project, environment=, script_path=): memoize_cache,
//     module_cache._name_cache, stub_module_cache (None while a stub loads),
//     inferred_element_counts, dynamic_params_depth, analysis, script_path,
//     builtins_module.tree_node, grammar / latest_grammar ._hashed,
//     get_sys_path(add_parent_paths=), reset_recursion_limitations()
//   transform_path_to_dotted(sys_path, path)[0]: the buffer's module name
//   the inference settings (kept_internals.hpp)
//   a module value's is_compiled(), is_namespace(), is_stub(), py__file__(),
//     tree_node, code_lines, and a stub module's non_stub_value_set._set
//   parso.cache.parser_cache[hashed][path], _NodeCacheItem(node, lines,
//     change_time) and its last_used; os.path.getmtime, time.time
//   the channel functions' memos (kept_internals.hpp)
//
// When what is kept becomes invalid:
//   - the whole state (library files are stat'ed after an event in their
//     folders, library_files.hpp): another Jedi project (update_sys_paths
//     makes one) or script directory (Jedi derives sys.path from it); a
//     library file it loaded changed on disk (device, inode, size, mtime,
//     ctime); a folder an import looks in (those of the files it loaded, of
//     its namespace packages, of its sys path) lists other modules (a stub,
//     a submodule or a package added or removed);
//     the buffer's module name is already known to it (the buffer shadows a
//     module); a module file of the workspace has a name it knows (an import
//     it resolved, or failed to resolve, would now find the workspace);
//     library code reached workspace code through an import or a search for
//     calls; the request did not finish; a stub load of the request stopped
//     half way (its None mark left); the request left a stub module with no
//     Python module behind it where the import would find one (Jedi's stub
//     lookup for a module a.b loads a's stub without its package); parso
//     replaced the parse of a kept module (one it let go of within the
//     request is put back, or else the state goes); the inference settings
//     changed (InferenceState takes dynamic_params when made, and what the
//     others decided is memoized); after max_requests requests or once the
//     memo tables hold more than max_entries entries.
//   - signature texts (name, label, documentation, parameters) of an unbound
//     plain function of a library module live as long as the state; none
//     are stored after the budget ran out.
//   - the documentation cache stores no texts read after the kept state's
//     budget ran out (kept_budget_ran_out()): a warmer state completes them.
//   - after every request: the buffer's module, every workspace module, and
//     each memo entry written during the request whose key or value refers to
//     them, is keyed by a per-execution object (no later request meets it
//     again), or was written after Jedi's inference budget ran out.
//   - before every request: the inference budget counts, the recursion
//     detectors, dynamic_params_depth and analysis start afresh.
//   - within a request: an import resolved against a folder of its own (a
//     relative import beyond the top level) meets nothing earlier requests
//     left under its names, and what it adds to the module tables leaves
//     them after the request (kept_wrappers.cpp).
//   - within a request: a query that ran out of the budget outside the
//     buffer's own code is asked again (again()) on what the budget
//     allowed, with what came after dropped; a
//     completion item's texts are read within a budget of their own
//     (ItemBudget), after what was inferred past the request's budget went.
#include "kept_gc.hpp"
#include "kept_inference.hpp"
#include "kept_layer.hpp"
#include "kept_memo.hpp"
#include "kept_ownership.hpp"
#include "kept_purge.hpp"
#include "kept_wrappers.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lsp::kept {

void Layer::drop(Rule why) {
    if (state.is_valid())
        ++reasons[static_cast<std::size_t>(why)];
    drop();
}

void Layer::drop() {
    if (state.is_valid())
        kept_gc_state_dropped();
    nb::object old[] = {std::move(state),           std::move(project_ref),
                        std::move(directory),       std::move(recorded_modules),
                        std::move(recorded_stubs),  std::move(settings),
                        std::move(fixed_path_keys), std::move(stub_seen),
                        std::move(hidden_stubs)};
    auto transient = std::move(transient_stubs);
    transient_stubs.clear();
    auto memos = std::move(channel_memo);
    channel_memo.clear();
    auto texts = std::move(signature_texts);
    signature_texts.clear();
    auto executions = std::move(executed);
    executed.clear();
    lib_files.clear();
    auto parse_items = std::move(parses);
    parses.clear();
    parses_touched_ns = 0;
    path_verdicts.clear();
    auto modules = std::move(library_modules);
    auto roots = std::move(library_roots);
    library_modules.clear();
    library_roots.clear();
    Log &log = request_log();
    auto entries = std::move(log.entries);
    auto tainted = std::move(log.tainted);
    auto stub_writes = std::move(log.stub_writes);
    log.entries.clear();
    log.tainted.clear();
    log.stub_writes.clear();
    log.on = log.tainting = log.exhausted = false;
    log.builtins_node = nullptr;
    state_requests = 0;
    poisoned = false;
}

// Never destroyed: it holds Python objects.
Layer &layer() {
    static Layer *l = new Layer;
    return *l;
}

Py_ssize_t memo_entries(const Layer &L) {
    PyObject *cache = getattr(L.state, LSP_STR("memoize_cache")).ptr();
    Py_ssize_t n = 0, pos = 0;
    PyObject *k, *v;
    nb::object hold = nb::borrow(cache);
    while (PyDict_Next(cache, &pos, &k, &v))
        if (PyDict_Check(v))
            n += PyDict_GET_SIZE(v);
    return n;
}

namespace {

constexpr int max_passes = 8;  // a query asked again after its budget ran out

// Module files of the workspace: "<name>.py", "<name>.pyi", package folders.
std::vector<std::string> workspace_names(const Layer &L) {
    std::vector<std::string> names;
    std::string dir = L.workspace_real;
    if (dir.empty())
        return names;
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.empty() || n[0] == '.')
            continue;
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".py") == 0)
            names.push_back(n.substr(0, n.size() - 3));
        else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pyi") == 0)
            names.push_back(n.substr(0, n.size() - 4));
        else if (n.find('.') == std::string::npos) {
            struct stat st;
            if (::stat((dir + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                names.push_back(n);
        }
    }
    ::closedir(d);
    return names;
}

// Whether the state has looked up the module named by `key` (a tuple of
// names) and found it, or found it missing, through sys.path.
bool module_name_known(const Layer &L, nb::handle key) {
    nb::object names = getattr(getattr(L.state, LSP_STR("module_cache")), LSP_STR("_name_cache"));
    if (check_int(PyDict_Contains(names.ptr(), key.ptr())))
        return true;
    nb::object stubs = getattr(L.state, LSP_STR("stub_module_cache"));
    PyObject *stub = nullptr;
    if (!check_int(PyDict_GetItemRef(stubs.ptr(), key.ptr(), &stub)))
        return false;
    Py_DECREF(stub);
    return stub != Py_None;
}

// Whether a workspace module name is one the state has looked up.
bool workspace_name_known(Layer &L) {
    for (const std::string &n : workspace_names(L)) {
        nb::object text = nb::steal(
            PyUnicode_DecodeFSDefaultAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
        if (!text.is_valid()) {
            drop_error("kept_inference.cpp: workspace_name_known");
            continue;
        }
        if (module_name_known(L, check(PyTuple_Pack(1, text.ptr()))))
            return true;
    }
    return false;
}

// The inference settings now (auto_import_modules, a list, as a tuple).
nb::object settings_now(const Layer &L) {
    constexpr Py_ssize_t n = static_cast<Py_ssize_t>(std::size(inference_settings));
    nb::object values = check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = getattr(L.in.settings, inference_settings[i]);
        if (PyList_Check(v.ptr()))
            v = check(PySequence_Tuple(v.ptr()));
        PyTuple_SET_ITEM(values.ptr(), i, v.release().ptr());
    }
    return values;
}

void record_sys_path(Layer &L);

void new_state(Layer &L, nb::handle project, nb::handle script_path, nb::handle directory,
               nb::handle workspace) {
    L.drop();
    nb::object st = call(L.in.InferenceState, {project},
                         {{LSP_STR("environment"), Py_None},
                          {LSP_STR("script_path"), script_path}});
    for (const char *a : {"memoize_cache", "module_cache", "stub_module_cache",
                          "inferred_element_counts", "analysis", "dynamic_params_depth"})
        getattr(st, a);
    if (!PyDict_CheckExact(getattr(st, LSP_STR("memoize_cache")).ptr()) ||
        !PyDict_CheckExact(getattr(st, LSP_STR("stub_module_cache")).ptr()) ||
        !PyDict_CheckExact(
            getattr(getattr(st, LSP_STR("module_cache")), LSP_STR("_name_cache")).ptr())) {
        PyErr_SetString(PyExc_TypeError, "jedi's inference state differs");
        throw nb::python_error();
    }
    nb::object tracked = check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(cache_type)));
    setattr(st, LSP_STR("memoize_cache"), tracked);
    setattr(st, LSP_STR("stub_module_cache"),
            check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(stubs_type))));
    L.state = st;
    kept_gc_state_made();
    L.project_ref = check(PyWeakref_NewRef(project.ptr(), nullptr));
    L.directory = nb::borrow(directory);
    L.workspace = nb::borrow(workspace);
    L.workspace_real.clear();
    std::string ws;
    if (PyUnicode_Check(workspace.ptr()) && fs_bytes(workspace.ptr(), ws) && !ws.empty()) {
        L.workspace_real = real_path(ws);
        if (L.workspace_real.back() != '/')
            L.workspace_real += '/';
    }
    L.recorded_modules = check(PySet_New(nullptr));
    L.recorded_stubs = check(PySet_New(nullptr));
    L.settings = settings_now(L);
    record_sys_path(L);
    ++L.states_built;
}

// parso.cache.parser_cache[grammar._hashed][path]: the parse of a module's
// file that Jedi's name filters read; None when parso has let it go.
nb::object parso_item(const Layer &L, nb::handle hashed, nb::handle path) {
    nb::object cache = getattr(L.in.parso_cache, LSP_STR("parser_cache"));
    PyObject *per_grammar = nullptr, *item = nullptr;
    if (PyDict_Check(cache.ptr()) &&
        check_int(PyDict_GetItemRef(cache.ptr(), hashed.ptr(), &per_grammar))) {
        nb::object g = nb::steal(per_grammar);
        if (PyDict_Check(g.ptr()) && check_int(PyDict_GetItemRef(g.ptr(), path.ptr(), &item)))
            return nb::steal(item);
    }
    return none();
}

// parso drops parses not used for ten minutes once it holds 600 files, and
// Jedi reads a kept module's parse again for each new name filter: keep the
// kept modules' parses in use. False when one has gone or been replaced.
bool touch_parses(Layer &L, bool all) {
    const long long now = monotonic_ns();
    if (!all && now - L.parses_touched_ns < 60'000'000'000LL)
        return true;
    L.parses_touched_ns = now;
    nb::object stamp = call(L.in.time_time, {});
    for (const ParsoItem &p : L.parses) {
        nb::object current = parso_item(L, p.hashed, p.path);
        if (current.ptr() != p.item.ptr())
            return false;
        setattr(p.item, LSP_STR("last_used"), stamp);
    }
    return true;
}

// parso let go of a kept module's parse within this request (it does so
// with parses loaded from its disk cache as soon as it holds 600 files):
// the parse the state uses is put back, as parso keeps it; None when that
// fails.
nb::object put_back_parse(const Layer &L, nb::handle module, nb::handle hashed, nb::handle file) {
    return guard(
        [&]() -> nb::object {
            nb::object made = call(L.in.parso_item_type, {getattr(module, LSP_STR("tree_node")),
                                                          getattr(module, LSP_STR("code_lines")),
                                                          call(L.in.getmtime, {file})});
            nb::object cache = getattr(L.in.parso_cache, LSP_STR("parser_cache"));
            nb::object per_grammar = call_method(cache, LSP_STR("setdefault"),
                                                 {hashed, check(PyDict_New())});
            check_int(PyObject_SetItem(per_grammar.ptr(), file.ptr(), made.ptr()));
            return made;
        },
        [](nb::python_error &) { return none(); });
}

// A namespace package has no file: its folders are what a submodule added
// or removed changes.
void record_namespace_folders(Layer &L, Ownership &own, nb::handle module, long long now) {
    PyObject *method = nullptr;
    if (!check_int(PyObject_GetOptionalAttr(module.ptr(), LSP_STR("py__path__"), &method)))
        return;
    nb::object paths = call(nb::steal(method), {});
    for_each(paths, [&](nb::handle p) {
        std::string bytes;
        if (PyUnicode_Check(p.ptr()) && !own.path_volatile(p) && fs_bytes(p.ptr(), bytes))
            L.lib_files.add_folder(bytes, now);
    });
}

// The folders of the state's sys path, where an import looks for a top-level
// module or a package's stubs: a module installed or removed there changes
// what imports find. Watched before any import of the state runs; the
// workspace is not among them (its modules are the workspace rules').
void record_sys_path(Layer &L) {
    nb::object sys_path = call_method(L.state, LSP_STR("get_sys_path"));
    const long long now = wall_clock_ns();
    for_each(sys_path, [&](nb::handle p) {
        std::string bytes;
        if (!PyUnicode_Check(p.ptr()) || !fs_bytes(p.ptr(), bytes) || bytes.empty() ||
            bytes[0] != '/')
            return;
        std::string real = real_path(bytes);
        if (real.empty())
            real = bytes;
        if (!L.workspace_real.empty() &&
            (real + "/").compare(0, L.workspace_real.size(), L.workspace_real) == 0)
            return;
        L.lib_files.add_folder(bytes, now, false);
    });
}

// Stamps the file of a library module and keeps its parse, marked used at
// `used` (time.time()); false when the parse has already gone.
bool record_library_module(Layer &L, Ownership &own, nb::handle module, nb::handle used,
                           long long now) {
    if (truthy(call_method(module, LSP_STR("is_compiled"))))
        return true;
    if (truthy(call_method(module, LSP_STR("is_namespace")))) {
        record_namespace_folders(L, own, module, now);
        return true;
    }
    nb::object file = call_method(module, LSP_STR("py__file__"));
    if (file.ptr() == Py_None || own.path_volatile(file))
        return true;
    nb::object grammar = getattr(L.state, truthy(call_method(module, LSP_STR("is_stub")))
                                              ? LSP_STR("latest_grammar")
                                              : LSP_STR("grammar"));
    nb::object hashed = getattr(grammar, LSP_STR("_hashed"));
    nb::object item = parso_item(L, hashed, file);
    if (item.ptr() == Py_None)
        item = put_back_parse(L, module, hashed, file);
    const bool kept = item.ptr() != Py_None;
    if (kept) {
        setattr(item, LSP_STR("last_used"), used);
        L.parses.push_back({nb::borrow(hashed), file, item});
    }
    nb::object path = check(PyOS_FSPath(file.ptr()));
    std::string bytes;
    if (PyUnicode_Check(path.ptr()) && fs_bytes(path.ptr(), bytes))
        L.lib_files.add(bytes, now);
    return kept;
}

}  // namespace

// Stamps the files of library modules not stamped yet, and keeps their
// parses; false when a parse has already gone.
bool record_library_files(Layer &L, Ownership &own) {
    const long long now = wall_clock_ns();
    nb::object used = call(L.in.time_time, {});
    bool parses_kept = true;
    auto record = [&](nb::handle module) {
        parses_kept = record_library_module(L, own, module, used, now) && parses_kept;
    };
    auto walk = [&](nb::handle table, nb::handle recorded, bool stubs) {
        for (auto &[key, v] : new_items(table, recorded)) {
            check_int(PySet_Add(recorded.ptr(), key.ptr()));
            if (stubs) {
                if (v.ptr() != Py_None)
                    record(v);
            } else {
                for_each(v, record);
            }
        }
    };
    walk(getattr(getattr(L.state, LSP_STR("module_cache")), LSP_STR("_name_cache")),
         L.recorded_modules, false);
    walk(getattr(L.state, LSP_STR("stub_module_cache")), L.recorded_stubs, true);
    return parses_kept;
}

namespace {

// jedi.Script(code=, path=, project=), the ordinary way.
nb::object ordinary_script(const Call &c, nb::handle code, nb::handle path, nb::handle project) {
    return call(getattr(c.global(LSP_STR("jedi")), LSP_STR("Script")), {},
                {{LSP_STR("code"), code}, {LSP_STR("path"), path}, {LSP_STR("project"), project}});
}

bool same_object(nb::handle weak, nb::handle target) {
    PyObject *o = nullptr;
    int r = PyWeakref_GetRef(weak.ptr(), &o);
    if (r < 0)
        throw nb::python_error();
    Py_XDECREF(o);
    return r > 0 && o == target.ptr();
}

// Whether the request's script is built on the kept state: the layer is on
// and verified, `jedi` and its Script are the verified ones, the project
// is a Jedi project and the path a str, and the wrappers are installed.
bool layer_applies(Layer &L, const Call &c, nb::handle path, nb::handle project) {
    if (!L.enabled)
        return false;
    if (!L.checked)
        verify(L);
    if (!L.usable)
        return false;
    nb::object jedi = c.global(LSP_STR("jedi"));
    if (jedi.ptr() != L.in.jedi.ptr() ||
        getattr(jedi, LSP_STR("Script")).ptr() != L.in.Script.ptr() ||
        check_int(PyObject_IsInstance(project.ptr(), L.in.Project.ptr())) != 1 ||
        !PyUnicode_Check(path.ptr()))
        return false;
    if (L.filter_cache && !install_filter_wrapper(L))
        L.filter_cache = false;
    if (!install_parse_stamp(L)) {
        turn_off(L, "parso's parser cache differs");
        return false;
    }
    if (!install_import_wrapper(L)) {
        turn_off(L, "jedi's importer differs");
        return false;
    }
    if (!install_stub_wrapper(L)) {
        turn_off(L, "jedi's stub loader differs");
        return false;
    }
    if (!install_as_context_wrapper(L)) {
        turn_off(L, "jedi's as_context differs");
        return false;
    }
    return true;
}

// The bridge's module workspace folder (str), or invalid once it is closed.
nb::object module_workspace(const Call &c) {
    PyObject *temp_dir = nullptr;
    if (!check_int(PyObject_GetOptionalAttr(c.self, LSP_STR("_temp_dir"), &temp_dir)))
        return nb::object();
    nb::object held = nb::steal(temp_dir);
    if (temp_dir == Py_None)
        return nb::object();
    return getattr(held, LSP_STR("name"));
}

// Why the state cannot serve a request for `project` in `directory` with
// `workspace`, checked in this order; nothing when it can.
std::optional<Rule> stale(Layer &L, nb::handle project, nb::handle directory,
                          nb::handle workspace) {
    auto differs = [](nb::handle a, nb::handle b) {
        return !check_int(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
    };
    if (L.rule(Rule::project_changed) && !same_object(L.project_ref, project))
        return Rule::project_changed;
    if (differs(directory, L.directory) || differs(workspace, L.workspace))
        return Rule::script_directory;
    if (L.state_requests >= L.max_requests)
        return Rule::max_requests;
    if (static_cast<std::size_t>(memo_entries(L)) > L.max_entries)
        return Rule::max_entries;
    switch (L.lib_files.changed()) {
        case WatchedFiles::Change::file:
            if (L.rule(Rule::library_file_changed))
                return Rule::library_file_changed;
            break;
        case WatchedFiles::Change::folder:
            if (L.rule(Rule::library_folder_changed))
                return Rule::library_folder_changed;
            break;
        case WatchedFiles::Change::none: break;
    }
    if (L.rule(Rule::workspace_shadows_module) && workspace_name_known(L))
        return Rule::workspace_shadows_module;
    if (L.rule(Rule::parse_dropped) && !touch_parses(L, false))
        return Rule::parse_dropped;
    if (L.rule(Rule::settings_changed) && differs(settings_now(L), L.settings))
        return Rule::settings_changed;
    return std::nullopt;
}

// Script._get_module's name for the buffer at `abs_path`: a tuple, or None.
nb::object buffer_names(const Layer &L, nb::handle abs_path) {
    nb::object sys_path = call_method(L.state, LSP_STR("get_sys_path"), {},
                                      {{LSP_STR("add_parent_paths"), Py_False}});
    nb::object r = call(L.in.transform_path_to_dotted, {sys_path, abs_path});
    return check(PySequence_GetItem(r.ptr(), 0));
}

// Per-request resets of what Jedi never resets within one state, and of the
// request's log.
void start_request(Layer &L) {
    nb::handle st = L.state;
    Log &log = request_log();
    log.entries.clear();
    log.tainted.clear();
    log.stub_writes.clear();
    log.tainting = log.exhausted = false;
    L.fixed_path_keys = check(PySet_New(nullptr));
    L.transient_stubs.clear();
    if (L.rule(Rule::stub_first_lookup)) {
        L.stub_seen = check(PySet_New(nullptr));
        L.hidden_stubs = check(PyDict_New());
    }
    nb::object builtins = getattr(st, LSP_STR("builtins_module"));
    nb::object builtins_node = getattr(builtins, LSP_STR("tree_node"));
    log.builtins_node = builtins_node.ptr();  // the builtins module lives as long as the state
    if (L.rule(Rule::reset)) {
        setattr(st, LSP_STR("inferred_element_counts"),
                check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(counts_type))));
        setattr(st, LSP_STR("dynamic_params_depth"), new_int(0));
        setattr(st, LSP_STR("analysis"), check(PyList_New(0)));
        call_method(st, LSP_STR("reset_recursion_limitations"));
    } else if (!PyObject_TypeCheck(getattr(st, LSP_STR("inferred_element_counts")).ptr(),
                                   counts_type)) {
        setattr(st, LSP_STR("inferred_element_counts"),
                check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(counts_type))));
    }
}

// What Script.__init__ does to `script`, with the state given.
void init_script(const Layer &L, nb::handle script, nb::handle code, nb::handle path,
                 nb::handle abs_path) {
    nb::handle st = L.state;
    nb::object limit = call(L.in.higher_recursion_limit, {});
    call_method(limit, LSP_STR("__enter__"));
    try {
        setattr(script, LSP_STR("_orig_path"), path);
        setattr(script, LSP_STR("path"), abs_path);
        setattr(script, LSP_STR("_inference_state"), st);
        call(L.in.debug_speed, {LSP_STR("init")});
        nb::object suffix = getattr(abs_path, LSP_STR("suffix"));
        bool stub = check_int(PyObject_RichCompareBool(suffix.ptr(), LSP_STR(".pyi"), Py_EQ)) != 0;
        nb::object parsed = call_method(
            st, LSP_STR("parse_and_get_code"), {},
            {{LSP_STR("code"), code},
             {LSP_STR("path"), abs_path},
             {LSP_STR("use_latest_grammar"), boolean(stub)},
             {LSP_STR("cache"), Py_False},
             {LSP_STR("diff_cache"), getattr(L.in.settings, LSP_STR("fast_parser"))},
             {LSP_STR("cache_path"), getattr(L.in.settings, LSP_STR("cache_directory"))}});
        nb::object node = check(PySequence_GetItem(parsed.ptr(), 0));
        nb::object text = check(PySequence_GetItem(parsed.ptr(), 1));
        call(L.in.debug_speed, {LSP_STR("parsed")});
        setattr(script, LSP_STR("_module_node"), node);
        setattr(script, LSP_STR("_code_lines"),
                call(L.in.split_lines, {text}, {{LSP_STR("keepends"), Py_True}}));
        setattr(script, LSP_STR("_code"), text);
        call(L.in.clear_time_caches, {});
        call(L.in.debug_reset_time, {});
    } catch (...) {
        call_method(limit, LSP_STR("__exit__"), {Py_None, Py_None, Py_None});
        throw;
    }
    call_method(limit, LSP_STR("__exit__"), {Py_None, Py_None, Py_None});
}

}  // namespace
}  // namespace lsp::kept

namespace lsp {

using namespace kept;

void kept_inference_release(nb::handle project) {
    // No lock (kept_inference.hpp): a request using the state holds it from
    // script() to finish(), and the state is then left to it.
    Layer &L = layer();
    if (L.in_use || !L.state.is_valid() || !L.project_ref.is_valid() ||
        !L.rule(Rule::project_changed))
        return;
    PyObject *o = nullptr;
    if (PyWeakref_GetRef(L.project_ref.ptr(), &o) < 0) {
        drop_error("kept_inference.cpp: kept_inference_release");
        return;
    }
    Py_XDECREF(o);
    if (o == project.ptr())
        L.drop(Rule::project_changed);
}

KeptInference::~KeptInference() {
    if (kept_) {
        // no Python work here: the next request replaces the state
        Layer &L = layer();
        L.poisoned = true;
        L.in_use = false;
        request_log().on = false;
    }
}

nb::object KeptInference::script(const Call &c, nb::handle code, nb::handle path,
                                 nb::handle project) {
    Layer &L = layer();
    if (!layer_applies(L, c, path, project))
        return ordinary_script(c, code, path, project);
    // Script.__init__'s path handling
    nb::object abs_path = call_method(call(L.in.Path, {path}), LSP_STR("absolute"));
    nb::object directory = str_of(getattr(abs_path, LSP_STR("parent")));
    // a closed bridge (no module workspace) asks Jedi as a fresh script would
    nb::object workspace = module_workspace(c);
    if (!workspace.is_valid())
        return ordinary_script(c, code, path, project);

    // from here on the request owns the state (see the destructor)
    kept_ = true;
    L.in_use = true;
    if (L.poisoned)
        L.drop(Rule::request_failed);
    const long long checks_start = monotonic_ns();
    if (L.state.is_valid())
        if (std::optional<Rule> why = stale(L, project, directory, workspace))
            L.drop(*why);
    L.ns_checks += static_cast<unsigned long long>(monotonic_ns() - checks_start);
    if (!L.state.is_valid())
        new_state(L, project, abs_path, directory, workspace);
    setattr(L.state, LSP_STR("script_path"), abs_path);
    nb::object names = buffer_names(L, abs_path);
    if (names.ptr() != Py_None && L.rule(Rule::buffer_shadows_module) &&
        module_name_known(L, names)) {
        L.drop(Rule::buffer_shadows_module);
        new_state(L, project, abs_path, directory, workspace);
        names = buffer_names(L, abs_path);
    }
    start_request(L);

    nb::object script = check(
        PyObject_CallMethod(L.in.Script.ptr(), "__new__", "O", L.in.Script.ptr()));
    names_ = names;
    request_log().on = true;
    ++L.state_requests;
    ++L.requests;
    init_script(L, script, code, path, abs_path);
    module_node_ = getattr(script, LSP_STR("_module_node"));
    return script;
}

namespace {

// Whether a node outside the buffer's module (`buffer_node`, its parse) ran
// out of the inference budget. The buffer's inference leaves the state after
// every request, so a node of its own that runs out runs out again, at the
// same count, in each later identical request: asking again would answer
// from a state no later request meets, at the cost of a whole query a pass.
bool library_ran_out(nb::handle state, nb::handle buffer_node) {
    // the nodes first: asking a node for its root runs Python code, which
    // must not change the table while it is walked
    std::vector<nb::object> over;
    any_over_limit(state, getattr(state, LSP_STR("inferred_element_counts")), [&](nb::handle node) {
        over.push_back(nb::borrow(node));
        return false;
    });
    for (const nb::object &node : over)
        if (!buffer_node.is_valid() ||
            call_method(node, LSP_STR("get_root_node")).ptr() != buffer_node.ptr())
            return true;
    return false;
}

}  // namespace

bool KeptInference::again() {
    Layer &L = layer();
    Log &log = request_log();
    if (!kept_ || !L.state.is_valid() || !log.on || !log.exhausted || !L.rule(Rule::budget) ||
        !L.rule(Rule::reset))
        return false;
    if (!library_ran_out(L.state, module_node_))
        return false;
    drop_tainted(L);
    const Py_ssize_t entries = memo_entries(L);
    if (++passes_ > max_passes || entries <= entries_)
        return false;
    entries_ = entries;
    setattr(L.state, LSP_STR("inferred_element_counts"),
            check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(counts_type))));
    log.exhausted = false;
    ++L.passes;
    return true;
}

void KeptInference::finish() {
    if (!kept_)
        return;
    Layer &L = layer();
    if (!L.state.is_valid()) {
        kept_ = L.in_use = request_log().on = false;
        L.executed.clear();
        return;
    }
    nb::object names = names_;
    nb::object buffer_path = str_of(getattr(L.state, LSP_STR("script_path")));
    const long long purge_start = monotonic_ns();
    bool purged = false, channel = false;
    const std::optional<Rule> reason = guard(
        [&] {
            std::optional<Rule> r = purge(L, names, buffer_path, channel);
            if (L.rule(Rule::purge))
                drop_executions(L);
            L.executed.clear();
            purged = true;
            return r;
        },
        [](nb::python_error &) { return std::optional<Rule>(Rule::purge_failed); });
    L.ns_purge += static_cast<unsigned long long>(monotonic_ns() - purge_start);
    kept_ = false;
    L.in_use = false;
    request_log().on = false;
    request_log().entries.clear();
    request_log().tainted.clear();
    request_log().stub_writes.clear();
    followed_ = purged && reason != Rule::purge_not_converged;
    reached_workspace_ = channel;
    if (reason)
        L.drop(*reason);
}

}  // namespace lsp
