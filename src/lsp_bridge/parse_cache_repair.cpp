// Damaged parse cache files (request_work.hpp): parso writes its parse
// pickles into the shared cache folder in place, so a process killed while
// writing, or two writing at once, leaves a truncated file, and every parse
// of that module in every process then fails in pickle.load until parso
// writes the file again.
//
// parso.grammar.load_module (parso.cache.load_module, which Grammar.parse
// calls under that name before parsing) is replaced by a wrapper: when the
// load fails with an ordinary exception other than OSError (EOFError,
// UnpicklingError, or whatever a garbage file's unpickling or the check of
// what it held raised), the wrapper removes that cache file (the path
// parso.cache._get_hashed_path gives, when it is a regular file directly in
// parso.cache._get_cache_directory_path's folder), drops an entry a garbage
// load left in parso.cache.parser_cache, logs one warning and returns None:
// parso parses the file as if it had never been cached, and saves the parse
// anew. OSError (a cache folder that cannot be read, a path too long) is
// left to propagate, as before: no file of the cache is at fault.
//
// The wrapper is installed once for the process and may be called outside
// requests and after the last copy of the module is freed, so it names
// attributes with plain C strings. Inside a request it logs through the
// request's module (RequestWork::current()); outside, through
// sys.modules[<the first copy's name>].logger when there is one.
#include "request_work.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lsp {
namespace {

// The wrapper's self is parso.cache.load_module, whose globals are
// parso.cache's namespace: the wrapper holds nothing else, so it goes with
// parso's modules at interpreter exit.
bool installed = false;
std::string logger_module;  // the name of the copy that installed the wrapper

// A name of parso.cache's namespace, the original's globals (borrowed).
PyObject *cache_name(PyObject *original, const char *name) {
    PyObject *value = PyDict_GetItemString(PyFunction_GetGlobals(original), name);
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "parso.cache has no %s", name);
        throw nb::python_error();
    }
    return value;
}

// load_module(hashed_grammar, file_io, cache_path=None)'s cache_path.
PyObject *cache_path_arg(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs >= 3)
        return args[2];
    if (kwnames)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "cache_path") == 0)
                return args[nargs + i];
    return Py_None;
}

