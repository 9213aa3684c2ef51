// What every method body of LSPBridge uses, in one include: the C-API
// helpers, the guards and the method type. The Jedi lock and the stop at
// exit are jedi_lock.hpp's, included where they are used.
#pragma once

#include "guard.hpp"
#include "helpers.hpp"
#include "method_type.hpp"
