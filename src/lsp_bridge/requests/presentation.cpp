// Text shared by the queries: one-line signatures, type descriptions, the
// hover blocks (every Python code fence of a hover) and the hover mode.
#include "core/class_table.hpp"
#include "presentation.hpp"
#include "core/text.hpp"

namespace lsp {

namespace {

// "(" + the parameter texts joined with ", " + ")".
nb::object params_text(nb::handle signature) {
    // This is the fallback of format_signature: it rebuilds only the parenthesised list, so a
    // return annotation is lost. Two parameters reading "a: int" and "b" give "(a: int, b)", and
    // no parameters give "()".
    nb::object parts = check(PyList_New(0));
    nb::object params = getattr(signature, LSP_STR("params"));
    for_each(params, [&](nb::handle param) {
        check_int(PyList_Append(parts.ptr(), call_method(param, LSP_STR("to_string")).ptr()));
    });
    // The join raises TypeError when a parameter's to_string() gave something other than a str;
    // format_signature's inner guard then turns that into "".
    nb::object joined = check(PyUnicode_Join(LSP_STR(", "), parts.ptr()));
    return str_concat({LSP_STR("("), joined, LSP_STR(")")});
}

// to_string() from its first "(" on; the parameter texts when that cannot be
// read; "" when neither can. Only AttributeError and TypeError are absorbed.
nb::object format_signature(nb::handle signature) {
    // The guards are nested because the fallback runs in the outer handler, where the outer guard
    // no longer covers it; params_text needs its own to end in "".
    return guard_only(
        {PyExc_AttributeError, PyExc_TypeError},
        [&] {
            nb::object full = call_method(signature, LSP_STR("to_string"));
            // PyUnicode_GET_LENGTH does not check its argument, so a non-str must be stopped here.
            // Raising TypeError, one of the two absorbed types, sends it to the parameter
            // fallback.
            if (!PyUnicode_Check(full.ptr())) {
                PyErr_Format(PyExc_TypeError, "to_string() returned %s, not str",
                             Py_TYPE(full.ptr())->tp_name);
                throw nb::python_error();
            }
            Py_ssize_t n = PyUnicode_GET_LENGTH(full.ptr());
            // FindChar gives -1 for "not found" and -2 for an error, so the two are told apart
            // below. For "f(x: int) -> str" it gives 1 and the result is "(x: int) -> str"; a text
            // without a parenthesis is returned whole.
            Py_ssize_t at = PyUnicode_FindChar(full.ptr(), '(', 0, n, 1);
            if (at == -2)
                throw nb::python_error();
            return at >= 0 ? check(PyUnicode_Substring(full.ptr(), at, n)) : full;
        },
        [&](nb::python_error &) {
            return guard_only(
                {PyExc_AttributeError, PyExc_TypeError}, [&] { return params_text(signature); },
                [](nb::python_error &) { return nb::borrow(LSP_STR("")); });
        });
}

nb::object format_signature_method(Call &c) { return format_signature(c.arg(0)); }

// "```python\n" + the parts + "\n```": a hover block, in one allocation.
template <class... Parts> nb::object python_block(const Parts &...parts) {
    // Each part is turned into a handle, so borrowed constants and owned objects can be mixed in
    // one call. The parts "class " and "C" give "```python\nclass C\n```".
    return str_concat({LSP_STR("```python\n"), nb::handle(parts)..., LSP_STR("\n```")});
}

// The text of a definition's first signature through self._format_signature,
// or an invalid object when it has none.
nb::object first_signature(Call &c, nb::handle definition) {
    // Errors are not handled here: both callers wrap this call in a guard and fall back to a block
    // without a signature.
    nb::object signatures = call_method(definition, LSP_STR("get_signatures"));
    // An empty result must be caught before item 0 is taken, which would raise IndexError.
    if (!truthy(signatures))
        return nb::object();
    nb::object first = check(PySequence_GetItem(signatures.ptr(), 0));
    return call_self(c, Slot::format_signature, {first});
}

}  // namespace

const MethodDecl format_signature_decl{
    {{"signature", Kind::Any, false, nullptr}},
    "str",
    "One-line text of a Jedi signature from its opening parenthesis on, e.g. "
    "\"(arg1: str, arg2: int) -> None\"; \"\" when it cannot be read.",
    format_signature_method};

namespace {

nb::object set_hover_mode(Call &c) {
    nb::handle mode = c.arg(0);
    // The comparison is exact, so "Compact" counts as invalid and leaves the stored mode alone.
    if (equals(mode, LSP_STR("compact")) || equals(mode, LSP_STR("detailed"))) {
        setattr(c.self, LSP_STR("_hover_mode"), mode);
        nb::object msg = check(PyUnicode_Concat(LSP_STR("[LSP] Hover mode set to: "), mode.ptr()));
        log(c, LSP_INFO, msg.ptr());
    } else {
        // %U accepts only a str object, so the stored mode, whatever its type, goes through str_of
        // first.
        nb::object current = str_of(getattr(c.self, LSP_STR("_hover_mode")));
        nb::object msg = check(
            PyUnicode_FromFormat("[LSP] Invalid hover mode '%U', keeping current: %U", mode.ptr(),
                                 current.ptr()));
        log(c, LSP_WARNING, msg.ptr());
    }
    return none();
}

// definition.description when present and truthy, else fallback_type.
nb::object get_type_description(Call &c) {
    PyObject *value = nullptr;
    // A missing attribute leaves value null without an error, while any other failure is thrown by
    // check_int.
    check_int(PyObject_GetOptionalAttr(c.arg(0).ptr(), LSP_STR("description"), &value));
    nb::object description = nb::steal(value);
    // The validity test has to come first: a missing description is an invalid object, which
    // truthy must not be given.
    if (!description.is_valid() || !truthy(description))
        return nb::borrow(c.arg(1));
    // Callers join the result into a hover block, so a truthy non-str is refused here.
    // format_compact_hover's guard covers that error; add_detailed_block lets it pass to its
    // caller.
    if (!PyUnicode_Check(description.ptr())) {
        PyErr_Format(PyExc_TypeError, "definition description must be str, not %s",
                     Py_TYPE(description.ptr())->tp_name);
        throw nb::python_error();
    }
    return description;
}

// "(function) name(sig)", "(class) name", "(module) name" or
// "(kind) name: description", fenced as a Python block.
nb::object format_compact_hover(Call &c) {
    nb::handle definition = c.arg(0);
    // The outer guard covers reading the name, type and description, and its handler gives None. A
    // signature failure is handled further in and does not cost the whole hover.
    return guard(
        [&]() -> nb::object {
            nb::object name = getattr(definition, LSP_STR("name"));
            if (!truthy(name))
                name = nb::borrow(LSP_STR(""));
            nb::object def_type = getattr(definition, LSP_STR("type"));
            if (equals(def_type, LSP_STR("function"))) {
                // If the signature cannot be had, the block still shows "(function) name".
                return guard(
                    [&]() -> nb::object {
                        nb::object sig = first_signature(c, definition);
                        if (!sig.is_valid())
                            return python_block(LSP_STR("(function) "), name);
                        // No separator is needed because the signature text normally starts at its
                        // parenthesis: "f" and "(x)" give "(function) f(x)".
                        return python_block(LSP_STR("(function) "), name, sig);
                    },
                    [&](nb::python_error &) { return python_block(LSP_STR("(function) "), name); });
            }
            if (equals(def_type, LSP_STR("class")))
                return python_block(LSP_STR("(class) "), name);
            if (equals(def_type, LSP_STR("module")))
                return python_block(LSP_STR("(module) "), name);
            // The kind doubles as the fallback description: a "param" named x without a
            // description gives "(param) x: param".
            nb::object type_desc = call_self(c, Slot::get_type_description, {definition, def_type});
            return python_block(LSP_STR("("), def_type, LSP_STR(") "), name, LSP_STR(": "),
                                type_desc);
        },
        [&](nb::python_error &e) {
            nb::object msg = check(PyUnicode_FromFormat("[LSP] Error formatting compact hover: %U",
                                                        exc_text(e).ptr()));
            log(c, LSP_DEBUG, msg.ptr());
            return none();
        });
}

}  // namespace

void add_detailed_block(Call &c, nb::handle definition, nb::handle parts) {
    nb::object full_name = getattr(definition, LSP_STR("full_name"));
    if (!truthy(full_name))
        full_name = getattr(definition, LSP_STR("name"));
    nb::object def_type = getattr(definition, LSP_STR("type"));
    if (equals(def_type, LSP_STR("function"))) {
        // Appending is the last step of the guarded part, so a signature that fails has added
        // nothing yet and the handler's plain block is not a second one.
        guard(
            [&] {
                nb::object sig = first_signature(c, definition);
                append(parts,
                       sig.is_valid() ? python_block(full_name, sig) : python_block(full_name));
            },
            [&](nb::python_error &) { append(parts, python_block(full_name)); });
    } else if (equals(def_type, LSP_STR("class"))) {
        append(parts, python_block(LSP_STR("class "), full_name));
    } else if (equals(def_type, LSP_STR("module"))) {
        append(parts, python_block(LSP_STR("module "), full_name));
    } else {
        // Unlike the function branch this one has no guard, so an error leaves parts without a
        // block and reaches the caller.
        nb::object type_desc = call_self(c, Slot::get_type_description, {definition, def_type});
        append(parts, python_block(full_name, LSP_STR(": "), type_desc));
    }
}

nb::object help_block(nb::handle entry) {
    nb::object name = getattr(entry, LSP_STR("name"));
    if (!truthy(name))
        name = nb::borrow(LSP_STR(""));
    PyObject *value = nullptr;
    check_int(PyObject_GetOptionalAttr(entry.ptr(), LSP_STR("description"), &value));
    // A missing description becomes "", which the tests below treat like an empty one.
    nb::object desc = value ? nb::steal(value) : nb::borrow(LSP_STR(""));
    // The name "for" with the description "keyword" gives "(keyword) for".
    if (truthy(name) && truthy(desc))
        return python_block(LSP_STR("("), desc, LSP_STR(") "), name);
    if (truthy(name))
        return python_block(name);
    // A description alone is not shown; callers must test the result with is_valid() before using
    // it.
    return nb::object();
}

const MethodDecl set_hover_mode_decl{
    {{"mode", Kind::Str, false, "str"}},
    "None",
    "Switch hover between \"compact\" and \"detailed\".\n\n"
    "\"compact\": one labelled line per definition; \"detailed\": qualified names and "
    "documentation. Any other text is logged and ignored.",
    set_hover_mode};

// The None result comes from the outer guard's handler, which also logs the error at debug level.
const MethodDecl format_compact_hover_decl{
    {{"definition", Kind::Any, false, nullptr}},
    "Optional[str]",
    "The compact hover block of a Jedi definition, such as \"(function) f(x)\" or "
    "\"(class) C\" in a Python code fence; None when the definition cannot be read.",
    format_compact_hover};

// Both hover formatters reach this method through its slot and pass the definition's type as
// `fallback_type`.
const MethodDecl get_type_description_decl{
    {{"definition", Kind::Any, false, nullptr}, {"fallback_type", Kind::Str, false, "str"}},
    "str",
    "The definition's `description` when it has a non-empty one, else `fallback_type`.",
    get_type_description};

}  // namespace lsp
