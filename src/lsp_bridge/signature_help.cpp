// Signature help: the first signature of the call at the cursor, in the
// editor's shape (label, raw documentation, parameters, active parameter).
#include "class_table.hpp"
#include "kept_inference.hpp"
#include "method_type.hpp"
#include "request.hpp"
#include "text.hpp"
#include "workspace.hpp"

namespace lsp {
namespace {

// The index of the active signature is fixed at 0: the list passed in holds one record or none.
nb::object signature_result(nb::handle signatures, nb::handle active_param, nb::handle error) {
    return dict_of({{LSP_STR("signatures"), signatures},
                    {LSP_STR("activeSignature"), new_int(0)},
                    {LSP_STR("activeParameter"), active_param},
                    {LSP_STR("error"), error}});
}

// Builds a new list on each call, so no two responses share one. `error` is None when there is
// simply no call at the cursor, and the failure's text otherwise.
nb::object empty_result(nb::handle error) {
    return signature_result(check(PyList_New(0)), new_int(0), error);
}

// The texts of a signature: (name, label from the parenthesis on, raw
// documentation, ((parameter name, description or None), ...)), the
// description None when empty or unreadable.
nb::object signature_texts(Call &c, nb::handle sig) {
    nb::object params = check(PyList_New(0));
    // Parameters keep their declared order, so the signature's `index` can point into the finished
    // list.
    for_each(getattr(sig, LSP_STR("params")), [&](nb::handle p) {
        nb::object name = getattr(p, LSP_STR("name"));
        nb::object doc = none();
        // Just the description is optional: an AttributeError or TypeError while reading it leaves
        // None, whereas a failing `name` above ends the whole request.
        guard_only(
            {PyExc_AttributeError, PyExc_TypeError},
            [&] {
                nb::object description = getattr(p, LSP_STR("description"));
                if (truthy(description))
                    doc = description;
            },
            [](nb::python_error &) {});
        nb::object pair = check(PyTuple_Pack(2, name.ptr(), doc.ptr()));
        check_int(PyList_Append(params.ptr(), pair.ptr()));
    });
    // Goes through self, so a replaced format_signature supplies the label.
    nb::object label = call_self(c, Slot::format_signature, {sig});
    nb::object docstring = nb::borrow(LSP_STR(""));
    guard_only(
        {PyExc_AttributeError, PyExc_TypeError},
        [&] {
            nb::object raw = call_method(sig, LSP_STR("docstring"), {},
                                         {{LSP_STR("raw"), Py_True}});
            if (truthy(raw))
                docstring = raw;
        },
        [](nb::python_error &) {});
    nb::object name = getattr(sig, LSP_STR("name"));
    // The result is made of tuples because it may be kept and handed to later requests, which must
    // not be able to change it.
    nb::object param_tuple = check(PyList_AsTuple(params.ptr()));
    return check(PyTuple_Pack(4, name.ptr(), label.ptr(), docstring.ptr(), param_tuple.ptr()));
}

// Whether format_signature is the class's own (a replaced one must see every
// signature, so its texts are never kept).
bool native_format(const Call &c) {
    nb::object format = getattr(c.self, self_name(Slot::format_signature));
    // PyMethod_Check has to come first: the two PyMethod_GET macros read the object without
    // checking its type. A plain function or other callable set on the instance thus counts as
    // replaced.
    return PyMethod_Check(format.ptr()) && PyMethod_GET_SELF(format.ptr()) == c.self &&
           is_native_method(c, PyMethod_GET_FUNCTION(format.ptr()), Slot::format_signature);
}

// The texts of the signature, kept with the inference state when they depend
// on library code alone.
nb::object cached_signature_texts(Call &c, nb::handle sig) {
    // An invalid key means "do not keep": the texts are then computed anew and never stored.
    nb::object key = native_format(c) ? kept_signature_key(sig) : nb::object();
    if (key.is_valid()) {
        nb::object texts = kept_signature_texts(key);
        if (texts.is_valid())
            return texts;
    }
    nb::object texts = signature_texts(c, sig);
    // Reached once signature_texts() has returned, so a signature whose reading raised leaves
    // nothing behind in the kept state.
    if (key.is_valid())
        kept_store_signature_texts(key, texts);
    return texts;
}

// [{"label": name} plus "documentation" when there is one, ...]
nb::object parameter_records(nb::handle params) {
    // Makes new dicts for each response, so the caller may change them without touching kept
    // texts. For example (("x", "param x"), ("y", None)) gives [{"label": "x", "documentation":
    // "param x"}, {"label": "y"}].
    nb::object records = check(PyList_New(0));
    for_each(params, [&](nb::handle pair) {
        nb::object record = check(PyDict_New());
        set_item(record, LSP_STR("label"), nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)));
        nb::handle doc = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (doc.ptr() != Py_None)
            set_item(record, LSP_STR("documentation"), doc);
        check_int(PyList_Append(records.ptr(), record.ptr()));
    });
    return records;
}

