// The import check's record of the parser, made at module load and held in
// the module copy's state (module_state.hpp) until it is freed
// (import_check.cpp).
#pragma once

#include "core/module_state.hpp"

#include <nanobind/nanobind.h>

namespace lsp {

namespace nb = nanobind;

// Records `ast.parse` and the parser module's node classes as they are now:
// the import check trusts trees that function makes. nullptr when the
// modules are not as this code knows them (every tree is then walked with
// the module's ast.walk).
Parser *make_parser(nb::handle ast_module);
int traverse_parser(const Parser *p, visitproc visit, void *arg);
void delete_parser(Parser *p);

}  // namespace lsp
