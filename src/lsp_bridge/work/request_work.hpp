// One request's stretch of Jedi work (request_work.cpp): the optional time
// limit that stops it, and the request that Jedi's steps log through while
// it runs. The damaged-parse-cache repair (parse_cache_repair.cpp) logs
// through that request.
#pragma once

#include "core/guard.hpp"
#include "core/method.hpp"

namespace lsp {

// Construct with the JediLock held, around everything the request does in
// Jedi. The thread's outermost one arms the time limit when one is set
// (set_request_time_limit); at the limit the thread is sent the stop of
// interpreter exit (an asynchronous BaseException no guard absorbs), which
// unwinds the work; the request's own guard, outside this scope, then gets
// the TimeoutError of time_limit_error() in its place.
class RequestWork {
public:
    explicit RequestWork(const Call &c);
    ~RequestWork();
    RequestWork(const RequestWork &) = delete;
    RequestWork &operator=(const RequestWork &) = delete;

    // The request whose Jedi work runs on this thread, or nullptr.
    static const Call *current();

private:
    const Call *previous_;
    bool armed_ = false;
    double armed_limit_ = 0;
};

// At the end of a request with Jedi work, after that work (request.hpp):
// whether that work was stopped at the time limit, and then the collector's
// full collections, held off since the work began, let go again.
bool request_work_stopped_here();
void request_work_done();
// In a forked child, from the fork handler (fork_handler.hpp): what a stretch
// of a thread the child does not have held (the collector's thresholds,
// the unraisable hook's filter) is put back.
void request_work_after_fork();
// The fork handler's steps for the time limit's watch: taken before the
// fork, let go in the parent, made anew in the child (whose watcher thread
// is gone: the next armed stretch starts one).
void time_limit_fork_prepare();
void time_limit_fork_parent();
void time_limit_fork_child();

// Whether a time limit is armed for the calling thread's request: its
// parse cache saves are then put off (parse_cache_repair.cpp) and written
// after its Jedi work, while its time lasts, so that a stop never waits
// for a pickle being written.
bool request_work_armed_here();

// The module's `set_request_time_limit(seconds)`.
nb::object make_time_limit_control(nb::handle module_name);

}  // namespace lsp
