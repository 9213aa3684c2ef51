// The kept inference state itself: the layer's switches, the state and what
// it records about itself, and its counts; with the functions of the state's
// life that the layer's files share.
#pragma once

#include "file_stamp.hpp"
#include "kept_internals.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lsp::kept {

constexpr std::size_t default_max_requests = 2000;
constexpr std::size_t default_max_entries = 400000;

struct ParsoItem {
    nb::object hashed, path, item;
};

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
    nb::object project_ref;  // weak reference to its project
    nb::object directory;    // str: the script directory it serves
    nb::object workspace;    // str: the module workspace, with a trailing separator
    std::string workspace_real;  // its real path, with a trailing '/'
    std::size_t state_requests = 0;
    bool poisoned = false;
    bool in_use = false;  // a request is between script() and finish()
    nb::object recorded_modules;  // set of module_cache keys whose files are stamped
    nb::object recorded_stubs;
    std::vector<std::pair<std::string, Stamp>> lib_files;
    std::vector<ParsoItem> parses;
    long long parses_touched_ns = 0;
    int watch_fd = -1;            // inotify descriptor of the library files' folders
    bool watch_failed = false;    // then every file is stat'ed at every request
    bool restat = false;          // stat every file at the next request
    std::unordered_set<std::string> watched;
    std::unordered_map<std::string, bool> path_verdicts;  // real-path verdicts, per workspace
    // modules known to be library code, and their syntax trees
    std::unordered_map<PyObject *, nb::object> library_modules, library_roots;
    std::unordered_map<PyObject *, std::pair<nb::object, bool>> channel_memo;  // memo -> channel?
    // signature texts of library functions: funcdef node -> (node, texts)
    nb::object sig_classes;  // (api Signature, TreeSignature, FunctionValue)
    std::unordered_map<PyObject *, std::pair<nb::object, nb::object>> signature_texts;

    // counts
    unsigned long long ns_checks = 0, ns_purge = 0;  // time in the rules before and after requests
    unsigned long long states_built = 0, requests = 0, memo_kept = 0, memo_dropped = 0,
                       memo_tainted = 0, filter_hits = 0, signature_hits = 0,
                       items_out_of_budget = 0, passes = 0;
    std::map<std::string, unsigned long long> reasons;
    // rules switched off, for the tests that show what each one prevents
    std::vector<std::string> off;
    bool rule(const char *name) const {
        for (const std::string &o : off)
            if (o == name)
                return false;
        return true;
    }

    // Releasing the old state can run Python code and let other threads in:
    // the layer is empty before any reference goes.
    void drop(const char *reason);
};

// Never destroyed: it holds Python objects.
Layer &layer();

Py_ssize_t memo_entries(Layer &L);
void drop_tainted(Layer &L);

}  // namespace lsp::kept
