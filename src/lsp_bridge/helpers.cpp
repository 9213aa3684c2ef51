// The C-API helpers: the interned names table, calls through vectorcall,
// len(), list(), and logging.
#include "helpers.hpp"

#include "method_type.hpp"

#include <cstddef>
#include <iterator>
#include <vector>

namespace lsp {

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
                                     args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     names.ptr()));
}

nb::object call_method(nb::handle obj, PyObject *name,
                       std::initializer_list<nb::handle> args,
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
