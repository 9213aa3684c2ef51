// Idle warming (idle_warming.hpp).
//
// Each bridge whose warm-up has run gets one worker, a daemon thread named
// "LSP-idle-warming" that holds the bridge only through a weak reference
// between steps, so a bridge dropped without cleanup() is still freed. The
// worker is inside a method call for the exit stop (call_tracking.hpp) for
// its whole life: interpreter exit stops it like any request.
//
// A step runs only while the process is idle: no thread but the workers is
// inside a bridge method, nobody waits for the Jedi lock, the last request
// ended at least idle_delay ago, and the bridge is the one that made the
// last request (two bridges warming in turn would replace the kept state at
// each step). A step is one module's completion, `import X\nX.`, documented
// as get_completions documents it; between candidates it gives way as soon
// as any of that no longer holds, keeping what it documented so far, and the
// module is taken up again at the next idle moment (its complete() is then
// answered from the kept state and the documented candidates from the
// cache). What a request waited for the Jedi lock behind a step is recorded.
//
// Bounds: max_modules steps' modules per bridge, max_memory bytes of
// resident growth over the worker's steps (Linux; elsewhere unmeasured),
// and never past half the kept state's memo bound (the state would be
// rebuilt, losing what was warmed).
//
// The state the files share is in warming_state.hpp; what goes to the
// documentation workers is warming_pool.cpp's, the private control
// warming_control.cpp's.
#include "idle_warming.hpp"

