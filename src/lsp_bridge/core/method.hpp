// Everything a method body of LSPBridge uses, in one include: the C-API
// helpers, the guards, the method type, the Jedi lock and the stop at exit.
#pragma once

#include "guard.hpp"
#include "helpers.hpp"
#include "jedi_lock.hpp"
#include "method_type.hpp"
