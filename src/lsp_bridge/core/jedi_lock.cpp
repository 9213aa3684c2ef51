// The Jedi lock and the stop of native work at interpreter exit
// (jedi_lock.hpp), with the tracking of method calls the stop relies on.
#include "jedi_lock.hpp"

#include "call_tracking.hpp"
#include "helpers.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace lsp {

using namespace tracking;

// ---------------------------------------------------------------------------
// Interpreter exit
//
// Py_FinalizeEx joins the non-daemon threads, runs the atexit callbacks and
// only then marks the interpreter finalizing. From that point a daemon thread
// that takes the GIL again (after a blocking call, or when threads switch) is
// ended with pthread_exit, whose unwinding runs the destructors of the native
// frames on its stack: they would release object references with no thread
// state. So by then no other thread may be inside a method of this module,
// and none may enter one:
//
// - each thread inside a method call is listed while its outermost call runs;
// - the exit hook, an atexit callback, stops native work: it wakes the
//   threads that wait for the Jedi lock, asks every listed thread to stop
//   with an asynchronous exception of a private BaseException type (so no
//   guard, here or in Jedi, takes it for an ordinary failure), again every
//   few milliseconds and at once when a finalizer swallowed it, and waits
//   with the GIL released until the list is empty: at most two seconds of
//   the listed threads running Python code (a thread still inside then is
//   code that keeps catching BaseException), and a minute while they stay
//   inside one call (see stop_wait);
// - a stopped thread's outermost call returns its method's stopped result
//   (a request's result whose "error" is "interpreter shutdown", None for the
//   warm-up) and drops the exception if it was not delivered, so the
//   caller's own code goes on undisturbed;
// - from then on a call on any thread but the exiting one returns that
//   result at once, and nobody waits for the Jedi lock.

