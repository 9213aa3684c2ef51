// The kept inference state.
//
// One jedi InferenceState serves the completion, hover and signature-help
// requests of one Jedi project and script directory. Each request gets a
// jedi.Script built on it (what Script.__init__ does, with the state given);
// after the request, everything tied to the buffer or to the module workspace
// is removed from it, so what survives is inference of library code.
//
// Jedi internals relied on (jedi 0.20.2, checked at first use; any mismatch
// turns the layer off and requests build their own scripts):
//   jedi.__version__ == "0.20.2"
//   jedi.api.Script: __new__ without __init__; the attributes _orig_path,
//     path, _inference_state, _module_node, _code_lines, _code that
//     Script.__init__ sets (its code's co_names are compared)
//   jedi.api.helpers.higher_recursion_limit, jedi.cache.clear_time_caches,
//     jedi.debug.speed / reset_time, parso.split_lines, jedi.settings
//     .fast_parser / .cache_directory
//   jedi.inference.InferenceState(project, environment=, script_path=) and
//     its attributes memoize_cache, module_cache._name_cache,
//     stub_module_cache, inferred_element_counts, dynamic_params_depth,
//     analysis, script_path, builtins_module, parse_and_get_code(),
//     get_sys_path(), reset_recursion_limitations()
//   jedi.inference.cache._memoize_default: `memo = cache[function]` (KeyError
//     when missing) and `memo[key] = value` (co_names compared)
//   jedi.inference.syntax_tree._limit_value_infers: counts in
//     inferred_element_counts[node], 300 per node, 30000 for builtins
//   jedi.inference.sys_path.transform_path_to_dotted
//   parso.cache.parser_cache[grammar._hashed][path] and its items'
//     last_used (parso drops parses unused for ten minutes once it holds 600
//     files; Jedi reads them again for name filters), parso.cache
//     ._NodeCacheItem(node, lines, change_time) to put back a dropped one,
//     ModuleValue.tree_node / code_lines, InferenceState.grammar /
//     latest_grammar ._hashed
//   parso.cache._set_cache_item(hashed_grammar, path, item) (co_names
//     compared), through which load_module's disk-cache load and
//     try_to_save_module (both naming it) put every new parse: replaced by a
//     wrapper that marks the item used now. parso gives a parse read from
//     its disk cache the last use it was saved with, and a new parse its
//     file's mtime, so once it holds 600 files (which a kept state of many
//     modules keeps it at) the next parse drops it, and Jedi's name filter
//     for that module, made later in the same request, finds no parse.
//   jedi.inference.filters._AbstractUsedNamesFilter.values (replaced by a
//     wrapper that serves kept module scopes), ParserTreeFilter, StubFilter
//     and their _node_context, _until_position, _origin_scope,
//     parent_context
//   jedi.inference.imports.infer_import / goto_import,
//     jedi.inference.dynamic_params._search_function_arguments: the memoized
//     functions through which library code reaches workspace code
//   gradual.stub_value.StubModuleValue.non_stub_value_set (the Python
//     modules a stub module stands for); InferenceState.stub_module_cache
//     written None while a stub loads, then what the load found
//     (gradual.typeshed.try_to_load_stub_cached)
//   names.ImportName / SubModuleName: __init__ sets _from_module_context and
//     string_name, infer() is memoize_method'ed (its results in
//     _memoize_method_dct), parent_context runs the import
//   signature texts: jedi.api.classes.Signature._signature, inference
//     .signature.TreeSignature .is_bound / .value / ._function_value, value
//     .function.FunctionValue.tree_node, NodeOrLeaf.get_root_node()
//   classes read to classify cached objects: base_value.ValueSet (._set),
//     LazyValueWrapper (resolved when _memoize_method_dct holds
//     _wrapped_value), value.module.ModuleValue, compiled.value
//     .CompiledModule, context.ModuleContext, compiled.subprocess
//     .AccessHandle, compiled.access.DirectObjectAccess, api.project.Project,
//     parso.file_io.FileIO, parso.tree.NodeOrLeaf, and the per-execution
//     classes value.instance.AbstractInstanceValue, value.function
//     .BaseFunctionExecutionContext, value.iterable.Sequence,
//     arguments._AbstractArgumentsMixin, gradual.generics
//     ._AbstractGenericManager, gradual.base.DefineGenericBaseClass /
//     BaseTypingInstance, context.CompForContext
//
// When what is kept becomes invalid:
//   - the whole state (library files are stat'ed after an event in their
//     folders, watched with inotify, or at every request where that fails):
//     another Jedi project (update_sys_paths makes one) or
//     script directory (Jedi derives sys.path from it); a library file it
//     loaded changed on disk (device, inode, size, mtime); the buffer's
//     module name is already known to it (the buffer shadows a module); a
//     module file of the workspace has a name it knows (an import it
//     resolved, or failed to resolve, would now find the workspace); library
//     code reached workspace code through an import or a search for calls;
//     the request did not finish; a stub load of the request stopped half
//     way (its None mark left); the request left a stub module with no
//     Python module behind it where the import would find one (Jedi's stub
//     lookup for a module a.b loads a's stub without its package);
//     parso replaced the parse of a kept module
//     (one it let go of within the request is put back, or else the state
//     goes); after max_requests requests or once the memo tables hold more
//     than max_entries entries.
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
//   - within a request: a query that ran out of the budget is asked again
//     (again()) on what the budget allowed, with what came after dropped; a
//     completion item's texts are read within a budget of their own
//     (ItemBudget), after what was inferred past the request's budget went.
#include "file_stamp.hpp"
#include "kept_gc.hpp"
#include "kept_inference.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lsp {
namespace {

// the Jedi whose internals the layer was verified against, which
// pyproject.toml requires
constexpr const char *verified_jedi = "0.20.2";
constexpr std::size_t default_max_requests = 2000;
constexpr std::size_t default_max_entries = 400000;
constexpr int purge_rounds = 6;
constexpr int max_passes = 8;  // a query asked again after its budget ran out

std::string real_path(const std::string &p) {
    if (char *r = ::realpath(p.c_str(), nullptr)) {
        std::string s(r);
        std::free(r);
        return s;
    }
    return p;
}

nb::object import(const char *name) { return check(PyImport_ImportModule(name)); }

// The code object named `name` nested in `code`'s constants.
PyObject *nested_code(PyObject *code, const char *name, int depth = 0) {
    if (depth > 4 || !PyCode_Check(code))
        return nullptr;
    PyObject *consts = PyObject_GetAttrString(code, "co_consts");
    if (!consts) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *found = nullptr;
    if (PyTuple_Check(consts))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts) && !found; ++i) {
            PyObject *k = PyTuple_GET_ITEM(consts, i);
            if (!PyCode_Check(k))
                continue;
            PyObject *k_name = nullptr;
            if (PyObject_GetOptionalAttr(k, LSP_STR("co_name"), &k_name) < 0)
                PyErr_Clear();  // a code object always has one
            bool match = k_name && PyUnicode_Check(k_name) &&
                         PyUnicode_CompareWithASCIIString(k_name, name) == 0;
            Py_XDECREF(k_name);
            if (match)
                found = k;
            else
                found = nested_code(k, name, depth + 1);
        }
    Py_DECREF(consts);
    return found;
}

// Whether `code`'s co_names equal `expected`.
bool names_are(PyObject *code, std::initializer_list<const char *> expected) {
    if (!code)
        return false;
    nb::object names = getattr(code, "co_names");
    if (!PyTuple_Check(names.ptr()) || PyTuple_GET_SIZE(names.ptr()) != static_cast<Py_ssize_t>(expected.size()))
        return false;
    Py_ssize_t i = 0;
    for (const char *n : expected)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names.ptr(), i++), n) != 0)
            return false;
    return true;
}

