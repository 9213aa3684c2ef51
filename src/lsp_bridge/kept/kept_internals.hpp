// The Jedi and parso internals the kept inference state relies on, and
// their check: verify() imports and checks every one at the layer's first
// use (jedi 0.20.2, the version pyproject.toml requires); a missing or
// changed one turns the layer off, its disabled_reason says which, and
// requests build their own scripts. Each of the layer's files lists in its
// first comment the ones it reads; here they are by the check that covers
// them (kept_internals.cpp):
//   version: jedi.__version__ == "0.20.2"
//   script: jedi.api.Script.__init__'s co_names (its steps are repeated
//     with the state given: _orig_path, path, _inference_state,
//     _module_node, _code_lines, _code), Project, jedi.settings.fast_parser
//     / cache_directory and the inference settings below, jedi.cache
//     .clear_time_caches, jedi.debug.speed / reset_time, jedi.api.helpers
//     .higher_recursion_limit, parso.split_lines, jedi.inference.sys_path
//     .transform_path_to_dotted
//   state: InferenceState's parse_and_get_code, get_sys_path (through
//     Project._get_sys_path(add_parent_paths=)), reset_recursion_limitations,
//     builtins_module, import_module; the attributes its __init__ sets:
//     memoize_cache, module_cache (ModuleCache._name_cache),
//     stub_module_cache, inferred_element_counts, dynamic_params_depth,
//     analysis, script_path, grammar, latest_grammar;
//     cache._memoize_default's `memo = cache[function]` and `memo[key] =
//     value`; syntax_tree._limit_value_infers' counts in
//     inferred_element_counts[node] (300 a node, 30000 for builtins);
//     jedi.cache.memoize_method's results in the instance's
//     _memoize_method_dct (co_names and constants compared)
//   parso: parso.cache.parser_cache[grammar._hashed][path] (Grammar's
//     _hashed), its items' last_used (_NodeCacheItem), _set_cache_item
//     (co_names compared) through which _load_from_file_system and
//     try_to_save_module put every new parse, os.path.getmtime, time.time
//   imports: Importer.follow (its co_names hold _fixed_sys_path and
//     _str_import_path) and the attributes _fixed_sys_path and
//     _inference_state its __init__ sets; _str_import_path (a property)
//   stubs: typeshed.try_to_load_stub_cached (co_names hold stub_module_cache
//     and _try_to_load_stub), the same function bound in conversion;
//     _try_to_load_stub's first parameters (inference_state, import_names,
//     python_value_set); the non_stub_value_set StubModuleValue's
//     __init__ sets
//   as_context: HelperValueMixin.as_context, memoize_method's wrapper (its
//     one closure cell the method HelperValueMixin.as_context, its constants
//     _memoize_method_dct)
//   filters: _AbstractUsedNamesFilter.values (co_names compared), shared by
//     ParserTreeFilter and StubFilter; the attributes _node_context,
//     parent_context, _until_position and _origin_scope their __init__ set
//   classes: ValueSet._set; LazyValueWrapper._wrapped_value;
//     NodeOrLeaf.get_root_node; FileIO.path; ModuleValue and CompiledModule:
//     is_compiled, is_namespace, is_stub, py__file__, py__path__,
//     get_root_context, and ModuleValue's code_lines and tree_node
//     (TreeValue); ModuleContext.get_value / is_module / tree_node;
//     ValueContext._value (read through the instance's attributes);
//     AbstractContext.inference_state; StubModuleValue.non_stub_value_set;
//     ImportName (__init__ sets _from_module_context and string_name, infer
//     memoized) and its subclass SubModuleName; AccessHandle,
//     DirectObjectAccess; BoundMethod.instance and MethodValue.class_context
//     (methods of an instance, of a class); the per-execution classes
//     AbstractInstanceValue,
//     BaseFunctionExecutionContext, Sequence, _AbstractArgumentsMixin,
//     _AbstractGenericManager, DefineGenericBaseClass, BaseTypingInstance,
//     CompForContext; the channel functions below
//   signatures: api.classes.Signature._signature, AbstractSignature's value
//     and is_bound, TreeSignature._function_value
#pragma once

#include "core/method.hpp"

#include <initializer_list>
#include <utility>

namespace lsp::kept {

struct Layer;

// the Jedi whose internals the layer was verified against, which
// pyproject.toml requires
constexpr const char *verified_jedi = "0.20.2";

// The jedi.settings values inference reads: InferenceState takes
// dynamic_params when it is made, the others are read where they decide,
// and what they decided is memoized in the state all the same.
constexpr const char *inference_settings[] = {"dynamic_params",
                                              "dynamic_params_for_other_modules",
                                              "dynamic_array_additions",
                                              "dynamic_flow_information",
                                              "auto_import_modules",
                                              "_cropped_file_size"};

// The memoized functions through which library code reaches workspace code.
constexpr std::pair<const char *, const char *> channel_functions[] = {
    {"jedi.inference.imports", "infer_import"},
    {"jedi.inference.imports", "goto_import"},
    {"jedi.inference.dynamic_params", "_search_function_arguments"},
};

nb::object import(const char *name);
// The code object named `name` nested in `code`'s constants.
PyObject *nested_code(PyObject *code, const char *name, int depth = 0);
// Whether `code`'s co_names equal `expected`.
bool names_are(PyObject *code, std::initializer_list<const char *> expected);
// Whether `code`'s co_names hold `name`.
bool names_include(PyObject *code, const char *name);
// A stub module's Python modules (its non_stub_value_set, a ValueSet), or
// a null object for a module that has none.
nb::object python_modules_of(nb::handle module);

struct Internals {
    nb::object jedi, Script, InferenceState, Project, settings, clear_time_caches, debug_speed,
        debug_reset_time, higher_recursion_limit, split_lines, Path, transform_path_to_dotted;
    nb::object filter_base, orig_values, ParserTreeFilter, StubFilter;
    nb::object Importer, orig_follow;
    nb::object typeshed, conversion, orig_stub_cached;
    // HelperValueMixin, its as_context (a memoize_method wrapper) and the
    // method that keys the wrapper's table in a value's _memoize_method_dct
    nb::object HelperValueMixin, orig_as_context, as_context_method;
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
