// The kept layer's verification of Jedi's and parso's internals at first
// use (the list is in kept_internals.hpp): any mismatch turns the layer off,
// with the reason in its disabled_reason, and requests build their own
// scripts.
#include "kept_internals.hpp"
#include "kept_layer.hpp"
#include "kept_memo.hpp"

namespace lsp::kept {

// A failed import comes back from CPython as null with an exception set, and passing it through
// check keeps the raw pointer from reaching callers unexamined.
nb::object import(const char *name) { return check(PyImport_ImportModule(name)); }

// The code object named `name` nested in `code`'s constants.
PyObject *nested_code(PyObject *code, const char *name, int depth) {
    // The search is depth-first and gives up once depth reaches 5, so deeply nested functions are
    // not found. The type test comes first because co_consts is only meaningful on a code object;
    // anything else yields null without an exception set.
    if (depth > 4 || !PyCode_Check(code))
        return nullptr;
    PyObject *consts = PyObject_GetAttrString(code, "co_consts");
    if (!consts) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *found = nullptr;
    if (PyTuple_Check(consts))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts) && !found; ++i) {
            PyObject *k = PyTuple_GET_ITEM(consts, i);
            // Constants also hold strings, numbers and tuples; only code objects can match or
            // contain a match.
            if (!PyCode_Check(k))
                continue;
            PyObject *k_name = nullptr;
            if (PyObject_GetOptionalAttr(k, LSP_STR("co_name"), &k_name) < 0)
                PyErr_Clear();  // a code object always has one
            // k_name is null after a failed lookup, so it is tested before the compare. The result
            // is kept in a bool so that the reference can be released before the branch.
            bool match = k_name && PyUnicode_Check(k_name) &&
                         PyUnicode_CompareWithASCIIString(k_name, name) == 0;
            Py_XDECREF(k_name);
            if (match)
                found = k;
            else
                found = nested_code(k, name, depth + 1);
        }
    // found is a borrowed pointer. It outlives this release only because the code object itself
    // still holds its constants, so callers must keep the outermost code object alive while they
    // use the result.
    Py_DECREF(consts);
    return found;
}

// Whether `code`'s co_names equal `expected`.
bool names_are(PyObject *code, std::initializer_list<const char *> expected) {
    // Null is accepted so that a nested_code lookup that found nothing counts as a mismatch
    // instead of crashing.
    if (!code)
        return false;
    nb::object names = getattr(code, "co_names");
    // Equal lengths are required before the loop, which is what keeps the unchecked
    // PyTuple_GET_ITEM index within the tuple.
    if (!PyTuple_Check(names.ptr()) || PyTuple_GET_SIZE(names.ptr()) != static_cast<Py_ssize_t>(expected.size()))
        return false;
    Py_ssize_t i = 0;
    // Order matters as well as content: co_names lists global and attribute names as the compiler
    // first met them. Moving one such use ahead of another can therefore fail the match, while a
    // change to local variables or constants alone goes unnoticed.
    for (const char *n : expected)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names.ptr(), i++), n) != 0)
            return false;
    return true;
}

// Whether `code`'s co_names hold `name`.
bool names_include(PyObject *code, const char *name) {
    if (!code)
        return false;
    // A looser test than names_are: position and other names are ignored, so the function may
    // change elsewhere and still pass.
    nb::object names = getattr(code, "co_names");
    if (!PyTuple_Check(names.ptr()))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names.ptr(), i), name) == 0)
            return true;
    return false;
}

void turn_off(Layer &L, const char *why) {
    // usable is cleared before drop runs, so the layer is already marked off while its state is
    // being discarded.
    L.usable = false;
    L.disabled_reason = new_str(why);
    L.drop();
}

