// The kept layer's verification of Jedi's and parso's internals at first
// use (the list is in kept_internals.hpp): any mismatch turns the layer off,
// with the reason in its disabled_reason, and requests build their own
// scripts.
#include "kept_internals.hpp"
#include "kept_layer.hpp"
#include "kept_memo.hpp"

namespace lsp::kept {

// Throws when the import fails. Inside verify() that Python error becomes the "a jedi internal is
// missing" reason, so the checks can import and look up names without testing each result.
nb::object import(const char *name) { return check(PyImport_ImportModule(name)); }

// The code object named `name` nested in `code`'s constants.
PyObject *nested_code(PyObject *code, const char *name, int depth) {
    // Each level of nesting adds one to depth and the search ends below level 4. A constant that
    // is not a code object also ends it, with no Python error set.
    if (depth > 4 || !PyCode_Check(code))
        return nullptr;
    // The reference to the tuple is released before returning, so the result is borrowed: it stays
    // alive through the constants of the code object it was found in. Callers must hold the outer
    // function or its code for as long as they use the result.
    PyObject *consts = PyObject_GetAttrString(code, "co_consts");
    if (!consts) {
        drop_error("kept_internals.cpp: nested_code");
        return nullptr;
    }
    PyObject *found = nullptr;
    // Depth first, in the order of the constants: a nested code object with the wanted name is
    // taken before its own constants are looked into, and the first match ends the loop. The
    // outermost code's own name is not compared.
    if (PyTuple_Check(consts))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts) && !found; ++i) {
            PyObject *k = PyTuple_GET_ITEM(consts, i);
            if (!PyCode_Check(k))
                continue;
            PyObject *k_name = nullptr;
            // After a failed lookup k_name is null, so the error is cleared, the constant counts
            // as not matching, and the search goes on inside it.
            if (PyObject_GetOptionalAttr(k, LSP_STR("co_name"), &k_name) < 0)
                drop_error("kept_internals.cpp: nested_code");  // a code object always has one
            bool match = k_name && PyUnicode_Check(k_name) &&
                         PyUnicode_CompareWithASCIIString(k_name, name) == 0;
            Py_XDECREF(k_name);
            if (match)
                found = k;
            else
                found = nested_code(k, name, depth + 1);
        }
    Py_DECREF(consts);
    return found;
}

// Whether `code`'s co_names equal `expected`.
bool names_are(PyObject *code, std::initializer_list<const char *> expected) {
    // Null is accepted so that the result of nested_code() can be passed straight in: a function
    // that was not found then reads as a mismatch.
    if (!code)
        return false;
    // co_names lists the globals and attributes a function uses, in order of first use, without
    // its locals. Comparing the whole tuple in order therefore notices a step that was added,
    // removed or moved: code naming ("b", "a") does not equal an expected {"a", "b"}. A renamed
    // local variable goes unnoticed.
    nb::object names = getattr(code, "co_names");
    if (!PyTuple_Check(names.ptr()) ||
        PyTuple_GET_SIZE(names.ptr()) != static_cast<Py_ssize_t>(expected.size()))
        return false;
    Py_ssize_t i = 0;
    for (const char *n : expected)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names.ptr(), i++), n) != 0)
            return false;
    return true;
}

// Whether `code`'s co_names hold `name`.
bool names_include(PyObject *code, const char *name) {
    // The looser companion of names_are(), for functions where one name matters and the rest of
    // the body may vary.
    if (!code)
        return false;
    nb::object names = getattr(code, "co_names");
    if (!PyTuple_Check(names.ptr()))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names.ptr(), i), name) == 0)
            return true;
    return false;
}

// verify() calls this for each kind of mismatch. It sets disabled_reason itself, so a caller with
// a longer message has to store it afterwards.
void turn_off(Layer &L, const char *why) {
    L.usable = false;
    L.disabled_reason = new_str(why);
    L.drop();
}

