// Idle warming's state, shared by its files: the entries (one a bridge) and
// the process's switches, bounds and counts, with the calls the files make
// of each other. idle_warming.cpp: the entries, the worker, the calls of
// idle_warming.hpp; warming_pool.cpp: what goes to the documentation
// workers; warming_control.cpp: the private _idle_warming() control.
// Included by those files only.
#pragma once

#include "core/method.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lsp {
namespace warm {

struct Entry {
    nb::object ref;                             // weak reference to the bridge
    unsigned long thread = 0;                   // its worker; 0: none
    bool preloaded = false;                     // the warm-up has run: a worker may start
    bool closed = false;                        // cleanup()
    bool exhausted = false;                     // a bound was reached: no more steps
    nb::object code;                            // the last buffer text seen, or invalid
    nb::object map_texts;                       // list: the texts of the last module maps seen
    bool fresh = false;                         // texts seen since the last scan
    std::unordered_set<std::string> workspace;  // module names seen in module maps
    std::deque<std::string> queue;              // modules to warm, in order ("" the top level)
    std::unordered_set<std::string> queued;     // every name ever queued
    bool persisted_read = false;
    std::size_t steps_started = 0;  // modules taken up
    int rounds = 0;                 // whole steps of the module at the queue's front
    long long grown = 0;            // resident growth over the steps
};

inline constexpr unsigned long starting = ~0UL;  // Entry::thread before the worker runs

struct Warming {
    bool enabled = true;
    // documentation workers (_doc_pool.py) in the pool at most; 0: the steps
    // run in this process, on the bridges' idle threads
    long long workers = 0;
    // in a worker: the share of a list it documents (_idle_warming(share=))
    long long share_part = 0, share_parts = 1, share_start = 0;
    // with a claims folder (a list's shares running at once), a candidate is
    // the share's that first creates the file named by its index there: the
    // shares take the next candidate left as each finishes one
    std::string share_claims;
    std::unordered_set<Py_ssize_t> share_claimed;
    // a list is shared out when what is left would take this long here
    // (starting workers and their own complete() cost about a second)
    long long split_expected_ns = 2'000'000'000LL;
    // longer than the gaps between a typist's keys: a step started between
    // them held every key up (argparse.py at 150 ms a key: 300 ms a
    // completion with 250 ms here, against 70 ms)
    long long idle_delay_ns = 1'000'000'000;
    std::size_t max_modules = 64;
    long long max_memory = 1LL << 30;
    std::vector<Entry *> entries;       // with the GIL held
    Entry *last = nullptr;              // the bridge of the last request
    long long last_request_ns = 0;      // the last request's start
    long long last_request_end_ns = 0;  // and its end
    long long tidied_after = -1;        // the last request a quiet tidying followed
    std::mutex m;
    std::condition_variable cv;  // new texts, cleanup, a switch
    int busy = 0;                // workers in a step
    // counts
    unsigned long long workers_started = 0, steps = 0, gave_way = 0, modules_done = 0, failed = 0,
                       waits = 0;
    long long wait_max = 0;
    std::vector<long long> recent_waits;  // the last 4096
    std::size_t wait_pos = 0;
    std::vector<std::string> done;  // the modules warmed, in order (the last 256)
};

// idle_warming.cpp
long long now_ns();
Warming &warming();
// Wakes the workers (new texts, cleanup, a switch).
void wake();
// Whether the steps go to the documentation workers: they hand their records
// over through the cache on disk, so only while it is on.
bool pooled();
void queue_name(Entry &e, nb::handle bridge, const std::string &name);
// Takes the names imported by the texts seen since the last scan.
void scan(Entry &e, nb::handle bridge);
// Whether parso's cache saves are put off to an idle moment.
bool saves_wanted();
// Whether a worker's failure was logged at warning already (the rest go at
// debug); the control's `clear` resets it.
extern bool told_failure;

// Runs `f`; an ordinary exception is dropped: warming never fails a call.
template <class F> void quietly(F &&f) {
    guard(std::forward<F>(f),
          [](nb::python_error &) { count_dropped("warming_state.hpp: quietly"); });
}

// warming_pool.cpp
// The texts seen, scanned in the request: their modules go to the workers.
void pool_note(const Call &c, Entry &e);
// The pool's `name(*args)` when it was ever imported.
void pool_call(const char *name, std::initializer_list<nb::handle> args);
// The documentation workers by default: LSP_BRIDGE_DOC_WORKERS, else the
// cores but one.
long long default_workers();

}  // namespace warm
using namespace warm;
}  // namespace lsp