// Whether `code`'s co_names hold `name`.
bool names_include(PyObject *code, const char *name) {
    if (!code)
        return false;
    nb::object names = getattr(code, "co_names");
    if (!PyTuple_Check(names.ptr()))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names.ptr(), i), name) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// The verified internals

struct Internals {
    nb::object jedi, Script, InferenceState, Project, settings, clear_time_caches, debug_speed,
        debug_reset_time, higher_recursion_limit, split_lines, Path, transform_path_to_dotted;
    nb::object filter_base, orig_values, ParserTreeFilter, StubFilter;
    nb::object ValueSet, LazyValueWrapper, NodeOrLeaf, AccessHandle, DirectObjectAccess, FileIO,
        ModuleValue, CompiledModule, ModuleContext, ImportName, SubModuleName;
    nb::object transient;  // tuple of per-execution classes
    nb::object parso_cache, parso_item_type, time_time, getmtime, set_cache_item;
};

// ---------------------------------------------------------------------------
// The tracked tables: memoize_cache, its per-function memo dicts and
// inferred_element_counts, as dict subclasses that report writes.

struct Log {
    bool on = false;       // log writes (only during a kept request)
    bool tainting = false;  // the budget ran out in this request
    bool exhausted = false;
    PyObject *builtins_node = nullptr;  // borrowed; the state holds it
    std::vector<std::pair<nb::object, nb::object>> entries;  // (memo, key) new keys
    std::vector<std::pair<nb::object, nb::object>> tainted;  // (memo, key) written after
    std::vector<std::pair<nb::object, bool>> stub_writes;  // (key, value is None) in order
    PyObject *filter_memo_key = nullptr;  // the filter cache's function key
};

Log &request_log() {
    static Log *l = new Log;
    return *l;
}

PyTypeObject *memo_type = nullptr;
PyTypeObject *cache_type = nullptr;
PyTypeObject *counts_type = nullptr;
PyTypeObject *stubs_type = nullptr;

void tracked_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyDict_Type.tp_dealloc(self);
    Py_DECREF(tp);
}

int tracked_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return PyDict_Type.tp_traverse(self, visit, arg);
}

int tracked_clear(PyObject *self) { return PyDict_Type.tp_clear(self); }

int memo_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    Log &log = request_log();
    if (value && log.on) {
        int has = PyDict_Contains(self, key);
        if (has < 0)
            return -1;
        try {
            if (!has)
                log.entries.emplace_back(nb::borrow(self), nb::borrow(key));
            if (log.tainting)
                log.tainted.emplace_back(nb::borrow(self), nb::borrow(key));
        } catch (const std::exception &) {
            PyErr_NoMemory();
            return -1;
        }
    }
    return PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, value);
}

// cache[function]: the function's memo, made tracked on first use.
PyObject *cache_subscript(PyObject *self, PyObject *key) {
    PyObject *memo = nullptr;
    int r = PyDict_GetItemRef(self, key, &memo);
    if (r != 0)
        return r > 0 ? memo : nullptr;
    memo = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(memo_type));
    if (!memo)
        return nullptr;
    if (PyDict_SetItem(self, key, memo) < 0) {
        Py_DECREF(memo);
        return nullptr;
    }
    return memo;
}

// stub_module_cache[key] = value, recorded: Jedi writes None there while it
// loads the stub, then what it found.
int stubs_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    Log &log = request_log();
    if (value && log.on) {
        try {
            log.stub_writes.emplace_back(nb::borrow(key), value == Py_None);
        } catch (const std::exception &) {
            PyErr_NoMemory();
            return -1;
        }
    }
    return PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, value);
}

int counts_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    if (PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, value) < 0)
        return -1;
    Log &log = request_log();
    if (value && PyLong_CheckExact(value) && !log.exhausted) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (n > (key == log.builtins_node ? 30000 : 300) || overflow) {
            log.exhausted = true;
            if (log.on)
                log.tainting = true;
        }
    }
    return 0;
}

