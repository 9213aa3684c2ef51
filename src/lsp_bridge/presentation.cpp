// Text shared by the queries: one-line signatures, type descriptions,
// compact hover blocks and the hover mode.
#include "method.hpp"

namespace lsp {

namespace {

nb::object format_signature(nb::handle signature) {
    PyObject *const absorbed[] = {PyExc_AttributeError, PyExc_TypeError};
    auto is_absorbed = [&](nb::python_error &e) {
        for (PyObject *k : absorbed)
            if (e.matches(k))
                return true;
        return false;
    };
    try {
        nb::object full = call_method(signature, LSP_STR("to_string"));
        if (PyUnicode_Check(full.ptr())) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(full.ptr());
            Py_ssize_t at = PyUnicode_FindChar(full.ptr(), '(', 0, n, 1);
            if (at == -2)
                throw nb::python_error();
            return at >= 0 ? check(PyUnicode_Substring(full.ptr(), at, n)) : full;
        }
        // not text: the same operations, for the errors they raise
        nb::object at = call_method(full, LSP_STR("find"), {LSP_STR("(")});
        if (check_int(PyObject_RichCompareBool(at.ptr(), new_int(0).ptr(), Py_GE))) {
            nb::object slice = check(PySlice_New(at.ptr(), nullptr, nullptr));
            return check(PyObject_GetItem(full.ptr(), slice.ptr()));
        }
        return full;
    } catch (nb::python_error &e) {
        if (!is_absorbed(e))
            throw;
    }
    try {
        nb::object parts = check(PyList_New(0));
        nb::object params = getattr(signature, LSP_STR("params"));
        nb::object it = check(PyObject_GetIter(params.ptr()));
        while (PyObject *p = PyIter_Next(it.ptr())) {
            nb::object param = nb::steal(p);
            check_int(PyList_Append(parts.ptr(), call_method(param, LSP_STR("to_string")).ptr()));
        }
        if (PyErr_Occurred())
            throw nb::python_error();
        nb::object joined = check(PyUnicode_Join(LSP_STR(", "), parts.ptr()));
        return check(PyUnicode_FromFormat("(%U)", joined.ptr()));
    } catch (nb::python_error &e) {
        if (!is_absorbed(e))
            throw;
    }
    return nb::borrow(LSP_STR(""));
}

nb::object format_signature_method(Call &c) { return format_signature(c.arg(0)); }

const Register reg_format_signature{
    {Slot::format_signature,
     "_format_signature",
     {{"signature", Kind::Any, false, nullptr}},
     "str",
     "One-line text of a Jedi signature from its opening parenthesis on, e.g. "
     "\"(arg1: str, arg2: int) -> None\"; \"\" when it cannot be read.",
     format_signature_method}};

}  // namespace
}  // namespace lsp
