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
#include "call_tracking.hpp"
#include "request_work.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lsp {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto resend_slice = std::chrono::milliseconds(20);

struct Watch {
    std::mutex m;
    std::condition_variable cv;  // armed, or the deadline moved
    bool armed = false;
    unsigned long thread = 0;  // the armed stretch's thread
    std::uint64_t generation = 0;
    clock_type::time_point shot;  // when to send the next stop
    bool fired = false;           // a stop was sent to this stretch
    // when the watcher wakes next (max(): not before it is notified); an arm
    // notifies it only to wake it sooner, so a stretch costs no thread switch
    clock_type::time_point wakes = clock_type::time_point::max();
};

// A forked child replaces it (the watcher thread is not there, and the
// mutex may have been held by it): see forget_in_child.
Watch *watch = new Watch;
bool watcher_started = false;
double limit_seconds = 0;     // 0: no limit. Read and set with the GIL held.
unsigned protocol_depth = 0;  // threads inside a wrapped call (GIL held)

thread_local const Call *current_request = nullptr;
thread_local unsigned work_depth = 0;
thread_local bool timed_out = false;    // the last stretch of this thread was stopped
thread_local double stopped_limit = 0;  // the limit it was stopped at

void forget_in_child() {
    watch = new Watch;  // the old one is left alone
    watcher_started = false;
    protocol_depth = 0;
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
                    w.fired = true;
                    send = true;
                }
            }
        }
        if (send)
            PyThreadState_SetAsyncExc(target, tracking::stop_type);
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
        PyErr_Clear();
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
            if (!PyLong_Check(arg) && !PyFloat_Check(arg)) {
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
    "(int or float; 0 or None: no limit, the default). A request that runs past it is "
    "stopped and returns its empty result with \"error\" saying it ran out of time. Applies "
    "to the whole process, from the next request on. Returns the previous limit (None when "
    "there was none)."};

}  // namespace

RequestWork::RequestWork(const Call &c) : previous_(current_request) {
    if (work_depth == 0 && limit_seconds > 0)
        start_watcher();  // a forked child has none yet
    current_request = &c;
    if (work_depth++ > 0 || limit_seconds <= 0)
        return;
    timed_out = false;
    const auto limit = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(limit_seconds));
    Watch &w = *watch;
    bool wake;
    {
        std::lock_guard<std::mutex> g(w.m);
        w.armed = true;
        w.thread = tracking::this_thread();
        ++w.generation;
        w.fired = false;
        w.shot = clock_type::now() + limit;
        wake = w.shot < w.wakes;
    }
    if (wake)
        w.cv.notify_all();
    armed_ = true;
    armed_limit_ = limit_seconds;
}

RequestWork::~RequestWork() {
    current_request = previous_;
    --work_depth;
    if (!armed_)
        return;
    bool fired;
    {
        std::lock_guard<std::mutex> g(watch->m);
        fired = watch->fired;
        watch->armed = false;
    }
    if (fired) {
        // a stop not yet delivered ends here (an exit stop is sent again)
        PyThreadState_SetAsyncExc(tracking::this_thread(), nullptr);
        timed_out = true;
        stopped_limit = armed_limit_;
    }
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
    static bool registered = false;
    if (!registered) {
        if (pthread_atfork(nullptr, nullptr, forget_in_child) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "pthread_atfork failed");
            throw nb::python_error();
        }
        registered = true;
    }
    return check(PyCFunction_NewEx(&limit_def, nullptr, module_name.ptr()));
}

}  // namespace lsp
