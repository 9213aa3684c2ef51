// Bridge lifecycle: construction, cleanup, the Jedi project rebuild, the
// recorded workspace path, and the warm-up of the product's API module.
#include "core/class_table.hpp"
#include "core/jedi_lock.hpp"
#include "cache/doc_store.hpp"
#include "background/idle_warming.hpp"
#include "kept/kept_inference.hpp"
#include "core/method.hpp"
#include "requests/request.hpp"

namespace lsp {
namespace {

nb::object init(Call &c) {
    nb::handle self = c.self;
    setattr(self, LSP_STR("_workspace_path"), Py_None);
    nb::object temp_dir = call(getattr(c.global(LSP_STR("tempfile")), "TemporaryDirectory"), {});
    setattr(self, LSP_STR("_temp_dir"), temp_dir);

    nb::object os_path = getattr(c.global(LSP_STR("os")), "path");
    nb::object file = c.global(LSP_STR("__file__"));
    nb::object server_path = call_method(os_path, LSP_STR("dirname"),
                                         {call_method(os_path, LSP_STR("abspath"), {file})});
    setattr(self, LSP_STR("_python_server_path"), server_path);
    setattr(self, LSP_STR("_stubs_path"),
            call_method(os_path, LSP_STR("join"),
                        {getattr(self, LSP_STR("_python_server_path")), LSP_STR("stubs")}));

    nb::object stubs = getattr(self, LSP_STR("_stubs_path"));
    nb::object added = check(PyList_New(1));
    // PyList_SET_ITEM takes over a reference without adding one, so the list is given its own;
    // `stubs` still releases its reference at the end of the function.
    PyList_SET_ITEM(added.ptr(), 0, stubs.inc_ref().ptr());
    nb::object workspace = getattr(getattr(self, LSP_STR("_temp_dir")), LSP_STR("name"));
    // Jedi's project is rooted in the bridge's temporary directory, not in the user's workspace;
    // the stubs folder is reached through added_sys_path.
    nb::object project = call(getattr(c.global(LSP_STR("jedi")), "Project"), {},
                              {{LSP_STR("path"), workspace}, {LSP_STR("added_sys_path"), added}});
    setattr(self, LSP_STR("_jedi_project"), project);
    setattr(self, LSP_STR("_hover_mode"), LSP_STR("compact"));

    log(c, LSP_INFO,
        LSP_STR("[LSP] LSPBridge initialized (pylsp_available=%s, pyflakes_available=%s, "
                "temp_dir=%s, python_server=%s, stubs=%s)"),
        {c.global(LSP_STR("PYLSP_AVAILABLE")), c.global(LSP_STR("PYFLAKES_AVAILABLE")),
         getattr(getattr(self, LSP_STR("_temp_dir")), LSP_STR("name")),
         getattr(self, LSP_STR("_python_server_path")), getattr(self, LSP_STR("_stubs_path"))});

    run_exit_hook_first();
    // This comes last because the thread it starts reads _jedi_project, and a failure there would
    // otherwise depend on how far construction had got.
    call_self(c, Slot::preload_corvane_module_async);
    return none();
}

nb::object cleanup(Call &c) {
    nb::handle self = c.self;
    // _temp_dir doubles as the open mark: init() sets it to a directory object, and None means
    // that cleanup has already been through here.
    if (getattr(self, LSP_STR("_temp_dir")).ptr() == Py_None)
        return none();
    try {
        guard(
            [&] {
                call_method(getattr(self, LSP_STR("_temp_dir")), LSP_STR("cleanup"));
                log(c, LSP_INFO, LSP_STR("[LSP] Cleaned up temporary directory"));
            },
            [&](nb::python_error &e) {
                log(c, LSP_WARNING, LSP_STR("[LSP] Failed to cleanup temporary directory: %s"),
                    {exc_value(e)});
            });
    } catch (...) {
        // An exception that leaves the guard still marks the bridge closed before it goes on to
        // the caller, so a later cleanup() returns at once. The release and flush steps below are
        // skipped on this path.
        setattr(self, LSP_STR("_temp_dir"), Py_None);
        throw;
    }
    setattr(self, LSP_STR("_temp_dir"), Py_None);
    warming_close(self);
    PyObject *project = nullptr;
    // The optional lookup reports a missing _jedi_project as 0 without an exception, so a bridge
    // without one can still be closed. When found, `project` is a new reference, which nb::steal
    // takes over.
    if (check_int(PyObject_GetOptionalAttr(self.ptr(), LSP_STR("_jedi_project"), &project)))
        kept_inference_release(nb::steal(project));
    store::flush(true);  // what this bridge's requests stored, to disk
    return none();
}

nb::object update_sys_paths(Call &c) {
    nb::handle self = c.self;
    nb::handle new_paths = c.arg(0);
    guard(
        [&] {
            // The order decides which folder wins an import: stubs, then the server folder, then
            // the caller's paths. With new_paths of ["/a", stubs, "/a"] the result is [stubs,
            // server, "/a"].
            nb::object added = check(PyList_New(0));
            check_int(PyList_Append(added.ptr(), getattr(self, LSP_STR("_stubs_path")).ptr()));
            check_int(
                PyList_Append(added.ptr(), getattr(self, LSP_STR("_python_server_path")).ptr()));
            // iterate over a snapshot size-guarded by the live list, as a for loop does
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(new_paths.ptr()); ++i) {
                // The item gets a reference of its own because the comparisons in
                // PySequence_Contains can run Python code, which might drop it from the live list.
                nb::object p = nb::borrow(PyList_GET_ITEM(new_paths.ptr(), i));
                if (!check_int(PySequence_Contains(added.ptr(), p.ptr())))
                    check_int(PyList_Append(added.ptr(), p.ptr()));
            }
            nb::object temp_dir = getattr(self, LSP_STR("_temp_dir"));
            // After cleanup() _temp_dir is None, so the project is then built with a path of None
            // instead of failing on the missing name.
            nb::object root = truthy(temp_dir) ? getattr(temp_dir, LSP_STR("name")) : none();
            nb::object project = call(getattr(c.global(LSP_STR("jedi")), "Project"), {},
                                      {{LSP_STR("path"), root},
                                       {LSP_STR("added_sys_path"), added}});
            // The old project is fetched only once the new one exists, so a failure while building
            // leaves the bridge on the project it had. It is held here until its kept inference
            // state has been released, after the replacement is in place.
            nb::object old = getattr(self, LSP_STR("_jedi_project"));
            setattr(self, LSP_STR("_jedi_project"), project);
            kept_inference_release(old);
            log(c, LSP_INFO,
                LSP_STR("[LSP] Updated jedi project with %d total paths (%d package paths, "
                        "stubs path: %s)"),
                {new_int(PyList_GET_SIZE(added.ptr())), new_int(length(new_paths)),
                 getattr(self, LSP_STR("_stubs_path"))});
        },
        [&](nb::python_error &e) {
            nb::object logger = c.global(LSP_STR("logger"));
            call_method(logger, LSP_ERROR,
                        {LSP_STR("[LSP] Failed to update sys paths: %s"), exc_value(e)},
                        {{LSP_STR("exc_info"), Py_True}});
        });
    return none();
}

nb::object set_workspace(Call &c) {
    setattr(c.self, LSP_STR("_workspace_path"), c.arg(0));
    log(c, LSP_INFO, LSP_STR("[LSP] Workspace path recorded: %s (using temp_dir for jedi.Project)"),
        {c.arg(0)});
    return none();
}

nb::object preload_corvane_module(Call &c) {
    guard(
        [&] {
            // the completion step at the end of the warm-up code, on a fresh
            // script (the kept state is left to requests)
            nb::object line = new_int(2), column = new_int(8);
            Call warm = c;
            warm.argv[arg_code] = LSP_STR("import corvane\ncorvane.");
            warm.argv[arg_line] = line.ptr();
            warm.argv[arg_column] = column.ptr();
            warm.argv[arg_path] = LSP_STR("<warmup>");
            warm.argv[arg_modules] = warm.argv[arg_dirty] = Py_None;
            Py_ssize_t found;
            jedi_step<Unlimited>(
                warm, warm,
                [&](JediStep &step) {
                    CompletionStep complete(step);
                    found = PyList_GET_SIZE(as_list(complete.completions()).ptr());
                },
                StepScript::fresh);
            log(c, LSP_INFO, LSP_STR("[LSP] Preloaded corvane module cache (%d completions found)"),
                {new_int(found)});
        },
        [&](nb::python_error &e) {
            log(c, LSP_WARNING, LSP_STR("[LSP] Failed to preload corvane module: %s"),
                {exc_value(e)});
        });
    warming_start(c);
    return none();
}

nb::object preload_corvane_module_async(Call &c) {
    // The target is looked up on self and so is a bound method: the running thread keeps the
    // bridge alive. As a daemon thread it does not hold up interpreter exit.
    nb::object target = getattr(c.self, self_name(Slot::preload_corvane_module));
    nb::object thread = call(getattr(c.global(LSP_STR("threading")), "Thread"), {},
                             {{LSP_STR("target"), target},
                              {LSP_STR("name"), LSP_STR("LSP-corvane-preload")},
                              {LSP_STR("daemon"), Py_True}});
    call_method(thread, LSP_STR("start"));
    log(c, LSP_DEBUG, LSP_STR("[LSP] Started async corvane module preloading"));
    return none();
}

}  // namespace

