// Damaged parse cache files (parse_cache_repair.hpp): parso writes its parse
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
// parso.cache._save_to_file_system is replaced too, by a save that pickles
// into a new file beside the cache file and renames it into place, so that
// neither a process killed while writing nor two processes writing the same
// file leave half a file for a reader; a save that fails removes its new
// file and raises what it raised, the cache file left as it was. While idle
// warming has a worker (defer_parse_saves), a save is put off instead and
// written later by the worker or at exit, if its parse still holds.
//
// The wrappers are installed once for the process and may be called outside
// requests and after the last copy of the module is freed, so it names
// attributes with plain C strings. Inside a request it logs through the
// request's module (RequestWork::current()); outside, through
// sys.modules[<the first copy's name>].logger when there is one.
#include "parse_cache_repair.hpp"
#include "request_work.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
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

bool save_installed = false;

// The cache_path argument at position `at` of a call, None when not given.
PyObject *cache_path_arg(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                         Py_ssize_t at = 2) {
    if (nargs > at)
        return args[at];
    if (kwnames)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "cache_path") == 0)
                return args[nargs + i];
    return Py_None;
}

nb::object call_cache(PyObject *original, const char *name, nb::handle first, nb::handle second,
                      nb::handle cache_path) {
    nb::object fn = nb::borrow(cache_name(original, name));
    nb::object args = first.is_valid() ? check(PyTuple_Pack(2, first.ptr(), second.ptr()))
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
        nb::object kind = check(
            PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(failure)), "__name__"));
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

// Writes `item` to the cache file of (hashed, path) through a new file
// renamed into place; a failure removes the new file and raises.
void atomic_save(PyObject *original_save, nb::handle hashed, nb::handle path, nb::handle item,
                 nb::handle cache_path) {
    static unsigned long long count = 0;
    nb::object target = call_cache(original_save, "_get_hashed_path", hashed, path, cache_path);
    nb::object temp = check(PyUnicode_FromFormat("%U.%ld-%llu.tmp", target.ptr(),
                                                 static_cast<long>(::getpid()), ++count));
    nb::object pickle = nb::borrow(cache_name(original_save, "pickle"));
    nb::object io = check(PyImport_ImportModule("io"));
    nb::object os = check(PyImport_ImportModule("os"));
    nb::object file = check(PyObject_CallMethod(io.ptr(), "open", "Os", temp.ptr(), "wb"));
    try {
        nb::object protocol = check(PyObject_GetAttrString(pickle.ptr(), "HIGHEST_PROTOCOL"));
        check(PyObject_CallMethod(pickle.ptr(), "dump", "OOO", item.ptr(), file.ptr(),
                                  protocol.ptr()));
        check(PyObject_CallMethod(file.ptr(), "close", nullptr));
        check(PyObject_CallMethod(os.ptr(), "replace", "OO", temp.ptr(), target.ptr()));
    } catch (nb::python_error &e) {
        // the new file goes, whatever stopped the save; its exception stands
        PyObject *closed = PyObject_CallMethod(file.ptr(), "close", nullptr);
        Py_XDECREF(closed);
        drop_error("parse_cache_repair.cpp: atomic_save");
        nb::object bytes = nb::steal(PyUnicode_EncodeFSDefault(temp.ptr()));
        if (bytes.is_valid())
            ::unlink(PyBytes_AS_STRING(bytes.ptr()));
        drop_error("parse_cache_repair.cpp: atomic_save");
        throw;
    }
}

// A failed save: logged once for the process, at warning, as the first;
// later ones at debug.
void save_failed(nb::handle path, nb::python_error &e) {
    static bool told = false;
    nb::object reason = check(PyObject_Str(e.value().ptr()));
    nb::object kind = check(
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(e.value().ptr())), "__name__"));
    nb::object fmt = new_str("[LSP] Could not save the parse of %s to parso's cache (%s: %s); "
                             "it is kept in memory");
    if (told) {
        if (const Call *c = RequestWork::current())
            log(*c, LSP_DEBUG, fmt.ptr(), {path, kind, reason});
        return;
    }
    told = true;
    warn(fmt, {path, kind, reason});
}

// Saves put off to an idle moment (see parse_saves_deferred), oldest first.
struct DeferredSave {
    nb::object original, hashed, path, item, cache_path;
};
// with the GIL held; never destroyed (its objects outlive the interpreter
// at exit, when nothing may free them)
std::deque<DeferredSave> &deferred = *new std::deque<DeferredSave>;
bool (*defer_while)() = nullptr;
constexpr std::size_t max_deferred = 2048;

