// The Jedi lock, and the stop of native work at interpreter exit that ends
// its waits and the method calls it tracks (jedi_lock.cpp). Both are the
// process's, not a module copy's: Jedi's own state is
// process-wide, and the stop must reach a thread inside any copy.
#pragma once

#include <nanobind/nanobind.h>

namespace lsp {

namespace nb = nanobind;

// At load: registers, once for the process, the exit hook that stops native
// work on other threads before the interpreter finalizes.
void install_exit_hooks();
// Moves the exit hook to the end of the atexit list, once, after the first
// workspace is made: it then runs before the callback of the finalizers that
// remove workspaces and end Jedi's helper process, so work still running is
// stopped before it can fail.
void run_exit_hook_first();
// The "error" text of a request that interpreter exit stopped (borrowed).
PyObject *stopped_text();
// Lets go of the exit hook's exception type, when the last copy of the
// module is freed.
void forget_exit_hooks();
// What the layers above the lock do at the exit stop, once native work has
// stopped, registered at load before install_exit_hooks(): each function
// runs once, in the order registered; one registered again is not added
// twice.
void at_exit_stop(void (*fn)());

// Jedi is not thread-safe: every stretch of Jedi work holds this process-wide
// re-entrant lock. Waiting for it releases the GIL so the holder can finish;
// the wait handles signals on the main thread and ends, with the exit
// hook's exception, when interpreter exit stops native work.
class JediLock {
public:
    JediLock();
    ~JediLock();
    JediLock(const JediLock &) = delete;
    JediLock &operator=(const JediLock &) = delete;
};

// Idle work (idle_warming.cpp) holding the Jedi lock gives way to requests.
// The number of threads waiting for the lock now.
int jedi_lock_waiters();
// While one lives, the calling thread's holding of the lock is idle work: a
// thread that starts waiting for the lock meanwhile passes the time it
// waited to `report` (set once, called with the GIL held) when it gets it.
class IdleHold {
public:
    explicit IdleHold(void (*report)(long long ns));
    ~IdleHold();
    IdleHold(const IdleHold &) = delete;
    IdleHold &operator=(const IdleHold &) = delete;
};
// Whether a thread other than those `ours` accepts is inside a method call.
bool other_calls_inside(bool (*ours)(unsigned long thread));

// The fork handler's steps (fork_handler.hpp): before the fork the lock's
// state is taken, after it let go in the parent; in the child the lock and
// the list of method calls keep only what the forking thread holds.
void jedi_lock_fork_prepare();
void jedi_lock_fork_parent();
void jedi_lock_fork_child();

}  // namespace lsp
