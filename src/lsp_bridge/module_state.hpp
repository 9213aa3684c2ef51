// What one copy of the module owns: its method type, the import check's
// record of the parser and the completion documentation cache. A method
// reaches its copy's state through Call::state; the module's traverse,
// clear and free (module.cpp) hold and release what is here.
//
// Process-wide instead, each for a reason given where it is defined: the
// Jedi lock and the stop of native work at exit (jedi_lock.hpp), which guard
// Jedi's own process-wide state and every thread inside any copy; the kept
// inference state (kept_inference.hpp), which is Jedi's InferenceState and
// wraps classes of Jedi's; and the interned names (helpers.hpp).
#pragma once

#include <Python.h>

namespace lsp {

struct Parser;    // diagnostics.cpp
struct DocCache;  // doc_cache.cpp

struct ModuleState {
    bool counted;              // among the live copies (module.cpp)
    PyObject *method_type;     // the native method type, a heap type
    Parser *parser;            // nullptr: the import check always walks with ast.walk
    DocCache *doc_cache;
};

inline ModuleState &module_state(PyObject *module) {
    return *static_cast<ModuleState *>(PyModule_GetState(module));
}

}  // namespace lsp
