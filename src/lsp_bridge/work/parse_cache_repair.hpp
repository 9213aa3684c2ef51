// The repair of damaged parse cache files and parso's atomic cache saves
// (parse_cache_repair.cpp), which log through the request whose Jedi work
// runs (request_work.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace lsp {

namespace nb = nanobind;

// At load: installs, once for the process, the repair of damaged parse
// cache files over parso's cache load; `module_name` names the logger used
// outside requests.
void install_parse_cache_repair(nb::handle module_name);
// Whether parso's cache saves go through the repair's save, which a stop
// cannot leave half written.
bool parse_cache_saves_atomically();
// While `defer()` (called with the GIL held at each save) is true, parso's
// cache saves are put off (up to a bound; `nullptr`: never) and written by
// write_deferred_parse_save(), one per call, oldest first, each only if its
// parse is still the one parso holds for an unchanged file; false when none
// was left.
void defer_parse_saves(bool (*defer)());
std::size_t deferred_parse_saves();
bool write_deferred_parse_save();
// In a forked child, from the fork handler: the saves put off are left to
// the parent, which writes them.
void parse_saves_after_fork();

}  // namespace lsp
