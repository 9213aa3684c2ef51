// The kept inference state's private control for tests and benchmarks,
// `_kept_inference(...)`, and its counts for idle work. The rules' names
// are read and written here only. Reads no Jedi internal.
#include "core/control.hpp"
#include "core/jedi_lock.hpp"
#include "kept_inference.hpp"
#include "kept_layer.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace lsp {

using namespace kept;

namespace {

// The rules by name, in the enumeration's order.
constexpr const char *rule_names[] = {
    "reset",
    "purge",
    "budget",
    "relative_import",
    "stub_first_lookup",
    "project_changed",
    "library_file_changed",
    "library_folder_changed",
    "workspace_shadows_module",
    "parse_dropped",
    "buffer_shadows_module",
    "settings_changed",
    "stub_load_interrupted",
    "stub_without_module",
    "library_reached_workspace",
    "script_directory",
    "max_requests",
    "max_entries",
    "request_failed",
    "purge_not_converged",
    "purge_failed",
};
// Checks the number of names only. Two names in the wrong order would still compile and be
// reported for each other's rule, so a new rule needs its name at the same position as in the
// enumeration.
static_assert(std::size(rule_names) == rule_count, "a name for every rule");

}  // namespace

// Indexes without a range check, so r must be a real rule below rule_count.
const char *kept::rule_name(Rule r) { return rule_names[static_cast<std::size_t>(r)]; }

// Only the rules up to and including library_reached_workspace can be switched off, so the place
// of a rule in the enumeration decides this. "script_directory" and the names after it give false,
// like an unknown name, and leave `out` untouched.
bool kept::switchable_rule(const std::string &name, Rule &out) {
    for (std::size_t i = 0; i <= static_cast<std::size_t>(Rule::library_reached_workspace); ++i)
        if (name == rule_names[i]) {
            out = static_cast<Rule>(i);
            return true;
        }
    return false;
}

namespace {

// The rules named in `off`, a list of str.
std::bitset<rule_count> rules_off(nb::handle off) {
    // Starts empty, so the list replaces the earlier choice instead of adding to it: an empty list
    // switches every rule on again. A repeated name just sets the same bit twice.
    std::bitset<rule_count> rules;
    for_each(off, [&](nb::handle name) {
        Py_ssize_t n;
        const char *text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &n)
                                                       : nullptr;
        // Null has two causes: the item is no str, and no error is set yet, or a str could not be
        // encoded as UTF-8, and Python's own error is kept. Either way an error must be set before
        // python_error is thrown.
        if (!text) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "off must hold rule names (str)");
            throw nb::python_error();
        }
        Rule r;
        // Built with its length, so a name with an embedded null character is compared whole and
        // does not pass for the shorter rule name before it.
        if (!switchable_rule(std::string(text, static_cast<std::size_t>(n)), r)) {
            PyErr_Format(PyExc_ValueError, "%R is not a rule that can be switched off", name.ptr());
            throw nb::python_error();
        }
        rules.set(static_cast<std::size_t>(r));
    });
    return rules;
}

// The layer's state as the control returns it.
nb::object counts(const Layer &L) {
    control::Dict r;
    r.flag("enabled", L.enabled);
    r.flag("usable", L.usable);
    r.put("disabled_reason", L.disabled_reason.is_valid() ? L.disabled_reason : none());
    r.count("max_requests", L.max_requests);
    r.count("max_entries", L.max_entries);
    r.count("states_built", L.states_built);
    r.count("requests", L.requests);
    r.count("state_requests", L.state_requests);
    r.number("entries", L.state.is_valid() ? memo_entries(L) : 0);
    r.count("library_files", L.lib_files.size());
    r.count("memo_kept", L.memo_kept);
    r.count("memo_dropped", L.memo_dropped);
    r.count("executions_dropped", L.executions_dropped);
    r.count("memo_tainted", L.memo_tainted);
    r.count("filter_hits", L.filter_hits);
    r.count("signature_hits", L.signature_hits);
    r.count("items_out_of_budget", L.items_out_of_budget);
    r.count("passes", L.passes);
    r.count("checks_ns", L.ns_checks);
    r.count("purge_ns", L.ns_purge);
    nb::object reasons = check(PyDict_New());
    std::vector<std::size_t> seen;  // in the order of their names
    // Rules that never fired are left out. The rest are sorted by name, and the dict keeps that
    // insertion order: "budget" comes before "purge" and "reset", although the enumeration has
    // them the other way round.
    for (std::size_t i = 0; i < rule_count; ++i)
        if (L.reasons[i])
            seen.push_back(i);
    std::sort(seen.begin(), seen.end(), [](std::size_t a, std::size_t b) {
        return std::strcmp(rule_names[a], rule_names[b]) < 0;
    });
    for (std::size_t i : seen)
        check_int(PyDict_SetItemString(reasons.ptr(), rule_names[i],
                                       check(PyLong_FromUnsignedLongLong(L.reasons[i])).ptr()));
    r.put("reasons", reasons);
    nb::object rules = check(PyList_New(0));
    for (std::size_t i = 0; i < rule_count; ++i)
        if (L.off[i])
            check_int(PyList_Append(rules.ptr(), new_str(rule_names[i]).ptr()));
    r.put("off", rules);
    return std::move(r).object();
}