namespace {

// Each check returns nullptr when what it checks holds, else the reason the
// layer turns itself off with.
using Failure = const char *;

// `cls` has each of `names` (methods, properties, class attributes).
bool has_members(nb::handle cls, std::initializer_list<const char *> names) {
    // The lookup is on the class, so a property is found without being run, and an inherited
    // member counts. A missing name gives false, while an error other than AttributeError is
    // thrown.
    for (const char *n : names)
        if (!check_int(PyObject_HasAttrStringWithError(cls.ptr(), n)))
            return false;
    return true;
}

// The __init__ that `cls` defines itself sets each of `names` (instance
// attributes, read on Jedi's objects without a class to find them on).
bool init_sets(nb::handle cls, std::initializer_list<const char *> names) {
    // The class's own dict leaves inherited methods out. A class that merely inherits its __init__
    // fails here, so callers name the base class that does the assignment, as with TreeValue for
    // tree_node.
    nb::object own = check(PyType_GetDict(reinterpret_cast<PyTypeObject *>(cls.ptr())));
    PyObject *init = PyDict_GetItemString(own.ptr(), "__init__");
    if (!init || !PyFunction_Check(init))
        return false;
    nb::object code = getattr(init, "__code__");
    // An assignment such as self.x = value puts x among the code's co_names, which is where each
    // attribute is looked for. No instance has to be built.
    for (const char *n : names)
        if (!names_include(code.ptr(), n))
            return false;
    return true;
}

// The function `owner.attr` has a parameter `name`; a decorator's wrapper
// is looked through to the function named `attr` it closes over.
bool takes(nb::handle owner, const char *attr, const char *name) {
    nb::object fn = getattr(owner, attr);
    // A function without free variables has None here, not a tuple, and is then examined itself.
    // With a decorator, the wrapped function sits in one of the cells, and its __name__ tells it
    // from the other values the wrapper closes over.
    nb::object cells = getattr(fn, "__closure__");
    if (PyTuple_Check(cells.ptr()))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cells.ptr()); ++i) {
            nb::object inner = getattr(PyTuple_GET_ITEM(cells.ptr(), i), "cell_contents");
            if (PyFunction_Check(inner.ptr()) &&
                PyUnicode_CompareWithASCIIString(getattr(inner, "__name__").ptr(), attr) == 0)
                fn = inner;
        }
    nb::object code = getattr(fn, "__code__");
    nb::object names = getattr(code, "co_varnames");
    // co_varnames starts with the positional parameters, then the keyword-only ones, and only then
    // *args, **kwargs and the locals. For def f(a, *, b, **kw) with a local c it is (a, b, kw, c)
    // and n is 1 + 1 = 2, so just a and b are compared. A failed conversion shows in the error
    // indicator, tested once for both.
    const long long n = PyLong_AsLongLong(getattr(code, "co_argcount").ptr()) +
                        PyLong_AsLongLong(getattr(code, "co_kwonlyargcount").ptr());
    if (!PyTuple_Check(names.ptr()) || PyErr_Occurred())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()) && i < n; ++i)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names.ptr(), i), name) == 0)
            return true;
    return false;
}

// Whether `code`'s constants hold the str `text`.
bool has_constant(PyObject *code, const char *text) {
    // Complements names_include(): an attribute reached through a string key, as in a lookup in
    // __dict__, leaves its name in co_consts and not in co_names. Constants of nested functions
    // are not searched.
    if (!code)
        return false;
    nb::object consts = getattr(code, "co_consts");
    if (!PyTuple_Check(consts.ptr()))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.ptr()); ++i) {
        PyObject *k = PyTuple_GET_ITEM(consts.ptr(), i);
        if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, text) == 0)
            return true;
    }
    return false;
}

nb::object class_of(const char *module, const char *name) { return getattr(import(module), name); }

