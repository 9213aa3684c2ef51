// One request's stretch of Jedi work (request_work.hpp): the optional time
// limit, and the request named for what Jedi's steps log.
//
// The limit is the process's, as the Jedi lock is: only the lock's holder
// does Jedi work, so at most one armed stretch runs at a time (plus nested
// ones on the same thread, which the outermost covers). A daemon thread,
// "LSP-request-time-limit", started when a limit is first set, sleeps with
// the GIL released until the armed stretch's deadline; then, holding the
// GIL (so the stretch cannot end meanwhile), it sends the working thread
// the exit stop's exception (call_tracking.hpp), again every few
// milliseconds while the stretch runs on (Python code may have caught it,
// or a finalizer dropped it). The stretch's end disarms under the GIL and
// cancels a stop not yet delivered.
//
// A stop must not cut a conversation with Jedi's helper process (a request
// written, its answer not read: the next request would read it), land in
// the finalizer that ends an inference state there (where it would be
// dropped, and the state left behind), or cut a parse pickle being written
// (a truncated cache file): while any thread is inside jedi's
// CompiledSubprocess._send, InferenceStateSubprocess.__del__ or parso's
// cache._save_to_file_system (wrapped when the limit is first set; the
// save is left alone when it is the parse cache repair's, which writes a new
// file and renames it), no stop is sent, and one sent just before is put off
// until the call returns.
#include "core/call_tracking.hpp"
#include "parse_cache_repair.hpp"
#include "request_work.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