// Fills a local Internals and moves it into the layer only after every check has passed, so a
// failure halfway never leaves L.in partly replaced. Each failure ends in turn_off with a reason;
// success is the only path that sets usable.
void verify(Layer &L) {
    // Set before any work, so a failed attempt counts as checked too.
    L.checked = true;
    L.usable = false;
    Internals in;
    const char *failed = nullptr;
    nb::object found_version;
    // A return inside the first lambda leaves only that lambda, which is why failures are recorded
    // in failed and acted on afterwards. A Python exception from any lookup, such as a missing
    // module or attribute, goes to the second lambda and becomes one general reason.
    guard(
        [&] {
            in.jedi = import("jedi");
            nb::object version = getattr(in.jedi, "__version__");
            // The match is exact, so a newer release fails just as an older one does. The type
            // test comes first because the compare needs a str.
            if (!PyUnicode_Check(version.ptr()) ||
                PyUnicode_CompareWithASCIIString(version.ptr(), verified_jedi) != 0) {
                found_version = str_of(version);
                failed = "version";
                return;
            }
            nb::object api = import("jedi.api");
            in.Script = getattr(api, "Script");
            // The constructor is decorated, and __wrapped__ leads to the function underneath; the
            // outer wrapper's __code__ would list the decorator's names instead.
            nb::object init = getattr(getattr(in.Script, "__init__"), "__wrapped__");
            if (!names_are(getattr(init, "__code__").ptr(),
                           {"_orig_path", "isinstance", "str", "Path", "absolute", "path",
                            "ValueError", "open", "read", "get_default_project", "parent",
                            "InferenceState", "_inference_state", "debug", "speed",
                            "parse_and_get_code", "suffix", "settings", "fast_parser",
                            "cache_directory", "_module_node", "parso", "split_lines",
                            "_code_lines", "_code", "cache", "clear_time_caches",
                            "reset_time"})) {
                failed = "jedi.Script.__init__ differs";
                return;
            }
            nb::object inference = import("jedi.inference");
            in.InferenceState = getattr(inference, "InferenceState");
            // The results are discarded: these lookups only prove that the attributes exist, since
            // a missing one raises and ends the verification.
            for (const char *m : {"parse_and_get_code", "get_sys_path", "reset_recursion_limitations",
                                  "builtins_module", "import_module"})
                getattr(in.InferenceState, m);
            nb::object cache_mod = import("jedi.inference.cache");
            // The inner wrapper exists as a function only once the decorator is called, so its
            // code is dug out of the outer function's constants. The temporary holding the outer
            // code object lives until the whole condition is evaluated, which keeps the borrowed
            // nested pointer valid.
            if (!names_are(nested_code(getattr(getattr(cache_mod, "_memoize_default"), "__code__").ptr(),
                                       "wrapper"),
                           {"memoize_cache", "inference_state", "KeyError", "frozenset", "items",
                            "_NO_DEFAULT"})) {
                failed = "jedi's memoize cache differs";
                return;
            }
            nb::object syntax_tree = import("jedi.inference.syntax_tree");
            if (!names_are(nested_code(getattr(getattr(syntax_tree, "_limit_value_infers"), "__code__").ptr(),
                                       "wrapper"),
                           {"tree_node", "inference_state", "inferred_element_counts",
                            "parent_context", "get_value", "builtins_module", "debug", "warning",
                            "NO_VALUES", "KeyError"})) {
                failed = "jedi's inference budget differs";
                return;
            }
            in.Project = getattr(import("jedi.api.project"), "Project");
            in.settings = import("jedi.settings");
            getattr(in.settings, "fast_parser");
            getattr(in.settings, "cache_directory");
            for (const char *name : inference_settings)
                getattr(in.settings, name);
            in.clear_time_caches = getattr(import("jedi.cache"), "clear_time_caches");
            nb::object debug = import("jedi.debug");
            in.debug_speed = getattr(debug, "speed");
            in.debug_reset_time = getattr(debug, "reset_time");
            in.higher_recursion_limit = getattr(import("jedi.api.helpers"), "higher_recursion_limit");
            in.split_lines = getattr(import("parso"), "split_lines");
            in.parso_cache = import("parso.cache");
            if (!PyDict_Check(getattr(in.parso_cache, "parser_cache").ptr())) {
                failed = "parso's parser cache differs";
                return;
            }
            in.time_time = getattr(import("time"), "time");
            in.parso_item_type = getattr(in.parso_cache, "_NodeCacheItem");
            in.set_cache_item = getattr(in.parso_cache, "_set_cache_item");
            nb::object loads = getattr(in.parso_cache, "_load_from_file_system");
            nb::object saves = getattr(in.parso_cache, "try_to_save_module");
            // The function test must stay first: short-circuiting means __code__ is read only from
            // a plain Python function. The loader and the saver need only mention _set_cache_item,
            // which shows that they refer to it by name.
            if (!PyFunction_Check(in.set_cache_item.ptr()) ||
                !names_are(getattr(in.set_cache_item, "__code__").ptr(),
                           {"sum", "parser_cache", "values", "_CACHED_SIZE_TRIGGER", "time",
                            "_CACHED_FILE_MINIMUM_SURVIVAL", "items", "last_used", "setdefault"}) ||
                !names_include(getattr(loads, "__code__").ptr(), "_set_cache_item") ||
                !names_include(getattr(saves, "__code__").ptr(), "_set_cache_item")) {
                failed = "parso's parser cache differs";
                return;
            }
            in.getmtime = getattr(import("os.path"), "getmtime");
            in.Path = getattr(import("pathlib"), "Path");
            in.transform_path_to_dotted = getattr(import("jedi.inference.sys_path"), "transform_path_to_dotted");

            nb::object filters = import("jedi.inference.filters");
            in.filter_base = getattr(filters, "_AbstractUsedNamesFilter");
            in.ParserTreeFilter = getattr(filters, "ParserTreeFilter");
            in.StubFilter = getattr(import("jedi.inference.gradual.stub_value"), "StubFilter");
            auto *filter_type = reinterpret_cast<PyTypeObject *>(in.filter_base.ptr());
            // The class's own dictionary is read, not an ordinary attribute lookup, so a values
            // method inherited from a base would not be accepted here.
            nb::object own = check(PyType_GetDict(filter_type));
            // Borrowed from the dictionary, and null without an exception when the key is absent,
            // hence the null test that leads the next condition.
            PyObject *values = PyDict_GetItemString(own.ptr(), "values");
            if (!values || !PyFunction_Check(values) ||
                PyUnicode_CompareWithASCIIString(getattr(values, "__qualname__").ptr(),
                                                 "_AbstractUsedNamesFilter.values") != 0 ||
                !names_are(getattr(values, "__code__").ptr(), {"_convert_names", "_used_names"})) {
                failed = "jedi's name filter differs";
                return;
            }
            // Takes a reference of its own, so the original function survives even if the class
            // attribute is later replaced.
            in.orig_values = nb::borrow(values);
            for (nb::handle t : {in.ParserTreeFilter, in.StubFilter})
                if (check(PyObject_GetAttrString(t.ptr(), "values")).ptr() != values) {
                    failed = "jedi's name filter differs";
                    return;
                }

            nb::object base_value = import("jedi.inference.base_value");
            in.ValueSet = getattr(base_value, "ValueSet");
            in.LazyValueWrapper = getattr(base_value, "LazyValueWrapper");
            in.NodeOrLeaf = getattr(import("parso.tree"), "NodeOrLeaf");
            in.AccessHandle = getattr(import("jedi.inference.compiled.subprocess"), "AccessHandle");
            in.DirectObjectAccess = getattr(import("jedi.inference.compiled.access"), "DirectObjectAccess");
            in.FileIO = getattr(import("parso.file_io"), "FileIO");
            in.ModuleValue = getattr(import("jedi.inference.value.module"), "ModuleValue");
            in.CompiledModule = getattr(import("jedi.inference.compiled.value"), "CompiledModule");
            nb::object context = import("jedi.inference.context");
            in.ModuleContext = getattr(context, "ModuleContext");
            nb::object names = import("jedi.inference.names");
            in.ImportName = getattr(names, "ImportName");
            in.SubModuleName = getattr(names, "SubModuleName");
            nb::object import_init = getattr(getattr(in.ImportName, "__init__"), "__code__");
            nb::object import_infer = getattr(getattr(in.ImportName, "infer"), "__wrapped__");
            if (!names_are(import_init.ptr(), {"_from_module_context", "string_name"}) ||
                !PyFunction_Check(import_infer.ptr()) ||
                !check_int(PyObject_IsSubclass(in.SubModuleName.ptr(), in.ImportName.ptr()))) {
                failed = "jedi's import names differ";
                return;
            }
            // The leading 8 must equal the number of entries that follow, because PyTuple_Pack
            // reads exactly that many arguments. The temporaries live until the call returns, and
            // the tuple takes its own references.
            in.transient = check(PyTuple_Pack(
                8, getattr(import("jedi.inference.value.instance"), "AbstractInstanceValue").ptr(),
                getattr(import("jedi.inference.value.function"), "BaseFunctionExecutionContext").ptr(),
                getattr(import("jedi.inference.value.iterable"), "Sequence").ptr(),
                getattr(import("jedi.inference.arguments"), "_AbstractArgumentsMixin").ptr(),
                getattr(import("jedi.inference.gradual.generics"), "_AbstractGenericManager").ptr(),
                getattr(import("jedi.inference.gradual.base"), "DefineGenericBaseClass").ptr(),
                getattr(import("jedi.inference.gradual.base"), "BaseTypingInstance").ptr(),
                getattr(context, "CompForContext").ptr()));
            // the channel functions must exist where named
            getattr(import("jedi.inference.imports"), "infer_import");
            getattr(import("jedi.inference.imports"), "goto_import");
            getattr(import("jedi.inference.dynamic_params"), "_search_function_arguments");
        },
        [&](nb::python_error &) { failed = "a jedi internal is missing"; });
    // found_version is set only on a version mismatch, so this branch separates that case from the
    // other failures.
    if (failed && found_version.is_valid()) {
        // the package requires this version; another one was installed by hand
        turn_off(L, "");
        // Replaces the reason just given to turn_off. %U needs a str object, which is why the
        // version went through str_of, while %s takes the C string.
        L.disabled_reason = check(PyUnicode_FromFormat(
            "jedi %U is installed; the kept inference state was verified against jedi %s only "
            "(the version the package requires), so requests build their own scripts",
            found_version.ptr(), verified_jedi));
        return;
    }
    if (failed) {
        turn_off(L, failed);
        return;
    }
    // Runs while usable is still false, so an exception here leaves the layer off. usable is set
    // only once L.in holds the verified objects.
    make_tracked_types();
    L.in = std::move(in);
    L.usable = true;
    L.disabled_reason = none();
}

