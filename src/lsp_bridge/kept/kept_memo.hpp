// The kept state's tracked tables: Jedi's memoize_cache, its per-function
// memo dicts, stub_module_cache and inferred_element_counts, replaced by
// dict subclasses that report writes to the request's log (what the purge
// classifies after the request, what was written after the inference budget
// ran out, the stub loads in order).
//
// Jedi internals relied on (checked by verify()):
//   cache._memoize_default: `memo = cache[function]` (KeyError when
//     missing, then a new dict is put there) and `memo[key] = value`
//   gradual.typeshed: stub_module_cache[names] = None while the stub loads,
//     then what the load found
//   syntax_tree._limit_value_infers: inferred_element_counts[node] counts
//     up, 300 a node and 30000 for the builtins module's tree_node
#pragma once

#include "core/method.hpp"

#include <utility>
#include <vector>

namespace lsp::kept {

struct Log {
    bool on = false;        // log writes (only during a kept request)
    bool tainting = false;  // the budget ran out in this request
    bool exhausted = false;
    PyObject *builtins_node = nullptr;                       // borrowed; the state holds it
    std::vector<std::pair<nb::object, nb::object>> entries;  // (memo, key) new keys
    std::vector<std::pair<nb::object, nb::object>> tainted;  // (memo, key) written after
    std::vector<std::pair<nb::object, bool>> stub_writes;    // (key, value is None) in order
    PyObject *filter_memo_key = nullptr;                     // the filter cache's function key
};

Log &request_log();

extern PyTypeObject *memo_type;
extern PyTypeObject *cache_type;
extern PyTypeObject *counts_type;
extern PyTypeObject *stubs_type;

void make_tracked_types();

}  // namespace lsp::kept