nb::object call_cache(PyObject *original, const char *name, nb::handle first, nb::handle second,
                      nb::handle cache_path) {
    nb::object fn = nb::borrow(cache_name(original, name));
    nb::object args = first.is_valid()
                          ? check(PyTuple_Pack(2, first.ptr(), second.ptr()))
                          : check(PyTuple_New(0));
    nb::object kwargs = check(PyDict_New());
    check_int(PyDict_SetItemString(kwargs.ptr(), "cache_path", cache_path.ptr()));
    return check(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// The cache file of the failed load, or an invalid object when it is not a
// file directly inside the cache folder.
nb::object damaged_file(PyObject *original, nb::handle hashed, nb::handle file_io,
                        nb::handle cache_path) {
    nb::object path = check(PyObject_GetAttrString(file_io.ptr(), "path"));
    nb::object file = call_cache(original, "_get_hashed_path", hashed, path, cache_path);
    nb::object folder = call_cache(original, "_get_cache_directory_path", nb::handle(),
                                   nb::handle(), cache_path);
    nb::object os_path = check(PyImport_ImportModule("os.path"));
    nb::object parent = check(PyObject_CallMethod(os_path.ptr(), "dirname", "O", file.ptr()));
    nb::object folder_text = check(PyOS_FSPath(folder.ptr()));
    if (!PyUnicode_Check(file.ptr()) || !PyUnicode_Check(folder_text.ptr()) ||
        PyUnicode_Compare(parent.ptr(), folder_text.ptr()) != 0)
        return nb::object();
    return file;
}

// Drops parser_cache[hashed][path] when a garbage load put something other
// than a parse item there.
void drop_garbage_item(PyObject *original, nb::handle hashed, nb::handle file_io) {
    nb::object cache = nb::borrow(cache_name(original, "parser_cache"));
    nb::object item_type = nb::borrow(cache_name(original, "_NodeCacheItem"));
    nb::object path = check(PyObject_GetAttrString(file_io.ptr(), "path"));
    PyObject *per_grammar = nullptr;
    if (!PyDict_Check(cache.ptr()) ||
        check_int(PyDict_GetItemRef(cache.ptr(), hashed.ptr(), &per_grammar)) == 0)
        return;
    nb::object items = nb::steal(per_grammar);
    PyObject *item = nullptr;
    if (!PyDict_Check(items.ptr()) ||
        check_int(PyDict_GetItemRef(items.ptr(), path.ptr(), &item)) == 0)
        return;
    nb::object held = nb::steal(item);
    if (check_int(PyObject_IsInstance(held.ptr(), item_type.ptr())) == 0)
        check_int(PyDict_DelItem(items.ptr(), path.ptr()));
}

// Removes `file` when it is a regular file; the reason it was not removed
// otherwise (None when it was, or was already gone).
nb::object remove_file(nb::handle file) {
    nb::object bytes = check(PyUnicode_EncodeFSDefault(file.ptr()));
    const char *p = PyBytes_AS_STRING(bytes.ptr());
    struct stat st;
    if (::lstat(p, &st) != 0)
        return none();
    if (!S_ISREG(st.st_mode))
        return new_str("not a regular file");
    if (::unlink(p) != 0 && errno != ENOENT)
        return check(PyUnicode_FromString(std::strerror(errno)));
    return none();
}

void warn(nb::handle fmt, std::initializer_list<nb::handle> args) {
    if (const Call *c = RequestWork::current()) {
        log(*c, LSP_WARNING, fmt.ptr(), args);
        return;
    }
    nb::object name = check(PyUnicode_FromString(logger_module.c_str()));
    PyObject *module = PyImport_GetModule(name.ptr());
    if (!module) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return;
    }
    nb::object mod = nb::steal(module);
    PyObject *logger = nullptr;
    if (check_int(PyObject_GetOptionalAttrString(mod.ptr(), "logger", &logger)) == 0)
        return;
    nb::object held = nb::steal(logger);
    nb::object argv = check(PyTuple_New(static_cast<Py_ssize_t>(args.size()) + 1));
    PyTuple_SET_ITEM(argv.ptr(), 0, Py_NewRef(fmt.ptr()));
    Py_ssize_t i = 1;
    for (nb::handle a : args)
        PyTuple_SET_ITEM(argv.ptr(), i++, Py_NewRef(a.ptr()));
    nb::object method = check(PyObject_GetAttrString(held.ptr(), "warning"));
    check(PyObject_Call(method.ptr(), argv.ptr(), nullptr));
}

PyObject *load_module_wrapper(PyObject *original_load, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    PyObject *result = PyObject_Vectorcall(original_load, args, nargsf, kwnames);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (result || nargs < 2 || !PyErr_ExceptionMatches(PyExc_Exception) ||
        PyErr_ExceptionMatches(PyExc_OSError))
        return result;
    PyObject *failure = PyErr_GetRaisedException();
    PyObject *out = c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::handle hashed = args[0], file_io = args[1];
        nb::object file;
        try {
            file = damaged_file(original_load, hashed, file_io,
                                cache_path_arg(args, nargs, kwnames));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
        }
        if (!file.is_valid()) {
            // not a load from the cache folder: the failure stands
            PyErr_SetRaisedException(Py_NewRef(failure));
            return nullptr;
        }
        nb::object kept = remove_file(file);
        drop_garbage_item(original_load, hashed, file_io);
        nb::object reason = check(PyObject_Str(failure));
        nb::object kind = check(PyObject_GetAttrString(
            reinterpret_cast<PyObject *>(Py_TYPE(failure)), "__name__"));
        if (kept.ptr() == Py_None)
            warn(new_str("[LSP] Removed damaged parse cache file %s (%s: %s); parsing anew"),
                 {file, kind, reason});
        else
            warn(new_str("[LSP] Damaged parse cache file %s (%s: %s) not removed: %s; parsing "
                         "anew"),
                 {file, kind, reason, kept});
        Py_RETURN_NONE;
    });
    Py_DECREF(failure);
    return out;
}

PyMethodDef load_def = {
    "load_module",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_module_wrapper)),
    METH_FASTCALL | METH_KEYWORDS,
    "parso's load_module; a cache file that fails to load is removed and None returned "
    "(installed by lsp_bridge)."};

}  // namespace

void install_parse_cache_repair(nb::handle module_name) {
    if (installed)
        return;
    nb::object cache = check(PyImport_ImportModule("parso.cache"));
    nb::object grammar = check(PyImport_ImportModule("parso.grammar"));
    PyObject *load = PyDict_GetItemString(PyModule_GetDict(cache.ptr()), "load_module");
    PyObject *used = PyDict_GetItemString(PyModule_GetDict(grammar.ptr()), "load_module");
    // another parso, or someone else's wrapper: left alone
    if (!load || load != used || !PyFunction_Check(load) ||
        !PyObject_HasAttrString(cache.ptr(), "_get_hashed_path") ||
        !PyObject_HasAttrString(cache.ptr(), "_get_cache_directory_path"))
        return;
    const char *name = PyUnicode_AsUTF8(module_name.ptr());
    if (!name)
        throw nb::python_error();
    nb::object wrapper = check(PyCFunction_NewEx(&load_def, load, nullptr));
    check_int(PyObject_SetAttrString(grammar.ptr(), "load_module", wrapper.ptr()));
    logger_module = name;
    installed = true;
}

}  // namespace lsp
