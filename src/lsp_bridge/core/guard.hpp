// The guards between method bodies and the interpreter: guard() and
// guard_only() absorb ordinary exceptions into a handler's result, Handling
// makes the caught exception the one being handled, c_boundary() and
// as_python_error() turn C++ exceptions into the pending Python error.
#pragma once

#include "helpers.hpp"

#include <exception>
#include <initializer_list>

namespace lsp {

namespace nb = nanobind;

// The guard: runs `work`; an ordinary exception (the Exception family) goes to
// `handler`, whose result is returned; interrupts and SystemExit propagate.
// A request's Jedi work stopped at its time limit (request_work.hpp) reaches
// the first guard outside that work as the TimeoutError of
// time_limit_error().

// Whether `e` is the stop of this thread's Jedi work at its time limit, and
// that work has ended: true once, then the stop counts as handled.
bool ran_out_of_time(nb::python_error &e);
// TimeoutError("request ran out of time: ..."), raised.
nb::python_error time_limit_error();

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
        if (!e.matches(PyExc_Exception)) {
            if (!ran_out_of_time(e))
                throw;
            nb::python_error timeout = time_limit_error();
            Handling scope(timeout);
            return handler(timeout);
        }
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
auto guard_only(std::initializer_list<PyObject *> kinds, Work &&work, Handler &&handler)
    -> decltype(work()) {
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

}  // namespace lsp
