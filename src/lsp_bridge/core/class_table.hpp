// The class surface of LSPBridge in one place: every method in class order,
// its attribute name and its declaration. The class is made from this table
// and the steps through self take their names from it (self_name), so a
// misspelt step does not compile. The table is checked when the module is
// built (a slot missing, doubled or out of order, a name used twice) and
// again when it loads.
#pragma once

#include "helpers.hpp"
#include "method_type.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>

namespace lsp {

struct MethodEntry {
    Slot slot;
    const char *name;  // the class attribute
    const MethodDecl *decl;
};

// The declarations, each beside its body in its subsystem's file.
extern const MethodDecl init_decl, preload_corvane_module_decl, preload_corvane_module_async_decl,
    cleanup_decl, set_hover_mode_decl, update_sys_paths_decl, get_word_prefix_decl,
    format_signature_decl, format_compact_hover_decl, get_type_description_decl,
    is_module_name_decl, sync_modules_decl, delete_module_decl, get_completions_decl,
    set_workspace_decl, get_signature_help_decl, get_hover_decl, get_diagnostics_decl,
    run_pyflakes_decl, parse_pyflakes_message_decl, check_unresolved_imports_decl,
    can_resolve_import_decl;

inline constexpr MethodEntry class_table[] = {
    {Slot::init, "__init__", &init_decl},  // lifecycle.cpp
    {Slot::preload_corvane_module, "preload_corvane_module", &preload_corvane_module_decl},
    {Slot::preload_corvane_module_async, "preload_corvane_module_async",
     &preload_corvane_module_async_decl},
    {Slot::cleanup, "cleanup", &cleanup_decl},
    {Slot::set_hover_mode, "set_hover_mode", &set_hover_mode_decl},         // presentation.cpp
    {Slot::update_sys_paths, "update_sys_paths", &update_sys_paths_decl},   // lifecycle.cpp
    {Slot::get_word_prefix, "_get_word_prefix", &get_word_prefix_decl},     // completion.cpp
    {Slot::format_signature, "_format_signature", &format_signature_decl},  // presentation.cpp
    {Slot::format_compact_hover, "_format_compact_hover", &format_compact_hover_decl},
    {Slot::get_type_description, "_get_type_description", &get_type_description_decl},
    {Slot::is_module_name, "_is_module_name", &is_module_name_decl},  // workspace.cpp
    {Slot::sync_modules, "sync_modules", &sync_modules_decl},
    {Slot::delete_module, "delete_module", &delete_module_decl},
    {Slot::get_completions, "get_completions", &get_completions_decl},  // completion.cpp
    {Slot::set_workspace, "set_workspace", &set_workspace_decl},        // lifecycle.cpp
    // signature_help.cpp
    {Slot::get_signature_help, "get_signature_help", &get_signature_help_decl},
    {Slot::get_hover, "get_hover", &get_hover_decl},                    // hover.cpp
    {Slot::get_diagnostics, "get_diagnostics", &get_diagnostics_decl},  // diagnostics.cpp
    {Slot::run_pyflakes, "_run_pyflakes", &run_pyflakes_decl},
    {Slot::parse_pyflakes_message, "_parse_pyflakes_message", &parse_pyflakes_message_decl},
    {Slot::check_unresolved_imports, "_check_unresolved_imports", &check_unresolved_imports_decl},
    {Slot::can_resolve_import, "_can_resolve_import", &can_resolve_import_decl},
};

constexpr std::size_t slot_count = static_cast<std::size_t>(Slot::count_);

// What is wrong with a method table, nullptr when nothing is: it must hold
// every slot once, in class order, each with a name of its own. (The
// declarations are checked at load: under the sanitizers the compiler does
// not fold an extern object's address compared with null.)
constexpr const char *table_problem(const MethodEntry *t, std::size_t n) {
    for (std::size_t i = 0; i < n && i < slot_count; ++i)
        if (static_cast<std::size_t>(t[i].slot) != i)
            return "a slot is missing, doubled or out of class order";
    if (n != slot_count)
        return n < slot_count ? "a slot is missing" : "a slot is doubled";
    for (std::size_t i = 0; i < n; ++i) {
        if (!*t[i].name)
            return "a slot has no name";
        for (std::size_t j = 0; j < i; ++j) {
            const char *a = t[i].name, *b = t[j].name;
            while (*a && *a == *b)
                ++a, ++b;
            if (*a == *b)
                return "two slots have the same name";
        }
    }
    return nullptr;
}

static_assert(table_problem(class_table, std::size(class_table)) == nullptr,
              "class_table must list every Slot once, in order, with distinct names");

inline const MethodEntry &entry(Slot s) { return class_table[static_cast<std::size_t>(s)]; }

// At load: SystemError when the table is wrong (the build checks it too) or
// a row has no declaration.
void check_class_table();
// The interned attribute name of each slot: slots of the interned names
// (LSP_STR's), registered with them when the shared object loads.
extern PyObject *method_names[slot_count];
inline PyObject *self_name(Slot s) { return name_in(method_names[static_cast<std::size_t>(s)]); }

// self.<slot>(*args, **kws): a step through self, overridable on the instance
// or a subclass as the Python method would be.
inline nb::object call_self(const Call &c, Slot s, std::initializer_list<nb::handle> args = {},
                            std::initializer_list<Kw> kws = {}) {
    return call_method(nb::handle(c.self), self_name(s), args, kws);
}

// Whether self.<slot> is the class's own method, bound to self: a step
// replaced on the instance or a subclass must see every call, so what it
// returns is never kept.
inline bool own_method(const Call &c, Slot s) {
    nb::object method = getattr(c.self, self_name(s));
    return PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == c.self &&
           is_native_method(c, PyMethod_GET_FUNCTION(method.ptr()), s);
}

}  // namespace lsp
