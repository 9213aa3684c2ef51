// The native method type: a function-like object that binds as a method,
// parses its arguments from its declaration and introspects like a Python
// function (__signature__, __annotations__, __qualname__, __doc__).
#include "method.hpp"

#include <algorithm>
#include <new>
#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace lsp {

// ---------------------------------------------------------------------------
// Registry of declarations

static std::vector<MethodDecl> &registry() {
    static std::vector<MethodDecl> methods;
    return methods;
}

Register::Register(MethodDecl decl) {
    auto &r = registry();
    r.push_back(std::move(decl));
    std::sort(r.begin(), r.end(), [](const MethodDecl &a, const MethodDecl &b) {
        return static_cast<int>(a.slot) < static_cast<int>(b.slot);
    });
}

const std::vector<MethodDecl> &registered_methods() { return registry(); }

// ---------------------------------------------------------------------------
// Object helpers

nb::object Call::global(PyObject *name) const {
    // Names resolve as in a Python function: the module's globals first, then the builtins.
    // PyDict_GetItemRef hands out a new reference, which nb::steal takes over; a missing key gives
    // 0 and no exception, so the search goes on.
    PyObject *value = nullptr;
    if (check_int(PyDict_GetItemRef(globals, name, &value)))
        return nb::steal(value);
    if (check_int(PyDict_GetItemRef(PyEval_GetBuiltins(), name, &value)))
        return nb::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw nb::python_error();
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

nb::object call(nb::handle callable, std::initializer_list<nb::handle> args,
                std::initializer_list<Kw> kws) {
    PyObject *argv[1 + 12];
    std::size_t n = 1;
    for (nb::handle a : args)
        argv[n++] = a.ptr();
    for (const Kw &k : kws)
        argv[n++] = k.value.ptr();
    nb::object names = kwnames_of(kws);
    return check(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                     args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     names.ptr()));
}

nb::object call_method(nb::handle obj, PyObject *name,
                       std::initializer_list<nb::handle> args,
                       std::initializer_list<Kw> kws) {
    PyObject *argv[1 + 12];
    std::size_t n = 0;
    argv[n++] = obj.ptr();
    for (nb::handle a : args)
        argv[n++] = a.ptr();
    for (const Kw &k : kws)
        argv[n++] = k.value.ptr();
    nb::object names = kwnames_of(kws);
    return check(PyObject_VectorcallMethod(name, argv, (args.size() + 1), names.ptr()));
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
    PyObject *argv[2 + 8];
    std::size_t n = 0;
    argv[n++] = logger.ptr();
    argv[n++] = fmt;
    for (nb::handle a : args)
        argv[n++] = a.ptr();
    check(PyObject_VectorcallMethod(level, argv, n, nullptr));
}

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

static std::recursive_mutex &jedi_mutex() {
    static std::recursive_mutex m;
    return m;
}

JediLock::JediLock() {
    std::recursive_mutex &m = jedi_mutex();
    if (!m.try_lock()) {
        Py_BEGIN_ALLOW_THREADS
        m.lock();
        Py_END_ALLOW_THREADS
    }
}

JediLock::~JediLock() { jedi_mutex().unlock(); }

// ---------------------------------------------------------------------------
// The method object

namespace {

struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodDecl *decl;
    PyObject *globals;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *dict;
    // The names are interned strings, so run_method() can match most keywords by pointer. Entries
    // past the declared parameters stay null.
    PyObject *param_names[1 + max_params];  // "self", then the parameters
};

const char *kind_name(Kind k) {
    switch (k) {
        case Kind::Str: return "str";
        case Kind::Dict: return "dict";
        case Kind::List: return "list";
        case Kind::Int: return "int";
        case Kind::Any: break;
    }
    return "object";
}

// Int and Any pass here: run_method() converts ints itself, and Any takes whatever comes.
bool exact_type(Kind k, PyObject *v) {
    switch (k) {
        case Kind::Str: return PyUnicode_CheckExact(v);
        case Kind::Dict: return PyDict_CheckExact(v);
        case Kind::List: return PyList_CheckExact(v);
        default: return true;
    }
}

// Used only to choose the extra note in type_error_arg(): it tells a str subclass, which is
// refused too, from a wholly different type.
bool subclass_of(Kind k, PyObject *v) {
    switch (k) {
        case Kind::Str: return PyUnicode_Check(v);
        case Kind::Dict: return PyDict_Check(v);
        case Kind::List: return PyList_Check(v);
        default: return false;
    }
}

void add_note(const char *text) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        PyObject *r = PyObject_CallMethod(value, "add_note", "s", text);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

PyObject *type_error_arg(MethodObject *m, const Param &p, PyObject *v) {
    PyErr_Format(PyExc_TypeError, "%U() argument '%s' must be %s%s, not %s", m->qualname,
                 p.name, kind_name(p.kind), p.optional ? " or None" : "",
                 Py_TYPE(v)->tp_name);
    if (subclass_of(p.kind, v))
        add_note("subclasses of built-in types are refused: pass an exact "
                 "str, dict or list");
    return nullptr;
}

