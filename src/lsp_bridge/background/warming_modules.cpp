// The modules idle warming goes over (warming_modules.hpp): those the texts
// seen import, found by a line scan, and those the cache on disk lists.
#include "warming_modules.hpp"

#include "cache/doc_store.hpp"
#include "files/file_stamp.hpp"
#include "core/guard.hpp"
#include "core/helpers.hpp"

#include <Python.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lsp {
namespace {

// The modules whose candidates the file holds, most records first (a
// dotted name made from each definition file and the import roots given).
std::vector<std::pair<std::string, unsigned long long>> modules(
    const store::Header &h, const std::vector<std::string> &roots) {
    std::vector<std::pair<std::string, unsigned long long>> out;
    std::vector<store::Record> records = store::read_records(h);
    if (records.empty())
        return out;
    // Many records can share one definition file, so each path is turned into a name once and the
    // result kept, an empty one included.
    std::unordered_map<std::string, std::string> by_file;
    std::unordered_map<std::string, unsigned long long> counted;
    // Keeps the names in the order first met, which the unordered map of counts loses.
    std::vector<std::string> order;
    auto name_of = [&](const std::string &path) {
        // Offset in `path` where the module part begins; npos while nothing matched. The longest
        // matching root wins: with roots `/a` and `/a/lib`, `/a/lib/x/y.py` gives `x.y`, not
        // `lib.x.y`. The test for `/` after the root keeps `/a/lib` from matching
        // `/a/library/x.py`.
        std::size_t start = std::string::npos;
        for (const std::string &root : roots)
            if (!root.empty() && path.size() > root.size() + 1 &&
                path.compare(0, root.size(), root) == 0 && path[root.size()] == '/' &&
                (start == std::string::npos || root.size() + 1 > start))
                start = root.size() + 1;
        // the stubs Jedi ships: typeshed/stdlib/<module>, typeshed/stubs/<dist>/<module>
        for (const char *marker : {"/typeshed/stdlib/", "/typeshed/stubs/"}) {
            std::size_t at = path.rfind(marker);
            if (at == std::string::npos)
                continue;
            std::size_t from = at + std::strlen(marker);
            if (std::strcmp(marker, "/typeshed/stubs/") == 0) {  // skip the distribution's folder
                // `from` stands at the distribution's folder here: for
                // `/typeshed/stubs/six/six/moves.pyi` it moves past the first `six/`, leaving
                // `six/moves.pyi`.
                from = path.find('/', from);
                if (from == std::string::npos)
                    continue;
                ++from;
            }
            // The later offset wins again, so a typeshed inside an import root is named from its
            // own folder rather than from that root.
            if (start == std::string::npos || from > start)
                start = from;
        }
        if (start == std::string::npos)
            return std::string();
        std::string rel = path.substr(start);
        for (const char *ext : {".pyi", ".py"}) {
            std::size_t n = std::strlen(ext);
            if (rel.size() > n && rel.compare(rel.size() - n, n, ext) == 0) {
                rel.resize(rel.size() - n);
                break;
            }
        }
        // A package's file stands for the package itself: 9 is the length of `/__init__`, so
        // `json/__init__` becomes `json`.
        if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, "/__init__") == 0)
            rel.resize(rel.size() - 9);
        std::replace(rel.begin(), rel.end(), '/', '.');
        std::size_t dot = rel.find('.');
        std::string top = rel.substr(0, dot);
        // A stub-only package is imported under the plain name: `foo-stubs.bar` loses the 6
        // characters at index 3 and becomes `foo.bar`. This has to come before the character test
        // below, which refuses a hyphen.
        if (top.size() > 6 && top.compare(top.size() - 6, 6, "-stubs") == 0)
            rel.erase(top.size() - 6, 6);
        // A path holding any other character, such as a hyphen or a space, cannot be written in an
        // import statement and gives the empty name. Bytes from 0x80 up pass, so UTF-8 identifiers
        // are kept.
        for (char ch : rel)
            if (!(ch == '.' || ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= 'A' && ch <= 'Z') || static_cast<unsigned char>(ch) >= 0x80))
                return std::string();
        return rel;
    };
    for (const store::Record &r : records) {
        auto it = by_file.find(r.file.path);
        if (it == by_file.end())
            it = by_file.emplace(r.file.path, name_of(r.file.path)).first;
        // The empty name marks a file outside the roots or one with no importable name; its
        // records are not counted.
        if (it->second.empty())
            continue;
        // operator[] starts a new name at 0 and the old count is compared, so a name enters
        // `order` at its first record only.
        if (counted[it->second]++ == 0)
            order.push_back(it->second);
    }
    for (const std::string &m : order)
        out.emplace_back(m, counted[m]);
    // Stable, so equal counts stay in the order first met: os 3, re 5, json 3 gives re, os, json.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    return out;
}

PyObject *module_list(PyObject *, PyObject *) {
    try {
        return persisted_module_names().release().ptr();
    } catch (nb::python_error &e) {
        // Puts the error back as Python's current one, which a null return from a C function
        // requires.
        e.restore();
        return nullptr;
    }
}

// Has static storage because the function object made from it keeps a pointer to this definition,
// not a copy.
PyMethodDef modules_def = {
    "_persisted_doc_cache_modules", module_list, METH_NOARGS,
    "_persisted_doc_cache_modules()\n--\n\n"
    "Internal: the modules the documentation cache on disk holds candidates of, most first."};

}  // namespace