// jedi() does the Jedi work and fills the fields, then respond() turns them into the answer. A
// `response` still invalid at that point means that Jedi found no signature.
struct SignatureHelp : RequestBody {
    nb::object response, name, active_param;

    void jedi(JediStep &step) {
        Call &c = step.c;
        nb::object signatures = step.ask(LSP_STR("get_signatures"));
        if (!truthy(signatures))
            return;
        nb::object sig = check(PySequence_GetItem(signatures.ptr(), 0));
        nb::object texts = cached_signature_texts(c, sig);
        // Owned, because respond() logs it after `texts` is gone; the label and docstring below
        // are borrowed from `texts` and serve within this method alone.
        name = nb::borrow(PyTuple_GET_ITEM(texts.ptr(), 0));
        nb::handle sig_label = PyTuple_GET_ITEM(texts.ptr(), 1);
        nb::handle docstring = PyTuple_GET_ITEM(texts.ptr(), 2);
        nb::object parameters = parameter_records(PyTuple_GET_ITEM(texts.ptr(), 3));
        // An empty or None name is shown as "function": name "f" with label "(a, b)" gives "f(a,
        // b)", no name gives "function(a, b)".
        nb::handle sig_name = truthy(name) ? name : nb::handle(LSP_STR("function"));

        nb::object record = check(PyDict_New());
        set_item(record, LSP_STR("label"), str_concat({sig_name, sig_label}));
        set_item(record, LSP_STR("documentation"), docstring);
        set_item(record, LSP_STR("parameters"), parameters);

        // Read from the live signature and not from the kept texts, since it depends on where the
        // cursor is. It is None when no parameter matches, which is reported as 0.
        nb::object index = getattr(sig, LSP_STR("index"));
        active_param = index.ptr() != Py_None ? index : new_int(0);
        nb::object list = check(PyList_New(0));
        check_int(PyList_Append(list.ptr(), record.ptr()));
        response = signature_result(list, active_param, Py_None);
    }

    nb::object respond(Call &c) {
        if (!response.is_valid()) {
            log(c, LSP_DEBUG, LSP_STR("[LSP] No signatures found"));
            return empty_result(Py_None);
        }
        log(c, LSP_DEBUG, LSP_STR("[LSP] Signature help: %s, activeParam=%d"),
            {name, active_param});
        return response;
    }
};

const RequestRow signature_help_row{
    [](const Call &c) {
        log(c, LSP_DEBUG, LSP_STR("[LSP] Request: get_signature_help line=%d, column=%d, path=%s"),
            {c.arg(arg_line), c.arg(arg_column), c.arg(arg_path)});
    },
    [](const Call &c, nb::python_error &e) {
        // The exception's text is both logged and returned as `error`, so a failed request still
        // has the usual response shape.
        return empty_result(log_failure(c, LSP_STR("[LSP] Error in get_signature_help: %s"), e));
    }};

nb::object get_signature_help(Call &c) {
    return position_request<SignatureHelp>(c, signature_help_row);
}

// The answer for a stopped request: no signatures, with the stop's text as `error`.
nb::object stopped_signature_help() { return empty_result(stopped_text()); }

}  // namespace

const MethodDecl get_signature_help_decl{
    request_params(), "Dict[str, Any]",
    "Signature help for the call at `line` (1-based) and `column` (0-based): "
    "{\"signatures\": [one record] or [], \"activeSignature\": 0, \"activeParameter\": the "
    "parameter being typed, \"error\": None or the failure's text}.",
    get_signature_help, stopped_signature_help};

}  // namespace lsp