namespace {

// The Jedi lock's state. A forked child replaces it (jedi_lock_fork_child):
// its condition variable may count waiters the child does not have.
struct LockState {
    std::mutex m;
    std::condition_variable cv;  // the lock freed, or work stopped
    unsigned long owner = 0;     // thread holding the lock
    unsigned long depth = 0;     // its nesting; 0: the lock is free
};

LockState *jedi_lock = new LockState;

std::atomic<int> waiters{0};
std::atomic<unsigned long> idle_holder{0};  // the thread holding the lock for idle work
void (*idle_report)(long long) = nullptr;

// The exit hook waits for the threads inside while they run Python code
// (which may keep catching the stop) for two seconds, and while one is
// inside a single call that does not return (a blocking read, a wait for
// Jedi's helper process to start, a long C call holding the GIL) for up to
// a minute: a thread left inside that call comes back while the interpreter
// finalizes and is ended there, its native frames unwinding with no thread
// state, which crashed the process (seen on a loaded machine, where the
// helper process took more than two seconds to start).
constexpr auto stop_wait = std::chrono::seconds(2);
constexpr auto blocked_wait = std::chrono::seconds(60);
constexpr auto wait_slice = std::chrono::milliseconds(10);  // of a Jedi lock wait
constexpr auto poll_slice = std::chrono::milliseconds(5);   // of the exit hook's wait

[[noreturn]] void throw_stopped() {
    PyErr_SetNone(stop_type);
    throw nb::python_error();
}

bool try_take(LockState &s, unsigned long me) {
    if (s.depth > 0 && s.owner != me)
        return false;
    s.owner = me;
    ++s.depth;
    return true;
}

// sys.unraisablehook while the exit hook runs. The stop exception can land in
// a finalizer (a __del__ run by a release on a stopped thread), which drops
// it and reports it as unraisable: the report is dropped and the thread asked
// again at once, so it stops in the code the finalizer interrupted. Other
// reports go to the hook that was set (this function's self).
PyObject *drop_stop_reports(PyObject *previous, PyObject *report) {
    PyObject *type = nullptr;
    if (PyObject_GetOptionalAttrString(report, "exc_type", &type) < 0)
        return nullptr;
    const bool ours = type == stop_type;
    Py_XDECREF(type);
    if (!ours)
        return PyObject_CallOneArg(previous, report);
    if (this_entry.depth > 0)
        PyThreadState_SetAsyncExc(this_thread(), stop_type);
    Py_RETURN_NONE;
}

PyMethodDef drop_def = {"_drop_stop_reports", drop_stop_reports, METH_O, nullptr};

// Sets the filter for its lifetime; a failure leaves the hook as it was.
class DroppingStopReports {
public:
    DroppingStopReports() {
        PyObject *previous = PySys_GetObject("unraisablehook");  // borrowed
        if (previous)
            filter_ = PyCFunction_New(&drop_def, previous);
        if (filter_ && PySys_SetObject("unraisablehook", filter_) < 0)
            Py_CLEAR(filter_);
        drop_error("jedi_lock.cpp: DroppingStopReports");
    }
    ~DroppingStopReports() {
        if (!filter_)
            return;
        if (PySys_GetObject("unraisablehook") == filter_)
            PySys_SetObject("unraisablehook", PyCFunction_GET_SELF(filter_));
        drop_error("jedi_lock.cpp: DroppingStopReports");
        Py_DECREF(filter_);
    }
    DroppingStopReports(const DroppingStopReports &) = delete;
    DroppingStopReports &operator=(const DroppingStopReports &) = delete;

private:
    PyObject *filter_ = nullptr;
};

// Whether the thread of `e` ran Python code since the hook last looked: its
// innermost frame, or the instruction in it, changed (the first look counts
// as running). With the GIL held.
bool ran_python_since(Inside &e) {
    PyFrameObject *frame = e.tstate ? PyThreadState_GetFrame(e.tstate) : nullptr;
    const int lasti = frame ? PyFrame_GetLasti(frame) : -1;
    const bool ran = !e.seen_frame || e.seen_frame != reinterpret_cast<PyObject *>(frame) ||
                     e.seen_lasti != lasti;
    // the frame object stays alive while it runs (the thread holds it); a
    // new one at the same address after it ended counts as no change, which
    // only lengthens the wait
    e.seen_frame = frame ? reinterpret_cast<PyObject *>(frame) : Py_None;
    e.seen_lasti = lasti;
    Py_XDECREF(frame);
    return ran;
}

// The layers' own steps at the exit stop (at_exit_stop): filled at load,
// only read afterwards.
using Step = void (*)();
std::vector<Step> exit_stop_steps;

// The exit hook (see above).
PyObject *stop_native_work(PyObject *, PyObject *) {
    if (!stop_type)
        Py_RETURN_NONE;  // no copy of the module is loaded: nothing runs in one
    const unsigned long me = this_thread();
    exiting_thread = me;
    DroppingStopReports quiet;
    {
        std::lock_guard<std::mutex> g(jedi_lock->m);
        stopping = true;
    }
    jedi_lock->cv.notify_all();
    const auto start = std::chrono::steady_clock::now();
    auto running = std::chrono::steady_clock::duration::zero();  // others seen running Python
    auto last = start;
    for (;;) {
        bool others = false, ran = false;
        // asked again each round: Python code may have caught it
        for (Inside *e = inside; e; e = e->next)
            if (e->thread != me) {
                others = true;
                ran = ran_python_since(*e) || ran;
                PyThreadState_SetAsyncExc(e->thread, stop_type);
            }
        const auto now = std::chrono::steady_clock::now();
        if (ran)
            running += now - last;
        last = now;
        if (!others || running >= stop_wait || now - start >= blocked_wait)
            break;
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(poll_slice);
        Py_END_ALLOW_THREADS
    }
    for (auto *step : exit_stop_steps)
        step();
    Py_RETURN_NONE;
}

PyMethodDef stop_def = {"_stop_native_work", stop_native_work, METH_NOARGS, nullptr};

}  // namespace

PyObject *stopped_text() { return LSP_STR("interpreter shutdown"); }

void install_exit_hooks() {
    if (!stop_type) {
        stop_type = PyErr_NewExceptionWithDoc(
            "lsp_bridge._Shutdown",
            "Sent to the threads inside a bridge method when the interpreter exits.",
            PyExc_BaseException, nullptr);
        if (!stop_type)
            throw nb::python_error();
    }
    // once for the process: the hooks serve every copy of the module
    static bool registered = false;
    if (registered)
        return;
    nb::object atexit = check(PyImport_ImportModule("atexit"));
    call_method(atexit, LSP_STR("register"), {check(PyCFunction_New(&stop_def, nullptr))});
    registered = true;
}

