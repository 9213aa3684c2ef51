// Idle warming: after a bridge's warm-up, a worker thread of the bridge
// documents completions while no request runs, one module at a time, so the
// first answers find Jedi's inference and the documentation cache filled:
// the top level of a plain buffer, then the modules the buffers and module
// texts seen by the bridge import, then those the persisted documentation
// cache lists. It gives way to requests between
// candidates, ends with the bridge (cleanup, or the bridge freed), at
// interpreter exit and at its bounds, and changes no answer: each step is a
// completion request as the bridge makes one, with nothing logged. While a
// worker runs, parso's cache saves wait for it (request_work.hpp).
#pragma once

#include "core/method.hpp"

namespace lsp {

// At the end of the warm-up: starts the bridge's worker when warming is on.
void warming_start(const Call &c);
// A request of the bridge saw `code` and the module maps (each may be None).
void warming_note(const Call &c, nb::handle code, nb::handle modules, nb::handle dirty);
// At a request's end (its answer built): idle is counted from there.
void warming_request_done();
// cleanup(): the bridge's worker ends at its next candidate.
void warming_close(nb::handle bridge);

// The fork handler's steps (fork_handler.hpp): the workers' mutex taken
// before the fork and let go in the parent; in the child it and the
// workers' condition variable are made anew, and, with the interpreter's
// own state made anew, the workers are known to be gone.
void idle_warming_fork_prepare();
void idle_warming_fork_parent();
void idle_warming_fork_child();
void idle_warming_after_fork();

// Whether the modules to warm go to the documentation workers (_doc_pool.py),
// which write the cache on disk, instead of steps in this process.
bool warming_pooled();

// A big list's documentation shared out to the documentation workers
// (doc-workers.md), in a completion request: after each candidate, once
// the misses so far say the rest would take long here, the rest of the list
// goes to the workers in shares (candidates by index). The request's pass
// over the list then ends; with the Jedi lock released (and the GIL, in
// slices) it waits for the shares, and then makes its Jedi step again from
// the start (a new script on the kept state as other requests left it): the
// candidates it documented are hits in memory, those the workers wrote hits
// on disk. Under a request time limit the wait stays inside the step, with
// the lock held, so the limit bounds it as before.
class DocCacheRequest;
class DocSplit {
public:
    explicit DocSplit(const Call &c);
    // At the start of a pass over a list of `count` candidates.
    void start(Py_ssize_t count);
    // After candidate `index`, `completion`, of the list: true when the rest
    // went to the workers and the pass ends here (wait() follows).
    bool after(Py_ssize_t index, DocCacheRequest &cache, nb::handle completion);
    // After the Jedi step, with the Jedi lock released: waits for the shares
    // handed over; true when it did, and the step must run again.
    bool wait();

private:
    const Call &c_;
    Py_ssize_t count_ = 0;
    long long started_ns_ = 0;
    bool done_ = false;  // one split a request
    nb::object token_;   // the shares the pass ended for, not waited for yet
};
// In a worker documenting a share: whether candidate `index` is its own.
bool doc_share_mine(Py_ssize_t index);

// What a request waited for the Jedi lock behind a warming step (IdleHold).
void idle_wait_report(long long ns);

// One warming step, set at load (the completion request's warm_completions,
// requests/completion.hpp): the completions of the call's code at its
// position, documented, with nothing logged. Between candidates it stops
// when give_way() says so; it returns whether every candidate was read.
using WarmingStep = bool (*)(Call &c, bool (*give_way)());
void set_warming_step(WarmingStep step);

// The module's private `_idle_warming(enabled=None, *, clear=False,
// idle_delay=None, max_modules=0, max_memory=0)`; the first copy's load
// also reads LSP_BRIDGE_IDLE_WARMING ("0" turns warming off).
nb::object make_idle_warming_control();

}  // namespace lsp