namespace lsp {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto resend_slice = std::chrono::milliseconds(20);
// the next look after a stop was held back (in a finalizer, a collection)
constexpr auto retry_slice = std::chrono::milliseconds(2);

struct Watch {
    std::mutex m;
    std::condition_variable cv;  // armed, or the deadline moved
    bool armed = false;
    unsigned long thread = 0;  // the armed stretch's thread
    std::uint64_t generation = 0;
    clock_type::time_point shot;      // when to send the next stop
    bool fired = false;               // a stop was sent to this stretch
    PyThreadState *tstate = nullptr;  // the stretch's thread state
    clock_type::time_point deadline;  // the stretch's limit
    bool collecting = false;          // the collector runs on the stretch's thread
    // when the watcher wakes next (max(): not before it is notified); an arm
    // notifies it only to wake it sooner, so a stretch costs no thread switch
    clock_type::time_point wakes = clock_type::time_point::max();
};

// A forked child replaces it (the watcher thread is not there, and its
// condition variable may count it as waiting): see time_limit_fork_child.
Watch *watch = new Watch;
bool watcher_started = false;
double limit_seconds = 0;     // 0: no limit. Read and set with the GIL held.
unsigned protocol_depth = 0;  // threads inside a wrapped call (GIL held)

thread_local const Call *current_request = nullptr;
thread_local unsigned work_depth = 0;
thread_local bool armed_here = false;    // this thread's outermost stretch is armed
thread_local bool stopped_here = false;  // its last one was stopped, its request not ended
// the collector's thresholds while full collections wait (hold_full_collections):
// the armed stretches are one at a time, so one saved value for the process
nb::object &held_thresholds = *new nb::object;
unsigned long held_by = 0;              // the thread whose stretch holds them
thread_local bool timed_out = false;    // the last stretch of this thread was stopped
thread_local double stopped_limit = 0;  // the limit it was stopped at

// Whether the thread of `tstate` runs a finalizer (a __del__ on its
// stack): a stop raised there would be dropped as unraisable, and the
// finalizer, which may be the caller's, cut short. With the GIL held, while
// the stretch of `tstate` is armed.
bool in_finalizer(PyThreadState *tstate) {
    PyFrameObject *frame = tstate ? PyThreadState_GetFrame(tstate) : nullptr;
    if (!frame)
        return false;  // no Python frame: the stop lands in the first code that runs
    bool found = false;
    while (frame && !found) {
        PyCodeObject *code = PyFrame_GetCode(frame);
        PyObject *name = PyObject_GetAttrString(reinterpret_cast<PyObject *>(code), "co_name");
        Py_DECREF(code);
        if (!name) {
            drop_error("request_work.cpp: in_finalizer");
        } else {
            found = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__del__") == 0;
            Py_DECREF(name);
        }
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    return found;
}

// sys.unraisablehook while a stop is out (quiet_stop_reports): a stop that
// landed in a finalizer or a collector callback anyway (it was sent just
// before one began) is dropped there and reported as unraisable; the report
// is dropped and the stop sent again at once, to land in the request's own
// code. Other reports go to the hook that was set (this function's self).
PyObject *drop_stop_report(PyObject *previous, PyObject *report) {
    PyObject *type = nullptr;
    if (PyObject_GetOptionalAttrString(report, "exc_type", &type) < 0)
        return nullptr;
    const bool ours = type && type == tracking::stop_type;
    Py_XDECREF(type);
    if (!ours)
        return PyObject_CallOneArg(previous, report);
    Watch &w = *watch;
    {
        std::lock_guard<std::mutex> g(w.m);
        if (w.armed && w.thread == tracking::this_thread())
            w.shot = clock_type::now();
    }
    w.cv.notify_all();
    Py_RETURN_NONE;
}

PyMethodDef drop_report_def = {"_drop_stop_report", drop_stop_report, METH_O, nullptr};
PyObject *report_filter = nullptr;  // set as sys.unraisablehook while a stop is out

// Sets the filter, with the GIL held; a failure leaves the hook as it was.
void quiet_stop_reports() {
    if (report_filter)
        return;
    PyObject *previous = PySys_GetObject("unraisablehook");  // borrowed
    if (previous)
        report_filter = PyCFunction_New(&drop_report_def, previous);
    if (report_filter && PySys_SetObject("unraisablehook", report_filter) < 0)
        Py_CLEAR(report_filter);
    drop_error("request_work.cpp: quiet_stop_reports");
}

// Puts back the hook the filter passed reports to, unless it was replaced.
void end_quiet_stop_reports() {
    if (!report_filter)
        return;
    if (PySys_GetObject("unraisablehook") == report_filter)
        PySys_SetObject("unraisablehook", PyCFunction_GET_SELF(report_filter));
    drop_error("request_work.cpp: end_quiet_stop_reports");
    Py_CLEAR(report_filter);
}

// The collector's callbacks, one first and one last in gc.callbacks: from
// the start of a collection on the stretch's thread to the end of its last
// callback no stop is sent, and one sent but not yet raised is taken back
// (to be sent again after it) before any Python code of the collection runs,
// so that none lands in a callback (the caller's) or in a finalizer the
// collection runs.
// Whether a gc.callbacks call's arguments, (phase, info), name `phase`.
bool is_phase(PyObject *args, const char *phase) {
    PyObject *p = PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 2 ? PyTuple_GET_ITEM(args, 0)
                                                                     : nullptr;
    return p && PyUnicode_Check(p) && PyUnicode_CompareWithASCIIString(p, phase) == 0;
}

PyObject *collection_starts(PyObject *, PyObject *args) {
    if (!is_phase(args, "start"))
        Py_RETURN_NONE;
    Watch &w = *watch;
    bool take_back = false;
    {
        std::lock_guard<std::mutex> g(w.m);
        if (w.armed && w.thread == tracking::this_thread()) {
            w.collecting = true;
            take_back = w.fired && !tracking::stopping.load();
        }
    }
    if (take_back)
        PyThreadState_SetAsyncExc(tracking::this_thread(), nullptr);
    Py_RETURN_NONE;
}

PyObject *collection_ends(PyObject *, PyObject *args) {
    if (!is_phase(args, "stop"))
        Py_RETURN_NONE;
    Watch &w = *watch;
    bool resend = false;
    {
        std::lock_guard<std::mutex> g(w.m);
        if (w.collecting && w.thread == tracking::this_thread()) {
            w.collecting = false;
            if (w.armed && w.fired) {
                w.shot = clock_type::now();
                resend = true;
            }
        }
    }
    if (resend)
        w.cv.notify_all();
    Py_RETURN_NONE;
}

PyMethodDef starts_def = {"_request_time_limit_collection_starts", collection_starts, METH_VARARGS,
                          nullptr};
PyMethodDef ends_def = {"_request_time_limit_collection_ends", collection_ends, METH_VARARGS,
                        nullptr};
PyObject *gc_callbacks = nullptr;  // the collector's list (gc.callbacks is always that list)
PyObject *starts_cb = nullptr;
PyObject *ends_cb = nullptr;

// Puts the two callbacks first and last in gc.callbacks (when a limit is
// first set, and at each armed stretch: the caller may have added its own).
void order_collection_callbacks() {
    if (!gc_callbacks)
        return;
    const Py_ssize_t n = PyList_GET_SIZE(gc_callbacks);
    if (n >= 2 && PyList_GET_ITEM(gc_callbacks, 0) == starts_cb &&
        PyList_GET_ITEM(gc_callbacks, n - 1) == ends_cb)
        return;
    for (Py_ssize_t i = PyList_GET_SIZE(gc_callbacks); i-- > 0;) {
        PyObject *cb = PyList_GET_ITEM(gc_callbacks, i);
        if (cb == starts_cb || cb == ends_cb)
            check_int(PyList_SetSlice(gc_callbacks, i, i + 1, nullptr));
    }
    check_int(PyList_Insert(gc_callbacks, 0, starts_cb));
    check_int(PyList_Append(gc_callbacks, ends_cb));
}

void install_collection_callbacks() {
    if (gc_callbacks)
        return;
    nb::object gc = check(PyImport_ImportModule("gc"));
    nb::object list = check(PyObject_GetAttrString(gc.ptr(), "callbacks"));
    if (!PyList_Check(list.ptr())) {
        PyErr_SetString(PyExc_RuntimeError, "gc.callbacks is not a list");
        throw nb::python_error();
    }
    nb::object starts = check(PyCFunction_New(&starts_def, nullptr));
    nb::object ends = check(PyCFunction_New(&ends_def, nullptr));
    // never released: they are the process's, like the watcher
    gc_callbacks = list.release().ptr();
    starts_cb = starts.release().ptr();
    ends_cb = ends.release().ptr();
    order_collection_callbacks();
}

// The watcher's body: never returns (the thread is a daemon and holds no
// reference while it waits).
PyObject *watch_requests(PyObject *, PyObject *) {
    Watch &w = *watch;
    for (;;) {
        unsigned long target = 0;
        std::uint64_t generation = 0;
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> g(w.m);
            for (;;) {
                if (!w.armed) {
                    w.wakes = clock_type::time_point::max();
                    w.cv.wait(g);
                    continue;
                }
                if (clock_type::now() >= w.shot) {
                    target = w.thread;
                    generation = w.generation;
                    break;
                }
                w.wakes = w.shot;
                w.cv.wait_until(g, w.shot);
            }
        }
        Py_END_ALLOW_THREADS
        bool send = false;
        {
            std::lock_guard<std::mutex> g(w.m);
            if (w.armed && w.generation == generation) {
                w.shot = clock_type::now() + resend_slice;
                if (protocol_depth == 0 && !tracking::stopping.load() && tracking::stop_type) {
                    if (!w.collecting && !in_finalizer(w.tstate)) {
                        w.fired = true;
                        send = true;
                    } else {
                        w.shot = clock_type::now() + retry_slice;
                    }
                }
            }
        }
        if (send) {
            quiet_stop_reports();
            PyThreadState_SetAsyncExc(target, tracking::stop_type);
        }
    }
}

PyMethodDef watch_def = {"_watch_requests", watch_requests, METH_NOARGS, nullptr};

void start_watcher() {
    if (watcher_started)
        return;
    nb::object threading = check(PyImport_ImportModule("threading"));
    nb::object target = check(PyCFunction_New(&watch_def, nullptr));
    nb::object kwargs = check(PyDict_New());
    check_int(PyDict_SetItemString(kwargs.ptr(), "target", target.ptr()));
    nb::object name = new_str("LSP-request-time-limit");
    check_int(PyDict_SetItemString(kwargs.ptr(), "name", name.ptr()));
    check_int(PyDict_SetItemString(kwargs.ptr(), "daemon", Py_True));
    nb::object thread_type = check(PyObject_GetAttrString(threading.ptr(), "Thread"));
    nb::object empty = check(PyTuple_New(0));
    nb::object thread = check(PyObject_Call(thread_type.ptr(), empty.ptr(), kwargs.ptr()));
    check(PyObject_CallMethod(thread.ptr(), "start", nullptr));
    watcher_started = true;
}

// A wrapped call during which no stop is sent: the original function
// is the wrapper's self. A stop sent before the call but delivered at its
// first instruction (the first point where a pending stop is raised) found
// it with nothing done: it is called again and the stop sent anew, to land
// after it.
PyObject *unstoppable_call(PyObject *original, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    ++protocol_depth;
    PyObject *result = PyObject_Vectorcall(original, args, nargsf, kwnames);
    bool deferred = false;
    if (!result && tracking::stop_type && PyErr_ExceptionMatches(tracking::stop_type) &&
        !tracking::stopping.load()) {
        drop_error("request_work.cpp: unstoppable_call");
        deferred = true;
        result = PyObject_Vectorcall(original, args, nargsf, kwnames);
    }
    --protocol_depth;
    if (deferred)
        PyThreadState_SetAsyncExc(tracking::this_thread(), tracking::stop_type);
    return result;
}

PyMethodDef unstoppable_def = {
    "unstoppable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unstoppable_call)),
    METH_FASTCALL | METH_KEYWORDS,
    "The wrapped function, during which a request's time limit sends no stop."};

// Replaces `owner.name` (a plain function in `own`, its namespace) with the
// wrapper; `method` makes it bind as the function did. False when it is not
// a plain function there.
bool wrap_unstoppable(nb::handle owner, PyObject *own, const char *name, bool method) {
    PyObject *original = own ? PyDict_GetItemString(own, name) : nullptr;
    if (!original || !PyFunction_Check(original))
        return false;
    nb::object fn = check(PyCFunction_NewEx(&unstoppable_def, original, nullptr));
    if (method)
        fn = check(PyInstanceMethod_New(fn.ptr()));
    check_int(PyObject_SetAttrString(owner.ptr(), name, fn.ptr()));
    return true;
}

// Once for the process, before the first limit is set.
void protect_conversations() {
    static bool done = false;
    if (done)
        return;
    nb::object subprocess = check(PyImport_ImportModule("jedi.inference.compiled.subprocess"));
    nb::object cls = check(PyObject_GetAttrString(subprocess.ptr(), "CompiledSubprocess"));
    PyObject *cls_dict = PyType_Check(cls.ptr())
                             ? PyType_GetDict(reinterpret_cast<PyTypeObject *>(cls.ptr()))
                             : nullptr;
    nb::object cls_ns = nb::steal(cls_dict);
    nb::object state_cls = check(
        PyObject_GetAttrString(subprocess.ptr(), "InferenceStateSubprocess"));
    PyObject *state_dict = PyType_Check(state_cls.ptr())
                               ? PyType_GetDict(reinterpret_cast<PyTypeObject *>(state_cls.ptr()))
                               : nullptr;
    nb::object state_ns = nb::steal(state_dict);
    nb::object cache = check(PyImport_ImportModule("parso.cache"));
    PyObject *cache_ns = PyModule_GetDict(cache.ptr());
    // both checked before either is replaced
    auto is_function = [](PyObject *ns, const char *name) {
        PyObject *f = ns ? PyDict_GetItemString(ns, name) : nullptr;
        return f && PyFunction_Check(f);
    };
    const bool atomic_saves = parse_cache_saves_atomically();
    if (!is_function(cls_dict, "_send") || !is_function(state_dict, "__del__") ||
        (!atomic_saves && !is_function(cache_ns, "_save_to_file_system"))) {
        PyErr_SetString(PyExc_RuntimeError,
                        "a request time limit needs jedi's CompiledSubprocess._send, "
                        "InferenceStateSubprocess.__del__ and parso's cache._save_to_file_system "
                        "as plain functions, to keep a stop out of them");
        throw nb::python_error();
    }
    wrap_unstoppable(cls, cls_dict, "_send", true);
    wrap_unstoppable(state_cls, state_dict, "__del__", true);
    if (!atomic_saves)
        wrap_unstoppable(cache, cache_ns, "_save_to_file_system", false);
    done = true;
}

nb::object limit_value() {
    return limit_seconds > 0 ? check(PyFloat_FromDouble(limit_seconds)) : none();
}

// set_request_time_limit(seconds): see the docstring.
PyObject *set_limit(PyObject *, PyObject *arg) {
    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        double seconds = 0;
        if (arg != Py_None) {
            // a bool is an int to Python, but True is no number of seconds
            if ((!PyLong_Check(arg) && !PyFloat_Check(arg)) || PyBool_Check(arg)) {
                PyErr_Format(PyExc_TypeError,
                             "set_request_time_limit() argument must be int, float or None, not %T",
                             arg);
                throw nb::python_error();
            }
            seconds = PyFloat_AsDouble(arg);
            if (seconds == -1.0 && PyErr_Occurred())
                throw nb::python_error();
            if (!std::isfinite(seconds) || seconds < 0) {
                PyErr_SetString(PyExc_ValueError,
                                "the request time limit must be a finite number of seconds >= 0, "
                                "or None");
                throw nb::python_error();
            }
        }
        nb::object previous = limit_value();
        if (seconds > 0) {
            protect_conversations();
            install_collection_callbacks();
            start_watcher();
        }
        limit_seconds = seconds;
        return previous.release().ptr();
    });
}