void run_exit_hook_first() {
    // once: the finalizers' own atexit callback is registered by the first
    // of them, and atexit leaves a slot behind for each callback it removes
    static bool moved = false;
    if (moved)
        return;
    nb::object atexit = check(PyImport_ImportModule("atexit"));
    // equal to every earlier one: same function, no self
    nb::object hook = check(PyCFunction_New(&stop_def, nullptr));
    call_method(atexit, LSP_STR("unregister"), {hook});
    call_method(atexit, LSP_STR("register"), {hook});
    moved = true;
}

void forget_exit_hooks() { Py_CLEAR(stop_type); }

void at_exit_stop(void (*fn)()) {
    for (auto *known : exit_stop_steps)
        if (known == fn)
            return;
    exit_stop_steps.push_back(fn);
}

JediLock::JediLock() {
    const unsigned long me = this_thread();
    if (stopped_here())
        throw_stopped();
    {
        std::lock_guard<std::mutex> g(jedi_lock->m);
        if (try_take(*jedi_lock, me))
            return;
    }
    // the wait behind idle work is measured (IdleHold)
    const bool behind_idle = idle_holder.load() != 0;
    const auto waited_from = std::chrono::steady_clock::now();
    struct Waiting {
        Waiting() { ++waiters; }
        ~Waiting() { --waiters; }
    } waiting;
    for (;;) {
        if (stopping)
            throw_stopped();
        bool taken;
        Py_BEGIN_ALLOW_THREADS
        {
            LockState &s = *jedi_lock;
            std::unique_lock<std::mutex> g(s.m);
            s.cv.wait_for(g, wait_slice, [&] { return s.depth == 0 || stopping; });
            taken = !stopping && try_take(s, me);
        }
        Py_END_ALLOW_THREADS
        if (taken) {
            if (behind_idle && idle_report)
                idle_report(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - waited_from)
                                .count());
            return;
        }
        if (PyErr_CheckSignals() < 0)
            throw nb::python_error();
    }
}

JediLock::~JediLock() {
    bool freed;
    {
        std::lock_guard<std::mutex> g(jedi_lock->m);
        freed = --jedi_lock->depth == 0;
    }
    if (freed)
        jedi_lock->cv.notify_all();
}

// The fork handler's steps (fork_handler.cpp). The forking thread takes
// the state's mutex before the fork, so the child's copy of the lock's
// owner and depth is whole; the parent lets go of it after. In the child
// only the forking thread runs on: the lock and the list of method calls
// keep what that thread holds and forget the others, and the waits and
// the idle hold of threads the child does not have are gone.
void jedi_lock_fork_prepare() { jedi_lock->m.lock(); }

void jedi_lock_fork_parent() { jedi_lock->m.unlock(); }

void jedi_lock_fork_child() {
    const unsigned long me = this_thread();
    LockState *old = jedi_lock;
    auto *fresh = new (std::nothrow) LockState;
    if (!fresh) {
        old->m.unlock();  // this thread took it before the fork
    } else {
        if (old->depth > 0 && old->owner == me) {
            fresh->owner = me;
            fresh->depth = old->depth;
        }
        jedi_lock = fresh;  // the old one is left alone, see LockState
    }
    waiters = 0;  // the forking thread is not waiting
    if (idle_holder.load() != me)
        idle_holder = 0;
    inside = nullptr;
    if (this_entry.depth > 0) {
        this_entry.prev = this_entry.next = nullptr;
        inside = &this_entry;
    }
}

int jedi_lock_waiters() { return waiters.load(); }

IdleHold::IdleHold(void (*report)(long long)) {
    idle_report = report;
    idle_holder = this_thread();
}

IdleHold::~IdleHold() { idle_holder = 0; }

bool other_calls_inside(bool (*ours)(unsigned long)) {
    for (Inside *e = inside; e; e = e->next)
        if (!ours(e->thread))
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Method calls, as the exit stop tracks them (call_tracking.hpp)

namespace tracking {

Inside *inside = nullptr;
thread_local Inside this_entry;
PyObject *stop_type = nullptr;
std::atomic<bool> stopping{false};
unsigned long exiting_thread = 0;

bool end_stopped_call(PyObject *result) {
    // asked to stop: the exception, delivered or not, ends here
    PyThreadState_SetAsyncExc(this_thread(), nullptr);
    if (result || !PyErr_ExceptionMatches(stop_type))
        return false;
    drop_error("jedi_lock.cpp: end_stopped_call");
    return true;
}

}  // namespace tracking

}  // namespace lsp