// Applies the arguments in a fixed order: clear, enabled, off, the two limits, then the check of
// the layer. The counts are taken last, so the returned dict shows the result of this very call.
PyObject *control(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const kwlist[] = {"enabled",     "clear", "max_requests",
                                         "max_entries", "off",   nullptr};
    PyObject *enabled = Py_None, *off = Py_None;
    int clear = 0;
    Py_ssize_t max_requests = 0, max_entries = 0;
    // Only `enabled` may be given by position; what follows the $ is keyword-only. The parsed
    // objects are borrowed from the arguments.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$pnnO:_kept_inference",
                                     const_cast<char **>(kwlist), &enabled, &clear, &max_requests,
                                     &max_entries, &off))
        return nullptr;
    // Runs before the layer is touched, so a refused value changes nothing. Zero passes, since it
    // is the default and means "leave the limit as it is".
    if (!control::value_ok(max_requests >= 0 && max_entries >= 0,
                           "max_requests and max_entries must be positive") ||
        !control::switches_ok({enabled}))
        return nullptr;
    return c_boundary<PyObject *>(nullptr, [&] {
        JediLock lock;
        Layer &L = layer();
        if (clear) {
            L.drop();
            // Zeroed after the drop, so that anything counted while dropping does not survive the
            // clear.
            L.states_built = L.requests = L.memo_kept = L.memo_dropped = L.memo_tainted =
                L.filter_hits = L.signature_hits = 0;
            L.items_out_of_budget = L.passes = 0;
            L.ns_checks = L.ns_purge = 0;
            L.reasons.fill(0);
        }
        // Switching off does not drop the state here; it stays and can serve again once switched
        // on.
        if (enabled != Py_None)
            L.enabled = enabled == Py_True;
        if (off != Py_None) {
            // A bad name throws before the assignment, so the old set of rules stays, but a
            // `clear` or `enabled` from the same call has already taken effect. With a good list
            // the state is dropped even if the set is unchanged, so nothing kept under other rules
            // is used further.
            L.off = rules_off(off);
            L.drop();
        }
        if (max_requests > 0)
            L.max_requests = static_cast<std::size_t>(max_requests);
        if (max_entries > 0)
            L.max_entries = static_cast<std::size_t>(max_entries);
        // Checks an enabled layer that has not been checked yet, so that `usable` and
        // `disabled_reason` below are not reported from before the check.
        if (L.enabled && !L.checked)
            verify(L);
        return counts(L).release().ptr();
    });
}

// The cast goes through void (*)() because the function takes keywords and so has another
// signature than PyCFunction; METH_KEYWORDS makes Python call it with all three arguments.
PyMethodDef control_def = {
    "_kept_inference", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(control)),
    METH_VARARGS | METH_KEYWORDS,
    "_kept_inference(enabled=None, *, clear=False, max_requests=0, max_entries=0, off=None)\n--\n\n"
    "Internal, for tests and benchmarks: switches the kept inference state on or off (a bool; "
    "None leaves it; off, requests build their own scripts and the state waits unchanged), "
    "drops the state and resets its counts when `clear` is true, sets the number of requests "
    "after which a new state is built and the number of memo entries above which one is built "
    "when they are positive, switches off the invalidation rules named in `off` (a list; "
    "tests only: answers may then be wrong), and returns the layer's state as a dict: "
    "enabled, usable, disabled_reason, max_requests, max_entries, states_built, requests, "
    "state_requests, entries, library_files, memo_kept, memo_dropped, memo_tainted, "
    "filter_hits, signature_hits (signature texts served from the state), items_out_of_budget "
    "(completion items whose texts ran out of their own inference budget, on the kept state or "
    "off it), passes (queries asked again after their budget ran out), checks_ns and purge_ns (time spent on the rules before and after "
    "requests), reasons (new states by reason), off."};

}  // namespace

// Reports 0 entries both without a state and while the state is in use, when the memo is not
// counted. Callers need `in_use` to tell the two apart, as kept_gc_collect_due() does before it
// compares the entries.
void kept_inference_fill(std::size_t &entries, std::size_t &max_entries, bool &in_use) {
    Layer &L = layer();
    entries = L.state.is_valid() && !L.in_use ? static_cast<std::size_t>(memo_entries(L)) : 0;
    max_entries = L.max_entries;
    in_use = L.in_use;
}

// The function object keeps a pointer to control_def, which therefore has to be static. The module
// name only becomes its __module__; no self object is bound.
nb::object make_kept_inference_control(nb::handle module_name) {
    return check(PyCFunction_NewEx(&control_def, nullptr, module_name.ptr()));
}

}  // namespace lsp