std::string plural(std::size_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// A method body calls back into Python (Jedi objects, the steps through
// self) and Python may call a method again from there, each round on this
// thread's C stack. The recursion limit counts Python frames only, so once it
// is raised such a chain could outgrow the stack: a call that finds less than
// an eighth of the stack left is refused with RecursionError instead.
bool stack_nearly_exhausted() {
#if defined(__linux__)
    thread_local const char *floor = nullptr;  // lowest frame address allowed
    if (!floor) {
        pthread_attr_t attr;
        void *low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            return false;
        int got = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        if (got != 0 || !low)
            return false;
        floor = static_cast<const char *>(low) + size / 8;
    }
    return static_cast<const char *>(__builtin_frame_address(0)) < floor;
#else
    return false;
#endif
}

PyObject *method_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    auto *m = reinterpret_cast<MethodObject *>(callable);
    if (stack_nearly_exhausted()) {
        PyErr_Format(PyExc_RecursionError,
                     "maximum recursion depth exceeded while calling %U()", m->qualname);
        return nullptr;
    }
    const MethodDecl &d = *m->decl;
    const std::size_t np = d.params.size();
    const std::size_t total = np + 1;  // with self
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;

    PyObject *slots[1 + max_params] = {};
    if (nargs > total) {
        std::size_t required = 1;
        for (const Param &p : d.params)
            required += p.optional ? 0 : 1;
        std::string takes = required == total
                                ? plural(total, "positional argument")
                                : "from " + std::to_string(required) + " to " +
                                      plural(total, "positional argument");
        PyErr_Format(PyExc_TypeError, "%U() takes %s but %zu %s given", m->qualname,
                     takes.c_str(), nargs, nargs == 1 ? "was" : "were");
        return nullptr;
    }
    for (std::size_t i = 0; i < nargs; ++i)
        slots[i] = args[i];
    for (std::size_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t found = total;
        for (std::size_t i = 0; i < total; ++i)
            if (m->param_names[i] == key) {
                found = i;
                break;
            }
        if (found == total)
            for (std::size_t i = 0; i < total; ++i) {
                int eq = PyUnicode_Compare(m->param_names[i], key);
                if (eq == -1 && PyErr_Occurred())
                    return nullptr;
                if (eq == 0) {
                    found = i;
                    break;
                }
            }
        if (found == total) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         m->qualname, key);
            return nullptr;
        }
        if (slots[found]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         m->qualname, key);
            return nullptr;
        }
        slots[found] = args[nargs + k];
    }
    std::vector<const char *> missing;
    if (!slots[0])
        missing.push_back("self");
    for (std::size_t i = 0; i < np; ++i)
        if (!slots[i + 1] && !d.params[i].optional)
            missing.push_back(d.params[i].name);
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0)
                names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
            names += "'" + std::string(missing[i]) + "'";
        }
        PyErr_Format(PyExc_TypeError, "%U() missing %s: %s", m->qualname,
                     plural(missing.size(), "required positional argument").c_str(),
                     names.c_str());
        return nullptr;
    }

    Call c;
    c.self = slots[0];
    c.globals = m->globals;
    c.decl = &d;
    // int conversions come first, so a refused int is the error reported
    for (std::size_t i = 0; i < np; ++i) {
        const Param &p = d.params[i];
        PyObject *v = slots[i + 1] ? slots[i + 1] : Py_None;
        c.argv[i] = v;
        if (p.kind != Kind::Int || PyLong_CheckExact(v))
            continue;
        if (!PyNumber_Check(v)) {
            PyErr_Format(PyExc_TypeError, "%U() argument '%s' must be int, not %s",
                         m->qualname, p.name, Py_TYPE(v)->tp_name);
            return nullptr;
        }
        PyObject *converted = PyNumber_Long(v);
        if (!converted)
            return nullptr;
        c.owned[i] = nb::steal(converted);
        c.argv[i] = converted;
    }
    for (std::size_t i = 0; i < np; ++i) {
        const Param &p = d.params[i];
        if (p.kind == Kind::Int || p.kind == Kind::Any)
            continue;
        PyObject *v = c.argv[i];
        if (v == Py_None && p.optional)
            continue;
        if (!exact_type(p.kind, v))
            return type_error_arg(m, p, v);
    }

    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::object result = d.body(c);
        if (!result.is_valid()) {
            PyErr_SetString(PyExc_SystemError, "method body returned no value");
            return nullptr;
        }
        return result.release().ptr();
    });
}

PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) {
    // Access through the class gives the object itself, as with a Python function. Access through
    // an instance gives a bound method, which puts that instance first in the arguments, where
    // run_method() expects self.
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *method_repr(PyObject *self) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    return PyUnicode_FromFormat("<native function %U at %p>", m->qualname, self);
}

int method_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    Py_VISIT(m->globals);
    Py_VISIT(m->module);
    Py_VISIT(m->doc);
    Py_VISIT(m->annotations);
    Py_VISIT(m->dict);
    return 0;
}

int method_clear(PyObject *self) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    Py_CLEAR(m->globals);
    Py_CLEAR(m->module);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->annotations);
    Py_CLEAR(m->dict);
    return 0;
}