PyTypeObject *make_dict_type(const char *name, PyType_Slot *slots) {
    PyType_Spec spec = {name, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    nb::object bases = check(Py_BuildValue("(O)", reinterpret_cast<PyObject *>(&PyDict_Type)));
    return reinterpret_cast<PyTypeObject *>(
        check(PyType_FromSpecWithBases(&spec, bases.ptr())).release().ptr());
}

void make_tracked_types() {
    if (memo_type)
        return;
    static PyType_Slot memo_slots[] = {{Py_mp_ass_subscript, reinterpret_cast<void *>(memo_ass_subscript)},
                                       {Py_tp_dealloc, reinterpret_cast<void *>(tracked_dealloc)},
                                       {Py_tp_traverse, reinterpret_cast<void *>(tracked_traverse)},
                                       {Py_tp_clear, reinterpret_cast<void *>(tracked_clear)},
                                       {0, nullptr}};
    static PyType_Slot cache_slots[] = {{Py_mp_subscript, reinterpret_cast<void *>(cache_subscript)},
                                        {Py_tp_dealloc, reinterpret_cast<void *>(tracked_dealloc)},
                                       {Py_tp_traverse, reinterpret_cast<void *>(tracked_traverse)},
                                       {Py_tp_clear, reinterpret_cast<void *>(tracked_clear)},
                                        {0, nullptr}};
    static PyType_Slot counts_slots[] = {{Py_mp_ass_subscript, reinterpret_cast<void *>(counts_ass_subscript)},
                                         {Py_tp_dealloc, reinterpret_cast<void *>(tracked_dealloc)},
                                       {Py_tp_traverse, reinterpret_cast<void *>(tracked_traverse)},
                                       {Py_tp_clear, reinterpret_cast<void *>(tracked_clear)},
                                         {0, nullptr}};
    static PyType_Slot stubs_slots[] = {{Py_mp_ass_subscript, reinterpret_cast<void *>(stubs_ass_subscript)},
                                        {Py_tp_dealloc, reinterpret_cast<void *>(tracked_dealloc)},
                                        {Py_tp_traverse, reinterpret_cast<void *>(tracked_traverse)},
                                        {Py_tp_clear, reinterpret_cast<void *>(tracked_clear)},
                                        {0, nullptr}};
    stubs_type = make_dict_type("lsp_bridge._KeptStubCache", stubs_slots);
    memo_type = make_dict_type("lsp_bridge._KeptMemo", memo_slots);
    cache_type = make_dict_type("lsp_bridge._KeptMemoCache", cache_slots);
    counts_type = make_dict_type("lsp_bridge._KeptInferenceCounts", counts_slots);
}

// ---------------------------------------------------------------------------
// The layer

struct ParsoItem {
    nb::object hashed, path, item;
};

struct Layer {
    bool enabled = true;
    bool checked = false;
    bool usable = false;
    nb::object disabled_reason;  // str, or None
    bool filter_cache = true;
    std::size_t max_requests = default_max_requests;
    std::size_t max_entries = default_max_entries;
    Internals in;

    // the kept state
    nb::object state;
    nb::object project_ref;  // weak reference to its project
    nb::object directory;    // str: the script directory it serves
    nb::object workspace;    // str: the module workspace, with a trailing separator
    std::string workspace_real;  // its real path, with a trailing '/'
    std::size_t state_requests = 0;
    bool poisoned = false;
    bool in_use = false;  // a request is between script() and finish()
    nb::object recorded_modules;  // set of module_cache keys whose files are stamped
    nb::object recorded_stubs;
    std::vector<std::pair<std::string, Stamp>> lib_files;
    std::vector<ParsoItem> parses;
    long long parses_touched_ns = 0;
    int watch_fd = -1;            // inotify descriptor of the library files' folders
    bool watch_failed = false;    // then every file is stat'ed at every request
    bool restat = false;          // stat every file at the next request
    std::unordered_set<std::string> watched;
    std::unordered_map<std::string, bool> path_verdicts;  // real-path verdicts, per workspace
    // modules known to be library code, and their syntax trees
    std::unordered_map<PyObject *, nb::object> library_modules, library_roots;
    std::unordered_map<PyObject *, std::pair<nb::object, bool>> channel_memo;  // memo -> channel?
    // signature texts of library functions: funcdef node -> (node, texts)
    nb::object sig_classes;  // (api Signature, TreeSignature, FunctionValue)
    std::unordered_map<PyObject *, std::pair<nb::object, nb::object>> signature_texts;

    // counts
    unsigned long long ns_checks = 0, ns_purge = 0;  // time in the rules before and after requests
    unsigned long long states_built = 0, requests = 0, memo_kept = 0, memo_dropped = 0,
                       memo_tainted = 0, filter_hits = 0, signature_hits = 0,
                       items_out_of_budget = 0, passes = 0;
    std::map<std::string, unsigned long long> reasons;
    // rules switched off, for the tests that show what each one prevents
    std::vector<std::string> off;
    bool rule(const char *name) const {
        for (const std::string &o : off)
            if (o == name)
                return false;
        return true;
    }

    // Releasing the old state can run Python code and let other threads in:
    // the layer is empty before any reference goes.
    void drop(const char *reason) {
        if (state.is_valid() && reason)
            ++reasons[reason];
        if (state.is_valid())
            kept_gc_state_dropped();
        nb::object old[] = {std::move(state), std::move(project_ref), std::move(directory),
                            std::move(recorded_modules), std::move(recorded_stubs)};
        auto memos = std::move(channel_memo);
        channel_memo.clear();
        auto texts = std::move(signature_texts);
        signature_texts.clear();
        lib_files.clear();
        if (watch_fd >= 0)
            ::close(watch_fd);
        watch_fd = -1;
        watch_failed = restat = false;
        watched.clear();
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
};

// Never destroyed: it holds Python objects.
Layer &layer() {
    static Layer *l = new Layer;
    return *l;
}

void turn_off(Layer &L, const char *why) {
    L.usable = false;
    L.disabled_reason = new_str(why);
    L.drop(nullptr);
}

// Imports and checks every internal; on any mismatch the layer stays off.
void verify(Layer &L) {
    L.checked = true;
    L.usable = false;
    Internals in;
    const char *failed = nullptr;
    nb::object found_version;
    guard(
        [&] {
            in.jedi = import("jedi");
            nb::object version = getattr(in.jedi, "__version__");
            if (!PyUnicode_Check(version.ptr()) ||
                PyUnicode_CompareWithASCIIString(version.ptr(), verified_jedi) != 0) {
                found_version = str_of(version);
                failed = "version";
                return;
            }
            nb::object api = import("jedi.api");
            in.Script = getattr(api, "Script");
            nb::object init = getattr(getattr(in.Script, "__init__"), "__wrapped__");
            if (!names_are(getattr(init, "__code__").ptr(),
                           {"_orig_path", "isinstance", "str", "Path", "absolute", "path",
                            "ValueError", "open", "read", "get_default_project", "parent",
                            "InferenceState", "_inference_state", "debug", "speed",
                            "parse_and_get_code", "suffix", "settings", "fast_parser",
                            "cache_directory", "_module_node", "parso", "split_lines",
                            "_code_lines", "_code", "cache", "clear_time_caches",
                            "reset_time"})) {
                failed = "jedi.Script.__init__ differs";
                return;
            }
            nb::object inference = import("jedi.inference");
            in.InferenceState = getattr(inference, "InferenceState");
            for (const char *m : {"parse_and_get_code", "get_sys_path", "reset_recursion_limitations",
                                  "builtins_module", "import_module"})
                getattr(in.InferenceState, m);
            nb::object cache_mod = import("jedi.inference.cache");
            if (!names_are(nested_code(getattr(getattr(cache_mod, "_memoize_default"), "__code__").ptr(),
                                       "wrapper"),
                           {"memoize_cache", "inference_state", "KeyError", "frozenset", "items",
                            "_NO_DEFAULT"})) {
                failed = "jedi's memoize cache differs";
                return;
            }
            nb::object syntax_tree = import("jedi.inference.syntax_tree");
            if (!names_are(nested_code(getattr(getattr(syntax_tree, "_limit_value_infers"), "__code__").ptr(),
                                       "wrapper"),
                           {"tree_node", "inference_state", "inferred_element_counts",
                            "parent_context", "get_value", "builtins_module", "debug", "warning",
                            "NO_VALUES", "KeyError"})) {
                failed = "jedi's inference budget differs";
                return;
            }
            in.Project = getattr(import("jedi.api.project"), "Project");
            in.settings = import("jedi.settings");
            getattr(in.settings, "fast_parser");
            getattr(in.settings, "cache_directory");
            in.clear_time_caches = getattr(import("jedi.cache"), "clear_time_caches");
            nb::object debug = import("jedi.debug");
            in.debug_speed = getattr(debug, "speed");
            in.debug_reset_time = getattr(debug, "reset_time");
            in.higher_recursion_limit = getattr(import("jedi.api.helpers"), "higher_recursion_limit");
            in.split_lines = getattr(import("parso"), "split_lines");
            in.parso_cache = import("parso.cache");
            if (!PyDict_Check(getattr(in.parso_cache, "parser_cache").ptr())) {
                failed = "parso's parser cache differs";
                return;
            }
            in.time_time = getattr(import("time"), "time");
            in.parso_item_type = getattr(in.parso_cache, "_NodeCacheItem");
            in.set_cache_item = getattr(in.parso_cache, "_set_cache_item");
            nb::object loads = getattr(in.parso_cache, "_load_from_file_system");
            nb::object saves = getattr(in.parso_cache, "try_to_save_module");
            if (!PyFunction_Check(in.set_cache_item.ptr()) ||
                !names_are(getattr(in.set_cache_item, "__code__").ptr(),
                           {"sum", "parser_cache", "values", "_CACHED_SIZE_TRIGGER", "time",
                            "_CACHED_FILE_MINIMUM_SURVIVAL", "items", "last_used", "setdefault"}) ||
                !names_include(getattr(loads, "__code__").ptr(), "_set_cache_item") ||
                !names_include(getattr(saves, "__code__").ptr(), "_set_cache_item")) {
                failed = "parso's parser cache differs";
                return;
            }
            in.getmtime = getattr(import("os.path"), "getmtime");
            in.Path = getattr(import("pathlib"), "Path");
            in.transform_path_to_dotted = getattr(import("jedi.inference.sys_path"), "transform_path_to_dotted");

            nb::object filters = import("jedi.inference.filters");
            in.filter_base = getattr(filters, "_AbstractUsedNamesFilter");
            in.ParserTreeFilter = getattr(filters, "ParserTreeFilter");
            in.StubFilter = getattr(import("jedi.inference.gradual.stub_value"), "StubFilter");
            auto *filter_type = reinterpret_cast<PyTypeObject *>(in.filter_base.ptr());
            nb::object own = check(PyType_GetDict(filter_type));
            PyObject *values = PyDict_GetItemString(own.ptr(), "values");
            if (!values || !PyFunction_Check(values) ||
                PyUnicode_CompareWithASCIIString(getattr(values, "__qualname__").ptr(),
                                                 "_AbstractUsedNamesFilter.values") != 0 ||
                !names_are(getattr(values, "__code__").ptr(), {"_convert_names", "_used_names"})) {
                failed = "jedi's name filter differs";
                return;
            }
            in.orig_values = nb::borrow(values);
            for (nb::handle t : {in.ParserTreeFilter, in.StubFilter})
                if (check(PyObject_GetAttrString(t.ptr(), "values")).ptr() != values) {
                    failed = "jedi's name filter differs";
                    return;
                }

            nb::object base_value = import("jedi.inference.base_value");
            in.ValueSet = getattr(base_value, "ValueSet");
            in.LazyValueWrapper = getattr(base_value, "LazyValueWrapper");
            in.NodeOrLeaf = getattr(import("parso.tree"), "NodeOrLeaf");
            in.AccessHandle = getattr(import("jedi.inference.compiled.subprocess"), "AccessHandle");
            in.DirectObjectAccess = getattr(import("jedi.inference.compiled.access"), "DirectObjectAccess");
            in.FileIO = getattr(import("parso.file_io"), "FileIO");
            in.ModuleValue = getattr(import("jedi.inference.value.module"), "ModuleValue");
            in.CompiledModule = getattr(import("jedi.inference.compiled.value"), "CompiledModule");
            nb::object context = import("jedi.inference.context");
            in.ModuleContext = getattr(context, "ModuleContext");
            nb::object names = import("jedi.inference.names");
            in.ImportName = getattr(names, "ImportName");
            in.SubModuleName = getattr(names, "SubModuleName");
            nb::object import_init = getattr(getattr(in.ImportName, "__init__"), "__code__");
            nb::object import_infer = getattr(getattr(in.ImportName, "infer"), "__wrapped__");
            if (!names_are(import_init.ptr(), {"_from_module_context", "string_name"}) ||
                !PyFunction_Check(import_infer.ptr()) ||
                !check_int(PyObject_IsSubclass(in.SubModuleName.ptr(), in.ImportName.ptr()))) {
                failed = "jedi's import names differ";
                return;
            }
            in.transient = check(PyTuple_Pack(
                8, getattr(import("jedi.inference.value.instance"), "AbstractInstanceValue").ptr(),
                getattr(import("jedi.inference.value.function"), "BaseFunctionExecutionContext").ptr(),
                getattr(import("jedi.inference.value.iterable"), "Sequence").ptr(),
                getattr(import("jedi.inference.arguments"), "_AbstractArgumentsMixin").ptr(),
                getattr(import("jedi.inference.gradual.generics"), "_AbstractGenericManager").ptr(),
                getattr(import("jedi.inference.gradual.base"), "DefineGenericBaseClass").ptr(),
                getattr(import("jedi.inference.gradual.base"), "BaseTypingInstance").ptr(),
                getattr(context, "CompForContext").ptr()));
            // the channel functions must exist where named
            getattr(import("jedi.inference.imports"), "infer_import");
            getattr(import("jedi.inference.imports"), "goto_import");
            getattr(import("jedi.inference.dynamic_params"), "_search_function_arguments");
        },
        [&](nb::python_error &) { failed = "a jedi internal is missing"; });
    if (failed && found_version.is_valid()) {
        // the package requires this version; another one was installed by hand
        turn_off(L, "");
        L.disabled_reason = check(PyUnicode_FromFormat(
            "jedi %U is installed; the kept inference state was verified against jedi %s only "
            "(the version the package requires), so requests build their own scripts",
            found_version.ptr(), verified_jedi));
        return;
    }
    if (failed) {
        turn_off(L, failed);
        return;
    }
    make_tracked_types();
    L.in = std::move(in);
    L.usable = true;
    L.disabled_reason = none();
}

// The memo of `function` belongs to a function through which library code
// reaches workspace code.
bool is_channel_function(PyObject *function) {
    static const std::pair<const char *, const char *> channels[] = {
        {"jedi.inference.imports", "infer_import"},
        {"jedi.inference.imports", "goto_import"},
        {"jedi.inference.dynamic_params", "_search_function_arguments"},
    };
    PyObject *module = nullptr, *name = nullptr;
    bool r = false;
    if (PyObject_GetOptionalAttrString(function, "__module__", &module) > 0 &&
        PyObject_GetOptionalAttrString(function, "__name__", &name) > 0 && PyUnicode_Check(module) &&
        PyUnicode_Check(name))
        for (const auto &[m, n] : channels)
            if (PyUnicode_CompareWithASCIIString(module, m) == 0 &&
                PyUnicode_CompareWithASCIIString(name, n) == 0)
                r = true;
    if (PyErr_Occurred())
        PyErr_Clear();
    Py_XDECREF(module);
    Py_XDECREF(name);
    return r;
}

// ---------------------------------------------------------------------------
// Classification of cached objects: does it belong to the workspace or the
// buffer ("volatile")? Anything that cannot be classified counts as volatile.

bool is_primitive(PyObject *o) {
    if (o == Py_None || o == Py_Ellipsis || PyUnicode_Check(o) || PyLong_Check(o) ||
        PyFloat_Check(o) || PyBytes_Check(o) || PyComplex_Check(o))
        return true;
    return false;
}

// The entries of a module table whose keys are not in `recorded` (the
// library entries of earlier requests), taken without running Python code.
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

// ---------------------------------------------------------------------------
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
        if (origin.ptr() != Py_None &&
            call_method(origin, LSP_STR("get_root_node")).ptr() == getattr(ctx, LSP_STR("tree_node")).ptr())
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

// Installs the wrapper once, over the verified original.
bool install_filter_wrapper(Layer &L) {
    static bool installed = false;
    nb::object own =
        check(PyType_GetDict(reinterpret_cast<PyTypeObject *>(L.in.filter_base.ptr())));
    return install_once(installed, L.in.filter_base, own.ptr(), "values", L.in.orig_values, [] {
        nb::object fn = check(PyCFunction_NewEx(&values_def, nullptr, nullptr));
        return check(PyInstanceMethod_New(fn.ptr()));
    });
}

// parso.cache._set_cache_item with the new item marked used now: it is
// being used, and an older mark would let the next parse drop it.
PyObject *set_cache_item_wrapper(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    Layer &L = layer();
    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        // named without LSP_STR: parso calls this outside requests too, also
        // after the last copy of the module is freed
        if (nargs == 3)
            check_int(PyObject_SetAttrString(args[2], "last_used",
                                             call(L.in.time_time, {}).ptr()));
        return check(PyObject_Vectorcall(L.in.set_cache_item.ptr(), args,
                                         static_cast<size_t>(nargs), nullptr))
            .release()
            .ptr();
    });
}

