// The module's private controls for tests and benchmarks
// (_completion_doc_cache, _persisted_doc_cache, _kept_inference,
// _idle_warming, _kept_gc): the checks their arguments share once
// PyArg_ParseTupleAndKeywords has read them, and the dict they return.
#pragma once

#include "helpers.hpp"

namespace lsp::control {

// Each of `values` a bool or None (switch_value_ok()). False, with
// TypeError set, at the first that is not.
inline bool switches_ok(std::initializer_list<PyObject *> values) {
    for (PyObject *v : values)
        if (!switch_value_ok(v))
            return false;
    return true;
}

// False, with ValueError `message` set, when `ok` is false.
inline bool value_ok(bool ok, const char *message) {
    if (!ok)
        PyErr_SetString(PyExc_ValueError, message);
    return ok;
}

// An optional number of seconds: None leaves `out` as it is; a negative one
// sets ValueError `message`. False with the error set.
inline bool seconds_arg(PyObject *v, double &out, const char *message) {
    if (v == Py_None)
        return true;
    double s = PyFloat_AsDouble(v);
    if (s == -1 && PyErr_Occurred())
        return false;
    if (!value_ok(!(s < 0), message))  // NaN passes, as it always has
        return false;
    out = s;
    return true;
}

// The dict a control returns, its keys in the order they are put.
class Dict {
public:
    Dict() : d_(check(PyDict_New())) {}
    void put(const char *key, nb::handle v) {
        check_int(PyDict_SetItemString(d_.ptr(), key, v.ptr()));
    }
    void flag(const char *key, bool v) { put(key, boolean(v)); }
    void count(const char *key, unsigned long long n) {
        put(key, check(PyLong_FromUnsignedLongLong(n)));
    }
    void number(const char *key, long long n) { put(key, new_int(n)); }
    // a duration in nanoseconds, as seconds or milliseconds
    void seconds(const char *key, long long ns) {
        put(key, check(PyFloat_FromDouble(static_cast<double>(ns) / 1e9)));
    }
    void millis(const char *key, long long ns) {
        put(key, check(PyFloat_FromDouble(static_cast<double>(ns) / 1e6)));
    }
    nb::object object() && { return std::move(d_); }
    PyObject *release() { return d_.release().ptr(); }

private:
    nb::object d_;
};

}  // namespace lsp::control
