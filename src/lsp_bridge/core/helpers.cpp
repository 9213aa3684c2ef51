// The C-API helpers: the interned names table, calls through vectorcall,
// len(), list(), and logging.
#include "helpers.hpp"

#include "method_type.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

namespace lsp {

nb::object type_lookup(PyTypeObject *type, PyObject *name) {
    // type.__dict__["__mro__"] and its getter, looked up once: the type's own
    // descriptor, which reads the MRO the interpreter's lookup walks
    static PyObject *mro_descr = nullptr;
    static descrgetfunc mro_get = nullptr;
    if (!mro_descr) {
        nb::object dict = check(PyType_GetDict(&PyType_Type));
        PyObject *descr = nullptr;
        if (check_int(PyDict_GetItemRef(dict.ptr(), LSP_STR("__mro__"), &descr)) == 0) {
            PyErr_SetString(PyExc_SystemError, "type has no __mro__");
            throw nb::python_error();
        }
        mro_get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(descr), Py_tp_descr_get));
        if (!mro_get) {
            Py_DECREF(descr);
            PyErr_SetString(PyExc_SystemError, "type.__mro__ is not a descriptor");
            throw nb::python_error();
        }
        mro_descr = descr;  // held for the process, as type's dict holds it
    }
    auto *t = reinterpret_cast<PyObject *>(type);
    nb::object mro = check(mro_get(mro_descr, t, reinterpret_cast<PyObject *>(Py_TYPE(t))));
    if (!PyTuple_Check(mro.ptr()))
        return {};  // a class not yet ready has none
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro.ptr(), i);
        if (!PyType_Check(base))
            continue;
        nb::object dict = check(PyType_GetDict(reinterpret_cast<PyTypeObject *>(base)));
        PyObject *value = nullptr;
        int found = PyDict_GetItemRef(dict.ptr(), name, &value);
        if (found < 0) {
            drop_error("helpers.cpp: type_lookup");
            return {};
        }
        if (found)
            return nb::steal(value);
    }
    return {};
}

nb::object instance_attr(nb::handle o, PyObject *name) {
    if (!type_lookup(Py_TYPE(o.ptr()), name)) {
        PyObject *value = PyObject_GenericGetAttr(o.ptr(), name);
        if (value)
            return nb::steal(value);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        drop_error(
            "helpers.cpp: instance_attr");  // no instance dict, or nothing in it under `name`
        return {};
    }
    PyObject *dict = nullptr;
    if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())),
                                 LSP_STR("__dictoffset__"), &dict) <= 0) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return {};
    }
    nb::object offset = nb::steal(dict);
    if (!PyLong_Check(offset.ptr()) || PyLong_AsSsize_t(offset.ptr()) == 0) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return {};  // no instance dict
    }
    nb::object own = check(PyObject_GenericGetDict(o.ptr(), nullptr));
    PyObject *value = nullptr;
    if (!PyDict_Check(own.ptr()) || check_int(PyDict_GetItemRef(own.ptr(), name, &value)) == 0)
        return {};
    return nb::steal(value);
}

static int collect(PyObject *o, void *arg) {
    static_cast<std::vector<nb::object> *>(arg)->push_back(nb::borrow(o));
    return 0;
}

// Whether `dict`, the one object PyObject_VisitManagedDict showed of `o`, is
// o's instance dict rather than the value of o's one inline attribute: the
// instance dict's entries are what the generic lookup finds on `o`.
static bool is_instance_dict(nb::handle o, PyObject *dict) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool compared = false;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            return false;
        if (type_lookup(Py_TYPE(o.ptr()), key))
            continue;  // the class's own entry could answer in its place
        nb::object held = nb::borrow(value);
        nb::object found = instance_attr(o, key);
        if (found.ptr() != held.ptr())
            return false;
        compared = true;
    }
    if (compared || PyDict_GET_SIZE(dict) == 0)
        return true;  // an empty dict reads the same either way
    nb::object own = check(PyObject_GenericGetDict(o.ptr(), nullptr));
    return own.ptr() == dict;
}

bool instance_items(nb::handle o, std::vector<std::pair<nb::object, nb::object>> &items) {
    PyTypeObject *type = Py_TYPE(o.ptr());
    auto add_dict = [&](PyObject *dict) {
        nb::object pairs = check(PyDict_Items(dict));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
            PyObject *pair = PyList_GET_ITEM(pairs.ptr(), i);
            items.emplace_back(nb::borrow(PyTuple_GET_ITEM(pair, 0)),
                               nb::borrow(PyTuple_GET_ITEM(pair, 1)));
        }
    };
    if (PyType_GetFlags(type) & Py_TPFLAGS_MANAGED_DICT) {
        std::vector<nb::object> seen;
        PyObject_VisitManagedDict(o.ptr(), collect, &seen);
        if (seen.size() == 1 && PyDict_CheckExact(seen[0].ptr()) &&
            is_instance_dict(o, seen[0].ptr())) {
            add_dict(seen[0].ptr());
            return true;
        }
        for (nb::object &value : seen)
            items.emplace_back(nb::object(), std::move(value));
        return true;
    }
    PyObject *offset = nullptr;
    if (check_int(PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(type),
                                           LSP_STR("__dictoffset__"), &offset)) == 0)
        return false;
    nb::object held = nb::steal(offset);
    Py_ssize_t at = PyLong_Check(offset) ? PyLong_AsSsize_t(offset) : 0;
    if (at == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (at == 0)
        return false;
    nb::object dict = check(PyObject_GenericGetDict(o.ptr(), nullptr));
    if (PyDict_Check(dict.ptr()))
        add_dict(dict.ptr());
    return true;
}

