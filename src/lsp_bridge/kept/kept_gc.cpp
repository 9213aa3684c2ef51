// Full collections and the kept inference state (kept_gc.hpp).
//
// What the kernel sees while a state lives (and this is on): after each full
// collection gc.get_freeze_count() counts what survived it; gc.get_objects()
// and gc.get_referrers() do not see those objects (they look at the three
// generations only); a cycle of objects that were alive at a full
// collection's end and became garbage after it is collected only once the
// state is replaced or released (at most max_requests requests later, or at
// cleanup(), update_sys_paths()), or at the idle worker's refreeze (once the
// freezes after the state's first added more than it took). Objects freed
// by their reference count go as always. Full collections also come from the
// tidying, at request ends and quiet moments (gc.callbacks and
// gc.get_stats() see them), each traversing what the generations hold. None
// of this while the collector is disabled. A kernel that freezes objects itself:
// nothing is frozen here while its freeze holds (before a first freeze here,
// the permanent generation is not empty; after one, the sentinel made then
// was frozen along), and a replaced state unfreezes everything frozen, the
// kernel's too.
#include "kept_gc.hpp"

#include "core/control.hpp"
#include "kept_inference.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace lsp {
namespace {

struct Settle {
    bool enabled = true;
    bool state_lives = false;
    bool ours = false;  // objects frozen here, not unfrozen since
    // a tracked object made right after the last freeze here: in one of the
    // three generations until someone else freezes (owned; dropped at a thaw)
    PyObject *sentinel = nullptr;
    bool collect_due = false;  // a state made (or one dropped) since the last freeze
    bool installed = false;    // the callback is in gc.callbacks
    bool tidy = true;          // tidying on
    unsigned long long freezes = 0, unfreezes = 0, foreign = 0, idle_collections = 0;
    unsigned long long tidy_request = 0, tidy_quiet = 0, tidy_step = 0;  // tidying, by place
    long long idle_ns = 0, idle_max_ns = 0, tidy_max_ns = 0;
    Py_ssize_t frozen_last = 0;
    // what the state's first freeze took, and what later freezes added: some
    // of that is alive at its freeze and garbage soon after (a buffer's parse,
    // replaced at the next keystroke), kept frozen until the next thaw
    Py_ssize_t frozen_base = 0, frozen_since = 0;
    bool refreeze_due = false;  // frozen_since outgrew frozen_base: thaw, collect, freeze
    unsigned long long refreezes = 0;
    unsigned long long held_back = 0;  // full collections whose survivors stayed unfrozen
    // what the tidying collections froze since the state's first freeze: each
    // takes the buffer's newest parse nodes along (20-25 thousand in a big
    // buffer's function), garbage at the next keystroke; tidying stops once
    // that passes half the first freeze, until a refreeze or a new state
    bool tidying = false;  // the collection running is a tidying one
    Py_ssize_t tidy_frozen = 0;
    // the pause of diagnostics runs (CollectorPause)
    bool pause = true;       // on
    int pauses_running = 0;  // runs that paused the collector and have not ended, all threads
    unsigned long long pauses = 0;
    long long pause_collect_max_ns = 0;  // the longest young collection after one
};

// No refreeze for less than this added since the first freeze.
constexpr Py_ssize_t refreeze_min_objects = 100'000;

// A collection at the end of a request traverses at most about this many
// objects (1-1.5 us each); a quiet one starts at fewer, since nobody waits.
constexpr Py_ssize_t tidy_request_objects = 20'000;
constexpr Py_ssize_t tidy_quiet_objects = 10'000;
// After a warming step, whose inferences are most of what it allocated and
// stay with the state: collected and frozen at once, from this many, rather
// than by the collector inside a later request (300-400 ms with a typist's
// pace, where steps ran between the keys).
constexpr Py_ssize_t after_step_objects = 50'000;

// Once a state is frozen, fewer survivors than this stay in the generations
// for a later collection: among them is what dies soon after (a buffer's
// parse nodes, replaced at the next keystroke), which frozen would stay
// until a thaw, and each freeze takes some.
constexpr Py_ssize_t freeze_min_objects = 10'000;

Settle &settle() {
    static Settle s;
    return s;
}

// Tidying's freezes took half of what the state's first freeze did.
bool tidy_budget_spent(const Settle &S) { return S.tidy_frozen > S.frozen_base / 2; }

// A refreeze is asked for, of a frozen state that still lives.
bool refreeze_pending(const Settle &S) { return S.refreeze_due && S.ours && S.state_lives; }

// gc.<name>(), looked up at each use: nothing of the gc module is held, so
// nothing outlives the interpreter's own release of it at exit.
nb::object gc_call(const char *name, PyObject *arg = nullptr) {
    nb::object gc = check(PyImport_ImportModule("gc"));
    nb::object fn = getattr(gc, name);
    return check(arg ? PyObject_CallOneArg(fn.ptr(), arg) : PyObject_CallNoArgs(fn.ptr()));
}

Py_ssize_t freeze_count() {
    nb::object n = gc_call("get_freeze_count");
    const Py_ssize_t v = PyLong_AsSsize_t(n.ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// The number of objects in the three generations (what gc.freeze() would
// move), or -1 when `sentinel` is given and not among them (frozen by
// someone else since it was made). As long as the full collection that
// just ran: it visits what the collection traversed.
Py_ssize_t generations_hold(PyObject *sentinel) {
    nb::object all = gc_call("get_objects");
    if (!PyList_Check(all.ptr()))
        return -1;
    const Py_ssize_t n = PyList_GET_SIZE(all.ptr());
    if (!sentinel)
        return n;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(all.ptr(), i) == sentinel)
            return n;
    return -1;
}

// gc.get_count()[2]: young collections since the last full one (none: the
// oldest generation got nothing since), or -1 when unreadable.
long gen1_collections_since_full() {
    nb::object counts = gc_call("get_count");
    if (!PyTuple_Check(counts.ptr()) || PyTuple_GET_SIZE(counts.ptr()) < 3)
        return -1;
    const long n = PyLong_AsLong(PyTuple_GET_ITEM(counts.ptr(), 2));
    if (n == -1 && PyErr_Occurred())
        throw nb::python_error();
    return n;
}

// One full collection, timed; returns its duration.
long long timed_collection() {
    const auto t = std::chrono::steady_clock::now();
    PyGC_Collect();
    drop_error("kept_gc.cpp: timed_collection");
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                t)
        .count();
}

// Collects when the state is frozen here and the generations hold at least
// `min_objects` with some in the oldest; returns whether it did. Not while
// the kernel has the collector off (gc.disable()): this stands in for the
// collector's own full collections.
// `budgeted`: counted against, and stopped by, the bound on what tidying
// froze (a warming step's collection is bounded by the steps instead).
bool tidy(Py_ssize_t min_objects, unsigned long long &count, bool budgeted = true) {
    Settle &S = settle();
    if (!S.enabled || !S.tidy || !S.installed || !S.state_lives || !S.ours || !PyGC_IsEnabled() ||
        (budgeted && tidy_budget_spent(S)))
        return false;
    if (gen1_collections_since_full() <= 0 || generations_hold(nullptr) < min_objects)
        return false;
    S.tidying = budgeted;
    const long long ns = timed_collection();
    S.tidying = false;
    ++count;
    S.tidy_max_ns = std::max(S.tidy_max_ns, ns);
    return true;
}

void thaw() {
    Settle &S = settle();
    if (!S.ours)
        return;
    S.ours = false;
    Py_CLEAR(S.sentinel);
    gc_call("unfreeze");
    ++S.unfreezes;
}

// gc.callbacks entry: at the end of a full collection, freezes what survived.
PyObject *after_collection(PyObject *, PyObject *args) {
    Settle &S = settle();
    PyObject *phase, *info;
    if (!S.enabled || !S.state_lives || !PyArg_ParseTuple(args, "OO", &phase, &info) ||
        !PyUnicode_Check(phase) || PyUnicode_CompareWithASCIIString(phase, "stop") != 0 ||
        !PyDict_Check(info)) {
        drop_error("kept_gc.cpp: after_collection");
        Py_RETURN_NONE;
    }
    PyObject *generation = PyDict_GetItemString(info, "generation");  // borrowed
    if (!generation || !PyLong_Check(generation) || PyLong_AsLong(generation) != 2) {
        drop_error("kept_gc.cpp: after_collection");
        Py_RETURN_NONE;
    }
    try {
        // gc.get_freeze_count() walks the whole permanent generation (what
        // was frozen here is most of the process): only asked while nothing
        // is frozen here; after that the sentinel tells of another freeze
        Py_ssize_t live = 0;
        bool foreign;
        if (!S.ours) {
            foreign = freeze_count() != 0;
            if (!foreign)
                live = generations_hold(nullptr);
        } else {
            live = generations_hold(S.sentinel);
            foreign = live < 0;
        }
        if (foreign) {
            ++S.foreign;  // someone else froze objects: theirs to manage
        } else if (S.ours && live < freeze_min_objects) {
            ++S.held_back;
        } else {
            gc_call("freeze");
            Py_XSETREF(S.sentinel, check(PyList_New(0)).release().ptr());
            S.frozen_last = live;
            if (!S.ours) {
                S.frozen_base = live;
                S.frozen_since = S.tidy_frozen = 0;
            } else {
                S.frozen_since += live;
                if (S.tidying)
                    S.tidy_frozen += live;
            }
            S.refreeze_due = S.frozen_since > std::max(S.frozen_base, refreeze_min_objects);
            S.ours = true;
            S.collect_due = false;
            ++S.freezes;
        }
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("lsp_bridge: freezing after a full collection");
    }
    drop_error("kept_gc.cpp: after_collection");
    Py_RETURN_NONE;
}

PyMethodDef callback_def = {"_kept_gc_after_collection", after_collection, METH_VARARGS, nullptr};

PyObject *control(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const kwlist[] = {"enabled", "tidy", "pause", nullptr};
    PyObject *enabled = Py_None, *tidy_arg = Py_None, *pause_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$OO:_kept_gc", const_cast<char **>(kwlist),
                                     &enabled, &tidy_arg, &pause_arg))
        return nullptr;
    if (!control::switches_ok({enabled, tidy_arg, pause_arg}))
        return nullptr;
    return c_boundary<PyObject *>(nullptr, [&] {
        Settle &S = settle();
        if (tidy_arg != Py_None)
            S.tidy = tidy_arg == Py_True;
        if (pause_arg != Py_None)
            S.pause = pause_arg == Py_True;
        if (enabled != Py_None) {
            S.enabled = enabled == Py_True;
            if (!S.enabled)
                thaw();
            else if (S.state_lives && !S.ours)
                S.collect_due = true;
        }
        control::Dict r;
        r.flag("enabled", S.enabled);
        r.flag("state_lives", S.state_lives);
        r.flag("frozen", S.ours);
        r.number("frozen_last", S.frozen_last);
        r.count("freezes", S.freezes);
        r.count("unfreezes", S.unfreezes);
        r.count("foreign_freezes", S.foreign);
        r.flag("collect_due", S.collect_due);
        r.count("idle_collections", S.idle_collections);
        r.seconds("idle_collection_max", S.idle_max_ns);
        r.count("refreezes", S.refreezes);
        r.count("held_back", S.held_back);
        r.flag("refreeze_due", S.refreeze_due);
        r.flag("tidy", S.tidy);
        r.number("tidy_frozen", S.tidy_frozen);
        r.flag("tidy_budget_left", !tidy_budget_spent(S));
        r.count("tidy_at_request_end", S.tidy_request);
        r.count("tidy_at_quiet", S.tidy_quiet);
        r.count("tidy_after_step", S.tidy_step);
        r.seconds("tidy_max", S.tidy_max_ns);
        r.flag("pause", S.pause);
        r.count("pauses", S.pauses);
        r.seconds("pause_collect_max", S.pause_collect_max_ns);
        return r.release();
    });
}

