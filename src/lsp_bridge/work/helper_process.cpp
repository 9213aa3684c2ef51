// Jedi's helper processes in a forked child (request_work.hpp).
//
// Jedi runs the inference of compiled modules in a helper process it talks
// to through pipes (jedi.inference.compiled.subprocess.CompiledSubprocess).
// A forked child inherits the parent's end of those pipes: a request in the
// child wrote into the parent's conversation and read the parent's answers
// (the parent then failed every request, "invalid load key", or hung in
// its next one), a half-written request buffered by a thread the child does
// not have reached the pipe when the child flushed it, and at the child's
// exit the helper's finalizer (weakref.finalize(_cleanup_process)) joined
// the parent's reader thread, which the child does not have, and hung.
//
// So in the child, for every helper with a live finalizer (found through
// weakref.finalize's registry; each finalizer's peek() names the
// CompiledSubprocess and its Popen):
// - the finalizer is detached: the child never signals, waits for or
//   closes the parent's helper;
// - the child's copies of the pipes are replaced by /dev/null (dup3 over
//   the same descriptors): whatever the child's Popen objects write, flush
//   or read later never reaches the helper, and the helper still sees its
//   stdin end when the parent closes it;
// - the CompiledSubprocess is marked crashed: Jedi's environment starts a
//   new helper, the child's own, the first time the child asks for one, and
//   an inference state of the old one refuses work instead of talking to
//   the parent's;
// - the kept inference state, whose handles name objects in the parent's
//   helper, is replaced at the child's next request.
// Nothing here runs unless Jedi's module is loaded; a failure leaves the
// rest undone and is dropped (a fork handler cannot raise).
#include "kept/kept_layer.hpp"
#include "helper_process.hpp"
#include "request_work.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace lsp {
namespace {

// Points `fd` at `null` (keeping it closed on exec, as the pipe was).
void redirect(int null, nb::handle stream) {
    if (stream.ptr() == Py_None)
        return;
    PyObject *fileno = PyObject_CallMethod(stream.ptr(), "fileno", nullptr);
    if (!fileno) {
        drop_error("helper_process.cpp: redirect");  // already closed: nothing of the pipe is left
        return;
    }
    const long fd = PyLong_AsLong(fileno);
    Py_DECREF(fileno);
    if (fd < 0) {
        drop_error("helper_process.cpp: redirect");
        return;
    }
#ifdef __linux__
    ::dup3(null, static_cast<int>(fd), O_CLOEXEC);
#else
    if (::dup2(null, static_cast<int>(fd)) >= 0)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
#endif
}

// Counts in `let_go` the helpers let go of.
void let_go_of_helpers(int &let_go) {
    PyObject *loaded = PyImport_GetModule(LSP_STR("jedi.inference.compiled.subprocess"));
    if (!loaded) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return;
    }
    nb::object subprocess = nb::steal(loaded);
    nb::object cleanup = getattr(subprocess, "_cleanup_process");
    nb::object weakref = check(PyImport_ImportModule("weakref"));
    nb::object registry = getattr(getattr(weakref, "finalize"), "_registry");
    if (!PyDict_Check(registry.ptr()))
        return;
    nb::object finalizers = check(PyDict_Keys(registry.ptr()));
    struct Null {
        int fd = -1;
        ~Null() {
            if (fd >= 0)
                ::close(fd);
        }
    } null;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(finalizers.ptr()); ++i) {
        nb::handle f = PyList_GET_ITEM(finalizers.ptr(), i);
        nb::object peek = call_method(f, LSP_STR("peek"));
        // (obj, func, args, kwargs), or None once dead
        if (!PyTuple_Check(peek.ptr()) || PyTuple_GET_SIZE(peek.ptr()) != 4 ||
            PyTuple_GET_ITEM(peek.ptr(), 1) != cleanup.ptr())
            continue;
        nb::handle helper = PyTuple_GET_ITEM(peek.ptr(), 0);
        nb::handle args = PyTuple_GET_ITEM(peek.ptr(), 2);
        call_method(f, LSP_STR("detach"));
        ++let_go;
        setattr(helper, LSP_STR("is_crashed"), nb::handle(Py_True));
        if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 1)
            continue;
        if (null.fd < 0)
            null.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null.fd < 0)
            continue;
        nb::handle process = PyTuple_GET_ITEM(args.ptr(), 0);
        for (const char *name : {"stdin", "stdout", "stderr"}) {
            PyObject *stream = nullptr;
            if (PyObject_GetOptionalAttrString(process.ptr(), name, &stream) <= 0) {
                drop_error("helper_process.cpp: let_go_of_helpers");
                continue;
            }
            redirect(null.fd, stream);
            Py_DECREF(stream);
        }
    }
}

}  // namespace

void jedi_helpers_after_fork() {
    int let_go = 0;
    try {
        let_go_of_helpers(let_go);
    } catch (...) {
        count_dropped("helper_process.cpp: jedi_helpers_after_fork");
    }
    drop_error("helper_process.cpp: jedi_helpers_after_fork");
    if (let_go > 0)
        kept::layer().poisoned = true;
}

}  // namespace lsp