PyMethodDef set_cache_item_def = {
    "_set_cache_item", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_cache_item_wrapper)),
    METH_FASTCALL,
    "parso's _set_cache_item, the new parse marked used now (installed by the kept inference "
    "state)."};

// Installs the wrapper once, over the verified original; false when
// parso's function has been replaced by someone else.
bool install_parse_stamp(Layer &L) {
    static bool installed = false;
    return install_once(installed, L.in.parso_cache, PyModule_GetDict(L.in.parso_cache.ptr()),
                        "_set_cache_item", L.in.set_cache_item, [] {
                            return check(PyCFunction_NewEx(&set_cache_item_def, nullptr, nullptr));
                        });
}

// ---------------------------------------------------------------------------
// The state's life

Py_ssize_t memo_entries(Layer &L) {
    PyObject *cache = getattr(L.state, LSP_STR("memoize_cache")).ptr();
    Py_ssize_t n = 0, pos = 0;
    PyObject *k, *v;
    nb::object hold = nb::borrow(cache);
    while (PyDict_Next(cache, &pos, &k, &v))
        if (PyDict_Check(v))
            n += PyDict_GET_SIZE(v);
    return n;
}

// Watching the library files' folders spares the stat() of every file at
// every request: they are stat'ed again only after an event in one of the
// folders (or when watching is not possible, at every request).
void watch_folder(Layer &L, const std::string &file) {
#if defined(__linux__)
    if (L.watch_failed)
        return;
    std::string dir = file.substr(0, file.rfind('/'));
    if (dir.empty() || L.watched.count(dir))
        return;
    if (L.watch_fd < 0)
        L.watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int wd = L.watch_fd < 0 ? -1
                            : inotify_add_watch(L.watch_fd, dir.c_str(),
                                                IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                                    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                    IN_DELETE_SELF | IN_MOVE_SELF);
    if (wd < 0) {
        L.watch_failed = true;
        return;
    }
    L.watched.insert(dir);
#else
    (void)file;
    L.watch_failed = true;
#endif
}