const MethodDecl init_decl{{},
                           "None",
                           "Create the module workspace and the Jedi project.\n\n"
                           "Starts the warm-up of the product's API module on a background "
                           "thread.",
                           init};

const MethodDecl preload_corvane_module_decl{
    {},
    "None",
    "Warm Jedi's cache with the product's API module on the calling thread.\n\n"
    "Failures are logged, not raised.",
    preload_corvane_module};

const MethodDecl preload_corvane_module_async_decl{
    {},
    "None",
    "Start the warm-up on a daemon thread and return at once.\n\n"
    "The thread is named \"LSP-corvane-preload\".",
    preload_corvane_module_async};

const MethodDecl cleanup_decl{{},
                              "None",
                              "Remove the module workspace and close the bridge.\n\n"
                              "A second call does nothing.",
                              cleanup};

const MethodDecl update_sys_paths_decl{
    {{"new_paths", Kind::List, false, "List[str]"}},
    "None",
    "Rebuild the Jedi project with the kernel's import paths `new_paths`.\n\n"
    "The project's paths are the stubs directory, the package directory and `new_paths`, in "
    "that order, without duplicates.",
    update_sys_paths};

const MethodDecl set_workspace_decl{
    {{"workspace_path", Kind::Str, false, "str"}},
    "None",
    "Record `workspace_path`; analysis keeps using the bridge's own module workspace.",
    set_workspace};

}  // namespace lsp