#include "core/call_tracking.hpp"
#include "core/class_table.hpp"
#include "cache/doc_cache.hpp"
#include "cache/doc_store.hpp"
#include "kept/kept_gc.hpp"
#include "kept/kept_inference.hpp"
#include "core/jedi_lock.hpp"
#include "core/module_state.hpp"
#include "work/parse_cache_repair.hpp"
#include "work/request_work.hpp"
#include "warming_modules.hpp"
#include "warming_state.hpp"
#include "workspace/workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace lsp {
namespace warm {

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Resident set size in bytes, or -1 where it cannot be read.
long long resident_bytes() {
#if defined(__linux__)
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    if (n != 2)
        return -1;
    return resident * static_cast<long long>(::sysconf(_SC_PAGESIZE));
#else
    return -1;
#endif
}

Warming &warming() {
    static Warming *w = new Warming;  // never destroyed: it holds Python objects
    return *w;
}

void wake() {
    Warming &W = warming();
    { std::lock_guard<std::mutex> g(W.m); }
    W.cv.notify_all();
}

// Whether the steps go to the documentation workers: they hand their records
// over through the cache on disk, so only while it is on.
bool pooled() {
    const Warming &W = warming();
    return W.enabled && W.workers > 0 && !tracking::stopping.load() && !store::directory().empty();
}

bool alive(const Entry &e, nb::object *bridge = nullptr) {
    PyObject *o = nullptr;
    if (PyWeakref_GetRef(e.ref.ptr(), &o) < 0) {
        drop_error("idle_warming.cpp: alive");
        return false;
    }
    if (!o)
        return false;
    if (bridge)
        *bridge = nb::steal(o);
    else
        Py_DECREF(o);
    return true;
}

// The entry of `bridge`, made when `make`; dead entries without a worker go.
Entry *entry_of(nb::handle bridge, bool make) {
    Warming &W = warming();
    Entry *found = nullptr;
    for (std::size_t i = 0; i < W.entries.size();) {
        Entry *e = W.entries[i];
        nb::object o;
        const bool live = alive(*e, &o);
        if (!live && e->thread == 0) {
            if (W.last == e)
                W.last = nullptr;
            W.entries.erase(W.entries.begin() + static_cast<std::ptrdiff_t>(i));
            delete e;
            continue;
        }
        if (live && o.ptr() == bridge.ptr())
            found = e;
        ++i;
    }
    if (found || !make)
        return found;
    nb::object ref = check(PyWeakref_NewRef(bridge.ptr(), nullptr));
    auto *e = new Entry;
    e->ref = std::move(ref);
    e->map_texts = check(PyList_New(0));
    e->queue.push_back("");  // the top level of a plain buffer first
    e->queued.insert("");
    W.entries.push_back(e);
    return e;
}

bool is_worker(unsigned long thread) {
    for (const Entry *e : warming().entries)
        if (e->thread == thread)
            return true;
    return false;
}

thread_local Entry *current = nullptr;  // the worker's own entry

// Whether a warming step should stop at its next candidate.
bool give_way() {
    return tracking::stopping.load() || current->closed || !warming().enabled ||
           jedi_lock_waiters() > 0 || other_calls_inside(is_worker);
}

// A quiet moment for the collector's tidying (kept_gc.hpp): once after each
// request, shortly after it, while no request runs or waits.
constexpr long long quiet_delay_ns = 20'000'000;

bool quiet_now() {
    const Warming &W = warming();
    return W.tidied_after != W.last_request_ns && now_ns() - W.last_request_ns >= quiet_delay_ns &&
           jedi_lock_waiters() == 0 && !other_calls_inside(is_worker);
}

bool idle_now(const Entry &e) {
    const Warming &W = warming();
    return (W.last == nullptr || W.last == &e) &&
           now_ns() - std::max(W.last_request_ns, W.last_request_end_ns) >= W.idle_delay_ns &&
           jedi_lock_waiters() == 0 && !other_calls_inside(is_worker);
}

// ---------------------------------------------------------------------------
// Candidates: the modules imported by the texts seen (their names found by
// warming_modules.hpp)

bool in_workspace(const Entry &e, nb::handle bridge, const std::string &top) {
    if (e.workspace.count(top))
        return true;
    PyObject *temp = nullptr;
    if (PyObject_GetOptionalAttrString(bridge.ptr(), "_temp_dir", &temp) <= 0) {
        drop_error("idle_warming.cpp: in_workspace");
        return true;  // closed, or unreadable: nothing to warm there
    }
    nb::object hold = nb::steal(temp);
    if (temp == Py_None)
        return true;
    PyObject *name = PyObject_GetAttrString(temp, "name");
    if (!name || !PyUnicode_Check(name)) {
        Py_XDECREF(name);
        drop_error("idle_warming.cpp: in_workspace");
        return true;
    }
    nb::object dir = nb::steal(name);
    const char *d = PyUnicode_AsUTF8(dir.ptr());
    if (!d) {
        drop_error("idle_warming.cpp: in_workspace");
        return true;
    }
    struct stat st;
    const std::string base = std::string(d) + "/" + top;
    return ::stat((base + ".py").c_str(), &st) == 0 || ::stat(base.c_str(), &st) == 0;
}

void queue_name(Entry &e, nb::handle bridge, const std::string &name) {
    if (!dotted_name(name) || e.queued.count(name))
        return;
    const std::string top = name.substr(0, name.find('.'));
    if (top == "__future__" || in_workspace(e, bridge, top))
        return;
    // the package first, then its submodule
    if (top != name && !e.queued.count(top)) {
        e.queued.insert(top);
        e.queue.push_back(top);
    }
    e.queued.insert(name);
    e.queue.push_back(name);
}

// Takes the names imported by the texts seen since the last scan.
void scan(Entry &e, nb::handle bridge) {
    std::vector<std::string> names;
    auto read = [&](PyObject *text) {
        Py_ssize_t n;
        const char *s = PyUnicode_AsUTF8AndSize(text, &n);
        if (!s) {
            drop_error("idle_warming.cpp: scan");  // lone surrogates: nothing read from this text
            return;
        }
        imports_of(s, static_cast<std::size_t>(n), names);
    };
    if (e.fresh) {
        e.fresh = false;
        nb::object code = std::move(e.code);
        nb::object texts = e.map_texts;
        if (code.is_valid())
            read(code.ptr());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts.ptr()); ++i)
            read(PyList_GET_ITEM(texts.ptr(), i));
    }
    for (const std::string &name : names)
        queue_name(e, bridge, name);
    if (e.queue.empty() && !e.persisted_read) {
        e.persisted_read = true;
        for (const std::string &name : persisted_cache_modules())
            queue_name(e, bridge, name);
    }
}

// ---------------------------------------------------------------------------
// The worker

bool bounds_reached(Entry &e) {
    Warming &W = warming();
    std::size_t entries, max_entries;
    bool in_use;
    kept_inference_fill(entries, max_entries, in_use);
    return e.steps_started >= W.max_modules || (W.max_memory > 0 && e.grown > W.max_memory) ||
           entries > max_entries / 2;
}