PyMethodDef control_def = {
    "_kept_gc", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(control)),
    METH_VARARGS | METH_KEYWORDS,
    "Internal, for tests and benchmarks: switches the freezing of what survives a full "
    "collection while a kept inference state lives on or off (a bool; None leaves it; off "
    "unfreezes what was frozen), the tidying collections with `tidy` and the collector's pause "
    "during diagnostics with `pause`, and returns its counts as a dict."};

}  // namespace

void kept_gc_state_made() {
    Settle &S = settle();
    S.state_lives = true;
    S.collect_due = S.enabled && !S.ours;
}

void kept_gc_state_dropped() {
    Settle &S = settle();
    S.state_lives = false;
    try {
        thaw();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("lsp_bridge: unfreezing a dropped kept state");
    }
    S.collect_due = S.enabled;
}

bool kept_gc_collect_due() {
    const Settle &S = settle();
    const bool refreeze = refreeze_pending(S);
    if (!S.enabled || !S.installed || (!S.collect_due && !refreeze) || !PyGC_IsEnabled())
        return false;
    if (!S.state_lives)
        return true;  // a dropped state's cycles
    // a state worth freezing: past its first requests
    std::size_t entries, max_entries;
    bool in_use;
    kept_inference_fill(entries, max_entries, in_use);
    return !in_use && (refreeze || entries >= 1000);
}