bool dotted_name(const std::string &s) {
    // True while the current part still lacks its first character. That refuses `.a` and `a..b` at
    // the dot, `1a` at the digit.
    bool start = true;
    for (char ch : s) {
        if (ch == '.') {
            if (start)
                return false;
            start = true;
        } else if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_' ||
                   (!start && std::isdigit(static_cast<unsigned char>(ch)))) {
            start = false;
        } else {
            return false;
        }
    }
    // Still true for an empty string or after a final dot, so both are refused.
    return !start;
}

// The modules named by the import statements of `text`, line by line (an
// import in a function counts; one split over lines with a backslash or
// parentheses gives its first names only).
void imports_of(const char *s, std::size_t n, std::vector<std::string> &out) {
    std::size_t i = 0;
    // Reads a name at `p` and moves `p` past it; empty when none stands there. A newline is no
    // name character, so the bound `n` is enough to stay within the line.
    auto word = [&](std::size_t &p) {
        std::size_t b = p;
        while (p < n && (std::isalnum(static_cast<unsigned char>(s[p])) || s[p] == '_' ||
                         s[p] == '.' || static_cast<unsigned char>(s[p]) >= 0x80))
            ++p;
        return std::string(s + b, p - b);
    };
    auto spaces = [&](std::size_t &p) {
        while (p < n && (s[p] == ' ' || s[p] == '\t'))
            ++p;
    };
    while (i < n) {
        std::size_t end = i;
        while (end < n && s[end] != '\n')
            ++end;
        std::size_t p = i;
        spaces(p);
        std::string first = word(p);
        if (first == "import" && p < end && (s[p] == ' ' || s[p] == '\t')) {
            // One name a round: `import os, numpy as np, re` gives os, numpy and re, the alias
            // being read and dropped. A comment or a semicolon after a name ends the loop.
            for (;;) {
                spaces(p);
                std::string name = word(p);
                if (name.empty())
                    break;
                out.push_back(name);
                spaces(p);
                if (p < end && s[p] != ',') {  // `as alias`
                    std::string as = word(p);
                    if (as != "as")
                        break;
                    spaces(p);
                    word(p);
                    spaces(p);
                }
                if (p >= end || s[p] != ',')
                    break;
                ++p;
            }
        } else if (first == "from" && p < end && (s[p] == ' ' || s[p] == '\t')) {
            spaces(p);
            std::string name = word(p);
            spaces(p);
            // Looks ahead on a copy for `import`, so a line of prose starting with "from" adds
            // nothing. Dots count as name characters, so a relative import is added with its
            // leading dots, which dotted_name() refuses.
            std::size_t q = p;
            if (!name.empty() && word(q) == "import")
                out.push_back(name);
        }
        i = end + 1;
    }
}

nb::object persisted_module_names() {
    nb::object list = check(PyList_New(0));
    // Looks only in sys.modules: when Jedi was not imported yet the list is empty, and no import
    // is started here.
    PyObject *jedi = PyImport_GetModule(LSP_STR("jedi"));
    if (!jedi) {
        drop_error("warming_modules.cpp: persisted_module_names");
        return list;
    }
    nb::object version = nb::steal(PyObject_GetAttrString(jedi, "__version__"));
    Py_DECREF(jedi);
    // Clears the error of a missing `__version__`; the invalid `version` is then caught below.
    drop_error("warming_modules.cpp: persisted_module_names");
    store::Header h;
    if (!version.is_valid() || !PyUnicode_CheckExact(version.ptr()))
        return list;
    Py_ssize_t n;
    const char *v = PyUnicode_AsUTF8AndSize(version.ptr(), &n);
    if (!v) {
        drop_error("warming_modules.cpp: persisted_module_names");
        return list;
    }
    // Copied, since `v` points into the str object's own buffer.
    h.jedi_version.assign(v, static_cast<std::size_t>(n));
    h.build = store::build_id();
    h.python_version = Py_GetVersion();
    std::vector<std::string> roots;
    PyObject *path = PySys_GetObject("path");  // borrowed
    if (path && PyList_Check(path))
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path); ++i) {
            PyObject *p = PyList_GET_ITEM(path, i);
            std::string bytes;
            // Relative entries and the empty one are left out.
            if (PyUnicode_Check(p) && fs_bytes(p, bytes) && !bytes.empty() && bytes[0] == '/') {
                // name_of() expects the slash after the root, so `/usr/lib/` has to become
                // `/usr/lib`.
                while (bytes.size() > 1 && bytes.back() == '/')
                    bytes.pop_back();
                roots.push_back(bytes);
            }
        }
    for (const auto &[name, count] : modules(h, roots)) {
        (void)count;
        // Bytes that are not valid UTF-8 become lone surrogates instead of raising.
        append(list, check(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                                "surrogateescape")));
    }
    return list;
}

// The modules the documentation cache on disk holds candidates of, most
// first; none when it cannot be read.
std::vector<std::string> persisted_cache_modules() {
    std::vector<std::string> out;
    guard(
        [&] {
            nb::object names = persisted_module_names();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
                Py_ssize_t n;
                const char *s = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(names.ptr(), i), &n);
                if (!s)
                    throw nb::python_error();
                // The length is passed along, and the bytes are copied before `names` releases the
                // str objects. An error at any name clears `out`, so the caller gets the whole
                // list or none.
                out.emplace_back(s, static_cast<std::size_t>(n));
            }
        },
        [&](nb::python_error &) { out.clear(); });
    return out;
}

nb::object make_persisted_modules_control(nb::handle module) {
    nb::object name = getattr(module, LSP_STR("__name__"));
    // The module is bound as the function's self, and its name becomes the function's
    // `__module__`.
    return check(PyCFunction_NewEx(&modules_def, module.ptr(), name.ptr()));
}

}  // namespace lsp
