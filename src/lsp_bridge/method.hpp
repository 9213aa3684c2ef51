// Native method objects of LSPBridge and the helpers every method body uses:
// one declaration per method (parameters, annotations, docstring, body), the
// argument rules, the ordinary-exception guard, logging, the Jedi lock and
// the stop of native work at interpreter exit.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace lsp {

namespace nb = nanobind;

// Position of each method in the class, in definition order.
enum class Slot : int {
    init,
    preload_corvane_module,
    preload_corvane_module_async,
    cleanup,
    set_hover_mode,
    update_sys_paths,
    get_word_prefix,
    format_signature,
    format_compact_hover,
    get_type_description,
    is_module_name,
    sync_modules,
    delete_module,
    get_completions,
    set_workspace,
    get_signature_help,
    get_hover,
    get_diagnostics,
    run_pyflakes,
    parse_pyflakes_message,
    check_unresolved_imports,
    can_resolve_import,
};

// What a parameter accepts. Str, Dict and List take exactly that built-in
// type; Int takes an exact int or anything int() converts; Any is unchecked.
enum class Kind : unsigned char { Any, Str, Dict, List, Int };

struct Param {
    const char *name;
    Kind kind;
    bool optional;           // None accepted, and None is the default
    const char *annotation;  // nullptr: no annotation
};

constexpr std::size_t max_params = 6;

struct Call;
using Body = nb::object (*)(Call &);
using Stopped = nb::object (*)();

struct MethodDecl {
    Slot slot;
    const char *name;
    std::vector<Param> params;
    const char *returns;  // return annotation text
    const char *doc;
    Body body;
    // What a call returns once interpreter exit has stopped native work (see
    // method.cpp). nullptr: None for a method declared to return None (the
    // constructor excepted), otherwise RuntimeError.
    Stopped stopped = nullptr;
};

// Adds a declaration to the class table; one static instance per method.
struct Register {
    explicit Register(MethodDecl decl);
};

const std::vector<MethodDecl> &registered_methods();

// Arguments of one call, already checked and converted.
struct Call {
    PyObject *self;
    PyObject *globals;  // the module's __dict__, read afresh at each use
    const MethodDecl *decl;
    PyObject *argv[max_params];      // borrowed, or owned through `owned`
    nb::object owned[max_params];

    nb::handle arg(std::size_t i) const { return argv[i]; }
    // A module global (then a builtin), looked up now; NameError if missing.
    nb::object global(PyObject *name) const;
};

// Creates the method object for a declaration; `globals` is the module dict.
nb::object make_method(const MethodDecl &decl, nb::handle globals);
bool method_type_ready();
// Whether `o` is the native method object declared for `slot`.
bool is_native_method(PyObject *o, Slot slot);
// Records, once, `ast.parse` and the parser module's node classes as they
// are at load: the import check trusts trees that function makes.
void remember_parser(nb::handle ast_module);
// Lets go of what remember_parser() holds, when the module is freed.
void forget_parser();

// At load: registers the exit hook that stops native work on other threads
// before the interpreter finalizes, and the fork handler that frees the
// Jedi lock in a child.
void install_exit_hooks();
// Moves the exit hook to the end of the atexit list, once, after the first
// workspace is made: it then runs before the callback of the finalizers that
// remove workspaces and end Jedi's helper process, so work still running is
// stopped before it can fail.
void run_exit_hook_first();
// The "error" text of a request that interpreter exit stopped (borrowed).
PyObject *stopped_text();
// Lets go of the exit hook's exception type, when the module is freed.
void forget_exit_hooks();

// ---------------------------------------------------------------------------
// Object helpers

// Interned constant strings, made once per call site.
#define LSP_STR(text)                                                          \
    ([]() -> PyObject * {                                                      \
        static PyObject *s = PyUnicode_InternFromString(text);                 \
        return s;                                                              \
    }())

// Steals a new reference, throwing the pending Python error for nullptr.
inline nb::object check(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}
inline int check_int(int r) {
    if (r < 0)
        throw nb::python_error();
    return r;
}

