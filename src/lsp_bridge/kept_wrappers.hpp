// The wrappers the kept inference state installs, once for the process, on
// Jedi's and parso's own classes and functions.
#pragma once

#include "kept_layer.hpp"

namespace lsp::kept {

// Installs the wrapper once, over the verified original.
bool install_filter_wrapper(Layer &L);
// Installs the wrapper once, over the verified original; false when
// parso's function has been replaced by someone else.
bool install_parse_stamp(Layer &L);

}  // namespace lsp::kept
