// The kept state's purge after each request (kept_purge.cpp), and what it
// takes from the state's making (kept_inference.cpp).
#pragma once

#include "kept_layer.hpp"

#include <optional>

namespace lsp::kept {

class Ownership;  // kept_ownership.hpp

// Removes what depends on the buffer or the workspace; returns the reason
// when the whole state must go, nothing when it stays. `channel` says
// whether library code reached workspace code, also when another reason
// comes first; it is incomplete when the purge did not converge.
std::optional<Rule> purge(Layer &L, nb::handle names, nb::handle buffer_path, bool &channel);

// Stamps the files of library modules not stamped yet, and keeps their
// parses; false when a parse has already gone (kept_inference.cpp).
bool record_library_files(Layer &L, Ownership &own);

}  // namespace lsp::kept
