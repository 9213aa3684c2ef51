// The guards' out-of-line parts: C++ exceptions as Python errors, and the
// handled-exception scope.
#include "guard.hpp"

#include <new>

namespace lsp {

nb::python_error as_python_error(const std::exception &e) {
    if (dynamic_cast<const std::bad_alloc *>(&e))
        PyErr_NoMemory();
    else
        PyErr_SetString(PyExc_RuntimeError, e.what());
    return nb::python_error();
}

Handling::Handling(nb::python_error &e) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(e.value().ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace lsp