// Script.__init__, whose steps script() repeats with the state given, and
// the helpers it calls.
Failure check_script(Internals &in) {
    in.Script = class_of("jedi.api", "Script");
    // The constructor is decorated, so its own body is reached through __wrapped__; the wrapper's
    // names would say nothing about the steps. Without a decorator the attribute is missing, and
    // that error turns the layer off too.
    nb::object init = getattr(getattr(in.Script, "__init__"), "__wrapped__");
    if (!names_are(getattr(init, "__code__").ptr(), {"_orig_path",
                                                     "isinstance",
                                                     "str",
                                                     "Path",
                                                     "absolute",
                                                     "path",
                                                     "ValueError",
                                                     "open",
                                                     "read",
                                                     "get_default_project",
                                                     "parent",
                                                     "InferenceState",
                                                     "_inference_state",
                                                     "debug",
                                                     "speed",
                                                     "parse_and_get_code",
                                                     "suffix",
                                                     "settings",
                                                     "fast_parser",
                                                     "cache_directory",
                                                     "_module_node",
                                                     "parso",
                                                     "split_lines",
                                                     "_code_lines",
                                                     "_code",
                                                     "cache",
                                                     "clear_time_caches",
                                                     "reset_time"}))
        return "jedi.Script.__init__ differs";
    in.Project = class_of("jedi.api.project", "Project");
    in.settings = import("jedi.settings");
    // The values of these settings are not needed here. The lookup is done for its error, which
    // ends verification when a setting no longer exists; the loop below does the same for each of
    // inference_settings.
    getattr(in.settings, "fast_parser");
    getattr(in.settings, "cache_directory");
    for (const char *name : inference_settings)
        getattr(in.settings, name);
    in.clear_time_caches = class_of("jedi.cache", "clear_time_caches");
    nb::object debug = import("jedi.debug");
    in.debug_speed = getattr(debug, "speed");
    in.debug_reset_time = getattr(debug, "reset_time");
    in.higher_recursion_limit = class_of("jedi.api.helpers", "higher_recursion_limit");
    in.split_lines = class_of("parso", "split_lines");
    in.Path = class_of("pathlib", "Path");
    in.transform_path_to_dotted = class_of("jedi.inference.sys_path", "transform_path_to_dotted");
    return nullptr;
}

// The inference state, its memo tables and its inference budget.
Failure check_state(Internals &in) {
    // Methods and class attributes are looked up on the class, while what exists only on instances
    // is looked for in __init__. This step also reads in.Project, so check_script() has to run
    // before it.
    in.InferenceState = class_of("jedi.inference", "InferenceState");
    if (!has_members(in.InferenceState,
                     {"parse_and_get_code", "get_sys_path", "reset_recursion_limitations",
                      "builtins_module", "import_module"}) ||
        !init_sets(in.InferenceState, {"memoize_cache", "module_cache", "stub_module_cache",
                                       "inferred_element_counts", "dynamic_params_depth",
                                       "analysis", "script_path", "grammar", "latest_grammar"}) ||
        !takes(in.Project, "_get_sys_path", "add_parent_paths") ||
        !init_sets(class_of("jedi.inference.imports", "ModuleCache"), {"_name_cache"}))
        return "jedi's inference state differs";
    // The table is used by a function nested inside the decorator, so its code is dug out of
    // _memoize_default's constants. Had the inner function another name, nested_code() would give
    // null and names_are() false.
    nb::object memoize = getattr(import("jedi.inference.cache"), "_memoize_default");
    if (!names_are(nested_code(getattr(memoize, "__code__").ptr(), "wrapper"),
                   {"memoize_cache", "inference_state", "KeyError", "frozenset", "items",
                    "_NO_DEFAULT"}))
        return "jedi's memoize cache differs";
    nb::object limit = getattr(import("jedi.inference.syntax_tree"), "_limit_value_infers");
    if (!names_are(nested_code(getattr(limit, "__code__").ptr(), "wrapper"),
                   {"tree_node", "inference_state", "inferred_element_counts", "parent_context",
                    "get_value", "builtins_module", "debug", "warning", "NO_VALUES", "KeyError"}))
        return "jedi's inference budget differs";
    // memoize_method keeps its results in the instance's _memoize_method_dct
    nb::object memoize_method = getattr(import("jedi.cache"), "memoize_method");
    // Both tests are needed because the wrapper reaches the table in two parts: __dict__ is an
    // attribute and so in co_names, the key is a string literal and so in co_consts.
    PyObject *wrapper = nested_code(getattr(memoize_method, "__code__").ptr(), "wrapper");
    if (!names_include(wrapper, "__dict__") || !has_constant(wrapper, "_memoize_method_dct"))
        return "jedi's memoize_method differs";
    return nullptr;
}

