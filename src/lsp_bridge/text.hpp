// Code-point helpers over Python str: a line of a buffer split on "\n",
// Python's s[:stop], and the ASCII word that ends at the cursor. Each works
// in proportion to what it returns, never to the whole buffer.
#pragma once

#include "method.hpp"

namespace lsp {

// A Python int as a slice index: values past the Py_ssize_t range clamp to
// its ends, as slicing does.
inline Py_ssize_t clamp_index(nb::handle v) {
    Py_ssize_t i = PyNumber_AsSsize_t(v.ptr(), nullptr);
    if (i == -1 && PyErr_Occurred())
        throw nb::python_error();
    return i;
}

// [start, end) of text.split("\n")[n - 1] for a 1-based n; false when the
// text has fewer than n lines (n < 1 included). Scans only up to that line.
inline bool find_line(PyObject *text, Py_ssize_t n, Py_ssize_t &start, Py_ssize_t &end) {
    if (n < 1)
        return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 1; i < n; ++i) {
        Py_ssize_t nl = PyUnicode_FindChar(text, '\n', at, len, 1);
        if (nl == -2)
            throw nb::python_error();
        if (nl < 0)
            return false;
        at = nl + 1;
    }
    Py_ssize_t nl = PyUnicode_FindChar(text, '\n', at, len, 1);
    if (nl == -2)
        throw nb::python_error();
    start = at;
    end = nl < 0 ? len : nl;
    return true;
}

// The length of s[:stop] for a string of `len` characters.
inline Py_ssize_t head_length(Py_ssize_t stop, Py_ssize_t len) {
    if (stop < 0)
        stop = stop < -len ? 0 : len + stop;
    return stop < len ? stop : len;
}

inline bool ascii_word_char(Py_UCS4 ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

// Where re.search("[a-zA-Z_][a-zA-Z0-9_]*$", text[begin:end]) starts its
// match: the run of ASCII word characters that ends at `end`, without its
// leading digits. Returns `end` when there is no match (an empty result).
inline Py_ssize_t word_start(PyObject *text, Py_ssize_t begin, Py_ssize_t end) {
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t run = end;
    while (run > begin && ascii_word_char(PyUnicode_READ(kind, data, run - 1)))
        --run;
    while (run < end) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, run);
        if (ch < '0' || ch > '9')
            break;
        ++run;
    }
    return run;
}

}  // namespace lsp
