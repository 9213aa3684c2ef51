// Every process-wide mutable object of the module, in one table: the
// variables defined at namespace scope that are not constants, the static
// and thread_local variables of functions, the static data members of
// classes. A row names the object as tests/test_state_registry.py finds it
// in the sources (`name`, `function::name` or `Class::name`), the file that
// defines it, what guards it, how long it lives and what a forked child does
// with it. The test fails when a variable has no row or a row no variable.
//
// Not listed: constants (constexpr, and objects that are const themselves),
// and the tables the C-API takes by non-const pointer and never writes
// (PyMethodDef, PyType_Slot, PyType_Spec, PyGetSetDef, PyMemberDef,
// PyModuleDef, PyModuleDef_Slot). What a listed object holds (the members of
// a struct) is the object's: one row covers it.
//
// To add one: define it where it belongs, then add its row here, in its
// file's group; when a forked child must do something with it, give that
// step to the fork handler (fork_handler.cpp) and name it in the row.
#pragma once

#include <cstddef>
#include <iterator>

namespace lsp::registry {

enum class Guard {
    gil,         // read and written with the GIL held
    jedi_lock,   // with the Jedi lock held (and the GIL)
    own_mutex,   // by the mutex it holds (with the GIL released or not)
    atomic,      // an atomic: read and written by any thread
    own_thread,  // thread_local: only its own thread touches it
};

enum class Lifetime {
    process,      // made once (at load or at first use), never freed
    module_copy,  // made with the first copy of the module, let go with the last
    per_thread,   // one a thread, for the thread's life
};

// What a forked child does with it; the steps are the fork handler's
// (fork_handler.cpp), named in the row's note.
enum class AtFork {
    inherited,  // inherited as it is, and right in the child
    reset,      // put back by a fork step
    replaced,   // a new one put in its place by a fork step (the old left alone)
};

struct Entry {
    const char *name;
    const char *owner;  // the file that defines it
    Guard guard;
    Lifetime lifetime;
    AtFork fork;
    const char *note;
};

using enum Guard;
using enum Lifetime;
using enum AtFork;

inline constexpr Entry entries[] = {
    // core: names, the class table, method calls
    {"method_names", "class_table.cpp", gil, module_copy, inherited,
     "the methods' interned attribute names"},
    {"registered_names::slots", "helpers.cpp", gil, process, inherited,
     "the interned names to make, filled by static initialisers"},
    {"type_lookup::mro_descr", "helpers.cpp", gil, process, inherited, "type.__mro__'s descriptor"},
    {"type_lookup::mro_get", "helpers.cpp", gil, process, inherited, "its getter"},
    {"drops::d", "helpers.cpp", gil, process, inherited,
     "the errors dropped on purpose, counted by site"},
    {"stack_nearly_exhausted::floor", "method.cpp", own_thread, per_thread, inherited,
     "the lowest frame address a call may use"},
    {"live_modules", "module.cpp", gil, process, inherited, "the loaded copies of the module"},
    {"interpreter_phase", "fork_handler.cpp", gil, process, inherited,
     "the fork handler's os.register_at_fork done"},
    {"native_phase", "fork_handler.cpp", gil, process, inherited,
     "the fork handler's pthread_atfork done"},

    // the Jedi lock, interpreter exit, method calls
    {"jedi_lock", "jedi_lock.cpp", own_mutex, process, replaced,
     "the Jedi lock's state; taken before a fork; the child's keeps the forking "
     "thread's holding (jedi_lock_fork_child)"},
    {"waiters", "jedi_lock.cpp", atomic, process, reset,
     "threads waiting for the Jedi lock; 0 in the child"},
    {"idle_holder", "jedi_lock.cpp", atomic, process, reset,
     "the thread holding the lock for idle work; forgotten in the child unless the forking one"},
    {"idle_report", "jedi_lock.cpp", gil, process, inherited, "where waits behind idle work go"},
    {"install_exit_hooks::registered", "jedi_lock.cpp", gil, process, inherited,
     "the exit hook registered"},
    {"run_exit_hook_first::moved", "jedi_lock.cpp", gil, process, inherited,
     "the exit hook moved last in atexit"},
    {"inside", "jedi_lock.cpp", gil, process, reset,
     "the threads inside a method call; the child keeps the forking thread's entry"},
    {"this_entry", "jedi_lock.cpp", own_thread, per_thread, inherited,
     "this thread's entry in that list"},
    {"stop_type", "jedi_lock.cpp", gil, module_copy, inherited, "the exit stop's exception type"},
    {"exit_stop_steps", "jedi_lock.cpp", gil, process, inherited,
     "the layers' steps at the exit stop, filled at load (at_exit_stop)"},
    {"stopping", "jedi_lock.cpp", atomic, process, inherited, "interpreter exit stops native work"},
    {"exiting_thread", "jedi_lock.cpp", gil, process, inherited,
     "the thread running the exit hook"},

    // one request's Jedi work: the time limit
    {"watch", "request_work.cpp", own_mutex, process, replaced,
     "the armed stretch and the watcher's wake-ups; taken before a fork, new in the child "
     "(time_limit_fork_child)"},
    {"watcher_started", "request_work.cpp", gil, process, reset,
     "the watcher thread started; false in the child, whose next stretch starts one"},
    {"limit_seconds", "request_work.cpp", gil, process, inherited, "the request time limit"},
    {"protocol_depth", "request_work.cpp", gil, process, reset,
     "threads inside a call no stop may cut; 0 in the child"},
    {"current_request", "request_work.cpp", own_thread, per_thread, inherited,
     "the request whose Jedi work runs on this thread"},
    {"work_depth", "request_work.cpp", own_thread, per_thread, inherited,
     "the nesting of its stretches"},
    {"armed_here", "request_work.cpp", own_thread, per_thread, inherited,
     "its outermost stretch is armed"},
    {"stopped_here", "request_work.cpp", own_thread, per_thread, inherited,
     "its last stretch was stopped"},
    {"timed_out", "request_work.cpp", own_thread, per_thread, inherited,
     "the stop was the time limit's"},
    {"stopped_limit", "request_work.cpp", own_thread, per_thread, inherited,
     "the limit it was stopped at"},
    {"held_thresholds", "request_work.cpp", gil, process, reset,
     "the collector's thresholds while full collections wait; put back in the child when "
     "another thread's stretch held them (request_work_after_fork)"},
    {"held_by", "request_work.cpp", gil, process, reset, "the thread whose stretch holds them"},
    {"report_filter", "request_work.cpp", gil, process, reset,
     "the unraisable hook's filter while a stop is out; removed in the child unless its own "
     "stretch is armed (request_work_after_fork)"},
    {"gc_callbacks", "request_work.cpp", gil, process, inherited, "gc.callbacks"},
    {"starts_cb", "request_work.cpp", gil, process, inherited,
     "the first of the collector callbacks"},
    {"ends_cb", "request_work.cpp", gil, process, inherited, "the last of them"},
    {"protect_conversations::done", "request_work.cpp", gil, process, inherited,
     "jedi's helper conversations wrapped"},

    // parse cache repair
    {"installed", "parse_cache_repair.cpp", gil, process, inherited, "load_module wrapped"},
    {"logger_module", "parse_cache_repair.cpp", gil, process, inherited,
     "the copy whose logger warns outside requests"},
    {"save_installed", "parse_cache_repair.cpp", gil, process, inherited,
     "_save_to_file_system wrapped"},
    {"atomic_save::count", "parse_cache_repair.cpp", gil, process, inherited,
     "temp file numbers (the pid in the name tells a child's apart)"},
    {"save_failed::told", "parse_cache_repair.cpp", gil, process, inherited,
     "the first failed save was warned of"},
    {"deferred", "parse_cache_repair.cpp", gil, process, reset,
     "the saves put off; emptied in the child, the parent writes them (parse_saves_after_fork)"},
    {"defer_while", "parse_cache_repair.cpp", gil, process, inherited, "when saves are put off"},
    {"defer_parse_saves::registered", "parse_cache_repair.cpp", gil, process, inherited,
     "the write at exit registered"},

    // the kept inference state
    {"layer::l", "kept_inference.cpp", jedi_lock, process, reset,
     "the kept layer; poisoned in a child that let go of Jedi's helpers, replaced at its next "
     "request (jedi_helpers_after_fork)"},
    {"request_log::l", "kept_memo.cpp", jedi_lock, process, inherited,
     "the memo writes of a request"},
    {"memo_type", "kept_memo.cpp", gil, process, inherited, "a tracked table's type"},
    {"cache_type", "kept_memo.cpp", gil, process, inherited, "a tracked table's type"},
    {"counts_type", "kept_memo.cpp", gil, process, inherited, "a tracked table's type"},
    {"stubs_type", "kept_memo.cpp", gil, process, inherited, "a tracked table's type"},
    {"install_filter_wrapper::installed", "kept_wrappers.cpp", gil, process, inherited,
     "wrapper installed"},
    {"install_parse_stamp::installed", "kept_wrappers.cpp", gil, process, inherited,
     "wrapper installed"},
    {"install_import_wrapper::installed", "kept_wrappers.cpp", gil, process, inherited,
     "wrapper installed"},
    {"install_stub_wrapper::in_typeshed", "kept_wrappers.cpp", gil, process, inherited,
     "wrapper installed"},
    {"install_stub_wrapper::in_conversion", "kept_wrappers.cpp", gil, process, inherited,
     "wrapper installed"},
    {"install_stub_wrapper::fn", "kept_wrappers.cpp", gil, process, inherited, "the wrapper"},
    {"install_as_context_wrapper::installed", "kept_wrappers.cpp", gil, process, inherited,
     "wrapper installed"},
    {"current_item", "kept_budget.cpp", jedi_lock, process, inherited,
     "the completion item whose budget runs"},
    {"counting_verified::verified", "kept_budget.cpp", gil, process, inherited,
     "Jedi's inference counting checked"},

    // background: collector, idle warming, Jedi's helpers
    {"settle::s", "kept_gc.cpp", gil, process, reset,
     "freezing and the collector's pauses; the child keeps its own thread's pauses "
     "(kept_gc_after_fork)"},
    {"pauses_here", "kept_gc.cpp", own_thread, per_thread, inherited,
     "this thread's share of the pauses"},
    {"warming::w", "idle_warming.cpp", gil, process, reset,
     "idle warming; its mutex (the workers' wake-ups only) taken before a fork, it and its "
     "condition variable made anew in the child (idle_warming_fork_child), the workers "
     "forgotten (idle_warming_after_fork)"},
    {"current", "idle_warming.cpp", own_thread, per_thread, inherited, "a worker's own entry"},
    {"warming_step_set", "idle_warming.cpp", gil, process, inherited,
     "the warming step, set at load (set_warming_step)"},
    {"told_failure", "idle_warming.cpp", gil, process, inherited,
     "a worker's failure was warned of"},
    {"make_idle_warming_control::read_env", "warming_control.cpp", gil, process, inherited,
     "the environment switch read"},

    // module workspace
    {"texts_seen", "workspace.cpp", gil, process, inherited,
     "the listener of what requests saw, set at load (on_request_texts)"},
    {"changes", "workspace.cpp", gil, process, inherited,
     "module syncs and deletes, read by a list that waited outside the lock"},

    // documentation cache and store, library files
    {"persisted_rereads", "doc_cache_records.cpp", gil, process, inherited,
     "rereads of the cache on disk"},
    {"doc_workers_writing", "doc_cache_records.cpp", gil, process, inherited,
     "whether the workers write the file, set at load (on_doc_workers_check)"},
    {"the_store::s", "doc_store.cpp", gil, process, inherited,
     "the cache on disk; its writer's pid says the parent writes"},
    {"held_lock", "doc_store.cpp", atomic, process, reset,
     "the lock a write holds; the child's copy closed (store::fork_child)"},
    {"listing_of::known", "library_files.cpp", gil, process, inherited, "folder listings read"},

    // diagnostics
    {"node_class_changes", "import_check.cpp", gil, process, inherited,
     "changes to the syntax node classes"},
    {"node_class_watcher", "import_check.cpp", gil, process, inherited, "their type watcher"},
    {"as_loaded::object_class", "import_check.cpp", gil, process, inherited,
     "object's __class__ descriptor"},
};

inline constexpr std::size_t entry_count = std::size(entries);

}  // namespace lsp::registry
