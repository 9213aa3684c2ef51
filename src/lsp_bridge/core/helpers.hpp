// C-API helpers every method body uses: interned names, reference-checked
// results, attribute access, calls, iteration and logging through the
// module's `logger`.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace lsp {

namespace nb = nanobind;

struct Call;

// ---------------------------------------------------------------------------
// Interned constant strings: LSP_STR("text").
//
// Each distinct text has one slot, registered when the shared object is
// loaded (Name's initialiser); create_names() fills every slot with its
// interned string, and LSP_STR(text) is a load of the slot, as cheap as a
// static of the call site. The slots are the process's, not one set per
// module copy: the strings are interned, so every copy would hold the very
// same objects, and each helper that names an attribute would need the
// copy's state passed in for no difference in lifetime. They are filled when
// the first copy loads, held while any copy lives and emptied with the last
// one. Used with the GIL held, as everything here.

// Registers a slot for `text`, which create_names() fills. At static
// initialisation only; `text` is kept, not copied. Returns 0.
int register_name(const char *text, PyObject **slot);

// Makes every registered text an interned string, at the first copy's exec
// before anything names an attribute. On a failure releases what it made and
// returns false with the Python error (MemoryError) set: the load fails.
bool create_names();
// Releases the strings create_names() made, when the last copy is freed.
void release_names();

// SystemError("lsp_bridge: the module has been unloaded"), thrown: what code
// of the module reached after the last copy was freed gets. A method object
// holds its copy, so that is code called from outside a method: the kept
// inference layer's wrappers on Jedi's classes, which name nothing while no
// request runs.
[[noreturn]] void throw_unloaded();

// A filled slot's string; throws when the slot is empty.
inline PyObject *name_in(PyObject *slot) {
    if (!slot) [[unlikely]]
        throw_unloaded();
    return slot;
}

// A string literal as a template argument.
template <std::size_t N> struct Text {
    char chars[N];
    constexpr Text(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            chars[i] = s[i];
    }
};

// One specialisation per distinct text: call sites with the same text share
// its slot.
template <Text T> struct Name {
    static inline PyObject *object = nullptr;
    static inline const int registered = register_name(T.chars, &object);
};

template <Text T> inline PyObject *name_of() {
    (void)Name<T>::registered;  // instantiates the registration
    return name_in(Name<T>::object);
}

// The interned string of a literal (borrowed), valid while a module copy
// lives; SystemError thrown when none does.
#define LSP_STR(text) (::lsp::name_of<text>())

// Steals a new reference, throwing the pending Python error for nullptr.
inline nb::object check(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}
inline int check_int(int r) {
    if (r < 0)
        throw nb::python_error();
    return r;
}

inline nb::object getattr(nb::handle o, PyObject *name) {
    return check(PyObject_GetAttr(o.ptr(), name));
}
inline nb::object getattr(nb::handle o, const char *name) {
    return check(PyObject_GetAttrString(o.ptr(), name));
}
inline void setattr(nb::handle o, PyObject *name, nb::handle v) {
    check_int(PyObject_SetAttr(o.ptr(), name, v.ptr()));
}
inline bool truthy(nb::handle o) { return check_int(PyObject_IsTrue(o.ptr())) != 0; }
inline nb::object str_of(nb::handle o) { return check(PyObject_Str(o.ptr())); }
inline nb::object new_str(const char *utf8) { return check(PyUnicode_FromString(utf8)); }
inline nb::object new_int(long long v) { return check(PyLong_FromLongLong(v)); }
inline nb::object none() { return nb::borrow(Py_None); }
inline nb::object boolean(bool v) { return nb::borrow(v ? Py_True : Py_False); }
// A private switch's `enabled` argument: a bool, or None to leave the switch
// as it is. False, with TypeError set, for anything else.
inline bool switch_value_ok(PyObject *enabled) {
    if (enabled == Py_None || PyBool_Check(enabled))
        return true;
    PyErr_Format(PyExc_TypeError, "enabled must be a bool or None, not %s",
                 Py_TYPE(enabled)->tp_name);
    return false;
}

