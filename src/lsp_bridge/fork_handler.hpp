// The process's one fork handler (fork_handler.cpp): every layer's steps
// before and after a fork, in one fixed order.
#pragma once

namespace lsp {

// At load, once for the process: registers the handler's two phases, the
// native one (pthread_atfork: before the fork, then in the parent or the
// child) and the interpreter's (os.register_at_fork: in the child of
// os.fork(), once the interpreter has made its own state anew).
void install_fork_handler();

}  // namespace lsp