// parso's parser cache, whose items the state keeps in use, and the
// function through which every new parse enters it.
Failure check_parso(Internals &in) {
    in.parso_cache = import("parso.cache");
    if (!PyDict_Check(getattr(in.parso_cache, "parser_cache").ptr()))
        return "parso's parser cache differs";
    in.time_time = class_of("time", "time");
    in.parso_item_type = getattr(in.parso_cache, "_NodeCacheItem");
    in.set_cache_item = getattr(in.parso_cache, "_set_cache_item");
    // Both functions must refer to _set_cache_item by name. A global is looked up when the call
    // happens, so a function put in its place in parso's module is the one they would call.
    nb::object loads = getattr(in.parso_cache, "_load_from_file_system");
    nb::object saves = getattr(in.parso_cache, "try_to_save_module");
    if (!PyFunction_Check(in.set_cache_item.ptr()) ||
        !names_are(getattr(in.set_cache_item, "__code__").ptr(),
                   {"sum", "parser_cache", "values", "_CACHED_SIZE_TRIGGER", "time",
                    "_CACHED_FILE_MINIMUM_SURVIVAL", "items", "last_used", "setdefault"}) ||
        !names_include(getattr(loads, "__code__").ptr(), "_set_cache_item") ||
        !names_include(getattr(saves, "__code__").ptr(), "_set_cache_item") ||
        !init_sets(in.parso_item_type, {"last_used"}) ||
        !init_sets(class_of("parso.grammar", "Grammar"), {"_hashed"}))
        return "parso's parser cache differs";
    in.getmtime = class_of("os.path", "getmtime");
    return nullptr;
}

// The name filter whose values() the state serves for library module scopes.
Failure check_filters(Internals &in) {
    nb::object filters = import("jedi.inference.filters");
    in.filter_base = getattr(filters, "_AbstractUsedNamesFilter");
    in.ParserTreeFilter = getattr(filters, "ParserTreeFilter");
    in.StubFilter = class_of("jedi.inference.gradual.stub_value", "StubFilter");
    // Read from the class's own dict, so that the function is the one this base class defines. The
    // __qualname__ test that follows rejects a function of another name that has taken its place,
    // which would otherwise be saved as the original.
    nb::object own = check(PyType_GetDict(reinterpret_cast<PyTypeObject *>(in.filter_base.ptr())));
    PyObject *values = PyDict_GetItemString(own.ptr(), "values");
    if (!values || !PyFunction_Check(values) ||
        PyUnicode_CompareWithASCIIString(getattr(values, "__qualname__").ptr(),
                                         "_AbstractUsedNamesFilter.values") != 0 ||
        !names_are(getattr(values, "__code__").ptr(), {"_convert_names", "_used_names"}) ||
        !init_sets(in.filter_base, {"_node_context", "parent_context"}) ||
        !init_sets(in.ParserTreeFilter, {"_until_position", "_origin_scope"}))
        return "jedi's name filter differs";
    // PyDict_GetItemString gives a borrowed reference. Taking one of our own keeps the function
    // alive even if the class's entry is replaced later.
    in.orig_values = nb::borrow(values);
    // Both filters must inherit the very function checked above. If one overrode values(), its
    // lookup would give another object, and what was verified on the base class would not hold for
    // it.
    for (nb::handle t : {in.ParserTreeFilter, in.StubFilter})
        if (check(PyObject_GetAttrString(t.ptr(), "values")).ptr() != values)
            return "jedi's name filter differs";
    return nullptr;
}

// HelperValueMixin.as_context: jedi.cache.memoize_method over the method of
// that name, whose table a value keeps in its _memoize_method_dct.
Failure check_as_context(Internals &in) {
    in.HelperValueMixin = class_of("jedi.inference.base_value", "HelperValueMixin");
    nb::object own = check(
        PyType_GetDict(reinterpret_cast<PyTypeObject *>(in.HelperValueMixin.ptr())));
    PyObject *wrapper = PyDict_GetItemString(own.ptr(), "as_context");
    if (!wrapper || !PyFunction_Check(wrapper))
        return "jedi's as_context differs";
    // Exactly one cell is required, as the memoizing wrapper closes over the method and nothing
    // else. That makes cell 0 the method without a search, and a second captured variable counts
    // as a difference.
    nb::object closure = getattr(wrapper, "__closure__");
    if (!PyTuple_Check(closure.ptr()) || PyTuple_GET_SIZE(closure.ptr()) != 1)
        return "jedi's as_context differs";
    nb::object method = getattr(nb::handle(PyTuple_GET_ITEM(closure.ptr(), 0)), "cell_contents");
    if (!PyFunction_Check(method.ptr()) ||
        PyUnicode_CompareWithASCIIString(getattr(method, "__qualname__").ptr(),
                                         "HelperValueMixin.as_context") != 0 ||
        !names_include(getattr(wrapper, "__code__").ptr(), "setdefault"))
        return "jedi's as_context differs";
    nb::object consts = getattr(getattr(wrapper, "__code__"), "co_consts");
    bool named = false;
    // A co_consts that is not a tuple ends the loop at once and leaves named false, so it is
    // reported like a missing table name.
    for (Py_ssize_t i = 0; PyTuple_Check(consts.ptr()) && i < PyTuple_GET_SIZE(consts.ptr()); ++i) {
        PyObject *c = PyTuple_GET_ITEM(consts.ptr(), i);
        named = named || (PyUnicode_Check(c) &&
                          PyUnicode_CompareWithASCIIString(c, "_memoize_method_dct") == 0);
    }
    if (!named)
        return "jedi's as_context differs";
    // Both halves are kept: the memoizing wrapper as it stands on the class, and the method
    // beneath it, which computes without consulting the table.
    in.orig_as_context = nb::borrow(wrapper);
    in.as_context_method = method;
    return nullptr;
}

