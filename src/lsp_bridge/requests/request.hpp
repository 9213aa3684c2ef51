// The skeleton of the position-based requests (completion, signature help,
// hover): a request kind is a row (its request log line and failure result)
// plus a body, and the steps run in one order for every kind.
#pragma once

#include "background/idle_warming.hpp"
#include "core/jedi_lock.hpp"
#include "kept/kept_gc.hpp"
#include "kept/kept_inference.hpp"
#include "work/request_work.hpp"
#include "workspace/workspace.hpp"

#include <type_traits>
#include <utility>

namespace lsp {

// What a body's Jedi step works on: the request's script, built on the kept
// inference state, and the project it was built with.
struct JediStep {
    Call &c;
    KeptInference &kept;
    nb::object project;
    nb::object script;

    JediStep(Call &call, KeptInference &k) : c(call), kept(k) {
        script = make_script(c, kept, project);
    }
    // The query at the request's position.
    nb::object ask(PyObject *method) const { return query(script, method, c); }
};

// The Jedi step of a request: under the JediLock and `Limit` (constructed
// from `limit_arg` with the lock held), `work(step)` asks Jedi on the kept
// state; the kept state is finished after it. `work` may return what must run
// on the finished state, called with it (still under the lock).
template <class Limit, class Arg, class Work>
void kept_step(Call &c, Arg &&limit_arg, Work &&work) {
    JediLock lock;
    Limit limit(std::forward<Arg>(limit_arg));
    KeptInference kept;
    JediStep step(c, kept);
    if constexpr (std::is_void_v<decltype(work(step))>) {
        work(step);
        kept.finish();
    } else {
        auto after = work(step);
        kept.finish();
        after(static_cast<const KeptInference &>(kept));
    }
}

// A request kind's row.
struct RequestRow {
    // The request's first log line.
    void (*log_request)(const Call &c);
    // The result for a failure, after logging its error line (log_failure).
    nb::object (*failed)(const Call &c, nb::python_error &e);
};

// What a body may leave out: no refusal before the module sync, nothing to
// prepare before the Jedi lock, one Jedi step (step_again: called after the
// step, the lock released; true runs the step again, on the kept state as
// it is then).
struct RequestBody {
    nb::object refuse(Call &) { return nb::object(); }
    void prepare(Call &) {}
    bool step_again(Call &) { return false; }
};

// A position request: its log line, then inside the guard the position
// check, the body's refusal (a valid result ends the request), the module
// sync, the body's preparation, its Jedi step (jedi(step), see kept_step,
// within the request's time limit; again while step_again says so, after
// the module sync again when another call changed the workspace) and its
// response, built after the lock is released. Any failure gives the row's failure result. At the
// end the collector's tidying (kept_gc.hpp; not after a stop at the time limit), idle warming told
// of the end, and the collector's full collections let go (request_work.hpp).
template <class Body> nb::object position_request(Call &c, const RequestRow &row) {
    struct Done {
        ~Done() { request_work_done(); }
    } done;  // last, whatever leaves
    row.log_request(c);
    nb::object result = guard(
        [&]() -> nb::object {
            check_position(c);
            Body body;
            nb::object refused = body.refuse(c);
            if (refused.is_valid())
                return refused;
            sync_request_modules(c);
            body.prepare(c);
            for (;;) {
                const unsigned long long synced = workspace_changes();
                kept_step<RequestWork>(c, c, [&](JediStep &step) { return body.jedi(step); });
                if (!body.step_again(c))
                    break;
                // another call changed the workspace meanwhile: the request's texts again
                if (workspace_changes() != synced)
                    sync_request_modules(c);
            }
            return body.respond(c);
        },
        [&](nb::python_error &e) { return row.failed(c, e); });
    // the tidying's full collection waits, as the collector's own do, when
    // the request ran out of time
    if (!request_work_stopped_here())
        kept_gc_request_end();
    warming_request_done();
    return result;
}

}  // namespace lsp