void kept_gc_collect() {
    Settle &S = settle();
    S.collect_due = false;
    if (refreeze_pending(S)) {
        S.refreeze_due = false;
        try {
            // unless another freeze came since ours (the sentinel went with it)
            if (generations_hold(S.sentinel) >= 0) {
                thaw();
                ++S.refreezes;
            }
        } catch (nb::python_error &) {
            count_dropped("kept_gc.cpp: kept_gc_collect");
        }
        drop_error("kept_gc.cpp: kept_gc_collect");
    }
    const long long ns = timed_collection();
    ++S.idle_collections;
    S.idle_ns += ns;
    if (ns > S.idle_max_ns)
        S.idle_max_ns = ns;
}

// Never throws: the request's answer stands, and the exit stop is sent again.
bool tidy_quietly(Py_ssize_t min_objects, unsigned long long &count, bool budgeted = true) {
    bool done = false;
    try {
        done = tidy(min_objects, count, budgeted);
    } catch (nb::python_error &) {
        count_dropped("kept_gc.cpp: tidy_quietly");
    }
    drop_error("kept_gc.cpp: tidy_quietly");
    return done;
}

void kept_gc_request_end() { tidy_quietly(tidy_request_objects, settle().tidy_request); }

bool kept_gc_tidy_quiet() { return tidy_quietly(tidy_quiet_objects, settle().tidy_quiet); }