void method_dealloc(PyObject *self) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    for (PyObject *&n : m->param_names)
        Py_CLEAR(n);
    PyObject_GC_Del(self);
}

PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<MethodObject *>(self)->name);
}
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<MethodObject *>(self)->qualname);
}
PyObject *get_module(PyObject *self, void *) {
    // Null when the module's globals had no __name__ at creation, or after method_clear().
    PyObject *v = reinterpret_cast<MethodObject *>(self)->module;
    return Py_NewRef(v ? v : Py_None);
}
PyObject *get_doc(PyObject *self, void *) {
    PyObject *v = reinterpret_cast<MethodObject *>(self)->doc;
    return Py_NewRef(v ? v : Py_None);
}
PyObject *get_annotations(PyObject *self, void *) {
    PyObject *v = reinterpret_cast<MethodObject *>(self)->annotations;
    return Py_NewRef(v ? v : Py_None);
}
PyObject *get_globals(PyObject *self, void *) {
    PyObject *v = reinterpret_cast<MethodObject *>(self)->globals;
    return Py_NewRef(v ? v : Py_None);
}
PyObject *get_text_signature(PyObject *, void *) { Py_RETURN_NONE; }

// inspect.Signature built from the declaration, on each access.
PyObject *get_signature(PyObject *self, void *) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    return c_boundary<PyObject *>(nullptr, [&] {
        nb::object inspect = check(PyImport_ImportModule("inspect"));
        nb::object parameter = getattr(inspect, "Parameter");
        nb::object kind = getattr(parameter, "POSITIONAL_OR_KEYWORD");
        nb::object params = check(PyList_New(0));
        check_int(PyList_Append(params.ptr(), call(parameter, {m->param_names[0], kind}).ptr()));
        const auto &decl_params = m->decl->params;
        for (std::size_t i = 0; i < decl_params.size(); ++i) {
            const Param &p = decl_params[i];
            nb::object ann = p.annotation ? new_str(p.annotation)
                                          : getattr(parameter, "empty");
            nb::object dflt = p.optional ? none() : getattr(parameter, "empty");
            nb::object param = call(parameter, {m->param_names[i + 1], kind},
                                    {{LSP_STR("default"), dflt}, {LSP_STR("annotation"), ann}});
            check_int(PyList_Append(params.ptr(), param.ptr()));
        }
        nb::object ret = new_str(m->decl->returns);
        return call(getattr(inspect, "Signature"), {params},
                    {{LSP_STR("return_annotation"), ret}})
            .release()
            .ptr();
    });
}

PyGetSetDef method_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject method_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "lsp_bridge.native_method";
    t.tp_basicsize = sizeof(MethodObject);
    t.tp_dealloc = method_dealloc;
    t.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
    t.tp_repr = method_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A method of LSPBridge implemented natively.";
    t.tp_traverse = method_traverse;
    t.tp_clear = method_clear;
    t.tp_getset = method_getset;
    t.tp_descr_get = method_get;
    t.tp_dictoffset = offsetof(MethodObject, dict);
    return t;
}();

}  // namespace

bool method_type_ready() { return PyType_Ready(&method_type) == 0; }

bool is_native_method(PyObject *o, Slot slot) {
    return Py_TYPE(o) == &method_type && reinterpret_cast<MethodObject *>(o)->decl->slot == slot;
}

nb::object make_method(const MethodDecl &decl, nb::handle globals) {
    if (decl.params.size() > max_params) {
        PyErr_SetString(PyExc_SystemError, "too many parameters in a method declaration");
        throw nb::python_error();
    }
    auto *m = PyObject_GC_New(MethodObject, &method_type);
    if (!m)
        throw nb::python_error();
    m->vectorcall = method_vectorcall;
    m->decl = &decl;
    m->globals = Py_NewRef(globals.ptr());
    m->name = m->qualname = m->module = m->doc = m->annotations = m->dict = nullptr;
    for (PyObject *&n : m->param_names)
        n = nullptr;
    nb::object self = nb::steal(reinterpret_cast<PyObject *>(m));
    m->name = PyUnicode_InternFromString(decl.name);
    m->qualname = PyUnicode_FromFormat("LSPBridge.%s", decl.name);
    m->doc = PyUnicode_FromString(decl.doc);
    m->param_names[0] = PyUnicode_InternFromString("self");
    for (std::size_t i = 0; i < decl.params.size(); ++i)
        m->param_names[i + 1] = PyUnicode_InternFromString(decl.params[i].name);
    if (PyErr_Occurred())
        throw nb::python_error();
    PyObject *module = nullptr;
    check_int(PyDict_GetItemRef(globals.ptr(), LSP_STR("__name__"), &module));
    m->module = module;
    nb::object annotations = check(PyDict_New());
    for (const Param &p : decl.params)
        if (p.annotation)
            check_int(PyDict_SetItemString(annotations.ptr(), p.name, new_str(p.annotation).ptr()));
    check_int(PyDict_SetItemString(annotations.ptr(), "return", new_str(decl.returns).ptr()));
    m->annotations = annotations.release().ptr();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(m));
    return self;
}

}  // namespace lsp
