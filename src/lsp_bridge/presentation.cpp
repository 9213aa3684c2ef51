// Text shared by the queries: one-line signatures, type descriptions,
// compact hover blocks and the hover mode.
#include "method.hpp"

namespace lsp {

namespace {

// "(" + the parameter texts joined with ", " + ")".
nb::object params_text(nb::handle signature) {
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
}

// to_string() from its first "(" on; the parameter texts when that cannot be
// read; "" when neither can. Only AttributeError and TypeError are absorbed.
nb::object format_signature(nb::handle signature) {
    // The second guard sits inside the first one's handler, so it covers only the fallback; an
    // error of another type leaves at whichever stage raised it.
    return guard_only(
        {PyExc_AttributeError, PyExc_TypeError},
        [&] {
            nb::object full = call_method(signature, LSP_STR("to_string"));
            // The length macro below needs a real str object. Raising TypeError here also sends a
            // wrong result to the params_text fallback.
            if (!PyUnicode_Check(full.ptr())) {
                PyErr_Format(PyExc_TypeError, "to_string() returned %s, not str",
                             Py_TYPE(full.ptr())->tp_name);
                throw nb::python_error();
            }
            Py_ssize_t n = PyUnicode_GET_LENGTH(full.ptr());
            // The search gives -1 when there is no parenthesis and -2 on error, so the two are
            // told apart. "f(a: int) -> str" has it at 1 and yields "(a: int) -> str"; text
            // without one is returned whole.
            Py_ssize_t at = PyUnicode_FindChar(full.ptr(), '(', 0, n, 1);
            if (at == -2)
                throw nb::python_error();
            return at >= 0 ? check(PyUnicode_Substring(full.ptr(), at, n)) : full;
        },
        [&](nb::python_error &) {
            return guard_only(
                {PyExc_AttributeError, PyExc_TypeError}, [&] { return params_text(signature); },
                [](nb::python_error &) { return nb::borrow(LSP_STR("")); });
        });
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
