// The native method type of LSPBridge: one declaration per method
// (parameters, annotations, docstring, body, result once stopped), the
// argument rules, the checked arguments of one call, and the method objects
// made from declarations.
#pragma once

#include "module_state.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

namespace lsp {

namespace nb = nanobind;

// Position of each method in the class, in definition order.
enum class Slot : int {
    init,
    preload_corvane_module,
    preload_corvane_module_async,
    cleanup,
    set_hover_mode,
    update_sys_paths,
    get_word_prefix,
    format_signature,
    format_compact_hover,
    get_type_description,
    is_module_name,
    sync_modules,
    delete_module,
    get_completions,
    set_workspace,
    get_signature_help,
    get_hover,
    get_diagnostics,
    run_pyflakes,
    parse_pyflakes_message,
    check_unresolved_imports,
    can_resolve_import,
    count_,  // not a method: the number of slots
};

// What a parameter accepts. Str, Dict and List take exactly that built-in
// type; Int takes an exact int or anything int() converts; Any is unchecked.
enum class Kind : unsigned char { Any, Str, Dict, List, Int };

struct Param {
    const char *name;
    Kind kind;
    bool optional;           // None accepted, and None is the default
    const char *annotation;  // nullptr: no annotation
};

constexpr std::size_t max_params = 6;

struct Call;
using Body = nb::object (*)(Call &);
using Stopped = nb::object (*)();

// A method's declaration; its slot and attribute name are its row of the
// class table (class_table.hpp).
struct MethodDecl {
    std::vector<Param> params;
    const char *returns;  // return annotation text
    const char *doc;
    Body body;
    // What a call returns once interpreter exit has stopped native work (see
    // method.cpp). nullptr: None for a method declared to return None (the
    // constructor excepted), otherwise RuntimeError.
    Stopped stopped = nullptr;
};

// Arguments of one call, already checked and converted.
struct Call {
    PyObject *self;
    PyObject *globals;   // the module's __dict__, read afresh at each use
    ModuleState *state;  // the module copy's own (module_state.hpp)
    const MethodDecl *decl;
    PyObject *argv[max_params];  // borrowed, or owned through `owned`
    nb::object owned[max_params];

    nb::handle arg(std::size_t i) const { return argv[i]; }
    // A module global (then a builtin), looked up now; NameError if missing.
    nb::object global(PyObject *name) const;
};

struct MethodEntry;

// Creates the module copy's method type (a heap type from a spec) in its
// state, at the copy's exec.
void make_method_type(PyObject *module);
// Creates the method object of a class-table row for the module copy, whose
// dict is the method's globals.
nb::object make_method(const MethodEntry &entry, PyObject *module);
// Whether `o` is the native method object of the call's module copy declared
// for `slot`.
bool is_native_method(const Call &c, PyObject *o, Slot slot);

}  // namespace lsp
