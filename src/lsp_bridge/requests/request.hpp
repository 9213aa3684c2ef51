// The one envelope of every request (completion, signature help, hover,
// diagnostics): a request kind is a row (its first log line and its failure
// result) plus a body, and the steps run in one order for every kind. Also
// the Jedi step the position requests, idle warming and the warm-up share,
// and the completion step on it.
#pragma once

#include "cache/doc_cache.hpp"
#include "background/idle_warming.hpp"
#include "core/jedi_lock.hpp"
#include "kept/kept_gc.hpp"
#include "kept/kept_inference.hpp"
#include "work/request_work.hpp"
#include "workspace/workspace.hpp"

#include <memory>
#include <type_traits>
#include <utility>

namespace lsp {

// How a Jedi step's script is built: the request's (make_script: its path
// rules, on the kept inference state), or the warm-up's fresh one
// (make_fresh_script).
enum class StepScript { request, fresh };

// What a body's Jedi step works on: the script and the project it was built
// with.
struct JediStep {
    Call &c;
    KeptInference &kept;
    nb::object project;
    nb::object script;

    JediStep(Call &call, KeptInference &k, StepScript how) : c(call), kept(k) {
        script = how == StepScript::request ? make_script(c, kept, project)
                                            : make_fresh_script(c, project);
    }
    // The query at the call's position.
    nb::object ask(PyObject *method) const { return query(script, method, c); }
};

// No time limit: the warm-up's Jedi work.
struct Unlimited {
    explicit Unlimited(const Call &) {}
};

// A Jedi step: under the JediLock and `Limit` (constructed from `limit_arg`
// with the lock held), `work(step)` asks Jedi; the kept state is finished
// after it. `work` may return what must run on the finished state, called
// with it (still under the lock).
template <class Limit, class Arg, class Work>
void jedi_step(Call &c, Arg &&limit_arg, Work &&work, StepScript how = StepScript::request) {
    JediLock lock;
    Limit limit(std::forward<Arg>(limit_arg));
    KeptInference kept;
    JediStep step(c, kept, how);
    if constexpr (std::is_void_v<decltype(work(step))>) {
        work(step);
        kept.finish();
    } else {
        auto after = work(step);
        kept.finish();
        after(static_cast<const KeptInference &>(kept));
    }
}

// The completion step (completion.cpp), for get_completions, idle warming
// and the warm-up: Jedi's complete() at the step's position, asked again
// while the kept state can get further, and the items made of its
// candidates through the documentation cache.
class CompletionStep {
public:
    explicit CompletionStep(JediStep &step);
    ~CompletionStep();
    CompletionStep(const CompletionStep &) = delete;
    CompletionStep &operator=(const CompletionStep &) = delete;

    // What Jedi's complete() returned.
    nb::handle completions() const { return completions_; }
    // The documentation cache the items go through; opened by the first call.
    DocCacheRequest &cache();
    // The item of one candidate, or an invalid object when it is hidden
    // (a leading underscore while none is typed).
    nb::object item(nb::handle completion, bool show_underscores);
    // After the last item: what runs on the finished kept state (the
    // cache's commit).
    struct Commit {
        std::unique_ptr<DocCacheRequest> cache;
        void operator()(const KeptInference &kept) const { cache->commit(kept); }
    };
    Commit finished();

private:
    JediStep &step_;
    nb::object completions_;
    std::unique_ptr<DocCacheRequest> cache_;
};

// A request kind's row.
struct RequestRow {
    // The request's first log line (outside the guard).
    void (*log_request)(const Call &c);
    // The result for a failure, after logging its error line (log_failure).
    nb::object (*failed)(const Call &c, nb::python_error &e);
};

// What a body may leave out: no argument check beyond the method's types,
// no scope around the guard, no refusal, no module sync, nothing to prepare,
// no Jedi step (then respond() is the whole request), or one Jedi step
// (step_again: called after the step, the lock released; true runs the step
// again, on the kept state as it is then).
struct RequestBody {
    struct Scope {};
    static void check_args(const Call &) {}
    static void sync(const Call &) {}
    nb::object refuse(Call &) { return nb::object(); }
    void prepare(Call &) {}
    bool step_again(Call &) { return false; }
};

// The position requests' body: the position check and the module sync.
struct PositionBody : RequestBody {
    static void check_args(const Call &c) { check_position(c); }
    static void sync(const Call &c) { sync_request_modules(c); }
};

// A request: its log line, then, inside `Body::Scope` (diagnostics: the
// collector's pause), the guard: the body's argument check, the body made,
// its refusal (a valid result ends the request), the module sync, its
// preparation, its Jedi step when it has one (jedi(step), see jedi_step,
// within the request's time limit; again while step_again says so, after
// the module sync again when another call changed the workspace) and its
// response, built after the lock is released. Any failure gives the row's
// failure result. At the end the collector's tidying (kept_gc.hpp; not
// after a stop at the time limit), idle warming told of the end, and, for a
// kind with Jedi work, the collector's full collections let go
// (request_work.hpp).
template <class Body> nb::object request(Call &c, const RequestRow &row) {
    constexpr bool jedi_work = requires(Body &b, JediStep &s) { b.jedi(s); };
    struct Done {
        ~Done() {
            if constexpr (jedi_work)
                request_work_done();
        }
    } done;  // last, whatever leaves
    row.log_request(c);
    nb::object result;
    {
        [[maybe_unused]] typename Body::Scope scope;
        result = guard(
            [&]() -> nb::object {
                Body::check_args(c);
                Body body;
                nb::object refused = body.refuse(c);
                if (refused.is_valid())
                    return refused;
                Body::sync(c);
                body.prepare(c);
                if constexpr (jedi_work) {
                    for (;;) {
                        const unsigned long long synced = workspace_changes();
                        jedi_step<RequestWork>(c, c,
                                               [&](JediStep &step) { return body.jedi(step); });
                        if (!body.step_again(c))
                            break;
                        // another call changed the workspace meanwhile: the request's texts again
                        if (workspace_changes() != synced)
                            Body::sync(c);
                    }
                }
                return body.respond(c);
            },
            [&](nb::python_error &e) { return row.failed(c, e); });
    }
    // the tidying's full collection waits, as the collector's own do, when
    // the request ran out of time
    if (!(jedi_work && request_work_stopped_here()))
        kept_gc_request_end();
    warming_request_done();
    return result;
}

}  // namespace lsp
