// The editor's marker dict, which each of the diagnostics' sources makes
// (diagnostics.cpp: the syntax error and pyflakes' findings; import_check.cpp:
// the unresolved imports).
#pragma once

#include "core/method.hpp"

namespace lsp {

// A marker dict with the editor's six keys, in the editor's order.
inline nb::object marker(nb::handle start_line, nb::handle start_col, nb::handle end_line,
                         nb::handle end_col, nb::handle message, nb::handle severity) {
    return dict_of({
        {LSP_STR("startLineNumber"), start_line},
        {LSP_STR("startColumn"), start_col},
        {LSP_STR("endLineNumber"), end_line},
        {LSP_STR("endColumn"), end_col},
        {LSP_STR("message"), message},
        {LSP_STR("severity"), severity},
    });
}

inline nb::object add(nb::handle a, long long b) {
    return check(PyNumber_Add(a.ptr(), new_int(b).ptr()));
}

}  // namespace lsp
