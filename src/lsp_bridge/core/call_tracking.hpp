// The method calls that the stop at interpreter exit tracks, shared by the
// method type's vectorcall (method.cpp), which lists and unlists its calls
// inline, and the exit hook (jedi_lock.cpp), which stops the threads listed;
// the request time limit (request_work.cpp) sends the same stop, and idle
// warming's worker (idle_warming.cpp) runs as a tracked call of its own so
// the stop reaches it. For code that runs native work on a thread the stop
// must reach; jedi_lock.cpp's first comment says how the stop works.
#pragma once

#include <Python.h>

#include <atomic>

namespace lsp::tracking {

// The threads inside a method call: a list through each one's own entry,
// changed and read with the GIL held.
struct Inside {
    Inside *prev, *next;
    unsigned long thread;
    PyThreadState *tstate;  // its thread state, for the exit hook's look at its frames
    unsigned depth;         // the thread's nesting of method calls
    // the exit hook's record of what it last saw the thread run
    PyObject *seen_frame;  // not a reference: only compared
    int seen_lasti;
};
extern Inside *inside;
extern thread_local Inside this_entry;

extern PyObject *stop_type;  // the exception the exit hook sends
extern std::atomic<bool> stopping;
extern unsigned long exiting_thread;  // the thread that ran the exit hook

inline unsigned long this_thread() { return PyThread_get_thread_ident(); }

// Native work is stopped for this thread: every thread but the exiting one.
inline bool stopped_here() { return stopping.load() && this_thread() != exiting_thread; }

inline void enter_outermost(Inside &e) {
    e.thread = this_thread();
    e.tstate = PyThreadState_Get();
    e.seen_frame = nullptr;
    e.prev = nullptr;
    e.next = inside;
    if (inside)
        inside->prev = &e;
    inside = &e;
}

inline void leave_outermost(Inside &e) {
    (e.prev ? e.prev->next : inside) = e.next;
    if (e.next)
        e.next->prev = e.prev;
}

// The end of an outermost call while work is stopping (jedi_lock.cpp).
bool end_stopped_call(PyObject *result);

}  // namespace lsp::tracking

namespace lsp {

// A method call as the stop tracks it. enter_call() lists the thread while
// its outermost call runs and says whether the call is this thread's
// outermost; false when native work is stopped for this thread, nothing
// listed: the outermost call then returns its stopped result, a nested one
// raise_stop()'s exception for the outermost to turn into it.
inline bool enter_call(bool &outermost) {
    tracking::Inside &e = tracking::this_entry;
    outermost = e.depth == 0;
    if (tracking::stopped_here())
        return false;
    if (outermost)
        tracking::enter_outermost(e);
    ++e.depth;
    return true;
}

inline void raise_stop() { PyErr_SetNone(tracking::stop_type); }

// After the call's body (or instead of it, when it could not start): unlists
// the thread at its outermost call. For an outermost call while work is
// stopping, cancels a stop not yet delivered, and says (clearing it) whether
// `result` is nullptr because of the stop.
inline bool leave_call(bool outermost, PyObject *result) {
    tracking::Inside &e = tracking::this_entry;
    if (--e.depth == 0)
        tracking::leave_outermost(e);
    if (!outermost || !tracking::stopping.load())
        return false;
    return tracking::end_stopped_call(result);
}

}  // namespace lsp
