// The modules idle warming goes over beside those the buffers import: the
// ones the documentation cache on disk holds candidates of, each a dotted
// name made from a record's definition file against the import roots
// (sys.path and the stubs Jedi ships), most records first. The records are
// read through doc_store.hpp; what a module name is made of is decided here.
#pragma once

#include <nanobind/nanobind.h>

namespace lsp {

// The names of the modules recorded in the file, most records first (a
// list of str, import roots being sys.path and the stubs Jedi ships):
// what a warming of the modules used before would go over.
nanobind::object persisted_module_names();

// The module's private `_persisted_doc_cache_modules()` for tests and
// benchmarks.
nanobind::object make_persisted_modules_control(nanobind::handle module);

}  // namespace lsp
