// The classifier's helpers, and its use off the kept state: whether a fresh
// Jedi state's imports or call searches reached workspace code.
#include "kept_inference.hpp"
#include "kept_ownership.hpp"

#include <cstdlib>

namespace lsp::kept {

// When realpath fails, as it does for a path that does not exist, the path comes back as given, so
// it is compared unresolved.
std::string real_path(const std::string &p) {
    if (char *r = ::realpath(p.c_str(), nullptr)) {
        std::string s(r);
        std::free(r);
        return s;
    }
    return p;
}

bool is_primitive(PyObject *o) {
    if (o == Py_None || o == Py_Ellipsis || PyUnicode_Check(o) || PyLong_Check(o) ||
        PyFloat_Check(o) || PyBytes_Check(o) || PyComplex_Check(o))
        return true;
    return false;
}

std::vector<std::pair<nb::object, nb::object>> new_items(nb::handle table, nb::handle recorded) {
    std::vector<std::pair<nb::object, nb::object>> out;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // PyDict_Next lends its references; `out` takes its own, so the pairs outlive later changes to
    // the table.
    while (PyDict_Next(table.ptr(), &pos, &k, &v)) {
        int known = PySet_Contains(recorded.ptr(), k);
        if (known < 0)
            throw nb::python_error();
        if (!known)
            out.emplace_back(nb::borrow(k), nb::borrow(v));
    }
    return out;
}

}  // namespace lsp::kept

namespace lsp {

using namespace kept;

// Returns 1 once a library-keyed entry holds workspace or buffer code, 0 when none does, and -1
// when that cannot be told: unusable layer, bad workspace or Python error.
int fresh_library_reached_workspace(nb::handle state, nb::handle workspace, nb::handle buffer_path) {
    Layer &L = layer();
    if (!L.checked)
        verify(L);
    if (!L.usable)
        return -1;
    return guard(
        [&]() -> int {
            // Ownership writes its verdicts into the layer it is given, so a throwaway one keeps
            // this state's modules and paths out of the kept state's tables.
            Layer fresh;
            fresh.in = L.in;
            fresh.state = nb::borrow(state);
            std::string ws;
            if (!PyUnicode_Check(workspace.ptr()) || !fs_bytes(workspace.ptr(), ws) || ws.empty())
                return -1;
            fresh.workspace_real = real_path(ws);
            // path_volatile compares prefixes: with "/w/app/", the file "/w/app2/x.py" does not
            // match, as it would with "/w/app".
            if (fresh.workspace_real.back() != '/')
                fresh.workspace_real += '/';
            Ownership own(fresh, buffer_path);
            nb::object cache = getattr(state, LSP_STR("memoize_cache"));
            if (!PyDict_Check(cache.ptr()))
                return -1;
            // Classifying calls Jedi methods that can add memo entries, so both loops walk list
            // copies, not the live dicts.
            nb::object functions = check(PyDict_Items(cache.ptr()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(functions.ptr()); ++i) {
                PyObject *pair = PyList_GET_ITEM(functions.ptr(), i);
                PyObject *memo = PyTuple_GET_ITEM(pair, 1);
                if (!PyDict_Check(memo) || !is_channel_function(PyTuple_GET_ITEM(pair, 0)))
                    continue;
                nb::object entries = check(PyDict_Items(memo));
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries.ptr()); ++j) {
                    PyObject *entry = PyList_GET_ITEM(entries.ptr(), j);
                    // A volatile key, which includes one that cannot be classified, is skipped:
                    // only library code's own entries count.
                    if (!own.volatile_(PyTuple_GET_ITEM(entry, 0)) &&
                        own.refers_to_workspace(PyTuple_GET_ITEM(entry, 1)))
                        return 1;
                }
            }
            return 0;
        },
        [](nb::python_error &) { return -1; });
}

}  // namespace lsp
