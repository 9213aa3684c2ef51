// Who owns a cached object: the classifier the purge runs over each memo
// entry written during a request. An object belongs to the workspace or the
// buffer ("volatile") on evidence that it does, or when it cannot be
// classified; library code is what stays. It runs no inference of its own
// but the methods named below, reads attributes without making an
// instance's dict (instance_attr, instance_items) and never resolves a lazy
// value.
//
// Jedi and parso internals relied on (checked by verify()):
//   module values (ModuleValue, CompiledModule): is_compiled(),
//     is_namespace(), py__path__(), py__file__(), tree_node, and a stub
//     module's non_stub_value_set._set; ModuleContext.get_value()
//   any value or context: get_root_context() and its get_value()
//   ValueSet._set; LazyValueWrapper resolved when _memoize_method_dct holds
//     _wrapped_value; memoize_method's _memoize_method_dct (by the method's
//     __name__)
//   parso: NodeOrLeaf.get_root_node(), FileIO.path
//   ImportName._from_module_context and its memoized infer(); SubModuleName
//   a context's _value (ValueContext), read through the instance's own
//     attributes
//   the attributes inference_state / _inference_state, left out
//   the classes that are library-neutral (InferenceState, Project,
//     AccessHandle, DirectObjectAccess) and the per-execution classes
//     (kept_internals.hpp)
//   the channel functions' memos, by the function's __module__ and __name__
#pragma once

#include "kept_layer.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lsp::kept {

std::string real_path(const std::string &p);
bool is_primitive(PyObject *o);
// The entries of a module table whose keys are not in `recorded` (the
// library entries of earlier requests), taken without running Python code.
std::vector<std::pair<nb::object, nb::object>> new_items(nb::handle table, nb::handle recorded);

class Ownership {
public:
    Ownership(Layer &L, nb::handle buffer_path);

    // Whether a module file's path is the buffer's or in the workspace
    // (verdicts by real path, kept with the state for its workspace).
    bool path_volatile(nb::handle path);
    // Whether a module (value) is the buffer's or the workspace's; a library
    // module stays library code while the state lives.
    bool module_volatile(nb::handle module);
    // The modules of entries new since the last request (the others are
    // library modules, known already).
    void learn_modules();
    // Whether any cached object (a key, a value) holds the buffer's or the
    // workspace's code; one that cannot be placed counts as theirs.
    bool volatile_(nb::handle obj, int depth = 0);
    // Evidence (not suspicion) that `value` holds workspace or buffer code.
    bool refers_to_workspace(nb::handle value, int depth = 0);
    // Keys made of per-execution objects: no later request meets them.
    bool transient(nb::handle key, int depth = 0);

private:
    static bool isinstance(PyObject *o, const nb::object &cls);
    // What memoize_method keeps for `o`'s method `name`: a dict of results by
    // arguments, or invalid when it has not run.
    static nb::object memoized(PyObject *o, const char *name);
    static bool lazy_resolved(PyObject *o);
    bool known_root(PyObject *root, bool &verdict) const;
    bool place_module(nb::handle module);
    bool transient_type(PyTypeObject *t);
    bool transient_context(nb::handle key, int depth = 0);
    bool classify(nb::handle obj, int depth);
    bool container(nb::handle obj, int depth, bool &verdict);
    bool import_name_volatile(nb::handle obj, int depth);
    bool root_context_volatile(nb::handle obj);
    static bool attributes(nb::handle obj, std::vector<std::pair<nb::object, nb::object>> &items);
    bool inspect_attrs(nb::handle obj, int depth);

    Layer &L_;
    const Internals &in_;
    std::string buffer_, buffer_real_;
    std::unordered_map<PyObject *, std::pair<nb::object, bool>> modules_, roots_, objects_;
    std::unordered_map<PyTypeObject *, bool> transient_types_;
};

}  // namespace lsp::kept
