// The import check's record of the parser, kept from module load to module
// free (diagnostics.cpp).
#pragma once

#include <nanobind/nanobind.h>

namespace lsp {

namespace nb = nanobind;

// Records, once, `ast.parse` and the parser module's node classes as they
// are at load: the import check trusts trees that function makes.
void remember_parser(nb::handle ast_module);
// Lets go of what remember_parser() holds, when the module is freed.
void forget_parser();

}  // namespace lsp
