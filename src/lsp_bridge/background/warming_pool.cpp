// Idle warming with documentation workers on (doc-workers.md): the modules
// to warm go to the workers' pool (_doc_pool.py) at once instead of steps in
// this process, and a big list's documentation is shared out to them in a
// completion request (DocSplit); in a worker, the share of a list it
// documents (warming_state.hpp).
#include "idle_warming.hpp"

#include "cache/doc_cache.hpp"
#include "core/call_tracking.hpp"
#include "warming_modules.hpp"
#include "warming_state.hpp"
#include "work/request_work.hpp"
#include "workspace/workspace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace lsp {
namespace warm {

// ---------------------------------------------------------------------------
// Documentation workers: the entry's queue goes to the pool at once

constexpr const char *pool_module = "corvane_master.python_server._doc_pool";

// The pool's `fn(bridge, names, size, low)` with the entry's queue, emptied.
void hand_over(const Call &c, Entry &e, bool low) {
    if (e.queue.empty())
        return;
    nb::object names = check(PyList_New(0));
    for (const std::string &name : e.queue)
        append(names, check(PyUnicode_FromStringAndSize(name.data(),
                                                        static_cast<Py_ssize_t>(name.size()))));
    e.queue.clear();
    nb::object pool = check(PyImport_ImportModule(pool_module));
    call(getattr(pool, "submit"), {nb::handle(c.self), names, new_int(warming().workers)},
         {{LSP_STR("low"), boolean(low)}});
}

// The texts seen are scanned in the request (a line scan, no parse): the
// modules they import go to the workers in the order seen, then the
// attribute lists the buffer uses (`np.linalg.`), then, once, those
// the cache on disk lists, behind everything seen.
void pool_note(const Call &c, Entry &e) {
    const bool first = !e.persisted_read;
    e.persisted_read = true;  // scan() leaves them to us
    nb::object text = e.fresh && e.code.is_valid() ? e.code : nb::object();
    scan(e, c.self);
    hand_over(c, e, false);
    if (text.is_valid()) {  // then the attribute lists the buffer uses
        nb::object pool = check(PyImport_ImportModule(pool_module));
        call(getattr(pool, "attributes"), {nb::handle(c.self), text, new_int(warming().workers)});
    }
    if (first) {
        for (const std::string &name : persisted_cache_modules())
            queue_name(e, c.self, name);
        hand_over(c, e, true);
    }
}

// The pool's `name(*args)` when it was ever imported.
void pool_call(const char *name, std::initializer_list<nb::handle> args) {
    nb::object modules = nb::borrow(PySys_GetObject("modules"));
    PyObject *pool = modules.is_valid() ? PyDict_GetItemString(modules.ptr(), pool_module)
                                        : nullptr;
    if (!pool)
        return;
    nb::object hold = nb::borrow(pool);
    call(getattr(hold, name), args);
}

// A split's bounds: how many candidates must have missed, how many must be
// left, and the longest wait for the workers' shares (Warming has the time
// the rest must be expected to take).
constexpr unsigned long long split_misses = 4;
constexpr Py_ssize_t split_left = 24;
constexpr long long split_wait_ns = 120'000'000'000LL;

long long default_workers() {
    const char *v = std::getenv("LSP_BRIDGE_DOC_WORKERS");
    if (v && *v) {
        char *end = nullptr;
        const long long n = std::strtoll(v, &end, 10);
        if (end && *end == 0 && n >= 0)
            return n;
    }
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
#if defined(__linux__)
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
#endif
    return std::max(0L, cores - 1);  // the kernel keeps one
}

}  // namespace warm

bool doc_share_mine(Py_ssize_t index) {
    Warming &W = warming();
    if (!W.share_claims.empty()) {
        if (index < W.share_start)
            return false;
        if (W.share_claimed.count(index))  // an earlier round's
            return true;
        const std::string path = W.share_claims + "/" + std::to_string(index);
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)  // another share's, or no claim can be made: the kernel's
            return false;
        ::close(fd);
        W.share_claimed.insert(index);
        return true;
    }
    if (W.share_parts <= 1 && W.share_start == 0)
        return true;
    return index >= W.share_start && (index - W.share_start) % W.share_parts == W.share_part;
}

DocSplit::DocSplit(const Call &c) : c_(c) {}

void DocSplit::start(Py_ssize_t count) {
    count_ = count;
    started_ns_ = now_ns();
}

namespace {

// Waits for a split's shares in slices of 0.1 s, the GIL released inside
// each (the pool's condition wait): the exit stop ends it.
void wait_for_shares(nb::handle token) {
    quietly([&] {
        nb::object pool = check(PyImport_ImportModule(pool_module));
        nb::object wait = getattr(pool, "wait_split");
        nb::object slice = check(PyFloat_FromDouble(0.1));
        const long long until = now_ns() + split_wait_ns;
        while (!tracking::stopping.load() && now_ns() < until)
            if (truthy(call(wait, {token, slice})))
                break;
    });
}

}  // namespace

bool DocSplit::after(Py_ssize_t index, DocCacheRequest &cache, nb::handle completion) {
    const unsigned long long missed = cache.misses();
    const Py_ssize_t left = count_ - index - 1;
    if (done_ || missed < split_misses || left < split_left)
        return false;
    // the misses' mean time (hits cost next to nothing) times what is left
    const long long spent = now_ns() - started_ns_;
    if (spent / static_cast<long long>(missed) * left < warming().split_expected_ns || !pooled())
        return false;
    done_ = true;
    nb::object token;
    quietly([&] {
        // the module the candidate is defined in: the shares out of its package
        // are what the list waits for
        nb::object module = nb::steal(PyObject_GetAttrString(completion.ptr(), "module_name"));
        if (!module.is_valid() || !PyUnicode_Check(module.ptr())) {
            drop_error("warming_pool.cpp: DocSplit::after");
            module = none();
        }
        nb::object pool = check(PyImport_ImportModule(pool_module));
        token = call(getattr(pool, "split"),
                     {nb::handle(c_.self), c_.arg(arg_code), c_.arg(arg_line), c_.arg(arg_column),
                      c_.arg(arg_path), new_int(index + 1), module});
    });
    if (!token.is_valid() || token.ptr() == Py_None)
        return false;
    if (request_work_armed_here()) {
        // the time limit counts the wait: it stays in the step, as does the rest
        wait_for_shares(token);
        cache.read_again();
        return false;
    }
    token_ = std::move(token);
    return true;
}

bool DocSplit::wait() {
    if (!token_.is_valid())
        return false;
    nb::object token = std::move(token_);
    wait_for_shares(token);
    return true;
}

}  // namespace lsp
