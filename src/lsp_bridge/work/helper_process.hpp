// Jedi's helper processes in a forked child (helper_process.cpp).
#pragma once

namespace lsp {

// In a forked child, from the fork handler (fork_handler.hpp): lets go of the
// parent's Jedi helper processes without touching them, so the child starts
// its own when it needs one (helper_process.cpp).
void jedi_helpers_after_fork();

}  // namespace lsp
