// The kept inference state itself: the layer's switches, the state and what
// it records about itself, and its counts; with the functions of the state's
// life that the layer's files share.
#pragma once

#include "kept_internals.hpp"
#include "files/library_files.hpp"

#include <array>
#include <bitset>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lsp::kept {

constexpr std::size_t default_max_requests = 2000;
constexpr std::size_t default_max_entries = 400000;

// The rules of the state's life: what keeps it right within a request and
// why a state is replaced. Their names (rule_name()) are used only by the
// private control, which switches rules off by name for the tests that show
// what each one prevents, and counts new states by reason.
enum class Rule : unsigned char {
    // within a request; each can be switched off
    reset,   // before it: budget counts, recursion detectors, analysis afresh
    purge,   // after it: the buffer's and the workspace's code leaves
    budget,  // after it: what was written after the budget ran out leaves
    // within it: an import resolved against a folder of its own meets
    // nothing kept under its name, and what it found leaves after it
    relative_import,
    // within it: a stub kept under a name meets only a first lookup given
    // its Python modules; the others load their own, which leaves after it
    stub_first_lookup,
    // a new state; those up to library_reached_workspace can be switched off
    project_changed,
    library_file_changed,
    library_folder_changed,
    workspace_shadows_module,
    parse_dropped,
    buffer_shadows_module,
    settings_changed,
    stub_load_interrupted,
    stub_without_module,
    library_reached_workspace,
    script_directory,
    max_requests,
    max_entries,
    request_failed,
    purge_not_converged,
    purge_failed,
};
constexpr std::size_t rule_count = static_cast<std::size_t>(Rule::purge_failed) + 1;

// The rule's name; whether `name` is a rule that can be switched off.
const char *rule_name(Rule r);
bool switchable_rule(const std::string &name, Rule &out);

struct ParsoItem {
    nb::object hashed, path, item;
};

// One Layer for the process (layer()), never destroyed, and with it the
// tracked table types (kept_memo.hpp) and the wrappers installed on Jedi's
// and parso's classes (kept_wrappers.hpp). The model is the extension's one
// (module_state.hpp): what is Jedi's, or derived from it and valid for any
// caller, is the process's, because Jedi's state is. The InferenceState
// kept here is Jedi's, its memo tables are written by Jedi's code from any
// thread and any copy of the module under the one Jedi lock, and the
// wrappers are on classes every copy shares: a state per module copy would
// be a second view of the same Jedi, invalidated by the same events.
struct Layer {
    bool enabled = true;
    bool checked = false;
    bool usable = false;
    nb::object disabled_reason;  // str, or None
    bool filter_cache = true;
    std::size_t max_requests = default_max_requests;
    std::size_t max_entries = default_max_entries;
    Internals in;

    // the kept state
    nb::object state;
    nb::object project_ref;      // weak reference to its project
    nb::object directory;        // str: the script directory it serves
    nb::object workspace;        // str: the module workspace, with a trailing separator
    std::string workspace_real;  // its real path, with a trailing '/'
    std::size_t state_requests = 0;
    bool poisoned = false;
    bool in_use = false;          // a request is between script() and finish()
    nb::object recorded_modules;  // set of module_cache keys whose files are stamped
    nb::object recorded_stubs;
    nb::object settings;         // tuple: the inference settings it was made under
    nb::object fixed_path_keys;  // set: module names imported against a folder of their own
    nb::object stub_seen;        // set: the names whose stub the request has looked up
    nb::object hidden_stubs;     // dict: kept stubs hidden from the request, by name
    // stubs a request built beside the kept ones: what refers to them leaves
    std::unordered_map<PyObject *, nb::object> transient_stubs;
    WatchedFiles lib_files;  // the library files of the modules it loaded
    std::vector<ParsoItem> parses;
    long long parses_touched_ns = 0;
    std::unordered_map<std::string, bool> path_verdicts;  // real-path verdicts, per workspace
    // modules known to be library code, and their syntax trees
    std::unordered_map<PyObject *, nb::object> library_modules, library_roots;
    std::unordered_map<PyObject *, std::pair<nb::object, bool>> channel_memo;  // memo -> channel?
    // signature texts of library functions: funcdef node -> (node, texts)
    nb::object sig_classes;  // (api Signature, TreeSignature, FunctionValue)
    std::unordered_map<PyObject *, std::pair<nb::object, nb::object>> signature_texts;
    // values whose as_context() was given arguments during the request: their
    // tables hold an execution per arguments object, which the purge drops
    std::vector<nb::object> executed;

    // counts
    unsigned long long ns_checks = 0, ns_purge = 0;  // time in the rules before and after requests
    unsigned long long states_built = 0, requests = 0, memo_kept = 0, memo_dropped = 0,
                       memo_tainted = 0, filter_hits = 0, signature_hits = 0,
                       items_out_of_budget = 0, passes = 0, executions_dropped = 0;
    std::array<unsigned long long, rule_count> reasons{};  // new states by reason
    // rules switched off, for the tests that show what each one prevents
    std::bitset<rule_count> off;
    bool rule(Rule r) const { return !off[static_cast<std::size_t>(r)]; }

    // Releasing the old state can run Python code and let other threads in:
    // the layer is empty before any reference goes.
    void drop();
    // The same, counted under `why` when there was a state.
    void drop(Rule why);
};

// Never destroyed: it holds Python objects.
Layer &layer();

Py_ssize_t memo_entries(const Layer &L);
void drop_tainted(Layer &L);

// Calls `over(node)` for each node of `state`'s count table `counts` past the
// limit _limit_value_infers applies (kept_budget.cpp), until it returns true;
// true then.
bool any_over_limit(nb::handle state, nb::handle counts,
                    const std::function<bool(nb::handle)> &over);

}  // namespace lsp::kept