PyMethodDef limit_def = {
    "set_request_time_limit", set_limit, METH_O,
    "set_request_time_limit($module, seconds, /)\n--\n\n"
    "Limit the Jedi work of each completion, hover and signature-help request to `seconds` "
    "(int or float, not bool; 0 or None: no limit, the default). A request that runs past it is "
    "stopped and returns its empty result with \"error\" saying it ran out of time. Applies "
    "to the whole process, from the next request on. Returns the previous limit (None when "
    "there was none)."};

// While an armed stretch runs, the collector makes no automatic full
// collection: one is a single C call no stop can cut, seconds long next to
// a big heap (parso's trees of every module parsed), and started before the
// limit it ran on past it. The oldest generation's threshold is raised for
// the stretch (young collections go on) and put back at its end, unless the
// caller set others meanwhile; the full collection comes at the first
// allocation after the request that finds it due. `saved` gets the
// thresholds as they were (left empty when they cannot be read). Never throws.
constexpr long held_threshold = 1L << 30;

void hold_full_collections(nb::object &saved) {
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *gc = PyImport_ImportModule("gc");
    PyObject *now = gc ? PyObject_CallMethod(gc, "get_threshold", nullptr) : nullptr;
    if (now && PyTuple_Check(now) && PyTuple_GET_SIZE(now) == 3) {
        PyObject *set = PyObject_CallMethod(gc, "set_threshold", "OOl", PyTuple_GET_ITEM(now, 0),
                                            PyTuple_GET_ITEM(now, 1), held_threshold);
        if (set)
            saved = nb::steal(now), now = nullptr;
        Py_XDECREF(set);
    }
    Py_XDECREF(now);
    Py_XDECREF(gc);
    drop_error("request_work.cpp: hold_full_collections");
    PyErr_SetRaisedException(pending);
}

