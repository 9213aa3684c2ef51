// The native method type: a function-like object that binds as a method,
// parses its arguments from its declaration and introspects like a Python
// function (__signature__, __annotations__, __qualname__, __doc__). Its calls
// are tracked for the stop at interpreter exit (jedi_lock.hpp).
#include "method.hpp"

#include "call_tracking.hpp"
#include "class_table.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace lsp {

// ---------------------------------------------------------------------------
// Arguments of a call

nb::object Call::global(PyObject *name) const {
    // Each lookup yields 1 for found, 0 for missing and -1 for an error, which check_int throws,
    // so a failing key comparison is not mistaken for a missing name. A found value is a new
    // reference, handed to the returned object.
    PyObject *value = nullptr;
    if (check_int(PyDict_GetItemRef(globals, name, &value)))
        return nb::steal(value);
    // Tried second, so a module global of the same name hides the builtin, as in a Python
    // function's own lookup.
    if (check_int(PyDict_GetItemRef(PyEval_GetBuiltins(), name, &value)))
        return nb::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// The method object

namespace {

// Raw C memory from PyObject_GC_New: no constructor runs, so make_method must set each field. The
// PyObject pointers are owned references. `decl` is not counted and must outlive the object;
// `state` lives inside the module that `owner` keeps alive.
struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Slot slot;
    const MethodDecl *decl;
    PyObject *globals;
    PyObject *owner;     // the module copy that made it
    ModuleState *state;  // the owner's, alive as long as this object is
    PyObject *name;
    PyObject *qualname;
    PyObject *module;  // __module__: the owner's __name__ at creation
    PyObject *doc;
    PyObject *annotations;
    // Null until something asks for `__dict__` or sets an attribute; the interpreter finds it
    // through `__dictoffset__`.
    PyObject *dict;
    // Entry i + 1 belongs to decl->params[i]. The strings are interned, which lets run_method
    // match most keywords by pointer.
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

// Int and Any pass here: run_method converts Int arguments itself, and Any takes whatever it is
// given.
bool exact_type(Kind k, PyObject *v) {
    switch (k) {
        case Kind::Str: return PyUnicode_CheckExact(v);
        case Kind::Dict: return PyDict_CheckExact(v);
        case Kind::List: return PyList_CheckExact(v);
        default: return true;
    }
}

// Asked once exact_type() has refused the value, so true means a proper subclass, such as an
// OrderedDict for a Dict parameter.
bool subclass_of(Kind k, PyObject *v) {
    switch (k) {
        case Kind::Str: return PyUnicode_Check(v);
        case Kind::Dict: return PyDict_Check(v);
        case Kind::List: return PyList_Check(v);
        default: return false;
    }
}

// The pending exception is taken out first because Python code must not be called with the error
// indicator set. It is put back at the end whether or not the note could be added, so a failing
// note never replaces the error being reported.
void add_note(const char *text) {
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc)
        return;
    PyObject *r = PyObject_CallMethod(exc, "add_note", "s", text);
    if (r)
        Py_DECREF(r);
    else
        drop_error("method.cpp: add_note");
    PyErr_SetRaisedException(exc);
}

// Returns nullptr so that a caller can return the call itself. An optional Str parameter given an
// int reads "must be str or None, not int".
PyObject *type_error_arg(MethodObject *m, const Param &p, PyObject *v) {
    PyErr_Format(PyExc_TypeError, "%U() argument '%s' must be %s%s, not %s", m->qualname, p.name,
                 kind_name(p.kind), p.optional ? " or None" : "", Py_TYPE(v)->tp_name);
    if (subclass_of(p.kind, v))
        add_note("subclasses of built-in types are refused: pass an exact "
                 "str, dict or list");
    return nullptr;
}

// plural(1, "positional argument") gives "1 positional argument", and with 3 it gives "3
// positional arguments".
std::string plural(std::size_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// A method body calls back into Python (Jedi objects, the steps through
// self) and Python may call a method again from there, each round on this
// thread's C stack. The recursion limit counts Python frames only, so once it
// is raised such a chain could outgrow the stack: on Linux a call that finds
// less than an eighth of the stack left is refused with RecursionError;
// elsewhere the interpreter's own guard of C recursion refuses it.
#if defined(__linux__)
bool stack_nearly_exhausted() {
    // Worked out once per thread, since each thread has its own stack. When the stack's bounds
    // can't be read it stays null, the call is let through and the next call tries again.
    thread_local const char *floor = nullptr;  // lowest frame address allowed
    if (!floor) {
        pthread_attr_t attr;
        void *low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            return false;
        // The attribute object is destroyed before the result is looked at, so both outcomes
        // release it.
        int got = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        if (got != 0 || !low)
            return false;
        // `low` is the lowest address and the stack grows down towards it. With an 8 MiB stack the
        // floor lies 1 MiB above `low`, and that last part is kept for the C and Python code a
        // body still has to run.
        floor = static_cast<const char *>(low) + size / 8;
    }
    return static_cast<const char *>(__builtin_frame_address(0)) < floor;
}

// false with RecursionError set when the call is refused
bool enter_depth(MethodObject *m) {
    if (!stack_nearly_exhausted())
        return true;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded while calling %U()",
                 m->qualname);
    return false;
}
constexpr bool depth_counted = false;  // the check above holds nothing to release
#else
// Py_EnterRecursiveCall sets the RecursionError itself and adds this text to its message. Each
// success must be paired with Py_LeaveRecursiveCall, which `depth_counted` tells method_vectorcall
// to do.
bool enter_depth(MethodObject *) {
    return Py_EnterRecursiveCall(" while calling a native method") == 0;
}
constexpr bool depth_counted = true;
#endif

// Binds the arguments as the interpreter does for a Python function (positional, then keywords,
// then the check for missing ones), converts and checks their types, and runs the body. Returns a
// new reference, or nullptr with the Python error set.
PyObject *run_method(MethodObject *m, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const MethodDecl &d = *m->decl;
    const std::size_t np = d.params.size();
    const std::size_t total = np + 1;  // with self
    // The raw count may carry the vectorcall offset flag in its top bit; the macro masks it off.
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;

    // Borrowed from the caller, who holds the arguments for the length of the call. Null means not
    // given, which is how duplicates and missing arguments are found below.
    PyObject *slots[1 + max_params] = {};
    // Must come before the copy into `slots`, whose size is fixed.
    if (nargs > total) {
        // Starts at 1 for self. With two required parameters and one optional, `required` is 3 and
        // `total` 4, so five arguments give "takes from 3 to 4 positional arguments but 5 were
        // given".
        std::size_t required = 1;
        for (const Param &p : d.params)
            required += p.optional ? 0 : 1;
        std::string takes = required == total ? plural(total, "positional argument")
                                              : "from " + std::to_string(required) + " to " +
                                                    plural(total, "positional argument");
        PyErr_Format(PyExc_TypeError, "%U() takes %s but %zu %s given", m->qualname, takes.c_str(),
                     nargs, nargs == 1 ? "was" : "were");
        return nullptr;
    }
    for (std::size_t i = 0; i < nargs; ++i)
        slots[i] = args[i];
    for (std::size_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t found = total;
        // Keyword names written in source code are interned, so comparing pointers usually settles
        // it without looking at the text.
        for (std::size_t i = 0; i < total; ++i)
            if (m->param_names[i] == key) {
                found = i;
                break;
            }
        // A key built at run time and passed through ** may be an equal string but another object,
        // so the text decides.
        if (found == total)
            for (std::size_t i = 0; i < total; ++i) {
                int eq = PyUnicode_Compare(m->param_names[i], key);
                // -1 stands both for "sorts before" and for a failure; the error indicator tells
                // them apart.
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
        // Already filled by a positional argument or an earlier keyword.
        if (slots[found]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", m->qualname,
                         key);
            return nullptr;
        }
        // Vectorcall puts the keyword values right after the positional ones, in the order of
        // `kwnames`.
        slots[found] = args[nargs + k];
    }
    std::vector<const char *> missing;
    // Happens when the function is taken from the class and called without an instance.
    if (!slots[0])
        missing.push_back("self");
    for (std::size_t i = 0; i < np; ++i)
        if (!slots[i + 1] && !d.params[i].optional)
            missing.push_back(d.params[i].name);
    if (!missing.empty()) {
        std::string names;
        // Two names read 'a' and 'b'; three read 'a', 'b', and 'c', as in the interpreter's own
        // message.
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0)
                names += missing.size() == 2 ? " and "
                                             : (i + 1 == missing.size() ? ", and " : ", ");
            // appended piece by piece: "'" + std::string(...) trips a false
            // -Wrestrict of GCC 12 in C++20
            names += '\'';
            names += missing[i];
            names += '\'';
        }
        PyErr_Format(PyExc_TypeError, "%U() missing %s: %s", m->qualname,
                     plural(missing.size(), "required positional argument").c_str(), names.c_str());
        return nullptr;
    }

    Call c;
    c.self = slots[0];
    c.globals = m->globals;
    c.state = m->state;
    c.decl = &d;
    // int conversions come first, so a refused int is the error reported
    for (std::size_t i = 0; i < np; ++i) {
        const Param &p = d.params[i];
        // A parameter left out and one passed as None look the same to the body.
        PyObject *v = slots[i + 1] ? slots[i + 1] : Py_None;
        c.argv[i] = v;
        // An exact int is used as it is. A bool or another number goes on to be converted: True
        // becomes 1 and 2.7 becomes 2.
        if (p.kind != Kind::Int || PyLong_CheckExact(v))
            continue;
        // Refuses a str here, so "12" is an error and is not parsed as a number.
        if (!PyNumber_Check(v)) {
            PyErr_Format(PyExc_TypeError, "%U() argument '%s' must be int, not %s", m->qualname,
                         p.name, Py_TYPE(v)->tp_name);
            return nullptr;
        }
        PyObject *converted = PyNumber_Long(v);
        if (!converted)
            return nullptr;
        // `argv` only points at the value, so the new int needs an owner that lasts until the body
        // has returned.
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

    // The helpers report failure by throwing, and a C++ exception must not unwind through the
    // interpreter's C frames, so the body runs inside the boundary with nullptr as its failure
    // value.
    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::object result = d.body(c);
        // Returning a null pointer with no error set would break the calling convention, so an
        // empty result gets an error of its own.
        if (!result.is_valid()) {
            PyErr_SetString(PyExc_SystemError, "method body returned no value");
            return nullptr;
        }
        return result.release().ptr();
    });
}