// The classes the classifier places cached objects by, and what it reads on
// their instances.
Failure check_classes(Internals &in) {
    nb::object base_value = import("jedi.inference.base_value");
    in.ValueSet = getattr(base_value, "ValueSet");
    in.LazyValueWrapper = getattr(base_value, "LazyValueWrapper");
    in.NodeOrLeaf = class_of("parso.tree", "NodeOrLeaf");
    in.AccessHandle = class_of("jedi.inference.compiled.subprocess", "AccessHandle");
    in.DirectObjectAccess = class_of("jedi.inference.compiled.access", "DirectObjectAccess");
    in.FileIO = class_of("parso.file_io", "FileIO");
    in.ModuleValue = class_of("jedi.inference.value.module", "ModuleValue");
    in.CompiledModule = class_of("jedi.inference.compiled.value", "CompiledModule");
    nb::object context = import("jedi.inference.context");
    in.ModuleContext = getattr(context, "ModuleContext");
    // One list for two classes: ModuleValue and CompiledModule must both offer these members, so
    // that a module can be asked the same things whether it was parsed from source or compiled.
    const auto module_members = {"is_compiled", "is_namespace", "is_stub",
                                 "py__file__",  "py__path__",   "get_root_context"};
    // The attributes are tested on the class whose __init__ assigns them, even where it is a base
    // of the class used elsewhere. All of these tests share one reason text, so the text alone
    // does not tell which of them failed.
    if (!init_sets(in.ValueSet, {"_set"}) ||
        !has_members(in.LazyValueWrapper, {"_wrapped_value"}) ||
        !has_members(in.NodeOrLeaf, {"get_root_node"}) || !init_sets(in.FileIO, {"path"}) ||
        !has_members(in.ModuleValue, module_members) ||
        !init_sets(in.ModuleValue, {"code_lines"}) ||
        !init_sets(class_of("jedi.inference.base_value", "TreeValue"), {"tree_node"}) ||
        !has_members(in.CompiledModule, module_members) ||
        !has_members(in.ModuleContext, {"get_value", "is_module", "tree_node"}) ||
        !init_sets(getattr(context, "ValueContext"), {"_value"}) ||
        !init_sets(class_of("jedi.inference.value.instance", "BoundMethod"), {"instance"}) ||
        !init_sets(class_of("jedi.inference.value.function", "MethodValue"), {"class_context"}) ||
        !init_sets(getattr(context, "AbstractContext"), {"inference_state"}) ||
        !init_sets(class_of("jedi.inference.gradual.stub_value", "StubModuleValue"),
                   {"non_stub_value_set"}))
        return "jedi's values differ";
    nb::object names = import("jedi.inference.names");
    in.ImportName = getattr(names, "ImportName");
    in.SubModuleName = getattr(names, "SubModuleName");
    // __init__ is examined directly, but infer is decorated and its function is reached through
    // __wrapped__. SubModuleName has to be a subclass, so that what holds for an ImportName can be
    // relied on for it as well.
    nb::object import_init = getattr(getattr(in.ImportName, "__init__"), "__code__");
    nb::object import_infer = getattr(getattr(in.ImportName, "infer"), "__wrapped__");
    if (!names_are(import_init.ptr(), {"_from_module_context", "string_name"}) ||
        !PyFunction_Check(import_infer.ptr()) ||
        !check_int(PyObject_IsSubclass(in.SubModuleName.ptr(), in.ImportName.ptr())))
        return "jedi's import names differ";
    // The 8 must equal the number of classes that follow, since PyTuple_Pack reads that many
    // arguments. The tuple takes its own references, so the temporaries may go at the end of the
    // statement. As a tuple of types it can be given whole to an isinstance test.
    in.transient = check(PyTuple_Pack(
        8, class_of("jedi.inference.value.instance", "AbstractInstanceValue").ptr(),
        class_of("jedi.inference.value.function", "BaseFunctionExecutionContext").ptr(),
        class_of("jedi.inference.value.iterable", "Sequence").ptr(),
        class_of("jedi.inference.arguments", "_AbstractArgumentsMixin").ptr(),
        class_of("jedi.inference.gradual.generics", "_AbstractGenericManager").ptr(),
        class_of("jedi.inference.gradual.base", "DefineGenericBaseClass").ptr(),
        class_of("jedi.inference.gradual.base", "BaseTypingInstance").ptr(),
        getattr(context, "CompForContext").ptr()));
    // the channel functions must exist where named
    for (const auto &[module, name] : channel_functions)
        class_of(module, name);
    return nullptr;
}

