// The state model. What the extension keeps is the process's, because
// Jedi's state is: Jedi's modules, settings and caches, and parso's, are
// process-wide, and what is derived from them or guards them is shared by
// every copy of this module, each for the reason given where it is
// defined: the Jedi lock and the stop of native work at exit
// (jedi_lock.hpp), the kept inference state with its tracked types and
// wrappers (kept_layer.hpp), and the interned names (helpers.hpp; made
// with the first copy and let go with the last, the one use of the copy
// count below).
//
// A copy's own state, below, is what the C-API ties to a module object or
// what a copy is expected to start afresh with: its method type (a heap
// type of the copy's, through which a method reaches this state), the import
// check's record of the parser as this copy found the ast classes at load,
// and the completion documentation cache (a copy loaded again starts with
// an empty one, and dropping a copy frees its entries). A method reaches
// its copy's state through Call::state; the module's traverse, clear and
// free (module.cpp) hold and release what is here.
#pragma once

#include <Python.h>

namespace lsp {

struct Parser;    // diagnostics.cpp
struct DocCache;  // doc_cache.cpp

struct ModuleState {
    bool counted;           // among the live copies (module.cpp)
    PyObject *method_type;  // the native method type, a heap type
    Parser *parser;         // nullptr: the import check always walks with ast.walk
    DocCache *doc_cache;
};

inline ModuleState &module_state(PyObject *module) {
    return *static_cast<ModuleState *>(PyModule_GetState(module));
}

}  // namespace lsp