// What a call returns once native work is stopped (MethodDecl::stopped).
PyObject *stopped_result(MethodObject *m) {
    // The declaration's own stopped result comes first, then None for a method declared to return
    // it. Slot::init is left out of the second case because None from it would pass for a finished
    // initialisation; it gets the RuntimeError, like any remaining method.
    const MethodDecl &d = *m->decl;
    if (d.stopped)
        return c_boundary<PyObject *>(nullptr, [&] { return d.stopped().release().ptr(); });
    if (m->slot != Slot::init && std::strcmp(d.returns, "None") == 0)
        Py_RETURN_NONE;
    PyErr_Format(PyExc_RuntimeError, "cannot call %U() at interpreter shutdown", m->qualname);
    return nullptr;
}

PyObject *method_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    auto *m = reinterpret_cast<MethodObject *>(callable);
    bool outermost;
    // Refused once native work is stopped. The outermost call answers with the stopped result,
    // while a nested one raises the stop exception so that the bodies above it unwind to the
    // outermost call.
    if (!enter_call(outermost)) {
        if (outermost)
            return stopped_result(m);
        raise_stop();
        return nullptr;
    }
    if (!enter_depth(m)) {
        // enter_call() has succeeded by now, so this early return must undo it too, or the thread
        // would stay listed as inside a method.
        leave_call(outermost, nullptr);
        return nullptr;
    }
    PyObject *result = run_method(m, args, nargsf, kwnames);
    if constexpr (depth_counted)
        Py_LeaveRecursiveCall();
    // True when the stop exception ended this call. end_stopped_call() says so only for a null
    // result, so nothing is leaked by the assignment, and a result finished before the stop is
    // returned unchanged.
    if (leave_call(outermost, result))
        result = stopped_result(m);
    return result;
}

