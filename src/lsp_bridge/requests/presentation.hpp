// The hover blocks (presentation.cpp), fenced as Python code.
#pragma once

#include "core/method.hpp"

namespace lsp {

// Detailed hover: appends the block of `definition` to `parts`, headed by
// its qualified name (its name when that is empty): a function's with its
// first signature (without it when there is none or it cannot be read),
// "class <name>", "module <name>", or "<name>: <description>".
void add_detailed_block(Call &c, nb::handle definition, nb::handle parts);

// The block of one help() entry: "(<description>) <name>", or "<name>"
// without a description; invalid when the entry has no name.
nb::object help_block(nb::handle entry);

}  // namespace lsp