// The importer whose follow() the state wraps for imports resolved against
// a folder of their own (relative imports beyond the top level).
Failure check_importer(Internals &in) {
    // Only follow() as the class itself defines it is accepted and saved; an inherited one would
    // not be in the class's own dict. It must mention both names the wrapping depends on.
    in.Importer = class_of("jedi.inference.imports", "Importer");
    nb::object own = check(PyType_GetDict(reinterpret_cast<PyTypeObject *>(in.Importer.ptr())));
    PyObject *follow = PyDict_GetItemString(own.ptr(), "follow");
    if (!follow || !PyFunction_Check(follow) ||
        !names_include(getattr(follow, "__code__").ptr(), "_fixed_sys_path") ||
        !names_include(getattr(follow, "__code__").ptr(), "_str_import_path") ||
        !init_sets(in.Importer, {"_fixed_sys_path", "_inference_state"}) ||
        !PyObject_TypeCheck(PyDict_GetItemString(own.ptr(), "_str_import_path"), &PyProperty_Type))
        return "jedi's importer differs";
    in.orig_follow = nb::borrow(follow);
    return nullptr;
}

// The stub loader the state wraps for a first lookup of each name: a
// function of typeshed's, called there and, bound by name, in conversion,
// that keeps stubs by import names in stub_module_cache; the loader behind
// it takes the Python modules third (each stub keeps them as
// non_stub_value_set).
Failure check_stub_loader(Internals &in) {
    in.typeshed = import("jedi.inference.gradual.typeshed");
    in.conversion = import("jedi.inference.gradual.conversion");
    PyObject *own = PyModule_GetDict(in.typeshed.ptr());
    PyObject *cached = PyDict_GetItemString(own, "try_to_load_stub_cached");
    PyObject *load = PyDict_GetItemString(own, "_try_to_load_stub");
    // The conversion module holds its own binding of the cached loader. Requiring the same object
    // in both modules ensures that replacing the two bindings covers one function, with the
    // original saved once.
    if (!cached || !PyFunction_Check(cached) || !load || !PyFunction_Check(load) ||
        PyDict_GetItemString(PyModule_GetDict(in.conversion.ptr()), "try_to_load_stub_cached") !=
            cached ||
        !names_include(getattr(cached, "__code__").ptr(), "stub_module_cache") ||
        !names_include(getattr(cached, "__code__").ptr(), "_try_to_load_stub") ||
        !init_sets(class_of("jedi.inference.gradual.stub_value", "StubModuleValue"),
                   {"non_stub_value_set"}))
        return "jedi's stub loader differs";
    // Parameters come first in co_varnames, so its first three entries are the first three
    // parameters in order. The slice is shorter when there are fewer names, and then compares
    // unequal without an error.
    nb::object names = getattr(getattr(load, "__code__"), "co_varnames");
    nb::object want = check(
        Py_BuildValue("(sss)", "inference_state", "import_names", "python_value_set"));
    nb::object first = check(PySequence_GetSlice(names.ptr(), 0, 3));
    if (!check_int(PyObject_RichCompareBool(first.ptr(), want.ptr(), Py_EQ)))
        return "jedi's stub loader differs";
    in.orig_stub_cached = nb::borrow(cached);
    return nullptr;
}