void release_full_collections(nb::object &saved) {
    if (!saved.is_valid())
        return;
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *gc = PyImport_ImportModule("gc");
    PyObject *now = gc ? PyObject_CallMethod(gc, "get_threshold", nullptr) : nullptr;
    PyObject *third = now && PyTuple_Check(now) && PyTuple_GET_SIZE(now) == 3
                          ? PyTuple_GET_ITEM(now, 2)
                          : nullptr;
    if (third && PyLong_Check(third) && PyLong_AsLong(third) == held_threshold) {
        PyObject *set = PyObject_CallMethod(gc, "set_threshold", "OOO", PyTuple_GET_ITEM(now, 0),
                                            PyTuple_GET_ITEM(now, 1),
                                            PyTuple_GET_ITEM(saved.ptr(), 2));
        Py_XDECREF(set);
    }
    Py_XDECREF(now);
    Py_XDECREF(gc);
    drop_error("request_work.cpp: release_full_collections");
    PyErr_SetRaisedException(pending);
    saved.reset();
}

// After a stretch that ended within its limit: the parse cache saves put
// off during it (armed_here), while its time lasts; the rest wait for the
// next stretch, an idle warming worker or the exit. No exception leaves.
void write_put_off_saves(clock_type::time_point deadline) {
    if (!deferred_parse_saves())
        return;
    PyObject *pending = PyErr_GetRaisedException();  // none expected; kept as it was
    try {
        while (clock_type::now() < deadline && write_deferred_parse_save()) {}
    } catch (nb::python_error &e) {
        // an interrupt during a save: raised again at the next check
        if (e.matches(PyExc_KeyboardInterrupt))
            PyErr_SetInterrupt();
        else
            count_dropped("request_work.cpp: write_put_off_saves");
    } catch (...) {
        count_dropped("request_work.cpp: write_put_off_saves");
    }
    drop_error("request_work.cpp: write_put_off_saves");
    PyErr_SetRaisedException(pending);
}

}  // namespace

