// The Jedi and parso internals the kept inference state relies on: the
// objects it reads them through, imported and checked once (verify()).
//
// Jedi internals relied on (jedi 0.20.2, checked at first use; any mismatch
// turns the layer off and requests build their own scripts):
//   jedi.__version__ == "0.20.2"
//   jedi.api.Script: __new__ without __init__; the attributes _orig_path,
//     path, _inference_state, _module_node, _code_lines, _code that
//     Script.__init__ sets (its code's co_names are compared)
//   jedi.api.helpers.higher_recursion_limit, jedi.cache.clear_time_caches,
//     jedi.debug.speed / reset_time, parso.split_lines, jedi.settings
//     .fast_parser / .cache_directory
//   jedi.inference.InferenceState(project, environment=, script_path=) and
//     its attributes memoize_cache, module_cache._name_cache,
//     stub_module_cache, inferred_element_counts, dynamic_params_depth,
//     analysis, script_path, builtins_module, parse_and_get_code(),
//     get_sys_path(), reset_recursion_limitations()
//   jedi.inference.cache._memoize_default: `memo = cache[function]` (KeyError
//     when missing) and `memo[key] = value` (co_names compared)
//   jedi.inference.syntax_tree._limit_value_infers: counts in
//     inferred_element_counts[node], 300 per node, 30000 for builtins
//   jedi.inference.sys_path.transform_path_to_dotted
//   parso.cache.parser_cache[grammar._hashed][path] and its items'
//     last_used (parso drops parses unused for ten minutes once it holds 600
//     files; Jedi reads them again for name filters), parso.cache
//     ._NodeCacheItem(node, lines, change_time) to put back a dropped one,
//     ModuleValue.tree_node / code_lines, InferenceState.grammar /
//     latest_grammar ._hashed
//   parso.cache._set_cache_item(hashed_grammar, path, item) (co_names
//     compared), through which load_module's disk-cache load and
//     try_to_save_module (both naming it) put every new parse: replaced by a
//     wrapper that marks the item used now. parso gives a parse read from
//     its disk cache the last use it was saved with, and a new parse its
//     file's mtime, so once it holds 600 files (which a kept state of many
//     modules keeps it at) the next parse drops it, and Jedi's name filter
//     for that module, made later in the same request, finds no parse.
//   jedi.inference.filters._AbstractUsedNamesFilter.values (replaced by a
//     wrapper that serves kept module scopes), ParserTreeFilter, StubFilter
//     and their _node_context, _until_position, _origin_scope,
//     parent_context
//   jedi.inference.imports.infer_import / goto_import,
//     jedi.inference.dynamic_params._search_function_arguments: the memoized
//     functions through which library code reaches workspace code
//   gradual.stub_value.StubModuleValue.non_stub_value_set (the Python
//     modules a stub module stands for); InferenceState.stub_module_cache
//     written None while a stub loads, then what the load found
//     (gradual.typeshed.try_to_load_stub_cached)
//   names.ImportName / SubModuleName: __init__ sets _from_module_context and
//     string_name, infer() is memoize_method'ed (its results in
//     _memoize_method_dct), parent_context runs the import
//   signature texts: jedi.api.classes.Signature._signature, inference
//     .signature.TreeSignature .is_bound / .value / ._function_value, value
//     .function.FunctionValue.tree_node, NodeOrLeaf.get_root_node()
//   classes read to classify cached objects: base_value.ValueSet (._set),
//     LazyValueWrapper (resolved when _memoize_method_dct holds
//     _wrapped_value), value.module.ModuleValue, compiled.value
//     .CompiledModule, context.ModuleContext, compiled.subprocess
//     .AccessHandle, compiled.access.DirectObjectAccess, api.project.Project,
//     parso.file_io.FileIO, parso.tree.NodeOrLeaf, and the per-execution
//     classes value.instance.AbstractInstanceValue, value.function
//     .BaseFunctionExecutionContext, value.iterable.Sequence,
//     arguments._AbstractArgumentsMixin, gradual.generics
//     ._AbstractGenericManager, gradual.base.DefineGenericBaseClass /
//     BaseTypingInstance, context.CompForContext
#pragma once

#include "method.hpp"

#include <initializer_list>

namespace lsp::kept {

struct Layer;

// the Jedi whose internals the layer was verified against, which
// pyproject.toml requires
constexpr const char *verified_jedi = "0.20.2";

// The jedi.settings values inference reads: InferenceState takes
// dynamic_params when it is made, the others are read where they decide,
// and what they decided is memoized in the state all the same.
constexpr const char *inference_settings[] = {"dynamic_params", "dynamic_params_for_other_modules",
                                              "dynamic_array_additions", "dynamic_flow_information",
                                              "auto_import_modules", "_cropped_file_size"};

nb::object import(const char *name);
// The code object named `name` nested in `code`'s constants.
PyObject *nested_code(PyObject *code, const char *name, int depth = 0);
// Whether `code`'s co_names equal `expected`.
bool names_are(PyObject *code, std::initializer_list<const char *> expected);
// Whether `code`'s co_names hold `name`.
bool names_include(PyObject *code, const char *name);

struct Internals {
    nb::object jedi, Script, InferenceState, Project, settings, clear_time_caches, debug_speed,
        debug_reset_time, higher_recursion_limit, split_lines, Path, transform_path_to_dotted;
    nb::object filter_base, orig_values, ParserTreeFilter, StubFilter;
    nb::object ValueSet, LazyValueWrapper, NodeOrLeaf, AccessHandle, DirectObjectAccess, FileIO,
        ModuleValue, CompiledModule, ModuleContext, ImportName, SubModuleName;
    nb::object transient;  // tuple of per-execution classes
    nb::object parso_cache, parso_item_type, time_time, getmtime, set_cache_item;
};

void turn_off(Layer &L, const char *why);
// Imports and checks every internal; on any mismatch the layer stays off.
void verify(Layer &L);
// The memo of `function` belongs to a function through which library code
// reaches workspace code.
bool is_channel_function(PyObject *function);

}  // namespace lsp::kept