// A module is warmed when a whole step of it after the first stores nothing
// new in the documentation cache (what a step reads after Jedi's inference
// budget ran out is not stored, so the first steps of a big module store
// part of it, the very first sometimes nothing), or after this many whole
// steps.
constexpr int max_rounds = 6;

// A worker's failure (a step's, or the worker's own when `module` is
// null), which warming absorbs: the process's first at warning, the rest at
// debug. Logging that fails is counted as a dropped error.
bool told_failure = false;

void worker_failed(const Call &c, const std::string *module, nb::python_error &e) {
    guard(
        [&] {
            nb::object reason = check(PyObject_Str(e.value().ptr()));
            nb::object kind = check(
                PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(e.value().ptr())),
                                       "__name__"));
            PyObject *level = told_failure ? LSP_DEBUG : LSP_WARNING;
            told_failure = true;
            if (module) {
                nb::object name = check(
                    PyUnicode_FromStringAndSize(module->data(),
                                                static_cast<Py_ssize_t>(module->size())));
                log(c, level, LSP_STR("[LSP] Idle warming of module %r failed (%s: %s)"),
                    {name, kind, reason});
            } else {
                log(c, level, LSP_STR("[LSP] Idle warming worker failed (%s: %s)"), {kind, reason});
            }
        },
        [](nb::python_error &) { count_dropped("idle_warming.cpp: worker_failed"); });
}

WarmingStep warming_step_set = nullptr;  // set_warming_step

bool warming_step(Call &c, bool (*give_way)()) {
    return warming_step_set ? warming_step_set(c, give_way) : false;
}

// Warms `name` ("" the top level) for `bridge`. True when it was read whole
// and stored nothing new (or failed: it is not tried again).
bool step(nb::handle module, nb::handle bridge, const std::string &name) {
    Warming &W = warming();
    std::string code = name.empty() ? std::string() : "import " + name + "\n" + name + ".";
    nb::object text = check(
        PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
    nb::object line = new_int(name.empty() ? 1 : 2);
    nb::object column = new_int(name.empty() ? 0 : static_cast<long long>(name.size()) + 1);
    Call c;
    c.self = bridge.ptr();
    c.globals = PyModule_GetDict(module.ptr());
    c.state = &module_state(module.ptr());
    c.decl = &preload_corvane_module_decl;
    c.argv[arg_code] = text.ptr();
    c.argv[arg_line] = line.ptr();
    c.argv[arg_column] = column.ptr();
    c.argv[arg_path] = c.argv[arg_modules] = c.argv[arg_dirty] = Py_None;
    ++W.steps;
    struct Busy {
        Busy() { ++warming().busy; }
        ~Busy() { --warming().busy; }
    } busy;
    const long long before = resident_bytes();
    const unsigned long long stored = doc_cache_stores(c.state->doc_cache);
    bool failed = false;
    const bool whole = guard([&] { return warming_step(c, give_way); },
                             [&](nb::python_error &e) {
                                 ++W.failed;
                                 failed = true;
                                 worker_failed(c, &name, e);
                                 return true;
                             });
    const long long after = resident_bytes();
    if (before >= 0 && after > before)
        current->grown += after - before;
    if (!whole) {
        ++W.gave_way;
        return false;
    }
    // the first step of a module may store nothing at all (its budget ran out
    // before the first candidate was read): two at least
    const int rounds = ++current->rounds;
    return failed || rounds >= max_rounds ||
           (rounds >= 2 && doc_cache_stores(c.state->doc_cache) == stored);
}

// Sleeps a slice with the GIL released, woken early by wake().
void nap(std::chrono::milliseconds slice) {
    Warming &W = warming();
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> g(W.m);
        W.cv.wait_for(g, slice);
    }
    Py_END_ALLOW_THREADS
}

// Whether parso's cache saves are put off to an idle moment: while a worker
// runs that will write them (request_work.hpp). A save is a pickle of the
// whole tree, several ms for a big module: numpy's first documented list
// saves over a hundred.
bool saves_wanted() {
    const Warming &W = warming();
    if (!W.enabled || tracking::stopping.load() || pooled())  // the workers read them
        return false;
    for (const Entry *e : W.entries)
        if (e->thread != 0 && !e->closed && !e->exhausted)
            return true;
    return false;
}