bool request_work_armed_here() { return armed_here; }

RequestWork::RequestWork(const Call &c) : previous_(current_request) {
    if (work_depth == 0 && limit_seconds > 0)
        start_watcher();  // a forked child has none yet
    current_request = &c;
    if (work_depth++ > 0 || limit_seconds <= 0)
        return;
    timed_out = false;
    const auto limit = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(limit_seconds));
    if (!held_thresholds.is_valid()) {
        hold_full_collections(held_thresholds);
        held_by = tracking::this_thread();
    }
    stopped_here = false;
    order_collection_callbacks();
    Watch &w = *watch;
    bool wake;
    {
        std::lock_guard<std::mutex> g(w.m);
        w.armed = true;
        w.thread = tracking::this_thread();
        w.tstate = PyThreadState_Get();
        ++w.generation;
        w.fired = false;
        w.collecting = false;
        w.shot = w.deadline = clock_type::now() + limit;
        wake = w.shot < w.wakes;
    }
    if (wake)
        w.cv.notify_all();
    armed_ = true;
    armed_here = true;
    armed_limit_ = limit_seconds;
}

RequestWork::~RequestWork() {
    current_request = previous_;
    --work_depth;
    if (!armed_)
        return;
    armed_here = false;
    bool fired;
    clock_type::time_point deadline;
    {
        std::lock_guard<std::mutex> g(watch->m);
        fired = watch->fired;
        deadline = watch->deadline;
        watch->armed = false;
        watch->tstate = nullptr;
        watch->collecting = false;
    }
    if (fired) {
        // a stop not yet delivered ends here (an exit stop is sent again)
        PyThreadState_SetAsyncExc(tracking::this_thread(), nullptr);
        timed_out = true;
        stopped_limit = armed_limit_;
    }
    end_quiet_stop_reports();
    if (fired) {
        stopped_here = true;  // full collections wait for request_work_done()
        return;
    }
    if (held_by == tracking::this_thread())
        release_full_collections(held_thresholds);
    write_put_off_saves(deadline);
}

