// Jedi's inference budget on the kept state and off it: whether it ran out
// in the current request, and a completion item's own budget (ItemBudget).
//
// Jedi internals relied on: Script._inference_state; the state's
// inferred_element_counts (a dict node -> count, swapped for a fresh one)
// and builtins_module.tree_node; syntax_tree._limit_value_infers counting
// there, 300 a node and 30000 for builtins (co_names compared, once).
#include "kept_inference.hpp"
#include "kept_layer.hpp"
#include "kept_memo.hpp"

namespace lsp {

using namespace kept;

namespace {

// Innermost living ItemBudget, not owned. Each one remembers the previous pointer in outer_, so
// nested items form a stack and must be destroyed in reverse order of construction.
ItemBudget *current_item = nullptr;

// Whether jedi's _limit_value_infers counts in inferred_element_counts as
// the layer expects (checked once).
bool counting_verified() {
    // -1 means not checked yet, then 0 or 1 for the life of the process. An import or attribute
    // error is stored as 0 too, and is not tried again.
    static int verified = -1;
    if (verified < 0)
        verified = guard(
            [] {
                nb::object syntax_tree = import("jedi.inference.syntax_tree");
                return names_are(
                    nested_code(
                        getattr(getattr(syntax_tree, "_limit_value_infers"), "__code__").ptr(),
                        "wrapper"),
                    {"tree_node", "inference_state", "inferred_element_counts", "parent_context",
                     "get_value", "builtins_module", "debug", "warning", "NO_VALUES", "KeyError"});
            },
            [](nb::python_error &) { return false; });
    return verified == 1;
}

// A count table over the limits _limit_value_infers applies.
bool counts_over_limit(nb::handle state, nb::handle counts) {
    return any_over_limit(state, counts, [](nb::handle) { return true; });
}

}  // namespace

namespace kept {

// Walks the table and asks `over` only about entries past their limit, stopping at the first one
// it accepts. `over` gets a borrowed key and must not add or remove entries, since PyDict_Next is
// still iterating.
bool any_over_limit(nb::handle state, nb::handle counts,
                    const std::function<bool(nb::handle)> &over) {
    nb::object builtins_node = getattr(getattr(state, LSP_STR("builtins_module")),
                                       LSP_STR("tree_node"));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(counts.ptr(), &pos, &k, &v)) {
        if (!PyLong_Check(v))
            continue;
        // A count too large for long long comes back as -1 with overflow set, so comparing n alone
        // would miss it.
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        // The limit itself still passes: an ordinary node is over at 301, the builtins node at
        // 30001. That node is recognised by identity.
        if ((overflow || n > (k == builtins_node.ptr() ? 30000 : 300)) && over(k))
            return true;
    }
    return false;
}

}  // namespace kept

// With the request log on, its flag answers. Otherwise only a current item that swapped in its own
// table can be judged, by reading that table; with none the answer is false. A Python error while
// reading counts as run out.
bool kept_budget_ran_out() {
    const Log &log = request_log();
    if (log.on)
        return log.exhausted;
    if (!current_item || !current_item->state_.is_valid())
        return false;
    return guard(
        [] {
            return counts_over_limit(current_item->state_,
                                     getattr(current_item->state_,
                                             LSP_STR("inferred_element_counts")));
        },
        [](nb::python_error &) { return true; });
}

// Unlike kept_budget_ran_out(), this judges the state of the given script: the log answers only if
// that is the kept state, and any other state is judged by its own table. Unverified counting
// gives false, a Python error true.
bool request_budget_ran_out(nb::handle script) {
    return guard(
        [&] {
            nb::object state = getattr(script, LSP_STR("_inference_state"));
            const Log &log = request_log();
            if (log.on && state.ptr() == layer().state.ptr())
                return log.exhausted;
            if (!counting_verified())
                return false;
            nb::object counts = getattr(state, LSP_STR("inferred_element_counts"));
            return PyDict_Check(counts.ptr()) && counts_over_limit(state, counts);
        },
        [](nb::python_error &) { return true; });
}

// Gives the item an empty count table and sets the request's one aside for the destructor. When
// counting is unverified, the table is no dict or the swap fails, state_ stays unset and the item
// runs on the request's counts.
ItemBudget::ItemBudget(nb::handle script) : outer_(current_item) {
    Layer &L = layer();
    guard(
        [&] {
            if (!counting_verified())
                return;
            nb::object state = getattr(script, LSP_STR("_inference_state"));
            nb::object counts = getattr(state, LSP_STR("inferred_element_counts"));
            if (!PyDict_Check(counts.ptr()))
                return;
            Log &log = request_log();
            const bool kept = log.on && state.ptr() == L.state.ptr();
            nb::object fresh = kept ? check(PyObject_CallNoArgs(
                                          reinterpret_cast<PyObject *>(counts_type)))
                                    : check(PyDict_New());
            setattr(state, LSP_STR("inferred_element_counts"), fresh);
            // Set only once the swap succeeded, because a valid state_ is what tells the
            // destructor to put the saved table back.
            state_ = state;
            saved_ = counts;
            if (kept) {
                // what was inferred after the request's budget ran out (in
                // complete(), for one) would cut this item short too
                saved_exhausted_ = log.exhausted;
                saved_tainting_ = log.tainting;
                drop_tainted(L);
                // From here the exhausted flag speaks for this item alone, until the destructor
                // reads it and restores the saved one.
                log.exhausted = log.tainting = false;
            }
        },
        [](nb::python_error &) { count_dropped("kept_budget.cpp: ItemBudget"); });
    // Done even when nothing was swapped, to match the destructor, which pops unconditionally.
    current_item = this;
}

ItemBudget::~ItemBudget() {
    current_item = outer_;
    if (!state_.is_valid())
        return;
    Layer &L = layer();
    PyObject *type, *value, *tb;
    // The destructor may run while a Python error is pending. It is set aside so that the calls
    // below start with a clear indicator, and put back at the end.
    PyErr_Fetch(&type, &value, &tb);
    guard(
        [&] {
            Log &log = request_log();
            const bool kept = log.on && state_.ptr() == L.state.ptr();
            // Has to be read before the table and the flags are restored, as afterwards both
            // describe the request again.
            bool ran_out = kept ? log.exhausted
                                : counts_over_limit(state_,
                                                    getattr(state_,
                                                            LSP_STR("inferred_element_counts")));
            if (ran_out)
                ++L.items_out_of_budget;
            // The request goes on from its earlier counts: a node that stood at 250 is at 250
            // again, however often the item inferred it.
            setattr(state_, LSP_STR("inferred_element_counts"), saved_);
            if (kept) {
                if (ran_out)
                    drop_tainted(L);
                log.exhausted = saved_exhausted_;
                log.tainting = saved_tainting_;
            }
        },
        [](nb::python_error &) { count_dropped("kept_budget.cpp: ~ItemBudget"); });
    PyErr_Restore(type, value, tb);
}

}  // namespace lsp
