// The tracked tables of the kept state (kept_memo.hpp, which lists the Jedi
// internals they rely on): heap types over dict, made once for the process,
// whose item assignment logs the write.
#include "kept_memo.hpp"

namespace lsp::kept {

// Passes reads and writes of Jedi's tables on to plain dict behaviour and notes in one
// process-wide Log what a request changed. Subscripting the cache table hands out memo tables,
// whose assignments log the keys they add. The counts table watches the numbers stored in it, and
// once one passes its limit it sets the flag that makes later memo writes count as tainted too.
// make_tracked_types() has to run before a table is created, since a cache miss instantiates
// memo_type.
Log &request_log() {
    // Left allocated on purpose: the log holds Python references, which a static destructor could
    // release after the interpreter is gone.
    static Log *l = new Log;
    return *l;
}

PyTypeObject *memo_type = nullptr;
PyTypeObject *cache_type = nullptr;
PyTypeObject *counts_type = nullptr;
PyTypeObject *stubs_type = nullptr;

namespace {

void tracked_dealloc(PyObject *self) {
    // An instance of a heap type owns a reference to its type, which dict's dealloc does not drop.
    // The type is read first because self is freed by the next call.
    PyTypeObject *tp = Py_TYPE(self);
    PyDict_Type.tp_dealloc(self);
    Py_DECREF(tp);
}

int tracked_traverse(PyObject *self, visitproc visit, void *arg) {
    // The collector must see the instance's reference to its heap type, or a cycle through the
    // type could not be freed.
    Py_VISIT(Py_TYPE(self));
    return PyDict_Type.tp_traverse(self, visit, arg);
}

int tracked_clear(PyObject *self) { return PyDict_Type.tp_clear(self); }

int memo_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    Log &log = request_log();
    // A null value means deletion, which is not logged.
    if (value && log.on) {
        // Asked before the store, since afterwards the key would be present either way.
        int has = PyDict_Contains(self, key);
        if (has < 0)
            return -1;
        try {
            if (!has)
                log.entries.emplace_back(nb::borrow(self), nb::borrow(key));
            // Overwrites count here too: while tainting, a new key lands in both lists, a replaced
            // one only in this list.
            if (log.tainting)
                log.tainted.emplace_back(nb::borrow(self), nb::borrow(key));
        } catch (const std::exception &) {
            // A C++ exception must not unwind into the interpreter's C code. Returning here also
            // skips the store, so no new key goes in unlogged.
            PyErr_NoMemory();
            return -1;
        }
    }
    return PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, value);
}

// cache[function]: the function's memo, made tracked on first use.
PyObject *cache_subscript(PyObject *self, PyObject *key) {
    PyObject *memo = nullptr;
    int r = PyDict_GetItemRef(self, key, &memo);
    // 1 is a hit with a new reference, -1 an error already set, and 0 a miss, which goes on to
    // create the memo instead of raising KeyError.
    if (r != 0)
        return r > 0 ? memo : nullptr;
    memo = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(memo_type));
    if (!memo)
        return nullptr;
    if (PyDict_SetItem(self, key, memo) < 0) {
        Py_DECREF(memo);
        return nullptr;
    }
    return memo;
}

// stub_module_cache[key] = value, recorded: Jedi writes None there while it
// loads the stub, then what it found.
int stubs_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    Log &log = request_log();
    if (value && log.on) {
        try {
            log.stub_writes.emplace_back(nb::borrow(key), value == Py_None);
        } catch (const std::exception &) {
            PyErr_NoMemory();
            return -1;
        }
    }
    return PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, value);
}

int counts_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    // Stored first, so a failed write cannot mark the budget as spent.
    if (PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, value) < 0)
        return -1;
    Log &log = request_log();
    if (value && PyLong_CheckExact(value) && !log.exhausted) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        // A count of 300 passes and 301 trips the flag; for the builtins node, matched by
        // identity, 30001 does. On overflow n is -1, hence the separate test.
        if (n > (key == log.builtins_node ? 30000 : 300) || overflow) {
            log.exhausted = true;
            if (log.on)
                log.tainting = true;
        }
    }
    return 0;
}

PyTypeObject *make_dict_type(const char *name, PyType_Slot *slots) {
    // Sizes of 0 inherit dict's own layout.
    PyType_Spec spec = {name, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    nb::object bases = check(Py_BuildValue("(O)", reinterpret_cast<PyObject *>(&PyDict_Type)));
    return reinterpret_cast<PyTypeObject *>(
        check(PyType_FromSpecWithBases(&spec, bases.ptr())).release().ptr());
}

}  // namespace

void make_tracked_types() {
    if (memo_type)
        return;
    // Only assignment through the mapping slot is logged; a direct PyDict_SetItem bypasses it.
    static PyType_Slot memo_slots[] = {{Py_mp_ass_subscript,
                                        reinterpret_cast<void *>(memo_ass_subscript)},
                                       {Py_tp_dealloc, reinterpret_cast<void *>(tracked_dealloc)},
                                       {Py_tp_traverse, reinterpret_cast<void *>(tracked_traverse)},
                                       {Py_tp_clear, reinterpret_cast<void *>(tracked_clear)},
                                       {0, nullptr}};
    static PyType_Slot cache_slots[] = {{Py_mp_subscript,
                                         reinterpret_cast<void *>(cache_subscript)},
                                        {Py_tp_dealloc, reinterpret_cast<void *>(tracked_dealloc)},
                                        {Py_tp_traverse,
                                         reinterpret_cast<void *>(tracked_traverse)},
                                        {Py_tp_clear, reinterpret_cast<void *>(tracked_clear)},
                                        {0, nullptr}};
    static PyType_Slot counts_slots[] = {{Py_mp_ass_subscript,
                                          reinterpret_cast<void *>(counts_ass_subscript)},
                                         {Py_tp_dealloc, reinterpret_cast<void *>(tracked_dealloc)},
                                         {Py_tp_traverse,
                                          reinterpret_cast<void *>(tracked_traverse)},
                                         {Py_tp_clear, reinterpret_cast<void *>(tracked_clear)},
                                         {0, nullptr}};
    static PyType_Slot stubs_slots[] = {{Py_mp_ass_subscript,
                                         reinterpret_cast<void *>(stubs_ass_subscript)},
                                        {Py_tp_dealloc, reinterpret_cast<void *>(tracked_dealloc)},
                                        {Py_tp_traverse,
                                         reinterpret_cast<void *>(tracked_traverse)},
                                        {Py_tp_clear, reinterpret_cast<void *>(tracked_clear)},
                                        {0, nullptr}};
    stubs_type = make_dict_type("lsp_bridge._KeptStubCache", stubs_slots);
    memo_type = make_dict_type("lsp_bridge._KeptMemo", memo_slots);
    cache_type = make_dict_type("lsp_bridge._KeptMemoCache", cache_slots);
    counts_type = make_dict_type("lsp_bridge._KeptInferenceCounts", counts_slots);
}

}  // namespace lsp::kept
