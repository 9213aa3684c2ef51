// Code-point helpers over Python str: a line of a buffer split on "\n",
// Python's s[:stop], the ASCII word that ends at the cursor, and the
// concatenation of str() texts. Each works in proportion to what it
// returns, never to the whole buffer.
#pragma once

#include "method.hpp"

#include <algorithm>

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

// "".join(str(p) for p in parts) in one allocation: what an f-string or
// PyUnicode_FromFormat("%S%S...") builds, without parsing a format. An
// exact str is used as it is; anything else goes through str().
inline nb::object str_concat(std::initializer_list<nb::handle> parts) {
    constexpr std::size_t max_parts = 8;
    nb::object owned[max_parts];
    PyObject *items[max_parts];
    std::size_t n = 0;
    Py_ssize_t len = 0;
    Py_UCS4 maxchar = 127;
    for (nb::handle p : parts) {
        if (n == max_parts) {
            PyErr_SetString(PyExc_SystemError, "str_concat: too many parts");
            throw nb::python_error();
        }
        PyObject *s = p.ptr();
        if (!PyUnicode_CheckExact(s)) {
            owned[n] = check(PyObject_Str(s));
            s = owned[n].ptr();
        }
        items[n++] = s;
        const Py_ssize_t l = PyUnicode_GET_LENGTH(s);
        if (l > PY_SSIZE_T_MAX - len) {
            PyErr_SetString(PyExc_OverflowError, "joined string is too long");
            throw nb::python_error();
        }
        len += l;
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(s));
    }
    nb::object out = check(PyUnicode_New(len, maxchar));
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Py_ssize_t l = PyUnicode_GET_LENGTH(items[i]);
        if (l > 0 && PyUnicode_CopyCharacters(out.ptr(), at, items[i], 0, l) < 0)
            throw nb::python_error();
        at += l;
    }
    return out;
}

}  // namespace lsp