// Whether a folder event arrived since the last call (the queue is emptied).
bool folder_events(Layer &L) {
#if defined(__linux__)
    if (L.watch_fd < 0)
        return false;
    bool any = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = ::read(L.watch_fd, buf, sizeof buf);
        if (n <= 0)
            break;
        any = true;
    }
    return any;
#else
    (void)L;
    return true;
#endif
}

bool library_changed(Layer &L) {
    const bool events = folder_events(L);
    if (!L.watch_failed && !events && !L.restat)
        return false;
    L.restat = false;
    for (const auto &[file, stamp] : L.lib_files)
        if (!(stat_file(file) == stamp))
            return true;
    return false;
}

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

// Whether a workspace module name is one the state has looked up.
bool workspace_name_known(Layer &L) {
    nb::object names = getattr(getattr(L.state, LSP_STR("module_cache")), LSP_STR("_name_cache"));
    nb::object stubs = getattr(L.state, LSP_STR("stub_module_cache"));
    for (const std::string &n : workspace_names(L)) {
        nb::object text = nb::steal(PyUnicode_DecodeFSDefaultAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
        if (!text.is_valid()) {
            PyErr_Clear();
            continue;
        }
        nb::object key = check(PyTuple_Pack(1, text.ptr()));
        if (check_int(PyDict_Contains(names.ptr(), key.ptr())))
            return true;
        PyObject *stub = nullptr;
        if (check_int(PyDict_GetItemRef(stubs.ptr(), key.ptr(), &stub))) {
            bool known = stub != Py_None;
            Py_DECREF(stub);
            if (known)
                return true;
        }
    }
    return false;
}

void new_state(Layer &L, nb::handle project, nb::handle script_path, nb::handle directory,
               nb::handle workspace) {
    L.drop(nullptr);
    nb::object st = call(L.in.InferenceState, {project}, {{LSP_STR("environment"), Py_None},
                                                          {LSP_STR("script_path"), script_path}});
    for (const char *a : {"memoize_cache", "module_cache", "stub_module_cache", "inferred_element_counts",
                          "analysis", "dynamic_params_depth"})
        getattr(st, a);
    if (!PyDict_CheckExact(getattr(st, LSP_STR("memoize_cache")).ptr()) ||
        !PyDict_CheckExact(getattr(st, LSP_STR("stub_module_cache")).ptr()) ||
        !PyDict_CheckExact(getattr(getattr(st, LSP_STR("module_cache")), LSP_STR("_name_cache")).ptr())) {
        PyErr_SetString(PyExc_TypeError, "jedi's inference state differs");
        throw nb::python_error();
    }
    nb::object tracked = check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(cache_type)));
    setattr(st, LSP_STR("memoize_cache"), tracked);
    setattr(st, LSP_STR("stub_module_cache"), check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(stubs_type))));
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
    ++L.states_built;
}

