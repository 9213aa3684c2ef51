// The modules idle warming goes over, as names: those the import statements
// of a text name (a line scan, no parse) and those the documentation cache
// on disk holds candidates of, each a dotted name made from a record's
// definition file against the import roots (sys.path and the stubs Jedi
// ships), most records first. The records are read through doc_store.hpp;
// which names are queued, and when, is idle_warming.cpp's.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lsp {

// Whether `s` is a dotted name: parts of letters, digits and `_`, none empty
// or starting with a digit.
bool dotted_name(const std::string &s);

// The modules named by the import statements of `text`, line by line (an
// import in a function counts; one split over lines with a backslash or
// parentheses gives its first names only).
void imports_of(const char *s, std::size_t n, std::vector<std::string> &out);

// The names of the modules recorded in the file, most records first (a
// list of str, import roots being sys.path and the stubs Jedi ships):
// what a warming of the modules used before would go over.
nanobind::object persisted_module_names();

// The same names as UTF-8; none when the file cannot be read.
std::vector<std::string> persisted_cache_modules();

// The module's private `_persisted_doc_cache_modules()` for tests and
// benchmarks.
nanobind::object make_persisted_modules_control(nanobind::handle module);

}  // namespace lsp
