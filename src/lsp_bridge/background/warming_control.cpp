// The module's private `_idle_warming()` control (idle_warming.hpp): idle
// warming's switches and bounds set, its counts returned
// (warming_state.hpp).
#include "idle_warming.hpp"

#include "cache/doc_cache.hpp"
#include "core/control.hpp"
#include "warming_state.hpp"
#include "work/parse_cache_repair.hpp"
#include "work/request_work.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace lsp {

namespace {

// Every argument is parsed and checked before any is applied, so a rejected call leaves all
// settings as they were. Only `enabled` may be given by position.
PyObject *control(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const kwlist[] = {"enabled",     "clear",       "idle_delay",
                                         "max_modules", "max_memory",  "workers",
                                         "share",       "split_after", nullptr};
    PyObject *enabled = Py_None, *idle_delay = Py_None, *share = Py_None, *split_after = Py_None;
    int clear = 0;
    Py_ssize_t max_modules = 0;
    long long max_memory = 0, workers = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$pOnLLOO:_idle_warming",
                                     const_cast<char **>(kwlist), &enabled, &clear, &idle_delay,
                                     &max_modules, &max_memory, &workers, &share, &split_after))
        return nullptr;
    double split_s = -1;
    if (!control::seconds_arg(split_after, split_s, "split_after must not be negative"))
        return nullptr;
    // The defaults describe one share that is the whole list. `claims` points into a string owned
    // by the caller's tuple, so it is copied below before the call returns.
    long long part = 0, parts = 1, start = 0;
    const char *claims = nullptr;
    if (share != Py_None &&
        (!PyArg_ParseTuple(share, "LLL|z:share", &part, &parts, &start, &claims) || parts < 1 ||
         part < 0 || part >= parts || start < 0)) {
        // A failed parse has already set its exception; a failed range check has not. A share of
        // (2, 2, 0) parses, fails part < parts and gets the ValueError here.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError,
                            "share must be (part, parts, start[, claims]), part < parts");
        return nullptr;
    }
    // A negative delay stands for "not given", as do -1 for `workers` and 0 for the two bounds:
    // the tests below then leave the setting alone.
    double delay = -1;
    if (!control::value_ok(workers >= -1, "workers must not be negative") ||
        !control::switches_ok({enabled}) ||
        !control::value_ok(max_modules >= 0 && max_memory >= 0,
                           "max_modules and max_memory must be positive") ||
        !control::seconds_arg(idle_delay, delay, "idle_delay must not be negative"))
        return nullptr;
    return c_boundary<PyObject *>(nullptr, [&] {
        Warming &W = warming();
        // Switching off ends the workers at their next check of the flag. Switching on starts none
        // here: start_worker() runs at a bridge's warm-up or its next noted request.
        if (enabled != Py_None)
            W.enabled = enabled == Py_True;
        if (delay >= 0)
            W.idle_delay_ns = static_cast<long long>(delay * 1e9);
        if (max_modules > 0)
            W.max_modules = static_cast<std::size_t>(max_modules);
        if (max_memory > 0)
            W.max_memory = max_memory;
        if (workers >= 0)
            W.workers = workers;
        if (split_s >= 0)
            W.split_expected_ns = static_cast<long long>(split_s * 1e9);
        // What was claimed under an earlier share must not carry over to the new one, so it is
        // emptied with the switch.
        if (share != Py_None) {
            W.share_part = part;
            W.share_parts = parts;
            W.share_start = start;
            W.share_claims = claims ? claims : "";
            W.share_claimed.clear();
        }
        // Counts only: settings and the bridges' queues stay. `busy` is left out because a step
        // under way still decrements it on its way out. With told_failure reset, the next failure
        // is logged at warning again.
        if (clear) {
            W.workers_started = W.steps = W.gave_way = W.modules_done = W.failed = W.waits = 0;
            W.wait_max = 0;
            W.recent_waits.clear();
            W.wait_pos = 0;
            W.done.clear();
            dropped_errors(true);
            told_failure = false;
        }
        // Wakes napping workers, so that they test the new settings now and not at the end of
        // their slice.
        wake();
        control::Dict r;
        std::size_t workers = 0, pending = 0;
        for (const Entry *e : W.entries) {
            // A thread being started counts too, since start_worker() marks the entry before the
            // thread runs.
            workers += e->thread != 0;
            // Texts not yet scanned count as one, however many imports they hold: two queued names
            // and fresh texts give 3. A name stays queued, and counted, until its last step is
            // done.
            if (!e->closed && !e->exhausted)
                pending += e->queue.size() + (e->fresh ? 1 : 0);
        }
        r.flag("enabled", W.enabled);
        r.seconds("idle_delay", W.idle_delay_ns);
        r.count("max_modules", W.max_modules);
        r.count("max_memory", static_cast<unsigned long long>(W.max_memory));
        r.count("workers", workers);
        r.count("doc_workers", static_cast<unsigned long long>(W.workers));
        r.flag("pooled", pooled());
        r.count("store_rereads", doc_cache_rereads());
        r.seconds("split_after", W.split_expected_ns);
        r.count("busy", static_cast<unsigned long long>(W.busy));
        r.count("pending", pending);
        r.count("workers_started", W.workers_started);
        r.count("steps", W.steps);
        r.count("gave_way", W.gave_way);
        r.count("modules_warmed", W.modules_done);
        r.count("failed", W.failed);
        r.put("dropped_errors", dropped_errors(false));
        r.count("parse_saves_pending", deferred_parse_saves());
        // Oldest first, the last 256 at most. A module whose step failed is listed too, as it is
        // not tried again, and the top level appears as an empty name.
        nb::object done = check(PyList_New(0));
        for (const std::string &name : W.done)
            append(done, check(PyUnicode_FromStringAndSize(name.data(),
                                                           static_cast<Py_ssize_t>(name.size()))));
        r.put("warmed", done);
        // Sorted in a copy, because wait_pos indexes the original as a ring. Of the waits 1, 2, 3
        // and 10 the median is w[2], 3. It covers the latest 4096 waits, the maximum all since the
        // last clear.
        std::vector<long long> w = W.recent_waits;
        std::sort(w.begin(), w.end());
        r.count("waits", W.waits);
        r.seconds("wait_median", w.empty() ? 0 : w[w.size() / 2]);
        r.seconds("wait_max", W.wait_max);
        return r.release();
    });
}