// parso.cache.parser_cache[grammar._hashed][path]: the parse of a module's
// file that Jedi's name filters read; None when parso has let it go.
nb::object parso_item(const Layer &L, nb::handle hashed, nb::handle path) {
    nb::object cache = getattr(L.in.parso_cache, LSP_STR("parser_cache"));
    PyObject *per_grammar = nullptr, *item = nullptr;
    if (PyDict_Check(cache.ptr()) && check_int(PyDict_GetItemRef(cache.ptr(), hashed.ptr(), &per_grammar))) {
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

// Stamps the files of library modules not stamped yet, and keeps their
// parses; false when a parse has already gone.
bool record_library_files(Layer &L, Ownership &own) {
    const long long now = wall_clock_ns();
    bool parses_kept = true;
    nb::object stamp = call(L.in.time_time, {});
    auto record = [&](nb::handle module) {
        if (truthy(call_method(module, LSP_STR("is_compiled"))) ||
            truthy(call_method(module, LSP_STR("is_namespace"))))
            return;
        nb::object file = call_method(module, LSP_STR("py__file__"));
        if (file.ptr() == Py_None || own.path_volatile(file))
            return;
        nb::object grammar = getattr(L.state, truthy(call_method(module, LSP_STR("is_stub")))
                                                  ? LSP_STR("latest_grammar")
                                                  : LSP_STR("grammar"));
        nb::object hashed = getattr(grammar, LSP_STR("_hashed"));
        nb::object item = parso_item(L, hashed, file);
        if (item.ptr() == Py_None) {
            // parso let go of it within this request (it does so with parses
            // loaded from its disk cache as soon as it holds 600 files): put
            // back the parse the state uses, as parso keeps it
            item = guard(
                [&]() -> nb::object {
                    nb::object made = call(L.in.parso_item_type,
                                           {getattr(module, LSP_STR("tree_node")),
                                            getattr(module, LSP_STR("code_lines")),
                                            call(L.in.getmtime, {file})});
                    nb::object cache = getattr(L.in.parso_cache, LSP_STR("parser_cache"));
                    nb::object per_grammar =
                        call_method(cache, LSP_STR("setdefault"), {hashed, check(PyDict_New())});
                    check_int(PyObject_SetItem(per_grammar.ptr(), file.ptr(), made.ptr()));
                    return made;
                },
                [](nb::python_error &) { return none(); });
        }
        if (item.ptr() == Py_None) {
            parses_kept = false;
        } else {
            setattr(item, LSP_STR("last_used"), stamp);
            L.parses.push_back({hashed, file, item});
        }
        nb::object path = check(PyOS_FSPath(file.ptr()));
        std::string bytes;
        if (!PyUnicode_Check(path.ptr()) || !fs_bytes(path.ptr(), bytes))
            return;
        Stamp s = stat_file(bytes);
        // a file written just now may have changed after Jedi read it
        // (and the folder's watch starts only now)
        if (s.exists && s.mtime_ns > now - settle_ns) {
            s = Stamp{};
            L.restat = true;
        }
        L.lib_files.emplace_back(bytes, s);
        watch_folder(L, bytes);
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
    walk(getattr(getattr(L.state, LSP_STR("module_cache")), LSP_STR("_name_cache")), L.recorded_modules, false);
    walk(getattr(L.state, LSP_STR("stub_module_cache")), L.recorded_stubs, true);
    return parses_kept;
}

void drop_tainted(Layer &L) {
    Log &log = request_log();
    std::vector<std::pair<nb::object, nb::object>> tainted;
    tainted.swap(log.tainted);
    if (!L.rule("budget"))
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
        PyObject *python = nullptr;
        if (!check_int(PyObject_GetOptionalAttr(module.ptr(), LSP_STR("non_stub_value_set"), &python)))
            continue;
        nb::object values = nb::steal(python);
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
        long long c = check_int(PyDict_GetItemRef(counts.ptr(), key.ptr(), &n)) ? PyLong_AsLongLong(n) : 0;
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

const char *const not_converged = "purge_not_converged";

// Removes what depends on the buffer or the workspace; returns the reason
// when the whole state must go, nullptr when it stays. `channel` says
// whether library code reached workspace code, also when another reason
// comes first; it is incomplete when the purge did not converge.
const char *purge(Layer &L, nb::handle names, nb::handle buffer_path, bool &channel) {
    nb::object name_cache = getattr(getattr(L.state, LSP_STR("module_cache")), LSP_STR("_name_cache"));
    nb::object stubs = getattr(L.state, LSP_STR("stub_module_cache"));
    if (names.ptr() != Py_None) {
        PyObject *gone = nullptr;
        check_int(PyDict_Pop(name_cache.ptr(), names.ptr(), &gone));
        Py_XDECREF(gone);
    }
    if (L.rule("stub_load_interrupted") && stub_load_interrupted(L, stubs))
        return "stub_load_interrupted";
    if (L.rule("stub_without_module") && stub_without_module(L, name_cache, stubs))
        return "stub_without_module";
    Ownership own(L, buffer_path);
    own.learn_modules();
    // modules of the workspace and the buffer
    if (L.rule("purge")) {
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
    Log &log = request_log();
    drop_tainted(L);
    // Classifying may itself run Jedi; what that memoizes is classified in
    // the next round, under a fresh budget.
    if (L.rule("reset")) {
        setattr(L.state, LSP_STR("inferred_element_counts"),
                check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(counts_type))));
        log.exhausted = false;
    }
    channel = false;
    nb::object cache = getattr(L.state, LSP_STR("memoize_cache"));
    int round = 0;
    for (; round < purge_rounds; ++round) {
        std::vector<std::pair<nb::object, nb::object>> entries;
        entries.swap(log.entries);
        if (entries.empty())
            break;
        for (auto &[memo, key] : entries) {
            PyObject *value = nullptr;
            if (!check_int(PyDict_GetItemRef(memo.ptr(), key.ptr(), &value)))
                continue;
            nb::object v = nb::steal(value);
            auto ch = L.channel_memo.find(memo.ptr());
            if (ch == L.channel_memo.end()) {
                bool is_channel = false;
                Py_ssize_t pos = 0;
                PyObject *f, *m;
                while (PyDict_Next(cache.ptr(), &pos, &f, &m))
                    if (m == memo.ptr()) {
                        is_channel = is_channel_function(f);
                        break;
                    }
                ch = L.channel_memo.emplace(memo.ptr(), std::make_pair(memo, is_channel)).first;
            }
            const bool key_volatile = own.volatile_(key);
            if (ch->second.second && !key_volatile) {
                // Library code reached workspace code (an import through
                // sys.path, or a search for calls in the project): what was
                // derived from it need not show in keys or values.
                if (own.refers_to_workspace(v))
                    channel = true;
            }
            if (L.rule("purge") && (own.transient(key) || key_volatile || own.volatile_(v))) {
                check_int(PyDict_DelItem(memo.ptr(), key.ptr()));
                ++L.memo_dropped;
            } else {
                ++L.memo_kept;
            }
        }
        drop_tainted(L);
    }
    if (round == purge_rounds) {
        log.entries.clear();
        return not_converged;
    }
    if (channel && L.rule("library_reached_workspace"))
        return "library_reached_workspace";
    if (!record_library_files(L, own))
        return "parse_dropped";
    return nullptr;
}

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

}  // namespace

void kept_inference_release(nb::handle project) {
    // No request is using the state (one would hold it through finish()),
    // so dropping needs no lock: the next request builds a new one.
    Layer &L = layer();
    if (L.in_use || !L.state.is_valid() || !L.project_ref.is_valid() || !L.rule("project_changed"))
        return;
    PyObject *o = nullptr;
    if (PyWeakref_GetRef(L.project_ref.ptr(), &o) < 0) {
        PyErr_Clear();
        return;
    }
    Py_XDECREF(o);
    if (o == project.ptr())
        L.drop("project_changed");
}

namespace {

ItemBudget *current_item = nullptr;

// Whether jedi's _limit_value_infers counts in inferred_element_counts as
// the layer expects (checked once).
bool counting_verified() {
    static int verified = -1;
    if (verified < 0)
        verified = guard(
            [] {
                nb::object syntax_tree = import("jedi.inference.syntax_tree");
                return names_are(
                    nested_code(getattr(getattr(syntax_tree, "_limit_value_infers"), "__code__").ptr(),
                                "wrapper"),
                    {"tree_node", "inference_state", "inferred_element_counts", "parent_context",
                     "get_value", "builtins_module", "debug", "warning", "NO_VALUES", "KeyError"});
            },
            [](nb::python_error &) { return false; });
    return verified == 1;
}

// A count table over the limits _limit_value_infers applies.
bool counts_over_limit(nb::handle state, nb::handle counts) {
    nb::object builtins_node = getattr(getattr(state, LSP_STR("builtins_module")), LSP_STR("tree_node"));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(counts.ptr(), &pos, &k, &v)) {
        if (!PyLong_Check(v))
            continue;
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || n > (k == builtins_node.ptr() ? 30000 : 300))
            return true;
    }
    return false;
}

}  // namespace

bool kept_budget_ran_out() {
    const Log &log = request_log();
    if (log.on)
        return log.exhausted;
    if (!current_item || !current_item->state_.is_valid())
        return false;
    return guard(
        [] {
            return counts_over_limit(current_item->state_,
                                     getattr(current_item->state_, LSP_STR("inferred_element_counts")));
        },
        [](nb::python_error &) { return true; });
}

ItemBudget::ItemBudget(nb::handle script) : outer_(current_item) {
    Layer &L = layer();
    guard(
        [&] {
            if (!counting_verified())
                return;
            nb::object state = getattr(script, LSP_STR("_inference_state"));
            nb::object counts = getattr(state, LSP_STR("inferred_element_counts"));
            if (!PyDict_Check(counts.ptr()))
                return;
            Log &log = request_log();
            const bool kept = log.on && state.ptr() == L.state.ptr();
            nb::object fresh = kept ? check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(counts_type)))
                                    : check(PyDict_New());
            setattr(state, LSP_STR("inferred_element_counts"), fresh);
            state_ = state;
            saved_ = counts;
            if (kept) {
                // what was inferred after the request's budget ran out (in
                // complete(), for one) would cut this item short too
                saved_exhausted_ = log.exhausted;
                saved_tainting_ = log.tainting;
                drop_tainted(L);
                log.exhausted = log.tainting = false;
            }
        },
        [](nb::python_error &) {});
    current_item = this;
}

ItemBudget::~ItemBudget() {
    current_item = outer_;
    if (!state_.is_valid())
        return;
    Layer &L = layer();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    guard(
        [&] {
            Log &log = request_log();
            const bool kept = log.on && state_.ptr() == L.state.ptr();
            bool ran_out = kept ? log.exhausted
                                : counts_over_limit(state_, getattr(state_, LSP_STR("inferred_element_counts")));
            if (ran_out)
                ++L.items_out_of_budget;
            setattr(state_, LSP_STR("inferred_element_counts"), saved_);
            if (kept) {
                if (ran_out)
                    drop_tainted(L);
                log.exhausted = saved_exhausted_;
                log.tainting = saved_tainting_;
            }
        },
        [](nb::python_error &) {});
    PyErr_Restore(type, value, tb);
}

