// The process's one fork handler (fork_handler.hpp). Each layer keeps its
// own steps; this file alone registers them, and runs them in this order.
//
// Native phase, registered with pthread_atfork: runs at every fork of the
// process (os.fork(), a library's fork()), on the forking thread, with or
// without the GIL. Its steps touch no Python object, log nothing and take
// no lock but the three below.
//
//   before the fork   the mutexes, in the one order they are ever taken in:
//                     1. the Jedi lock's state      (jedi_lock_fork_prepare)
//                     2. the time limit's watch     (time_limit_fork_prepare)
//                     3. idle warming's workers     (idle_warming_fork_prepare)
//                     None is held while another is taken, nor while waiting
//                     for the GIL, so the forking thread (which may hold
//                     the GIL) gets each of them after a short wait.
//   in the parent     the same let go, in reverse: 3, 2, 1.
//   in the child      only the forking thread runs on:
//                     1. the Jedi lock and the list of method calls keep what
//                        the forking thread holds    (jedi_lock_fork_child)
//                     2. a new watch, no watcher    (time_limit_fork_child)
//                     3. the workers' mutex and condition variable made anew
//                                                   (idle_warming_fork_child)
//                     4. the documentation store's lock, if a write of
//                        another thread held it, closed   (store::fork_child)
//
// Interpreter phase, registered with os.register_at_fork(after_in_child=):
// runs in the child of os.fork() after the interpreter's own after-fork
// work, with the GIL, as Python code:
//                     1. the parse cache saves put off are the parent's
//                                                   (parse_saves_after_fork)
//                     2. the collector's pauses of other threads end
//                                                   (kept_gc_after_fork)
//                     3. Jedi's helper processes are let go of
//                                                   (jedi_helpers_after_fork)
//                     4. a time-limited stretch of another thread: the
//                        collector's thresholds and the unraisable hook put
//                        back                       (request_work_after_fork)
//                     5. idle warming's workers are gone
//                                                   (idle_warming_after_fork)
// A step of this phase drops what it cannot do (a fork handler cannot
// raise), counting it (drop_error), and logs nothing.
//
// What each process-wide object does in a child is its row's in
// state_registry.hpp.
#include "fork_handler.hpp"

#include "background/idle_warming.hpp"
#include "cache/doc_store.hpp"
#include "core/helpers.hpp"
#include "core/jedi_lock.hpp"
#include "core/state_registry.hpp"
#include "kept/kept_gc.hpp"
#include "work/helper_process.hpp"
#include "work/parse_cache_repair.hpp"
#include "work/request_work.hpp"

#include <pthread.h>

namespace lsp {
namespace {

void prepare() {
    jedi_lock_fork_prepare();
    time_limit_fork_prepare();
    idle_warming_fork_prepare();
}

void parent() {
    idle_warming_fork_parent();
    time_limit_fork_parent();
    jedi_lock_fork_parent();
}

void child() {
    jedi_lock_fork_child();
    time_limit_fork_child();
    idle_warming_fork_child();
    store::fork_child();
}

PyObject *after_in_child(PyObject *, PyObject *) {
    parse_saves_after_fork();
    kept_gc_after_fork();
    jedi_helpers_after_fork();
    request_work_after_fork();
    idle_warming_after_fork();
    Py_RETURN_NONE;
}

static_assert(registry::entry_count > 0);

PyMethodDef after_in_child_def = {"_after_fork_in_child", after_in_child, METH_NOARGS, nullptr};

// Each phase is registered once, the interpreter's first: a failure there
// raises, and a later load tries again without registering the native
// phase twice.
bool interpreter_phase = false;
bool native_phase = false;

}  // namespace

void install_fork_handler() {
    if (!interpreter_phase) {
        nb::object os = check(PyImport_ImportModule("os"));
        nb::object fn = check(PyCFunction_New(&after_in_child_def, nullptr));
        call(getattr(os, "register_at_fork"), {}, {{LSP_STR("after_in_child"), fn}});
        interpreter_phase = true;
    }
    if (!native_phase) {
        if (::pthread_atfork(prepare, parent, child) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "pthread_atfork failed");
            throw nb::python_error();
        }
        native_phase = true;
    }
}

}  // namespace lsp