// Matches by module and name, not by identity, so a wrapper that copies both attributes from a
// channel function is recognised too.
bool is_channel_function(PyObject *function) {
    // These pairs repeat the three existence lookups at the end of verify; a change to one list
    // needs the same change in the other.
    static const std::pair<const char *, const char *> channels[] = {
        {"jedi.inference.imports", "infer_import"},
        {"jedi.inference.imports", "goto_import"},
        {"jedi.inference.dynamic_params", "_search_function_arguments"},
    };
    PyObject *module = nullptr, *name = nullptr;
    bool r = false;
    // Only a result above 0 means the attribute was found. If __module__ is missing, name is never
    // fetched and stays null, which Py_XDECREF tolerates.
    if (PyObject_GetOptionalAttrString(function, "__module__", &module) > 0 &&
        PyObject_GetOptionalAttrString(function, "__name__", &name) > 0 && PyUnicode_Check(module) &&
        PyUnicode_Check(name))
        for (const auto &[m, n] : channels)
            if (PyUnicode_CompareWithASCIIString(module, m) == 0 &&
                PyUnicode_CompareWithASCIIString(name, n) == 0)
                r = true;
    // A failed lookup is answered with false, and its exception must not leak into the caller's
    // next Python call.
    if (PyErr_Occurred())
        PyErr_Clear();
    Py_XDECREF(module);
    Py_XDECREF(name);
    return r;
}

}  // namespace lsp::kept