PyMethodDef control_def = {
    "_idle_warming", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(control)),
    METH_VARARGS | METH_KEYWORDS,
    "Internal, for tests and benchmarks: switches idle warming on or off (a bool; None leaves "
    "it), resets its counts when `clear` is true, sets the idle time before a step (seconds), "
    "the number of modules a bridge warms and the resident growth (bytes) its steps may add, "
    "the number of documentation worker processes (`workers`, 0: steps in this process), "
    "in a worker the share of a list it documents (`share`: part, parts, first index and "
    "optionally a folder of claims, where each candidate is the first share's to claim it), the "
    "time a list's rest must be expected to take before it is shared out (`split_after`), "
    "and returns the counts as a dict: workers alive, modules pending, steps, steps that gave "
    "way to a request, modules warmed (and the last ones by name), and the waits requests had "
    "behind a step (count, median and max in seconds), and the errors the module dropped on "
    "purpose, by site."};

}  // namespace

nb::object make_idle_warming_control() {
    static bool read_env = false;
    // Once per process: the state is shared, so a later load must not undo what was set through
    // the control since.
    if (!read_env) {
        read_env = true;
        const char *v = std::getenv("LSP_BRIDGE_IDLE_WARMING");
        if (v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0))
            warming().enabled = false;
        warming().workers = default_workers();
        // Registered even with warming off, as saves_wanted() tests the switch itself at each
        // call.
        defer_parse_saves(saves_wanted);
    }
    return check(PyCFunction_NewEx(&control_def, nullptr, nullptr));
}

}  // namespace lsp