static nb::object kwnames_of(std::initializer_list<Kw> kws) {
    if (kws.size() == 0)
        return nb::object();
    nb::object names = check(PyTuple_New(static_cast<Py_ssize_t>(kws.size())));
    Py_ssize_t i = 0;
    for (const Kw &k : kws)
        PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(k.name));
    return names;
}

// The argument vector of one vectorcall, on the stack for the usual few
// arguments and on the heap beyond, so no count of arguments overflows it.
class ArgVector {
public:
    explicit ArgVector(std::size_t n)
        : data_(n <= std::size(local_) ? local_ : (heap_.resize(n), heap_.data())) {}
    PyObject *&operator[](std::size_t i) { return data_[i]; }
    PyObject **data() { return data_; }

private:
    PyObject *local_[16];
    std::vector<PyObject *> heap_;
    PyObject **data_;
};

nb::object call(nb::handle callable, std::initializer_list<nb::handle> args,
                std::initializer_list<Kw> kws) {
    // one free slot in front, for PY_VECTORCALL_ARGUMENTS_OFFSET
    ArgVector argv(1 + args.size() + kws.size());
    std::size_t n = 1;
    for (nb::handle a : args)
        argv[n++] = a.ptr();
    for (const Kw &k : kws)
        argv[n++] = k.value.ptr();
    nb::object names = kwnames_of(kws);
    return check(PyObject_Vectorcall(callable.ptr(), argv.data() + 1,
                                     args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args,
                       std::initializer_list<Kw> kws) {
    ArgVector argv(1 + args.size() + kws.size());
    std::size_t n = 0;
    argv[n++] = obj.ptr();
    for (nb::handle a : args)
        argv[n++] = a.ptr();
    for (const Kw &k : kws)
        argv[n++] = k.value.ptr();
    nb::object names = kwnames_of(kws);
    return check(PyObject_VectorcallMethod(name, argv.data(), args.size() + 1, names.ptr()));
}

namespace {

struct NameSlot {
    const char *text;
    PyObject **slot;
};

// The registered slots, made on first use so that the order in which the
// shared object's initialisers run does not matter. Never destroyed: the
// strings outlive the C++ statics at exit.
std::vector<NameSlot> &registered_names() {
    static auto *slots = new std::vector<NameSlot>;
    return *slots;
}

}  // namespace

int register_name(const char *text, PyObject **slot) {
    registered_names().push_back({text, slot});
    return 0;
}

bool create_names() {
    for (const NameSlot &n : registered_names()) {
        PyObject *s = PyUnicode_InternFromString(n.text);
        if (!s) {
            release_names();
            return false;
        }
        Py_XSETREF(*n.slot, s);
    }
    return true;
}

void release_names() {
    for (const NameSlot &n : registered_names())
        Py_CLEAR(*n.slot);
}

void throw_unloaded() {
    PyErr_SetString(PyExc_SystemError, "lsp_bridge: the module has been unloaded");
    throw nb::python_error();
}

nb::object dict_of(std::initializer_list<Item> items) {
    nb::object d = check(PyDict_New());
    for (const Item &i : items)
        set_item(d, i.key, i.value);
    return d;
}

Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

nb::object as_list(nb::handle o) {
    if (PyList_CheckExact(o.ptr()))
        return nb::borrow(o);
    return check(PySequence_List(o.ptr()));
}

namespace {

// The sites of drop_error() and count_dropped(), with their counts (a few
// dozen sites: a linear search, on the error path only). Never destroyed:
// read by the control until the process ends.
std::vector<std::pair<const char *, unsigned long long>> &drops() {
    static auto *d = new std::vector<std::pair<const char *, unsigned long long>>;
    return *d;
}

}  // namespace

void count_dropped(const char *site) {
    for (auto &[s, n] : drops())
        if (s == site || std::strcmp(s, site) == 0) {
            ++n;
            return;
        }
    drops().emplace_back(site, 1);
}

void drop_error(const char *site) {
    if (!PyErr_Occurred())
        return;
    PyErr_Clear();
    count_dropped(site);
}

nb::object dropped_errors(bool clear) {
    nb::object d = check(PyDict_New());
    for (const auto &[site, n] : drops())
        check_int(PyDict_SetItemString(d.ptr(), site, new_int(static_cast<long long>(n)).ptr()));
    if (clear)
        drops().clear();
    return d;
}

void log(const Call &c, PyObject *level, PyObject *fmt, std::initializer_list<nb::handle> args) {
    nb::object logger = c.global(LSP_STR("logger"));
    ArgVector argv(2 + args.size());
    std::size_t n = 0;
    argv[n++] = logger.ptr();
    argv[n++] = fmt;
    for (nb::handle a : args)
        argv[n++] = a.ptr();
    check(PyObject_VectorcallMethod(level, argv.data(), n, nullptr));
}

}  // namespace lsp