// What the signature texts are keyed by.
Failure check_signatures(Internals &) {
    // Nothing is stored, so the parameter has no name, but it must be there for the function to
    // fit the list of steps in verify().
    nb::object tree = class_of("jedi.inference.signature", "TreeSignature");
    if (!init_sets(class_of("jedi.api.classes", "Signature"), {"_signature"}) ||
        !init_sets(class_of("jedi.inference.signature", "AbstractSignature"),
                   {"value", "is_bound"}) ||
        !init_sets(tree, {"_function_value"}))
        return "jedi's signatures differ";
    return nullptr;
}

}  // namespace

// checked is set before anything can fail, so it holds whatever the outcome. The results are
// gathered in a local Internals and moved into the layer only after the last step, so a failed
// verification never leaves it half filled.
void verify(Layer &L) {
    L.checked = true;
    L.usable = false;
    Internals in;
    nb::object found_version;
    // A step reports a mismatch in two ways: by returning its reason, or by a Python error from a
    // lookup. guard() turns the second into a general reason, so both arrive here as a non-null
    // failed.
    Failure failed = guard(
        [&]() -> Failure {
            in.jedi = import("jedi");
            nb::object version = getattr(in.jedi, "__version__");
            if (!PyUnicode_Check(version.ptr()) ||
                PyUnicode_CompareWithASCIIString(version.ptr(), verified_jedi) != 0) {
                // Setting found_version marks this as the version case for the code after guard().
                // The text "version" only makes failed non-null and is not shown. str_of() is used
                // because the value need not be a str, which %U below requires.
                found_version = str_of(version);
                return "version";
            }
            // The steps run in this order and stop at the first reason. check_script() must
            // precede check_state(), which uses the Project class it stores; a step added here may
            // rely only on fields filled by those before it.
            for (Failure (*step)(Internals &) :
                 {check_script, check_state, check_parso, check_filters, check_as_context,
                  check_classes, check_signatures, check_importer, check_stub_loader})
                if (Failure f = step(in))
                    return f;
            return nullptr;
        },
        [&](nb::python_error &) -> Failure { return "a jedi internal is missing"; });
    // turn_off() has to come first, as it writes disabled_reason itself and would replace the
    // detailed message built after it.
    if (failed && found_version.is_valid()) {
        // the package requires this version; another one was installed by hand
        turn_off(L, "");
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
    // This runs outside guard() and before usable is set. An exception from it would leave
    // verify() with the layer still unusable and the gathered internals not moved in.
    make_tracked_types();
    L.in = std::move(in);
    L.usable = true;
    L.disabled_reason = none();
}

// Matches by module and name, not by identity, so a wrapper that copies __module__ and __name__,
// as functools.wraps does, counts as the function it wraps. An object lacking either attribute, or
// with one that is not a str, gives false.
bool is_channel_function(PyObject *function) {
    PyObject *module = nullptr, *name = nullptr;
    bool r = false;
    if (PyObject_GetOptionalAttrString(function, "__module__", &module) > 0 &&
        PyObject_GetOptionalAttrString(function, "__name__", &name) > 0 &&
        PyUnicode_Check(module) && PyUnicode_Check(name))
        for (const auto &[m, n] : channel_functions)
            if (PyUnicode_CompareWithASCIIString(module, m) == 0 &&
                PyUnicode_CompareWithASCIIString(name, n) == 0)
                r = true;
    // Only a failed attribute lookup gets here with an error set, and then r is still false.
    // Clearing it keeps this function from throwing or leaving an error behind for the caller's
    // next Python call.
    if (PyErr_Occurred())
        drop_error("kept_internals.cpp: is_channel_function");
    Py_XDECREF(module);
    Py_XDECREF(name);
    return r;
}

// Gives an invalid object when the module has no such attribute, so callers must test is_valid()
// before use; an attribute that is None comes back as None. A lookup that fails for another reason
// throws. The reference obtained is new, hence steal and not borrow.
nb::object python_modules_of(nb::handle module) {
    PyObject *python = nullptr;
    if (!check_int(PyObject_GetOptionalAttr(module.ptr(), LSP_STR("non_stub_value_set"), &python)))
        return {};
    return nb::steal(python);
}

}  // namespace lsp::kept
