// The wrappers the kept inference state installs, once for the process, on
// Jedi's and parso's own classes and functions, each over the verified
// original only.
//
// Jedi and parso internals relied on (checked by verify()):
//   filters._AbstractUsedNamesFilter.values, the function ParserTreeFilter
//     and StubFilter share; a filter's parent_context, _node_context,
//     _until_position, _origin_scope; the context's inference_state,
//     is_module() and tree_node; NodeOrLeaf.get_root_node()
//   memoize_cache[key]: a memo of the state's, under the layer's own key
//   parso.cache._set_cache_item(hashed_grammar, path, item), and the item's
//     last_used
//   HelperValueMixin.as_context (jedi.cache.memoize_method over the method):
//     a value's __dict__["_memoize_method_dct"][method][(args, kwargs)]
#pragma once

#include "kept_layer.hpp"

namespace lsp::kept {

// Installs the wrapper once, over the verified original.
bool install_filter_wrapper(Layer &L);
// Installs the wrapper once, over the verified original; false when
// parso's function has been replaced by someone else.
bool install_parse_stamp(Layer &L);
bool install_import_wrapper(Layer &L);
bool install_stub_wrapper(Layer &L);
// Installs the as_context wrapper once, over the verified original; false
// when someone else has replaced it.
bool install_as_context_wrapper(Layer &L);
// Drops the executions the request's values memoized for its arguments
// objects (L.executed), and forgets those values.
void drop_executions(Layer &L);

}  // namespace lsp::kept
