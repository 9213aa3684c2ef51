// The kept inference state: one Jedi InferenceState kept across completion,
// hover and signature-help requests, so library code inferred by one request
// is not inferred again by the next. What depends on the buffer or on the
// module workspace leaves the state after each request. The state is the
// process's, shared by every copy of the module, as the Jedi lock is: it is
// Jedi's InferenceState, and the wrappers it installs are on Jedi's classes.
#pragma once

#include "core/method.hpp"

namespace lsp {

// One request's use of the kept state. Construct it, and call every member,
// with the JediLock held.
class KeptInference {
public:
    KeptInference() = default;
    // A request that does not reach finish() (an exception) leaves the state
    // to be replaced at the next request.
    ~KeptInference();
    KeptInference(const KeptInference &) = delete;
    KeptInference &operator=(const KeptInference &) = delete;

    // The request's script: jedi.Script over `code` at `path` with `project`,
    // built on the kept state when the layer is on and Jedi is the one it
    // was verified against, otherwise jedi.Script(code=, path=, project=).
    nb::object script(const Call &c, nb::handle code, nb::handle path, nb::handle project);
    // Call after the request's query (complete(), infer(), ...): true when
    // it ran out of Jedi's inference budget on the kept state, on a node
    // outside the buffer's module, and asking it again can get further.
    // What was inferred after the budget ran out is dropped and the budget
    // starts afresh, so the query asked again meets the state a later
    // identical request would meet (the inferences the budget allowed are
    // kept, and count no more): the first answer is then the one later
    // requests give. False once a pass added nothing.
    bool again();
    // Call after the request's last Jedi call: removes what depends on the
    // buffer or the workspace from the state.
    void finish();
    // After finish(): whether the request's Jedi calls were followed on the
    // kept state, and then whether library code reached workspace code (an
    // import through sys.path, a search for calls), so that what was read
    // of library names may depend on workspace modules.
    bool followed() const { return followed_; }
    bool library_reached_workspace() const { return reached_workspace_; }

private:
    bool kept_ = false;
    bool followed_ = false;
    bool reached_workspace_ = false;
    int passes_ = 0;
    Py_ssize_t entries_ = -1;  // memo entries after the last pass
    nb::object names_;         // the buffer's module names, or None
    nb::object module_node_;   // the buffer's parse
};

// Drops the kept state when it serves `project`, a project its bridge has
// replaced or closed. Takes no lock, with the GIL held: only a request
// between script() and finish() touches the state, and while one does the
// state is left to it (the next request's check drops it, its project
// changed). Dropping it releases Jedi's objects, whose finalizers only queue
// work for Jedi's helper process (the next request's conversation sends it).
void kept_inference_release(nb::handle project);

// Whether Jedi's inference budget has run out in the current request on the
// kept state, or within the current ItemBudget: what is inferred after that
// may be cut short. False for requests that use neither.
bool kept_budget_ran_out();

// Whether the inference budget of `script`'s request (not an item's own) has
// run out, on the kept state or off it: what is read under it now (a
// completion item's type) may be cut short, where a later request that
// reads it first is not. Call outside an ItemBudget, with the JediLock held.
bool request_budget_ran_out(nb::handle script);

// Off the kept state: whether library code reached workspace code in the
// request whose fresh Jedi state is `state` (an import from a library module,
// or a search for calls, that found the buffer's or a workspace module), as
// the kept state's purge tells it for its requests; `workspace` is the module
// workspace folder, `buffer_path` the buffer's file. -1 when it cannot be
// told (Jedi is not the verified one, or the state cannot be read).
int fresh_library_reached_workspace(nb::handle state, nb::handle workspace, nb::handle buffer_path);

// One completion item's texts read within an inference budget of their own,
// as an editor resolving that item alone would read them: Jedi counts
// inferences per node for the whole script, so with one budget for the list
// the late candidates of a long list (`os.`) got what was left, and a kept
// state, filling in more with each request, answered the same request
// differently each time. The count table is swapped for a new one while the
// object lives, on a fresh script as on the kept state; nothing happens when
// Jedi's counting is not the verified one. Construct and destroy it with the
// JediLock held.
class ItemBudget {
public:
    explicit ItemBudget(nb::handle script);
    ~ItemBudget();
    ItemBudget(const ItemBudget &) = delete;
    ItemBudget &operator=(const ItemBudget &) = delete;

private:
    nb::object state_, saved_;  // the script's state and its request's count table
    bool saved_exhausted_ = false, saved_tainting_ = false;
    ItemBudget *outer_ = nullptr;
    friend bool kept_budget_ran_out();
};

// Signature texts kept with the state. kept_signature_key(sig) is the key
// of a jedi.api.classes.Signature whose texts (name, label, documentation,
// parameters) depend on library code alone: an unbound plain function
// defined in a library module the state knows, in a request on the kept
// state whose inference budget has not run out; invalid otherwise. An entry
// lives as long as the state (which a library file's change replaces).
nb::object kept_signature_key(nb::handle sig);
// The texts stored for `key`, or invalid.
nb::object kept_signature_texts(nb::handle key);
// Stores them unless the budget ran out meanwhile.
void kept_store_signature_texts(nb::handle key, nb::handle texts);

// The kept state's memo entries now (0 without a state or while a request
// uses it), the bound above which a new state is built, and whether a
// request uses it. With the GIL held.
void kept_inference_fill(std::size_t &entries, std::size_t &max_entries, bool &in_use);

// The module's private `_kept_inference(enabled=None, *, clear=False,
// max_requests=0, max_entries=0)` for tests and benchmarks.
nb::object make_kept_inference_control(nb::handle module_name);

}  // namespace lsp
