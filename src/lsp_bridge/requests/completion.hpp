// What the completion request (completion.cpp) does besides answering one:
// the idle warming step the module's load gives to background/.
#pragma once

#include "core/method.hpp"

namespace lsp {

// One idle warming step (background/idle_warming.hpp): the completions of the call's code at
// its position, documented as get_completions does, through the kept state
// and the documentation cache, with nothing logged and no result. Takes the
// Jedi lock; between candidates stops when give_way() says so. Returns
// whether every candidate was read.
bool warm_completions(Call &c, bool (*give_way)());

}  // namespace lsp
