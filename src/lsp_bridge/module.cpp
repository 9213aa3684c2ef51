// Loading the module: standard and library imports, the optional-library
// probes, the logger, the shared constants and the LSPBridge class.
#include "requests/completion.hpp"
#include "requests/diagnostics.hpp"
#include "core/class_table.hpp"
#include "core/jedi_lock.hpp"
#include "cache/doc_cache.hpp"
#include "cache/doc_store.hpp"
#include "background/idle_warming.hpp"
#include "fork_handler.hpp"
#include "kept/kept_gc.hpp"
#include "kept/kept_inference.hpp"
#include "core/module_state.hpp"
#include "work/parse_cache_repair.hpp"
#include "work/request_work.hpp"
#include "workspace/workspace.hpp"
#include "background/warming_modules.hpp"

#include <cstddef>
#include <string>
#include <utility>

namespace lsp {
namespace {

const char *const class_doc =
    "Python language intelligence for a Monaco editor, in process.\n"
    "\n"
    "Completion, hover, signature help and diagnostics for the buffer being\n"
    "edited. The user's other modules are mirrored as files into a private\n"
    "temporary directory (the module workspace), the root of the Jedi project,\n"
    "so imports between them resolve. Every request returns a new dict shaped\n"
    "for the editor, with an \"error\" key that is None on success.";

// At the exit stop: the documentation stored since the last write.
void flush_store() { store::flush(true); }

void set_global(nb::handle g, const char *name, nb::handle value) {
    check_int(PyDict_SetItemString(g.ptr(), name, value.ptr()));
}

nb::object import_level(const char *name, nb::handle globals, nb::handle fromlist, int level) {
    return check(PyImport_ImportModuleLevel(name, globals.ptr(), nullptr,
                                            fromlist ? fromlist.ptr() : nullptr, level));
}

// `from <module> import <name>` as the interpreter does it, ImportError when
// the module lacks the name.
nb::object import_from(const char *module, const char *name, nb::handle globals, int level = 0) {
    nb::object fromlist = check(Py_BuildValue("(s)", name));
    nb::object mod = import_level(module, globals, fromlist, level);
    PyObject *value = nullptr;
    if (check_int(PyObject_GetOptionalAttrString(mod.ptr(), name, &value)))
        return nb::steal(value);
    nb::object modname = check(PyObject_GetAttrString(mod.ptr(), "__name__"));
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name, modname.ptr());
    throw nb::python_error();
}

// Runs one probe; an ImportError (or subclass) makes it false, anything else
// propagates.
template <class Probe> bool probe(Probe &&body) {
    try {
        body();
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        return false;
    }
}

void exec_module(nb::handle module) {
    ModuleState &state = module_state(module.ptr());
    nb::object g = nb::borrow(PyModule_GetDict(module.ptr()));
    make_method_type(module.ptr());

    // 1. standard modules and typing names
    for (const char *name :
         {"ast", "importlib.util", "io", "logging", "os", "re", "sys", "tempfile", "threading"}) {
        nb::object top = import_level(name, g, nb::handle(), 0);
        std::string bound(name);
        bound = bound.substr(0, bound.find('.'));
        set_global(g, bound.c_str(), top);
    }
    state.parser = make_parser(nb::handle(PyDict_GetItemString(g.ptr(), "ast")));
    for (const char *name : {"Any", "Dict", "List", "Optional"})
        set_global(g, name, import_from("typing", name, g));

    // 2. jedi, required
    set_global(g, "jedi", import_level("jedi", g, nb::handle(), 0));

    // 3. pyflakes, optional
    bool pyflakes = probe([&] {
        set_global(g, "pyflakes_api", import_from("pyflakes", "api", g));
        set_global(g, "pyflakes_reporter", import_from("pyflakes", "reporter", g));
    });
    set_global(g, "PYFLAKES_AVAILABLE", boolean(pyflakes));

    // 4. python-lsp-server, optional, only recorded
    bool pylsp = probe([&] {
        set_global(g, "uris", import_from("pylsp", "uris", g));
        set_global(g, "Config", import_from("pylsp.config.config", "Config", g));
        set_global(g, "Workspace", import_from("pylsp.workspace", "Workspace", g));
        set_global(g, "Document", import_from("pylsp.workspace", "Document", g));
    });
    set_global(g, "PYLSP_AVAILABLE", boolean(pylsp));

    // 5, 6. the product's logging module, two package levels up
    set_global(g, "setup_logging_subprocess",
               import_from("logging_config", "setup_logging_subprocess", g, 2));
    nb::object get_logger = import_from("logging_config", "get_logger", g, 2);
    set_global(g, "get_logger", get_logger);
    nb::object modname = check(PyObject_GetAttrString(module.ptr(), "__name__"));
    set_global(g, "logger", call(get_logger, {modname}));

    // 7. constants
    nb::object kinds = check(PyDict_New());
    const std::pair<const char *, int> kind_table[] = {
        {"function", 1}, {"class", 5},     {"module", 7},   {"property", 8}, {"instance", 4},
        {"param", 4},    {"statement", 4}, {"keyword", 13}, {"path", 17},
    };
    for (const auto &[key, value] : kind_table)
        check_int(PyDict_SetItemString(kinds.ptr(), key, new_int(value).ptr()));
    set_global(g, "JEDI_TO_MONACO_KIND", kinds);
    set_global(g, "MONACO_MARKER_SEVERITY_ERROR", new_int(8));
    set_global(g, "MONACO_MARKER_SEVERITY_WARNING", new_int(4));

    // 8. patterns
    nb::object re = nb::borrow(PyDict_GetItemString(g.ptr(), "re"));
    nb::object compile = getattr(re, "compile");
    set_global(g, "PYFLAKES_MESSAGE_PATTERN",
               call(compile, {new_str(R"(^(.+?):(\d+)(?::(\d+))?:\s*(.+)$)")}));
    set_global(g, "IMPORT_ALIAS_PATTERN",
               call(compile, {new_str(R"(^\s*(import\s+[\w.]+\s+as(\s+\w*)?|)"
                                      R"(from\s+[\w.]+\s+import\s+[\w.]+\s+as(\s+\w*)?)$)")}));

    // 9. the class
    nb::object ns = check(PyDict_New());
    check_int(PyDict_SetItemString(ns.ptr(), "__module__", modname.ptr()));
    check_int(PyDict_SetItemString(ns.ptr(), "__qualname__", new_str("LSPBridge").ptr()));
    check_int(PyDict_SetItemString(ns.ptr(), "__doc__", new_str(class_doc).ptr()));
    check_class_table();
    for (const MethodEntry &entry : class_table)
        check_int(PyDict_SetItem(ns.ptr(), self_name(entry.slot),
                                 make_method(entry, module.ptr()).ptr()));
    nb::object bases = check(
        Py_BuildValue("(O)", reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    nb::object cls = call(nb::handle(reinterpret_cast<PyObject *>(&PyType_Type)),
                          {new_str("LSPBridge"), bases, ns});
    set_global(g, "LSPBridge", cls);

    // 10. the completion documentation cache and its internal switch
    state.doc_cache = make_doc_cache();
    set_global(g, "_completion_doc_cache", make_doc_cache_control(module));
    set_global(g, "_persisted_doc_cache", store::make_store_control(module));
    set_global(g, "_persisted_doc_cache_modules", make_persisted_modules_control(module));
    // 11. the internal switch of the kept inference state
    set_global(g, "_kept_inference", make_kept_inference_control(modname));
    // 12. the internal switch of idle warming, and what it hears from the
    // layers below it and gives them: the texts requests saw, whether the
    // documentation workers write the cache on disk, its step
    set_global(g, "_idle_warming", make_idle_warming_control());
    on_request_texts(warming_note);
    on_doc_workers_check(warming_pooled);
    set_warming_step(warm_completions);
    // 13. the internal switch of freezing what survives full collections
    set_global(g, "_kept_gc", make_kept_gc_control());

    // 14. interpreter exit, with what the layers above the Jedi lock do at
    // its stop, and fork
    at_exit_stop(flush_store);
    install_exit_hooks();
    install_fork_handler();

    // 15. the request time limit, and the repair of damaged parse cache files
    set_global(g, "set_request_time_limit", make_time_limit_control(modname));
    install_parse_cache_repair(modname);
}

// What the copies of the module share (the interned names, the exit hook's
// exception type) is made with the first copy and let go when the last copy
// is freed; a copy's state says whether it was counted.
std::size_t live_modules = 0;

int lsp_bridge_exec(PyObject *module) {
    ModuleState &state = module_state(module);
    if (!state.counted) {
        // the names first: everything below uses them
        if (live_modules == 0 && !create_names())
            return -1;
        state.counted = true;
        ++live_modules;
    }
    if (!nb::register_module(module))
        return -1;
    return c_boundary(-1, [&] {
        exec_module(module);
        return 0;
    });
}

ModuleState *state_if_made(PyObject *module) {
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

int module_traverse(PyObject *module, visitproc visit, void *arg) {
    ModuleState *state = state_if_made(module);
    if (!state)
        return 0;
    Py_VISIT(state->method_type);
    if (int r = traverse_parser(state->parser, visit, arg))
        return r;
    return traverse_doc_cache(state->doc_cache, visit, arg);
}

int module_clear(PyObject *module) {
    ModuleState *state = state_if_made(module);
    if (!state)
        return 0;
    Py_CLEAR(state->method_type);
    // unset before deleting: releasing their references can run Python code
    Parser *parser = state->parser;
    state->parser = nullptr;
    delete_parser(parser);
    DocCache *cache = state->doc_cache;
    state->doc_cache = nullptr;
    delete_doc_cache(cache);
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(lsp_bridge_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

void module_free(void *module) {
    module_clear(static_cast<PyObject *>(module));
    ModuleState *state = state_if_made(static_cast<PyObject *>(module));
    if (!state || !state->counted)
        return;
    state->counted = false;
    if (--live_modules > 0)
        return;
    forget_exit_hooks();
    release_names();
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "lsp_bridge",
    "In-process Python language intelligence for a Monaco editor.",
    sizeof(ModuleState),
    nullptr,
    slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace lsp

extern "C" PyMODINIT_FUNC PyInit_lsp_bridge(void) { return PyModuleDef_Init(&lsp::module_def); }