// _save_to_file_system(hashed_grammar, path, item, cache_path=None), with
// the pickle written to "<cache file>.<pid>-<n>.tmp" and renamed over the
// cache file, or put off while defer_while() says so. A call of another
// shape goes to the original.
PyObject *save_wrapper(PyObject *original_save, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const bool shape = (nargs == 3 || nargs == 4) &&
                       (nkw == 0 || (nargs == 3 && nkw == 1 &&
                                     PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0),
                                                                      "cache_path") == 0));
    if (!shape)
        return PyObject_Vectorcall(original_save, args, nargsf, kwnames);
    PyObject *cache_path = cache_path_arg(args, nargs, kwnames, 3);
    return c_boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        if (deferred.size() < max_deferred &&
            (request_work_armed_here() || (defer_while && defer_while()))) {
            deferred.push_back({nb::borrow(original_save), nb::borrow(args[0]), nb::borrow(args[1]),
                                nb::borrow(args[2]), nb::borrow(cache_path)});
            Py_RETURN_NONE;
        }
        // a save that fails (a full disk, a read-only folder) is dropped: the
        // parse stays in parso's memory, and the module is parsed again by
        // the next process
        guard(
            [&] {
                nb::object target = call_cache(original_save, "_get_hashed_path", args[0], args[1],
                                               cache_path);
                if (!PyUnicode_Check(target.ptr()))
                    check(PyObject_Vectorcall(original_save, args, nargsf, kwnames));
                else
                    atomic_save(original_save, args[0], args[1], args[2], cache_path);
            },
            [&](nb::python_error &e) { save_failed(args[1], e); });
        Py_RETURN_NONE;
    });
}

// Whether a deferred save still holds: its item is the one parso keeps in
// memory for the path (a later parse, or a diff parse that changed the same
// tree, made another), and the file has the modification time it had when
// parsed (parso takes a cache file newer than its source as current).
bool still_current(const DeferredSave &d) {
    nb::object cache = nb::borrow(cache_name(d.original.ptr(), "parser_cache"));
    PyObject *per_grammar = nullptr;
    if (!PyDict_Check(cache.ptr()) ||
        check_int(PyDict_GetItemRef(cache.ptr(), d.hashed.ptr(), &per_grammar)) == 0)
        return false;
    nb::object items = nb::steal(per_grammar);
    PyObject *item = nullptr;
    if (!PyDict_Check(items.ptr()) ||
        check_int(PyDict_GetItemRef(items.ptr(), d.path.ptr(), &item)) == 0)
        return false;
    nb::object held = nb::steal(item);
    if (held.ptr() != d.item.ptr())
        return false;
    nb::object parsed = check(PyObject_GetAttrString(d.item.ptr(), "change_time"));
    if (parsed.ptr() == Py_None)
        return false;
    nb::object os_path = check(PyImport_ImportModule("os.path"));
    PyObject *now = PyObject_CallMethod(os_path.ptr(), "getmtime", "O", d.path.ptr());
    if (!now) {
        drop_error("parse_cache_repair.cpp: still_current");  // gone or unreadable: nothing to save
        return false;
    }
    nb::object mtime = nb::steal(now);
    return check_int(PyObject_RichCompareBool(mtime.ptr(), parsed.ptr(), Py_EQ)) == 1;
}

PyMethodDef save_def = {
    "_save_to_file_system",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(save_wrapper)),
    METH_FASTCALL | METH_KEYWORDS,
    "parso's _save_to_file_system, writing a new file and renaming it into place "
    "(installed by lsp_bridge)."};

PyMethodDef load_def = {
    "load_module", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_module_wrapper)),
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
    PyObject *save = PyDict_GetItemString(PyModule_GetDict(cache.ptr()), "_save_to_file_system");
    PyObject *pickle = PyDict_GetItemString(PyModule_GetDict(cache.ptr()), "pickle");
    if (save && PyFunction_Check(save) && pickle && PyModule_Check(pickle)) {
        nb::object saver = check(PyCFunction_NewEx(&save_def, save, nullptr));
        check_int(PyObject_SetAttrString(cache.ptr(), "_save_to_file_system", saver.ptr()));
        save_installed = true;
    }
}

bool parse_cache_saves_atomically() { return save_installed; }

namespace {

// At exit, after the exit hook has stopped the workers (registered before
// it, so it runs after it): the saves still put off, so that a process that
// ends soon after its requests still leaves its parses for the next one, as
// parso would have during the requests. Two seconds at most, so that exit is
// never held up for long: what is left is parsed again by the next process.
PyObject *write_at_exit(PyObject *, PyObject *) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end && write_deferred_parse_save()) {}
    Py_RETURN_NONE;
}

PyMethodDef write_at_exit_def = {"_write_parse_saves", write_at_exit, METH_NOARGS, nullptr};

}  // namespace

void defer_parse_saves(bool (*while_)()) {
    static bool registered = false;
    if (!registered) {
        nb::object atexit = check(PyImport_ImportModule("atexit"));
        nb::object fn = check(PyCFunction_New(&write_at_exit_def, nullptr));
        check(PyObject_CallMethod(atexit.ptr(), "register", "O", fn.ptr()));
        registered = true;
    }
    defer_while = while_;
}

std::size_t deferred_parse_saves() { return deferred.size(); }

void parse_saves_after_fork() { deferred.clear(); }

bool write_deferred_parse_save() {
    if (deferred.empty())
        return false;
    DeferredSave d = std::move(deferred.front());
    deferred.pop_front();
    // parso drops a save that fails with PermissionError; a deferred one
    // drops any ordinary failure: the file is parsed again next time
    guard(
        [&] {
            if (still_current(d))
                atomic_save(d.original.ptr(), d.hashed, d.path, d.item, d.cache_path);
        },
        [](nb::python_error &) {
            count_dropped("parse_cache_repair.cpp: write_deferred_parse_save");
        });
    return true;
}

}  // namespace lsp