void kept_gc_after_step() {
    Settle &S = settle();
    if (!S.tidy)
        return;
    if (kept_gc_collect_due() && !S.ours && S.state_lives) {
        kept_gc_collect();  // the state's first freeze, now rather than inside a request
        return;
    }
    tidy_quietly(after_step_objects, S.tidy_step, false);
}

namespace {
// This thread's share of pauses_running (a forked child keeps only its own).
thread_local int pauses_here = 0;
}  // namespace

CollectorPause::CollectorPause() {
    Settle &S = settle();
    if (S.pauses_running == 0) {
        if (!S.pause || !PyGC_IsEnabled())
            return;
        PyGC_Disable();
        ++S.pauses;
    }
    // or another run paused it: resumed when the last ends
    ++S.pauses_running;
    ++pauses_here;
    paused_ = true;
}

CollectorPause::~CollectorPause() {
    Settle &S = settle();
    if (!paused_)
        return;
    --pauses_here;
    if (--S.pauses_running > 0)
        return;
    PyObject *pending = PyErr_GetRaisedException();  // stays pending across this
    PyGC_Enable();
    const auto t = std::chrono::steady_clock::now();
    try {
        gc_call("collect", new_int(0).ptr());
    } catch (nb::python_error &) {
        count_dropped("kept_gc.cpp: ~CollectorPause");
    }
    drop_error("kept_gc.cpp: ~CollectorPause");
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - t)
                             .count();
    S.pause_collect_max_ns = std::max(S.pause_collect_max_ns, ns);
    PyErr_SetRaisedException(pending);
}

void kept_gc_after_fork() {
    Settle &S = settle();
    if (S.pauses_running == pauses_here)
        return;
    // runs of threads the child does not have: resumed as they would have
    S.pauses_running = pauses_here;
    if (S.pauses_running == 0)
        PyGC_Enable();
}

nb::object make_kept_gc_control() {
    Settle &S = settle();
    if (!S.installed) {
        const char *v = std::getenv("LSP_BRIDGE_KEPT_GC");
        if (v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0))
            S.enabled = false;
        nb::object gc = check(PyImport_ImportModule("gc"));
        nb::object callbacks = getattr(gc, "callbacks");
        check_int(
            PyList_Append(callbacks.ptr(), check(PyCFunction_New(&callback_def, nullptr)).ptr()));
        S.installed = true;
    }
    return check(PyCFunction_NewEx(&control_def, nullptr, nullptr));
}

}  // namespace lsp