int fresh_library_reached_workspace(nb::handle state, nb::handle workspace, nb::handle buffer_path) {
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

namespace {

nb::object signature_key(Layer &L, nb::handle sig) {
    if (!L.sig_classes.is_valid()) {
        nb::object api = getattr(import("jedi.api.classes"), LSP_STR("Signature"));
        nb::object tree = getattr(import("jedi.inference.signature"), LSP_STR("TreeSignature"));
        nb::object function = getattr(import("jedi.inference.value.function"), LSP_STR("FunctionValue"));
        L.sig_classes = check(PyTuple_Pack(3, api.ptr(), tree.ptr(), function.ptr()));
    }
    PyObject *api_signature = PyTuple_GET_ITEM(L.sig_classes.ptr(), 0);
    PyObject *tree_signature = PyTuple_GET_ITEM(L.sig_classes.ptr(), 1);
    PyObject *function_value = PyTuple_GET_ITEM(L.sig_classes.ptr(), 2);
    if (Py_TYPE(sig.ptr()) != reinterpret_cast<PyTypeObject *>(api_signature))
        return nb::object();
    nb::object s = getattr(sig, LSP_STR("_signature"));
    if (Py_TYPE(s.ptr()) != reinterpret_cast<PyTypeObject *>(tree_signature) ||
        getattr(s, LSP_STR("is_bound")).ptr() != Py_False)
        return nb::object();
    nb::object value = getattr(s, LSP_STR("value"));
    if (Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject *>(function_value) ||
        getattr(s, LSP_STR("_function_value")).ptr() != value.ptr())
        return nb::object();
    nb::object node = getattr(value, LSP_STR("tree_node"));
    nb::object root = call_method(node, LSP_STR("get_root_node"));
    if (!L.library_roots.count(root.ptr()))
        return nb::object();
    return node;
}

}  // namespace

// A signature the checks cannot read is not kept.
nb::object kept_signature_key(nb::handle sig) {
    Layer &L = layer();
    if (!L.in_use || !L.state.is_valid() || !request_log().on || request_log().exhausted)
        return nb::object();
    return guard([&] { return signature_key(L, sig); }, [](nb::python_error &) { return nb::object(); });
}

nb::object kept_signature_texts(nb::handle key) {
    Layer &L = layer();
    auto it = L.signature_texts.find(key.ptr());
    if (it == L.signature_texts.end())
        return nb::object();
    ++L.signature_hits;
    return it->second.second;
}

void kept_store_signature_texts(nb::handle key, nb::handle texts) {
    Layer &L = layer();
    if (L.in_use && L.state.is_valid() && request_log().on && !request_log().exhausted)
        L.signature_texts.emplace(key.ptr(), std::make_pair(nb::borrow(key), nb::borrow(texts)));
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

nb::object KeptInference::script(const Call &c, nb::handle code, nb::handle path, nb::handle project) {
    Layer &L = layer();
    if (!L.enabled)
        return ordinary_script(c, code, path, project);
    if (!L.checked)
        verify(L);
    if (!L.usable)
        return ordinary_script(c, code, path, project);
    nb::object jedi = c.global(LSP_STR("jedi"));
    if (jedi.ptr() != L.in.jedi.ptr() || getattr(jedi, LSP_STR("Script")).ptr() != L.in.Script.ptr() ||
        check_int(PyObject_IsInstance(project.ptr(), L.in.Project.ptr())) != 1 || !PyUnicode_Check(path.ptr()))
        return ordinary_script(c, code, path, project);
    if (L.filter_cache && !install_filter_wrapper(L))
        L.filter_cache = false;
    if (!install_parse_stamp(L)) {
        turn_off(L, "parso's parser cache differs");
        return ordinary_script(c, code, path, project);
    }

    // Script.__init__'s path handling
    nb::object p = call(L.in.Path, {path});
    nb::object abs_path = call_method(p, LSP_STR("absolute"));
    nb::object directory = str_of(getattr(abs_path, LSP_STR("parent")));
    // a closed bridge (no module workspace) asks Jedi as a fresh script would
    PyObject *temp_dir = nullptr;
    if (check_int(PyObject_GetOptionalAttr(c.self, LSP_STR("_temp_dir"), &temp_dir)) == 0)
        return ordinary_script(c, code, path, project);
    nb::object temp_dir_obj = nb::steal(temp_dir);
    if (temp_dir == Py_None)
        return ordinary_script(c, code, path, project);
    nb::object workspace = getattr(temp_dir_obj, LSP_STR("name"));

    // from here on the request owns the state (see the destructor)
    kept_ = true;
    L.in_use = true;
    if (L.poisoned)
        L.drop("request_failed");
    const long long checks_start = monotonic_ns();
    if (L.state.is_valid()) {
        if (L.rule("project_changed") && !same_object(L.project_ref, project))
            L.drop("project_changed");
        else if (!check_int(PyObject_RichCompareBool(directory.ptr(), L.directory.ptr(), Py_EQ)) ||
                 !check_int(PyObject_RichCompareBool(workspace.ptr(), L.workspace.ptr(), Py_EQ)))
            L.drop("script_directory");
        else if (L.state_requests >= L.max_requests)
            L.drop("max_requests");
        else if (static_cast<std::size_t>(memo_entries(L)) > L.max_entries)
            L.drop("max_entries");
        else if (L.rule("library_file_changed") && library_changed(L))
            L.drop("library_file_changed");
        else if (L.rule("workspace_shadows_module") && workspace_name_known(L))
            L.drop("workspace_shadows_module");
        else if (L.rule("parse_dropped") && !touch_parses(L, false))
            L.drop("parse_dropped");
    }
    L.ns_checks += static_cast<unsigned long long>(monotonic_ns() - checks_start);
    if (!L.state.is_valid())
        new_state(L, project, abs_path, directory, workspace);
    nb::object st = L.state;
    setattr(st, LSP_STR("script_path"), abs_path);

    // Script._get_module's name for the buffer
    auto buffer_names = [&]() -> nb::object {
        nb::object sys_path = call_method(L.state, LSP_STR("get_sys_path"), {},
                                          {{LSP_STR("add_parent_paths"), Py_False}});
        nb::object r = call(L.in.transform_path_to_dotted, {sys_path, abs_path});
        nb::object names = check(PySequence_GetItem(r.ptr(), 0));
        return names;
    };
    nb::object names = buffer_names();
    if (names.ptr() != Py_None && L.rule("buffer_shadows_module")) {
        nb::object name_cache = getattr(getattr(st, LSP_STR("module_cache")), LSP_STR("_name_cache"));
        nb::object stubs = getattr(st, LSP_STR("stub_module_cache"));
        PyObject *stub = nullptr;
        bool known = check_int(PyDict_Contains(name_cache.ptr(), names.ptr())) != 0;
        if (!known && check_int(PyDict_GetItemRef(stubs.ptr(), names.ptr(), &stub))) {
            known = stub != Py_None;
            Py_DECREF(stub);
        }
        if (known) {
            L.drop("buffer_shadows_module");
            new_state(L, project, abs_path, directory, workspace);
            st = L.state;
            names = buffer_names();
        }
    }

    // per-request resets of what Jedi never resets within one state
    Log &log = request_log();
    log.entries.clear();
    log.tainted.clear();
    log.stub_writes.clear();
    log.tainting = log.exhausted = false;
    nb::object builtins = getattr(st, LSP_STR("builtins_module"));
    nb::object builtins_node = getattr(builtins, LSP_STR("tree_node"));
    log.builtins_node = builtins_node.ptr();  // the builtins module lives as long as the state
    if (L.rule("reset")) {
        setattr(st, LSP_STR("inferred_element_counts"),
                check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(counts_type))));
        setattr(st, LSP_STR("dynamic_params_depth"), new_int(0));
        setattr(st, LSP_STR("analysis"), check(PyList_New(0)));
        call_method(st, LSP_STR("reset_recursion_limitations"));
    } else if (!PyObject_TypeCheck(getattr(st, LSP_STR("inferred_element_counts")).ptr(), counts_type)) {
        setattr(st, LSP_STR("inferred_element_counts"),
                check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(counts_type))));
    }

    // what Script.__init__ does, with the state given
    nb::object script = check(PyObject_CallMethod(L.in.Script.ptr(), "__new__", "O", L.in.Script.ptr()));
    names_ = names;
    log.on = true;
    ++L.state_requests;
    ++L.requests;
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
    return script;
}