bool request_work_stopped_here() { return stopped_here; }

// The watch's mutex is taken before a fork (fork_handler.cpp), so the
// child's copy is whole; the child makes a new one, the old one left alone.
void time_limit_fork_prepare() { watch->m.lock(); }

void time_limit_fork_parent() { watch->m.unlock(); }

void time_limit_fork_child() {
    Watch *old = watch;
    auto *fresh = new (std::nothrow) Watch;
    if (fresh)
        watch = fresh;
    else
        old->m.unlock();  // this thread took it before the fork
    watcher_started = false;
    protocol_depth = 0;
}

void request_work_after_fork() {
    // the stretch of another thread, which the child does not have
    if (held_thresholds.is_valid() && held_by != tracking::this_thread()) {
        held_by = tracking::this_thread();
        release_full_collections(held_thresholds);
    }
    if (!armed_here)
        end_quiet_stop_reports();
}

void request_work_done() {
    stopped_here = false;
    if (held_by == tracking::this_thread())
        release_full_collections(held_thresholds);
}

const Call *RequestWork::current() { return current_request; }

bool ran_out_of_time(nb::python_error &e) {
    if (!timed_out || work_depth > 0 || tracking::stopping.load() || !tracking::stop_type ||
        !e.matches(tracking::stop_type))
        return false;
    timed_out = false;
    return true;
}

nb::python_error time_limit_error() {
    nb::object limit = check(PyFloat_FromDouble(stopped_limit));
    PyErr_Format(PyExc_TimeoutError,
                 "request ran out of time: its Jedi work ran past the time limit of %S s",
                 limit.ptr());
    return nb::python_error();
}

nb::object make_time_limit_control(nb::handle module_name) {
    return check(PyCFunction_NewEx(&limit_def, nullptr, module_name.ptr()));
}

}  // namespace lsp