// Writes the deferred saves under the Jedi lock (a request waiting for it
// is reported as one behind a step), one at a time, until none is left or
// `stop()`.
template <class Stop> void write_saves(Stop &&stop) {
    if (!deferred_parse_saves() || stop())
        return;
    JediLock lock;
    IdleHold hold(idle_wait_report);
    while (!stop() && write_deferred_parse_save()) {}
}

// On the way out of a worker at its bounds, its bridge still open: the
// saves left, unless a request or the exit stop comes. A worker ended by
// cleanup, a dropped bridge or the switch leaves them to another worker or
// to the write at exit.
void write_saves_left() {
    write_saves([] {
        return tracking::stopping.load() || jedi_lock_waiters() > 0 ||
               other_calls_inside(is_worker);
    });
}

void run_worker(nb::handle module, Entry &e) {
    Warming &W = warming();
    for (;;) {
        if (tracking::stopping.load() || e.closed || !W.enabled || e.exhausted)
            return;
        nb::object bridge;
        if (!alive(e, &bridge))
            return;
        if (quiet_now()) {
            W.tidied_after = W.last_request_ns;
            if (kept_gc_tidy_quiet())
                continue;
        }
        if (pooled()) {
            // the workers warm: here only the quiet moments' tidying
            bridge = nb::object();
            nap(std::chrono::milliseconds(20));
            continue;
        }
        if (!idle_now(e)) {
            bridge = nb::object();
            nap(std::chrono::milliseconds(20));
            continue;
        }
        if (deferred_parse_saves()) {
            write_saves(give_way);
            continue;
        }
        scan(e, bridge);
        if (e.queue.empty() || bounds_reached(e)) {
            bridge = nb::object();
            if (kept_gc_collect_due()) {
                kept_gc_collect();
                continue;
            }
            if (!e.queue.empty()) {
                e.exhausted = true;
                write_saves_left();
                return;
            }
            nap(std::chrono::milliseconds(200));
            continue;
        }
        const std::string name = e.queue.front();
        const bool whole = step(module, bridge, name);
        if (idle_now(e))
            kept_gc_after_step();
        if (whole) {
            e.queue.pop_front();
            e.rounds = 0;
            ++e.steps_started;
            ++W.modules_done;
            if (W.done.size() >= 256)
                W.done.erase(W.done.begin());
            W.done.push_back(name);
        }
        if (e.closed) {
            // a cleanup() while the step held the state could not drop it
            PyObject *project = nullptr;
            if (PyObject_GetOptionalAttrString(bridge.ptr(), "_jedi_project", &project) > 0)
                kept_inference_release(nb::steal(project));
            drop_error("idle_warming.cpp: run_worker");
            return;
        }
    }
}

PyObject *worker_main(PyObject *module, PyObject *ref) {
    Entry *e = nullptr;
    for (Entry *x : warming().entries)
        if (x->ref.ptr() == ref)
            e = x;
    if (!e)
        Py_RETURN_NONE;
    e->thread = tracking::this_thread();
    bool outermost;
    PyObject *result = nullptr;
    if (enter_call(outermost)) {
        current = e;
        result = c_boundary<PyObject *>(nullptr, [&] {
            guard([&] { run_worker(module, *e); },
                  [&](nb::python_error &failure) {
                      Call c;
                      c.self = nullptr;
                      c.globals = PyModule_GetDict(module);
                      worker_failed(c, nullptr, failure);
                  });
            return Py_NewRef(Py_None);
        });
        current = nullptr;
        if (leave_call(outermost, result))
            result = Py_NewRef(Py_None);
    } else {
        result = Py_NewRef(Py_None);
    }
    e->thread = 0;
    return result;
}

PyMethodDef worker_def = {"_idle_warming_worker", worker_main, METH_O, nullptr};