// Read from the class, the function itself comes back; read from an instance, a bound method that
// passes the instance as the first argument.
PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *method_repr(PyObject *self) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    return PyUnicode_FromFormat("<native function %U at %p>", m->qualname, self);
}

// The names are left out because plain strings refer to nothing and cannot be part of a cycle. The
// type is visited because each instance of a heap type holds a reference to it.
int method_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->owner);
    Py_VISIT(m->globals);
    Py_VISIT(m->module);
    Py_VISIT(m->doc);
    Py_VISIT(m->annotations);
    Py_VISIT(m->dict);
    return 0;
}

// Letting go of `owner` and `globals` breaks the cycle between a module and the methods reachable
// from it. The name, qualname and parameter names stay, since the getters and repr use them
// without a null check.
int method_clear(PyObject *self) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    Py_CLEAR(m->owner);
    Py_CLEAR(m->globals);
    Py_CLEAR(m->module);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->annotations);
    Py_CLEAR(m->dict);
    return 0;
}

void method_dealloc(PyObject *self) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    // Comes first so that the collector can't visit an object whose fields are being released. It
    // also accepts an object not tracked yet, as one that make_method gave up on is.
    PyObject_GC_UnTrack(self);
    method_clear(self);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    for (PyObject *&n : m->param_names)
        Py_CLEAR(n);
    // Read before the memory is freed; the type is released last because it may go away with its
    // last instance.
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);  // a heap type: each instance holds it
}

PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<MethodObject *>(self)->name);
}
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<MethodObject *>(self)->qualname);
}
// None when the module's dict had no `__name__` at creation.
PyObject *get_module(PyObject *self, void *) {
    PyObject *v = reinterpret_cast<MethodObject *>(self)->module;
    return Py_NewRef(v ? v : Py_None);
}
PyObject *get_doc(PyObject *self, void *) {
    PyObject *v = reinterpret_cast<MethodObject *>(self)->doc;
    return Py_NewRef(v ? v : Py_None);
}
// The same dict on each access, so a caller's change to it stays.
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
        // self gets neither a default nor an annotation.
        check_int(PyList_Append(params.ptr(), call(parameter, {m->param_names[0], kind}).ptr()));
        const auto &decl_params = m->decl->params;
        for (std::size_t i = 0; i < decl_params.size(); ++i) {
            const Param &p = decl_params[i];
            nb::object ann = p.annotation ? new_str(p.annotation) : getattr(parameter, "empty");
            // Signature refuses a parameter without a default after one that has it, so a
            // declaration must list its optional parameters last.
            nb::object dflt = p.optional ? none() : getattr(parameter, "empty");
            nb::object param = call(parameter, {m->param_names[i + 1], kind},
                                    {{LSP_STR("default"), dflt}, {LSP_STR("annotation"), ann}});
            check_int(PyList_Append(params.ptr(), param.ptr()));
        }
        nb::object ret = new_str(m->decl->returns);
        return call(getattr(inspect, "Signature"), {params}, {{LSP_STR("return_annotation"), ret}})
            .release()
            .ptr();
    });
}

// Entries without a setter are read-only, and as data descriptors they win over a key of the same
// name in the instance dict.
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