inline nb::object getattr(nb::handle o, PyObject *name) {
    return check(PyObject_GetAttr(o.ptr(), name));
}
inline nb::object getattr(nb::handle o, const char *name) {
    return check(PyObject_GetAttrString(o.ptr(), name));
}
inline void setattr(nb::handle o, PyObject *name, nb::handle v) {
    check_int(PyObject_SetAttr(o.ptr(), name, v.ptr()));
}
inline bool truthy(nb::handle o) { return check_int(PyObject_IsTrue(o.ptr())) != 0; }
inline nb::object str_of(nb::handle o) { return check(PyObject_Str(o.ptr())); }
inline nb::object new_str(const char *utf8) { return check(PyUnicode_FromString(utf8)); }
inline nb::object new_int(long long v) { return check(PyLong_FromLongLong(v)); }
inline nb::object none() { return nb::borrow(Py_None); }
inline nb::object boolean(bool v) { return nb::borrow(v ? Py_True : Py_False); }

// One keyword argument of a call; `name` is an interned string (LSP_STR).
struct Kw {
    PyObject *name;
    nb::handle value;
};

// callable(*args, **kws)
nb::object call(nb::handle callable, std::initializer_list<nb::handle> args,
                std::initializer_list<Kw> kws = {});
// obj.name(*args, **kws), looked up and called the way the interpreter does.
nb::object call_method(nb::handle obj, PyObject *name,
                       std::initializer_list<nb::handle> args = {},
                       std::initializer_list<Kw> kws = {});
// len(o) as the interpreter computes it.
Py_ssize_t length(nb::handle o);
// list(o): the same object when it is already an exact list.
nb::object as_list(nb::handle o);

// for x in iterable: f(x), f taking the item as an nb::object.
template <class F> void for_each(nb::handle iterable, F &&f) {
    if (PyList_CheckExact(iterable.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i)
            f(nb::borrow(PyList_GET_ITEM(iterable.ptr(), i)));
        return;
    }
    nb::object it = check(PyObject_GetIter(iterable.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr()))
        f(nb::steal(next));
    if (PyErr_Occurred())
        throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Logging through the module's `logger`, with unformatted %-arguments.

void log(const Call &c, PyObject *level, PyObject *fmt,
         std::initializer_list<nb::handle> args = {});
#define LSP_DEBUG LSP_STR("debug")
#define LSP_INFO LSP_STR("info")
#define LSP_WARNING LSP_STR("warning")
#define LSP_ERROR LSP_STR("error")

// ---------------------------------------------------------------------------
// The guard: runs `work`; an ordinary exception (the Exception family) goes to
// `handler`, whose result is returned; interrupts and SystemExit propagate.

// Turns a C++ exception that is not a Python error into one.
nb::python_error as_python_error(const std::exception &e);

// Where C++ code returns to the interpreter: runs `body`; an exception
// leaving it becomes the pending Python error and `failed` is returned.
template <class R, class Body> R c_boundary(R failed, Body &&body) {
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &x) {
        as_python_error(x).restore();
    }
    return failed;
}

// While a handler runs, its exception is the one being handled, as in an
// `except` block: sys.exc_info(), exc_info=True and implicit chaining see it.
class Handling {
public:
    explicit Handling(nb::python_error &e);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *previous_;
};

template <class Work, class Handler>
auto guard(Work &&work, Handler &&handler) -> decltype(work()) {
    try {
        return work();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        Handling scope(e);
        return handler(e);
    } catch (const std::exception &x) {
        nb::python_error e = as_python_error(x);
        Handling scope(e);
        return handler(e);
    }
}

// Like guard(), but only the listed exception types are absorbed.
template <class Work, class Handler>
auto guard_only(std::initializer_list<PyObject *> kinds, Work &&work,
                Handler &&handler) -> decltype(work()) {
    try {
        return work();
    } catch (nb::python_error &e) {
        for (PyObject *k : kinds)
            if (e.matches(k)) {
                Handling scope(e);
                return handler(e);
            }
        throw;
    }
}

inline nb::object exc_value(nb::python_error &e) { return nb::borrow(e.value()); }
inline nb::object exc_text(nb::python_error &e) { return str_of(e.value()); }

// ---------------------------------------------------------------------------
// Jedi is not thread-safe: every stretch of Jedi work holds this module-wide
// re-entrant lock. Waiting for it releases the GIL so the holder can finish;
// the wait handles signals on the main thread and ends, with the exit
// hook's exception, when interpreter exit stops native work.
class JediLock {
public:
    JediLock();
    ~JediLock();
    JediLock(const JediLock &) = delete;
    JediLock &operator=(const JediLock &) = delete;
};

}  // namespace lsp