void start_worker(const Call &c, Entry &e) {
    Warming &W = warming();
    if (!W.enabled || e.thread != 0 || e.closed || e.exhausted || !e.preloaded ||
        tracking::stopping.load())
        return;
    nb::object module = check(PyImport_ImportModule("threading"));
    // the worker's function holds the module copy whose globals its steps use
    PyObject *copy = PyDict_GetItemString(c.globals, "__name__");
    nb::object mod = copy ? check(PyImport_GetModule(copy)) : nb::object();
    if (!mod.is_valid() || mod.ptr() == Py_None || !PyModule_Check(mod.ptr()) ||
        PyModule_GetDict(mod.ptr()) != c.globals)
        return;
    nb::object fn = check(PyCFunction_New(&worker_def, mod.ptr()));
    nb::object args = check(PyTuple_Pack(1, e.ref.ptr()));
    nb::object thread = call(getattr(module, "Thread"), {},
                             {{LSP_STR("target"), fn},
                              {LSP_STR("args"), args},
                              {LSP_STR("name"), LSP_STR("LSP-idle-warming")},
                              {LSP_STR("daemon"), Py_True}});
    e.thread = starting;
    try {
        call_method(thread, LSP_STR("start"));
    } catch (...) {
        e.thread = 0;
        throw;
    }
    ++W.workers_started;
}

void take_texts(Entry &e, nb::handle map) {
    if (map.ptr() == Py_None || !PyDict_Check(map.ptr()))
        return;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(map.ptr(), &pos, &k, &v)) {
        if (PyUnicode_Check(k)) {
            if (const char *s = PyUnicode_AsUTF8(k))
                e.workspace.insert(s);
            else
                drop_error("idle_warming.cpp: take_texts");
        }
        if (PyUnicode_Check(v))
            check_int(PyList_Append(e.map_texts.ptr(), v));
    }
}

}  // namespace warm

void idle_wait_report(long long ns) {
    Warming &W = warming();
    ++W.waits;
    W.wait_max = std::max(W.wait_max, ns);
    if (W.recent_waits.size() < 4096) {
        W.recent_waits.push_back(ns);
    } else {
        W.recent_waits[W.wait_pos] = ns;
        W.wait_pos = (W.wait_pos + 1) % W.recent_waits.size();
    }
}

void warming_start(const Call &c) {
    // the warm-up just ran Jedi: idle from its end
    warming().last_request_ns = now_ns();
    quietly([&] {
        Entry *e = entry_of(c.self, true);
        e->preloaded = true;
        if (pooled())
            pool_note(c, *e);
        start_worker(c, *e);
    });
}

void warming_note(const Call &c, nb::handle code, nb::handle modules, nb::handle dirty) {
    Warming &W = warming();
    W.last_request_ns = now_ns();
    if (!W.enabled)
        return;
    quietly([&] {
        Entry *e = entry_of(c.self, true);
        W.last = e;
        // the latest texts only: a buffer's later text supersedes its earlier ones
        if (code.is_valid() && PyUnicode_Check(code.ptr())) {
            e->code = nb::borrow(code);
            e->fresh = true;
        }
        const bool maps = (modules.is_valid() && PyDict_Check(modules.ptr())) ||
                          (dirty.is_valid() && PyDict_Check(dirty.ptr()));
        if (maps) {
            e->map_texts = check(PyList_New(0));
            if (modules.is_valid())
                take_texts(*e, modules);
            if (dirty.is_valid())
                take_texts(*e, dirty);
            e->fresh = true;
        }
        if (pooled())
            pool_note(c, *e);
        start_worker(c, *e);
    });
    wake();
}

bool warming_pooled() { return pooled(); }

void warming_request_done() { warming().last_request_end_ns = now_ns(); }

// The workers' mutex is taken before a fork (fork_handler.cpp); the child
// makes it and the condition variable anew over the old ones (which are
// never destroyed: a worker the child does not have may count as waiting).
void idle_warming_fork_prepare() { warming().m.lock(); }

void idle_warming_fork_parent() { warming().m.unlock(); }

void idle_warming_fork_child() {
    Warming &W = warming();
    new (&W.m) std::mutex;
    new (&W.cv) std::condition_variable;
}

// In a forked child the workers are gone.
void idle_warming_after_fork() {
    for (Entry *e : warming().entries)
        e->thread = 0;
}

void warming_close(nb::handle bridge) {
    quietly([&] {
        if (Entry *e = entry_of(bridge, false)) {
            e->closed = true;
            if (warming().last == e)
                warming().last = nullptr;
        }
        // the workers end with the last open bridge
        bool open = false;
        for (Entry *e : warming().entries)
            open = open || (!e->closed && alive(*e));
        pool_call("forget", {bridge});
        if (!open) {
            nb::object wait = check(PyFloat_FromDouble(0.5));
            pool_call("close", {wait});
        }
    });
    wake();
}

void set_warming_step(WarmingStep step) { warming_step_set = step; }

}  // namespace lsp