// d[key] = value, list.append(item), value == text.
inline void set_item(nb::handle d, PyObject *key, nb::handle value) {
    check_int(PyDict_SetItem(d.ptr(), key, value.ptr()));
}
inline void append(nb::handle list, nb::handle item) {
    check_int(PyList_Append(list.ptr(), item.ptr()));
}
inline bool equals(nb::handle value, PyObject *text) {
    return check_int(PyObject_RichCompareBool(value.ptr(), text, Py_EQ)) != 0;
}

// One key of a record; `key` is an interned string (LSP_STR).
struct Item {
    PyObject *key;
    nb::handle value;
};
// A new dict holding `items` in their order: the records the requests return.
nb::object dict_of(std::initializer_list<Item> items);

// One keyword argument of a call; `name` is an interned string (LSP_STR).
struct Kw {
    PyObject *name;
    nb::handle value;
};

// callable(*args, **kws)
nb::object call(nb::handle callable, std::initializer_list<nb::handle> args,
                std::initializer_list<Kw> kws = {});
// obj.name(*args, **kws), looked up and called the way the interpreter does.
nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args = {},
                       std::initializer_list<Kw> kws = {});
// len(o) as the interpreter computes it.
Py_ssize_t length(nb::handle o);
// list(o): the same object when it is already an exact list.
nb::object as_list(nb::handle o);

// for x in iterable: f(x), f taking the item as an nb::object.
template <class F> void for_each(nb::handle iterable, F &&f) {
    if (PyList_CheckExact(iterable.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i)
            f(nb::borrow(PyList_GET_ITEM(iterable.ptr(), i)));
        return;
    }
    nb::object it = check(PyObject_GetIter(iterable.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr()))
        f(nb::steal(next));
    if (PyErr_Occurred())
        throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Type and instance attributes read through the public C-API only.

// What `type`, or the first class on its MRO that defines it, holds under
// `name` in its own dict (the step of attribute lookup before descriptors are
// applied), or a null object. Runs no Python code: the MRO is read through
// type's own `__mro__` descriptor, so a metaclass cannot replace it. As in
// the interpreter's lookup, an error raised by a dict lookup (a key's __eq__)
// is cleared and counts as not found.
nb::object type_lookup(PyTypeObject *type, PyObject *name);

// The value `o`'s instance dict holds under `name`, or a null object, read
// without creating that dict: the interpreter keeps most instances'
// attributes inline and makes the dict object only when something asks for
// `__dict__`. Where `o`'s class defines nothing under `name`, the generic
// attribute lookup can only answer from the instance's own attributes and
// reads them in place; where it does, only the dict itself can tell, and
// asking for it creates it.
nb::object instance_attr(nb::handle o, PyObject *name);

// `o`'s instance attributes as (name, value) pairs, read without creating
// the instance dict: where the attributes are kept inline, what can be read
// of them without the dict is their values, and their names are null
// objects (a caller that leaves out some names compares the values with
// instance_attr() of those names). An object kept in a dict of its own at a
// fixed offset (a C type's, or a subclass of a variable-size builtin) is read
// through that dict, which PyObject_GenericGetDict creates where there is
// none. False when `o` has no instance dict at all (__slots__ without
// __dict__, most C types).
bool instance_items(nb::handle o, std::vector<std::pair<nb::object, nb::object>> &items);

// ---------------------------------------------------------------------------
// Errors dropped on purpose: a probe with a fallback, an optional piece that
// may fail, a step that cannot raise (a fork handler, the exit hook). Each
// drop is counted under its site, a string literal naming the place
// ("file: what"); `_idle_warming()["dropped_errors"]` shows the counts.
// Nothing is logged: the callers include code that must not log (a fork
// child, interpreter exit, the presentation steps that drop a failure by
// contract). With the GIL held.

// Clears the error indicator, counting the drop when one was set.
void drop_error(const char *site);
// Counts a drop caught as a C++ exception (the indicator is already clear).
void count_dropped(const char *site);
// {site: count} of the drops so far, in the order first seen; `clear`
// empties the counts after reading them.
nb::object dropped_errors(bool clear);

// ---------------------------------------------------------------------------
// Logging through the module's `logger`, with unformatted %-arguments.

void log(const Call &c, PyObject *level, PyObject *fmt,
         std::initializer_list<nb::handle> args = {});
#define LSP_DEBUG LSP_STR("debug")
#define LSP_INFO LSP_STR("info")
#define LSP_WARNING LSP_STR("warning")
#define LSP_ERROR LSP_STR("error")

}  // namespace lsp