bool KeptInference::again() {
    Layer &L = layer();
    Log &log = request_log();
    if (!kept_ || !L.state.is_valid() || !log.on || !log.exhausted || !L.rule("budget") || !L.rule("reset"))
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
        return;
    }
    nb::object names = names_;
    nb::object buffer_path = str_of(getattr(L.state, LSP_STR("script_path")));
    const long long purge_start = monotonic_ns();
    bool purged = false, channel = false;
    const char *reason = guard(
        [&] {
            const char *r = purge(L, names, buffer_path, channel);
            purged = true;
            return r;
        },
        [](nb::python_error &) { return "purge_failed"; });
    L.ns_purge += static_cast<unsigned long long>(monotonic_ns() - purge_start);
    kept_ = false;
    L.in_use = false;
    request_log().on = false;
    request_log().entries.clear();
    request_log().tainted.clear();
    request_log().stub_writes.clear();
    followed_ = purged && reason != not_converged;
    reached_workspace_ = channel;
    if (reason)
        L.drop(reason);
}

namespace {

PyObject *control(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"enabled", "clear", "max_requests", "max_entries", "off", nullptr};
    PyObject *enabled = Py_None, *off = Py_None;
    int clear = 0;
    Py_ssize_t max_requests = 0, max_entries = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$pnnO:_kept_inference", const_cast<char **>(kwlist),
                                     &enabled, &clear, &max_requests, &max_entries, &off))
        return nullptr;
    if (max_requests < 0 || max_entries < 0) {
        PyErr_SetString(PyExc_ValueError, "max_requests and max_entries must be positive");
        return nullptr;
    }
    if (enabled != Py_None && !PyBool_Check(enabled)) {
        PyErr_Format(PyExc_TypeError, "enabled must be a bool or None, not %s", Py_TYPE(enabled)->tp_name);
        return nullptr;
    }
    return c_boundary<PyObject *>(nullptr, [&] {
        JediLock lock;
        Layer &L = layer();
        if (clear) {
            L.drop(nullptr);
            L.states_built = L.requests = L.memo_kept = L.memo_dropped = L.memo_tainted = L.filter_hits = L.signature_hits = 0;
            L.items_out_of_budget = L.passes = 0;
            L.ns_checks = L.ns_purge = 0;
            L.reasons.clear();
        }
        if (enabled != Py_None)
            L.enabled = enabled == Py_True;
        if (off != Py_None) {
            std::vector<std::string> rules;
            for_each(off, [&](nb::handle name) {
                Py_ssize_t n;
                const char *text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &n) : nullptr;
                if (!text) {
                    if (!PyErr_Occurred())
                        PyErr_SetString(PyExc_TypeError, "off must hold rule names (str)");
                    throw nb::python_error();
                }
                rules.emplace_back(text, static_cast<std::size_t>(n));
            });
            L.off = std::move(rules);
            L.drop(nullptr);
        }
        if (max_requests > 0)
            L.max_requests = static_cast<std::size_t>(max_requests);
        if (max_entries > 0)
            L.max_entries = static_cast<std::size_t>(max_entries);
        if (L.enabled && !L.checked)
            verify(L);
        nb::object r = check(PyDict_New());
        auto put = [&](const char *key, nb::handle v) { check_int(PyDict_SetItemString(r.ptr(), key, v.ptr())); };
        auto count = [](unsigned long long n) { return check(PyLong_FromUnsignedLongLong(n)); };
        put("enabled", boolean(L.enabled));
        put("usable", boolean(L.usable));
        put("disabled_reason", L.disabled_reason.is_valid() ? L.disabled_reason : none());
        put("max_requests", count(L.max_requests));
        put("max_entries", count(L.max_entries));
        put("states_built", count(L.states_built));
        put("requests", count(L.requests));
        put("state_requests", count(L.state_requests));
        put("entries", check(PyLong_FromSsize_t(L.state.is_valid() ? memo_entries(L) : 0)));
        put("library_files", count(L.lib_files.size()));
        put("memo_kept", count(L.memo_kept));
        put("memo_dropped", count(L.memo_dropped));
        put("memo_tainted", count(L.memo_tainted));
        put("filter_hits", count(L.filter_hits));
        put("signature_hits", count(L.signature_hits));
        put("items_out_of_budget", count(L.items_out_of_budget));
        put("passes", count(L.passes));
        put("checks_ns", count(L.ns_checks));
        put("purge_ns", count(L.ns_purge));
        nb::object reasons = check(PyDict_New());
        for (const auto &[why, n] : L.reasons)
            check_int(PyDict_SetItemString(reasons.ptr(), why.c_str(), count(n).ptr()));
        put("reasons", reasons);
        nb::object rules = check(PyList_New(0));
        for (const std::string &o : L.off)
            check_int(PyList_Append(rules.ptr(), new_str(o.c_str()).ptr()));
        put("off", rules);
        return r.release().ptr();
    });
}

PyMethodDef control_def = {
    "_kept_inference", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(control)),
    METH_VARARGS | METH_KEYWORDS,
    "_kept_inference(enabled=None, *, clear=False, max_requests=0, max_entries=0, off=None)\n--\n\n"
    "Internal, for tests and benchmarks: switches the kept inference state on or off (a bool; "
    "None leaves it; off, requests build their own scripts and the state waits unchanged), "
    "drops the state and resets its counts when `clear` is true, sets the number of requests "
    "after which a new state is built and the number of memo entries above which one is built "
    "when they are positive, switches off the invalidation rules named in `off` (a list; "
    "tests only: answers may then be wrong), and returns the layer's state as a dict: "
    "enabled, usable, disabled_reason, max_requests, max_entries, states_built, requests, "
    "state_requests, entries, library_files, memo_kept, memo_dropped, memo_tainted, "
    "filter_hits, signature_hits (signature texts served from the state), items_out_of_budget "
    "(completion items whose texts ran out of their own inference budget, on the kept state or "
    "off it), passes (queries asked again after their budget ran out), checks_ns and purge_ns (time spent on the rules before and after "
    "requests), reasons (new states by reason), off."};

}  // namespace

void kept_inference_fill(std::size_t &entries, std::size_t &max_entries, bool &in_use) {
    Layer &L = layer();
    entries = L.state.is_valid() && !L.in_use ? static_cast<std::size_t>(memo_entries(L)) : 0;
    max_entries = L.max_entries;
    in_use = L.in_use;
}

nb::object make_kept_inference_control(nb::handle module_name) {
    return check(PyCFunction_NewEx(&control_def, nullptr, module_name.ptr()));
}

}  // namespace lsp