// PyType_FromModuleAndSpec recognises these two names and takes the type's vectorcall and dict
// offsets from them.
PyMemberDef method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(MethodObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(method_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(method_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void *>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(method_clear)},
    {Py_tp_getset, method_getset},
    {Py_tp_members, method_members},
    {Py_tp_descr_get, reinterpret_cast<void *>(method_get)},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.m(x) as m(obj, x) without making a
// bound method, which holds because run_method takes self as the first argument. Instantiation
// from Python is disallowed since such an object would have no declaration or state.
PyType_Spec method_spec = {
    "lsp_bridge.native_method",
    sizeof(MethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots,
};

}  // namespace

// Must run before make_method() for the same module. Each module copy gets its own type, and its
// state keeps the reference.
void make_method_type(PyObject *module) {
    module_state(module).method_type =
        check(PyType_FromModuleAndSpec(module, &method_spec, nullptr)).release().ptr();
}

// The type is compared before the cast, which is valid only for this layout. A method made by
// another copy of the module has another type and counts as false.
bool is_native_method(const Call &c, PyObject *o, Slot slot) {
    return reinterpret_cast<PyObject *>(Py_TYPE(o)) == c.state->method_type &&
           reinterpret_cast<MethodObject *>(o)->slot == slot;
}

nb::object make_method(const MethodEntry &entry, PyObject *module) {
    ModuleState &state = module_state(module);
    nb::handle globals = PyModule_GetDict(module);
    const MethodDecl &decl = *entry.decl;
    // run_method's `slots` and the object's `param_names` are sized by max_params, so this check
    // is what keeps their indexes in range.
    if (decl.params.size() > max_params) {
        PyErr_SetString(PyExc_SystemError, "too many parameters in a method declaration");
        throw nb::python_error();
    }
    auto *m = PyObject_GC_New(MethodObject, reinterpret_cast<PyTypeObject *>(state.method_type));
    if (!m)
        throw nb::python_error();
    m->vectorcall = method_vectorcall;
    m->slot = entry.slot;
    m->decl = &decl;
    m->globals = Py_NewRef(globals.ptr());
    m->owner = Py_NewRef(module);
    m->state = &state;
    // The allocation leaves these fields uninitialised. They must be null before `self` takes
    // ownership, because a failure after that runs method_dealloc, which releases whatever they
    // hold.
    m->name = m->qualname = m->module = m->doc = m->annotations = m->dict = nullptr;
    for (PyObject *&n : m->param_names)
        n = nullptr;
    nb::object self = nb::steal(reinterpret_cast<PyObject *>(m));
    // each field is set before the next call, so a failure stops here and the
    // half-made object frees what it got
    auto made = [](PyObject *o) {
        if (!o)
            throw nb::python_error();
        return o;
    };
    m->name = made(PyUnicode_InternFromString(entry.name));
    m->qualname = made(PyUnicode_FromFormat("LSPBridge.%s", entry.name));
    m->doc = made(PyUnicode_FromString(decl.doc));
    m->param_names[0] = made(PyUnicode_InternFromString("self"));
    for (std::size_t i = 0; i < decl.params.size(); ++i)
        m->param_names[i + 1] = made(PyUnicode_InternFromString(decl.params[i].name));
    // Stays null when the key is missing, which is not an error here.
    PyObject *module_name = nullptr;
    check_int(PyDict_GetItemRef(globals.ptr(), LSP_STR("__name__"), &module_name));
    m->module = module_name;
    // Keeps the annotations as text, as postponed evaluation does in Python; a parameter without
    // one gets no entry.
    nb::object annotations = check(PyDict_New());
    for (const Param &p : decl.params)
        if (p.annotation)
            check_int(PyDict_SetItemString(annotations.ptr(), p.name, new_str(p.annotation).ptr()));
    check_int(PyDict_SetItemString(annotations.ptr(), "return", new_str(decl.returns).ptr()));
    m->annotations = annotations.release().ptr();
    // Tracked last, so a collection set off by the allocations above does not traverse a half-made
    // object.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(m));
    return self;
}

}  // namespace lsp
